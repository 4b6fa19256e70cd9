// The desktop host's operations: the device, routes, the route to the server, DNS and repair.

#include <algorithm>

#include "base/gotext.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"

namespace skiffgate::desktop {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool contains(const std::vector<base::Prefix>& list, const base::Prefix& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

base::Error bindsToDevice() {
  return base::Errorf("{}: the interface to bind to is the TUN device", engine::ErrTunnelOnly);
}

}  // namespace

client::Control marked(client::Control control, uint32_t mark) {
  if (mark == 0) return control;
  return client::Controls({std::move(control), client::MarkSockets(mark)});
}

std::string servers(const std::vector<sysdns::Server>& list) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const sysdns::Server& s : list) texts.push_back(s.String());
  return base::FormatList(texts);
}

std::string domains(const sysdns::Config& config) {
  if (config.AllNames()) return "all";
  return base::FormatList(config.Domains);
}

Host::Host() : sys_(std::make_shared<osSys>()) {}

Host::Host(std::shared_ptr<desktop::sys> s) : sys_(std::move(s)) {
  if (!sys_) sys_ = std::make_shared<osSys>();
}

Host::~Host() {
  if (dev_ || bypass_ || native_ || dns_.applied) Close();
}

base::Result<tun::DevicePtr> Host::Configure(const base::Context&,
                                             const engine::Settings& settings) {
  if (dev_ && settings.Addresses != addrs_) {
    // Closing the device takes its routes with it.
    revertDNS();
    dev_->Close();
    dev_.reset();
    addrs_.clear();
    installed_.clear();
  }
  if (!dev_) {
    ASSIGN_OR_RETURN(dev_, sys_->OpenDevice(Name.empty() ? "utun" : Name, std::max(Queues, 1),
                                            settings.MTU, settings.Addresses));
    addrs_ = settings.Addresses;
  }
  const std::string name = dev_->Name();
  // New routes go in before old ones go out, so that no destination is without a route between.
  for (const base::Prefix& p : settings.Routes) {
    if (contains(installed_, p)) continue;
    if (base::Error err = sys_->AddRoute(name, p)) {
      return base::Errorf("adding route {}: {}", p.String(), err);
    }
    installed_.push_back(p);
  }
  const std::vector<base::Prefix> snapshot = installed_;
  for (const base::Prefix& p : snapshot) {
    if (contains(settings.Routes, p)) continue;
    if (base::Error err = sys_->DeleteRoute(name, p)) {
      return base::Errorf("deleting route {}: {}", p.String(), err);
    }
    installed_.erase(std::find(installed_.begin(), installed_.end(), p));
  }
  applyDNS(name, settings.Resolver);
  offeredDNS_ = settings.DNS;
  return dev_;
}

base::Result<engine::Host::Protected> Host::Protect(const base::Context&,
                                                    const base::Addr& server) {
  const std::string device = dev_ ? dev_->Name() : "";
  if (!Interface.empty() && Interface == device) return bindsToDevice();
  const base::Addr to = server.Unmap();
  std::string iface = Interface;
  if (iface.empty()) {
    ASSIGN_OR_RETURN(iface, sys_->DefaultInterface(to.Is6(), device));
  }
  ASSIGN_OR_RETURN(client::Control control, sys_->Bind(iface));
  routeServer(to, iface);
  return Protected{marked(std::move(control), Mark), iface};
}

void Host::routeServer(const base::Addr& server, const std::string& iface) {
  std::optional<hostRoute> want;
  if (!sys_->OnLink(iface, server)) {
    base::Result<base::Addr> gw = sys_->DefaultGateway(server.Is6(), iface);
    if (!gw.ok()) {
      Logger.Warn("no gateway for the route to the server; relying on the binding alone",
                  base::log::String("interface", iface), base::log::Err(gw.error()));
    } else {
      const base::Addr dst = server.WithZone("");
      want = hostRoute{base::Prefix(dst, dst.BitLen()), *gw, iface};
    }
  }
  if (bypass_ && (!want || *bypass_ != *want)) {
    if (base::Error err = sys_->DeleteHostRoute(bypass_->dst, bypass_->gw, bypass_->iface)) {
      Logger.Warn("removing the route to the server", base::log::Any("route", bypass_->dst),
                  base::log::Err(err));
    }
    bypass_.reset();
  }
  if (!want || bypass_ == want) return;
  if (base::Error err = sys_->AddHostRoute(want->dst, want->gw, want->iface)) {
    Logger.Warn("adding the route to the server; relying on the binding alone",
                base::log::Any("route", want->dst), base::log::Any("gateway", want->gw),
                base::log::Err(err));
    return;
  }
  bypass_ = std::move(want);
}

void Host::Repair(const std::vector<std::string>& others) {
  [&] {
    if (dev_) {
      const std::string name = dev_->Name();
      for (const base::Prefix& p : installed_) {
        base::Result<std::vector<std::string>> ifs = sys_->RouteInterfaces(p);
        if (!ifs.ok()) {
          Logger.Warn("checking the routes", base::log::Err(ifs.error()));
          return;
        }
        if (contains(*ifs, name)) continue;
        if (std::any_of(ifs->begin(), ifs->end(),
                        [&](const std::string& i) { return contains(others, i); })) {
          continue;  // another tunnel of this daemon holds the route
        }
        if (base::Error err = sys_->ReplaceRoute(name, p)) {
          Logger.Warn("putting back a route", base::log::Any("route", p), base::log::Err(err));
        } else {
          Logger.Info("route put back", base::log::Any("route", p),
                      base::log::String("device", name), base::log::Any("was_through", *ifs));
        }
      }
    }
    if (bypass_) {
      base::Result<std::vector<std::string>> ifs = sys_->RouteInterfaces(bypass_->dst);
      if (!ifs.ok()) {
        Logger.Warn("checking the route to the server", base::log::Err(ifs.error()));
        return;
      }
      if (contains(*ifs, bypass_->iface)) return;
      if (base::Error err = sys_->AddHostRoute(bypass_->dst, bypass_->gw, bypass_->iface)) {
        Logger.Warn("putting back the route to the server", base::log::Any("route", bypass_->dst),
                    base::log::Err(err));
      } else {
        Logger.Info("route to the server put back", base::log::Any("route", bypass_->dst),
                    base::log::Any("gateway", bypass_->gw),
                    base::log::String("interface", bypass_->iface));
      }
    }
  }();
  repairNative();
}

void Host::repairNative() {
  if (!native_) return;
  const nativeState n = *native_;
  if (base::Error err = ApplyRules(n.dev, n.set, n.servers)) {
    Logger.Warn("rules: applying them again", base::log::Err(err));
  }
}

void Host::applyDNS(const std::string& device, const sysdns::Config& config) {
  if (dns_.unavailable) return;
  if (dns_.dev == device && dns_.set.Equal(config)) return;
  revertDNS();
  // What was asked for is recorded even when it cannot be applied, so that a configuration the
  // system refuses is not tried again at every Configure; a change of it (or a new device) is.
  dns_.dev = device;
  dns_.set = config;
  if (config.IsZero()) return;
  sysdns::Applied a = sys_->ApplyDNS(device, config);
  for (const sysdns::Server& s : a.skipped) {
    Logger.Info("DNS server skipped: this system cannot use it from here",
                base::log::String("server", s.String()));
  }
  if (base::Is(a.err, sysdns::ErrNoWay)) {
    // Without a resolver to talk to (Linux: systemd-resolved not on the bus) the tunnel runs on
    // without system DNS; this host does not ask again.
    dns_.unavailable = true;
    Logger.Warn("the server's DNS is not applied", base::log::Err(a.err));
    return;
  }
  if (a.err) {
    Logger.Warn("applying the DNS", base::log::String("device", device), base::log::Err(a.err));
    return;
  }
  std::vector<sysdns::Server> used;
  for (const sysdns::Server& s : config.Servers) {
    if (std::find(a.skipped.begin(), a.skipped.end(), s) == a.skipped.end()) used.push_back(s);
  }
  if (used.empty()) return;
  dns_.applied = true;
  Logger.Info("DNS applied", base::log::String("device", device),
              base::log::String("servers", servers(used)),
              base::log::String("domains", domains(config)));
}

void Host::revertDNS() {
  if (dns_.applied) {
    if (base::Error err = sys_->RevertDNS(dns_.dev)) {
      Logger.Warn("taking the DNS back", base::log::String("device", dns_.dev),
                  base::log::Err(err));
    }
  }
  dns_.dev.clear();
  dns_.set = {};
  dns_.applied = false;
}

base::Error Host::Close() {
  if (native_) ClearRules(native_->dev);
  if (bypass_) {
    if (base::Error err = sys_->DeleteHostRoute(bypass_->dst, bypass_->gw, bypass_->iface)) {
      Logger.Warn("removing the route to the server", base::log::Any("route", bypass_->dst),
                  base::log::Err(err));
    }
    bypass_.reset();
  }
  // The DNS is taken back even without a device: a device that went away may leave an entry.
  revertDNS();
  if (!dev_) return {};
  base::Error err = dev_->Close();
  dev_.reset();
  addrs_.clear();
  installed_.clear();
  return err;
}

base::Error Host::ApplyRules(std::string_view device, std::shared_ptr<const rules::Set> set,
                             const std::vector<base::Addr>& servers) {
  if (!set) return base::Error::New("rules: no rule set");
  // A new device: the routes of the old one (those through the physical gateway outlive it)
  // go first.
  if (native_ && native_->dev != device) ClearRules(native_->dev);
  const int slot = slotOf(device);
  native::Plan plan = native::NewPlan(device, slot, *set, servers);
  // The offered DNS servers stay in the tunnel in native mode too.
  plan.DNS = offeredDNS_;
  for (bool v6 : {false, true}) {
    base::Result<std::string> iface = sys_->DefaultInterface(v6, device);
    if (!iface.ok()) continue;  // the family has no physical path
    native::Physical& p = v6 ? plan.Physical6 : plan.Physical4;
    p.Interface = *iface;
    p.Gateway = sys_->DefaultGateway(v6, *iface).value_or(base::Addr());
  }
  base::Error err = native::Apply(slot, plan, *sys_);
  // Recorded even when some routes failed: those that went in must come out at Close, and the
  // next repair tries the others again.
  native_ = nativeState{std::move(set), servers, std::string(device)};
  return err;
}

void Host::ClearRules(std::string_view device) {
  if (std::optional<int> slot = findSlot(device)) {
    native::Clear(device, *slot, *sys_);
    freeSlot(device);
  }
  native_.reset();
}

}  // namespace skiffgate::desktop

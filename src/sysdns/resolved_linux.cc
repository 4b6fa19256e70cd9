// Linux: per-link DNS through systemd-resolved's D-Bus interface (org.freedesktop.resolve1).

#include <net/if.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "sysdns/sysdns.h"
#include "sysdns/sysdns_internal.h"

namespace skiffgate::sysdns {

namespace {

constexpr const char* kResolved = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// In microseconds: a resolved that does not answer holds up each call for at most 10 seconds.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

// Flushes before closing, so that messages still queued go out.
struct busCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct msgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using busPtr = std::unique_ptr<sd_bus, busCloser>;
using msgPtr = std::unique_ptr<sd_bus_message, msgUnref>;

// Connects to the bus; a bus that is not there means there is no resolved to talk to.
base::Result<busPtr> connect(const std::string& address) {
  sd_bus* raw = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) {
      // b owns the new bus from here and raw is cleared, so a failed setup is released once, by b,
      // and the unref below is skipped.
      busPtr b(raw);
      raw = nullptr;
      // Address and client flag have to be set before the start. The flag makes sd-bus say Hello
      // to the daemon, which a message bus demands before it routes calls. The first negative
      // result stays in r for the error below.
      if ((r = sd_bus_set_address(b.get(), address.c_str())) >= 0 &&
          (r = sd_bus_set_bus_client(b.get(), 1)) >= 0 && (r = sd_bus_start(b.get())) >= 0) {
        return b;
      }
    }
  }
  if (r < 0) {
    if (raw != nullptr) sd_bus_unref(raw);
    return base::Errorf("sysdns: {}: connecting to the system bus: {}", ErrNoWay,
                        base::ErrnoError("", -r));
  }
  return busPtr(raw);
}

// One call to resolved's manager; the message is built by fill. A name without an owner on the
// bus means resolved is not running.
template <typename Fill>
base::Error call(sd_bus* bus, const char* method, Fill&& fill) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kResolved, kPath, kManager, method);
  if (r < 0) return base::ErrnoError(method, -r);
  // From here the message is released on each return, also when fill stops halfway.
  msgPtr m(raw);
  if ((r = fill(m.get())) < 0) return base::ErrnoError(method, -r);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, m.get(), kCallTimeoutUsec, &err, &reply);
  msgPtr replyOwner(reply);
  if (r >= 0) {
    sd_bus_error_free(&err);
    return {};
  }
  base::Error out;
  // The missing owner is tested first, so that callers can recognise ErrNoWay with base::Is.
  // Otherwise the service's own words are preferred to the errno text: a refusal "Link busy"
  // becomes "SetLinkDomains: Link busy" and still carries the errno.
  if (sd_bus_error_has_names(&err, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    out = base::Errorf("sysdns: {}", ErrNoWay);
  } else if (sd_bus_error_is_set(&err) && err.message != nullptr) {
    out = base::Error::WithErrno(std::string(method) + ": " + err.message, -r);
  } else {
    out = base::ErrnoError(method, -r);
  }
  sd_bus_error_free(&err);
  return out;
}

// resolved's link calls take an interface index, not a name. 0 is no valid index, so it marks a
// failed lookup. A name of IFNAMSIZ characters or more leaves no room for the closing NUL and is
// not looked up.
base::Result<int> linkIndex(std::string_view device) {
  std::string name(device);
  unsigned idx = name.empty() || name.size() >= IFNAMSIZ ? 0 : if_nametoindex(name.c_str());
  if (idx == 0) {
    return base::Errorf("sysdns: {}: {}", device, base::ErrnoError("", errno ? errno : ENODEV));
  }
  return static_cast<int>(idx);
}

// SetLinkDNS takes a family and an address but neither port nor protocol, so only plain DNS on
// port 53 can be handed over. Port 0 is accepted like 53; a TLS server on 853 is not.
bool usableHere(const Server& s) {
  return s.Proto == Proto::kDNS && (s.Port == 0 || s.Port == 53) && s.Addr.IsValid();
}

// Writes the link index and an array of (family, address bytes). Each container must be closed
// before the one around it. A negative result goes straight back to call, which then does not send
// the message.
int fillServers(sd_bus_message* m, int ifindex, const std::vector<const Server*>& servers) {
  int r = sd_bus_message_append(m, "i", ifindex);
  if (r < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'a', "(iay)")) < 0) return r;
  for (const Server* s : servers) {
    base::Addr a = s->Addr.Unmap();
    std::span<const uint8_t> b = a.Bytes();
    if ((r = sd_bus_message_open_container(m, 'r', "iay")) < 0) return r;
    if ((r = sd_bus_message_append(m, "i", a.Is4() ? AF_INET : AF_INET6)) < 0) return r;
    if ((r = sd_bus_message_append_array(m, 'y', b.data(), b.size())) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// The domains as resolved takes them: match domains are routing-only ("~name"; the empty name
// is the root, "~.", which routes every name), search domains are searched and routed.
int fillDomains(sd_bus_message* m, int ifindex, std::span<const std::string> domains,
                std::span<const std::string> search) {
  int r = sd_bus_message_append(m, "i", ifindex);
  if (r < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'a', "(sb)")) < 0) return r;
  for (const std::string& d : domains) {
    // A name in both lists is left to the loop below. Domains corp.example and lab.example with
    // search corp.example give (lab.example, 1) and then (corp.example, 0).
    if (std::find(search.begin(), search.end(), d) != search.end()) continue;
    const char* name = d.empty() ? "." : d.c_str();
    if ((r = sd_bus_message_append(m, "(sb)", name, 1)) < 0) return r;
  }
  for (const std::string& s : search) {
    if ((r = sd_bus_message_append(m, "(sb)", s.c_str(), 0)) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

}  // namespace

// Makes up to three calls, each only if the one before succeeded. Servers that cannot be used come
// back in skipped, also when err is set. busAddress allows a bus other than the system one.
Applied applyResolved(const std::string& busAddress, std::string_view device,
                      std::span<const Server> servers, std::span<const std::string> domains,
                      std::span<const std::string> search) {
  Applied out;
  std::vector<const Server*> usable;
  for (const Server& s : servers) {
    if (usableHere(s)) {
      // Points into the caller's span, which outlives the calls below.
      usable.push_back(&s);
    } else {
      out.skipped.push_back(s);
    }
  }
  // Returns before the device and the bus are touched, so a list without usable servers is no
  // error and leaves the link's settings as they are.
  if (usable.empty()) return out;

  base::Result<int> idx = linkIndex(device);
  if (!idx.ok()) {
    out.err = idx.error();
    return out;
  }
  base::Result<busPtr> bus = connect(busAddress);
  if (!bus.ok()) {
    out.err = bus.error();
    return out;
  }
  sd_bus* b = bus->get();
  int ifindex = *idx;
  // The empty name asks for all queries; only then does the link become a default route for names
  // that no domain matches.
  bool all = std::find(domains.begin(), domains.end(), std::string()) != domains.end();

  base::Error e = call(b, "SetLinkDNS", [&](sd_bus_message* m) {
    return fillServers(m, ifindex, usable);
  });
  if (!e) {
    e = call(b, "SetLinkDomains", [&](sd_bus_message* m) {
      return fillDomains(m, ifindex, domains, search);
    });
  }
  if (!e) {
    e = call(b, "SetLinkDefaultRoute", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ib", ifindex, all ? 1 : 0);
    });
  }
  if (e) {
    // Leave nothing half applied: servers without their domains would answer for the wrong
    // names.
    if (!base::Is(e, ErrNoWay)) {
      // The result is ignored, so that the caller sees the first failure and not one from the
      // cleanup.
      call(b, "RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifindex); });
    }
    if (!base::Is(e, ErrNoWay)) e = base::Errorf("sysdns: {}: {}", device, e);
    out.err = e;
  }
  return out;
}

// RevertLink drops the link's servers, domains and default route setting together, so it also
// undoes a partly applied state. Without a bus or without resolved the result is ErrNoWay.
base::Error revertResolved(const std::string& busAddress, std::string_view device) {
  base::Result<int> idx = linkIndex(device);
  // A device that is gone took its DNS settings with it: nothing is left to take back.
  if (!idx.ok()) return base::IsErrno(idx.error(), ENODEV) ? base::Error() : idx.error();
  ASSIGN_OR_RETURN(busPtr bus, connect(busAddress));
  base::Error e = call(bus.get(), "RevertLink",
                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", *idx); });
  if (e && !base::Is(e, ErrNoWay)) return base::Errorf("sysdns: {}: {}", device, e);
  return e;
}

Applied Apply(std::string_view device, std::span<const Server> servers,
              std::span<const std::string> domains, std::span<const std::string> search) {
  return applyResolved("", device, servers, domains, search);
}

base::Error Revert(std::string_view device) { return revertResolved("", device); }

}  // namespace skiffgate::sysdns

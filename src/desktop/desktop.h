#pragma once
// The desktop host: what the tunnel engine needs of the operating system for one tunnel of the
// daemon. It creates and configures the tunnel device (addresses, MTU, routes), keeps a host
// route to the server outside the tunnel, binds the tunnel's own sockets and the direct dials to
// the physical interface, publishes the tunnel's DNS to the system resolver, puts back routes
// that others removed or moved, installs native split-routing routes, and undoes all of it on
// Close. NewEngine turns one tunnel configuration into an engine wired to such a host.
//
// Threads: the engine calls the host's operations one at a time from its control task, so Host
// has no lock of its own. The dial functions handed out by DirectDial may run on many threads at
// once; they hold copies of what they need and stay usable after the host is gone.
//
// Problems that do not stop the tunnel (no gateway for the route to the server, DNS that cannot
// be applied, repairs that fail) are logged at warn level and never returned.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/result.h"
#include "conf/conf.h"
#include "desktop/sys.h"
#include "engine/engine.h"
#include "rules/rules.h"
#include "sysdns/sysdns.h"
#include "tun/tun.h"

namespace skiffgate::desktop {

// A route to the server's address outside the tunnel.
struct hostRoute {
  base::Prefix dst;    // the server's address as a /32 or /128, without zone
  base::Addr gw;       // the empty address: through the interface itself
  std::string iface;   // the physical interface
  bool operator==(const hostRoute&) const = default;
};

class Host final : public engine::Host,
                   public engine::DirectDialer,
                   public engine::Repairer,
                   public engine::NativeRuler {
 public:
  // A host working through the operating system (osSys).
  Host();
  // A host working through `s` (tests).
  explicit Host(std::shared_ptr<desktop::sys> s);
  // Undoes whatever Close has not (quietly).
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The device name to ask for; "utun" or empty: the next free unit.
  std::string Name;
  // Device queues to ask for; 0 means 1.
  int Queues = 1;
  // The physical interface to bind the tunnel's own sockets to; empty: the default route's.
  std::string Interface;
  // Firewall mark for the tunnel's own sockets and the direct dials; 0: none.
  uint32_t Mark = 0;
  // Where the host logs; the default discards everything.
  base::log::Logger Logger;

  // --- engine::Host ---

  // Creates the device (or keeps it while the addresses stay the same, or recreates it when
  // they change), adds the routes it lacks before it removes the ones no longer wanted, and
  // applies the DNS. Errors: the device's ("creating TUN device utun: ..." or the ifconfig
  // step's), "adding route <p>: ..." and "deleting route <p>: ..."; after a route error the
  // device stays and the routes done so far are remembered.
  base::Result<tun::DevicePtr> Configure(const base::Context& ctx,
                                         const engine::Settings& settings) override;
  // Chooses the physical interface for the connection to the server, keeps one host route to
  // the server through that interface's gateway (none when the server is on the interface's own
  // subnet), and gives the control that binds sockets there (and marks them with Mark). Fails
  // with an error wrapping engine::ErrTunnelOnly when the interface to bind to is the device.
  base::Result<Protected> Protect(const base::Context& ctx, const base::Addr& server) override;
  // Removes native routes, the route to the server, the DNS and the device with its routes.
  // Returns the device's close error. The host can be configured again afterwards.
  base::Error Close() override;

  // --- engine::DirectDialer ---

  // A dial for direct traffic that binds each socket to the physical interface (Interface, or
  // the default route's other than `device`): "tcp", "udp" (address "host:port") and
  // "ip4:icmp", "ip6:ipv6-icmp" (a bare address; ICMP datagram sockets). No route is added: the
  // binding selects the path.
  engine::DirectDial DirectDial(std::string_view device) override;

  // --- engine::Repairer ---

  // Puts back the device's routes that disappeared or moved to another interface (unless a
  // device in `others` holds them), the route to the server, and the native routes.
  void Repair(const std::vector<std::string>& others) override;

  // --- engine::NativeRuler ---

  // Installs the native routes of the rule set for the device (native::Apply, reconciling with
  // what this device's slot already holds): direct exceptions through the physical gateway of
  // their family, proxy exceptions into the device, and the DNS servers of the last Configure
  // into the device. Returns up to three joined add failures; what went in is removed by
  // ClearRules or Close.
  base::Error ApplyRules(std::string_view device, std::shared_ptr<const rules::Set> set,
                         const std::vector<base::Addr>& servers) override;
  void ClearRules(std::string_view device) override;
  bool NativeSupported() override { return true; }

 private:
  struct nativeState {
    std::shared_ptr<const rules::Set> set;
    std::vector<base::Addr> servers;
    std::string dev;
  };
  struct dnsState {
    std::string dev;       // the device whose DNS was written
    sysdns::Config set;    // what was asked for
    bool applied = false;  // something was written and must be taken back
    bool unavailable = false;  // the system has no way to set DNS: never try again
  };

  void routeServer(const base::Addr& server, const std::string& iface);
  void applyDNS(const std::string& device, const sysdns::Config& config);
  void revertDNS();
  void repairNative();

  std::shared_ptr<desktop::sys> sys_;
  tun::DevicePtr dev_;
  std::vector<base::Prefix> addrs_;      // the addresses dev_ was created with
  std::vector<base::Prefix> installed_;  // the routes this host added to dev_
  std::vector<base::Addr> offeredDNS_;   // the DNS servers of the last Configure, for native rules
  std::optional<hostRoute> bypass_;      // the route to the server this host added
  std::optional<nativeState> native_;    // the native rules last applied
  dnsState dns_;
};

// An engine for one tunnel configuration, wired to a desktop host. The password is `password`,
// or the configuration's when that is empty; `allowFiles` lets the configuration name CA files
// (the daemon's own directory may). Errors: the configuration's Validate and TLSConfig errors as
// they are, and "no password".
base::Result<std::unique_ptr<engine::Engine>> NewEngine(const conf::Config& config,
                                                        std::string_view password,
                                                        bool allowFiles,
                                                        const base::log::Logger& logger);

}  // namespace skiffgate::desktop

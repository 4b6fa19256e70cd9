#pragma once
// The system DNS of a tunnel: which DNS servers, match domains and search domains the tunnel
// hands to the operating system (Offered, from the server's DNS assignments), and handing them
// over (Apply) and taking them back (Revert) for one device. Linux publishes them per link to
// systemd-resolved over D-Bus; macOS writes one dynamic-store entry per device with scutil
// (DarwinScript builds its script).
//
// The package keeps no state: each Apply and Revert opens its own bus connection (or runs its own
// scutil), so calls for different devices are independent and may run on any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "capsule/capsule.h"

namespace skiffgate::sysdns {

// The transport of a DNS server.
enum class Proto : uint8_t {
  kDNS = 0,       // classic DNS, port 53 or the given port
  kTLS = 1,       // DNS over TLS
  kHTTPS = 2,     // DNS over HTTPS
  kUnknown = 3,   // an ALPN list naming no protocol known here; printed "dns", never used
};

// "dns", "tls", "https" ("dns" for kUnknown).
std::string_view String(Proto p);

struct Server {
  base::Addr Addr;
  sysdns::Proto Proto = sysdns::Proto::kDNS;
  uint16_t Port = 0;   // 0: the protocol's default
  std::string Name;    // authentication domain name; only when Proto is not kDNS
  std::string Path;    // DNS-over-HTTPS path template; only for kHTTPS

  // "dns://192.0.2.53", "tls://dns.example@192.0.2.53"; port and path are not shown.
  std::string String() const;
  bool operator==(const Server&) const = default;
};

struct Config {
  std::vector<Server> Servers;       // in order of preference
  std::vector<std::string> Domains;  // names the servers are for; "" means every name
  std::vector<std::string> Search;   // search domains for short names

  // No servers (domains alone do not count).
  bool IsZero() const { return Servers.empty(); }
  bool Equal(const Config& o) const;
  // The domains hold the empty name: every name goes to these servers.
  bool AllNames() const;
};

// The system offers no way to set a device's DNS at all (Linux: systemd-resolved is not on the
// system bus). Compare with base::Is.
inline const base::Error ErrNoWay = base::NewSentinel(
    "no way to set the DNS of a device here (Linux: systemd-resolved is not running)");

// The configuration the server's DNS assignments offer. A full tunnel sends every name to the
// servers; a split tunnel only the assigned internal domains, and without any it uses no server.
Config Offered(std::span<const capsule::AssignedDNS> dns, bool fullTunnel);

struct Applied {
  std::vector<Server> skipped;  // servers this system cannot use from here (not an error)
  base::Error err;
};

// Hands the servers and domains to the system for the device. On Linux only classic DNS on port
// 53 (or 0) is used; the other servers come back as skipped. With no usable server nothing is
// applied. On a failure nothing stays applied. Errors wrap ErrNoWay when the system has no way.
Applied Apply(std::string_view device, std::span<const Server> servers,
              std::span<const std::string> domains, std::span<const std::string> search);

// Takes back what Apply set for the device. A device that no longer exists has nothing to take
// back (no error).
base::Error Revert(std::string_view device);

// --- macOS ---

inline constexpr std::string_view kScutilPath = "/usr/sbin/scutil";

// The dynamic-store key of a device's DNS: "State:/Network/Service/skiffgate-<device>/DNS".
std::string DarwinKey(std::string_view device);

struct Script {
  std::string text;             // empty when there is nothing to apply
  std::vector<Server> skipped;  // servers the macOS resolver cannot use
};

// The scutil script that publishes the usable servers (classic DNS on port 53) with the domains
// as supplemental match domains and the search domains. Names that are not plain DNS names are
// left out, so that nothing the server sends can add commands to the script.
Script DarwinScript(std::string_view device, std::span<const Server> servers,
                    std::span<const std::string> domains, std::span<const std::string> search);

// Runs the scutil tool with the script on its standard input. A failed run or any output is an
// error: "scutil: <what went wrong>". `tool` is the tool's path.
base::Error scutil(std::string_view script, std::string_view tool = kScutilPath);

}  // namespace skiffgate::sysdns

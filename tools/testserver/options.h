#pragma once
// The test server's settings: what it assigns, how it answers, and which faults it injects.
// Every field has a command-line flag of its own (ParseFlags); tests fill the struct directly.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/netip.h"
#include "base/result.h"
#include "capsule/capsule.h"

namespace skiffgate::testserver {

// Disruptive faults fire after this many answered packets; kAtResponse fires them in place of
// (or, for GOAWAY, right before) the answer to the request.
inline constexpr int64_t kAtResponse = 0;

struct Options {
  // Where to listen ("127.0.0.1:0" picks a free port).
  std::string listen = "127.0.0.1:4433";

  // TLS: PEM files of the certificate chain and its key; both empty generates a self-signed
  // ECDSA certificate for `hostnames` (and localhost, 127.0.0.1, ::1).
  std::string cert_file;
  std::string key_file;
  std::vector<std::string> hostnames;
  // Write the certificate in use (PEM) here, for a client to trust.
  std::string cert_out;
  // ALPN protocols offered, in order of preference.
  std::vector<std::string> alpn = {"h2", "http/1.1"};

  // Basic authorization: with a user set, requests must carry exactly these credentials.
  std::string user;
  std::string password;

  // Networks served under /<network>/.well-known/masque/ip/*/*/; empty serves the root
  // template and any network.
  std::vector<std::string> networks;

  // What the server assigns. Each capsule carries the whole set.
  std::vector<capsule::AssignedPrefix> addresses;
  std::vector<capsule::RouteRange> routes;
  std::vector<capsule::AssignedDNS> dns;
  // Pools to assign from in place of `addresses`: each session gets one single address (/32 or
  // /128) of every pool, the lowest that no other open session holds, from the pool's second
  // host onward (10.88.0.0/24 gives 10.88.0.2, then 10.88.0.3, ...). A session that ends gives
  // its addresses back.
  std::vector<base::Prefix> address_pool;

  // ---- the packet path -----------------------------------------------------------------------
  // Forward the clients' packets to the TUN device of this name (created in the server's own
  // network namespace) instead of answering ICMP echo requests in-process; packets read from the
  // device go to the session whose assigned address is their destination. Empty: answer in-process.
  std::string forward;

  // ---- faults: the answer --------------------------------------------------------------------
  // Answer this status instead of success (0: success).
  int status = 0;
  // Answer 308 with this Connect-Ip-Moved value.
  std::string moved;
  // Send a 1xx response with this status before the final one (0: none).
  int interim = 0;
  // The Capsule-Protocol value of the success answer; nullopt leaves the header out.
  std::optional<std::string> capsule_protocol = "?1";
  // HTTP/1.1: the Upgrade value of the 101 answer.
  std::string upgrade = "connect-ip";
  // HTTP/2: leave :status out of the answer.
  bool omit_status = false;
  // HTTP/2: end the stream with the success answer.
  bool end_stream = false;
  // HTTP/2: leave SETTINGS_ENABLE_CONNECT_PROTOCOL out of the SETTINGS.
  bool no_connect_protocol = false;

  // ---- faults: assignments -------------------------------------------------------------------
  bool withhold_address = false;
  bool withhold_routes = false;
  // Send ROUTE_ADVERTISEMENT before ADDRESS_ASSIGN.
  bool routes_first = false;
  // Send the assignments once more this long after the first time (0: never).
  std::chrono::milliseconds resend_after{0};

  // ---- faults: the stream --------------------------------------------------------------------
  // Reset the stream with this HTTP/2 error code name or number (HTTP/1.1: reset the TCP
  // connection); empty: never.
  std::string reset_stream;
  // Send GOAWAY with this error code name or number; empty: never.
  std::string goaway;
  uint32_t goaway_last_stream = 1;
  // Packets answered before the reset or GOAWAY (kAtResponse: at the response).
  int64_t fault_after = kAtResponse;
  // Close the connection after this many packets (0: never).
  int64_t close_after = 0;

  // ---- HTTP/2 flow control -------------------------------------------------------------------
  // SETTINGS_INITIAL_WINDOW_SIZE announced to the client.
  uint32_t initial_window = 1048576;
  // SETTINGS_MAX_FRAME_SIZE announced to the client (0: leave the default 16384).
  uint32_t max_frame = 0;
  // Never return receive window (no WINDOW_UPDATE), so the client's sending stalls.
  bool stall_data = false;
  // After this many DATA bytes of a stream, announce SETTINGS_INITIAL_WINDOW_SIZE
  // raise_window_to (0: never).
  uint64_t raise_window_after = 0;
  uint32_t raise_window_to = 1048576;

  // ---- HTTP/3 over UDP (same address and port) -----------------------------------------------
  // Open no UDP socket at all.
  bool no_udp = false;
  // Listen on UDP and drop every datagram (a network that drops UDP).
  bool drop_udp = false;
  // Hold the UDP port but refuse every client with port unreachable.
  bool refuse_udp = false;
  // Hold a new QUIC client's packets back this long before answering.
  std::chrono::milliseconds quic_handshake_delay{0};

  // Debug logging of every request and capsule.
  bool verbose = false;
};

// The default assignments: 10.88.0.2/32 and fd88::2/128, routes to everything of both families.
std::vector<capsule::AssignedPrefix> DefaultAddresses();
std::vector<capsule::RouteRange> DefaultRoutes();
// Options with the default assignments filled in.
Options DefaultOptions();

// Parses the command line (without the program name). Usage and errors go to out; -h returns
// base::flag::ErrHelp.
base::Result<Options> ParseFlags(const std::vector<std::string>& args, std::ostream& out);

// The value syntaxes of the flags, exposed for tests.
//   address: a prefix, "10.0.0.2/32" (host bits must be clear); "none" gives no entry.
base::Result<std::optional<capsule::AssignedPrefix>> ParseAddressFlag(std::string_view text);
//   route: a prefix "10.0.0.0/8" or a range "10.0.0.1-10.0.0.9", optionally "@<protocol>";
//   "none" gives no entry.
base::Result<std::optional<capsule::RouteRange>> ParseRouteFlag(std::string_view text);
//   dns: items separated by ";": nameserver=ADDR[,ADDR..] starts a nameserver; priority=N,
//   adn=NAME, alpn=P[,P..], port=N, dohpath=PATH and param=KEY:HEX apply to the last one;
//   internal=D[,D..] and search=D[,D..] add domains.
base::Result<capsule::AssignedDNS> ParseDNSFlag(std::string_view text);
//   address pool: a prefix with room for at least one address after its first two
//   ("10.88.0.0/24"; host bits must be clear).
base::Result<base::Prefix> ParseAddressPoolFlag(std::string_view text);
//   durations: Go's forms ("1.5s", "300ms", "1m30s").
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// An HTTP/2 error code by registered name ("CANCEL") or number ("8", "0x8").
base::Result<uint32_t> ParseErrCode(std::string_view text);

}  // namespace skiffgate::testserver

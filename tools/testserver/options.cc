/*
 * Turns the command line into an Options value. ParseFlags starts from DefaultOptions and binds
 * flags to its fields; the small Value classes adapt lists, durations, unsigned numbers and
 * optional strings to the flag set, and the Parse functions above it turn the text of one flag
 * into a typed value. Checks on a single value mostly sit in those parsers, while ranges and rules
 * between flags are checked after the whole line has been parsed. Failures come back as errors,
 * and nothing here exits the process.
 */
#include "testserver/options.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>

#include "base/flag.h"
#include "base/gotext.h"
#include "client/h2frame.h"

namespace skiffgate::testserver {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns at least one part, and keeps empty ones: "a,,b" gives "a", "" and "b", and an empty
// string gives one empty part. Callers decide whether to skip or refuse those. The parts are views
// into s, so its text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(Trim(s.substr(0, i)));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

Result<uint64_t> ParseNumber(std::string_view text, int bits) {
  auto v = base::ParseUint(Trim(text), bits);
  if (!v.ok()) return v.error();
  return *v;
}

base::Addr LastOf(const base::Prefix& p) {
  std::array<uint8_t, 16> b{};
  auto bytes = p.addr().Bytes();
  std::copy(bytes.begin(), bytes.end(), b.begin());
  for (int i = p.Bits(); i < p.addr().BitLen(); i++) b[i / 8] |= uint8_t(0x80 >> (i % 8));
  if (p.addr().Is4()) return base::Addr::From4({b[0], b[1], b[2], b[3]});
  return base::Addr::From16(b);
}

Result<std::vector<uint8_t>> ParseHex(std::string_view text) {
  std::vector<uint8_t> out;
  // Digits are gathered first and paired afterwards, so separators may stand anywhere: "0a:1f" and
  // "0a1f" both give the bytes 0x0a and 0x1f. Empty text gives an empty value, not an error.
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return Error::New(fmt::format("bad hex value {}", base::Quote(text)));
    }
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return Error::New(fmt::format("odd hex value {}", base::Quote(text)));
  for (size_t i = 0; i < digits.size(); i += 2) {
    // stoi cannot throw here, because the loop above let through hex digits only and the count is
    // even.
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// SvcParamKey names of RFC 9460 (and RFC 9461 for dohpath).
Result<uint16_t> ParseParamKey(std::string_view text) {
  static const std::pair<std::string_view, uint16_t> kNames[] = {
      {"mandatory", 0}, {"alpn", 1}, {"no-default-alpn", 2}, {"port", 3},
      {"ipv4hint", 4}, {"ech", 5}, {"ipv6hint", 6}, {"dohpath", 7}};
  for (const auto& [name, key] : kNames) {
    if (text == name) return key;
  }
  // Accepts the generic form "key7" as well as a bare "7". The length test leaves a lone "key"
  // whole, so it fails as a number.
  if (text.size() > 3 && text.substr(0, 3) == "key") text.remove_prefix(3);
  auto v = ParseNumber(text, 16);
  if (!v.ok()) return Errorf("parameter key {}: {}", base::Quote(text), v.error());
  return static_cast<uint16_t>(*v);
}

// A flag whose every use adds to a list; the first use replaces the default.
template <typename T>
class ListValue : public base::flag::Value {
 public:
  using Parse = std::function<Result<std::optional<T>>(std::string_view)>;
  ListValue(std::vector<T>* out, Parse parse, std::string shown)
      : out_(out), parse_(std::move(parse)), shown_(std::move(shown)) {}
  std::string String() const override { return shown_; }
  Error Set(std::string_view text) override {
    // Parsing comes before any change, so a bad value leaves the list and set_ as they were.
    auto v = parse_(text);
    if (!v.ok()) return v.error();
    // The first use drops the defaults even if it adds nothing, which is how "-address none" ends
    // with an empty list. A later "none" adds nothing and removes nothing.
    if (!set_) out_->clear();
    set_ = true;
    if (*v) out_->push_back(std::move(**v));
    return Error();
  }

 private:
  std::vector<T>* out_;
  Parse parse_;
  // Fixed text for the flag listing; it does not follow the contents of the list.
  std::string shown_;
  bool set_ = false;
};

class StringsValue : public base::flag::Value {
 public:
  StringsValue(std::vector<std::string>* out, bool comma) : out_(out), comma_(comma) {}
  std::string String() const override {
    std::string s;
    for (const auto& v : *out_) s += (s.empty() ? "" : ",") + v;
    return s;
  }
  Error Set(std::string_view text) override {
    // As in ListValue, the first use replaces the default and later ones append. With comma_ set,
    // an empty text therefore leaves an empty list.
    if (!set_) out_->clear();
    set_ = true;
    if (comma_) {
      for (auto part : Split(text, ',')) {
        if (!part.empty()) out_->emplace_back(part);
      }
    } else {
      // Without comma_ the text is kept whole and untrimmed, as one entry.
      out_->emplace_back(text);
    }
    return Error();
  }

 private:
  std::vector<std::string>* out_;
  bool comma_;
  bool set_ = false;
};

class DurationValue : public base::flag::Value {
 public:
  explicit DurationValue(std::chrono::milliseconds* out) : out_(out) {}
  // Empty for zero, so the listing shows no default.
  std::string String() const override {
    return out_->count() == 0 ? "" : base::FormatDuration(*out_);
  }
  // The result is cut to whole milliseconds: "1500us" is stored as 1 ms, and anything below 1 ms
  // becomes zero.
  Error Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d.ok()) return d.error();
    *out_ = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    return Error();
  }

 private:
  std::chrono::milliseconds* out_;
};

template <typename T>
class UintValue : public base::flag::Value {
 public:
  explicit UintValue(T* out) : out_(out) {}
  std::string String() const override { return *out_ == 0 ? "" : std::to_string(*out_); }
  Error Set(std::string_view text) override {
    // The width of T sets the limit, so a uint32_t flag refuses 4294967296 instead of wrapping to
    // 0, and the cast below loses nothing.
    auto v = base::ParseUint(text, sizeof(T) * 8);
    if (!v.ok()) return v.error();
    *out_ = static_cast<T>(*v);
    return Error();
  }

 private:
  T* out_;
};

class OptStringValue : public base::flag::Value {
 public:
  explicit OptStringValue(std::optional<std::string>* out) : out_(out) {}
  std::string String() const override { return out_->value_or(""); }
  Error Set(std::string_view text) override {
    // An empty text is stored as no value at all, not as an empty string; -capsule-protocol relies
    // on this to leave the header out.
    if (text.empty()) {
      out_->reset();
    } else {
      *out_ = std::string(text);
    }
    return Error();
  }

 private:
  std::optional<std::string>* out_;
};

}  // namespace

std::vector<capsule::AssignedPrefix> DefaultAddresses() {
  return {{0, base::MustParsePrefix("10.88.0.2/32")}, {0, base::MustParsePrefix("fd88::2/128")}};
}

// One range per address family, from the lowest address to the highest.
std::vector<capsule::RouteRange> DefaultRoutes() {
  return {{base::MustParseAddr("0.0.0.0"), base::MustParseAddr("255.255.255.255"), 0},
          {base::MustParseAddr("::"), base::MustParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
           0}};
}

Options DefaultOptions() {
  Options o;
  o.addresses = DefaultAddresses();
  o.routes = DefaultRoutes();
  return o;
}

Result<std::optional<capsule::AssignedPrefix>> ParseAddressFlag(std::string_view text) {
  text = Trim(text);
  if (text == "none") return std::optional<capsule::AssignedPrefix>();
  auto p = base::ParsePrefix(text);
  if (!p.ok()) return p.error();
  if (!(p->Masked() == *p)) {
    return Error::New(fmt::format("address {}: host bits set beyond the prefix length", text));
  }
  return std::optional<capsule::AssignedPrefix>(capsule::AssignedPrefix{0, *p});
}

// The smallest pool is a /30 for IPv4 or a /126 for IPv6. Of the four addresses in a /30, two
// remain to hand out; a /31 has one host bit and is refused.
Result<base::Prefix> ParseAddressPoolFlag(std::string_view text) {
  auto p = base::ParsePrefix(Trim(text));
  if (!p.ok()) return Errorf("address pool: {}", p.error());
  if (p->Masked() != *p) {
    return Error::New(fmt::format("address pool {}: host bits set beyond the prefix length", text));
  }
  // The network address and the first host are never handed out; a pool needs one more.
  if (p->addr().BitLen() - p->Bits() < 2) {
    return Error::New(fmt::format("address pool {}: too small, want at least a /{}", text,
                                  p->addr().BitLen() - 2));
  }
  return *p;
}

Result<std::optional<capsule::RouteRange>> ParseRouteFlag(std::string_view text) {
  text = Trim(text);
  if (text == "none") return std::optional<capsule::RouteRange>();
  capsule::RouteRange r;
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    auto proto = ParseNumber(text.substr(at + 1), 8);
    if (!proto.ok()) return Errorf("route {}: IP protocol: {}", text, proto.error());
    r.IPProtocol = static_cast<uint8_t>(*proto);
    text = text.substr(0, at);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto start = base::ParseAddr(text.substr(0, dash));
    if (!start.ok()) return Errorf("route {}: {}", text, start.error());
    auto end = base::ParseAddr(text.substr(dash + 1));
    if (!end.ok()) return Errorf("route {}: {}", text, end.error());
    // Families are compared before the order of the addresses, so the comparison below sees two of
    // one kind. Addresses with a zone are refused here too.
    if (start->BitLen() != end->BitLen() || !start->Zone().empty() || !end->Zone().empty()) {
      return Error::New(fmt::format("route {}: addresses of different families", text));
    }
    // Equal ends are allowed and make a range of one address.
    if (*end < *start) return Error::New(fmt::format("route {}: end below start", text));
    r.StartIP = *start;
    r.EndIP = *end;
    return std::optional<capsule::RouteRange>(r);
  }
  auto p = base::ParsePrefix(text);
  if (!p.ok()) return Errorf("route {}: {}", text, p.error());
  base::Prefix m = p->Masked();
  r.StartIP = m.addr();
  r.EndIP = LastOf(m);
  return std::optional<capsule::RouteRange>(r);
}

Result<capsule::AssignedDNS> ParseDNSFlag(std::string_view text) {
  capsule::AssignedDNS d;
  for (std::string_view item : Split(text, ';')) {
    if (item.empty()) continue;
    // The first '=' splits the item; later ones stay in the value, as a dohpath with a query
    // needs.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return Error::New(fmt::format("dns item {}: want key=value", base::Quote(item)));
    }
    std::string_view key = Trim(item.substr(0, eq));
    std::string_view value = Trim(item.substr(eq + 1));
    // The pointer leads into the Nameservers vector, and another nameserver= may move its
    // elements. It is therefore fetched anew for each item that needs it.
    auto last = [&]() -> Result<capsule::Nameserver*> {
      if (d.Nameservers.empty()) {
        return Error::New(fmt::format("dns item {}: no nameserver= before it", base::Quote(item)));
      }
      return &d.Nameservers.back();
    };
    if (key == "nameserver") {
      capsule::Nameserver ns;
      // Stays at 1 unless a priority= item follows.
      ns.ServicePriority = 1;
      for (auto a : Split(value, ',')) {
        if (a.empty()) continue;
        auto addr = base::ParseAddr(a);
        if (!addr.ok()) return Errorf("dns nameserver: {}", addr.error());
        if (addr->Is4()) {
          ns.IPv4Addresses.push_back(*addr);
        } else {
          ns.IPv6Addresses.push_back(*addr);
        }
      }
      d.Nameservers.push_back(std::move(ns));
    } else if (key == "internal" || key == "search") {
      // The domain lists belong to the configuration as a whole, so these keys need no nameserver=
      // before them, and repeated ones add up.
      auto& list = key == "internal" ? d.InternalDomains : d.SearchDomains;
      for (auto name : Split(value, ',')) {
        if (!name.empty()) list.emplace_back(name);
      }
    } else {
      ASSIGN_OR_RETURN(capsule::Nameserver * ns, last());
      if (key == "priority") {
        auto v = ParseNumber(value, 16);
        if (!v.ok()) return Errorf("dns priority: {}", v.error());
        ns->ServicePriority = static_cast<uint16_t>(*v);
      } else if (key == "adn") {
        ns->AuthenticationDomainName = std::string(value);
      } else if (key == "alpn") {
        // RFC 9460: a sequence of length-prefixed protocol ids.
        std::vector<uint8_t> v;
        for (auto id : Split(value, ',')) {
          // The length has to fit in the single byte written before the id, and an empty id has no
          // meaning in the list. "h2,h3" becomes 02 68 32 02 68 33.
          if (id.empty() || id.size() > 255) {
            return Error::New(fmt::format("dns alpn: bad protocol id {}", base::Quote(id)));
          }
          v.push_back(static_cast<uint8_t>(id.size()));
          v.insert(v.end(), id.begin(), id.end());
        }
        ns->ServiceParameters[1] = std::move(v);
      } else if (key == "port") {
        auto port = ParseNumber(value, 16);
        if (!port.ok()) return Errorf("dns port: {}", port.error());
        // Two bytes in network order: 853 is 0x0355 and is stored as 03 55.
        ns->ServiceParameters[3] = {static_cast<uint8_t>(*port >> 8), static_cast<uint8_t>(*port)};
      } else if (key == "dohpath") {
        ns->ServiceParameters[7] = std::vector<uint8_t>(value.begin(), value.end());
      } else if (key == "param") {
        // The first colon ends the key, so the hex part may contain colons of its own. Without a
        // colon the whole value is the key and the parameter is stored with an empty value, as in
        // "param=no-default-alpn".
        size_t colon = value.find(':');
        ASSIGN_OR_RETURN(uint16_t k, ParseParamKey(Trim(value.substr(0, colon))));
        std::vector<uint8_t> v;
        if (colon != std::string_view::npos) {
          ASSIGN_OR_RETURN(v, ParseHex(Trim(value.substr(colon + 1))));
        }
        // Plain assignment: a later item for the same key replaces the earlier one, also when that
        // came from alpn=, port= or dohpath=.
        ns->ServiceParameters[k] = std::move(v);
      } else {
        return Error::New(fmt::format("dns item {}: unknown key", base::Quote(item)));
      }
    }
  }
  return d;
}

// Adds up number and unit pairs: "1h30m" is 3600e9 plus 30 times 60e9, or 5.4e12 ns. A number
// needs a unit, with "0" as the one exception, and signs are refused because a pair must begin
// with a digit or a dot.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return Error::New(fmt::format("time: invalid duration {}", base::Quote(text))); };
  std::string_view s = text;
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (i == 0) return bad();
    double v = 0;
    // stod throws on text without a digit, such as a lone dot, and on a number out of range; both
    // are reported as an invalid duration.
    try {
      v = std::stod(std::string(s.substr(0, i)));
    } catch (...) {
      return bad();
    }
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') j++;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double mult = 0;
    // The whole unit must match, so "ms" is not mistaken for "m". A mult left at 0 marks an
    // unknown or absent unit.
    for (const auto& [name, m] : kUnits) {
      if (unit == name) mult = m;
    }
    if (mult == 0) return bad();
    total += v * mult;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Result<uint32_t> ParseErrCode(std::string_view text) {
  // Names are tried first, for the codes 0 to 0xd that HTTP/2 defines. Other text must be a number
  // of at most 32 bits, which also lets a test send an undefined code.
  for (uint32_t c = 0; c <= 0xd; c++) {
    if (client::h2::ErrCodeName(c) == text) return c;
  }
  auto v = base::ParseUint(text, 32);
  if (!v.ok()) return Error::New(fmt::format("unknown HTTP/2 error code {}", base::Quote(text)));
  return static_cast<uint32_t>(*v);
}

Result<Options> ParseFlags(const std::vector<std::string>& args, std::ostream& out) {
  // The defaults must be in place before the flags are bound, since the values show them in the
  // listing and replace them on first use.
  Options o = DefaultOptions();
  base::flag::FlagSet fs("skiffgate-testserver", out);
  std::string password_file;

  // The flags hold pointers into o and write to it during Parse, so o is declared before fs and
  // outlives it.
  fs.StringVar(&o.listen, "listen", o.listen, "the `address` to listen on (port 0 picks one)");
  fs.StringVar(&o.cert_file, "cert", "", "PEM `file` of the certificate chain (default: generate one)");
  fs.StringVar(&o.key_file, "key", "", "PEM `file` of the certificate's private key");
  fs.Var(std::make_unique<StringsValue>(&o.hostnames, true), "hostname",
         "extra `names` for the generated certificate, comma-separated (localhost, 127.0.0.1 and ::1 are always in)");
  fs.StringVar(&o.cert_out, "cert-out", "", "write the certificate in use to this PEM `file`");
  fs.Var(std::make_unique<StringsValue>(&o.alpn, true), "alpn",
         "ALPN `protocols` offered, comma-separated");
  fs.StringVar(&o.user, "user", "", "require Basic authorization with this user `name`");
  fs.StringVar(&password_file, "password-file", "",
               "read the password for -user from the first line of this `file`");
  fs.Var(std::make_unique<StringsValue>(&o.networks, false), "network",
         "serve only this `network` path (repeatable; default: the root and any network)");
  fs.Var(std::make_unique<ListValue<capsule::AssignedPrefix>>(&o.addresses, ParseAddressFlag,
                                                               "10.88.0.2/32 fd88::2/128"),
         "address", "assign this `prefix` (repeatable; \"none\" sends an empty ADDRESS_ASSIGN)");
  // Adapts a parser that yields a plain prefix to the optional that ListValue expects. "none" is
  // not special for pools.
  fs.Var(std::make_unique<ListValue<base::Prefix>>(
             &o.address_pool,
             [](std::string_view t) -> Result<std::optional<base::Prefix>> {
               ASSIGN_OR_RETURN(base::Prefix p, ParseAddressPoolFlag(t));
               return std::optional<base::Prefix>(p);
             },
             ""),
         "address-pool",
         "give each session the next free address of this `prefix` in place of -address "
         "(repeatable, one per family)");
  fs.StringVar(&o.forward, "forward", "",
               "forward packets to the TUN device of this `name` in the server's network namespace "
               "instead of answering ICMP echo in-process");
  fs.Var(std::make_unique<ListValue<capsule::RouteRange>>(&o.routes, ParseRouteFlag, "all"),
         "route",
         "advertise this `route`: a prefix or start-end range, optionally @protocol (repeatable; \"none\" sends an empty ROUTE_ADVERTISEMENT)");
  fs.Var(std::make_unique<ListValue<capsule::AssignedDNS>>(
             &o.dns,
             [](std::string_view t) -> Result<std::optional<capsule::AssignedDNS>> {
               auto d = ParseDNSFlag(t);
               if (!d.ok()) return d.error();
               return std::optional<capsule::AssignedDNS>(std::move(*d));
             },
             ""),
         "dns",
         "assign this DNS `configuration` (repeatable): nameserver=ADDR[,ADDR];priority=N;adn=NAME;alpn=P[,P];port=N;dohpath=PATH;param=KEY:HEX;internal=D[,D];search=D[,D]");

  // Held as int64_t for IntVar and copied into o after the range checks, so the narrowing to int
  // cannot change the value.
  int64_t status = 0, interim = 0;
  fs.IntVar(&status, "status", 0, "answer the request with this HTTP `status`");
  fs.StringVar(&o.moved, "moved", "", "answer 308 with this Connect-Ip-Moved `URL`");
  fs.IntVar(&interim, "interim", 0, "send a 1xx response with this `status` before the answer");
  fs.Var(std::make_unique<OptStringValue>(&o.capsule_protocol), "capsule-protocol",
         "the Capsule-Protocol `value` of the answer; empty leaves the header out");
  fs.StringVar(&o.upgrade, "upgrade", o.upgrade, "the Upgrade `value` of the HTTP/1.1 answer");
  fs.BoolVar(&o.omit_status, "omit-status", false, "HTTP/2: leave :status out of the answer");
  fs.BoolVar(&o.end_stream, "end-stream", false, "HTTP/2: end the stream with the answer");
  fs.BoolVar(&o.no_connect_protocol, "no-connect-protocol", false,
             "HTTP/2: leave SETTINGS_ENABLE_CONNECT_PROTOCOL out of the SETTINGS");
  fs.BoolVar(&o.withhold_address, "withhold-address", false, "never send ADDRESS_ASSIGN");
  fs.BoolVar(&o.withhold_routes, "withhold-routes", false, "never send ROUTE_ADVERTISEMENT");
  fs.BoolVar(&o.routes_first, "routes-first", false,
             "send ROUTE_ADVERTISEMENT before ADDRESS_ASSIGN");
  fs.Var(std::make_unique<DurationValue>(&o.resend_after), "resend-after",
         "send the assignments again this `duration` after the first time");
  fs.StringVar(&o.reset_stream, "reset-stream", "",
               "reset the stream with this HTTP/2 error `code` (HTTP/1.1: reset the TCP connection)");
  fs.StringVar(&o.goaway, "goaway", "", "send GOAWAY with this HTTP/2 error `code`");
  fs.Var(std::make_unique<UintValue<uint32_t>>(&o.goaway_last_stream), "goaway-last-stream",
         "the last stream `id` of the GOAWAY");
  fs.IntVar(&o.fault_after, "fault-after", 0,
            "answer this many `packets` before the reset or GOAWAY (0: at the response)");
  fs.IntVar(&o.close_after, "close-after", 0, "close the connection after this many `packets`");
  fs.BoolVar(&o.no_udp, "no-udp", false, "HTTP/3: open no UDP socket");
  fs.BoolVar(&o.drop_udp, "drop-udp", false, "HTTP/3: drop every UDP datagram");
  fs.BoolVar(&o.refuse_udp, "refuse-udp", false,
             "HTTP/3: hold the UDP port and refuse every client (port unreachable)");
  fs.Var(std::make_unique<DurationValue>(&o.quic_handshake_delay), "quic-handshake-delay",
         "HTTP/3: hold a new client's packets back this `long`");
  fs.Var(std::make_unique<UintValue<uint32_t>>(&o.initial_window), "initial-window",
         "HTTP/2: the SETTINGS_INITIAL_WINDOW_SIZE `bytes` announced");
  fs.Var(std::make_unique<UintValue<uint32_t>>(&o.max_frame), "max-frame",
         "HTTP/2: the SETTINGS_MAX_FRAME_SIZE `bytes` announced");
  fs.BoolVar(&o.stall_data, "stall-data", false,
             "HTTP/2: never send WINDOW_UPDATE, so the client's DATA stalls");
  fs.Var(std::make_unique<UintValue<uint64_t>>(&o.raise_window_after), "raise-window-after",
         "HTTP/2: after this many DATA `bytes` of a stream, announce -raise-window-to");
  fs.Var(std::make_unique<UintValue<uint32_t>>(&o.raise_window_to), "raise-window-to",
         "HTTP/2: the new SETTINGS_INITIAL_WINDOW_SIZE `bytes`");
  fs.BoolVar(&o.verbose, "v", false, "log every request and capsule (debug level)");

  RETURN_IF_ERROR(fs.Parse(args));
  // Errors found after parsing are printed to out as well as returned, so the caller need not
  // print them again.
  auto fail = [&](std::string msg) -> Error {
    out << msg << "\n";
    return Error::New(std::move(msg));
  };
  if (!fs.Args().empty()) return fail("unexpected argument " + base::Quote(fs.Args()[0]));
  // Zero stands for no configured status and passes; Decide then reports success.
  if (status != 0 && (status < 100 || status > 999)) {
    return fail(fmt::format("-status {}: not an HTTP status", status));
  }
  if (interim != 0 && (interim < 100 || interim > 199)) {
    return fail(fmt::format("-interim {}: not a 1xx status", interim));
  }
  o.status = static_cast<int>(status);
  o.interim = static_cast<int>(interim);
  // The two are unequal when just one of the files is given. With neither, a certificate is
  // generated.
  if (o.cert_file.empty() != o.key_file.empty()) return fail("-cert and -key go together");
  // Compares each pool with those before it, so at most one IPv4 and one IPv6 pool get through.
  for (size_t i = 0; i < o.address_pool.size(); i++) {
    for (size_t j = 0; j < i; j++) {
      if (o.address_pool[i].addr().Is4() == o.address_pool[j].addr().Is4()) {
        return fail("-address-pool: one pool per address family");
      }
    }
  }
  // Linux limits an interface name to 15 bytes plus the terminating zero and does not allow a
  // slash in it. An empty name passes and means no forwarding.
  if (o.forward.size() > 15 || o.forward.find('/') != std::string::npos) {
    return fail(fmt::format("-forward {}: not an interface name", base::Quote(o.forward)));
  }
  // A check for early failure: the parsed code is dropped and the option keeps its text. The same
  // holds for -goaway.
  if (!o.reset_stream.empty()) {
    if (auto c = ParseErrCode(o.reset_stream); !c.ok()) return fail("-reset-stream: " + c.error().text());
  }
  if (!o.goaway.empty()) {
    if (auto c = ParseErrCode(o.goaway); !c.ok()) return fail("-goaway: " + c.error().text());
  }
  if (o.fault_after < 0 || o.close_after < 0) return fail("packet counts must not be negative");
  // HTTP/2 caps a flow-control window at 2^31-1, although the setting itself travels as a 32-bit
  // number.
  if (o.initial_window > client::h2::kMaxWindow || o.raise_window_to > client::h2::kMaxWindow) {
    return fail("windows must not exceed 2147483647");
  }
  // Zero skips the check; other values must lie in the range HTTP/2 allows for this setting.
  if (o.max_frame != 0 &&
      (o.max_frame < client::h2::kDefaultMaxFrameSize || o.max_frame > client::h2::kMaxFrameSizeLimit)) {
    return fail("-max-frame must be within 16384..16777215");
  }
  if (!password_file.empty()) {
    if (o.user.empty()) return fail("-password-file needs -user");
    std::ifstream f(password_file);
    if (!f) return fail(fmt::format("-password-file: cannot read {}", password_file));
    // Reads the first line without its LF and drops a CR left by a file with CR LF endings. Other
    // blanks stay part of the password, and an empty file gives an empty one.
    std::getline(f, o.password);
    if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
  }
  return o;
}

}  // namespace skiffgate::testserver

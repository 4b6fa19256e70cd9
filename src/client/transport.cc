/*
 * Maps transport names to the enumeration and back, and checks server URLs by their text alone,
 * without any network access. ServerHost applies the whole URL rule, validNetworkPath included,
 * and returns the authority. ServerPath checks only that the URL parses, so a caller that depends
 * on the rule has to pass the URL through ServerHost as well.
 */
#include "client/transport.h"

#include "base/gotext.h"
#include "base/url.h"

namespace skiffgate::client {

std::string_view Value(Transport t) {
  switch (t) {
    case Transport::kH1: return "h1";
    case Transport::kH2: return "h2";
    case Transport::kH3: return "h3";
    case Transport::kAuto: break;
  }
  return "";
}

std::string_view String(Transport t) { return t == Transport::kAuto ? "auto" : Value(t); }

base::Result<Transport> ParseTransport(std::string_view text) {
  if (text == "auto") return Transport::kAuto;
  if (text == "h1") return Transport::kH1;
  if (text == "h2") return Transport::kH2;
  if (text == "h3") return Transport::kH3;
  return base::Errorf("unknown transport {}: use auto, h3, h2 or h1", base::Quote(text));
}

// The limit of 33 is the leading slash plus 32 characters. "/" loses its slash and passes as
// empty, while "//" is left as "/" and fails the minimum of 2.
bool validNetworkPath(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return true;
  if (path.front() != '/' || path.size() < 2 || path.size() > 33) return false;
  for (char c : path.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// True when every byte of the port is a decimal digit and the value is 1 to 65535.
bool validPort(std::string_view port) {
  // Five digits keep v at 99999 or less, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

base::Result<std::string> ServerHost(std::string_view text) {
  auto parsed = base::ParseURL(text);
  if (!parsed.ok()) return base::Errorf("server URL: {}", parsed.error());
  const base::URL& u = *parsed;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A path whose escaped form differs from the plain one was written with an encoding of its
  // own (%2F, %41, ...): refused, since servers would see another network name than ours.
  bool ok = lower(u.Scheme) == "https" && !u.Hostname().empty() && validNetworkPath(u.Path) &&
            !u.User.has_value() && u.RawQuery.empty() && !u.ForceQuery && u.Fragment.empty() &&
            u.Opaque.empty() && (u.RawPath.empty() || u.RawPath == u.Path) &&
            u.EscapedPath() == u.Path;
  if (!ok) {
    return base::Errorf("server URL {}: want https://host[:port] or https://host[:port]/<network>",
                        base::Quote(text));
  }
  std::string port = u.Port();
  // Measured by length so that a bare colon counts as a port: "h:" is longer than "h" and is then
  // refused for its empty port. For "[2001:db8::1]:8443" the host name has 11 characters, the
  // brackets add 2, and 18 > 13. The check above has ruled out an empty host, so front() is valid.
  bool hasPort = u.Host.size() > u.Hostname().size() + (u.Host.front() == '[' ? 2 : 0);
  if (hasPort && !validPort(port)) return base::Errorf("server URL {}: bad port", base::Quote(text));
  return u.Host;
}

std::string ServerPath(std::string_view text) {
  auto parsed = base::ParseURL(text);
  if (!parsed.ok()) return "";
  // All trailing slashes go, not just one: "/corp/" gives "/corp" and "//" gives an empty path.
  std::string path = parsed->Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace skiffgate::client

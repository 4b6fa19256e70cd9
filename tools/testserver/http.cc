/*
 * Judges a request and reads a connection's bytes through a buffer. Decide drives the judging:
 * MatchTemplate checks the path and extracts the network name, CheckAuth fills in the user and the
 * authorized flag, and the options pick the answer for what is left. Both record their findings in
 * the Request, so Decide changes its argument as well as returning a Verdict. BufReader stands
 * apart: ReadLine and Read share one buffer, whose unread bytes run from start_ up to end_.
 */
#include "testserver/http.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstring>

#include "base/gotext.h"

namespace skiffgate::testserver {

namespace {

constexpr std::string_view kWellKnown = "/.well-known/masque/ip/";

// A template variable that stands for "any": "*" or its percent-encoded form.
bool IsWildcard(std::string_view v) { return v == "*" || v == "%2A" || v == "%2a"; }

bool ValidNetwork(std::string_view n) {
  if (n.empty() || n.size() > 32) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    // Without a comma, substr(0, npos) takes the whole remainder, so the last token is compared
    // before the loop gives up.
    if (EqualFold(TrimOWS(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool MatchTemplate(std::string_view path, const std::vector<std::string>& networks,
                   std::string& network) {
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  size_t at = path.find(kWellKnown);
  if (at == std::string_view::npos) return false;
  std::string_view prefix = path.substr(0, at);
  std::string_view rest = path.substr(at + kWellKnown.size());
  // rest: <target>/<ipproto>/
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !IsWildcard(rest.substr(0, slash))) return false;
  rest.remove_prefix(slash + 1);
  if (rest.empty() || rest.back() != '/') return false;
  if (!IsWildcard(rest.substr(0, rest.size() - 1))) return false;
  if (prefix.empty()) {
    network.clear();
    return true;
  }
  if (prefix.front() != '/') return false;
  prefix.remove_prefix(1);
  if (!ValidNetwork(prefix)) return false;
  if (!networks.empty() && std::find(networks.begin(), networks.end(), prefix) == networks.end()) {
    return false;
  }
  network = std::string(prefix);
  return true;
}

void CheckAuth(Request& req, const Options& o) {
  req.user.clear();
  bool ok = false;
  std::string password;
  if (auto auth = req.Header("authorization")) {
    std::string_view v = TrimOWS(*auth);
    size_t sp = v.find(' ');
    if (sp != std::string_view::npos && EqualFold(v.substr(0, sp), "basic")) {
      auto decoded = base::Base64Decode(TrimOWS(v.substr(sp + 1)));
      if (decoded.ok()) {
        std::string creds(decoded->begin(), decoded->end());
        size_t colon = creds.find(':');
        if (colon != std::string::npos) {
          // Splitting at the first colon leaves later ones in the password: "alice:p:w" gives
          // "alice" and "p:w".
          req.user = creds.substr(0, colon);
          password = creds.substr(colon + 1);
          ok = true;
        }
        // A plain memset on a string about to be destroyed could be optimized away; gnutls_memset
        // is not.
        gnutls_memset(creds.data(), 0, creds.size());
      }
    }
  }
  if (o.user.empty()) {
    req.authorized = true;
  } else {
    // Compare without leaking where the first difference is.
    auto same = [](const std::string& a, const std::string& b) {
      return a.size() == b.size() && gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
    };
    // Both results are computed before they are combined, so a wrong user name does not skip the
    // password comparison.
    bool user_ok = same(req.user, o.user);
    bool pass_ok = same(password, o.password);
    req.authorized = ok && user_ok && pass_ok;
  }
  gnutls_memset(password.data(), 0, password.size());
}

Verdict Decide(Request& req, const Options& o, bool well_formed) {
  Verdict v;
  // The order decides which refusal wins: a malformed request to an unknown path gets 404, and the
  // move target is sent after authorization has passed. On the first two refusals CheckAuth has
  // not run, so req.user and req.authorized keep what they held.
  if (!MatchTemplate(req.path, o.networks, req.network)) {
    v.status = 404;
    return v;
  }
  if (!well_formed) {
    v.status = 400;
    return v;
  }
  CheckAuth(req, o);
  if (!req.authorized) {
    v.status = 401;
    v.headers.emplace_back("WWW-Authenticate", "Basic realm=\"skiffgate-testserver\"");
    return v;
  }
  if (!o.moved.empty()) {
    v.status = 308;
    v.headers.emplace_back("Connect-Ip-Moved", o.moved);
    return v;
  }
  v.status = o.status;
  return v;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& f : headers) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<FrameEvent> Seen::FramesOf(uint8_t type) const {
  std::vector<FrameEvent> out;
  for (const auto& f : frames) {
    if (f.type == type) out.push_back(f);
  }
  return out;
}

// ---- BufReader -----------------------------------------------------------------------------

base::Error BufReader::Fill() {
  // Moves the unread bytes to the front to make room behind them. Callers must see to it that
  // there is room, or the read below gets an empty span.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = r_.Read(std::span<uint8_t>(buf_).subspan(end_));
  if (!n.ok()) return n.error();
  end_ += *n;
  return base::Error();
}

base::Result<size_t> BufReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  // The bypass is limited to an empty buffer; buffered bytes have to go out first to keep the
  // order.
  if (start_ == end_) {
    // Large reads skip the buffer.
    if (out.size() >= buf_.size()) return r_.Read(out);
    start_ = end_ = 0;
    RETURN_IF_ERROR(Fill());
  }
  size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

base::Result<std::string> BufReader::ReadLine(size_t max) {
  // Counted from start_, not from the front of the buffer, so it stays valid when Fill moves the
  // bytes. Each pass searches the new bytes alone.
  size_t scanned = 0;
  while (true) {
    auto begin = buf_.begin() + static_cast<ptrdiff_t>(start_);
    auto end = buf_.begin() + static_cast<ptrdiff_t>(end_);
    auto nl = std::find(begin + static_cast<ptrdiff_t>(scanned), end, '\n');
    if (nl != end) {
      std::string line(begin, nl);
      // Done before the CR is dropped, so that the count covers CR and LF. A line over max is
      // consumed too.
      start_ += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max) return base::Error::New("line too long");
      return line;
    }
    scanned = end_ - start_;
    // One byte beyond max is tolerated, as it may be a CR whose LF has not arrived: with max 100,
    // 101 pending bytes can still become a valid line.
    if (scanned > max + 1) return base::Error::New("line too long");
    if (start_ > 0 || end_ < buf_.size()) {
      base::Error err = Fill();
      if (err) {
        // End of input between lines is passed on as ErrEOF; inside a line it becomes
        // ErrUnexpectedEOF.
        if (base::Is(err, base::ErrEOF) && scanned > 0) return base::ErrUnexpectedEOF;
        return err;
      }
      continue;
    }
    return base::Error::New("line too long");
  }
}

}  // namespace skiffgate::testserver

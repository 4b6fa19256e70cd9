/*
 * Opens a CONNECT-IP session by an HTTP/1.1 upgrade on a TLS connection that is already up.
 * requestH1 writes the request, reads response heads with readResponse until a final one comes,
 * checks it and hands the connection to a streamSession. One buffered reader serves all of this,
 * because capsules sent right behind the head may already sit in its buffer. Field names are made
 * canonical both when stored and when looked up, so a plain string comparison finds them.
 */
#include "client/http1.h"

#include <map>

#include "base/gotext.h"
#include "client/dialer.h"
#include "client/stream_session.h"

namespace skiffgate::client {

namespace {

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: where char is signed, a byte above 0x7f would be negative, and
    // std::tolower is undefined for that.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The result points into s, so the caller's string must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1" and the like: "HTTP/" and one digit, a dot, one digit.
bool validVersion(std::string_view v) {
  // The length is tested first, which keeps the indexes 5 to 7 in range: "HTTP/x" has six bytes
  // and stops there.
  return v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) &&
         v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[7]));
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised at the start and after each hyphen and lowered elsewhere, so
    // "CONNECT-IP-MOVED" becomes "Connect-Ip-Moved".
    upper = c == '-';
  }
  return out;
}

std::string httpResponse::get(std::string_view name) const {
  std::string key = canonicalHeaderKey(name);
  // Relies on the stored names being canonical, as readResponse leaves them. A missing field and
  // an empty one look the same to the caller.
  for (const auto& [k, v] : header) {
    if (k == key) return v;
  }
  return "";
}

std::string httpResponse::formatHeader() const {
  // The map sorts the names and joins repeated fields, while the values of one name stay in
  // arrival order.
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [k, v] : header) m[k].push_back(v);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + base::FormatList(vs);
  }
  return out + "]";
}

base::Result<httpResponse> readResponse(bufReader& r) {
  // One budget covers all lines of a head, so many short fields are limited as well as one long
  // one. Each call starts afresh, so an interim answer takes nothing from the next.
  size_t budget = kMaxResponseHead;
  auto line = [&]() -> base::Result<std::string> {
    base::Result<std::string> l = r.ReadLine(budget);
    if (!l.ok()) {
      // The stream may not end anywhere before the blank line, not even ahead of the first byte,
      // so a plain end of stream is turned into the unexpected one.
      if (base::Is(l.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
      // The case is recognised by the text of ReadLine's error, so the two wordings must change
      // together.
      if (l.error().text() == "line too long") {
        return base::Errorf("response head larger than {} bytes", kMaxResponseHead);
      }
      return l.error();
    }
    // Two bytes are charged for the line ending. The budget is unsigned, and the min keeps it from
    // wrapping below zero.
    budget -= std::min(budget, l->size() + 2);
    return l;
  };

  httpResponse resp;
  ASSIGN_OR_RETURN(std::string status, line());
  size_t sp = status.find(' ');
  if (sp == std::string::npos) {
    return base::Errorf("malformed HTTP response {}", base::Quote(status));
  }
  resp.proto = status.substr(0, sp);
  std::string_view rest(status);
  rest.remove_prefix(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The reason phrase is optional: without a second space, find gives npos and the rest of the
  // line is the code.
  std::string_view code = rest.substr(0, rest.find(' '));
  bool digits = code.size() == 3;
  for (char c : code) digits = digits && c >= '0' && c <= '9';
  if (!digits) return base::Errorf("malformed HTTP status code {}", base::Quote(code));
  resp.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Checked after the code, so a line with both wrong is reported for its status code.
  if (!validVersion(resp.proto)) {
    return base::Errorf("malformed HTTP version {}", base::Quote(resp.proto));
  }

  for (;;) {
    ASSIGN_OR_RETURN(std::string l, line());
    if (l.empty()) break;
    size_t colon = l.find(':');
    std::string_view key = std::string_view(l).substr(0, colon == std::string::npos ? 0 : colon);
    bool ok = colon != std::string::npos && !key.empty();
    // A space is not a token character, so "Name : v" and a continuation line that starts with a
    // blank are refused too.
    for (char c : key) ok = ok && isTokenChar(c);
    if (!ok) return base::Errorf("malformed MIME header line: {}", l);
    std::string_view value = trim(std::string_view(l).substr(colon + 1));
    resp.header.emplace_back(canonicalHeaderKey(key), std::string(value));
  }
  return resp;
}

base::Result<std::unique_ptr<Session>> Dialer::requestH1(const base::Context& ctx,
                                                         std::string_view host,
                                                         std::shared_ptr<TLSConn> conn) const {
  // Ties the context to the connection's deadline, so that a cancellation ends a blocked read or
  // write. Each way out must either call stop or pass it on.
  base::StopFunc stop = deadlineHook(ctx, conn);
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Session>> {
    conn->Close();
    stop();
    return err;
  };

  std::string req;
  req += "GET " + templatePath() + " HTTP/1.1\r\n";
  req += "Host: " + std::string(host) + "\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Upgrade: connect-ip\r\n";
  req += "Capsule-Protocol: ?1\r\n";
  req += "Authorization: " + basicAuth(Client, Password) + "\r\n";
  req += "\r\n";
  base::Result<size_t> w =
      conn->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w.ok()) return fail(w.error());

  auto r = std::make_unique<bufReader>(*conn, 4096);
  base::Result<httpResponse> resp = readResponse(*r);
  // Informational answers (100 Continue, 103 Early Hints) may come before the final one, which
  // for an upgrade is 101 itself.
  for (int interim = 0;
       resp.ok() && resp->status >= 100 && resp->status <= 199 && resp->status != 101;) {
    // Five interim answers are passed over and the sixth ends the request, so a server cannot keep
    // the client here with an endless run of them.
    if (++interim > 5) return fail(base::Error::New("too many 1xx informational responses"));
    resp = readResponse(*r);
  }
  if (!resp.ok()) return fail(resp.error());
  if (resp->status != 101) return fail(refused(resp->status, resp->get("Connect-Ip-Moved")));
  // The protocol name is compared without regard to case, so "Connect-IP" passes, but
  // Capsule-Protocol must be exactly "?1".
  if (!equalFold(resp->get("Upgrade"), "connect-ip") || resp->get("Capsule-Protocol") != "?1") {
    return fail(base::Errorf("unexpected upgrade response: {}", resp->formatHeader()));
  }
  // The session gets a bare reference to the connection; the closure's copy of the shared pointer
  // keeps it alive as long as the session holds the closure.
  auto s = std::make_unique<streamSession>(client::Transport::kH1, std::move(r), *conn,
                                           [conn] { return conn->Close(); });
  // stop is handed over uncalled, since finish must still wait for the configuration under ctx and
  // learn from stop whether the hook has already run.
  return finish(ctx, std::move(s), stop, *conn);
}

}  // namespace skiffgate::client

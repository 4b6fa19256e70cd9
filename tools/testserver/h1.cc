// The HTTP/1.1 side: a GET with "Upgrade: connect-ip" on the template path is answered with
// 101 Switching Protocols, after which the connection carries capsules both ways.

#include <fmt/format.h>

#include <chrono>

#include "testserver/http.h"
#include "testserver/server_internal.h"
#include "testserver/session.h"

namespace skiffgate::testserver {

namespace log = base::log;

namespace {

// Passed to ReadLine for the request line and for each header line alike.
constexpr size_t kMaxLine = 8192;
// The count is checked before a field is stored, so 100 fields are accepted and the 101st makes
// the head malformed.
constexpr size_t kMaxHeaders = 100;
constexpr auto kHeadTimeout = std::chrono::seconds(30);

// Presents the whole connection as the one stream a session runs on. HTTP/1.1 has no streams to
// end separately, so the calls that end a stream act on the TLS connection. It borrows tls, br and
// log, which must outlive it.
class H1Stream final : public Stream {
 public:
  H1Stream(client::TLSConn& tls, BufReader& br, const log::Logger& log) : tls_(tls), br_(br), log_(log) {}
  // Reads go through the buffer that read the head, not straight to TLS: capsules that arrived in
  // the same read as the head may already sit in it and would otherwise be lost.
  base::Reader& reader() override { return br_; }
  base::Error Write(std::span<const uint8_t> bytes) override {
    auto n = tls_.Write(bytes);
    return n.ok() ? base::Error() : n.error();
  }
  // A small write goes at once while the socket has room.
  bool WritesNow(size_t) override { return tls_.NetConn().file().WritableNow(); }
  // The code is dropped, since HTTP/1.1 has no frame to carry it.
  void Reset(uint32_t) override { ResetConnection(tls_); }
  void GoAway(uint32_t, uint32_t) override { log_.Debug("GOAWAY has no HTTP/1.1 form: ignored"); }
  void CloseConnection() override { tls_.Close(); }
  void Abort() override { tls_.Close(); }
  void Finish() override { tls_.Close(); }

 private:
  client::TLSConn& tls_;
  BufReader& br_;
  const log::Logger& log_;
};

struct Head {
  std::string method, target, version;
  std::vector<Request::Field> headers;
};

// Reads the request head; a malformed head gives an error (answered with 400).
base::Result<Head> ReadHead(BufReader& br, bool& malformed) {
  // Tells bad syntax apart from a failed read: errors passed on from ReadLine leave it false, and
  // Serve then closes without an answer instead of sending 400.
  malformed = false;
  Head h;
  ASSIGN_OR_RETURN(std::string line, br.ReadLine(kMaxLine));
  // The line must hold exactly two spaces. In "GET /x HTTP/1.1" sp1 is 3 and sp2 is 6, so the
  // target is the 2 bytes from index 4 and the version starts at 7. With no space at all sp2 is
  // npos too, so one test covers both cases.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
    malformed = true;
    return base::Error::New(fmt::format("malformed request line {}", line.substr(0, 80)));
  }
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = line.substr(sp2 + 1);
  while (true) {
    ASSIGN_OR_RETURN(line, br.ReadLine(kMaxLine));
    if (line.empty()) break;
    size_t colon = line.find(':');
    // The test for colon == 0 comes before line[colon - 1], which keeps the index in range. Blanks
    // before the colon are refused, and so are lines that start with a blank, which rules out
    // folded continuation lines.
    if (colon == std::string::npos || colon == 0 || line[colon - 1] == ' ' ||
        line[colon - 1] == '\t' || line[0] == ' ' || line[0] == '\t' ||
        h.headers.size() >= kMaxHeaders) {
      malformed = true;
      return base::Error::New("malformed header field");
    }
    // A view into line, which the next ReadLine overwrites; the value is therefore copied into its
    // own string when the field is stored. An empty value is accepted.
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.headers.push_back({line.substr(0, colon), std::string(value), false});
  }
  return h;
}

// Ends the status line but not the head: callers add their fields and the blank line.
std::string StatusLine(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
}

base::Error WriteText(client::TLSConn& tls, const std::string& s) {
  auto n = tls.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return n.ok() ? base::Error() : n.error();
}

// Builds a complete response, with Content-Length taken from the finished body. It announces
// "Connection: close" because Serve returns after a refusal and reads no second request.
std::string Refusal(int status, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string body = fmt::format("{} {}\n", status, ReasonPhrase(status));
  std::string out = StatusLine(status);
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "Connection: close\r\n\r\n";
  return out + body;
}

}  // namespace

// Handles one request and then, if it is accepted, runs the session on the calling thread until it
// ends. The order is: read the head, decide, record, then refuse, reset or answer 101.
void H1Conn::Serve(Server& srv, Conn& c) {
  client::TLSConn& tls = *c.tls;
  const Options& o = srv.opts_;
  BufReader br(tls);

  // One fixed point in time for the whole head, so a client sending a line now and then cannot
  // stretch it. It is lifted afterwards because a tunnel may stay quiet for longer.
  tls.NetConn().SetReadDeadline(std::chrono::steady_clock::now() + kHeadTimeout);
  bool malformed = false;
  auto head = ReadHead(br, malformed);
  tls.NetConn().SetReadDeadline(base::kNoDeadline);
  if (!head.ok()) {
    srv.log_.Debug("bad request", log::Int("conn", static_cast<int64_t>(c.id)), log::Err(head.error()));
    if (malformed) WriteText(tls, Refusal(400, {}));
    return;
  }

  Request req;
  req.conn = c.id;
  req.transport = "h1";
  req.method = head->method;
  req.path = head->target;
  req.version = head->version;
  req.headers = std::move(head->headers);
  // A missing Host becomes an empty authority, which fails the well_formed test below.
  req.authority = req.Header("host").value_or("");
  bool well_formed = req.method == "GET" && req.version == "HTTP/1.1" && !req.authority.empty() &&
                     HasToken(req.Header("upgrade").value_or(""), "connect-ip") &&
                     HasToken(req.Header("connection").value_or(""), "upgrade");
  req.protocol = req.Header("upgrade").value_or("");
  Verdict v = Decide(req, o, well_formed);

  // The fault applies only to a request that would have been accepted (a verdict status of 0); a
  // refusal is sent as usual.
  bool reset = v.status == 0 && o.fault_after == kAtResponse && !o.reset_stream.empty();
  // The recorded status is the one the client will see, with 0 for a request that gets a reset in
  // place of an answer.
  req.status = reset ? 0 : v.status == 0 ? 101 : v.status;
  srv.log_.Debug("request", log::Int("conn", static_cast<int64_t>(c.id)), log::String("transport", "h1"),
                 log::String("method", req.method), log::String("path", req.path),
                 log::String("host", req.authority), log::String("user", req.user),
                 log::Bool("authorized", req.authorized), log::Int("status", req.status));
  // Recorded before anything is written, so whoever has seen the answer also finds the request in
  // Seen.
  srv.record([&](Seen& s) { s.requests.push_back(req); });

  if (v.status != 0) {
    WriteText(tls, Refusal(v.status, v.headers));
    return;
  }
  if (reset) {
    srv.log_.Debug("fault: reset instead of the answer", log::Int("conn", static_cast<int64_t>(c.id)));
    ResetConnection(tls);
    return;
  }
  std::string resp;
  // An interim response is a status line and a blank line, complete in itself, and precedes the
  // 101 in the same write.
  if (o.interim != 0) resp += StatusLine(o.interim) + "\r\n";
  resp += StatusLine(101);
  resp += "Connection: Upgrade\r\n";
  if (!o.upgrade.empty()) resp += "Upgrade: " + o.upgrade + "\r\n";
  if (o.capsule_protocol) resp += "Capsule-Protocol: " + *o.capsule_protocol + "\r\n";
  resp += "\r\n";
  if (base::Error err = WriteText(tls, resp)) {
    srv.log_.Debug("answer not written", log::Int("conn", static_cast<int64_t>(c.id)), log::Err(err));
    return;
  }
  // Built on the same br that read the head, so the session goes on exactly where the head ended.
  H1Stream stream(tls, br, srv.log_);
  Session session(srv, c.id, "h1", stream);
  base::Error end = session.Run();
  srv.log_.Debug("session ended", log::Int("conn", static_cast<int64_t>(c.id)), log::Err(end));
}

}  // namespace skiffgate::testserver

// The test server's HTTP/1.1 side, spoken to directly over TLS: the upgrade, the capsules it
// sends and answers, refusals, faults, and TLS resumption.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/gotext.h"
#include "capsule/capsule.h"
#include "packet/packet.h"
#include "testserver/assign.h"
#include "testserver/http.h"
#include "tests/integration/testserver_fixture.h"

namespace skiffgate::testing {
namespace {

using testserver::BufReader;
using client::TLSConn;

// Headers stay in arrival order with duplicates kept; a lookup ignores case and returns the first
// match.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (testserver::EqualFold(k, name)) return v;
    }
    return "";
  }
  // Header gives an empty string both for a missing header and for one with an empty value, so a
  // test that must prove a header was left out has to ask here.
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (testserver::EqualFold(k, name)) return true;
    }
    return false;
  }
};

// The default credentials are the ones the server accepts once a test sets user u and password p.
// An empty auth drops the Authorization line altogether. Whatever is passed as extra must end each
// of its lines with CRLF, because the blank line that closes the head follows it directly.
std::string Request(const std::string& path, const std::string& auth = "Basic dTpw",
                    const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
         "Upgrade: connect-ip\r\nCapsule-Protocol: ?1\r\n" +
         (auth.empty() ? "" : "Authorization: " + auth + "\r\n") + extra + "\r\n";
}

constexpr const char* kPath = "/.well-known/masque/ip/*/*/";

// A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs on.
void Write(TLSConn& c, const std::string& s) {
  auto n = c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  ASSERT_TRUE(n.ok()) << n.error().text();
}

// Reads one response head, up to and including its blank line. Bytes behind it may already sit in
// the BufReader, so a second head, a body or capsules must be read through the same reader. After
// an interim 100, a second call returns the final response.
base::Result<Response> ReadResponse(BufReader& br) {
  Response r;
  ASSIGN_OR_RETURN(std::string line, br.ReadLine(8192));
  // "HTTP/1.1 101 Switching Protocols"
  if (line.size() < 12) return base::Error::New("short status line: " + line);
  // The status starts at index 9, behind "HTTP/1.1 ", and takes three characters; the length check
  // of 12 makes sure all three are there.
  r.status = std::stoi(line.substr(9, 3));
  while (true) {
    ASSIGN_OR_RETURN(line, br.ReadLine(8192));
    if (line.empty()) return r;
    size_t colon = line.find(':');
    // Expects "Name: value" with one space: for "Upgrade: connect-ip" the colon is at 7 and the
    // value starts at 9.
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
}

// An ICMP echo request from src to dst.
std::vector<uint8_t> Echo(const char* src, const char* dst, uint16_t seq, size_t payload = 32) {
  base::Addr s = base::MustParseAddr(src), d = base::MustParseAddr(dst);
  // Type 8 is an IPv4 echo request and 128 an IPv6 one, followed by the code, two checksum bytes
  // left at zero, the identifier 0x1234 and the sequence number in network order, so seq 3 becomes
  // 00 03.
  std::vector<uint8_t> msg = {uint8_t(s.Is4() ? 8 : 128), 0, 0, 0, 0x12, 0x34,
                              uint8_t(seq >> 8), uint8_t(seq)};
  for (size_t i = 0; i < payload; i++) msg.push_back(static_cast<uint8_t>(i));
  return packet::ICMPPacket(s, d, msg).value();
}

std::vector<uint8_t> Datagram(std::span<const uint8_t> pkt) {
  std::vector<uint8_t> out;
  capsule::AppendDatagram(out, pkt);
  return out;
}

// An upgraded session, read through one buffer.
struct Session {
  // The reader is built on *conn, so conn is declared first and outlives it on destruction. Moving
  // a Session moves only the pointers, which keeps the reader's connection in place.
  std::shared_ptr<TLSConn> conn;
  std::unique_ptr<BufReader> br;
  Response resp;
  std::vector<uint8_t> buf;

  // A capsule's value is a span and buf is handed over again on each call, so finish with one
  // capsule before asking for the next.
  base::Result<capsule::Capsule> Next() { return capsule::Read(*br, buf); }
  void Send(std::span<const uint8_t> bytes) {
    auto n = conn->Write(bytes);
    ASSERT_TRUE(n.ok()) << n.error().text();
  }
};

class TestServerH1 : public TestServerFixture {
 protected:
  // Dials, sends the request and reads the response head.
  Session Open(const std::string& request) {
    // ASSERT cannot be used in a function that returns a value, so failures are recorded with
    // EXPECT. A failed dial returns a Session with null conn and br, and an unreadable head leaves
    // the status at 0; tests therefore assert the status before they read capsules.
    Session s;
    auto c = DialTLS({"http/1.1"});
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c.ok()) return s;
    s.conn = std::move(*c);
    s.br = std::make_unique<BufReader>(*s.conn);
    Write(*s.conn, request);
    auto r = ReadResponse(*s.br);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.ok()) s.resp = *r;
    return s;
  }
};

TEST_F(TestServerH1, UpgradeAssignsAndAnswersEcho) {
  StartServer([](Options& o) {
    o.user = "u";
    o.password = "p";
    // Configuring DNS puts a DNS assignment ahead of the address and route capsules; tests that
    // leave it out see addresses first.
    o.dns.push_back(testserver::ParseDNSFlag("nameserver=10.88.0.53;internal=corp.example").value());
  });
  Session s = Open(Request(kPath));
  ASSERT_EQ(s.resp.status, 101);
  EXPECT_EQ(s.resp.Header("Upgrade"), "connect-ip");
  EXPECT_EQ(s.resp.Header("Capsule-Protocol"), "?1");

  // The DNS assignment, ADDRESS_ASSIGN, ROUTE_ADVERTISEMENT: the whole configured set.
  auto c = s.Next();
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_EQ(c->type, capsule::kTypeDNSAssign);
  auto dns = capsule::ParseDNSAssign(c->value).value();
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(dns[0].InternalDomains, std::vector<std::string>{"corp.example"});
  c = s.Next();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->type, capsule::kTypeAddressAssign);
  EXPECT_EQ(capsule::ParseAddressAssign(c->value).value(), testserver::DefaultAddresses());
  c = s.Next();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->type, capsule::kTypeRouteAdvertisement);
  EXPECT_EQ(capsule::ParseRouteAdvertisement(c->value).value(), testserver::DefaultRoutes());

  // An echo request from the assigned address comes back as a reply, both families; one from
  // another source is dropped.
  s.Send(Datagram(Echo("10.99.0.1", "192.0.2.1", 1)));
  s.Send(Datagram(Echo("10.88.0.2", "192.0.2.1", 2)));
  s.Send(Datagram(Echo("fd88::2", "2001:db8::1", 3)));
  for (const char* want_src : {"192.0.2.1", "2001:db8::1"}) {
    c = s.Next();
    ASSERT_TRUE(c.ok()) << c.error().text();
    ASSERT_EQ(c->type, capsule::kTypeDatagram);
    ASSERT_EQ(c->value[0], 0);  // context ID
    base::Addr src, dst;
    std::span<const uint8_t> msg;
    // The context ID checked above takes one byte, so the IP packet starts at offset 1.
    ASSERT_TRUE(packet::ICMP(c->value.subspan(1), src, dst, msg));
    EXPECT_EQ(src.String(), want_src);
    EXPECT_EQ(msg[0], src.Is4() ? 0 : 129);  // echo reply
    // Summing a message together with its own checksum field gives 0 when the checksum is right.
    // ICMPv6 also covers a pseudo-header, with next header 58; ICMPv4 does not.
    EXPECT_EQ(packet::Checksum(msg, src.Is4() ? 0
                                              : packet::PseudoHeaderSum(src, dst, 58, msg.size())),
              0);
  }
  // packets_in counts the dropped packet as well, hence 3 in against 2 out further down.
  ASSERT_TRUE(server().WaitFor([](const Seen& seen) { return seen.packets_in == 3; }));

  Seen seen = server().Snapshot();
  ASSERT_EQ(seen.requests.size(), 1u);
  const auto& req = seen.requests[0];
  EXPECT_EQ(req.transport, "h1");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, kPath);
  EXPECT_EQ(req.authority, "localhost");
  EXPECT_EQ(req.user, "u");
  EXPECT_TRUE(req.authorized);
  EXPECT_EQ(req.status, 101);
  EXPECT_EQ(req.Header("capsule-protocol"), "?1");
  EXPECT_EQ(seen.packets_out, 2u);
  ASSERT_EQ(seen.conns.size(), 1u);
  EXPECT_EQ(seen.conns[0].alpn, "http/1.1");

  // The debug log names the request and the capsules, never the credentials.
  bool saw_request = false, saw_capsule = false;
  for (const auto& line : LogLines()) {
    // This is the credential part of the Authorization header that Request sends by default.
    EXPECT_EQ(line.find("dTpw"), std::string::npos) << line;
    if (line.find("msg=request") != std::string::npos) saw_request = true;
    if (line.find("type=ADDRESS_ASSIGN") != std::string::npos) saw_capsule = true;
  }
  EXPECT_TRUE(saw_request);
  EXPECT_TRUE(saw_capsule);
}

TEST_F(TestServerH1, Answers) {
  struct Case {
    const char* title;
    // Null leaves the server options at the fixture's defaults.
    std::function<void(Options&)> edit;
    std::string request;
    int status;
    // Empty means that no Connect-Ip-Moved value is expected, which fits what Header returns for a
    // missing header.
    std::string moved;
  };
  const std::string good = Request(kPath);
  const Case cases[] = {
      {"percent-encoded asterisks", nullptr, Request("/.well-known/masque/ip/%2A/%2a/"), 101, ""},
      {"network path", nullptr, Request("/corp/.well-known/masque/ip/*/*/"), 101, ""},
      {"served network", [](Options& o) { o.networks = {"corp"}; },
       Request("/corp/.well-known/masque/ip/*/*/"), 101, ""},
      {"network not served", [](Options& o) { o.networks = {"corp"}; },
       Request("/home/.well-known/masque/ip/*/*/"), 404, ""},
      {"bad network name", nullptr, Request("/Corp/.well-known/masque/ip/*/*/"), 404, ""},
      {"other path", nullptr, Request("/index.html"), 404, ""},
      {"scoped target", nullptr, Request("/.well-known/masque/ip/192.0.2.1/*/"), 404, ""},
      {"no upgrade", nullptr,
       "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, ""},
      {"template without upgrade", nullptr,
       std::string("GET ") + kPath + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, ""},
      {"wrong password", [](Options& o) { o.user = "u"; o.password = "q"; }, good, 401, ""},
      {"no credentials", [](Options& o) { o.user = "u"; o.password = "p"; }, Request(kPath, ""),
       401, ""},
      {"status", [](Options& o) { o.status = 403; }, good, 403, ""},
      {"moved", [](Options& o) { o.moved = "https://example.net/new"; }, good, 308,
       "https://example.net/new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case gets a fresh server, so the snapshot below must hold exactly one request, its own.
    StartServer(c.edit);
    Session s = Open(c.request);
    EXPECT_EQ(s.resp.status, c.status);
    EXPECT_EQ(s.resp.Header("Connect-Ip-Moved"), c.moved);
    if (c.status == 401) {
      EXPECT_EQ(s.resp.Header("WWW-Authenticate"), "Basic realm=\"skiffgate-testserver\"");
    }
    if (c.status != 101) {
      // A refusal ends the connection after its body.
      std::vector<uint8_t> rest(4096);
      // The starting value is a placeholder, since the loop condition assigns n before it is
      // looked at.
      base::Result<size_t> n = size_t{0};
      while ((n = s.br->Read(rest)).ok()) {
      }
      // The body's content does not matter here, but the ending does: an orderly close gives
      // ErrEOF, whereas a reset would fail the case.
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().text();
    }
    Seen seen = server().Snapshot();
    ASSERT_EQ(seen.requests.size(), 1u);
    EXPECT_EQ(seen.requests[0].status, c.status);
    server_->Close();
  }
}

TEST_F(TestServerH1, AnswerFaults) {
  // The 101 as the options shape it: interim response first, Upgrade altered, Capsule-Protocol
  // altered or left out.
  StartServer([](Options& o) {
    o.interim = 100;
    o.upgrade = "websocket";
    o.capsule_protocol = "?0";
  });
  Session s = Open(Request(kPath));
  EXPECT_EQ(s.resp.status, 100);
  // Open has taken the interim 100 as its response, so the real answer is still waiting in the
  // same reader.
  auto r = ReadResponse(*s.br);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(r->Header("Upgrade"), "websocket");
  EXPECT_EQ(r->Header("Capsule-Protocol"), "?0");
  server_->Close();

  // Resetting the option leaves the header out, unlike "?0" above, which sends it with another
  // value.
  StartServer([](Options& o) { o.capsule_protocol.reset(); });
  s = Open(Request(kPath));
  EXPECT_EQ(s.resp.status, 101);
  EXPECT_FALSE(s.resp.Has("Capsule-Protocol"));
}

TEST_F(TestServerH1, AssignmentFaults) {
  // Routes first, addresses withheld, and the routes again when the test asks.
  StartServer([](Options& o) {
    o.routes_first = true;
    o.withhold_address = true;
    o.routes = {testserver::ParseRouteFlag("10.0.0.0/8@6").value().value()};
  });
  Session s = Open(Request(kPath));
  ASSERT_EQ(s.resp.status, 101);
  // With the address withheld, the routes are the first capsule rather than the second.
  auto c = s.Next();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->type, capsule::kTypeRouteAdvertisement);
  // Assign and SendRaw push to a running session, so wait until the server counts this one as
  // open.
  ASSERT_TRUE(server().WaitFor([](const Seen& seen) { return seen.open_sessions == 1; }));
  std::vector<capsule::RouteRange> routes = {
      {base::MustParseAddr("192.0.2.0"), base::MustParseAddr("192.0.2.255"), 0}};
  // No addresses are passed, so the next capsule has to be the route advertisement, carrying these
  // routes in place of the configured ones.
  server().Assign(std::nullopt, routes);
  c = s.Next();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->type, capsule::kTypeRouteAdvertisement);
  EXPECT_EQ(capsule::ParseRouteAdvertisement(c->value).value(), routes);
  // Raw capsules reach the client as they are.
  server().SendRaw(std::vector<uint8_t>{0x00, 0x02, 0x01, 0xff});
  c = s.Next();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->type, capsule::kTypeDatagram);
  EXPECT_EQ(std::vector<uint8_t>(c->value.begin(), c->value.end()), (std::vector<uint8_t>{0x01, 0xff}));
}

TEST_F(TestServerH1, ResendAfterFollowsTheClock) {
  base::FakeClock clock;
  testserver::Deps deps;
  // With a fake clock the five seconds pass only when the test advances them.
  deps.clock = &clock;
  StartServer([](Options& o) { o.resend_after = std::chrono::seconds(5); }, deps);
  Session s = Open(Request(kPath));
  ASSERT_EQ(s.resp.status, 101);
  for (uint64_t want : {capsule::kTypeAddressAssign, capsule::kTypeRouteAdvertisement}) {
    auto c = s.Next();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->type, want);
  }
  // The timer must be registered before the clock moves. If Advance ran first, the timer would
  // count its five seconds from the later time and the second round would never come.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(5));
  for (uint64_t want : {capsule::kTypeAddressAssign, capsule::kTypeRouteAdvertisement}) {
    auto c = s.Next();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->type, want);
  }
}

TEST_F(TestServerH1, StreamFaults) {
  // A reset in place of the answer.
  StartServer([](Options& o) { o.reset_stream = "CANCEL"; });
  {
    // Dials by hand because Open records a failure when no response head arrives, which is the
    // expected outcome here.
    auto c = DialTLS({"http/1.1"});
    ASSERT_TRUE(c.ok());
    Write(**c, Request(kPath));
    BufReader br(**c);
    auto r = ReadResponse(br);
    ASSERT_FALSE(r.ok());
    // HTTP/1.1 has no separate stream to reset, so the fault shows as a reset of the TCP
    // connection.
    EXPECT_TRUE(base::IsErrno(r.error(), ECONNRESET)) << r.error().text();
  }
  server_->Close();

  // The connection closes after the second packet, whose reply is delivered first.
  StartServer([](Options& o) { o.close_after = 2; });
  Session s = Open(Request(kPath));
  ASSERT_EQ(s.resp.status, 101);
  s.Send(Datagram(Echo("10.88.0.2", "192.0.2.1", 1)));
  s.Send(Datagram(Echo("10.88.0.2", "192.0.2.1", 2)));
  int replies = 0;
  base::Result<capsule::Capsule> c = capsule::Capsule{};
  while ((c = s.Next()).ok()) {
    // The address and route capsules pass through this loop too and are not counted.
    if (c->type == capsule::kTypeDatagram) replies++;
  }
  EXPECT_EQ(replies, 2);
  EXPECT_TRUE(base::Is(c.error(), base::ErrEOF)) << c.error().text();
}

TEST_F(TestServerH1, SessionResumption) {
  StartServer();
  auto cache = std::make_shared<client::SessionCache>(8);
  {
    // Both dials share this cache: the first fills it and the second takes its session from it.
    auto c = DialTLS({"http/1.1"}, cache);
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_FALSE((*c)->DidResume());
    // Over TLS 1.3 the ticket comes after the handshake: read the answer to receive it.
    Write(**c, Request(kPath));
    BufReader br(**c);
    ASSERT_TRUE(ReadResponse(br).ok());
    std::vector<uint8_t> buf;
    ASSERT_TRUE(capsule::Read(br, buf).ok());
  }
  ASSERT_EQ(cache->Len(), 1u);
  auto c = DialTLS({"http/1.1"}, cache);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_TRUE((*c)->DidResume());
  // The client can finish its handshake before the server has recorded the connection, so wait for
  // the count before taking the snapshot.
  ASSERT_TRUE(server().WaitFor([](const Seen& seen) { return seen.resumed == 1; }));
  Seen seen = server().Snapshot();
  EXPECT_EQ(seen.connections, 2u);
  EXPECT_FALSE(seen.conns[0].resumed);
  EXPECT_TRUE(seen.conns[1].resumed);
}

}  // namespace
}  // namespace skiffgate::testing

/*
 * Exercises line framing, the server, the client and the creation or takeover of the control
 * socket, mostly over real Unix sockets. The fixture runs Serve on its own thread against a
 * scripted handler and talks to it either through Client or through a raw connection that compares
 * the exact bytes on the wire. Stopping means cancelling the context and then joining that thread,
 * and only after the join may Serve's result be read. Checks that need another user or altered
 * descriptors and environment run in child processes, which report back through a printed line or
 * an exit code. Several expectations hold only when the tests run as root.
 */
#include "ipc/ipc.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace skiffgate::ipc {
namespace {

namespace log = base::log;
using namespace std::chrono_literals;

// ---- lines -------------------------------------------------------------------------------------

// Hands out its text in chunks of a fixed size, so lines cross buffer refills.
class ChunkReader : public base::Reader {
 public:
  ChunkReader(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  // Returns at most one chunk, less when the buffer or the remaining text is smaller. Once the
  // text is used up each call gives ErrEOF, so it is left to LineReader to tell a clean end from
  // one in the middle of a line.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return base::ErrEOF;
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(LineReaderTest, FramingAndLimits) {
  // One less than the limit, because kMaxLine counts the line feed: 1048576 characters plus the
  // line feed make 1048577 bytes, the longest line accepted.
  std::string max(kMaxLine - 1, 'x');
  struct Case {
    const char* title;
    std::string text;
    std::vector<std::string> lines;
    // Compared by identity with same(), so an error that merely has the same text does not pass.
    base::Error end;  // the error after the lines
  } cases[] = {
      {"lines and line ends", "a\r\n\nb\r\r\nc\n", {"a", "", "b", "c"}, base::ErrEOF},
      {"partial last line", "a\nb", {"a"}, base::ErrUnexpectedEOF},
      {"empty stream", "", {}, base::ErrEOF},
      {"1048576 characters and the line feed", max + "\nz\n", {max, "z"}, base::ErrEOF},
      {"one byte more", max + "x\n", {}, ErrTooLong},
      {"one byte more without line feed", max + "xy", {}, ErrTooLong},
  };
  // Read cuts the 1 MiB chunk down to the space offered, so that size fills the buffer each time,
  // while 7 bytes spreads even short lines over several reads.
  for (size_t chunk : {size_t(1) << 20, size_t(7), size_t(65536)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.title << ", chunk " << chunk);
      // In 7-byte steps a line of the largest size would take about 150000 reads, so the long
      // texts run only with the larger chunks.
      if (chunk == 7 && c.text.size() > 100000) continue;
      ChunkReader r(c.text, chunk);
      LineReader lr(r);
      for (const std::string& want : c.lines) {
        auto got = lr.ReadLine();
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, want);
      }
      // The failing call comes right after the expected lines. It is the last one made on this
      // reader, since after ErrTooLong the stream cannot be used further.
      auto end = lr.ReadLine();
      ASSERT_FALSE(end.ok());
      EXPECT_TRUE(end.error().same(c.end)) << end.error().text();
    }
  }
  EXPECT_EQ(ErrTooLong.text(), "message too long");
}

// ---- server and client -------------------------------------------------------------------------

class FakeHandler : public Handler {
 public:
  // The method name selects the outcome to provoke: a result, a null result, a protocol error, a
  // plain error, an exception or a call that blocks. Tests on the wire format depend on these
  // exact texts.
  base::Result<json> Handle(const base::Context&, const Peer& peer, std::string_view method,
                            const std::optional<json>& params) override {
    if (method == "hello") return ToJSON(HelloResult{kVersion});
    if (method == "echo") {
      NameParams p;
      // Absent params decode to a default record, which is why an "echo" without params answers
      // with an empty name, while an unknown field is an error.
      RETURN_IF_ERROR(DecodeParams(params, p));
      return ToJSON(p);
    }
    if (method == "peer") return ToJSON(peer);
    if (method == "none") return json();
    if (method == "notfound") {
      // The protocol error is wrapped on purpose: the server has to find it inside the chain and
      // send its code and message without the "store: " prefix.
      return base::Errorf("store: {}", Errorf(kNotFound, "no such tunnel: {}", "home"));
    }
    if (method == "fail") return base::Error::New("disk full");
    if (method == "throw") throw std::runtime_error("boom");
    if (method == "wait") {
      // Tells the test that the request has reached the handler, then holds the connection's task.
      // The wait ignores the context, so a test that calls "wait" must set release, or Serve
      // cannot finish and stop() hangs in its join.
      waiting.Set();
      release.Wait();
      return json{{"late", true}};
    }
    return Errorf(kMethod, "unknown method {}", base::Quote(method));
  }

  void Subscribe(const base::Context& ctx, const Send& send) override {
    subscriptions++;
    for (;;) {
      std::optional<json> ev;
      // The index follows the order of the list: 0 means the context ended, 1 that the channel
      // delivered. An empty ev with index 1 means the channel was closed, which ends the stream as
      // well.
      int i = base::Select({base::OnDone(ctx), base::OnRecv(events, ev)});
      if (i == 0 || !ev) break;
      if (!send("state", *ev)) break;
    }
    // Counted on every way out of the loop, so tests can see that a subscription really finished.
    ended++;
  }

  base::Event waiting, release;
  // Atomic because the server's connection tasks write these counters while the test thread reads
  // them.
  std::atomic<int> subscriptions{0};
  std::atomic<int> ended{0};
  base::Chan<json> events{16};
};

// Owns one server on a socket in a fresh temporary directory. Tests call start() themselves, since
// the access rule and the socket mode differ between them.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp creates the directory with mode 0700. It is opened to 0755 so that a client running
    // as another user can reach the socket inside.
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // The "run" directory does not exist yet, so Listen has to create it.
    path_ = dir_ + "/run/skiffgate.sock";
  }
  void TearDown() override {
    stop();
    std::system(("rm -rf " + dir_).c_str());
  }

  // The socket is created before the thread starts, so a client may connect as soon as this
  // returns, even if Serve has not accepted yet. After stop() it may be called again for a second
  // server with another rule.
  void start(std::function<bool(const Peer&)> allow = nullptr, bool all = false) {
    auto l = all ? ListenAll(path_, -1) : Listen(path_, -1);
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(*l);
    server_.handler = handler_;
    server_.Allow = std::move(allow);
    server_.Logger = log::Logger(logs_);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The context is copied into the lambda because the thread outlives this function. served_ is
    // written on that thread and may be read only after stop() has joined it.
    serving_ = std::thread([this, ctx = ctx] { served_ = server_.Serve(ctx, *listener_); });
  }
  // Runs twice in tests that stop the server themselves, as TearDown calls it again; the joinable
  // check makes the second join a no-op. Joining also matters because destroying a running
  // std::thread ends the process.
  void stop() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
  }
  std::shared_ptr<Client> dial() {
    auto c = Dial(base::Background(), path_);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }
  // A raw connection: the test writes lines and reads what comes back.
  std::unique_ptr<base::Conn> raw() {
    // The 10 second deadline set on the connection turns a server that fails to answer or close
    // into a failed read instead of a hanging test.
    auto c = base::DialUnix(path_);
    EXPECT_TRUE(c.ok()) << c.error().text();
    (*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);
    return std::move(*c);
  }
  static void send(base::Conn& c, const std::string& s) {
    ASSERT_TRUE(c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).ok());
  }
  // Everything until the server closes the connection.
  static std::string readAll(base::Conn& c) {
    std::string out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = c.Read(buf);
      // Any error ends the loop, the deadline included; the caller judges the outcome by comparing
      // the text collected so far.
      if (!n.ok()) break;
      out.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    return out;
  }

  std::string dir_, path_;
  std::shared_ptr<FakeHandler> handler_ = std::make_shared<FakeHandler>();
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  std::unique_ptr<base::Listener> listener_;
  Server server_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Error served_;
};

TEST_F(ServerTest, AnswersRequests) {
  start();
  auto c = raw();
  // Eight requests go out in one write, with both LF and CRLF line ends. The server handles a
  // connection's requests one after another, so the answers can be compared as one string in the
  // same order.
  send(*c, "{\"id\":1,\"method\":\"hello\"}\n{\"id\":2,\"method\":\"none\"}\r\n"
           "{\"id\":3,\"method\":\"x\"}\n{\"id\":4,\"method\":\"echo\",\"params\":{\"name\":\"a\",\"b\":1}}\n"
           "{\"id\":5,\"method\":\"notfound\"}\n{\"id\":6,\"method\":\"fail\"}\n"
           "{\"id\":7,\"method\":\"throw\"}\n{\"id\":8,\"method\":\"echo\"}\n");
  // Closes only the sending side: the server sees the end of the stream after the eighth request
  // and closes, which lets readAll return, while the answers can still arrive.
  ASSERT_EQ(::shutdown(c->fd(), SHUT_WR), 0);
  EXPECT_EQ(readAll(*c),
            "{\"id\":1,\"result\":{\"version\":4}}\n"
            "{\"id\":2,\"result\":{}}\n"
            "{\"id\":3,\"error\":{\"code\":\"method\",\"message\":\"unknown method \\\"x\\\"\"}}\n"
            "{\"id\":4,\"error\":{\"code\":\"invalid\",\"message\":\"parameters: json: unknown field \\\"b\\\"\"}}\n"
            "{\"id\":5,\"error\":{\"code\":\"notfound\",\"message\":\"no such tunnel: home\"}}\n"
            "{\"id\":6,\"error\":{\"code\":\"internal\",\"message\":\"disk full\"}}\n"
            "{\"id\":7,\"error\":{\"code\":\"internal\",\"message\":\"panic: boom\"}}\n"
            "{\"id\":8,\"result\":{\"name\":\"\"}}\n");
  auto failed = logs_->AttrsOf("request failed");
  // Client and server share this process, so the peer's pid is our own. The uid of 0 matches only
  // when the tests run as root.
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{
                        {"pid", std::to_string(::getpid())}, {"uid", "0"}, {"sid", ""},
                        {"method", "fail"}, {"error", "disk full"}}));
}

TEST_F(ServerTest, BadRequestsCloseTheConnectionWithoutAnswer) {
  start();
  // The name alone is already kMaxLine characters, so the line passes the limit whatever surrounds
  // it.
  std::string tooLong = "{\"id\":1,\"method\":\"echo\",\"params\":{\"name\":\"" +
                        std::string(kMaxLine, 'x') + "\"}}\n";
  const std::string bad[] = {
      "{\"id\":1,\"method\":\"hello\",\"extra\":true}\n",
      "{\"id\":0,\"method\":\"hello\"}\n",
      "{\"id\":1}\n",
      "{\"id\":1,\"method\":\"\"}\n",
      "not json\n",
      tooLong,
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line.substr(0, 60));
    auto c = raw();
    // A good request first: the bad one ends the connection after its answer.
    send(*c, "{\"id\":9,\"method\":\"hello\"}\n" + line + "{\"id\":10,\"method\":\"hello\"}\n");
    // Only the first request is answered: the bad line gets no error response, and the valid
    // request behind it is not served.
    EXPECT_EQ(readAll(*c), "{\"id\":9,\"result\":{\"version\":4}}\n");
  }
  // The server goes on serving.
  auto c = dial();
  // An Error converts to true when it holds an error, so EXPECT_FALSE on a call means that it
  // succeeded.
  EXPECT_FALSE(c->Call(base::Background(), "hello"));
  EXPECT_FALSE(logs_->AttrsOf("control connection: bad request; closing").empty());
}

TEST_F(ServerTest, LineOfTheLargestSizeIsAccepted) {
  start();
  std::string prefix = "{\"id\":1,\"method\":\"echo\",\"params\":{\"name\":\"";
  std::string suffix = "\"}}";
  // Sized so that the whole line hits the limit exactly: 1048577 less 1 for the line feed, 42 for
  // the prefix and 3 for the suffix leaves 1048531 characters.
  std::string name(kMaxLine - 1 - prefix.size() - suffix.size(), 'n');
  auto c = raw();
  std::string line = prefix + name + suffix + "\n";
  ASSERT_EQ(line.size(), kMaxLine);
  // Writing runs beside the reading, so the test does not depend on the socket buffers holding a
  // line of 1 MiB.
  std::thread w([&] { send(*c, line); });
  std::string want = "{\"id\":1,\"result\":{\"name\":\"" + name + "\"}}\n";
  std::string got;
  std::vector<uint8_t> buf(65536);
  // Reads by length rather than to the end of the stream, because the sending side stays open and
  // the server therefore keeps the connection.
  while (got.size() < want.size()) {
    auto n = c->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  w.join();
  EXPECT_EQ(got, want);
}

TEST_F(ServerTest, ConcurrentCallsGetTheirOwnAnswers) {
  start();
  auto c = dial();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        // Each name is unique, such as "3-17", so a response routed to the wrong caller shows up
        // as a mismatch. Eight threads with 25 calls each give the 200 expected below.
        std::string name = std::to_string(t) + "-" + std::to_string(i);
        NameParams got;
        base::Error err = c->Call(base::Background(), "echo", ToJSON(NameParams{name}), &got);
        if (!err && got.Name == name) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 200);

  base::Error err = c->Call(base::Background(), "notfound");
  EXPECT_TRUE(IsCode(err, kNotFound));
  EXPECT_EQ(err.text(), "notfound: no such tunnel: home");

  // A call whose context ends stops waiting; its late answer is dropped and the client goes on
  // working.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling only once the handler holds the request makes sure that a call in flight is
    // interrupted, not one that was never sent.
    handler_->waiting.Wait();
    cancel();
  });
  EXPECT_TRUE(base::Is(c->Call(ctx, "wait"), base::ErrCanceled));
  canceller.join();
  // The handler still blocks this connection, so no answer could come; the call has to return
  // because its context has already ended.
  EXPECT_TRUE(base::Is(c->Call(ctx, "hello"), base::ErrCanceled));
  // Requests of one connection are served in turn, so the "hello" below would wait forever behind
  // the blocked one without this. The answer to the abandoned id arrives first and must not be
  // taken for the reply to "hello".
  handler_->release.Set();
  HelloResult h;
  EXPECT_FALSE(c->Call(base::Background(), "hello", std::nullopt, &h));
  EXPECT_EQ(h.Version, 4);
}

TEST_F(ServerTest, SubscriptionStreamsEventsOnce) {
  start();
  auto c = dial();
  ASSERT_FALSE(c->Call(base::Background(), "subscribe"));
  // A second subscribe succeeds but must not start another stream; the subscription count of 1
  // further down checks that.
  ASSERT_FALSE(c->Call(base::Background(), "subscribe"));
  handler_->events.Send(json{{"n", 1}});
  handler_->events.Send(json{{"n", 2}});
  for (int n : {1, 2}) {
    auto ev = c->Events().RecvUntil(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Name, "state");
    EXPECT_EQ(ev->Data, (json{{"n", n}}));
  }
  // Responses and events share the connection.
  EXPECT_FALSE(c->Call(base::Background(), "hello"));
  EXPECT_EQ(handler_->subscriptions, 1);

  // The end of the connection ends the subscription.
  c->Close();
  // The server notices the closed connection on its own thread, so the counter is polled for up to
  // 5 seconds (1000 times 5 ms).
  for (int i = 0; i < 1000 && handler_->ended == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handler_->ended, 1);
  // The event queue closes with the connection.
  while (c->Events().Recv()) {
  }
}

TEST_F(ServerTest, ShutdownEndsConnectionsAndCalls) {
  start();
  auto c = dial();
  ASSERT_FALSE(c->Call(base::Background(), "subscribe"));
  std::thread waiter([&] {
    // Blocks in the event queue until the connection ends.
    while (c->Events().Recv()) {
    }
  });
  stop();
  EXPECT_FALSE(served_) << served_.text();
  waiter.join();
  base::Error err = c->Call(base::Background(), "hello");
  // The server went away without sending a refusal, so the client reports the plain closing error.
  EXPECT_TRUE(base::Is(err, ErrConnClosed)) << err.text();
  EXPECT_TRUE(c->Err());
  // No polling is needed here: Serve returns only after every connection task has finished, and
  // stop() has waited for that.
  EXPECT_EQ(handler_->ended, 1);
  // The socket file went with the listener.
  struct stat st;
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

TEST_F(ServerTest, ReportsThePeersCredentials) {
  start();
  auto c = dial();
  Peer p;
  ASSERT_FALSE(c->Call(base::Background(), "peer", std::nullopt, &p));
  EXPECT_EQ(p.PID, ::getpid());
  EXPECT_EQ(p.UID, 0);
  ASSERT_FALSE(p.GIDs.empty());
  // The primary group comes first in the list, ahead of any supplementary groups.
  EXPECT_EQ(p.GIDs[0], ::getgid());
  EXPECT_LE(p.GIDs.size(), 16u);

  // Anything but a Unix socket has no credentials.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Nobody accepts on this listener, yet the connect succeeds because the kernel completes it from
  // the backlog.
  auto tc = base::DialTCP(base::Background(), "tcp", (*l)->Addr());
  ASSERT_TRUE(tc.ok());
  auto peer = PeerOf(**tc);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().text(), "not a Unix socket");
}

// ---- peers that are not allowed ----------------------------------------------------------------

// Runs in a child process started as another user (see RunAs): calls "peer" on the socket
// named by the environment and prints the outcome.
TEST(PeerHelper, Call) {
  const char* path = ::getenv("IPC_TEST_PEER_SOCKET");
  // In a normal run the variable is unset and this test skips itself; RunAs starts it again with
  // the variable set.
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of a refusal test";
  auto c = Dial(base::Background(), path);
  ASSERT_TRUE(c.ok()) << c.error().text();
  Peer p;
  base::Error err = (*c)->Call(base::Background(), "peer", std::nullopt, &p);
  if (err) {
    // The format is shared with RunAs and the refusal test: the error text, then "|1" for a denied
    // error or "|0" for any other.
    std::printf("RESULT %s|%d\n", err.text().c_str(), IsCode(err, kDenied) ? 1 : 0);
  } else {
    std::printf("RESULT ok uid=%lld\n", static_cast<long long>(p.UID));
  }
}

// Runs the helper above as uid 65534 with the given supplementary groups; its RESULT line.
std::string RunAs(const std::string& socket, const std::string& groups) {
  std::string cmd = "IPC_TEST_PEER_SOCKET=" + socket +
                    " setpriv --reuid=65534 --regid=65534 " +
                    (groups.empty() ? "--clear-groups" : "--groups=" + groups) +
                    " /proc/" + std::to_string(::getpid()) +
                    "/exe --gtest_filter=PeerHelper.Call 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line = buf;
    // Skips the test framework's own output. Of "RESULT ok uid=65534" and its line feed, 20
    // characters, it drops the 7 of the prefix and the line feed, leaving the 12 of "ok
    // uid=65534". Without a RESULT line the function returns an empty string.
    if (line.rfind("RESULT ", 0) == 0) out = line.substr(7, line.size() - 8);
  }
  ::pclose(f);
  return out;
}

TEST_F(ServerTest, RefusesPeersTheRuleDoesNotAllow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // The test binary must be reachable by the other user.
  start([](const Peer& p) {
    // Group 4242 is looked for in the peer's whole group list, so having it as a supplementary
    // group is enough, as the second RunAs call shows.
    return p.UID == 0 || std::find(p.GIDs.begin(), p.GIDs.end(), 4242) != p.GIDs.end();
  }, /*all=*/true);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The open mode is needed here: with 0600 the kernel would turn the other user away at connect
  // and the access rule would not be consulted.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  EXPECT_EQ(RunAs(path_, ""), "denied: not allowed to control the skiffgate daemon|1");
  EXPECT_EQ(RunAs(path_, "4242"), "ok uid=65534");
  EXPECT_FALSE(logs_->AttrsOf("control connection refused").empty());

  // The refusal on the wire: exactly one line without id, then the end of the stream, even for
  // a client that goes on writing. Root is allowed, so refuse everybody on a second server.
  stop();
  // Released before start() binds the same path again. Otherwise the assignment there would
  // destroy the old listener only after the new socket file exists, and closing a listener removes
  // that file.
  listener_.reset();
  start([](const Peer&) { return false; });
  auto c = raw();
  std::thread w([&] {
    for (int i = 0; i < 100; i++) {
      std::string line = "{\"id\":" + std::to_string(i + 1) + ",\"method\":\"hello\"}\n";
      // A failed write only ends the loop, since the server may close while this client is still
      // sending; what counts is that the refusal can be read in full.
      if (!c->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}).ok()) break;
    }
  });
  EXPECT_EQ(readAll(*c),
            "{\"error\":{\"code\":\"denied\",\"message\":\"not allowed to control the skiffgate daemon\"}}\n");
  w.join();
}

TEST_F(ServerTest, RefusedClientCallReturnsTheRefusal) {
  start([](const Peer&) { return false; });
  auto c = dial();
  base::Error err = c->Call(base::Background(), "hello");
  // The refusal carries no id and so matches no waiting call; it reaches the caller as the
  // connection's terminal error.
  EXPECT_TRUE(IsCode(err, kDenied));
  EXPECT_EQ(err.text(), "denied: not allowed to control the skiffgate daemon");
  // Every later call fails the same way.
  EXPECT_EQ(c->Call(base::Background(), "hello").text(), err.text());
}

// ---- creating the socket -----------------------------------------------------------------------

TEST_F(ServerTest, ListenPermissionsAndStaleSockets) {
  gid_t group = 4243;
  struct Case {
    const char* title;
    bool all;
    int64_t gid;
    mode_t mode;
    gid_t owner_group;
  } cases[] = {
      {"no group", false, -1, 0600, 0},
      {"with a group", false, group, 0660, group},
      {"for everybody", true, -1, 0666, 0},
      {"for everybody with a group", true, group, 0666, group},
  };
  // All cases use the same path, so each listener has to be closed, and its file removed, before
  // the next one can be created.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto l = c.all ? ListenAll(path_, c.gid) : Listen(path_, c.gid);
    ASSERT_TRUE(l.ok()) << l.error().text();
    struct stat st;
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    // Without a group the socket keeps the creating process's own, which is 0 when the tests run
    // as root with group 0. Setting group 4243 needs that privilege too.
    EXPECT_EQ(st.st_gid, c.owner_group);
    ASSERT_EQ(::stat((dir_ + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A second daemon on a live socket.
    auto again = Listen(path_, -1);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), path_ + ": another daemon is listening");
    (*l)->Close();
  }

  // A socket whose owner is gone is replaced.
  {
    // Binding creates the socket file, and closing the descriptor at the end of the block leaves
    // it behind with nobody listening, just as a crashed daemon would.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path is 34 characters long and fits in sun_path, which holds 108 bytes on Linux.
    std::strcpy(sun.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  }
  auto fresh = Listen(path_, -1);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  auto c = base::DialUnix(path_);
  EXPECT_TRUE(c.ok());
  (*fresh)->Close();

  // The temporary stream is closed at the end of this statement, so a regular file is in place
  // before Listen looks at the path.
  std::ofstream(path_) << "x";
  auto file = Listen(path_, -1);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), path_ + " exists and is not a socket");
}

// Runs f in a forked child (which may change its own descriptors and environment) and returns
// its exit code.
int InChild(const std::function<int()>& f) {
  pid_t pid = ::fork();
  // Leaves through _exit so that the child does not run the parent's exit handlers or go on with
  // the remaining tests. Only the low 8 bits of the result survive, so f must return small codes.
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit by itself, for example one killed by a signal; f
  // should not use it for its own results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ActivatedTest, TakesOverOnePassedSocket) {
  std::string dir = ::testing::TempDir() + "/ipc-activated-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  std::string path = dir + "/s.sock";
  ::unlink(path.c_str());
  struct Case {
    const char* title;
    // A function rather than a string because it has to run in the child: getpid() then gives the
    // child's own pid, which LISTEN_PID must match, and getppid() gives that of the test process.
    std::function<std::string()> pid;
    const char* fds;
    int want;  // 0 activated, 1 not activated, 2 error with the expected text
    std::string error;
  } cases[] = {
      {"absent", [] { return std::string(); }, "1", 1, ""},
      {"another process", [] { return std::to_string(::getppid()); }, "1", 1, ""},
      {"not a number", [] { return std::string("x"); }, "1", 1, ""},
      {"two sockets", [] { return std::to_string(::getpid()); }, "2", 2,
       "systemd passed 2 sockets, want 1 (the control socket)"},
      {"no number of sockets", [] { return std::to_string(::getpid()); }, "x", 2,
       "systemd passed 0 sockets, want 1 (the control socket)"},
      {"one socket", [] { return std::to_string(::getpid()); }, "1", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Test assertions made in the child would be lost to the parent, so each step that can go
    // wrong returns its own code from 10 to 17, and the parent compares the code with the expected
    // outcome.
    int code = InChild([&]() -> int {
      base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      std::strcpy(sun.sun_path, path.c_str());
      ::unlink(path.c_str());
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) return 10;
      if (::listen(fd.get(), 4) != 0) return 11;
      // Passed sockets start at descriptor 3 in the service manager's protocol, so the listening
      // socket is put there.
      if (::dup2(fd.get(), 3) != 3) return 12;
      std::string pid = c.pid();
      if (!pid.empty()) ::setenv("LISTEN_PID", pid.c_str(), 1);
      ::setenv("LISTEN_FDS", c.fds, 1);
      ::setenv("LISTEN_FDNAMES", "control", 1);
      auto a = Activated();
      // This variable stands for the whole set: it must be gone once the sockets were meant for
      // this process, even when their number is wrong, and must stay when they were not.
      bool cleared = ::getenv("LISTEN_FDNAMES") == nullptr;
      if (!a.ok()) return a.error().text() == c.error && cleared ? 2 : 13;
      if (!a->activated) return a->listener == nullptr && !cleared ? 1 : 14;
      // F_GETFD fails only on a closed descriptor, so this requires that 3 itself has been given
      // up and the listener works on a descriptor of its own.
      if (!cleared || ::fcntl(3, F_GETFD) != -1) return 15;
      auto conn = base::DialUnix(path);
      if (!conn.ok()) return 16;
      // The connection made above waits in the backlog, so one thread can do both ends. Accepting
      // it proves that the listener is the passed socket.
      auto in = a->listener->Accept();
      return in.ok() ? 0 : 17;
    });
    EXPECT_EQ(code, c.want);
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace skiffgate::ipc

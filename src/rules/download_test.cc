// Download against a real HTTPS server on loopback: GnuTLS with a self-signed certificate made
// when the test starts, trusted through Client::CAFile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rules/rules.h"
#include "rules/testing/tls_server.h"

namespace skiffgate::rules {
namespace {

// 4 MiB, the same number that the expected messages and the /bytes paths below spell out.
constexpr size_t kLimit = 4194304;

// GoogleTest builds a new fixture for each test, so every test has its own server and its count of
// accepted connections starts afresh.
class DownloadTest : public ::testing::Test {
 protected:
  base::Result<std::string> Get(const std::string& url, size_t limit = kLimit) {
    return Download(base::Background(), Client{server_.CAFile()}, url, limit);
  }
  DownloadTest() { server_.Serve("/list", "10.0.0.0/8\n192.0.2.0/24\n"); }
  testing::TLSServer server_;
};

TEST_F(DownloadTest, Responses) {
  struct Case {
    std::string name, path;
    size_t bodySize;  // when it succeeds
    std::string err;
  };
  // The list is 24 bytes: 11 for the first line and 13 for the second, line ends included. The
  // limit is inclusive, so a body of 4194304 bytes passes and one more byte fails.
  std::vector<Case> cases = {
      {"a list", "/list", 24, ""},
      {"exactly the limit", "/bytes/4194304", kLimit, ""},
      {"an empty body", "/bytes/0", 0, ""},
      {"5 MiB", "/bytes/5242880", 0, "the list is larger than 4194304 bytes"},
      {"one byte over", "/bytes/4194305", 0, "the list is larger than 4194304 bytes"},
      {"not found", "/missing", 0, "downloading the list: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Get(server_.URL(c.path));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    // The assertion leaves the test on failure, so the result is not dereferenced when it holds an
    // error.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->size(), c.bodySize);
  }
  EXPECT_EQ(*Get(server_.URL("/list")), "10.0.0.0/8\n192.0.2.0/24\n");
}

TEST_F(DownloadTest, OnlyHTTPS) {
  // The URLs fail at different steps: http and ftp by their scheme, the two https ones by an empty
  // host, and the last two because they lack "://".
  for (const std::string& url : {server_.URL("/list", "http"), std::string("https:///list"), std::string("https://:443/list"),
                                 std::string("ftp://127.0.0.1/list"), std::string("127.0.0.1/list"),
                                 std::string("")}) {
    auto got = Get(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text(), "\"" + url + "\": an https URL");
  }
  EXPECT_EQ(server_.Accepts(), 0) << "refused before any connection";

  // A redirect may not lead off https either.
  auto got = Get(server_.URL("/to-http"));
  ASSERT_FALSE(got.ok());
  // Only the prefix is compared, as the rest of the message comes from libcurl.
  EXPECT_TRUE(got.error().text().starts_with("downloading the list: ")) << got.error().text();
}

TEST_F(DownloadTest, UntrustedCertificate) {
  // A client without a CAFile keeps libcurl's default trust, which does not include the
  // certificate made for this test.
  auto got = Download(base::Background(), Client{}, server_.URL("/list"), kLimit);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("downloading the list: ")) << got.error().text();
}

TEST_F(DownloadTest, ContextEndsTheTransfer) {
  // Already cancelled: nothing is sent.
  auto [done, cancelDone] = base::WithCancel(base::Background());
  cancelDone();
  auto got = Download(done, Client{server_.CAFile()}, server_.URL("/list"), kLimit);
  ASSERT_FALSE(got.ok());
  // The message is wrapped with a prefix, and the cause must still be found through it.
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().text();
  EXPECT_EQ(server_.Accepts(), 0);

  // Cancelled while the body is stalled.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // A placeholder that is neither success nor cancellation, so the checks below pass only if the
  // thread stored its own result.
  base::Result<std::string> stalled = base::Error::New("not run");
  std::thread t([&, ctx = ctx] {
    stalled = Download(ctx, Client{server_.CAFile()}, server_.URL("/stall"), kLimit);
  });
  // Cancelling earlier could hit the check before the transfer starts, which the first half
  // already covers. Here the cancellation has to wake a waiting poll.
  server_.WaitStalled();
  cancel();
  // The join must come before stalled is read, since the other thread writes it.
  t.join();
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(base::Is(stalled.error(), base::ErrCanceled));
  EXPECT_EQ(stalled.error().text(), "downloading the list: context canceled");
}

TEST_F(DownloadTest, DeadlineOfTheCaller) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30), clock);
  base::Result<std::string> got = base::Error::New("not run");
  std::thread t([&, ctx = ctx] {
    got = Download(ctx, Client{server_.CAFile()}, server_.URL("/stall"), kLimit);
  });
  server_.WaitStalled();
  // Moving the fake clock by the full 30 seconds reaches the deadline without any real waiting.
  clock.Advance(std::chrono::seconds(30));
  t.join();
  // Called only after the join: an earlier call could end the transfer as cancelled instead of by
  // its deadline.
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().text();
}

}  // namespace
}  // namespace skiffgate::rules

// NewEngine: the configuration checks in their order and the engine and host it builds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/desktop.h"

namespace skiffgate::desktop {
namespace {

using ::testing::IsEmpty;

// A configuration that NewEngine accepts on every platform, since Queues and Mark stay at their
// defaults. Each test changes only the fields it is about.
conf::Config valid() {
  conf::Config c;
  c.Name = "home";
  c.URL = "https://vpn.example:8443/net";
  c.Client = "alice";
  c.Password = "secret";
  return c;
}

// The engine owns its host; the raw pointer is only a typed view of it and dangles once the engine
// is destroyed. The logs are shared with the logger, so they can be read after the build.
struct built {
  std::unique_ptr<engine::Engine> engine;
  Host* host = nullptr;
  std::shared_ptr<base::log::MemoryHandler> logs = std::make_shared<base::log::MemoryHandler>();
};

built make(const conf::Config& c, std::string_view password = "") {
  built b;
  auto e = NewEngine(c, password, true, base::log::Logger(b.logs));
  EXPECT_TRUE(e.ok()) << e.error().text();
  // EXPECT_TRUE does not stop the test, so this return keeps a failed result from being
  // dereferenced; engine and host stay null for the caller to see.
  if (!e.ok()) return b;
  b.engine = std::move(*e);
  b.host = dynamic_cast<Host*>(b.engine->Host.get());
  EXPECT_NE(b.host, nullptr);
  return b;
}

TEST(NewEngine, Refusals) {
  struct {
    std::string title;
    std::function<void(conf::Config&)> change;
    std::string want;
  } cases[] = {
      {"invalid configuration", [](conf::Config& c) { c.URL = ""; }, "[Server] URL is required"},
      // The password is checked before the mark.
      {"no password", [](conf::Config& c) {
         // Both faults are set at once: the argument is empty too, so the password check has to
         // answer before Mark 7 is looked at, on any platform.
         c.Password = "";
         c.Mark = 7;
       }, "no password"},
      {"CA file that does not exist",
       [](conf::Config& c) { c.CAFiles = {"/nonexistent/ca.pem"}; }, "CA: "},
  };
  for (const auto& tc : cases) {
    conf::Config c = valid();
    tc.change(c);
    auto e = NewEngine(c, "", true, base::log::Logger());
    ASSERT_FALSE(e.ok()) << tc.title;
    // Only the start is compared, because the text after "CA: " comes from the failed file access.
    EXPECT_THAT(e.error().text(), ::testing::StartsWith(tc.want)) << tc.title;
  }
}

TEST(NewEngine, BuildsTheEngineAndItsHost) {
  conf::Config c = valid();
  c.MTU = 1400;
  c.BindInterface = "eth0";
  c.DNS = {base::MustParseAddr("192.0.2.53")};
  c.NoServerRoutes = true;
  c.Transport = client::Transport::kH2;
  built b = make(c);
  ASSERT_NE(b.host, nullptr);
  EXPECT_EQ(b.host->Name, "utun");
  EXPECT_EQ(b.host->Queues, 1);
  EXPECT_EQ(b.host->Interface, "eth0");
  EXPECT_EQ(b.host->Mark, 0u);
  const engine::Engine& e = *b.engine;
  EXPECT_EQ(e.Dialer->Server, "https://vpn.example:8443/net");
  EXPECT_EQ(e.Dialer->Client, "alice");
  EXPECT_EQ(e.Dialer->Password, "secret");
  EXPECT_EQ(e.Dialer->Transport, client::Transport::kH2);
  ASSERT_TRUE(e.Dialer->TLSConfig.has_value());
  // The trust is set even though this configuration names no CA files.
  EXPECT_NE(e.Dialer->TLSConfig->Trust, nullptr);
  EXPECT_EQ(e.MTU, 1400);
  EXPECT_FALSE(e.AllowedRoutes.has_value());  // the server's routes
  EXPECT_TRUE(e.NoServerRoutes);
  EXPECT_EQ(e.OwnDNS, c.DNS);

  // The argument's password wins; allowed routes, even one, replace the server's.
  c.AllowedRoutes = {base::MustParsePrefix("10.0.0.0/8")};
  // Assigning b destroys the first engine, which the reference e still names, so the checks from
  // here on go through b.engine.
  b = make(c, "other");
  EXPECT_EQ(b.engine->Dialer->Password, "other");
  ASSERT_TRUE(b.engine->AllowedRoutes.has_value());
  EXPECT_EQ(b.engine->AllowedRoutes->size(), 1u);
}

#if defined(__linux__)
TEST(NewEngine, LinuxTakesQueuesAndMarks) {
  struct {
    int queues;
    uint32_t mark;
    int wantQueues;
  } cases[] = {{0, 0, 1}, {1, 0, 1}, {4, 0x2a, 4}};
  // Queues 0 turns into 1, while 4 passes unchanged together with its mark.
  for (const auto& tc : cases) {
    conf::Config c = valid();
    c.Queues = tc.queues;
    c.Mark = tc.mark;
    built b = make(c);
    ASSERT_NE(b.host, nullptr);
    EXPECT_EQ(b.host->Queues, tc.wantQueues);
    EXPECT_EQ(b.host->Mark, tc.mark);
    // The lowered queue count is what would log a warning, so empty records show that 4 queues
    // were taken as asked.
    EXPECT_THAT(b.logs->Records(), IsEmpty());
  }
}

#endif

}  // namespace
}  // namespace skiffgate::desktop

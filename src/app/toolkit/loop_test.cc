// The main loop and its queue, the show signal and notifications, under a real X server and a
// private session bus.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <thread>

#include "app/toolkit/testing/bus.h"
#include "app/toolkit/testing/desktop.h"
#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"

namespace skiffgate::app::toolkit {
namespace {

using namespace std::chrono_literals;
using testing::Desktop;
using testing::SpinFor;
using testing::SpinUntil;

TEST(MainTest, QueuedFromAnotherThreadRunInOneDrainInOrder) {
  SKIFF_NEED_DESKTOP();
  testing::SpinPending();
  uint64_t idles = internal::MainIdlesScheduled();
  std::vector<int> ran;
  std::vector<uint64_t> idles_seen;
  std::thread other([&] {
    for (int i = 0; i < 5; i++) {
      Main([&, i] {
        ran.push_back(i);
        idles_seen.push_back(internal::MainIdlesScheduled());
      });
    }
  });
  other.join();  // all five are queued before the main loop turns
  EXPECT_EQ(internal::MainIdlesScheduled(), idles + 1);
  ASSERT_TRUE(SpinUntil([&] { return ran.size() == 5; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  // They ran in one drain: no other idle was scheduled meanwhile.
  for (uint64_t seen : idles_seen) EXPECT_EQ(seen, idles + 1);

  // A function queued from inside a drain starts the next one.
  bool inner = false;
  Main([&] { Main([&] { inner = true; }); });
  ASSERT_TRUE(SpinUntil([&] { return inner; }));
  EXPECT_EQ(internal::MainIdlesScheduled(), idles + 3);
}

TEST(MainTest, QuitBeforeRunAndFromTheQueue) {
  SKIFF_NEED_DESKTOP();
  Quit();
  toolkit::Run();  // returns at once
  bool ran = false;
  Main([&] {
    ran = true;
    Quit();
  });
  toolkit::Run();
  EXPECT_TRUE(ran);
}

TEST(SignalTest, AnotherInstanceRaisesTheSignal) {
  SKIFF_NEED_DESKTOP();
  EXPECT_TRUE(Signal("nobody-listens"));  // an error: no instance

  int shown = 0;
  ASSERT_FALSE(OnSignal("skiffgate.app.show", [&] { shown++; }));
  std::string sock = Desktop()->runtime_dir() + "/skiffgate/skiffgate.app.show.sock";
  EXPECT_EQ(access(sock.c_str(), F_OK), 0) << sock;

  // The second instance raises it from its own thread, as from another process.
  base::Error err;
  std::thread([&] { err = Signal("skiffgate.app.show"); }).join();
  EXPECT_FALSE(err) << err.text();
  ASSERT_TRUE(SpinUntil([&] { return shown == 1; }));

  // Twice is twice; text that is not the name does nothing.
  ASSERT_FALSE(Signal("skiffgate.app.show"));
  ASSERT_FALSE(Signal("skiffgate.app.show"));
  ASSERT_TRUE(SpinUntil([&] { return shown == 3; }));

  // In the same process a second registration replaces the first.
  ASSERT_FALSE(OnSignal("skiffgate.app.show", [&] { shown += 10; }));
  ASSERT_FALSE(Signal("skiffgate.app.show"));
  ASSERT_TRUE(SpinUntil([&] { return shown == 13; }));

  // A socket file left by an instance that ended is taken over; a live listener of another
  // instance is not.
  std::string dir = Desktop()->runtime_dir() + "/skiffgate/";
  auto listen_at = [](const std::string& path, bool keep) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    if (!keep) close(fd);
    return fd;
  };
  listen_at(dir + "stale.sock", false);
  int stale = 0;
  ASSERT_FALSE(OnSignal("stale", [&] { stale++; }));
  ASSERT_FALSE(Signal("stale"));
  ASSERT_TRUE(SpinUntil([&] { return stale == 1; }));
  int live = listen_at(dir + "live.sock", true);
  EXPECT_TRUE(OnSignal("live", [] {}));
  close(live);

  // Names never reach outside the private directory.
  EXPECT_TRUE(OnSignal("../escape", [] {}));
  EXPECT_TRUE(Signal("../escape"));
}

TEST(NotificationsTest, OffWithoutAServerThenPostedAndClicked) {
  SKIFF_NEED_DESKTOP();
  int clicks = 0;
  EXPECT_FALSE(InitNotifications([&] { clicks++; }));
  Notify("nobody", "sees this");  // off: nothing happens

  testing::NotificationServer server;
  ASSERT_FALSE(server.Start(Desktop()->bus()));
  EXPECT_TRUE(InitNotifications([&] { clicks++; }));
  Notify("Tunnel up", "office is connected");
  ASSERT_TRUE(SpinUntil([&] { return server.Notifications().size() == 1; }));
  auto n = server.Notifications()[0];
  EXPECT_EQ(n.app, "Skiffgate");
  EXPECT_EQ(n.summary, "Tunnel up");
  EXPECT_EQ(n.body, "office is connected");
  ASSERT_GE(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0], "default");

  server.Click(n.id);
  ASSERT_TRUE(SpinUntil([&] { return clicks == 1; }));
  server.Stop();

  // The desktop's notification server restarts (a new shell, another daemon): notifications
  // reach the new one, and a click on one reaches only it, though the new server numbers its
  // notifications from 1 again.
  testing::NotificationServer again;
  ASSERT_FALSE(again.Start(Desktop()->bus()));
  // (The layer learns of the new owner from the bus's signal, on the main loop: a notification
  // posted in the same instant still goes to the old one, and is lost with it.)
  ASSERT_TRUE(SpinUntil([&] {
    Notify("Tunnel down", "office is off");
    SpinFor(20ms);
    return !again.Notifications().empty();
  }, 5s));
  EXPECT_EQ(again.Notifications()[0].summary, "Tunnel down");
  again.Click(again.Notifications()[0].id);
  ASSERT_TRUE(SpinUntil([&] { return clicks == 2; }, 5s)) << clicks;
  SpinFor(50ms);
  EXPECT_EQ(clicks, 2);
  again.Stop();
}

}  // namespace
}  // namespace skiffgate::app::toolkit

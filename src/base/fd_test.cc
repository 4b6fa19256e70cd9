#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/testing/helpers.h"

namespace skiffgate::base {
namespace {

using namespace std::chrono_literals;

TimePoint Now() { return std::chrono::steady_clock::now(); }

// Adapts an Fd to the Reader interface so that ReadFull can use it. It holds a reference, so the
// Fd must outlive it.
struct FdReader : Reader {
  explicit FdReader(Fd& f) : fd(f) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return fd.Read(b); }
  Fd& fd;
};

// Two connected stream sockets, each end wrapped in an Fd; checks that nothing leaks.
class FdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the sockets exist, so the pair and its eventfds must be gone again for
    // TearDown's comparison to hold.
    fds_before_ = OpenFds();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto a = Fd::New(UniqueFd(sv[0]));
    auto b = Fd::New(UniqueFd(sv[1]));
    ASSERT_TRUE(a.ok() && b.ok());
    a_ = std::move(a).value();
    b_ = std::move(b).value();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    EXPECT_EQ(OpenFds(), fds_before_);
  }

  // Fills b_'s send buffer (and a_'s receive buffer) until a write would block.
  void FillPipe() {
    std::vector<uint8_t> chunk(65536, 'x');
    int fd = b_->fd();
    while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    // Shows that the loop stopped because the buffers were full and not on some other error.
    ASSERT_EQ(errno, EAGAIN);
  }

  std::unique_ptr<Fd> a_, b_;
  int fds_before_ = 0;
};

TEST_F(FdTest, ReadsWritesAndSeesTheEnd) {
  ASSERT_EQ(*b_->Write(Bytes("hello")), 5u);
  uint8_t buf[16];
  Result<size_t> n = a_->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  // Close returns an empty Error on success, which converts to false.
  ASSERT_FALSE(b_->Close());
  n = a_->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);  // the end of the stream
}

// A read that waits (EAGAIN inside) gets its data when the peer writes later.
TEST_F(FdTest, BlockedReadGetsLaterData) {
  std::jthread writer([&] {
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(b_->Write(Bytes("late")).ok());
  });
  uint8_t buf[16];
  Result<size_t> n = a_->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "late");
}

int64_t VoluntarySwitches() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// A spinning reader polls instead of sleeping, so it gets its data without being woken (no
// voluntary context switch while it waits); the data ends the spin, after which a read sleeps
// again. A reader asked to spin while it already waits starts spinning, and deadlines and Close
// end a spinning read.
TEST_F(FdTest, SpinReadPollsWithoutSleepingUntilDataComes) {
  uint8_t buf[16];
  a_->SpinRead(Now() + 10s);
  int64_t switches = -1;
  {
    std::jthread reader([&] {
      int64_t before = VoluntarySwitches();
      Result<size_t> n = a_->Read(buf);
      switches = VoluntarySwitches() - before;
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "spun");
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(b_->Write(Bytes("spun")).ok());
  }
  EXPECT_EQ(switches, 0);
  {
    std::jthread reader([&] {
      int64_t before = VoluntarySwitches();
      Result<size_t> n = a_->Read(buf);
      switches = VoluntarySwitches() - before;
      ASSERT_TRUE(n.ok()) << n.error().text();
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(b_->Write(Bytes("slept")).ok());
  }
  EXPECT_GT(switches, 0);  // the spin ended with the data before

  // Asked while it sleeps, a reader wakes and spins; its deadline still ends it.
  a_->SetReadDeadline(Now() + 50ms);
  Result<size_t> n = size_t{0};
  {
    std::jthread reader([&] { n = a_->Read(buf); });
    std::this_thread::sleep_for(10ms);
    a_->SpinRead(Now() + 10s);
  }
  EXPECT_TRUE(Is(n.error(), ErrTimeout)) << n.error().text();
  a_->SetReadDeadline(kNoDeadline);
  {
    std::jthread reader([&] { n = a_->Read(buf); });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(a_->Close());
  }
  EXPECT_TRUE(Is(n.error(), ErrClosed)) << n.error().text();
}

// ReadNow never waits and does not take the read turn: it goes while another thread waits in
// WaitReadable, and that wait ends when data comes, which the next ReadNow takes.
TEST_F(FdTest, ReadNowGoesBesideAWaitingReader) {
  uint8_t buf[16];
  Result<std::optional<size_t>> r = a_->ReadNow(buf);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->has_value()) << "nothing queued";
  Error waited = ErrClosed;
  {
    std::jthread waiter([&] { waited = a_->WaitReadable(); });
    std::this_thread::sleep_for(2ms);
    r = a_->ReadNow(buf);  // would hang here if it waited for the turn
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->has_value());
    ASSERT_TRUE(b_->Write(Bytes("now")).ok());
  }
  EXPECT_FALSE(waited) << waited.text();
  r = a_->ReadNow(buf);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), **r), "now");

  // The end of the stream is a count of 0, not "nothing queued"; a closed Fd fails.
  ASSERT_FALSE(b_->Close());
  r = a_->ReadNow(buf);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, 0u);
  EXPECT_FALSE(a_->WaitReadable()) << "readable at the end of the stream";
  ASSERT_FALSE(a_->Close());
  EXPECT_TRUE(Is(a_->ReadNow(buf).error(), ErrClosed));
  EXPECT_TRUE(Is(a_->WaitReadable(), ErrClosed));
}

TEST_F(FdTest, WritableNowSaysWhetherAWriteWouldWait) {
  EXPECT_TRUE(b_->WritableNow());
  FillPipe();
  EXPECT_FALSE(b_->WritableNow());
  ASSERT_FALSE(a_->Close());
  EXPECT_TRUE(a_->IsClosed());
  EXPECT_FALSE(a_->WritableNow()) << "closed";
}

TEST_F(FdTest, CloseFromAnotherThreadEndsBlockedCallsAndLaterOnes) {
  FillPipe();
  // Placeholder successes, which the threads overwrite with their errors.
  Result<size_t> read_result = size_t{0};
  Result<size_t> write_result = size_t{0};
  {
    std::jthread reader([&] {
      uint8_t buf[16];
      read_result = b_->Read(buf);  // nothing comes: b_ has only sent
    });
    std::jthread writer([&] {
      std::vector<uint8_t> more(1 << 20, 'y');
      write_result = b_->Write(more);  // the pipe is full
    });
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(b_->Close());
  }
  // The inner block has ended, so both jthreads are joined and the results can be read without a
  // race.
  EXPECT_TRUE(Is(read_result.error(), ErrClosed)) << read_result.error().text();
  EXPECT_TRUE(Is(write_result.error(), ErrClosed)) << write_result.error().text();
  EXPECT_EQ(read_result.error().text(), "use of closed network connection");

  uint8_t buf[1];
  EXPECT_TRUE(Is(b_->Read(buf).error(), ErrClosed));
  EXPECT_TRUE(Is(b_->Write(Bytes("x")).error(), ErrClosed));
  EXPECT_TRUE(Is(b_->WithFd([](int) { return Error(); }), ErrClosed));
  EXPECT_TRUE(Is(b_->Close(), ErrClosed));
  EXPECT_TRUE(b_->IsClosed());
  // Both blocked calls have dropped their references by now, so the last Release has swapped in
  // -1.
  EXPECT_EQ(b_->fd(), -1);  // released once no call used it
}

TEST_F(FdTest, DeadlinesEndCallsWithTimeout) {
  uint8_t buf[16];
  struct Case {
    const char* name;
    std::function<Error()> run;
  };
  std::vector<Case> cases = {
      {"a past read deadline fails even with data ready",
       [&] {
         EXPECT_TRUE(b_->Write(Bytes("data")).ok());
         a_->SetReadDeadline(Now() - 1s);
         return a_->Read(buf).error();
       }},
      {"a short read deadline passes while waiting",
       [&] {
         a_->SetReadDeadline(Now() + 3ms);
         return a_->Read(buf).error();
       }},
      {"a deadline set while a read waits ends it",
       [&] {
         std::jthread setter([&] {
           std::this_thread::sleep_for(2ms);
           a_->SetDeadline(Now());
         });
         return a_->Read(buf).error();
       }},
      {"a write deadline ends a write into a full pipe",
       [&] {
         FillPipe();
         b_->SetWriteDeadline(Now() + 3ms);
         return b_->Write(Bytes("more")).error();
       }},
      {"WaitReadable honours the read deadline",
       [&] {
         a_->SetReadDeadline(Now() + 3ms);
         return a_->WaitReadable();
       }},
      {"ReadNow fails once the read deadline has passed",
       [&] {
         EXPECT_TRUE(b_->Write(Bytes("data")).ok());
         a_->SetReadDeadline(Now() - 1s);
         return a_->ReadNow(buf).error();
       }},
      {"WaitWritable honours the write deadline",
       [&] {
         FillPipe();
         b_->SetWriteDeadline(Now() + 3ms);
         return b_->WaitWritable();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Error err = c.run();
    EXPECT_TRUE(Is(err, ErrTimeout)) << err.text();
    EXPECT_EQ(err.text(), "i/o timeout");
  }
}

TEST_F(FdTest, DeadlinesAreKeptPerDirectionAndCanBeCleared) {
  a_->SetReadDeadline(Now() - 1s);
  // Writing is not affected by the read deadline.
  ASSERT_TRUE(a_->Write(Bytes("ping")).ok());
  uint8_t buf[16];
  ASSERT_TRUE(b_->Read(buf).ok());
  EXPECT_TRUE(Is(a_->Read(buf).error(), ErrTimeout));
  // Clearing the deadline makes reads work again; the earlier timeout leaves no lasting error on
  // the Fd.
  a_->SetReadDeadline(kNoDeadline);
  ASSERT_TRUE(b_->Write(Bytes("pong")).ok());
  Result<size_t> n = a_->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 4u);
}

// A write larger than the socket buffer blocks in pieces until the peer has read it all.
TEST_F(FdTest, LargeWriteCompletesAcrossPartialWrites) {
  std::vector<uint8_t> big(1 << 20);
  // The bytes run 0, 7, 14 and so on, wrapping at 256 (index 37 gives 259, stored as 3), so lost
  // or shifted pieces show up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  Result<size_t> wrote = size_t{0};
  std::jthread writer([&] { wrote = b_->Write(big); });
  std::vector<uint8_t> got(big.size());
  FdReader r(*a_);
  ASSERT_FALSE(ReadFull(r, got));
  // Joined before wrote is read, as the writer thread assigns it.
  writer.join();
  ASSERT_TRUE(wrote.ok());
  EXPECT_EQ(*wrote, big.size());
  EXPECT_EQ(got, big);
}

TEST_F(FdTest, ErrnoErrorsKeepTheirNumber) {
  ASSERT_FALSE(a_->Close());
  // TearDown resets a_ again, which does nothing on an empty pointer.
  a_.reset();
  Result<size_t> r = b_->Send(Bytes("to nobody"));  // a reset peer: EPIPE, not a signal
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsErrno(r.error(), EPIPE)) << r.error().text();
  // Send reports under the name "write", the same as Write does.
  EXPECT_EQ(r.error().text(), "write: broken pipe");
}

// Needs no socket pair, so it stands outside the fixture. New rejects the descriptor before making
// a system call.
TEST(FdNewTest, RefusesAnInvalidDescriptor) {
  Result<std::unique_ptr<Fd>> f = Fd::New(UniqueFd());
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(IsErrno(f.error(), EBADF));
}

}  // namespace
}  // namespace skiffgate::base

/*
 * Checks log levels, value formatting, the text and memory handlers and the Logger front, largely
 * by comparing whole output lines with expected strings. The formatting cases build a Record by
 * hand and pass it to FormatText, so neither a handler nor the clock takes part. The handler tests
 * send records through a Logger or straight to Handle, then read them back from a string stream,
 * the memory store, a recording writer or a pipe. Small helper types cover the ways a value can
 * supply its own log form. The test that compares printed times runs in a fixture, because the
 * time zone is process-wide state that must be restored.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/unique_fd.h"

namespace skiffgate::base::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// 2026-12-16T07:51:34Z
const TimePoint kT = TimePoint(std::chrono::seconds(1797407494));

// Runs the body with the local zone set to tz (POSIX form), then puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  // The C library keeps its own parsed copy of TZ, so tzset has to follow setenv for the new zone
  // to be sure to take effect.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied before SetZone runs, since setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    SetZone("UTC0");
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ means the system's default zone, which an empty TZ does not, so the variable
      // is removed instead of being set to an empty old_.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A value that supplies its own log form, counting how often it was asked.
struct Config {
  std::string name;
  int mtu;
  // Shared on purpose: AnyValue copies the Config into a Lazy, and LogValue runs on that copy.
  // With a plain int the test's own object would stay at 0. The pointer also lets the const
  // LogValue count.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  // Config does not derive from LogValuer; having this member is enough for AnyValue to wrap it
  // and defer the call.
  Value LogValue() const {
    ++*calls;
    return GroupValue({String("name", name), Int("mtu", mtu)});
  }
};

// Has only a String() member, so AnyValue takes the HasString path and the text is fetched when
// the value is resolved.
struct Stringer {
  std::string String() const { return "192.0.2.1:443"; }
};

// A log value that needs several rounds to resolve: Chain(3) gives Chain(2), Chain(1), Chain(0)
// and then the text "end". A negative count returns an equal Chain each time, so only a limit in
// Resolve can end it.
class Chain final : public LogValuer {
 public:
  explicit Chain(int n) : n_(n) {}
  Value LogValue() const override {
    if (n_ < 0) return ValuerValue(std::make_shared<Chain>(n_));  // never settles
    if (n_ == 0) return StringValue("end");
    return ValuerValue(std::make_shared<Chain>(n_ - 1));
  }

 private:
  int n_;
};

class Throwing final : public LogValuer {
 public:
  Value LogValue() const override { throw std::runtime_error("boom"); }
};

// Formats without a handler and without "time=", which leaves a line that depends on nothing but
// the arguments.
std::string Line(std::vector<Attr> attrs, std::string msg = "m") {
  return FormatText(Record{{}, Level::Info, std::move(msg), std::move(attrs)}, false);
}

TEST(Level, TextFormsAndParsing) {
  struct Case {
    int level;
    const char* text;
  } cases[] = {
      {-4, "DEBUG"}, {0, "INFO"},    {4, "WARN"},    {8, "ERROR"},    {-6, "DEBUG-2"},
      {-1, "DEBUG+3"}, {2, "INFO+2"}, {5, "WARN+1"}, {12, "ERROR+4"},
  };
  // Each case goes both ways, number to text and back. Offsets count from the named level below,
  // so -1 is DEBUG+3 (-4 + 3), and only levels under Debug get a minus, as -6 does with DEBUG-2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LevelString(static_cast<Level>(c.level)), c.text);
    Result<Level> back = ParseLevel(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(static_cast<int>(*back), c.level);
  }
  EXPECT_EQ(static_cast<int>(*ParseLevel("warn")), 4);
  EXPECT_EQ(ParseLevel("LOUD").error().text(), R"(slog: level string "LOUD": unknown name)");
  EXPECT_EQ(ParseLevel("INFO+x").error().text(),
            R"(slog: level string "INFO+x": strconv.Atoi: parsing "+x": invalid syntax)");
  // The offset 2147483647 fits a 32-bit int by itself; it is the sum with Error's 8 that does not,
  // and it must be reported instead of wrapping around.
  EXPECT_EQ(ParseLevel("ERROR+2147483647").error().text(),
            R"(slog: level string "ERROR+2147483647": strconv.Atoi: parsing "+2147483647": )"
            "value out of range");
  EXPECT_EQ(fmt::format("{}", Level::Warn), "WARN");
}

TEST(TextHandler, ValuesAndQuoting) {
  struct Case {
    const char* title;
    Attr attr;
    const char* want;  // the line after "level=INFO msg=m"
  } cases[] = {
      {"plain text", String("tunnel", "home"), " tunnel=home"},
      {"empty text", String("k", ""), R"( k="")"},
      {"blank", String("k", "a b"), R"( k="a b")"},
      {"equals", String("k", "a=b"), R"( k="a=b")"},
      {"double quote", String("k", "say \"hi\""), R"( k="say \"hi\"")"},
      {"line feed", String("k", "a\nb"), R"( k="a\nb")"},
      {"tab", String("k", "a\tb"), R"( k="a\tb")"},
      {"delete", String("k", "a\x7f"), R"( k="a\x7f")"},
      {"backslash alone", String("k", R"(C:\dir)"), R"( k=C:\dir)"},
      {"printable unicode", String("k", "café→"), " k=café→"},
      {"no-break space", String("k", "a\u00a0b"), R"( k="a\u00a0b")"},
      {"invalid utf-8", String("k", "a\xff"), R"( k="a\xff")"},
      {"replacement rune", String("k", "\uFFFD"), " k=\"\uFFFD\""},
      {"key needs quoting", String("a b", "1"), R"( "a b"=1)"},
      {"empty key", Int("", 1), R"( ""=1)"},
      {"int", Int("n", -42), " n=-42"},
      {"uint", Uint64("n", std::numeric_limits<uint64_t>::max()), " n=18446744073709551615"},
      {"bool", Bool("up", true), " up=true"},
      {"float", Float64("f", 1.5), " f=1.5"},
      {"float large", Float64("f", 1e6), " f=1e+06"},
      {"float below exponent", Float64("f", 100000), " f=100000"},
      {"float small", Float64("f", 0.0001), " f=0.0001"},
      {"float tiny", Float64("f", 1.25e-05), " f=1.25e-05"},
      {"float nan", Float64("f", std::numeric_limits<double>::quiet_NaN()), " f=NaN"},
      {"float inf", Float64("f", -std::numeric_limits<double>::infinity()), " f=-Inf"},
      {"duration zero", Duration("d", 0s), " d=0s"},
      {"duration hms", Duration("d", 1h + 2min + 3500ms), " d=1h2m3.5s"},
      {"duration ms", Duration("d", 1500us), " d=1.5ms"},
      {"duration us", Duration("d", 2us), " d=2\u00b5s"},
      {"duration ns", Duration("d", 999ns), " d=999ns"},
      {"duration negative", Duration("d", -90s), " d=-1m30s"},
      {"error", Err(Errorf("client: {}", Error::New("connection refused"))),
       R"( error="client: connection refused")"},
      {"one-word error", Err(Error::New("EOF")), " error=EOF"},
      {"success as error", Err(Error()), " error=<nil>"},
      {"joined errors", Err(Join({Error::New("a"), Error::New("b")})), R"( error="a\nb")"},
      {"empty value", Attr{"k", Value()}, " k=<nil>"},
      {"empty attribute", Attr{}, ""},
      {"group", Group("g", Int("a", 7), Bool("b", true)), " g.a=7 g.b=true"},
      {"group without key", Group("", Int("a", 7), Bool("b", true)), " a=7 b=true"},
      {"empty group", Group("g", std::vector<Attr>{}), ""},
      {"nested groups", Group("g", Group("h", String("x", "y z"))), R"( g.h.x="y z")"},
      {"log value", Any("config", Config{"home", 1280}), " config.name=home config.mtu=1280"},
      {"chained log values", Attr{"c", ValuerValue(std::make_shared<Chain>(3))}, " c=end"},
      {"log value never settles", Attr{"c", ValuerValue(std::make_shared<Chain>(-1))},
       R"( c="LogValue called too many times")"},
      {"log value throws", Attr{"c", ValuerValue(std::make_shared<Throwing>())},
       R"( c="LogValue panicked: boom")"},
      {"stringer", Any("server", Stringer{}), " server=192.0.2.1:443"},
      {"list", Any("routes", std::vector<std::string>{"10.0.0.0/8", "::/0"}),
       R"( routes="[10.0.0.0/8 ::/0]")"},
      {"list of stringers", Any("s", std::vector<Stringer>{{}}), R"( s=[192.0.2.1:443])"},
      {"empty list", Any("routes", std::vector<int>{}), " routes=[]"},
      {"any int", Any("queues", 4), " queues=4"},
      {"any text", Any("name", "wg0"), " name=wg0"},
      {"any duration", Any("d", 2s), " d=2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The expected text starts with its own blank, so an attribute that vanishes is simply an
    // empty string.
    EXPECT_EQ(Line({c.attr}), std::string("level=INFO msg=m") + c.want);
  }
  // The message follows the same quoting rule as values, including quotes around an empty one.
  EXPECT_EQ(Line({}, "connect requested"), R"(level=INFO msg="connect requested")");
  EXPECT_EQ(Line({}, ""), R"(level=INFO msg="")");
}

TEST_F(ZoneTest, TimesInTheLocalZone) {
  // Adding nanoseconds to a TimePoint and storing the result needs a system_clock that ticks in
  // nanoseconds; a coarser clock would not compile here.
  Record r{kT + 123456789ns, Level::Warn, "routes updated", {Time("at", kT + 5ms)}};
  EXPECT_EQ(FormatText(r),
            "time=2026-12-16T07:51:34.123Z level=WARN msg=\"routes updated\" "
            "at=2026-12-16T07:51:34.005Z");
  // Value::Text keeps the fraction beyond milliseconds but drops trailing zeros, so 123456700ns
  // prints as .1234567 and a whole second prints no fraction.
  EXPECT_EQ(TimeValue(kT + 123456700ns).Text(), "2026-12-16T07:51:34.1234567Z");
  EXPECT_EQ(TimeValue(kT).Text(), "2026-12-16T07:51:34Z");

  // POSIX zone strings count hours west of UTC as positive, so the minus sign here means east and
  // the printed offset has the opposite sign.
  SetZone("XXX-01:00");  // one hour east of UTC
  EXPECT_EQ(TimeValue(kT).Text(), "2026-12-16T08:51:34+01:00");
  SetZone("YYY03:30");  // three and a half hours west
  // The fraction is cut, not rounded: .999999999 stays .999 and does not carry into the next
  // second.
  EXPECT_EQ(FormatText(Record{kT + 999999999ns, Level::Info, "m", {}}),
            "time=2026-12-16T04:21:34.999-03:30 level=INFO msg=m");
  // A record without a time leaves the key out.
  EXPECT_EQ(FormatText(Record{{}, Level::Info, "m", {}}), "level=INFO msg=m");
}

TEST(Value, TextForms) {
  EXPECT_EQ(Value().Text(), "<nil>");
  // Text never quotes; quoting belongs to the text handler's line, where this value would be
  // written "a b" in quotes.
  EXPECT_EQ(StringValue("a b").Text(), "a b");
  EXPECT_EQ(Float64Value(123456789.0).Text(), "1.23456789e+08");
  EXPECT_EQ(Float64Value(-0.5).Text(), "-0.5");
  EXPECT_EQ(DurationValue(3723s).Text(), "1h2m3s");
  EXPECT_EQ(ErrorValue(Error::New("m")).Text(), "m");
  EXPECT_EQ(GroupValue({Int("a", 1), Group("b", Bool("c", false))}).Text(), "[a=1 b=[c=false]]");
  EXPECT_EQ(AnyValue(Config{"home", 1280}).Text(), "[name=home mtu=1280]");
}

// The same logger operations through the text handler and through the memory handler give the
// same lines; attributes added after a group nest under it, as records' attributes do.
TEST(Handlers, WithAttrsAndWithGroupNest) {
  std::ostringstream out;
  // Info matches the default level of TextOptions. MemoryHandler's own default is Debug, which
  // would keep the "filtered out" record and make the two outputs differ.
  auto memory = std::make_shared<MemoryHandler>(Level::Info);
  for (HandlerPtr h : {TextHandler::New(out, {.omit_time = true}), HandlerPtr(memory)}) {
    Logger root(h);
    Logger tunnel = root.With(String("tunnel", "home"), Int("pid", 7));
    tunnel.Info("connect requested");
    // Order matters: tunnel and pid were added before the group was opened and stay at the top
    // level, while server comes after it and becomes dns.server.
    Logger grouped = tunnel.WithGroup("dns").With(String("server", "192.0.2.53"));
    grouped.Info("DNS applied", Int("priority", 1));
    // The empty name opens no group, so the key is dns.inner.ok with no extra dot.
    grouped.WithGroup("").WithGroup("inner").Warn("nested", Bool("ok", false));
    // A group that never receives an attribute leaves no trace in the line.
    grouped.WithGroup("inner").Info("no attrs");
    // The loggers derived above are separate objects, so root still carries no attributes, and
    // With() without arguments adds none.
    root.With().Error("same logger");
    root.Debug("filtered out");
  }
  std::vector<std::string> want = {
      "level=INFO msg=\"connect requested\" tunnel=home pid=7",
      "level=INFO msg=\"DNS applied\" tunnel=home pid=7 dns.server=192.0.2.53 dns.priority=1",
      "level=WARN msg=nested tunnel=home pid=7 dns.server=192.0.2.53 dns.inner.ok=false",
      "level=INFO msg=\"no attrs\" tunnel=home pid=7 dns.server=192.0.2.53",
      "level=ERROR msg=\"same logger\"",
  };
  std::string text;
  for (const std::string& l : want) text += l + "\n";
  EXPECT_EQ(out.str(), text);
  EXPECT_EQ(memory->Lines(), want);
  EXPECT_THAT(memory->AttrsOf("DNS applied"),
              ElementsAre(Pair("tunnel", "home"), Pair("pid", "7"), Pair("dns.server", "192.0.2.53"),
                          Pair("dns.priority", "1")));
  EXPECT_TRUE(memory->AttrsOf("missing").empty());
  // Empties the store shared with the derived handlers, so their records go too.
  memory->Clear();
  EXPECT_TRUE(memory->Records().empty());
}

TEST(Logger, LevelsGateRecordsAndLogValues) {
  std::ostringstream out;
  Logger lg(TextHandler::New(out, {.level = Level::Warn, .omit_time = true}));
  Config cfg{"home", 1280};
  EXPECT_FALSE(lg.Enabled(Level::Info));
  EXPECT_TRUE(lg.Enabled(Level::Warn));
  // Any copies cfg before the level is checked; what a disabled level saves is the LogValue call,
  // not the copy.
  lg.Debug("d", Any("config", cfg));
  lg.Info("i", Any("config", cfg));
  EXPECT_EQ(*cfg.calls, 0) << "a disabled level must not ask for the log form";
  lg.Warn("w", Any("config", cfg));
  // Level 6 has no name of its own but lies above the Warn threshold of 4, so it is written, as
  // WARN+2.
  lg.Log(static_cast<Level>(6), "between");
  lg.Error("e");
  EXPECT_EQ(*cfg.calls, 1);
  EXPECT_EQ(out.str(),
            "level=WARN msg=w config.name=home config.mtu=1280\n"
            "level=WARN+2 msg=between\n"
            "level=ERROR msg=e\n");

  // The default logger and Discard drop everything without asking for log forms.
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::Error));
  none.Error("e", Any("config", cfg));
  Discard().With(Any("config", cfg)).WithGroup("g").Error("e");
  EXPECT_EQ(*cfg.calls, 1);
}

TEST(Logger, LogValuesAreResolvedWhenHandled) {
  auto memory = std::make_shared<MemoryHandler>();
  Logger lg(memory);
  Config cfg{"home", 1280};
  lg.Info("loaded", Any("config", cfg));
  ASSERT_EQ(memory->Records().size(), 1u);
  // Records returns a vector by value, so the record is copied out before that temporary is
  // destroyed.
  const Record r = memory->Records()[0];
  EXPECT_NE(r.time, TimePoint{});
  ASSERT_EQ(r.attrs.size(), 1u);
  EXPECT_EQ(r.attrs[0].value.kind(), Kind::Group) << "stored resolved";
  // Index 1 is mtu, as Config lists name first. int64() throws std::bad_variant_access if the
  // member holds another kind.
  EXPECT_EQ(r.attrs[0].value.group()[1].value.int64(), 1280);
}

// Stores each Write call as its own entry, so a line split over two calls, or two lines joined in
// one, would show up in the entries.
class CountingWriter final : public Writer {
 public:
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (fail) return Error::New("disk full");
    std::lock_guard lock(mu);
    writes.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  std::mutex mu;
  std::vector<std::string> writes;
  bool fail = false;
};

TEST(TextHandler, OneWritePerLineFromManyThreads) {
  auto w = std::make_shared<CountingWriter>();
  Logger lg(TextHandler::New(w));
  constexpr int kThreads = 4, kLines = 200;
  {
    // The jthreads join when this block ends, so the checks below can read writes without taking
    // the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      // The thread number is captured by value because the loop changes t while earlier threads
      // may still be starting.
      threads.emplace_back([&, t] {
        // Each thread derives its own handler, yet all of them share the one output and its mutex,
        // which is what the test puts under load.
        Logger mine = lg.With(Int("thread", t));
        for (int i = 0; i < kLines; i++) mine.Info("tick", Int("i", i));
      });
    }
  }
  ASSERT_EQ(w->writes.size(), size_t{kThreads * kLines});
  for (const std::string& s : w->writes) {
    ASSERT_TRUE(s.starts_with("time=")) << s;
    // The first line feed being the last character proves that the entry is exactly one whole
    // line.
    ASSERT_EQ(s.find('\n'), s.size() - 1) << s;
  }
  w->fail = true;
  // Calls the handler directly because the Logger's methods return nothing and ignore this error.
  EXPECT_EQ(lg.handler()->Handle(Record{{}, Level::Info, "m", {}}).text(), "disk full");
}

TEST(TextHandler, WritesToDescriptors) {
  int p[2];
  // With O_NONBLOCK the read below fails at once if nothing was written, instead of hanging the
  // test.
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  UniqueFd r(p[0]), w(p[1]);
  HandlerPtr h = TextHandler::New(w.get(), {.omit_time = true});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(h->Handle(Record{{}, Level::Info, "device up", {String("name", "tun0")}}));
  char buf[128];
  ssize_t n = read(r.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "level=INFO msg=\"device up\" name=tun0\n");

  w.reset();
  // p[1] still holds the number of the descriptor just closed, so the write must report EBADF.
  // Nothing may open a descriptor in between, since it could be given the same number.
  HandlerPtr closed = TextHandler::New(p[1]);
  Error err = closed->Handle(Record{{}, Level::Info, "m", {}});
  EXPECT_TRUE(IsErrno(err, EBADF)) << err.text();
}

}  // namespace
}  // namespace skiffgate::base::log

#pragma once
// Structured logging: a record is a time, a level, a short message and key=value attributes.
// A Logger builds records and hands them to a Handler, which decides whether and where they go
// (a text line on standard error, the daemon's in-memory ring, memory in tests). Handlers chain:
// a handler may pass each record on to another one.
//
// Attribute values are small tagged values. A value may also supply its own log form through
// LogValuer; that form is asked for only when a handler handles the record, so a disabled level
// never pays for it. Groups nest attributes under a name: the text handler writes them as dotted
// keys (g.k=v).
//
// Loggers and handlers are immutable after they are built and may be shared by any number of
// threads; With/WithAttrs/WithGroup make new ones.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace skiffgate::base::log {

using TimePoint = std::chrono::system_clock::time_point;

// Levels are numbers; the four named ones leave room between them.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; other levels relative to the named one below them
// ("INFO+2", "DEBUG-1").
std::string LevelString(Level level);
// The inverse of LevelString; the name is case-insensitive ("warn", "Info+2", "ERROR-1").
Result<Level> ParseLevel(std::string_view text);

class Value;
struct Attr;

// A value that supplies its own log form. LogValue is called when a handler handles the record
// (never for a disabled level) and may return another LogValuer, a group, or any plain value.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

enum class Kind { Empty, String, Int64, Uint64, Float64, Bool, Duration, Time, Error, Group, LogValuer };

// One attribute value. The default value is the empty value (written "<nil>").
class Value {
 public:
  Value() = default;

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Accessors; each requires the matching kind.
  const std::string& str() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(v_); }
  TimePoint time() const { return std::get<TimePoint>(v_); }
  const base::Error& error() const { return std::get<base::Error>(v_); }
  // The members of a group (empty for any other kind).
  const std::vector<Attr>& group() const;
  const LogValuer& valuer() const { return *std::get<std::shared_ptr<const LogValuer>>(v_); }

  // Replaces a LogValuer by its log form, repeatedly; any other value is returned as it is.
  // A LogValuer that never settles, or one that throws, becomes an Error value saying so.
  Value Resolve() const;

  // The plain text of the value: strings as they are, integers in decimal, floats in their
  // shortest form, durations as Go prints them ("1h2m3.5s"), times in RFC 3339 with up to nine
  // fractional digits in the local zone, errors as their text ("<nil>" for success), groups as
  // "[k=v k2=v2]", the empty value as "<nil>". LogValuers are resolved first.
  std::string Text() const;

 private:
  using Rep = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
                           std::chrono::nanoseconds, TimePoint, base::Error,
                           std::shared_ptr<const std::vector<Attr>>,
                           std::shared_ptr<const LogValuer>>;
  explicit Value(Rep v) : v_(std::move(v)) {}
  Rep v_;

  friend Value StringValue(std::string_view v);
  friend Value Int64Value(int64_t v);
  friend Value Uint64Value(uint64_t v);
  friend Value Float64Value(double v);
  friend Value BoolValue(bool v);
  friend Value DurationValue(std::chrono::nanoseconds v);
  friend Value TimeValue(TimePoint v);
  friend Value ErrorValue(base::Error v);
  friend Value GroupValue(std::vector<Attr> attrs);
  friend Value ValuerValue(std::shared_ptr<const LogValuer> v);
};

Value StringValue(std::string_view v);
Value Int64Value(int64_t v);
Value Uint64Value(uint64_t v);
Value Float64Value(double v);
Value BoolValue(bool v);
Value DurationValue(std::chrono::nanoseconds v);
Value TimeValue(TimePoint v);
Value ErrorValue(base::Error v);
Value GroupValue(std::vector<Attr> attrs);
// A null pointer gives the empty value.
Value ValuerValue(std::shared_ptr<const LogValuer> v);

// An attribute. An empty key with the empty value is no attribute at all: handlers drop it.
struct Attr {
  std::string key;
  Value value;

  bool empty() const { return key.empty() && value.kind() == Kind::Empty; }
};

template <typename T>
Value AnyValue(const T& v);

inline Attr String(std::string_view key, std::string_view v) {
  return {std::string(key), StringValue(v)};
}
inline Attr Int(std::string_view key, int64_t v) { return {std::string(key), Int64Value(v)}; }
inline Attr Int64(std::string_view key, int64_t v) { return {std::string(key), Int64Value(v)}; }
inline Attr Uint64(std::string_view key, uint64_t v) { return {std::string(key), Uint64Value(v)}; }
inline Attr Float64(std::string_view key, double v) { return {std::string(key), Float64Value(v)}; }
inline Attr Bool(std::string_view key, bool v) { return {std::string(key), BoolValue(v)}; }
template <typename Rep, typename Period>
Attr Duration(std::string_view key, std::chrono::duration<Rep, Period> d) {
  return {std::string(key),
          DurationValue(std::chrono::duration_cast<std::chrono::nanoseconds>(d))};
}
inline Attr Time(std::string_view key, TimePoint t) { return {std::string(key), TimeValue(t)}; }
// The attribute "error" with the error's text.
inline Attr Err(base::Error e) { return {"error", ErrorValue(std::move(e))}; }
// Any value: see AnyValue for what it accepts.
template <typename T>
Attr Any(std::string_view key, const T& v) {
  return {std::string(key), AnyValue(v)};
}
inline Attr Group(std::string_view key, std::vector<Attr> attrs) {
  return {std::string(key), GroupValue(std::move(attrs))};
}
template <typename... A>
  requires(std::convertible_to<A, Attr> && ...)
Attr Group(std::string_view key, A&&... attrs) {
  std::vector<Attr> v;
  v.reserve(sizeof...(attrs));
  (v.push_back(std::forward<A>(attrs)), ...);
  return Group(key, std::move(v));
}

// One log record. A zero time means "no time" (the text handler leaves the key out).
struct Record {
  TimePoint time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler;
using HandlerPtr = std::shared_ptr<const Handler>;

// Where records go. Implementations must be safe to call from many threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record at this level would be handled; loggers ask before building a record.
  virtual bool Enabled(Level level) const = 0;
  // Handles one record; the error is what the output reported (loggers ignore it).
  virtual base::Error Handle(const Record& record) const = 0;
  // A handler that adds these attributes to every record, under the groups opened so far.
  virtual HandlerPtr WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every later attribute (of WithAttrs and of records) under this group.
  virtual HandlerPtr WithGroup(std::string_view name) const = 0;
};

// A handler that drops everything and says so in Enabled.
HandlerPtr DiscardHandler();

struct TextOptions {
  // The lowest level written.
  Level level = Level::Info;
  // Leave out "time=" (tests compare whole lines).
  bool omit_time = false;
};

// Writes one line per record:
//   time=2026-12-16T07:51:34.123+01:00 level=INFO msg="connect requested" tunnel=home
// The time is local with milliseconds ("Z" for UTC). Keys and values are quoted (Go's
// strconv.Quote) only when they are empty or hold a blank, '=', '"' or anything unprintable;
// groups become dotted keys; durations are written "1h2m3.5s"; errors as their text. One mutex,
// shared with every handler derived from it, keeps lines whole.
class TextHandler final : public Handler {
 public:
  using Sink = std::function<base::Error(std::string_view)>;

  // Writes to w, which the handler keeps alive.
  static HandlerPtr New(std::shared_ptr<Writer> w, TextOptions opts = {});
  // Writes to the descriptor (not owned, not closed), e.g. STDERR_FILENO.
  static HandlerPtr New(int fd, TextOptions opts = {});
  // Writes to the stream, which must outlive the handler and everything derived from it.
  static HandlerPtr New(std::ostream& out, TextOptions opts = {});

  bool Enabled(Level level) const override;
  base::Error Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

 private:
  struct Output {
    std::mutex mu;
    Sink sink;  // guarded by mu
  };
  TextHandler(std::shared_ptr<Output> out, TextOptions opts, std::string pre, std::string prefix)
      : out_(std::move(out)), opts_(opts), pre_(std::move(pre)), prefix_(std::move(prefix)) {}
  static HandlerPtr FromSink(Sink sink, TextOptions opts);

  std::shared_ptr<Output> out_;
  TextOptions opts_;
  std::string pre_;     // the formatted attributes of WithAttrs, each with a leading blank
  std::string prefix_;  // the open groups, "g1.g2."
};

// The text line of a record as the text handler writes it, without the line feed; with_time
// false leaves out "time=".
std::string FormatText(const Record& record, bool with_time = true);

// Flattens an attribute the way the text handler names keys: groups become prefix + "g." for
// their members, LogValuers are resolved, empty attributes and empty groups vanish, and each
// leaf is appended as (prefix + key, value.Text()).
void AppendFlat(std::vector<std::pair<std::string, std::string>>& out, const Attr& attr,
                std::string_view prefix = {});

// A handler that keeps every record in memory, for tests. Records are stored with the handler's
// attributes first (nested under their groups) and then the record's own, all resolved.
class MemoryHandler final : public Handler {
 public:
  explicit MemoryHandler(Level level = Level::Debug);

  bool Enabled(Level level) const override;
  base::Error Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

  // Everything handled so far, by this handler and every handler derived from it.
  std::vector<Record> Records() const;
  // The same as text lines without the time: "level=INFO msg=connected tunnel=home".
  std::vector<std::string> Lines() const;
  // The attributes of the first record with this message, flattened to dotted keys and texts;
  // empty when there is no such record.
  std::vector<std::pair<std::string, std::string>> AttrsOf(std::string_view message) const;
  void Clear();

 private:
  struct Store {
    mutable std::mutex mu;
    std::vector<Record> records;  // guarded by mu
  };
  MemoryHandler(std::shared_ptr<Store> store, Level level, std::vector<Attr> attrs,
                std::vector<std::string> groups)
      : store_(std::move(store)), level_(level), attrs_(std::move(attrs)),
        groups_(std::move(groups)) {}

  std::shared_ptr<Store> store_;
  Level level_;
  std::vector<Attr> attrs_;          // already nested under the groups open when they came
  std::vector<std::string> groups_;  // open groups, outermost first
};

// The front that code logs through. A default-constructed Logger discards everything, so a
// component whose logger is optional can always hold one.
class Logger {
 public:
  Logger();
  explicit Logger(HandlerPtr handler);

  const HandlerPtr& handler() const { return handler_; }
  bool Enabled(Level level) const { return handler_->Enabled(level); }

  // A logger whose records all carry these attributes.
  Logger With(std::vector<Attr> attrs) const;
  template <typename... A>
    requires(std::convertible_to<A, Attr> && ...)
  Logger With(A&&... attrs) const {
    std::vector<Attr> v;
    v.reserve(sizeof...(attrs));
    (v.push_back(std::forward<A>(attrs)), ...);
    return With(std::move(v));
  }
  // A logger whose later attributes go under this group; an empty name changes nothing.
  Logger WithGroup(std::string_view name) const;

  void LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  template <typename... A>
    requires(std::convertible_to<A, Attr> && ...)
  void Log(Level level, std::string_view msg, A&&... attrs) const {
    if (!Enabled(level)) return;
    std::vector<Attr> v;
    v.reserve(sizeof...(attrs));
    (v.push_back(std::forward<A>(attrs)), ...);
    Emit(level, msg, std::move(v));
  }
  template <typename... A>
    requires(std::convertible_to<A, Attr> && ...)
  void Debug(std::string_view msg, A&&... attrs) const {
    Log(Level::Debug, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::convertible_to<A, Attr> && ...)
  void Info(std::string_view msg, A&&... attrs) const {
    Log(Level::Info, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::convertible_to<A, Attr> && ...)
  void Warn(std::string_view msg, A&&... attrs) const {
    Log(Level::Warn, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
    requires(std::convertible_to<A, Attr> && ...)
  void Error(std::string_view msg, A&&... attrs) const {
    Log(Level::Error, msg, std::forward<A>(attrs)...);
  }

 private:
  void Emit(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  HandlerPtr handler_;
};

// A logger that discards everything.
inline Logger Discard() { return Logger(); }

// ---- AnyValue ----------------------------------------------------------------------------------

namespace log_internal {

template <typename T>
concept HasLogValue = requires(const T& v) {
  { v.LogValue() } -> std::convertible_to<Value>;
};
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsSharedValuer : std::false_type {};
template <typename U>
  requires std::derived_from<U, LogValuer>
struct IsSharedValuer<std::shared_ptr<U>> : std::true_type {};

// Values kept as they are and turned into their log form only when handled.
template <typename T>
class Lazy final : public LogValuer {
 public:
  explicit Lazy(T v) : v_(std::move(v)) {}
  Value LogValue() const override {
    if constexpr (HasLogValue<T>) {
      return v_.LogValue();
    } else if constexpr (HasString<T>) {
      return StringValue(v_.String());
    } else {
      // A range: "[a b c]" with each element's text, as Go prints a slice.
      std::string s = "[";
      bool first = true;
      for (const auto& e : v_) {
        if (!first) s += ' ';
        first = false;
        s += AnyValue(e).Text();
      }
      s += ']';
      return StringValue(s);
    }
  }

 private:
  T v_;
};

}  // namespace log_internal

// The value of anything loggable: a Value; a base::Error; a shared_ptr to a LogValuer; an object
// with a `LogValue()` member (copied, resolved when handled); bool; integers; floats;
// std::chrono durations; system_clock time points; text; an object with a `String()` member
// (copied, its text taken when handled: addresses, prefixes); a range of any of these, written
// "[a b c]".
template <typename T>
Value AnyValue(const T& v) {
  using namespace log_internal;
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, base::Error>) {
    return ErrorValue(v);
  } else if constexpr (IsSharedValuer<T>::value) {
    return ValuerValue(v);
  } else if constexpr (HasLogValue<T> || HasString<T>) {
    return ValuerValue(std::make_shared<const Lazy<T>>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return BoolValue(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int64Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Uint64Value(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Float64Value(v);
  } else if constexpr (IsDuration<T>::value) {
    return DurationValue(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_convertible_v<T, TimePoint>) {
    return TimeValue(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return StringValue(std::string_view(v));
  } else if constexpr (std::ranges::input_range<T>) {
    return ValuerValue(std::make_shared<const Lazy<T>>(v));
  } else {
    static_assert(sizeof(T) == 0, "no log form for this type");
  }
}

}  // namespace skiffgate::base::log

template <>
struct fmt::formatter<skiffgate::base::log::Level> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(skiffgate::base::log::Level l, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(skiffgate::base::log::LevelString(l), ctx);
  }
};

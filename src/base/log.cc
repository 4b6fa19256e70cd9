/*
 * Turns log calls into records and either renders them as key=value lines or keeps them in memory.
 * LogAttrs checks the level, then Emit stamps a Record and passes it to the logger's handler. With
 * and WithGroup return new loggers around derived handlers and leave the old ones as they were.
 * Values may be lazy, so they are resolved before their kind decides the output. Text handlers
 * derived from one another share an Output, whose mutex guards the sink; memory handlers share a
 * Store in the same way.
 */
#include "base/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <ostream>

#include "base/gotext.h"
#include "base/utf8_internal.h"

namespace skiffgate::base::log {

namespace {

// A LogValuer that keeps returning LogValuers is cut off after this many rounds.
constexpr int kMaxLogValues = 100;

// Whether the text handler must quote s: empty, or holding a blank, '=', '"', a control byte, a
// byte that is not UTF-8, or a rune that is not printable. A backslash alone does not count.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // b <= ' ' takes in the space and the control bytes below it, so tab and newline are quoted
      // too.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      i++;
      continue;
    }
    auto [r, width] = utf8_internal::DecodeRune(s.substr(i));
    if (r == utf8_internal::kRuneError || !IsPrint(r)) return true;
    i += width;
  }
  return false;
}

void AppendMaybeQuoted(std::string& buf, std::string_view s) {
  if (NeedsQuoting(s)) {
    buf += Quote(s);
  } else {
    buf += s;
  }
}

// Go's strconv.FormatFloat(f, 'g', -1, 64): the shortest decimal that reads back as f, with an
// exponent when it is below -4 or at least 6.
std::string FloatText(double f) {
  // to_chars would write these as nan and inf, which have no exponent for the search below.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  size_t e = s.find('e');
  std::string_view digits = s.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  // 1234567 comes out as 1.234567e+06 and stays so; 123456 has exponent 5 and is written again as
  // 123456. The second to_chars reuses buf, so s must not be read after it.
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// RFC 3339 in the local zone: with exactly three fractional digits (truncated) when millis, as
// the text handler writes times; else with up to nine and no trailing zeros. "Z" for offset 0.
std::string TimeText(TimePoint t, bool millis) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so -1.5 s gives secs -1 and frac -500000000; this turns them into
  // -2 and +500000000, since a fraction counts forward from its second.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs--;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  int off = static_cast<int>(tm.tm_gmtoff);
  if (!millis) return FormatRFC3339Nano(secs, static_cast<int32_t>(frac), off);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              frac / 1'000'000);
  if (off == 0) {
    s += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // Made positive first, as / and % would otherwise give negative hours and minutes: -34200
    // becomes 9 and 30 behind the '-'.
    if (off < 0) off = -off;
    s += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return s;
}

const std::vector<Attr> kNoAttrs;

}  // namespace

// ---- levels ------------------------------------------------------------------------------------

std::string LevelString(Level level) {
  // Takes the nearest named level at or below the given one and adds the distance: one above Info
  // is "INFO+1". Anything below Debug counts down from it, as in "DEBUG-1".
  auto str = [](std::string_view base, int delta) {
    if (delta == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, delta);
  };
  int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::Info)) return str("DEBUG", l - static_cast<int>(Level::Debug));
  if (l < static_cast<int>(Level::Warn)) return str("INFO", l - static_cast<int>(Level::Info));
  if (l < static_cast<int>(Level::Error)) return str("WARN", l - static_cast<int>(Level::Warn));
  return str("ERROR", l - static_cast<int>(Level::Error));
}

// Splits at the first sign, so "warn+2" is the name "warn" and the offset 2. Text that starts with
// a sign has an empty name and fails.
Result<Level> ParseLevel(std::string_view text) {
  std::string_view name = text;
  int64_t offset = 0;
  if (size_t i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    Result<int64_t> n = Atoi(text.substr(i));
    // Levels are ints here; keep the sum with the named level inside one.
    if (n.ok() && (*n < INT32_MIN + 8 || *n > INT32_MAX - 8)) {
      n = Errorf("strconv.Atoi: parsing {}: {}", Quote(text.substr(i)), ErrRange);
    }
    if (!n.ok()) return Errorf("slog: level string {}: {}", Quote(text), n.error());
    offset = *n;
  }
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  Level base;
  if (upper == "DEBUG") {
    base = Level::Debug;
  } else if (upper == "INFO") {
    base = Level::Info;
  } else if (upper == "WARN") {
    base = Level::Warn;
  } else if (upper == "ERROR") {
    base = Level::Error;
  } else {
    return Errorf("slog: level string {}: unknown name", Quote(text));
  }
  return static_cast<Level>(static_cast<int>(base) + static_cast<int>(offset));
}

// ---- values ------------------------------------------------------------------------------------

Value StringValue(std::string_view v) { return Value(Value::Rep(std::string(v))); }
Value Int64Value(int64_t v) { return Value(Value::Rep(v)); }
Value Uint64Value(uint64_t v) { return Value(Value::Rep(v)); }
Value Float64Value(double v) { return Value(Value::Rep(v)); }
Value BoolValue(bool v) { return Value(Value::Rep(v)); }
Value DurationValue(std::chrono::nanoseconds v) { return Value(Value::Rep(v)); }
Value TimeValue(TimePoint v) { return Value(Value::Rep(v)); }
Value ErrorValue(base::Error v) { return Value(Value::Rep(std::move(v))); }
// The list is moved into a shared const vector, so copying the Value does not copy the members.
Value GroupValue(std::vector<Attr> attrs) {
  return Value(Value::Rep(std::make_shared<const std::vector<Attr>>(std::move(attrs))));
}
Value ValuerValue(std::shared_ptr<const LogValuer> v) {
  // A null pointer becomes an empty Value, so Resolve does not call LogValue through it.
  if (!v) return Value();
  return Value(Value::Rep(std::move(v)));
}

// For a group the reference points into the shared list, so some Value holding that list must
// outlive its use.
const std::vector<Attr>& Value::group() const {
  if (kind() != Kind::Group) return kNoAttrs;
  return *std::get<std::shared_ptr<const std::vector<Attr>>>(v_);
}

// Calls LogValue until the kind is something else. The kind is tested before each call, so a chain
// may use 99 calls; after the hundredth the result is an error value whatever came back.
// Exceptions become error values too, which keeps them from the code that logs. Members of a group
// are left unresolved for the callers that walk it.
Value Value::Resolve() const {
  Value v = *this;
  try {
    for (int i = 0; i < kMaxLogValues; i++) {
      if (v.kind() != Kind::LogValuer) return v;
      v = v.valuer().LogValue();
    }
  } catch (const std::exception& e) {
    return ErrorValue(Errorf("LogValue panicked: {}", e.what()));
  } catch (...) {
    return ErrorValue(Error::New("LogValue panicked"));
  }
  return ErrorValue(Error::New("LogValue called too many times"));
}

// Plain text without quoting: a group with a=1 and b="x y" gives [a=1 b=x y]. Members resolve
// themselves through the recursive call.
std::string Value::Text() const {
  Value v = Resolve();
  switch (v.kind()) {
    case Kind::Empty:
      return "<nil>";
    case Kind::String:
      return v.str();
    case Kind::Int64:
      return std::to_string(v.int64());
    case Kind::Uint64:
      return std::to_string(v.uint64());
    case Kind::Float64:
      return FloatText(v.float64());
    case Kind::Bool:
      return v.boolean() ? "true" : "false";
    case Kind::Duration:
      return FormatDuration(v.duration());
    case Kind::Time:
      return TimeText(v.time(), /*millis=*/false);
    case Kind::Error:
      return v.error() ? v.error().text() : "<nil>";
    case Kind::Group: {
      std::string s = "[";
      bool first = true;
      for (const Attr& a : v.group()) {
        if (!first) s += ' ';
        first = false;
        s += a.key;
        s += '=';
        s += a.value.Text();
      }
      s += ']';
      return s;
    }
    case Kind::LogValuer:
      break;  // Resolve never leaves one
  }
  return "<nil>";
}

// ---- the text form -----------------------------------------------------------------------------

namespace {

void AppendTextValue(std::string& buf, const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      AppendMaybeQuoted(buf, v.str());
      return;
    case Kind::Error:
      AppendMaybeQuoted(buf, v.error() ? v.error().text() : "<nil>");
      return;
    case Kind::Time:
      buf += TimeText(v.time(), /*millis=*/true);
      return;
    case Kind::Int64:
    case Kind::Uint64:
    case Kind::Float64:
    case Kind::Bool:
    case Kind::Duration:
    case Kind::Empty:
      buf += v.Text();
      return;
    case Kind::Group:
    case Kind::LogValuer:
      AppendMaybeQuoted(buf, v.Text());
      return;
  }
}

// Appends " key=value" for a leaf, or the members of a group under prefix + key + ".".
void AppendAttr(std::string& buf, std::string_view prefix, const Attr& a) {
  // Each leaf begins with its own space, so the result can follow the header or earlier attributes
  // directly. With prefix "req.", a group "hdr" holding n=3 adds " req.hdr.n=3".
  Value v = a.value.Resolve();
  // An attribute with neither key nor value is dropped; one with a key and no value prints as
  // key=<nil>.
  if (a.key.empty() && v.kind() == Kind::Empty) return;
  if (v.kind() == Kind::Group) {
    const std::vector<Attr>& members = v.group();
    if (members.empty()) return;
    std::string p(prefix);
    if (!a.key.empty()) {
      p += a.key;
      p += '.';
    }
    for (const Attr& m : members) AppendAttr(buf, p, m);
    return;
  }
  buf += ' ';
  if (prefix.empty()) {
    AppendMaybeQuoted(buf, a.key);
  } else {
    // Joined before the check so that quotes, if needed, go round the whole dotted key.
    std::string key(prefix);
    key += a.key;
    AppendMaybeQuoted(buf, key);
  }
  buf += '=';
  AppendTextValue(buf, v);
}

void AppendHeader(std::string& buf, const Record& r, bool with_time) {
  if (with_time && r.time != TimePoint{}) {
    buf += "time=";
    buf += TimeText(r.time, /*millis=*/true);
    buf += ' ';
  }
  buf += "level=";
  AppendMaybeQuoted(buf, LevelString(r.level));
  buf += " msg=";
  AppendMaybeQuoted(buf, r.message);
}

}  // namespace

std::string FormatText(const Record& record, bool with_time) {
  std::string line;
  AppendHeader(line, record, with_time);
  for (const Attr& a : record.attrs) AppendAttr(line, {}, a);
  return line;
}

// Walks groups as AppendAttr does, but the pairs carry unquoted text, and times keep up to nine
// fractional digits instead of three.
void AppendFlat(std::vector<std::pair<std::string, std::string>>& out, const Attr& attr,
                std::string_view prefix) {
  Value v = attr.value.Resolve();
  if (attr.key.empty() && v.kind() == Kind::Empty) return;
  if (v.kind() == Kind::Group) {
    std::string p(prefix);
    if (!attr.key.empty()) {
      p += attr.key;
      p += '.';
    }
    for (const Attr& m : v.group()) AppendFlat(out, m, p);
    return;
  }
  out.emplace_back(std::string(prefix) + attr.key, v.Text());
}

// ---- handlers ----------------------------------------------------------------------------------

namespace {

class discardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  base::Error Handle(const Record&) const override { return {}; }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return DiscardHandler(); }
  HandlerPtr WithGroup(std::string_view) const override { return DiscardHandler(); }
};

// Writes all of s to fd, waiting for room when the descriptor is non-blocking.
base::Error WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n >= 0) {
      s.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits without a time limit until the descriptor takes more. Handle holds the output mutex
      // meanwhile, so other handlers on the same Output wait too.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return ErrnoError("log: poll", errno);
      continue;
    }
    return ErrnoError("log: write", errno);
  }
  return {};
}

}  // namespace

HandlerPtr DiscardHandler() {
  static const HandlerPtr h = std::make_shared<const discardHandler>();
  return h;
}

HandlerPtr TextHandler::FromSink(Sink sink, TextOptions opts) {
  // One Output per sink: handlers made by WithAttrs and WithGroup get the same pointer and hence
  // the same lock.
  auto out = std::make_shared<Output>();
  out->sink = std::move(sink);
  return HandlerPtr(new TextHandler(std::move(out), opts, {}, {}));
}

HandlerPtr TextHandler::New(std::shared_ptr<Writer> w, TextOptions opts) {
  return FromSink(
      [w = std::move(w)](std::string_view s) -> base::Error {
        auto r = w->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        return r.ok() ? base::Error() : r.error();
      },
      opts);
}

HandlerPtr TextHandler::New(int fd, TextOptions opts) {
  // The descriptor is not closed here; it must stay open while handlers use it.
  return FromSink([fd](std::string_view s) { return WriteFd(fd, s); }, opts);
}

HandlerPtr TextHandler::New(std::ostream& out, TextOptions opts) {
  // The stream is held by reference and must outlive the handler and those derived from it.
  // Flushing brings out a buffered write error for this line, and clear() lets the next line be
  // tried, as a failed stream would refuse it.
  return FromSink(
      [&out](std::string_view s) -> base::Error {
        out.write(s.data(), static_cast<std::streamsize>(s.size()));
        out.flush();
        if (!out) {
          out.clear();
          return Error::New("log: write failed");
        }
        return {};
      },
      opts);
}

bool TextHandler::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(opts_.level);
}

base::Error TextHandler::Handle(const Record& record) const {
  // The line is built before the lock is taken, so a LogValuer may itself log to the same output
  // without deadlock. It reaches the sink in one call, newline included, so lines from handlers
  // sharing the Output do not mix.
  std::string line;
  line.reserve(128 + pre_.size());
  AppendHeader(line, record, !opts_.omit_time);
  line += pre_;
  for (const Attr& a : record.attrs) AppendAttr(line, prefix_, a);
  line += '\n';
  std::lock_guard lock(out_->mu);
  return out_->sink(line);
}

HandlerPtr TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  // Attributes are rendered once, here, and their LogValuers are resolved now rather than per
  // record. They take the prefix of this moment: group "a", x=1, then group "b" gives pre_ "
  // a.x=1" and prefix_ "a.b.".
  std::string pre = pre_;
  for (const Attr& a : attrs) AppendAttr(pre, prefix_, a);
  return HandlerPtr(new TextHandler(out_, opts_, std::move(pre), prefix_));
}

HandlerPtr TextHandler::WithGroup(std::string_view name) const {
  std::string prefix = prefix_;
  if (!name.empty()) {
    prefix += name;
    prefix += '.';
  }
  return HandlerPtr(new TextHandler(out_, opts_, pre_, std::move(prefix)));
}

// ---- memory handler ----------------------------------------------------------------------------

namespace {

// Resolves nested members as well, so a stored record does not change when the object behind a
// LogValuer does.
Attr ResolveDeep(const Attr& a) {
  Value v = a.value.Resolve();
  if (v.kind() != Kind::Group) return {a.key, std::move(v)};
  std::vector<Attr> members;
  members.reserve(v.group().size());
  for (const Attr& m : v.group()) members.push_back(ResolveDeep(m));
  return {a.key, GroupValue(std::move(members))};
}

// The attributes resolved and nested under the groups, outermost first.
std::vector<Attr> Nest(const std::vector<Attr>& attrs, const std::vector<std::string>& groups) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (const Attr& a : attrs) out.push_back(ResolveDeep(a));
  // Wraps from the innermost group outward: x under groups {a, b} becomes b{x}, then a{b{x}}. With
  // no attributes the groups are left out.
  for (auto g = groups.rbegin(); g != groups.rend() && !out.empty(); ++g) {
    out = {Group(*g, std::move(out))};
  }
  return out;
}

}  // namespace

MemoryHandler::MemoryHandler(Level level)
    : store_(std::make_shared<Store>()), level_(level) {}

bool MemoryHandler::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(level_);
}

base::Error MemoryHandler::Handle(const Record& record) const {
  // attrs_ was nested when WithAttrs ran, so just the record's own attributes are nested here. In
  // group g, the two sources give separate g entries side by side.
  Record r{record.time, record.level, record.message, attrs_};
  for (Attr& a : Nest(record.attrs, groups_)) r.attrs.push_back(std::move(a));
  std::lock_guard lock(store_->mu);
  store_->records.push_back(std::move(r));
  return {};
}

HandlerPtr MemoryHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> all = attrs_;
  for (Attr& a : Nest(attrs, groups_)) all.push_back(std::move(a));
  return HandlerPtr(new MemoryHandler(store_, level_, std::move(all), groups_));
}

HandlerPtr MemoryHandler::WithGroup(std::string_view name) const {
  std::vector<std::string> groups = groups_;
  if (!name.empty()) groups.emplace_back(name);
  return HandlerPtr(new MemoryHandler(store_, level_, attrs_, std::move(groups)));
}

std::vector<Record> MemoryHandler::Records() const {
  // The result is a copy made under the lock, so the caller can go through it while other threads
  // keep logging.
  std::lock_guard lock(store_->mu);
  return store_->records;
}

std::vector<std::string> MemoryHandler::Lines() const {
  std::vector<std::string> lines;
  for (const Record& r : Records()) lines.push_back(FormatText(r, /*with_time=*/false));
  return lines;
}

std::vector<std::pair<std::string, std::string>> MemoryHandler::AttrsOf(
    std::string_view message) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Record& r : Records()) {
    if (r.message != message) continue;
    for (const Attr& a : r.attrs) AppendFlat(out, a);
    // The first record with this message decides. An empty result can mean no such record or one
    // without attributes.
    break;
  }
  return out;
}

void MemoryHandler::Clear() {
  std::lock_guard lock(store_->mu);
  store_->records.clear();
}

// ---- logger ------------------------------------------------------------------------------------

Logger::Logger() : handler_(DiscardHandler()) {}

// A null handler is replaced, so the other methods can call through handler_ without a test.
Logger::Logger(HandlerPtr handler) : handler_(handler ? std::move(handler) : DiscardHandler()) {}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

void Logger::LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  Emit(level, msg, std::move(attrs));
}

// Does not test the level itself; LogAttrs does that first. The handler's error is dropped, so a
// failed write does not reach the code that logs.
void Logger::Emit(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
  (void)handler_->Handle(r);
}

}  // namespace skiffgate::base::log

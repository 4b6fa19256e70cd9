/*
 * A log call enters through handler::Handle, which builds one flat Record and gives it to
 * Ring::add before the next handler sees the original. Ring::add numbers, stores and offers the
 * record under a single lock, so what Since returns and what a subscriber's queue receives are
 * both in number order. ToJSON and ParseRecord stand apart from the ring and turn a Record into
 * JSON and back, with parseTime and daysFromCivil doing the time arithmetic without the C
 * library's time zone.
 */
#include "ringlog/ringlog.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/gotext.h"

namespace skiffgate::ringlog {

namespace log = base::log;
using base::Error;
using base::Result;
using json = nlohmann::ordered_json;

namespace {

using KVs = std::vector<std::pair<std::string, std::string>>;

// The ring's handler: flattens, adds, passes on. Immutable once built.
class handler final : public log::Handler {
 public:
  handler(std::shared_ptr<Ring> ring, log::HandlerPtr next, KVs attrs, std::string prefix)
      : ring_(std::move(ring)), next_(std::move(next)), attrs_(std::move(attrs)),
        prefix_(std::move(prefix)) {}

  // With a next handler its level decides for the ring too, so a debug record reaches the ring
  // only if the next handler wants it.
  bool Enabled(log::Level level) const override {
    if (next_) return next_->Enabled(level);
    return level >= log::Level::Info;
  }

  Error Handle(const log::Record& record) const override {
    Record r;
    r.Time = record.time;
    r.Level = record.level;
    r.Msg = record.message;
    if (!attrs_.empty() || !record.attrs.empty()) {
      // These keys already carry the prefix that was in force when they were attached, so they are
      // copied as they are; only the record's own attributes get the current prefix_.
      for (const auto& [k, v] : attrs_) r.Attrs[k] = v;
      KVs flat;
      for (const log::Attr& a : record.attrs) log::AppendFlat(flat, a, prefix_);
      // A record's attribute wins over the handler's of the same name.
      for (auto& [k, v] : flat) r.Attrs[std::move(k)] = std::move(v);
    }
    // The ring comes first, so a record is kept even when the next handler returns an error.
    ring_->add(std::move(r));
    if (next_) return next_->Handle(record);
    return Error();
  }

  log::HandlerPtr WithAttrs(std::vector<log::Attr> attrs) const override {
    KVs all = attrs_;
    for (const log::Attr& a : attrs) log::AppendFlat(all, a, prefix_);
    // The move must follow the loop above, which still reads attrs. The next handler gets them
    // unflattened and does its own grouping.
    log::HandlerPtr next = next_ ? next_->WithAttrs(std::move(attrs)) : nullptr;
    return std::make_shared<handler>(ring_, std::move(next), std::move(all), prefix_);
  }

  // Later attributes go under the group: their keys get "name." in front.
  log::HandlerPtr WithGroup(std::string_view name) const override {
    // An empty name opens no group; without this case later keys would begin with a bare ".".
    // Otherwise prefixes nest: group "g", then group "h", gives "g.h.".
    if (name.empty()) return std::make_shared<handler>(ring_, next_, attrs_, prefix_);
    log::HandlerPtr next = next_ ? next_->WithGroup(name) : nullptr;
    return std::make_shared<handler>(ring_, std::move(next), attrs_,
                                     prefix_ + std::string(name) + ".");
  }

 private:
  std::shared_ptr<Ring> ring_;
  log::HandlerPtr next_;
  KVs attrs_;            // flattened, in the order attached
  std::string prefix_;
};

// The local zone's offset from UTC in seconds, positive to the east, taken at t itself so that
// daylight saving time follows the record and not the present. Falls back to 0, which is UTC, when
// the time can't be broken down.
int localOffset(log::TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  if (::localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. For 2024-01-02: y 2023, era 5, yoe 23, doy 307, doe 8707, and 5 * 146097 +
  // 8707 - 719468 = 19724 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// An RFC 3339 time: "2024-01-02T03:04:05Z", with an optional fraction of up to nine digits and
// "Z" or a "+hh:mm"/"-hh:mm" offset.
Result<log::TimePoint> parseTime(std::string_view s) {
  auto bad = [&] { return Error::New(fmt::format("parsing time {}: not RFC 3339", base::Quote(s))); };
  // Reads exactly n digits at pos. It takes no sign or space, and checks the length itself, so it
  // may be called past the end of s.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must come before s[4] and the later indexes. 20 is the shortest valid form: 19
  // characters of date and time, then "Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. February is allowed 29 days here, and the leap
  // year test below rejects the 29th in other years. A leap second, ":60", is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are counted but not added, so a long run can't overflow nanos
      // before it is rejected below.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      digits++;
      pos++;
    }
    if (digits == 0 || digits > 9) return bad();
    // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times, to 500000000.
    for (size_t i = digits; i < 9; i++) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // The offset is subtracted to reach UTC: 05:34:05 at +02:30 has offset 9000 and becomes
  // 03:04:05.
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  // system_clock counts nanoseconds in 64 bits: years 1678 to 2262.
  if (secs < -9'223'372'036LL || secs > 9'223'372'035LL) return bad();
  return log::TimePoint(std::chrono::duration_cast<log::TimePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace

json ToJSON(const Record& r) {
  json j = json::object();
  // An ordered_json object keeps insertion order, so the order of these statements is the order of
  // the output.
  j["seq"] = r.Seq;
  j["time"] = base::FormatRFC3339Nano(r.Time, localOffset(r.Time));
  j["level"] = log::LevelString(r.Level);
  j["msg"] = r.Msg;
  if (!r.Attrs.empty()) {
    json a = json::object();
    for (const auto& [k, v] : r.Attrs) a[k] = v;
    j["attrs"] = std::move(a);
  }
  return j;
}

Result<Record> ParseRecord(const json& j) {
  if (!j.is_object()) return Error::New("log record: not a JSON object");
  Record r;
  // A missing member and a null one are treated alike: the Record keeps its default for it.
  auto member = [&](const char* key) -> const json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  auto wrong = [](const char* key) { return Error::New(fmt::format("log record: bad {}", key)); };
  if (const json* v = member("seq")) {
    // The parser stores a whole number without a minus sign as unsigned, so -1, 1.5 and "1" all
    // fail here.
    if (!v->is_number_unsigned()) return wrong("seq");
    r.Seq = v->get<uint64_t>();
  }
  if (const json* v = member("time")) {
    if (!v->is_string()) return wrong("time");
    auto t = parseTime(v->get_ref<const std::string&>());
    if (!t.ok()) return Error::Wrap(fmt::format("log record: {}", t.error()), t.error());
    r.Time = *t;
  }
  if (const json* v = member("level")) {
    if (!v->is_string()) return wrong("level");
    auto l = log::ParseLevel(v->get_ref<const std::string&>());
    if (!l.ok()) return Error::Wrap(fmt::format("log record: {}", l.error()), l.error());
    r.Level = *l;
  }
  if (const json* v = member("msg")) {
    if (!v->is_string()) return wrong("msg");
    r.Msg = v->get<std::string>();
  }
  if (const json* v = member("attrs")) {
    if (!v->is_object()) return wrong("attrs");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) return wrong("attrs");
      r.Attrs[it.key()] = it->get<std::string>();
    }
  }
  return r;
}

// The constructor is private, so make_shared can't reach it. Every Ring must be owned by a
// shared_ptr, because Handler and Subscribe take pointers to the ring from itself.
std::shared_ptr<Ring> Ring::New(size_t size) { return std::shared_ptr<Ring>(new Ring(size)); }

log::HandlerPtr Ring::Handler(log::HandlerPtr next) {
  return std::make_shared<handler>(shared_from_this(), std::move(next), KVs{}, "");
}

void Ring::add(Record r) {
  std::lock_guard lock(mu_);
  r.Seq = ++seq_;
  auto rec = std::make_shared<const Record>(std::move(r));
  if (buf_.size() < size_) {
    buf_.push_back(rec);
  } else {
    buf_[head_] = rec;
  }
  // With size 3, seven records leave head_ at 1: slot 0 holds number 7, and slot 1 holds number 5,
  // the oldest.
  head_ = (head_ + 1) % size_;
  // Never waits: a full queue drops the record for that subscriber alone.
  for (const auto& q : subs_) q->TrySend(rec);
}

std::vector<RecordPtr> Ring::Since(uint64_t after) const {
  std::lock_guard lock(mu_);
  std::vector<RecordPtr> out;
  size_t n = buf_.size();
  // Until the buffer is full the oldest record is in slot 0. When it is empty the loop doesn't
  // run, so n is never a zero divisor.
  size_t start = n == size_ ? head_ : 0;
  for (size_t i = 0; i < n; i++) {
    const RecordPtr& r = buf_[(start + i) % n];
    if (r->Seq > after) out.push_back(r);
  }
  return out;
}

uint64_t Ring::Last() const {
  std::lock_guard lock(mu_);
  return seq_;
}

// To miss nothing, a client can subscribe first and then call Since; a record may then arrive both
// ways and can be told by its Seq.
Subscription Ring::Subscribe() {
  auto q = std::make_shared<base::Chan<RecordPtr>>(kSubscriberQueue);
  {
    std::lock_guard lock(mu_);
    subs_.insert(q);
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  // A weak pointer, so that an open subscription doesn't keep the ring alive. If the ring is gone,
  // cancel still closes the queue.
  std::weak_ptr<Ring> weak = weak_from_this();
  auto cancel = [weak, q, once] {
    if (once->exchange(true)) return;
    if (auto ring = weak.lock()) {
      std::lock_guard lock(ring->mu_);
      ring->subs_.erase(q);
    }
    // The queue is closed only after it has left subs_ under the lock, so add can't send to a
    // closed queue.
    q->Close();
  };
  return Subscription{q, std::move(cancel)};
}

}  // namespace skiffgate::ringlog

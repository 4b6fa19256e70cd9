/*
 * Converts the engine's states, status records and counters to JSON and back, and keeps the live
 * status that callers read or subscribe to. Writers leave out most empty members, and the readers
 * match this by treating an absent or null member as unset and keeping the record's default.
 * Status changes go through Engine::update, which edits the one current record under status_.mu
 * and pushes a copy to each subscriber's one-slot channel. Traffic and drop counters bypass that
 * lock: they are atomics that Stats() gathers on demand.
 */
#include "engine/status.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/gotext.h"
#include "engine/engine.h"

namespace skiffgate::engine {

namespace {

// Indexed by the numeric value of State, so the order must match the enum; both String and
// ParseState rely on it.
constexpr std::array<std::string_view, 6> kStateTexts = {
    "disconnected", "connecting", "connected", "reconnecting", "refused", "stopped"};

// Go's zero time, which an unset time shows as.
constexpr int64_t kZeroTimeUnix = -62135596800;

// Works for any element type with a String() method, which is why the DNS addresses use it as well
// as the prefixes.
template <typename T>
json PrefixList(const std::vector<T>& v) {
  json a = json::array();
  for (const auto& p : v) a.push_back(p.String());
  return a;
}

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that a leap day falls at the year's end. For 2024-01-02, y becomes
  // 2023, era 5, yoe 23, doy 307 and doe 8707, giving 5 * 146097 + 8707 - 719468 = 19724 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits, with no sign or spaces. It checks the length itself, and out is
// written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

base::Error MemberError(std::string_view key, std::string_view what) {
  return base::Errorf("status: {}: {}", key, what);
}

// Readers of optional members: absent is fine, a wrong type is an error.
base::Error ReadU64(const json& j, const char* key, uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_unsigned()) {
    // A non-negative number may still be stored as signed when the JSON value was built in code
    // from an int, so it is accepted. Negative numbers and floating-point values are errors.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(it->get<int64_t>());
      return {};
    }
    return MemberError(key, "not an unsigned integer");
  }
  out = it->get<uint64_t>();
  return {};
}

base::Error ReadString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return MemberError(key, "not a string");
  out = it->get<std::string>();
  return {};
}

base::Error ReadTime(const json& j, const char* key, std::optional<base::WallTime>& out) {
  std::string s;
  // Absent, null, empty and zero-time values all leave out untouched, so an unset Since survives a
  // round trip through AppendJSON.
  RETURN_IF_ERROR(ReadString(j, key, s));
  if (s.empty() || s == "0001-01-01T00:00:00Z") return {};  // Go's zero time: unset
  auto t = ParseTime(s);
  if (!t.ok()) return base::Errorf("status: {}: {}", key, t.error());
  out = *t;
  return {};
}

template <typename T, typename ParseFn>
base::Error ReadList(const json& j, const char* key, std::vector<T>& out, ParseFn parse) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return MemberError(key, "not a list");
  // Collected in a local list and moved at the end, so a bad element leaves out unchanged.
  std::vector<T> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return MemberError(key, "an element is not a string");
    auto r = parse(e.template get<std::string>());
    if (!r.ok()) return base::Errorf("status: {}: {}", key, r.error());
    v.push_back(*r);
  }
  out = std::move(v);
  return {};
}

}  // namespace

std::string String(State s) {
  int v = static_cast<int>(s);
  // The range check covers negative values too, since a State can be cast from any int.
  if (v >= 0 && v < static_cast<int>(kStateTexts.size())) return std::string(kStateTexts[v]);
  return fmt::format("state({})", v);
}

base::Result<State> ParseState(std::string_view text) {
  for (size_t i = 0; i < kStateTexts.size(); i++) {
    if (text == kStateTexts[i]) return static_cast<State>(i);
  }
  return base::Error::New(fmt::format("unknown state {}", base::Quote(text)));
}

std::string FormatTime(base::WallTime t) { return base::FormatRFC3339Nano(t); }

base::Result<base::WallTime> ParseTime(std::string_view s) {
  auto bad = [&] {
    return base::Error::New(fmt::format("bad time {}: not RFC 3339", base::Quote(s)));
  };
  int y, mo, d, h, mi, sec;
  // The order of these tests matters: the size check must precede the direct indexing of s. The
  // shortest accepted form, "2024-01-02T03:04:05Z", has 20 characters.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. Digits after the ninth are
      // consumed but add nothing, which truncates rather than rounds.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Seconds east of UTC, subtracted below: "04:04:05+01:00" has offset 3600 and becomes 03:04:05
    // UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the zone, as in "...05Zjunk", makes the whole time invalid.
  if (pos != s.size()) return bad();
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // system_clock counts nanoseconds in 64 bits: about 1678 to 2262.
  if (secs < -9'000'000'000LL || secs > 9'000'000'000LL) return bad();
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

json ToJSON(const Drops& d) {
  json j = json::object();
  // Zero counters are left out, so a record without drops gives an empty object. The order of
  // these lines is the order in the output, because json is an ordered type.
  if (d.NotOurs) j["not_ours"] = d.NotOurs;
  if (d.Disconnected) j["disconnected"] = d.Disconnected;
  if (d.SessionEnding) j["session_ending"] = d.SessionEnding;
  if (d.Malformed) j["malformed"] = d.Malformed;
  if (d.DeviceWrite) j["device_write"] = d.DeviceWrite;
  return j;
}

json ToJSON(const Stats& s) {
  json j = json::object();
  j["rx_bytes"] = s.RxBytes;
  j["rx_packets"] = s.RxPackets;
  j["tx_bytes"] = s.TxBytes;
  j["tx_packets"] = s.TxPackets;
  j["dropped"] = s.Dropped;
  // Total() can wrap around to 0 while single counters are not zero; the comparison with an empty
  // record still catches that case.
  if (s.Drops.Total() != 0 || s.Drops != Drops{}) j["drops"] = ToJSON(s.Drops);
  if (s.DirectPackets) j["direct_packets"] = s.DirectPackets;
  return j;
}

void AppendJSON(json& j, const Status& s) {
  j["state"] = String(s.State);
  // since is written even when unset. The zero time is formatted from raw seconds because year 1
  // lies outside the range of a WallTime.
  j["since"] = s.Since ? FormatTime(*s.Since) : base::FormatRFC3339Nano(kZeroTimeUnix, 0);
  if (s.Server.IsValid()) j["server"] = s.Server.String();
  if (!s.Interface.empty()) j["interface"] = s.Interface;
  if (!s.Transport.empty()) j["transport"] = s.Transport;
  if (!s.Device.empty()) j["device"] = s.Device;
  if (!s.Addresses.empty()) j["addresses"] = PrefixList(s.Addresses);
  if (!s.Routes.empty()) j["routes"] = PrefixList(s.Routes);
  if (!s.DNS.empty()) j["dns"] = PrefixList(s.DNS);
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (s.NextRetry) j["next_retry"] = FormatTime(*s.NextRetry);
  if (!s.MovedTo.empty()) j["moved_to"] = s.MovedTo;
}

json ToJSON(const Status& s) {
  json j = json::object();
  AppendJSON(j, s);
  return j;
}

base::Result<Drops> ParseDrops(const json& j) {
  if (!j.is_object()) return base::Error::New("status: drops: not an object");
  Drops d;
  RETURN_IF_ERROR(ReadU64(j, "not_ours", d.NotOurs));
  RETURN_IF_ERROR(ReadU64(j, "disconnected", d.Disconnected));
  RETURN_IF_ERROR(ReadU64(j, "session_ending", d.SessionEnding));
  RETURN_IF_ERROR(ReadU64(j, "malformed", d.Malformed));
  RETURN_IF_ERROR(ReadU64(j, "device_write", d.DeviceWrite));
  return d;
}

base::Result<Stats> ParseStats(const json& j) {
  if (!j.is_object()) return base::Error::New("status: stats: not an object");
  Stats s;
  RETURN_IF_ERROR(ReadU64(j, "rx_bytes", s.RxBytes));
  RETURN_IF_ERROR(ReadU64(j, "rx_packets", s.RxPackets));
  RETURN_IF_ERROR(ReadU64(j, "tx_bytes", s.TxBytes));
  RETURN_IF_ERROR(ReadU64(j, "tx_packets", s.TxPackets));
  RETURN_IF_ERROR(ReadU64(j, "dropped", s.Dropped));
  RETURN_IF_ERROR(ReadU64(j, "direct_packets", s.DirectPackets));
  // The nested counters are parsed on their own and not compared with "dropped", which keeps
  // whatever value the input gave.
  if (auto it = j.find("drops"); it != j.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(s.Drops, ParseDrops(*it));
  }
  return s;
}

base::Result<Status> ParseStatus(const json& j) {
  if (!j.is_object()) return base::Error::New("status: not an object");
  Status s;
  std::string text;
  RETURN_IF_ERROR(ReadString(j, "state", text));
  // A missing or empty state keeps the default kDisconnected; any other text must be one of the
  // known names.
  if (!text.empty()) {
    auto st = ParseState(text);
    if (!st.ok()) return base::Errorf("status: state: {}", st.error());
    s.State = *st;
  }
  RETURN_IF_ERROR(ReadTime(j, "since", s.Since));
  // ReadString leaves its target alone when the member is absent, so without this the state text
  // would be parsed as a server address.
  text.clear();
  RETURN_IF_ERROR(ReadString(j, "server", text));
  if (!text.empty()) {
    auto ap = base::ParseAddrPort(text);
    if (!ap.ok()) return base::Errorf("status: server: {}", ap.error());
    s.Server = *ap;
  }
  RETURN_IF_ERROR(ReadString(j, "interface", s.Interface));
  RETURN_IF_ERROR(ReadString(j, "transport", s.Transport));
  RETURN_IF_ERROR(ReadString(j, "device", s.Device));
  RETURN_IF_ERROR(ReadList(j, "addresses", s.Addresses, base::ParsePrefix));
  RETURN_IF_ERROR(ReadList(j, "routes", s.Routes, base::ParsePrefix));
  RETURN_IF_ERROR(ReadList(j, "dns", s.DNS, base::ParseAddr));
  RETURN_IF_ERROR(ReadString(j, "last_error", s.LastError));
  RETURN_IF_ERROR(ReadTime(j, "next_retry", s.NextRetry));
  RETURN_IF_ERROR(ReadString(j, "moved_to", s.MovedTo));
  return s;
}

// --- The engine's status box and counters ---

void Engine::update(const std::function<void(engine::Status&)>& change) {
  // The change callback runs with this lock held, so it must not call Status(), Subscribe() or
  // update(), which take the same mutex.
  std::lock_guard lock(status_.mu);
  State before = status_.cur.State;
  change(status_.cur);
  // Since moves only when the state differs or was never stamped; editing another member keeps the
  // old time. This overwrites whatever Since the callback set after a state change.
  if (status_.cur.State != before || !status_.cur.Since) status_.cur.Since = clock().WallNow();
  if (status_.cur.State != State::kReconnecting) status_.cur.NextRetry.reset();
  // Each channel holds one record. Taking out an unread one first makes room, so a slow subscriber
  // skips old records and finds the newest, and the engine does not wait for it.
  for (auto& q : status_.subs) {
    (void)q->TryRecv();
    (void)q->TrySend(status_.cur);
  }
}

engine::Status Engine::Status() const {
  std::lock_guard lock(status_.mu);
  return status_.cur;
}

// Each counter is loaded separately with relaxed order, so the values may come from slightly
// different moments. Dropped is summed from the loaded copies and therefore agrees with Drops in
// the same result.
engine::Stats Engine::Stats() const {
  engine::Stats s;
  s.RxBytes = stats_.rx.rxBytes.load(std::memory_order_relaxed);
  s.RxPackets = stats_.rx.rxPackets.load(std::memory_order_relaxed);
  s.TxBytes = stats_.tx.txBytes.load(std::memory_order_relaxed);
  s.TxPackets = stats_.tx.txPackets.load(std::memory_order_relaxed);
  s.DirectPackets = stats_.tx.directPackets.load(std::memory_order_relaxed);
  s.Drops.NotOurs = drops_.notOurs.load(std::memory_order_relaxed);
  s.Drops.Disconnected = drops_.disconnected.load(std::memory_order_relaxed);
  s.Drops.SessionEnding = drops_.sessionEnding.load(std::memory_order_relaxed);
  s.Drops.Malformed = drops_.malformed.load(std::memory_order_relaxed);
  s.Drops.DeviceWrite = drops_.deviceWrite.load(std::memory_order_relaxed);
  s.Dropped = s.Drops.Total();
  return s;
}

std::pair<std::shared_ptr<base::Chan<engine::Status>>, std::function<void()>>
Engine::Subscribe() {
  auto q = std::make_shared<base::Chan<engine::Status>>(1);
  {
    std::lock_guard lock(status_.mu);
    // Registering and sending the current record under one lock means that no update can slip in
    // between and be missed or overtaken.
    status_.subs.push_back(q);
    (void)q->TrySend(status_.cur);
  }
  // The cancel function holds only a weak reference, so keeping it does not keep the channel
  // alive. It can be called again without effect, and it removes the channel from the list without
  // closing it. While the channel lives, cancel uses the engine, which must still exist then.
  std::weak_ptr<base::Chan<engine::Status>> weak = q;
  auto cancel = [this, weak] {
    auto q = weak.lock();
    if (!q) return;
    std::lock_guard lock(status_.mu);
    std::erase(status_.subs, q);
  };
  return {q, cancel};
}

}  // namespace skiffgate::engine

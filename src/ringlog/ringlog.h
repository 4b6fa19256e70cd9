#pragma once
// The daemon's recent log records, kept in memory for clients: a Ring of fixed size that numbers
// every record, answers "everything after number n" (the control method "logs") and feeds
// subscribers (the "log" event), and a log handler that sits in front of the daemon's output
// handler, flattens each record's attributes to texts, adds it to the ring and passes the record
// on unchanged.
//
// Thread safety: every operation of Ring may be called from any thread; one mutex guards the
// ring, and offering a record to subscribers never waits, so logging never waits for a reader.
// Records are immutable once added and shared (by shared_ptr) with Since's results and with
// subscribers. Handlers are immutable and may be shared by any number of threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"

namespace skiffgate::ringlog {

// One log record as clients see it.
struct Record {
  uint64_t Seq = 0;               // "seq": 1 for the first record of a ring, then one more each
  base::log::TimePoint Time;      // "time": RFC 3339 with up to nine fractional digits
  base::log::Level Level = base::log::Level::Info;  // "level": "DEBUG", "INFO", "WARN", "ERROR"
  std::string Msg;                // "msg"
  std::map<std::string, std::string> Attrs;  // "attrs": flattened; left out when empty

  bool operator==(const Record&) const = default;
};

using RecordPtr = std::shared_ptr<const Record>;

// The JSON form, members in the order above.
nlohmann::ordered_json ToJSON(const Record& r);
// The inverse; unknown members are ignored, a member of the wrong type is an error naming it.
base::Result<Record> ParseRecord(const nlohmann::ordered_json& j);

// Records that a subscriber's queue holds before further ones are dropped for it.
inline constexpr size_t kSubscriberQueue = 256;

// A subscriber's queue and the operation that ends the subscription: it removes the queue from
// the ring and closes it, so the reader sees the end; calling it again does nothing.
struct Subscription {
  std::shared_ptr<base::Chan<RecordPtr>> queue;
  std::function<void()> cancel;
};

class Ring : public std::enable_shared_from_this<Ring> {
 public:
  // An empty ring with room for `size` records (at least 1).
  static std::shared_ptr<Ring> New(size_t size);

  // A log handler that adds every record to this ring and then hands it to next (which may be
  // null). The handler keeps the ring alive.
  base::log::HandlerPtr Handler(base::log::HandlerPtr next);

  // Every stored record numbered above `after`, oldest first.
  std::vector<RecordPtr> Since(uint64_t after) const;
  // The number given to the newest record; 0 before the first.
  uint64_t Last() const;

  // A queue of the records added from now on. A subscriber that falls 256 records behind loses
  // the later ones until it catches up.
  Subscription Subscribe();

  // Numbers and stores a record and offers it to the subscribers (the handler calls this).
  void add(Record r);

 private:
  explicit Ring(size_t size) : size_(size == 0 ? 1 : size) {}

  const size_t size_;
  mutable std::mutex mu_;
  std::vector<RecordPtr> buf_;  // guarded by mu_; grows to size_, then slots are overwritten
  size_t head_ = 0;             // guarded by mu_; next slot once full, and the oldest record
  uint64_t seq_ = 0;            // guarded by mu_; the number last given out
  std::unordered_set<std::shared_ptr<base::Chan<RecordPtr>>> subs_;  // guarded by mu_
};

}  // namespace skiffgate::ringlog

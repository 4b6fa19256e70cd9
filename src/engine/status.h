#pragma once
// What an engine publishes about itself: its lifecycle State, the Status record that subscribers
// and the control protocol see, and the traffic (Stats) and drop (Drops) counters. The JSON forms
// here are the wire format of the control protocol: member order and the rules for leaving
// members out are part of it.
//
// The records are plain values; copies share nothing. The JSON helpers are pure functions; the
// parsers never throw and report a clear error for input that does not fit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/netip.h"
#include "base/result.h"

namespace skiffgate::engine {

using json = nlohmann::ordered_json;

// The engine's lifecycle state. 0 is the state of an engine whose Run has not started; the engine
// never returns to it.
enum class State : int {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kReconnecting = 3,
  kRefused = 4,
  kStopped = 5,
};

// "disconnected", "connecting", "connected", "reconnecting", "refused", "stopped"; any other
// value gives "state(7)".
std::string String(State s);
// Exactly one of the six texts (case matters); otherwise: unknown state "Connected".
base::Result<State> ParseState(std::string_view text);

// Dropped packets by cause.
struct Drops {
  uint64_t NotOurs = 0;        // a device packet's source is outside the device's prefixes
  uint64_t Disconnected = 0;   // a device packet found no session up
  uint64_t SessionEnding = 0;  // the session's send failed
  uint64_t Malformed = 0;      // no readable IPv4/IPv6 addresses, or the batch reader said so
  uint64_t DeviceWrite = 0;    // the device's batch writer refused a packet or a batch failed

  uint64_t Total() const {
    return NotOurs + Disconnected + SessionEnding + Malformed + DeviceWrite;
  }
  bool operator==(const Drops&) const = default;
};

// Traffic counters since the engine was made.
struct Stats {
  uint64_t RxBytes = 0;    // from the session
  uint64_t RxPackets = 0;
  uint64_t TxBytes = 0;    // into the session
  uint64_t TxPackets = 0;
  uint64_t Dropped = 0;    // the sum of the five drop counters
  engine::Drops Drops;
  uint64_t DirectPackets = 0;  // handed to the direct stack

  bool operator==(const Stats&) const = default;
};

// The published state of an engine.
struct Status {
  engine::State State = engine::State::kDisconnected;
  // When State last changed; unset in the zero record.
  std::optional<base::WallTime> Since;
  // The server endpoint of the current or last attempt; invalid when unset.
  base::AddrPort Server;
  // The physical interface through which the server is reached.
  std::string Interface;
  // "h1", "h2", "h3" (or "auto") while connected.
  std::string Transport;
  // The TUN device's name.
  std::string Device;
  std::vector<base::Prefix> Addresses;
  std::vector<base::Prefix> Routes;
  // The offered plain-DNS servers.
  std::vector<base::Addr> DNS;
  // The text of the error that ended the last attempt.
  std::string LastError;
  // When the next attempt starts; set only while reconnecting.
  std::optional<base::WallTime> NextRetry;
  // The URL the network last moved to.
  std::string MovedTo;

  bool operator==(const Status&) const = default;
};

// JSON forms. Times are RFC 3339 with nanoseconds ("2024-01-02T03:04:05.5Z"); an unset Since is
// Go's zero time "0001-01-01T00:00:00Z". Empty members are left out as the records say.
json ToJSON(const Drops& d);
json ToJSON(const Stats& s);
json ToJSON(const Status& s);
// Adds the members of a Status to an object that already holds others (the control protocol's
// status record embeds them at its own top level).
void AppendJSON(json& obj, const Status& s);

// The inverses. Unknown members are ignored (so a status embedded in a larger record parses);
// a member of the wrong type or with an unreadable value is an error naming the member.
base::Result<Drops> ParseDrops(const json& j);
base::Result<Stats> ParseStats(const json& j);
base::Result<Status> ParseStatus(const json& j);

// RFC 3339 times as the JSON forms write them: FormatTime gives the form with nanoseconds in UTC;
// ParseTime reads any RFC 3339 time with or without a fraction and with "Z" or an offset.
std::string FormatTime(base::WallTime t);
base::Result<base::WallTime> ParseTime(std::string_view text);

}  // namespace skiffgate::engine

#pragma once
// What the app knows about the daemon: the state of the control connection and the last tunnel
// list, status and counters that the daemon sent. Plain values: the model hands out copies, so
// the app reads them on its main thread without any lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/status.h"
#include "ipc/records.h"

namespace skiffgate::gui::model {

// The state of the connection to the daemon.
enum class Conn : int {
  kConnecting = 0,    // no answer yet (the state at start)
  kOnline = 1,        // greeted, subscribed; events flow
  kUnavailable = 2,   // unreachable, not answering, a greeting request failed, or the link ended
  kDenied = 3,        // the daemon refused this user
  kIncompatible = 4,  // the daemon speaks another protocol version
};

// "connecting", "online", "unavailable", "denied", "incompatible"; any other value "conn(7)".
inline std::string String(Conn c) {
  switch (c) {
    case Conn::kConnecting: return "connecting";
    case Conn::kOnline: return "online";
    case Conn::kUnavailable: return "unavailable";
    case Conn::kDenied: return "denied";
    case Conn::kIncompatible: return "incompatible";
  }
  return "conn(" + std::to_string(static_cast<int>(c)) + ")";
}

// A set of bits saying what changed.
using Change = uint32_t;
inline constexpr Change kChangeConn = 1;     // the connection state or its error text
inline constexpr Change kChangeTunnels = 2;  // the tunnel list
inline constexpr Change kChangeStatus = 4;   // the daemon's status
inline constexpr Change kChangeStats = 8;    // the traffic counters
inline constexpr Change kChangeLog = 16;     // the log

// What the app reads. Tunnels, Status and Stats keep their last values when the connection is
// lost; Conn tells whether they are current.
struct State {
  model::Conn Conn = model::Conn::kConnecting;
  // Why the state is not online; empty when online.
  std::string Err;
  // The last tunnel list received; absent until the first one arrives.
  std::optional<std::vector<ipc::TunnelInfo>> Tunnels;
  // The last status received.
  ipc::Status Status;
  // The last counters received; all zero whenever the last status is not "connected".
  engine::Stats Stats;

  bool operator==(const State&) const = default;
};

}  // namespace skiffgate::gui::model

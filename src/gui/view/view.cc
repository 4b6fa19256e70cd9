/*
 * Turns the model's state and the daemon's answers into what the app shows: menus, the manage
 * view, the banner, the tooltip, notifications and log text. It also checks an edited tunnel and
 * produces its configuration text. The functions take their input by const reference or view and
 * return plain values; the one thing kept between calls is a cached locale, so they can be called
 * in any order. A tunnel's status is found by name through statusOf. Details feeds both the tunnel
 * submenus and the manage view, and stateLine feeds Details and Describe, whose result heads the
 * menu, so one wording change shows up in several places.
 */
#include "gui/view/view.h"

#include <locale.h>
#include <time.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/log.h"
#include "base/utf8_internal.h"
#include "conf/conf.h"
#include "gui/i18n/i18n.h"
#include "gui/importer/importer.h"
#include "gui/view/view_internal.h"

namespace skiffgate::gui::view {

using i18n::N;
using i18n::T;
using model::Conn;
using State = engine::State;

namespace internal {
namespace {

// Counts code points the way the decoder steps through them (an invalid byte counts as one).
size_t codePoints(std::string_view s, size_t limit, size_t& bytes) {
  // Stops after limit code points, so a very long text is not scanned to its end. On return, bytes
  // holds the length of the part counted, which is a cut point that does not split a character.
  size_t n = 0;
  bytes = 0;
  while (bytes < s.size() && n < limit) {
    bytes += base::utf8_internal::DecodeRune(s.substr(bytes)).second;
    ++n;
  }
  return n;
}

// The text cut to max code points: when longer, its first max-1 and "…".
std::string ellipsize(std::string_view s, size_t max) {
  // max must be at least 1, since max - 1 is unsigned and would wrap. The callers pass 200 and
  // 127.
  size_t bytes = 0;
  // Counting up to max + 1 is enough to tell "fits" from "too long": with max 200, a text of 200
  // code points counts 200 and is returned whole, one of 5000 stops at 201.
  if (codePoints(s, max + 1, bytes) <= max) return std::string(s);
  // Counts again to replace bytes, which still covers max + 1 code points, with the length of the
  // first max - 1. The "…" then brings the result to exactly max.
  codePoints(s, max - 1, bytes);
  return std::string(s.substr(0, bytes)) + "…";
}

// Created on the first call and kept for the life of the process. A null result means newlocale
// failed, and capitalize then leaves letters outside ASCII as they are.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// Changes the first code point only and copies the rest byte for byte, so names and acronyms later
// in the text keep their case.
std::string capitalize(std::string_view text) {
  if (text.empty()) return "";
  auto [r, width] = base::utf8_internal::DecodeRune(text);
  // A decoding error has width 1 at most, while a genuine U+FFFD in the text takes three bytes.
  // The width test keeps the two apart.
  if (r == base::utf8_internal::kRuneError && width <= 1 &&
      static_cast<unsigned char>(text[0]) >= 0x80) {
    return std::string(text);  // not UTF-8: leave it alone
  }
  // Stays equal to r when the character has no upper-case form here or there is no locale, so the
  // text then comes out unchanged.
  char32_t up = r;
  if (r < 0x80) {
    if (r >= 'a' && r <= 'z') up = r - 'a' + 'A';
  } else if (locale_t loc = utf8Locale()) {
    // Uses the explicit UTF-8 locale because plain towupper follows the process's locale, which
    // under "C" may not map letters such as "é".
    up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  }
  // Built anew rather than changed in place, because the upper-case form may take a different
  // number of bytes.
  std::string out;
  base::utf8_internal::AppendRune(out, up);
  out.append(text.substr(width));
  return out;
}

// Without a line break find gives npos and substr takes the whole text. The 200 limit counts code
// points, not bytes.
std::string firstLine(std::string_view text) {
  return ellipsize(text.substr(0, text.find('\n')), 200);
}

// An unknown transport is shown as received, so a new one still appears, under its raw name.
std::string transportName(std::string_view transport) {
  if (transport == "h1") return "HTTP/1.1";
  if (transport == "h2") return "HTTP/2";
  if (transport == "h3") return "HTTP/3";
  return std::string(transport);
}

// Leaves the error text out: Details and notifyOne add it themselves. The result starts in lower
// case in most states because Describe puts the tunnel's name before it; Details capitalizes it.
std::string stateLine(const ipc::Status& status) {
  switch (status.Engine.State) {
    case State::kConnecting: return T("connecting…");
    case State::kConnected:
      return T("connected ({transport})", "transport", transportName(status.Engine.Transport));
    case State::kReconnecting: return T("reconnecting…");
    case State::kRefused: return T("refused by the server");
    case State::kStopped:
      if (!status.Engine.LastError.empty()) return T("stopped on an error");
      // A stop without an error is an ordinary disconnect, so it shares the final return with the
      // remaining states.
      break;
    default: break;
  }
  return T("Disconnected");
}

}  // namespace internal

using internal::capitalize;
using internal::firstLine;
using internal::stateLine;
using internal::transportName;

namespace {

// localtime_r fills the caller's own buffer; localtime would hand out one shared by all threads.
std::tm localTime(base::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// "2006-01-02 15:04:05" in local time.
std::string dateTime(base::WallTime t) {
  // tm_year counts from 1900 and tm_mon from 0, so January 2006 arrives as 106 and 0 and needs
  // both corrections.
  std::tm tm = localTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "15:04:05" in local time.
std::string timeOfDay(base::WallTime t) {
  std::tm tm = localTime(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Works for any element type that has a String() method, which is how addresses, routes and DNS
// servers share it.
template <typename V>
std::string join(const std::vector<V>& items) {
  std::string out;
  for (const V& v : items) {
    if (!out.empty()) out += ", ";
    out += v.String();
  }
  return out;
}

// The status of the tunnel called name: its element of Active, else the top level when it is
// that tunnel, else none.
const ipc::Status* statusOf(std::string_view name, const ipc::Status& status) {
  // The pointer returned leads into status, so it is valid only as long as that object lives
  // unchanged.
  for (const ipc::Status& s : status.Active) {
    if (s.Tunnel == name) return &s;
  }
  if (status.Tunnel == name) return &status;
  return nullptr;
}

// Reads the tunnel list, not the status. A list that has not arrived yet, or a name that is not in
// it, counts as off.
bool hasAutoconnect(std::string_view name, const model::State& state) {
  if (!state.Tunnels) return false;
  for (const ipc::TunnelInfo& t : *state.Tunnels) {
    if (t.Name == name) return t.Autoconnect;
  }
  return false;
}

// An entry with ActionNone and no tunnel serves as a plain line of text, such as the status line
// or a detail.
Entry item(std::string title, Action action, std::string tunnel = "") {
  Entry e;
  e.Title = std::move(title);
  e.Action = action;
  e.Tunnel = std::move(tunnel);
  return e;
}

Entry separator() {
  Entry e;
  e.Separator = true;
  return e;
}

// active comes from the tunnel list, while the detail lines come from the status, so the two are
// tested separately.
std::vector<Entry> tunnelMenu(const std::string& name, bool active, bool autoconnect,
                              const std::string& d, const model::State& state) {
  std::vector<Entry> out;
  out.push_back(active ? item(T("Disconnect"), ActionDisconnect, name)
                       : item(T("Connect"), ActionToggle, name));
  const ipc::Status* st = statusOf(name, state.Status);
  // The same condition under which Details gives more than its single "Inactive" line; without it
  // each idle tunnel's submenu would carry that line.
  if (state.Conn == Conn::kOnline && st != nullptr && st->Engine.State != State::kDisconnected) {
    out.push_back(separator());
    for (const Detail& det : Details(name, state)) {
      out.push_back(item(T("{label}: {value}", "label", det.Label, "value", det.Value),
                         ActionNone));
    }
  }
  out.push_back(separator());
  out.push_back(item(T("Edit…"), ActionEdit, name));
  out.push_back(item(T("Export…"), ActionExport, name));
  Entry del = item(T("Delete…"), ActionDelete, name);
  // An active tunnel has to be disconnected before it can be deleted. ManageTunnels applies the
  // same rule to DeleteEnabled.
  del.Disabled = active;
  out.push_back(std::move(del));
  Entry autoEntry =
      item(T("Connect When the {daemon} Starts", "daemon", d), ActionAutoconnect, name);
  autoEntry.Checked = autoconnect;
  out.push_back(std::move(autoEntry));
  return out;
}

// Compares two statuses of one tunnel and returns {} when there is nothing to announce; Notify
// looks for a non-zero Level. Level is 1 for ordinary news, 2 for a lost connection and 3 for a
// refusal or a stop on an error.
Notification notifyOne(const ipc::Status& previous, const ipc::Status& next) {
  const State was = previous.Engine.State;
  const State now = next.Engine.State;
  // For a tunnel not seen before, Notify passes an empty status. Its name differs from next's, so
  // the tunnel gets past this test even if the states are equal.
  if (was == now && previous.Tunnel == next.Tunnel) return {};
  const std::string& tunnel = next.Tunnel;
  switch (now) {
    case State::kConnected:
      // Pairs with the "Connection lost" message: connected, reconnecting, connected gives
      // "Connection lost" and then "Reconnected", not a second "Connected".
      if (was == State::kReconnecting) {
        return {1, T("Reconnected"), T("{tunnel} is connected again.", "tunnel", tunnel)};
      }
      return {1, T("Connected"),
              T("{tunnel} is connected over {transport}.", "tunnel", tunnel, "transport",
                transportName(next.Engine.Transport))};
    case State::kReconnecting:
      // Only the step from connected is a loss. A tunnel that goes from connecting to reconnecting
      // had no connection to lose, so nothing is said.
      if (was == State::kConnected) {
        return {2, T("Connection lost"),
                T("{tunnel} lost its connection; traffic is held until it reconnects.", "tunnel",
                  tunnel)};
      }
      return {};
    case State::kRefused:
      return {3, T("Refused"),
              T("{tunnel}: the server refused the client or password, or the URL is wrong.",
                "tunnel", tunnel)};
    case State::kStopped:
      // An error is reported whatever the state before it, so a first attempt that fails is
      // announced too.
      if (!next.Engine.LastError.empty()) {
        return {3, T("Stopped"),
                T("{tunnel}: {error}", "tunnel", tunnel, "error",
                  firstLine(next.Engine.LastError))};
      }
      // A stop without an error is news only if the tunnel had been up; connecting followed by
      // stopped stays silent.
      if (was == State::kConnected || was == State::kReconnecting) {
        return {1, T("Disconnected"), T("{tunnel} is disconnected.", "tunnel", tunnel)};
      }
      return {};
    default: return {};
  }
}

// The statuses by tunnel name, in the order they are met (the top level first).
std::vector<std::pair<std::string, const ipc::Status*>> indexByTunnel(const ipc::Status& s) {
  // The pointers lead into s, which must outlive the result. A vector with a linear search keeps
  // the order of first appearance, which decides the notification Notify picks.
  std::vector<std::pair<std::string, const ipc::Status*>> out;
  auto put = [&](const ipc::Status& st) {
    for (auto& [name, ptr] : out) {
      // A later status replaces the earlier one but keeps its place, so an element of Active wins
      // over the top level, as in statusOf. Top level "a" with Active "b", "a" gives "a" (from
      // Active), then "b".
      if (name == st.Tunnel) {
        ptr = &st;
        return;
      }
    }
    out.emplace_back(st.Tunnel, &st);
  };
  // A top level without a name describes no tunnel and is left out.
  if (!s.Tunnel.empty()) put(s);
  for (const ipc::Status& a : s.Active) put(a);
  return out;
}

}  // namespace

// A value outside the enum falls through to the last line and is shown by number, such as
// "state(9)".
std::string StateName(engine::State state) {
  switch (state) {
    case State::kDisconnected: return T("disconnected");
    case State::kConnecting: return T("connecting");
    case State::kConnected: return T("connected");
    case State::kReconnecting: return T("reconnecting");
    case State::kRefused: return T("refused");
    case State::kStopped: return T("stopped");
  }
  return fmt::format("state({})", static_cast<int>(state));
}

// Uses steps of 1024 and one decimal: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives
// "1.0 MiB".
std::string FormatBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  uint64_t div = 1024;
  int index = 0;
  // Stops at the largest unit not above n. Even the largest uint64_t ends with div at 2^60 and
  // index 5, the "E", so neither div overflows nor the letters run out.
  while (n / div >= 1024) {
    div *= 1024;
    ++index;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[index]);
}

// The total is printed as given, not added up from the reasons. In English, a total of 3 with
// NotOurs 2 and Malformed 1 reads "3 packets (2 with a source not the tunnel's, 1 malformed)".
std::string DropsText(uint64_t total, const engine::Drops& drops) {
  std::string out = N(static_cast<int64_t>(total), "{n} packet", "{n} packets");
  std::vector<std::string> parts;
  auto part = [&](uint64_t n, std::string text) {
    if (n != 0) parts.push_back(std::move(text));
  };
  part(drops.NotOurs, T("{n} with a source not the tunnel's", "n", drops.NotOurs));
  part(drops.Disconnected, T("{n} while disconnected", "n", drops.Disconnected));
  part(drops.SessionEnding, T("{n} as the session ended", "n", drops.SessionEnding));
  part(drops.Malformed, T("{n} malformed", "n", drops.Malformed));
  part(drops.DeviceWrite, T("{n} the device could not take", "n", drops.DeviceWrite));
  // With no reason counted, the total stands alone instead of being followed by empty brackets.
  if (parts.empty()) return out;
  out += " (";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out + ")";
}

// A filled With names another tunnel whose route overlaps. An empty one means that Other is a
// local network, reached through Interface.
std::string ConflictText(const ipc::Conflict& c) {
  if (!c.With.empty()) {
    return T("{route} overlaps {tunnel}'s {other}", "route", c.Route.String(), "tunnel", c.With,
             "other", c.Other.String());
  }
  return T("{route} overlaps the local network {network} ({interface})", "route",
           c.Route.String(), "network", c.Other.String(), "interface", c.Interface);
}

std::vector<Detail> Details(std::string_view name, const model::State& state) {
  const ipc::Status* st = statusOf(name, state.Status);
  // State keeps its last status when the connection is lost, so Conn must be tested as well;
  // otherwise an old status would be shown as current.
  if (state.Conn != Conn::kOnline || st == nullptr ||
      st->Engine.State == State::kDisconnected) {
    return {{T("Status"), T("Inactive")}};
  }
  const engine::Status& e = st->Engine;
  std::vector<Detail> out;
  out.push_back({T("Status"), capitalize(stateLine(*st))});
  if (e.Since) out.push_back({T("Since"), dateTime(*e.Since)});
  // Ends the list here for a tunnel that is not running, so that any addresses, routes or server
  // still in its status are not shown as if in use.
  if (e.State == State::kRefused || e.State == State::kStopped) {
    if (!e.LastError.empty()) out.push_back({T("Error"), firstLine(e.LastError)});
    return out;
  }
  if (e.Server.IsValid()) {
    std::string server = e.Server.String();
    if (!e.Interface.empty()) {
      server = T("{server} via {interface}", "server", server, "interface", e.Interface);
    }
    out.push_back({T("Server"), server});
  }
  // The error and the time of the next try matter only while retrying. In other running states a
  // leftover LastError is not shown.
  if (e.State == State::kReconnecting) {
    if (!e.LastError.empty()) out.push_back({T("Last error"), firstLine(e.LastError)});
    if (e.NextRetry) out.push_back({T("Next try"), timeOfDay(*e.NextRetry)});
  }
  if (!e.Addresses.empty()) out.push_back({T("Addresses"), join(e.Addresses)});
  if (!e.Routes.empty()) out.push_back({T("Routes"), join(e.Routes)});
  if (!e.DNS.empty()) out.push_back({T("DNS (offered)"), join(e.DNS)});
  // Conflicts are joined with "; " to keep them apart from the commas that join uses in the other
  // lines.
  if (!st->Conflicts.empty()) {
    std::string text;
    for (const ipc::Conflict& c : st->Conflicts) {
      if (!text.empty()) text += "; ";
      text += ConflictText(c);
    }
    out.push_back({T("Route conflicts"), text});
  }
  // Counters are shown only while connected; a reconnecting tunnel has no Transfer line.
  if (e.State == State::kConnected) {
    out.push_back({T("Transfer"), T("{received} received, {sent} sent", "received",
                                    FormatBytes(state.Stats.RxBytes), "sent",
                                    FormatBytes(state.Stats.TxBytes))});
    if (state.Stats.Dropped != 0) {
      out.push_back({T("Dropped"), DropsText(state.Stats.Dropped, state.Stats.Drops)});
    }
  }
  return out;
}

// Builds rows first, then the selection, then the texts and enabled flags that depend on the
// selected row.
ManageView ManageTunnels(std::string_view selected, const model::State& state) {
  ManageView v;
  const bool online = state.Conn == Conn::kOnline;
  // The last tunnel list survives a lost connection, so without the online test old rows would
  // stay on view and could be acted on.
  if (online && state.Tunnels) {
    for (const ipc::TunnelInfo& t : *state.Tunnels) {
      Row row{t.Name, t.Active, ""};
      const ipc::Status* st = statusOf(t.Name, state.Status);
      // An inactive tunnel's state text stays empty, even if a status for it exists.
      if (t.Active && st != nullptr) row.State = StateName(st->Engine.State);
      v.Rows.push_back(std::move(row));
    }
  }
  // The selection is carried by name, not by index, so it stays on the same tunnel when rows are
  // added or removed. If that tunnel is gone, the first row is taken.
  for (size_t i = 0; i < v.Rows.size(); ++i) {
    if (v.Rows[i].Name == selected) {
      v.Selected = static_cast<int>(i);
      break;
    }
  }
  if (v.Selected < 0 && !v.Rows.empty()) v.Selected = 0;

  // Points into v.Rows, so no row may be added after this line.
  const Row* sel = v.Selected >= 0 ? &v.Rows[v.Selected] : nullptr;
  if (sel != nullptr) {
    for (const Detail& d : Details(sel->Name, state)) {
      v.Details.push_back(T("{label}: {value}", "label", d.Label, "value", d.Value));
    }
  } else if (online) {
    v.Details.push_back(T("No tunnels yet: add one, or import a configuration file."));
  }
  v.ConnectTitle = sel != nullptr && sel->Active ? T("Disconnect") : T("Connect");
  // Offline there are no rows, so sel is null and these switch off without a separate test of the
  // connection.
  v.ConnectEnabled = v.EditEnabled = v.ExportEnabled = v.AutoEnabled = sel != nullptr;
  v.DeleteEnabled = sel != nullptr && !sel->Active;
  // Adding and importing need no selected tunnel, only a daemon to talk to, so they work with an
  // empty list.
  v.AddEnabled = v.ImportEnabled = online;
  v.AutoChecked = sel != nullptr && hasAutoconnect(sel->Name, state);
  return v;
}

// The texts for "not running" and "denied" come ready from the caller. Err is shown only for a
// version mismatch, and the online state gives an empty result.
BannerText Banner(std::string_view daemon, std::string_view notRunning, std::string_view denied,
                  std::string_view hint, const model::State& state) {
  switch (state.Conn) {
    case Conn::kConnecting:
      return {T("Looking for the Skiffgate {daemon}…", "daemon", daemon), false};
    case Conn::kUnavailable: return {std::string(notRunning), true};
    case Conn::kDenied: return {std::string(denied), false};
    case Conn::kIncompatible:
      return {T("This app and the Skiffgate {daemon} are different versions: {error}. {hint}",
                "daemon", daemon, "error", state.Err, "hint", hint),
              true};
    case Conn::kOnline: break;
  }
  return {};
}

// In every state but online it returns early with Icon and Tunnel at their defaults, so the last
// status of a lost connection does not colour the result.
Description Describe(std::string_view daemon, const model::State& state) {
  Description d;
  switch (state.Conn) {
    case Conn::kConnecting:
      d.Tooltip = T("Skiffgate: looking for the {daemon}", "daemon", daemon);
      d.Status = T("Looking for the Skiffgate {daemon}…", "daemon", daemon);
      return d;
    case Conn::kUnavailable:
      d.Tooltip = T("Skiffgate: the {daemon} is not running", "daemon", daemon);
      d.Status = T("The Skiffgate {daemon} is not running", "daemon", daemon);
      return d;
    case Conn::kDenied:
      d.Tooltip = T("Skiffgate: access denied");
      d.Status = T("You may not use the Skiffgate {daemon}", "daemon", daemon);
      return d;
    case Conn::kIncompatible:
      d.Tooltip = T("Skiffgate: {daemon} version mismatch", "daemon", daemon);
      d.Status = T("The Skiffgate {daemon} is a different version", "daemon", daemon);
      return d;
    case Conn::kOnline: break;
  }
  const ipc::Status& st = state.Status;
  switch (st.Engine.State) {
    case State::kConnecting:
    case State::kReconnecting: d.Icon = Icon::kConnecting; break;
    case State::kConnected: d.Icon = Icon::kConnected; break;
    case State::kRefused: d.Icon = Icon::kFailed; break;
    // A stop on an error counts as a failure and a plain stop as idle, the same split that
    // stateLine makes.
    case State::kStopped:
      d.Icon = st.Engine.LastError.empty() ? Icon::kIdle : Icon::kFailed;
      break;
    default: d.Icon = Icon::kIdle; break;
  }
  if (d.Icon == Icon::kConnecting || d.Icon == Icon::kConnected) d.Tunnel = st.Tunnel;
  std::string line = stateLine(st);
  // An idle line has no tunnel's name in front, so it reads just "Disconnected"; otherwise it
  // reads like "home: connected (HTTP/3)".
  if (d.Icon != Icon::kIdle) line = T("{tunnel}: {state}", "tunnel", st.Tunnel, "state", line);
  // The top-level status already speaks for one tunnel, hence size - 1: three active tunnels give
  // "(and 2 more)".
  if (st.Active.size() > 1) {
    line = T("{status} (and {n} more)", "status", line, "n", st.Active.size() - 1);
  }
  d.Status = line;
  // Only the tooltip is cut to 127 code points, prefix included. Status keeps the full line.
  d.Tooltip = internal::ellipsize(T("Skiffgate: {status}", "status", line), 127);
  return d;
}

// The middle part depends on the connection; the manage, log, login, about and quit entries are
// there in every state, so the app can still be used without a daemon.
std::vector<Entry> Menu(const model::State& state, const MenuOptions& options) {
  // The menu writes the daemon's word capitalised everywhere, the status line included.
  const std::string d = capitalize(options.Daemon);
  std::vector<Entry> out;
  out.push_back(item(Describe(d, state).Status, ActionNone));
  switch (state.Conn) {
    case Conn::kOnline: {
      // Online, an update is offered only for Install 2, while the other states below test just
      // for zero or not.
      if (options.Install == 2) out.push_back(item(T("Update the {daemon}…", "daemon", d), ActionInstall));
      out.push_back(separator());
      // A list that has not arrived and an empty one look the same to the user.
      if (!state.Tunnels || state.Tunnels->empty()) {
        out.push_back(item(T("No tunnels yet"), ActionNone));
      } else {
        for (const ipc::TunnelInfo& t : *state.Tunnels) {
          // The tunnel's own entry does nothing itself; the actions sit in its children.
          Entry e = item(t.Name, ActionNone);
          e.Checked = t.Active;
          e.Children = tunnelMenu(t.Name, t.Active, t.Autoconnect, d, state);
          out.push_back(std::move(e));
        }
      }
      out.push_back(separator());
      out.push_back(item(T("Add Tunnel…"), ActionAdd));
      out.push_back(item(T("Import Tunnels…"), ActionImport));
      break;
    }
    case Conn::kUnavailable:
      out.push_back(item(options.Install != 0 ? T("Reinstall the {daemon}…", "daemon", d)
                                              : T("Install the {daemon}…", "daemon", d),
                         ActionInstall));
      out.push_back(item(T("Try Again"), ActionRetry));
      break;
    case Conn::kDenied:
      if (!options.DeniedNote.empty()) out.push_back(item(options.DeniedNote, ActionNone));
      break;
    case Conn::kIncompatible:
      out.push_back(item(options.Install != 0 ? T("Update the {daemon}…", "daemon", d)
                                              : T("Install the {daemon}…", "daemon", d),
                         ActionInstall));
      break;
    case Conn::kConnecting: break;
  }
  out.push_back(item(T("Manage Tunnels…"), ActionManage));
  out.push_back(item(T("Show Log…"), ActionShowLog));
  if (options.Install != 0) {
    out.push_back(item(T("Uninstall the {daemon}…", "daemon", d), ActionUninstall));
  }
  out.push_back(separator());
  Entry login = item(options.LoginTitle, ActionStartAtLogin);
  login.Checked = options.LoginOn;
  out.push_back(std::move(login));
  out.push_back(item(T("About Skiffgate"), ActionAbout));
  out.push_back(item(options.QuitTitle, ActionQuit));
  return out;
}

// Returns at most one notification, the first found. New route conflicts of all tunnels are looked
// at before any move or change of state. Only tunnels present in next are examined.
Notification Notify(const ipc::Status& previous, const ipc::Status& next) {
  const auto before = indexByTunnel(previous);
  const auto after = indexByTunnel(next);
  auto previousOf = [&](const std::string& name) -> const ipc::Status* {
    for (const auto& [n, st] : before) {
      if (n == name) return st;
    }
    return nullptr;
  };
  for (const auto& [name, st] : after) {
    const ipc::Status* was = previousOf(name);
    for (const ipc::Conflict& c : st->Conflicts) {
      // Conflicts are compared by value, so one that is repeated in each new status is announced
      // only once, while a second conflict on the same tunnel is still news.
      bool known = was != nullptr &&
                   std::find(was->Conflicts.begin(), was->Conflicts.end(), c) != was->Conflicts.end();
      if (!known) {
        return {2, T("Routes overlap"),
                T("{tunnel}: {conflict}", "tunnel", name, "conflict", ConflictText(c))};
      }
    }
  }
  const ipc::Status empty;
  for (const auto& [name, st] : after) {
    const ipc::Status* was = previousOf(name);
    // A tunnel without an earlier status is compared with an empty URL, so its move is announced
    // at once. The same URL in the next status is then silent.
    if (!st->Engine.MovedTo.empty() &&
        st->Engine.MovedTo != (was != nullptr ? was->Engine.MovedTo : std::string())) {
      return {1, T("Tunnel moved"),
              T("{tunnel} moved to {url}; the tunnel now uses it.", "tunnel", name, "url",
                st->Engine.MovedTo)};
    }
    Notification n = notifyOne(was != nullptr ? *was : empty, *st);
    if (n.Level != 0) return n;
  }
  return {};
}

// An error that ipc::AsError recognises is shown by its Message alone; any other error by its full
// text.
std::string Message(const base::Error& err) {
  if (auto e = ipc::AsError(err)) return e->Message;
  return err.text();
}

// A failure is returned as text in brackets, so the caller can show the result in the same place
// either way.
std::string ConfigText(const base::Result<ipc::GetResult>& result) {
  if (!result.ok()) return "(" + Message(result.error()) + ")";
  std::string text = result->Text;
  if (!result->HasPassword) return text;
  constexpr std::string_view kClient = "Client = ";
  // The note goes in as a comment line just before the first "Client = ". If the text has none, it
  // is returned without the note.
  size_t at = text.find(kClient);
  if (at == std::string::npos) return text;
  text.insert(at, "# " + T("the password is stored and not shown") + "\n");
  return text;
}

// Each detail becomes a "# " comment line above the configuration. The blank line between them
// appears only when both parts exist.
std::string ConfigView(const std::vector<std::string>& details, std::string_view text) {
  std::string out;
  for (const std::string& line : details) out += "# " + line + "\n";
  if (!details.empty() && !text.empty()) out += "\n";
  out.append(text);
  return out;
}

// Gives the message followed by " key=value" for each attribute. An empty value is not quoted and
// leaves "key=".
std::string LogText(const ringlog::Record& record) {
  std::string out = record.Msg;
  for (const auto& [key, value] : record.Attrs) {  // a std::map: keys in byte order
    out += ' ';
    out += key;
    out += '=';
    // Control characters are quoted too, so that a value with a line break cannot start a
    // line of its own in the saved log.
    bool quote = std::any_of(value.begin(), value.end(), [](char ch) {
      // char may be signed; without the cast, bytes from 0x80 up would be negative, pass the c <
      // 0x20 test, and get all UTF-8 text quoted.
      auto c = static_cast<unsigned char>(ch);
      return c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f;
    });
    out += quote ? base::Quote(value) : value;
  }
  return out;
}

// Every record ends with a line break, the last one included, so blocks of lines can be appended
// to each other.
std::string LogLines(const std::vector<ringlog::Record>& records) {
  std::string out;
  for (const ringlog::Record& r : records) {
    out += fmt::format("{}  {}  {}\n", dateTime(r.Time), base::log::LevelString(r.Level),
                       LogText(r));
  }
  return out;
}

namespace {

// A fixed ASCII set, independent of the locale. std::isspace would also be undefined for a
// negative char, as UTF-8 bytes can be.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, not a copy, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Checks the name, then the text, then the password, and returns the first error found. The result
// holds the text written out again from the parsed configuration, not the text as typed.
base::Result<Edit> Prepare(std::string_view name, std::string_view text, std::string_view password,
                           bool isNew) {
  std::string_view trimmed = trim(name);
  // The name is tested after trimming, so " home " is accepted and stored as "home".
  if (!conf::ValidName(trimmed)) {
    return base::Error::New(T("the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -"));
  }
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a '\r' only when a '\n' follows: "a\r\nb" becomes "a\nb". A lone '\r' stays in the
    // text for the check below.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  ASSIGN_OR_RETURN(conf::Config cfg, importer::Check(lf));
  // An empty password field leaves whatever the text itself gave, so an edit does not clear a
  // password by leaving the field blank.
  if (!password.empty()) {
    // Refused rather than trimmed like the name: silently changing a password would store
    // something other than what the user typed.
    if (trim(password).size() != password.size()) {
      return base::Error::New(T("the password must not start or end with spaces"));
    }
    cfg.Password = std::string(password);
    // A line break would smuggle further lines into the canonical text.
    if (base::Error err = cfg.Validate()) return err;
  }
  // Tested last because the password may come from the field or from the text. An existing tunnel
  // may go without one here.
  if (isNew && cfg.Password.empty()) return base::Error::New(T("enter the password"));
  // The name from the form replaces any name that the parsed configuration holds, before the text
  // is written out.
  cfg.Name = std::string(trimmed);
  return Edit{std::string(trimmed), cfg.Text()};
}

}  // namespace skiffgate::gui::view

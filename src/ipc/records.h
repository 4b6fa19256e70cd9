#pragma once
// The records of the control protocol and their JSON forms: the request and message lines, the
// protocol's Error with its string codes, the peer's credentials, every method's parameters and
// results, and the daemon's status record. Member order and the rules for leaving members out
// are the wire format.
//
// Records are plain values. Encoding never fails (text that is not valid UTF-8 is written with
// U+FFFD in its place); decoding never throws: a member of the wrong type is an error naming it,
// and the strict form (parameters) refuses members that the record does not have.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gotext.h"
#include "base/netip.h"
#include "base/result.h"
#include "engine/status.h"

namespace skiffgate::ipc {

using json = nlohmann::ordered_json;

// The protocol version that "hello" reports.
inline constexpr int kVersion = 4;

// Error codes.
inline constexpr std::string_view kDenied = "denied";      // the peer may not control the daemon
inline constexpr std::string_view kInvalid = "invalid";    // bad parameters or request
inline constexpr std::string_view kMethod = "method";      // unknown method
inline constexpr std::string_view kNotFound = "notfound";  // the named tunnel does not exist
inline constexpr std::string_view kExists = "exists";      // a tunnel with that name exists
inline constexpr std::string_view kBusy = "busy";          // conflicts with the tunnel's activity
inline constexpr std::string_view kInternal = "internal";  // anything else

// The protocol's error record; its text is "code: message".
struct Error {
  std::string Code;
  std::string Message;

  std::string Text() const { return Code + ": " + Message; }
  bool operator==(const Error&) const = default;
};

// A base::Error that carries a protocol Error: its text is "code: message", and callers find the
// code through any number of wrappings with IsCode and AsError.
base::Error NewError(std::string_view code, std::string message);
template <typename... Args>
base::Error Errorf(std::string_view code, fmt::format_string<Args...> f, Args&&... args) {
  return NewError(code, fmt::format(f, std::forward<Args>(args)...));
}
// The protocol Error that err is or wraps (the outermost one), if any.
std::optional<Error> AsError(const base::Error& err);
// Whether err is or wraps a protocol Error with this code.
bool IsCode(const base::Error& err, std::string_view code);

// A request line (client to daemon).
struct Request {
  uint64_t ID = 0;             // "id": not 0, unique per connection
  std::string Method;          // "method": not empty
  std::optional<json> Params;  // "params": left out when absent
};

// Every line from the daemon: a response ({"id","result"} or {"id","error"}), an event
// ({"event","data"}), or a connection-level error ({"error"} without id).
struct Message {
  uint64_t ID = 0;                  // "id", left out when 0
  std::optional<json> Result;       // "result", left out when absent
  std::optional<ipc::Error> Error;  // "error", left out when absent
  std::string Event;                // "event", left out when empty
  std::optional<json> Data;         // "data", left out when absent
};

// An event line as the client delivers it.
struct Event {
  std::string Name;  // "event"
  json Data;         // "data"
};

json ToJSON(const Request& r);
json ToJSON(const Message& m);
json ToJSON(const Error& e);
// A request line: a JSON object with "id", "method" and "params" only.
base::Result<Request> DecodeRequest(std::string_view line);
// A message line; members it does not know are ignored.
base::Result<Message> DecodeMessage(std::string_view line);
// Parses a JSON text without throwing; the error is the parser's message. Documents nested
// deeper than 1000 levels are refused.
base::Result<json> ParseJSON(std::string_view text);
// The compact text of a JSON value (invalid UTF-8 becomes U+FFFD).
std::string Dump(const json& j);

// The credentials of the connected process. On Linux only PID, UID and GIDs are filled.
struct Peer {
  int64_t PID = 0;              // "pid", left out when 0
  int64_t UID = 0;              // "uid"
  std::vector<int64_t> GIDs;    // "gids", left out when empty; at most 16
  std::string SID;              // "sid", left out when empty
  std::vector<std::string> Groups;  // "groups", left out when empty
  bool Admin = false;           // "admin", left out when false
  bool operator==(const Peer&) const = default;
};

// Parameters and results of the methods.
struct HelloResult {
  int64_t Version = 0;  // "version"
  bool operator==(const HelloResult&) const = default;
};
struct NameParams {
  std::string Name;
  bool operator==(const NameParams&) const = default;
};
struct PutParams {
  std::string Name;
  std::string Text;
  bool Create = false;  // left out when false
  bool operator==(const PutParams&) const = default;
};
struct RenameParams {
  std::string Name;
  std::string NewName;  // "new_name"
  bool operator==(const RenameParams&) const = default;
};
struct AutoconnectParams {
  std::string Name;
  bool Off = false;  // left out when false
  bool operator==(const AutoconnectParams&) const = default;
};
struct LogsParams {
  uint64_t Since = 0;
  bool operator==(const LogsParams&) const = default;
};
struct GetResult {
  std::string Name;
  std::string Text;
  bool HasPassword = false;  // "has_password", always present
  bool operator==(const GetResult&) const = default;
};
struct TunnelInfo {
  std::string Name;
  bool Active = false;       // left out when false
  bool Autoconnect = false;  // left out when false
  bool operator==(const TunnelInfo&) const = default;
};
struct RulesPutParams {
  std::string Name;
  std::string Text;
  bool operator==(const RulesPutParams&) const = default;
};
struct RulesPutResult {
  std::vector<std::string> Warnings;  // left out when empty
  bool operator==(const RulesPutResult&) const = default;
};
struct RulesEnableParams {
  std::string Name;
  bool Off = false;  // left out when false
  bool operator==(const RulesEnableParams&) const = default;
};
struct RulesLoadParams {
  std::string Name;
  std::string URL;     // "url", left out when empty
  std::string Text;    // left out when empty
  std::string Action;  // left out when empty
  bool Rules = false;  // left out when false
  bool operator==(const RulesLoadParams&) const = default;
};
struct RulesLoadResult {
  int64_t Added = 0;
  bool operator==(const RulesLoadResult&) const = default;
};
struct RulesModeParams {
  std::string Mode;
  bool operator==(const RulesModeParams&) const = default;
};
struct RulesResult {
  std::string Name;
  std::string Text;
  bool Enabled = false;  // always present
  std::string Mode;      // always present
  bool operator==(const RulesResult&) const = default;
};

// A route of one tunnel that overlaps another tunnel's route or the local network.
struct Conflict {
  base::Prefix Route;     // "route": the tunnel's own route
  std::string With;       // "with": the other tunnel; empty for the local network
  base::Prefix Other;     // "other": the other tunnel's route, or the local network
  std::string Interface;  // "interface": the local network's interface
  bool operator==(const Conflict&) const = default;
};

// The daemon's status: the current tunnel's name and engine status at the top level, every
// running tunnel's status, and the route conflicts.
struct Status {
  std::string Tunnel;              // "tunnel", left out when empty
  engine::Status Engine;           // its members directly in the same object
  std::vector<Status> Active;      // "active", left out when empty
  std::vector<Conflict> Conflicts; // "conflicts", left out when empty
  bool operator==(const Status&) const = default;
};

json ToJSON(const Conflict& c);
json ToJSON(const Status& s);
base::Result<Conflict> ParseConflict(const json& j);
base::Result<Status> ParseStatus(const json& j);

// ---- generic record codec ----------------------------------------------------------------------

namespace records_internal {

template <typename T, typename M>
struct Field {
  const char* key;
  M T::*member;
  bool omitEmpty;
};
template <typename T, typename M>
constexpr Field<T, M> F(const char* key, M T::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

// The members of each flat record, in wire order.
template <typename T>
struct Fields;
#define SKIFF_IPC_FIELDS(T, ...)                                          \
  template <>                                                             \
  struct Fields<T> {                                                      \
    static constexpr auto value = std::make_tuple(__VA_ARGS__);           \
    static constexpr const char* name = #T;                               \
  }
SKIFF_IPC_FIELDS(Peer, F("pid", &Peer::PID, true), F("uid", &Peer::UID), F("gids", &Peer::GIDs, true),
                 F("sid", &Peer::SID, true), F("groups", &Peer::Groups, true),
                 F("admin", &Peer::Admin, true));
SKIFF_IPC_FIELDS(HelloResult, F("version", &HelloResult::Version));
SKIFF_IPC_FIELDS(NameParams, F("name", &NameParams::Name));
SKIFF_IPC_FIELDS(PutParams, F("name", &PutParams::Name), F("text", &PutParams::Text),
                 F("create", &PutParams::Create, true));
SKIFF_IPC_FIELDS(RenameParams, F("name", &RenameParams::Name),
                 F("new_name", &RenameParams::NewName));
SKIFF_IPC_FIELDS(AutoconnectParams, F("name", &AutoconnectParams::Name),
                 F("off", &AutoconnectParams::Off, true));
SKIFF_IPC_FIELDS(LogsParams, F("since", &LogsParams::Since));
SKIFF_IPC_FIELDS(GetResult, F("name", &GetResult::Name), F("text", &GetResult::Text),
                 F("has_password", &GetResult::HasPassword));
SKIFF_IPC_FIELDS(TunnelInfo, F("name", &TunnelInfo::Name), F("active", &TunnelInfo::Active, true),
                 F("autoconnect", &TunnelInfo::Autoconnect, true));
SKIFF_IPC_FIELDS(RulesPutParams, F("name", &RulesPutParams::Name),
                 F("text", &RulesPutParams::Text));
SKIFF_IPC_FIELDS(RulesPutResult, F("warnings", &RulesPutResult::Warnings, true));
SKIFF_IPC_FIELDS(RulesEnableParams, F("name", &RulesEnableParams::Name),
                 F("off", &RulesEnableParams::Off, true));
SKIFF_IPC_FIELDS(RulesLoadParams, F("name", &RulesLoadParams::Name),
                 F("url", &RulesLoadParams::URL, true), F("text", &RulesLoadParams::Text, true),
                 F("action", &RulesLoadParams::Action, true),
                 F("rules", &RulesLoadParams::Rules, true));
SKIFF_IPC_FIELDS(RulesLoadResult, F("added", &RulesLoadResult::Added));
SKIFF_IPC_FIELDS(RulesModeParams, F("mode", &RulesModeParams::Mode));
SKIFF_IPC_FIELDS(RulesResult, F("name", &RulesResult::Name), F("text", &RulesResult::Text),
                 F("enabled", &RulesResult::Enabled), F("mode", &RulesResult::Mode));
#undef SKIFF_IPC_FIELDS

template <typename T>
concept FlatRecord = requires { Fields<T>::value; };

// One member's value: to JSON, empty test, and from JSON (an error names the JSON type found).
inline json encode(const std::string& v) { return v; }
inline json encode(bool v) { return v; }
inline json encode(int64_t v) { return v; }
inline json encode(uint64_t v) { return v; }
template <typename E>
json encode(const std::vector<E>& v) {
  json a = json::array();
  for (const E& e : v) a.push_back(encode(e));
  return a;
}
inline bool empty(const std::string& v) { return v.empty(); }
inline bool empty(bool v) { return !v; }
inline bool empty(int64_t v) { return v == 0; }
inline bool empty(uint64_t v) { return v == 0; }
template <typename E>
bool empty(const std::vector<E>& v) {
  return v.empty();
}
bool decode(const json& j, std::string& out);
bool decode(const json& j, bool& out);
bool decode(const json& j, int64_t& out);
bool decode(const json& j, uint64_t& out);
template <typename E>
bool decode(const json& j, std::vector<E>& out) {
  if (!j.is_array()) return false;
  std::vector<E> v(j.size());
  for (size_t i = 0; i < j.size(); i++) {
    if (!decode(j[i], v[i])) return false;
  }
  out = std::move(v);
  return true;
}
std::string typeName(const std::string&);
std::string typeName(bool);
std::string typeName(int64_t);
std::string typeName(uint64_t);
template <typename E>
std::string typeName(const std::vector<E>&) {
  return "[]" + typeName(E{});
}
// Go's name for a JSON value's kind in decode errors: "string", "number", "bool", "array",
// "object".
std::string jsonKind(const json& j);

}  // namespace records_internal

// The JSON object of a flat record.
template <records_internal::FlatRecord T>
json ToJSON(const T& v) {
  json j = json::object();
  std::apply(
      [&](const auto&... f) {
        ((f.omitEmpty && records_internal::empty(v.*(f.member))
              ? void()
              : void(j[f.key] = records_internal::encode(v.*(f.member)))),
         ...);
      },
      records_internal::Fields<T>::value);
  return j;
}

// Decodes a flat record. A null value leaves it unchanged; with strict, members the record does
// not have are an error ("json: unknown field \"x\"").
template <records_internal::FlatRecord T>
base::Error FromJSON(const json& j, T& out, bool strict = false) {
  using namespace records_internal;
  if (j.is_null()) return base::Error();
  if (!j.is_object()) {
    return base::Error::New(
        fmt::format("json: cannot unmarshal {} into value of type {}", jsonKind(j), Fields<T>::name));
  }
  T v = out;
  base::Error err;
  for (auto it = j.begin(); it != j.end() && !err; ++it) {
    bool known = false;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (known || it.key() != f.key) return;
             known = true;
             if (it->is_null()) return;
             if (!decode(*it, v.*(f.member))) {
               err = base::Error::New(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                                  jsonKind(*it), Fields<T>::name, f.key,
                                                  typeName(v.*(f.member))));
             }
           }()),
           ...);
        },
        Fields<T>::value);
    if (!known && strict) err = base::Error::New(fmt::format("json: unknown field {}", base::Quote(it.key())));
  }
  if (err) return err;
  out = std::move(v);
  return base::Error();
}

// Decodes a method's parameters: absent or empty parameters read as {}; members the record
// does not have and members of the wrong type are the protocol error "invalid" with the message
// "parameters: <decoder's message>".
template <records_internal::FlatRecord T>
base::Error DecodeParams(const std::optional<json>& raw, T& out) {
  if (!raw) return base::Error();
  if (base::Error err = FromJSON(*raw, out, true)) return Errorf(kInvalid, "parameters: {}", err.text());
  return base::Error();
}
template <records_internal::FlatRecord T>
base::Error DecodeParams(const json& raw, T& out) {
  return DecodeParams(std::optional<json>(raw), out);
}
// The same, for a handler that wants the record or the error.
template <records_internal::FlatRecord T>
base::Result<T> DecodeParams(const std::optional<json>& raw) {
  T out;
  if (base::Error err = DecodeParams(raw, out)) return err;
  return out;
}

// A JSON array of records.
template <typename T>
json ToJSONArray(const std::vector<T>& v) {
  json a = json::array();
  for (const T& e : v) a.push_back(ToJSON(e));
  return a;
}

}  // namespace skiffgate::ipc

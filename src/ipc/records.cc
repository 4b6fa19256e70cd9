/*
 * Turns the control protocol's records into JSON and back, and lets a protocol error code travel
 * inside an ordinary error chain. Encoders fill an ordered object member by member, so the order
 * of assignments is the order on the wire. Decoders pass a line through ParseJSON, which bounds
 * nesting and returns errors instead of throwing, and then check each member's kind before reading
 * it. Error codes work through one process-wide table of marker errors behind a mutex: NewError
 * attaches the marker for its code as a cause, and AsError and IsCode later find it by identity,
 * not by text.
 */
#include "ipc/records.h"

#include <limits>
#include <map>
#include <mutex>

namespace skiffgate::ipc {

namespace {

// One marker error per code, found by identity in a chain. The codes in use are the seven of
// the protocol; codes that a daemon invents are registered too, up to a bound, so that a
// misbehaving peer cannot grow the table without end (beyond it an error keeps its text but
// loses its code).
constexpr size_t kMaxCodes = 256;
// Far beyond any record of the protocol (they nest four levels).
constexpr size_t kMaxDepth = 1000;

// The key of an entry equals the marker's own text, which lets isMarker go from an error back to
// its entry.
struct Markers {
  std::mutex mu;
  // The transparent comparator lets a string_view be looked up without building a std::string
  // first.
  std::map<std::string, base::Error, std::less<>> byCode;  // guarded by mu
};

Markers& markers() {
  // The table is allocated once and never destroyed, so errors can still be made or examined while
  // other static objects are torn down at exit.
  static Markers* m = new Markers;
  return *m;
}

// Returns the same marker for a code each time, creating it on first use. Lookup and insertion
// share one lock; otherwise two threads could each create a marker for one code, and the one not
// stored would fail the identity test.
base::Error markerFor(std::string_view code) {
  Markers& m = markers();
  std::lock_guard lock(m.mu);
  auto it = m.byCode.find(code);
  if (it != m.byCode.end()) return it->second;
  // A code already in the table is still found when the table is full. Only a new one is turned
  // away, with an empty error that NewError takes as "no marker".
  if (m.byCode.size() >= kMaxCodes) return base::Error();
  base::Error e = base::NewSentinel(std::string(code));
  m.byCode.emplace(std::string(code), e);
  return e;
}

// Text only selects the candidate entry; identity decides. A plain error whose text happens to be
// "busy" is therefore not a marker.
bool isMarker(const base::Error& e) {
  Markers& m = markers();
  std::lock_guard lock(m.mu);
  auto it = m.byCode.find(e.text());
  return it != m.byCode.end() && it->second.same(e);
}

// Depth-first over the chain: the first error whose direct cause is a code marker.
bool findError(const base::Error& err, Error& out) {
  if (!err) return false;
  // Direct causes are checked before any descent, so an outer protocol error wins over one that it
  // wraps. The lock is taken inside isMarker and released before recursing, as the mutex is not
  // recursive.
  for (const base::Error& c : err.causes()) {
    if (isMarker(c)) {
      out.Code = c.text();
      std::string_view t = err.text();
      // Strips the prefix that NewError put there: for "notfound: no such tunnel: home" the code
      // has 8 characters, so 10 are removed and "no such tunnel: home" remains. Text without that
      // prefix is kept whole.
      if (t.size() >= out.Code.size() + 2 && t.substr(0, out.Code.size()) == out.Code &&
          t.substr(out.Code.size(), 2) == ": ") {
        t.remove_prefix(out.Code.size() + 2);
      }
      out.Message = std::string(t);
      return true;
    }
  }
  for (const base::Error& c : err.causes()) {
    if (findError(c, out)) return true;
  }
  return false;
}

// Builds the document as the library's own DOM parser does, but hands the parse error's message
// back instead of throwing it.
class ErrorSax {
 public:
  explicit ErrorSax(json& out) : dom_(out, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // Depth is checked first, so the DOM builder never opens a level that is refused. Returning
  // false makes the parser stop at once.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    depth_--;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    depth_--;
    return dom_.end_array();
  }
  // A template because the parser reports through more than one exception type, for example a
  // different one for a number out of range than for a syntax error.
  template <class Ex>
  bool parse_error(std::size_t, const std::string&, const Ex& ex) {
    std::string_view m = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the bracket.
    if (!m.empty() && m[0] == '[') {
      size_t close = m.find("] ");
      if (close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    // Copied because the view points into the exception, which does not outlive this call.
    message = std::string(m);
    return false;
  }
  std::string message;

 private:
  // Copying and writing a document recurse once per level: a line of a million brackets must
  // not exhaust the stack of the task that reads it.
  bool enter() {
    // The 1000th open level passes and the 1001st is refused. The count is of levels open now,
    // since the end handlers lower it, so many sibling arrays do not add up.
    if (++depth_ <= kMaxDepth) return true;
    message = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
    return false;
  }
  size_t depth_ = 0;
  // Writes straight into the json given to the constructor, which must stay in place until parsing
  // ends.
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

// Treats an explicit null like a missing member. The pointer refers into j and is valid only while
// j lives unchanged.
const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Both members are optional and read as empty strings when missing; only a wrong kind is an error.
base::Result<Error> parseError(const json& j) {
  if (!j.is_object()) return base::Error::New("error: not a JSON object");
  Error e;
  if (const json* v = member(j, "code")) {
    if (!v->is_string()) return base::Error::New("error: code is not a string");
    e.Code = v->get<std::string>();
  }
  if (const json* v = member(j, "message")) {
    if (!v->is_string()) return base::Error::New("error: message is not a string");
    e.Message = v->get<std::string>();
  }
  return e;
}

// A missing prefix gives the default Prefix, not an error. A malformed one keeps the parser's
// error as its cause.
base::Result<base::Prefix> parsePrefixMember(const json& j, const char* key) {
  const json* v = member(j, key);
  if (v == nullptr) return base::Prefix();
  if (!v->is_string()) return base::Error::New(fmt::format("conflict: {} is not a string", key));
  auto p = base::ParsePrefix(v->get_ref<const std::string&>());
  if (!p.ok()) return base::Error::Wrap(fmt::format("conflict: {}: {}", key, p.error()), p.error());
  return *p;
}

}  // namespace

// When the code table is full, the error has the same text but no cause, so AsError and IsCode
// will not recognise it.
base::Error NewError(std::string_view code, std::string message) {
  std::string text = fmt::format("{}: {}", code, message);
  base::Error marker = markerFor(code);
  if (!marker) return base::Error::New(std::move(text));
  return base::Error::Wrap(std::move(text), marker);
}

std::optional<Error> AsError(const base::Error& err) {
  Error e;
  if (findError(err, e)) return e;
  return std::nullopt;
}

bool IsCode(const base::Error& err, std::string_view code) {
  auto e = AsError(err);
  // The outermost protocol error is tried first, since AsError reports only that one. If an
  // "internal" error wraps a "notfound" one, asking for "notfound" fails here and is settled by
  // the search below.
  if (e && e->Code == code) return true;
  // A wrapped chain may hold more than one protocol error; look at every marker.
  Markers& m = markers();
  base::Error marker;
  {
    std::lock_guard lock(m.mu);
    auto it = m.byCode.find(code);
    // Without an entry in the table, no error can carry this code's marker.
    if (it == m.byCode.end()) return false;
    // Copied so that the chain is walked after the lock is released.
    marker = it->second;
  }
  return base::Is(err, marker);
}

base::Result<json> ParseJSON(std::string_view text) {
  json j;
  ErrorSax sax(j);
  // The parser also demands the end of the input after the value, so a line holding "{} {}" is an
  // error.
  bool ok = json::sax_parse(text, &sax);
  if (!ok || !sax.message.empty()) {
    return base::Error::New(sax.message.empty() ? "invalid JSON" : sax.message);
  }
  return j;
}

std::string Dump(const json& j) {
  // An indent of -1 puts everything on one line, and line breaks inside strings are escaped, so a
  // dumped record never spans lines.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json ToJSON(const Error& e) {
  json j = json::object();
  j["code"] = e.Code;
  j["message"] = e.Message;
  return j;
}

json ToJSON(const Request& r) {
  json j = json::object();
  // Written even when 0, unlike the id of a Message.
  j["id"] = r.ID;
  j["method"] = r.Method;
  if (r.Params && !r.Params->is_null()) j["params"] = *r.Params;
  return j;
}

json ToJSON(const Message& m) {
  json j = json::object();
  if (m.ID != 0) j["id"] = m.ID;
  if (m.Result && !m.Result->is_null()) j["result"] = *m.Result;
  if (m.Error) j["error"] = ToJSON(*m.Error);
  if (!m.Event.empty()) j["event"] = m.Event;
  if (m.Data && !m.Data->is_null()) j["data"] = *m.Data;
  return j;
}

// Walks the members rather than looking them up, because an unknown one must be refused. Missing
// members are not errors: the id stays 0 and the method empty, and the caller has to check for
// that.
base::Result<Request> DecodeRequest(std::string_view line) {
  ASSIGN_OR_RETURN(json j, ParseJSON(line));
  if (!j.is_object()) return base::Error::New("a request is a JSON object");
  Request r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "id") {
      if (it->is_null()) continue;
      // The parser gives -1 a signed kind and 1.0 a floating one, so both are refused here.
      if (!it->is_number_unsigned()) return base::Error::New("request id: not an unsigned integer");
      r.ID = it->get<uint64_t>();
    } else if (k == "method") {
      if (it->is_null()) continue;
      if (!it->is_string()) return base::Error::New("request method: not a string");
      r.Method = it->get<std::string>();
    } else if (k == "params") {
      if (!it->is_null()) r.Params = *it;
    } else {
      return base::Error::New(fmt::format("json: unknown field {}", base::Quote(k)));
    }
  }
  return r;
}

// Looks up the known members and passes over the rest. Which of them occur together is not
// checked, so telling a response from an event is left to the caller.
base::Result<Message> DecodeMessage(std::string_view line) {
  ASSIGN_OR_RETURN(json j, ParseJSON(line));
  if (!j.is_object()) return base::Error::New("a message is a JSON object");
  Message m;
  if (const json* v = member(j, "id")) {
    if (!v->is_number_unsigned()) return base::Error::New("message id: not an unsigned integer");
    m.ID = v->get<uint64_t>();
  }
  if (const json* v = member(j, "result")) m.Result = *v;
  if (const json* v = member(j, "error")) {
    ASSIGN_OR_RETURN(m.Error, parseError(*v));
  }
  if (const json* v = member(j, "event")) {
    if (!v->is_string()) return base::Error::New("message event: not a string");
    m.Event = v->get<std::string>();
  }
  if (const json* v = member(j, "data")) m.Data = *v;
  return m;
}

json ToJSON(const Conflict& c) {
  json j = json::object();
  j["route"] = c.Route.String();
  if (!c.With.empty()) j["with"] = c.With;
  j["other"] = c.Other.String();
  if (!c.Interface.empty()) j["interface"] = c.Interface;
  return j;
}

base::Result<Conflict> ParseConflict(const json& j) {
  if (!j.is_object()) return base::Error::New("conflict: not a JSON object");
  Conflict c;
  ASSIGN_OR_RETURN(c.Route, parsePrefixMember(j, "route"));
  ASSIGN_OR_RETURN(c.Other, parsePrefixMember(j, "other"));
  // Pairs each key with the field it fills, so both optional strings share one check.
  for (auto [key, out] : {std::pair{"with", &c.With}, std::pair{"interface", &c.Interface}}) {
    if (const json* v = member(j, key)) {
      if (!v->is_string()) return base::Error::New(fmt::format("conflict: {} is not a string", key));
      *out = v->get<std::string>();
    }
  }
  return c;
}

json ToJSON(const Status& s) {
  json j = json::object();
  if (!s.Tunnel.empty()) j["tunnel"] = s.Tunnel;
  // Adds the engine's members to this same object. The call stands between "tunnel" and "active"
  // because the ordered object keeps insertion order.
  engine::AppendJSON(j, s.Engine);
  if (!s.Active.empty()) j["active"] = ToJSONArray(s.Active);
  if (!s.Conflicts.empty()) j["conflicts"] = ToJSONArray(s.Conflicts);
  return j;
}

base::Result<Status> ParseStatus(const json& j) {
  if (!j.is_object()) return base::Error::New("status: not a JSON object");
  Status s;
  if (const json* v = member(j, "tunnel")) {
    if (!v->is_string()) return base::Error::New("status: tunnel is not a string");
    s.Tunnel = v->get<std::string>();
  }
  // Receives the whole object, since the engine's members lie beside this record's own.
  ASSIGN_OR_RETURN(s.Engine, engine::ParseStatus(j));
  if (const json* v = member(j, "active")) {
    if (!v->is_array()) return base::Error::New("status: active is not an array");
    for (const json& e : *v) {
      // Recurses, as an active entry is a full status. For input from ParseJSON, the nesting limit
      // also bounds this recursion.
      ASSIGN_OR_RETURN(Status a, ParseStatus(e));
      s.Active.push_back(std::move(a));
    }
  }
  if (const json* v = member(j, "conflicts")) {
    if (!v->is_array()) return base::Error::New("status: conflicts is not an array");
    for (const json& e : *v) {
      ASSIGN_OR_RETURN(Conflict c, ParseConflict(e));
      s.Conflicts.push_back(std::move(c));
    }
  }
  return s;
}

namespace records_internal {

// Like the overloads below, leaves out untouched when it returns false.
bool decode(const json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}
bool decode(const json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}
bool decode(const json& j, int64_t& out) {
  // Must come before the signed test, which is also true for unsigned numbers. Then
  // 9223372036854775808, one above the int64 maximum, is refused instead of wrapping to a negative
  // value.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!j.is_number_integer()) return false;
  out = j.get<int64_t>();
  return true;
}
bool decode(const json& j, uint64_t& out) {
  // Goes by the stored kind, not the value: a positive number that code built from a signed int is
  // refused as well.
  if (!j.is_number_unsigned()) return false;
  out = j.get<uint64_t>();
  return true;
}
// The argument only selects the overload; its value is not used.
std::string typeName(const std::string&) { return "string"; }
std::string typeName(bool) { return "bool"; }
std::string typeName(int64_t) { return "int"; }
std::string typeName(uint64_t) { return "uint64"; }
std::string jsonKind(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    // Signed, unsigned and floating numbers all end up here.
    default:
      return "number";
  }
}

}  // namespace records_internal

}  // namespace skiffgate::ipc

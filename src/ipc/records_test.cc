/*
 * Pins the wire format by comparing exact JSON text, and checks that decoders accept what encoders
 * write and refuse malformed input. Most tests walk a table of cases, with SCOPED_TRACE naming the
 * one that failed. A base::Error converts to true when it holds an error, so EXPECT_FALSE around a
 * decoding call means that it succeeded.
 */
#include "ipc/records.h"

#include <functional>

#include <gtest/gtest.h>

namespace skiffgate::ipc {
namespace {

// Encodes a record, checks the exact text, and decodes the text back to an equal record.
template <typename T>
void roundTrip(const T& v, const std::string& want) {
  // Comparing text rather than JSON values also catches a changed member order or a member that
  // should have been left out.
  json j = ToJSON(v);
  EXPECT_EQ(Dump(j), want);
  T back{};
  auto parsed = ParseJSON(want);
  ASSERT_TRUE(parsed.ok());
  // Strict mode makes the test fail if the encoder writes a key that the field table does not
  // know. Decoding starts from a default record, so members left out must come back as their
  // defaults.
  base::Error err = FromJSON(*parsed, back, true);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(back == v) << want;
}

// Each case holds a function because every record is a different type. Pairs with and without a
// flag cover the omission rule, while "has_password", "enabled" and "mode" must appear even when
// false or empty. The "logs" case uses the largest uint64, which a detour through a signed or
// floating number would damage.
TEST(RecordsTest, FlatRecordsBothWays) {
  struct Case {
    const char* title;
    std::function<void()> check;
  } cases[] = {
      {"hello", [] { roundTrip(HelloResult{4}, R"({"version":4})"); }},
      {"name", [] { roundTrip(NameParams{"home"}, R"({"name":"home"})"); }},
      {"put without create", [] { roundTrip(PutParams{"a", "t", false}, R"({"name":"a","text":"t"})"); }},
      {"put with create",
       [] { roundTrip(PutParams{"a", "t", true}, R"({"name":"a","text":"t","create":true})"); }},
      {"rename", [] { roundTrip(RenameParams{"a", "b"}, R"({"name":"a","new_name":"b"})"); }},
      {"autoconnect", [] { roundTrip(AutoconnectParams{"a", true}, R"({"name":"a","off":true})"); }},
      {"autoconnect on", [] { roundTrip(AutoconnectParams{"a", false}, R"({"name":"a"})"); }},
      {"logs", [] { roundTrip(LogsParams{18446744073709551615u}, R"({"since":18446744073709551615})"); }},
      {"get keeps has_password",
       [] { roundTrip(GetResult{"a", "", false}, R"({"name":"a","text":"","has_password":false})"); }},
      {"tunnel info bare", [] { roundTrip(TunnelInfo{"a", false, false}, R"({"name":"a"})"); }},
      {"tunnel info full",
       [] { roundTrip(TunnelInfo{"a", true, true}, R"({"name":"a","active":true,"autoconnect":true})"); }},
      {"rules put", [] { roundTrip(RulesPutParams{"a", "all, proxy\n"}, R"({"name":"a","text":"all, proxy\n"})"); }},
      {"no warnings", [] { roundTrip(RulesPutResult{}, R"({})"); }},
      {"warnings", [] { roundTrip(RulesPutResult{{"line 2: x", "y"}}, R"({"warnings":["line 2: x","y"]})"); }},
      {"rules enable", [] { roundTrip(RulesEnableParams{"a", true}, R"({"name":"a","off":true})"); }},
      {"rules load bare", [] { roundTrip(RulesLoadParams{"a", "", "", "", false}, R"({"name":"a"})"); }},
      {"rules load full",
       [] {
         // Every field differs from its default, so this also fixes the position of each optional
         // member; the bare case shows them all left out.
         roundTrip(RulesLoadParams{"a", "https://x/l", "t", "direct", true},
                   R"({"name":"a","url":"https://x/l","text":"t","action":"direct","rules":true})");
       }},
      {"rules load result", [] { roundTrip(RulesLoadResult{3}, R"({"added":3})"); }},
      {"rules mode", [] { roundTrip(RulesModeParams{"native"}, R"({"mode":"native"})"); }},
      {"rules result keeps enabled and mode",
       [] { roundTrip(RulesResult{"a", "", false, ""}, R"({"name":"a","text":"","enabled":false,"mode":""})"); }},
      {"peer of root", [] { roundTrip(Peer{}, R"({"uid":0})"); }},
      {"peer",
       [] {
         // The values follow the declaration order of the fields, as this is aggregate
         // initialisation. Reordering the struct would break this line even if the wire order
         // stayed the same.
         roundTrip(Peer{42, 501, {20, 80}, "S-1", {"staff"}, true},
                   R"({"pid":42,"uid":501,"gids":[20,80],"sid":"S-1","groups":["staff"],"admin":true})");
       }},
      {"text needing escapes", [] { roundTrip(NameParams{"a\"\\\n\x01<"}, R"({"name":"a\"\\\n\u0001<"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    c.check();
  }
}

TEST(RecordsTest, DecodeParams) {
  NameParams n;
  // Missing, null and empty-object parameters all succeed and leave the record unchanged.
  EXPECT_FALSE(DecodeParams(std::nullopt, n));
  EXPECT_FALSE(DecodeParams(json(), n));
  EXPECT_FALSE(DecodeParams(json::object(), n));
  EXPECT_EQ(n.Name, "");

  struct Case {
    const char* params;
    std::string message;
  } cases[] = {
      {R"({"name":"a","x":1})", R"(parameters: json: unknown field "x")"},
      {R"({"name":5})", "parameters: json: cannot unmarshal number into field NameParams.name of type string"},
      {R"([1])", "parameters: json: cannot unmarshal array into value of type NameParams"},
      {R"("home")", "parameters: json: cannot unmarshal string into value of type NameParams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // The same record serves every case, which works because a failed decode does not write to it.
    // The parse result is dereferenced unchecked, so each case must be valid JSON.
    base::Error err = DecodeParams(*ParseJSON(c.params), n);
    EXPECT_TRUE(IsCode(err, kInvalid));
    auto e = AsError(err);
    ASSERT_TRUE(e.has_value());
    // The expected messages lack "invalid: " because AsError removes the code from the front of
    // the text.
    EXPECT_EQ(e->Message, c.message);
  }

  // Numbers must fit their member.
  LogsParams l;
  // The target is unsigned, so both a negative number and a fraction are refused, not converted.
  EXPECT_TRUE(DecodeParams(*ParseJSON(R"({"since":-1})"), l));
  EXPECT_TRUE(DecodeParams(*ParseJSON(R"({"since":1.5})"), l));
  EXPECT_FALSE(DecodeParams(*ParseJSON(R"({"since":7})"), l));
  EXPECT_EQ(l.Since, 7u);
  Peer p;
  // One more than the int64 maximum of 9223372036854775807.
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"uid":9223372036854775808})"), p));
  // The first element is good and the second is not. The list is built aside and stored only when
  // complete, so the 1 must not show up in the record.
  EXPECT_TRUE(FromJSON(*ParseJSON(R"({"gids":[1,"2"]})"), p));
  // A failed decode leaves the record as it was.
  EXPECT_TRUE(p.GIDs.empty());
  // Members it does not know are fine outside parameters.
  EXPECT_FALSE(FromJSON(*ParseJSON(R"({"uid":5,"later":true})"), p));
  EXPECT_EQ(p.UID, 5);
}

TEST(RecordsTest, ProtocolErrorsKeepTheirCodeThroughWrapping) {
  base::Error e = Errorf(kNotFound, "no such tunnel: {}", "home");
  EXPECT_EQ(e.text(), "notfound: no such tunnel: home");
  // The protocol error is now one level down: its marker is not a direct cause of the outer error,
  // so finding it takes the recursive search.
  base::Error wrapped = base::Errorf("connect: {}", e);
  EXPECT_TRUE(IsCode(wrapped, kNotFound));
  EXPECT_FALSE(IsCode(wrapped, kExists));
  auto got = AsError(wrapped);
  ASSERT_TRUE(got.has_value());
  // The message comes from the inner error, so the "connect: " added by the wrapping is not part
  // of it.
  EXPECT_EQ(*got, (Error{"notfound", "no such tunnel: home"}));
  EXPECT_EQ(got->Text(), "notfound: no such tunnel: home");

  // The text looks right, but there is no marker among the causes, and text alone must not count.
  EXPECT_FALSE(AsError(base::Error::New("notfound: looks like one")).has_value());
  EXPECT_FALSE(IsCode(base::Error::New("notfound: looks like one"), kNotFound));
  EXPECT_FALSE(AsError(base::Error()).has_value());
  // Codes from a daemon of another version are kept as well.
  EXPECT_TRUE(IsCode(NewError("later", "x"), "later"));
}

TEST(RecordsTest, RequestLines) {
  // A braced list holding one pair that starts with a string becomes an object, not an array.
  Request r{7, "get", json{{"name", "home"}}};
  EXPECT_EQ(Dump(ToJSON(r)), R"({"id":7,"method":"get","params":{"name":"home"}})");
  EXPECT_EQ(Dump(ToJSON(Request{1, "hello", std::nullopt})), R"({"id":1,"method":"hello"})");

  // The id comes last here to show that member order does not matter when reading.
  auto ok = DecodeRequest(R"({"method":"get","params":{"name":"home"},"id":7})");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->ID, 7u);
  EXPECT_EQ(ok->Method, "get");
  EXPECT_EQ(Dump(*ok->Params), R"({"name":"home"})");
  // A null is read as no parameters at all, so a handler sees one form for both.
  EXPECT_FALSE(DecodeRequest(R"({"id":1,"method":"hello","params":null})")->Params.has_value());

  // Covers an unknown member, three ids of the wrong kind, a method that is not a string, a
  // top-level array, a second value after the first, a cut-off string, a byte that is not UTF-8,
  // and an empty line. Note that 1.0 fails although its value is whole, since it parses as a
  // floating number.
  const char* bad[] = {
      R"({"id":1,"method":"hello","extra":1})",
      R"({"id":-1,"method":"hello"})",
      R"({"id":1.0,"method":"hello"})",
      R"({"id":"1","method":"hello"})",
      R"({"id":1,"method":5})",
      R"([])",
      R"({"id":1,"method":"hello"} {})",
      R"({"id":1,"method":"hel)",
      "{\"id\":1,\"method\":\"\xff\"}",
      "",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(DecodeRequest(b).ok());
  }

  // Deep nesting is refused before it can exhaust the stack of whoever copies or writes it.
  auto nested = [](int depth) {
    return R"({"id":1,"method":"x","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The enclosing object counts as a level too, so 998 arrays make 999 levels, just under the
  // limit.
  EXPECT_TRUE(DecodeRequest(nested(998)).ok());
  // Parsing stops at the 1001st open level, long before the input ends. The exact text checked
  // below shows that the depth limit refused it, not a syntax error.
  auto deep = DecodeRequest(nested(500000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "JSON nested deeper than 1000 levels");
}

TEST(RecordsTest, MessageLines) {
  struct Case {
    const char* title;
    Message m;
    std::string text;
  } cases[] = {
      {"response", {1, json{{"version", 4}}, std::nullopt, "", std::nullopt},
       R"({"id":1,"result":{"version":4}})"},
      {"error response", {2, std::nullopt, Error{"method", "unknown method \"x\""}, "", std::nullopt},
       R"({"id":2,"error":{"code":"method","message":"unknown method \"x\""}})"},
      {"event", {0, std::nullopt, std::nullopt, "tunnels", json::array({json{{"name", "a"}}})},
       R"({"event":"tunnels","data":[{"name":"a"}]})"},
      {"connection-level error",
       {0, std::nullopt, Error{"denied", "not allowed to control the skiffgate daemon"}, "", std::nullopt},
       R"({"error":{"code":"denied","message":"not allowed to control the skiffgate daemon"}})"},
  };
  // Message has no equality operator, so the decoded line is encoded again and the texts are
  // compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(Dump(ToJSON(c.m)), c.text);
    auto back = DecodeMessage(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(Dump(ToJSON(*back)), c.text);
  }
  // The client reads what later daemons may add.
  EXPECT_TRUE(DecodeMessage(R"({"id":3,"result":{},"trace":"x"})").ok());
  // An id given as a string and an error that is not an object are refused: leniency covers
  // unknown members, not wrong kinds of known ones.
  EXPECT_FALSE(DecodeMessage(R"({"id":"3"})").ok());
  EXPECT_FALSE(DecodeMessage(R"({"error":"denied"})").ok());
  // Text that is not UTF-8 is written with replacement characters rather than failing.
  EXPECT_EQ(Dump(json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(RecordsTest, StatusEmbedsTheEngineStatus) {
  Status cur;
  cur.Tunnel = "home";
  cur.Engine.State = engine::State::kConnected;
  // 1704164645 seconds after the epoch is 2024-01-02T03:04:05Z, the time in the expected text.
  cur.Engine.Since = base::WallTime(std::chrono::seconds(1704164645));
  cur.Engine.Transport = "h3";
  cur.Engine.Routes = {base::MustParsePrefix("10.0.0.0/8")};
  // One conflict is with another tunnel and has no interface; the other is with the local network
  // and has no tunnel name. The expected text leaves out the empty member of each.
  cur.Conflicts = {
      Conflict{base::MustParsePrefix("10.0.0.0/8"), "work", base::MustParsePrefix("10.1.0.0/16"), ""},
      Conflict{base::MustParsePrefix("192.168.0.0/16"), "", base::MustParsePrefix("192.168.1.0/24"), "en0"},
  };
  Status other;
  other.Tunnel = "work";
  other.Engine.State = engine::State::kReconnecting;
  other.Engine.Since = base::WallTime(std::chrono::seconds(1704164645));
  // The list copies cur before the assignment, while its Active is still empty, so the status does
  // not contain itself more than one level deep.
  cur.Active = {cur, other};
  // The copy brought the conflicts along, but the expected text has them only at the top level.
  cur.Active[0].Conflicts.clear();

  std::string want =
      R"({"tunnel":"home","state":"connected","since":"2024-01-02T03:04:05Z","transport":"h3",)"
      R"("routes":["10.0.0.0/8"],"active":[{"tunnel":"home","state":"connected",)"
      R"("since":"2024-01-02T03:04:05Z","transport":"h3","routes":["10.0.0.0/8"]},)"
      R"({"tunnel":"work","state":"reconnecting","since":"2024-01-02T03:04:05Z"}],)"
      R"("conflicts":[{"route":"10.0.0.0/8","with":"work","other":"10.1.0.0/16"},)"
      R"({"route":"192.168.0.0/16","other":"192.168.1.0/24","interface":"en0"}]})";
  EXPECT_EQ(Dump(ToJSON(cur)), want);
  auto back = ParseStatus(*ParseJSON(want));
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Compares whole records, including the nested ones, so a member lost in either direction shows
  // up here.
  EXPECT_EQ(*back, cur);

  // The faults sit at different depths, to show that errors come up from the engine's part, from
  // nested statuses and from conflicts. The /33 case fails because an IPv4 prefix has at most 32
  // bits.
  const char* bad[] = {
      R"({"tunnel":1})",
      R"({"state":"up"})",
      R"({"active":{}})",
      R"({"active":[{"tunnel":2}]})",
      R"({"conflicts":[{"route":"10.0.0.1/33","other":"10.0.0.0/8"}]})",
      R"({"conflicts":[{"route":"10.0.0.0/8","other":"10.0.0.0/8","with":5}]})",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseStatus(*ParseJSON(b)).ok());
  }
}

}  // namespace
}  // namespace skiffgate::ipc

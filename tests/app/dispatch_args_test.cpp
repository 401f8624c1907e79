// Reading the arguments of a command line: every kind, its failures and the exact texts, and how a
// body's result becomes the answer.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/bind.h"
#include "core/json.h"
#include "core/record.h"
#include "settings/db.h"

namespace quilm::app::dispatch {

// A record and a plain-name enumeration, as owners declare theirs.
struct Position {
  double x = 0;
  double y = 0;
};
QUILM_JSON_RECORD(Position);
// Position can be read from an object with these keys or from an array by position: [3,4] arrives
// in the body as x=3, y=4.
QUILM_JSON_DEFINE(Position, {"x", &R::x}, {"y", &R::y});

// A record with a writer of its own, as records that are not on the field tables have.
struct Written {
  int n = 0;
};
Json to_json(const Written& w) { return Json{{"written", w.n}}; }

// The order counts, because echo answers the enumerator's number: "defer" stands third, so
// BodyGetsTheValuesAsRead expects 2.
enum class Decision { approve, request_changes, defer };
QUILM_JSON_ENUM(Decision);
QUILM_JSON_ENUM_DEFINE(Decision, "approve", "request_changes", "defer");

namespace {

// Answers its arguments back, so a case can see what the body was given.
Json echo(const std::string& a, bool b, double n, int64_t i, std::vector<std::string> l, Json j,
          std::optional<std::string> o, Position r, Decision e) {
  // An absent "o" and a null one both arrive as nullopt and are answered as null, so the answer
  // cannot tell them apart. The inner list {r.x, r.y} starts with a number, not a string key, so
  // it becomes a JSON array.
  return Json{{"a", a},
              {"b", b},
              {"n", n},
              {"i", i},
              {"l", l},
              {"j", j},
              {"o", o ? Json(*o) : Json(nullptr)},
              {"r", {r.x, r.y}},
              {"e", static_cast<int>(e)}};
}

// The arguments stand in the order of echo's parameters and are read in that order. With both "n"
// and "b" removed, the error names b.
constexpr Binding kEcho = Sync<&echo, Text<"a">, Bool<"b">, Number<"n">, I64<"i">, Texts<"l">, Raw<"j">,
                               Opt<"o", std::string>, Arg<"r", Position>, Arg<"e", Decision>>;

// Runs a synchronous binding and returns its answer (nullopt: the call was left unanswered).
std::optional<Result<Json>> run(const Binding& b, const Json& args, App app = {}) {
  // The reply writes into this local, so the helper fits only bindings that answer before b.run
  // returns. A later reply would write to a variable that is gone.
  std::optional<Result<Json>> out;
  b.run(Call{.app = app,
             .inv = {.cmd = "probe", .args = args, .window_label = "main"},
             .window = {"main"},
             .reply = [&](Result<Json> r) { out = std::move(r); }});
  return out;
}

// Every key here is valid for kEcho, so a case that changes one key fails for that key alone.
Json base() {
  return *json::parse(R"({"a":"t","b":true,"n":1.5,"i":-7,"l":["x"],"j":{"k":[1]},"o":"s",
                          "r":{"x":1,"y":2},"e":"defer"})");
}

struct Case {
  const char* what;
  const char* patch;  // members that replace or (with null in `remove`) leave out those of base()
  std::vector<const char*> remove;
  const char* error;  // nullptr: the body runs
};

TEST(DispatchArgs, EveryKindReadsOrFailsWithItsText) {
  // This holds the opening backquote too. Each expected error starts with the key's name and
  // closes the quote itself.
  const std::string pre = "invalid args `";
  // The integer rows sit at the edges of int64_t: 9223372036854775808 is one above the largest
  // value and is refused as an invalid value, while -9223372036854775808 is exactly the smallest
  // and is read.
  const Case cases[] = {
      {"all present", "{}", {}, nullptr},
      {"extra keys change nothing", R"({"zzz":1,"A":2})", {}, nullptr},
      {"missing text", "{}", {"a"}, "a` for command `probe`: command probe missing required key a"},
      {"first missing of two is reported",
       "{}",
       {"n", "b"},
       "b` for command `probe`: command probe missing required key b"},
      {"text from a number",
       R"({"a":3})",
       {},
       "a` for command `probe`: invalid type: integer `3`, expected a string"},
      {"null for a required text",
       R"({"a":null})",
       {},
       "a` for command `probe`: invalid type: null, expected a string"},
      {"boolean from a string",
       R"({"b":"true"})",
       {},
       "b` for command `probe`: invalid type: string \"true\", expected a boolean"},
      {"number from an integer", R"({"n":800})", {}, nullptr},
      {"number from a string",
       R"({"n":"1"})",
       {},
       "n` for command `probe`: invalid type: string \"1\", expected f64"},
      {"3.0 for an integer",
       R"({"i":3.0})",
       {},
       "i` for command `probe`: invalid type: floating point `3.0`, expected i64"},
      {"\"3\" for an integer",
       R"({"i":"3"})",
       {},
       "i` for command `probe`: invalid type: string \"3\", expected i64"},
      {"integer beyond i64",
       R"({"i":9223372036854775808})",
       {},
       "i` for command `probe`: invalid value: integer `9223372036854775808`, expected i64"},
      {"smallest i64", R"({"i":-9223372036854775808})", {}, nullptr},
      {"empty list", R"({"l":[]})", {}, nullptr},
      {"list with a number",
       R"({"l":["x",1]})",
       {},
       "l` for command `probe`: invalid type: integer `1`, expected a string"},
      {"text for a list",
       R"({"l":"x"})",
       {},
       "l` for command `probe`: invalid type: string \"x\", expected a sequence"},
      {"null as a raw JSON value", R"({"j":null})", {}, nullptr},
      {"missing raw JSON value", "{}", {"j"}, "j` for command `probe`: command probe missing required key j"},
      {"null for an optional", R"({"o":null})", {}, nullptr},
      {"missing optional", "{}", {"o"}, nullptr},
      {"wrong type for an optional",
       R"({"o":5})",
       {},
       "o` for command `probe`: invalid type: integer `5`, expected a string"},
      {"text for a record",
       R"({"r":"x"})",
       {},
       "r` for command `probe`: invalid type: string \"x\", expected struct Position"},
      {"record missing a field", R"({"r":{"x":1}})", {}, "r` for command `probe`: missing field `y`"},
      {"record as an array", R"({"r":[1,2]})", {}, nullptr},
      {"unknown name",
       R"({"e":"approved"})",
       {},
       "e` for command `probe`: unknown variant `approved`, expected one of `approve`, `request_changes`, "
       "`defer`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = base();
    const Json patch = *json::parse(c.patch);
    // Values are replaced whole, not merged: the patch {"r":{"x":1}} drops the y that base() had,
    // which is what makes the missing field case fail.
    for (auto& [k, v] : patch.items()) args[k] = v;
    for (const char* k : c.remove) args.erase(k);
    auto out = run(kEcho, args);
    // This must be an ASSERT because the next lines dereference out. It ends the whole test, so
    // later cases do not run after a failure here.
    ASSERT_TRUE(out.has_value()) << "a synchronous command answers before it returns";
    // A case without an error shows only that the body ran and answered. The values it received
    // are checked in BodyGetsTheValuesAsRead.
    if (c.error) {
      ASSERT_FALSE(out->has_value()) << out->value().dump();
      EXPECT_EQ(out->error(), pre + c.error);
    } else {
      ASSERT_TRUE(out->has_value()) << out->error();
    }
  }
}

TEST(DispatchArgs, BodyGetsTheValuesAsRead) {
  Json args = base();
  // Stored as a JSON integer on purpose, to see Number turn it into a double.
  args["n"] = 800;
  args["o"] = nullptr;
  args["r"] = Json::array({3, 4});
  auto out = run(kEcho, args);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((**out)["n"], 800.0);
  // The comparison above cannot show this, since the JSON library treats 800 and 800.0 as equal.
  EXPECT_TRUE((**out)["n"].is_number_float()) << "an integer read as a number is a double";
  EXPECT_TRUE((**out)["o"].is_null());
  EXPECT_EQ((**out)["r"], Json::array({3.0, 4.0}));
  EXPECT_EQ((**out)["e"], 2);
  EXPECT_EQ((**out)["j"], args["j"]);
}

TEST(DispatchArgs, PayloadThatIsNotAnObjectHoldsNoKeys) {
  // The array holds "t" and true, which would suit a and b by position, and the string equals the
  // first key's name. Neither counts: arguments are looked up by key, so the first one, a, is
  // reported missing.
  for (const char* text : {"null", "[\"t\",true]", "\"a\"", "7"}) {
    auto out = run(kEcho, *json::parse(text));
    ASSERT_TRUE(out && !out->has_value()) << text;
    EXPECT_EQ(out->error(), "invalid args `a` for command `probe`: command probe missing required key a")
        << text;
  }
}

TEST(DispatchArgs, BytesPayloadFailsTheFirstJsonArgument) {
  const Json body = Json::object();
  // Calls read directly because run() has no way to set the bytes flag. The arguments are an empty
  // object, so without that flag the error would be the one for a missing key.
  auto r = read<Text<"path">>(Payload{.cmd = "read_font_file", .args = body, .bytes = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "invalid args `path` for command `read_font_file`: command read_font_file expected a value for key "
      "path but the IPC call used a bytes payload");
}

// The body is a template argument of the binding and cannot capture a local, so its runs are
// counted at namespace scope.
int g_body_runs = 0;
Result<void> needs_db(const std::string&, db::Db&) {
  ++g_body_runs;
  return {};
}
constexpr Binding kNeedsDb = Sync<&needs_db, Text<"path">, DbArg>;

TEST(DispatchArgs, UnmanagedStateFailsInReadingOrderAndTheBodyNeverRuns) {
  // Starts from zero so that a repeated run of the test in one process does not see an old count.
  g_body_runs = 0;
  // The path and the database are both absent here. The error names the path because Text stands
  // before DbArg in kNeedsDb.
  auto missing_path = run(kNeedsDb, Json::object());
  ASSERT_TRUE(missing_path && !missing_path->has_value());
  EXPECT_EQ(missing_path->error(),
            "invalid args `path` for command `probe`: command probe missing required key path");
  // With the path present, reading gets as far as DbArg. The default App that run() passes has no
  // database registered, so it fails there.
  auto no_db = run(kNeedsDb, Json{{"path", "/x"}});
  ASSERT_TRUE(no_db && !no_db->has_value());
  EXPECT_EQ(
      no_db->error(),
      "state not managed for field `db` on command `probe`. You must call `.manage()` before using this "
      "command");
  EXPECT_EQ(g_body_runs, 0);
}

// Results: a plain value, a failing Result, none as null, an empty optional as null, no answer.
int plain() { return 7; }
Result<std::string> failing() { return fail("the body's own text"); }
Result<void> nothing() { return {}; }
std::optional<std::string> absent() { return std::nullopt; }
void returns_void() {}
// The return type makes the difference: a void body is answered with null, while a NoAnswer body
// causes no reply at all.
NoAnswer ends_process() { return {}; }
Result<Written> own_writer() { return Written{3}; }

TEST(DispatchArgs, ResultsBecomeAnswers) {
  // The first star opens the optional from run(), the second the Result inside it. The payload is
  // null, which does no harm because these bindings read no arguments.
  EXPECT_EQ(**run(Sync<&plain>, nullptr), 7);
  EXPECT_EQ(run(Sync<&failing>, nullptr)->error(), "the body's own text");
  EXPECT_TRUE((**run(Sync<&nothing>, nullptr)).is_null());
  EXPECT_TRUE((**run(Sync<&absent>, nullptr)).is_null());
  EXPECT_TRUE((**run(Sync<&returns_void>, nullptr)).is_null());
  EXPECT_FALSE(run(Sync<&ends_process>, nullptr).has_value())
      << "a body that ends the process leaves no answer";
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(**run(Sync<&own_writer>, nullptr), (Json{{"written", 3}}));
}

// The table's compile-time check: a line whose argument does not have exactly the parameter's type
// does not build. These are the cases it must refuse.
void takes_i64(int64_t) {}
void takes_state_by_value_ref(AppState&) {}
void takes_two(const std::string&, bool) {}
// These checks run while the file compiles, so a broken rule stops the build instead of failing a
// test. Accepted signatures stand beside refused ones, so a check that refused everything would be
// noticed too.
static_assert(bind_detail::signature_matches<&takes_i64, I64<"n">>());
// C++ would convert the double without complaint and drop its fraction, so an ordinary call would
// not reveal the mistake.
static_assert(!bind_detail::signature_matches<&takes_i64, Number<"n">>(),
              "a double must not feed an int64_t");
static_assert(!bind_detail::signature_matches<&takes_i64>(), "too few arguments");
static_assert(!bind_detail::signature_matches<&takes_i64, I64<"n">, I64<"m">>(), "too many arguments");
static_assert(bind_detail::signature_matches<&takes_state_by_value_ref, State>());
static_assert(!bind_detail::signature_matches<&takes_two, Bool<"b">, Text<"t">>(), "order matters");
static_assert(bind_detail::signature_matches<&takes_two, Text<"t">, Bool<"b">>());
void takes_view(std::string_view) {}
void takes_optional_view(std::optional<std::string_view>) {}
// An exception to the exact match: the parameter is a string_view although Text reads a string.
static_assert(bind_detail::signature_matches<&takes_view, Text<"t">>(), "a text may be viewed");
static_assert(!bind_detail::signature_matches<&takes_view, Raw<"j">>());
// The exception does not reach into optionals. C++ itself would convert optional<string> to
// optional<string_view>, so only this check refuses it.
static_assert(!bind_detail::signature_matches<&takes_optional_view, Opt<"t", std::string>>());

}  // namespace
}  // namespace quilm::app::dispatch

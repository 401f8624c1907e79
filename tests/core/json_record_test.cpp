/*
 * Checks how C++ structs and enums are read from and written to JSON through declared field
 * tables. Small record types come first, each with a table that pairs keys with members and flags;
 * the tests then send literal JSON through two routes, straight from text and by way of a parsed
 * `Json` value, and compare results, error wording and written output. The two routes share the
 * tables but can report different errors, since the text route stops where it meets a problem and
 * adds a line and column. Table order matters: it fixes the array form, the order of written keys
 * and the counts in length errors.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/record.h"
#include "core/record_values.h"

namespace quilm::json::testrec {

// None of the three fields has a default or a flag, so leaving one out is an error in both the
// object and the array form.
struct GitDiffArgs {
  std::string workspace_path;
  std::string path;
  bool staged;
};
QUILM_JSON_RECORD(GitDiffArgs);
// The table may also stand inside the macro.
QUILM_JSON_DEFINE(GitDiffArgs, {"workspacePath", &R::workspace_path}, {"path", &R::path},
                  {"staged", &R::staged});

// The strings in the definition pair with the enumerators by position, so `RequestTail` is
// "request-tail". Reordering one list without the other changes what is read and written.
enum class Placement { SystemTail, RequestTail };
QUILM_JSON_ENUM(Placement);
QUILM_JSON_ENUM_DEFINE(Placement, "system-tail", "request-tail");

// Three variants, where `Placement` has two, because the unknown-variant error is worded
// differently: "`a` or `b`" for two, "one of `a`, `b`, `c`" for three.
enum class Decision { Approve, RequestChanges, Defer };
QUILM_JSON_ENUM(Decision);
QUILM_JSON_ENUM_DEFINE(Decision, "approve", "request_changes", "defer");

// The `= 0` initialisers do not make the fields optional on reading. The table has no `defaulted`
// flag, so {"x":1} fails with "missing field `y`".
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
QUILM_JSON_RECORD(Point);
QUILM_JSON_DEFINE(Point, {"x", &R::x}, {"y", &R::y});

// One field of each kind.
struct Kinds {
  std::string name;
  // Not flagged `defaulted`, yet an absent key reads as empty in the object form. The array form
  // is stricter and needs an element here.
  std::optional<std::string> note;
  std::uint16_t port = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  // The `usize` flag in the table sets the type name in errors: -5 is refused with "expected
  // usize", whereas `u64` refuses -1 with "expected u64".
  std::size_t count = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> sizes;
  Json extra;
  Point at;
  Placement placement = Placement::SystemTail;
  // Starts as true, unlike a plain `bool{}`, so a test can tell the struct's own initial value
  // from a zero value when the key is absent.
  bool enabled = true;
  // With `skip_none` an empty value leaves the key out when writing, while `note`, without the
  // flag, is written as null.
  std::optional<Point> maybe;
};
QUILM_JSON_RECORD(Kinds);
// The 16 entries are in array-form and output order. Adding, removing or moving one changes the
// "16 elements" text and the expected output strings in the tests below.
QUILM_JSON_DEFINE(Kinds) = {
    {"name", &R::name},
    {"note", &R::note},
    {"port", &R::port, defaulted},
    {"u32", &R::u32, defaulted},
    {"u64", &R::u64, defaulted},
    {"count", &R::count, defaulted | usize},
    {"i32", &R::i32, defaulted},
    {"i64", &R::i64, defaulted},
    {"ratio", &R::ratio, defaulted},
    {"tags", &R::tags, defaulted},
    {"sizes", &R::sizes, defaulted},
    {"extra", &R::extra, defaulted},
    {"at", &R::at, defaulted},
    {"placement", &R::placement, defaulted},
    {"enabled", &R::enabled, defaulted},
    {"maybe", &R::maybe, defaulted | skip_none},
};

// A required field after a defaulted one.
struct Mixed {
  std::string a;
  // A non-empty initial value, so that falling back to it can be told apart from an empty string.
  std::string b = "dflt";
  // Optional but without `defaulted`, which is what makes the array form stop here when it runs
  // out of elements.
  std::optional<std::int64_t> c;
  std::string d;
};
QUILM_JSON_RECORD(Mixed);
QUILM_JSON_DEFINE(Mixed) = {
    {"a", &R::a},
    {"b", &R::b, defaulted},
    {"c", &R::c},
    {"d", &R::d},
};

// A settings-like record that keeps the keys it does not know.
struct Settings {
  std::string theme;
  std::int64_t zoom = 100;
  // Collects undeclared keys as an object, through the `extras` flag. They are written back after
  // the declared fields.
  Json unknown;
};
QUILM_JSON_RECORD(Settings);
QUILM_JSON_DEFINE(Settings) = {
    {"theme", &R::theme, defaulted},
    {"zoom", &R::zoom, defaulted},
    {"", &R::unknown, extras},
};

struct Single {
  std::string only;
};
QUILM_JSON_RECORD(Single);
// The name given here replaces the type's own in error texts, so messages say "struct OneField"
// and not "struct Single".
QUILM_JSON_DEFINE_AS(Single, "OneField") = {
    {"only", &R::only},
};

// Each field pairs with a different writing rule: null when empty, left out when empty, left out
// when an empty list, left out at its default, or never written.
struct Written {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::vector<std::string> list;
  std::int64_t gen_ms = 0;
  std::string secret;
};
QUILM_JSON_RECORD(Written);
QUILM_JSON_DEFINE(Written) = {
    {"id", &R::id},
    {"status", &R::status},
    {"phase", &R::phase, skip_none},
    {"list", &R::list, defaulted | skip_empty},
    {"genMs", &R::gen_ms, defaulted | skip_default},
    {"secret", &R::secret, defaulted | no_write},
};

// A type with a conversion of its own: a colour written as "#rrggbb".
struct Rgb {
  int r = 0, g = 0, b = 0;
};
// Turns a string such as "#10ff00" into {16, 255, 0}. Failures come back as an error without a
// position; the text reader adds line and column afterwards.
Result<Rgb> rgb_from(const Json& j) {
  int r, g, b;
  // The string check must come first: `get_ref` to a string throws on another JSON type, and `||`
  // stops before reaching it. A return other than 3 from `sscanf` means that not all three
  // components were converted.
  if (!j.is_string() || std::sscanf(j.get_ref<const std::string&>().c_str(), "#%2x%2x%2x", &r, &g, &b) != 3)
    return fail(err::invalid_type(j, "a colour"));
  return Rgb{r, g, b};
}
// The inverse of `rgb_from`: {16, 255, 0} gives "#10ff00".
Json rgb_to(const Rgb& c) {
  // Room for '#', six hex digits and the terminating zero. The `& 255` masks keep each component
  // to two digits, so the text fits exactly.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r & 255, c.g & 255, c.b & 255);
  return buf;
}
struct Theme {
  Rgb accent;
};
// The field table for this record comes further down, after the `Codec` for `Rgb`, since its only
// field is of that type.
QUILM_JSON_RECORD(Theme);

// Holds a `float` where `Kinds` holds a `double`, to check single-precision rounding and the "f32"
// wording.
struct Scaled {
  float scale = 1;
};
QUILM_JSON_RECORD(Scaled);
QUILM_JSON_DEFINE(Scaled) = {
    {"scale", &R::scale, defaulted},
};

}  // namespace quilm::json::testrec

// Stands outside `testrec` because a template may only be specialised from a namespace that
// encloses it. It must also come before anything instantiates the codec for `Rgb`, hence its place
// ahead of the `Theme` table.
template <>
struct quilm::json::Codec<quilm::json::testrec::Rgb>
    : quilm::json::ViaJson<testrec::Rgb, testrec::rgb_from, testrec::rgb_to> {};

namespace quilm::json::testrec {
QUILM_JSON_DEFINE(Theme) = {
    {"accent", &R::accent},
};
}  // namespace quilm::json::testrec

namespace quilm::json {
namespace {

using namespace testrec;

// Reads straight from text and returns the error with its position. A successful read gives
// "(read)", so a case that wrongly succeeds shows up as a plain mismatch.
template <class T>
std::string text_error(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? std::string("(read)") : r.error();
}

// Parses to a `Json` first and then reads the record from it, so record errors carry no position.
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  // The prefix separates syntax errors from record errors. The trailing-comma and end-of-input
  // cases in `ErrorTexts` rely on it.
  if (!v) return "(bad test json) " + v.error();
  auto r = read_value<T>(*v);
  return r ? std::string("(read)") : r.error();
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  auto a = read_text<GitDiffArgs>(R"({"workspacePath":"/w","path":"a.txt","staged":true})");
  // ASSERT and not EXPECT, because the next lines dereference the result and the test has to stop
  // if there is none.
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->workspace_path, "/w");
  EXPECT_EQ(a->path, "a.txt");
  EXPECT_TRUE(a->staged);
  // Array elements are matched to fields by table position: workspacePath, path, staged.
  auto b = read_text<GitDiffArgs>(R"(["/w", "b", false])");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->path, "b");
  auto c = read_value<GitDiffArgs>(*parse(R"(["/w","c",true])"));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->path, "c");
}

// "workspace_path" and "WorkspacePath" differ from the declared key, so they count as unknown.
// They neither overwrite "/first" nor raise a duplicate-field error.
TEST(JsonRecord, KeysAreExactAndUnknownKeysLeaveNoTrace) {
  auto a = read_text<GitDiffArgs>(
      R"({"workspacePath":"/first","workspace_path":"/second","WorkspacePath":"x","path":"p","staged":false,"more":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->workspace_path, "/first");
  // Only the known keys are written back.
  EXPECT_EQ(write_compact(*a), R"({"workspacePath":"/first","path":"p","staged":false})");
}

TEST(JsonRecord, ErrorTexts) {
  // One input with the error expected from each route.
  struct Case {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  // The routes differ where the text reader stops early. With four elements it stops at the
  // fourth, column 15, as trailing characters, while the value reader sees the whole array and
  // reports length 4. A repeated "path" is caught in text at the second key, but a parsed object
  // holds it once, so the value route goes on to the missing `workspacePath`. For a scalar of the
  // wrong type the column is where the value ends; for a sequence it is the one before the
  // bracket, 28 and not 29.
  const Case cases[] = {
      {R"(["a","b"])", "invalid length 2, expected struct GitDiffArgs with 3 elements at line 1 column 9",
       "invalid length 2, expected struct GitDiffArgs with 3 elements"},
      {R"(["a","b",true,1])", "trailing characters at line 1 column 15",
       "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct GitDiffArgs at line 1 column 3",
       "invalid type: string \"x\", expected struct GitDiffArgs"},
      {"7", "invalid type: integer `7`, expected struct GitDiffArgs at line 1 column 1",
       "invalid type: integer `7`, expected struct GitDiffArgs"},
      {R"({"path":"p","staged":true})", "missing field `workspacePath` at line 1 column 26",
       "missing field `workspacePath`"},
      {R"({"workspacePath":null,"path":"p","staged":true})",
       "invalid type: null, expected a string at line 1 column 21", "invalid type: null, expected a string"},
      {R"({"workspacePath":"w","path":"p","staged":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 46",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"workspacePath":"w","path":["p"],"staged":true})",
       "invalid type: sequence, expected a string at line 1 column 28",
       "invalid type: sequence, expected a string"},
      {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18",
       "missing field `workspacePath`"},
      {R"({"workspacePath":"w","path":"p","staged":true,})", "trailing comma at line 1 column 47",
       "(bad test json) trailing comma at line 1 column 47"},
      {R"({"workspacePath":"w","path":"p")", "EOF while parsing an object at line 1 column 31",
       "(bad test json) EOF while parsing an object at line 1 column 31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<GitDiffArgs>(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_error<GitDiffArgs>(c.text), c.from_value) << c.text;
  }
  // With a single field the message says "1 element", in the singular.
  EXPECT_EQ(text_error<Single>("[]"),
            "invalid length 0, expected struct OneField with 1 element at line 1 column 2");
  EXPECT_EQ(text_error<Single>("true"),
            "invalid type: boolean `true`, expected struct OneField at line 1 column 4");
  // A text with one object, a blank and a letter.
  EXPECT_EQ(text_error<Single>(R"({"only":"x"} z)"), "trailing characters at line 1 column 14");
}

TEST(JsonRecord, IntegerRangesAndTypeTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "Invalid type" and "invalid value" depend on how the parser stored the number.
  // 9223372036854775808 (2^63) still fits an unsigned 64-bit integer, so `i64` reports an
  // out-of-range value. 18446744073709551616 (2^64) does not, so it is held as floating point and
  // `u64` reports a wrong type. For the same reason -0 and 1.0 are refused by `u16`, even though
  // they are whole numbers.
  const Case cases[] = {
      {R"({"name":"n","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"name":"n","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"name":"n","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"name":"n","port":-0})", "invalid type: floating point `-0.0`, expected u16"},
      {R"({"name":"n","port":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"name":"n","u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","u64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"name":"n","count":-5})", "invalid value: integer `-5`, expected usize"},
      {R"({"name":"n","i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"n","i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"name":"n","i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"n","ratio":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"name":"n","tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"name":"n","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","sizes":[]})", "invalid type: sequence, expected a map"},
      {R"({"name":"n","sizes":{"a":true}})", "invalid type: boolean `true`, expected i64"},
      {R"({"name":"n","at":{"x":1}})", "missing field `y`"},
      {R"({"name":"n","at":"here"})", "invalid type: string \"here\", expected struct Point"},
      {R"({"name":"n","placement":"middle"})",
       "unknown variant `middle`, expected `system-tail` or `request-tail`"},
      {R"({"name":"n","note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","maybe":[1]})", "invalid length 1, expected struct Point with 2 elements"},
      {R"({"note":"x"})", "missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Kinds>(c.text), c.error) << c.text;
  // From text the same errors carry the place where the value ended.
  EXPECT_EQ(text_error<Kinds>(R"({"name":"n","port":70000})"),
            "invalid value: integer `70000`, expected u16 at line 1 column 24");
  EXPECT_EQ(text_error<Kinds>(R"({"name":"n","port":1.5})"),
            "invalid type: floating point `1.5`, expected u16 at line 1 column 22");
  EXPECT_EQ(text_error<Kinds>("{\"name\":\"n\",\n \"at\":{\"x\":1}}"),
            "missing field `y` at line 2 column 13");
  EXPECT_EQ(text_error<Kinds>(R"({"name":"n","at":{"x":"1"}})"),
            "invalid type: string \"1\", expected i32 at line 1 column 25");
  EXPECT_EQ(text_error<Kinds>(R"({"name":"n","placement":"middle"})"),
            "unknown variant `middle`, expected `system-tail` or `request-tail` at line 1 column 32");
  // Enumerations are strings or single-key objects; in text anything else is not a value for them.
  EXPECT_EQ(text_error<Kinds>(R"({"name":"n","placement":5})"), "expected value at line 1 column 25");
  // The same input through a parsed value gets a type error instead, since the whole value is
  // already known there.
  EXPECT_EQ(value_error<Kinds>(R"({"name":"n","placement":5})"),
            "invalid type: integer `5`, expected string or map");
}

TEST(JsonRecord, EveryKindReadsAndWritesBack) {
  // Several values are deliberately not in the form they are written back in: a whole number for
  // `ratio`, unsorted `sizes` keys, an array for `at` and an object for `placement`. The integers
  // sit at the limits of their types.
  const std::string text =
      R"({"name":"n","note":null,"port":8080,"u32":4294967295,"u64":18446744073709551615,"count":3,)"
      R"("i32":-2147483648,"i64":-9223372036854775808,"ratio":2,"tags":["a","b"],"sizes":{"z":1,"a":-2},)"
      R"("extra":{"k":[1,2.5,null]},"at":[3,4],"placement":{"request-tail":null},"enabled":false,"maybe":{"x":1,"y":2}})";
  auto k = read_text<Kinds>(text);
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_FALSE(k->note.has_value());
  EXPECT_EQ(k->port, 8080);
  EXPECT_EQ(k->u32, 4294967295u);
  EXPECT_EQ(k->u64, 18446744073709551615ull);
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so negating it
  // directly would give a wider type.
  EXPECT_EQ(k->i32, -2147483647 - 1);
  EXPECT_EQ(k->ratio, 2.0);
  EXPECT_EQ(k->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(k->sizes.at("a"), -2);
  EXPECT_EQ(k->extra["k"][1], 2.5);
  EXPECT_EQ(k->at.y, 4);
  EXPECT_EQ(k->placement, Placement::RequestTail);
  EXPECT_FALSE(k->enabled);
  ASSERT_TRUE(k->maybe.has_value());
  EXPECT_EQ(k->maybe->x, 1);
  // The normalised form: `ratio` becomes 2.0, `sizes` follows the sorted order of `std::map`, `at`
  // becomes an object and `placement` a plain string.
  const std::string written =
      R"({"name":"n","note":null,"port":8080,"u32":4294967295,"u64":18446744073709551615,"count":3,)"
      R"("i32":-2147483648,"i64":-9223372036854775808,"ratio":2.0,"tags":["a","b"],"sizes":{"a":-2,"z":1},)"
      R"("extra":{"k":[1,2.5,null]},"at":{"x":3,"y":4},"placement":"request-tail","enabled":false,"maybe":{"x":1,"y":2}})";
  EXPECT_EQ(write_compact(*k), written);
  // Going through a `Json` value must give the same text as writing directly, including the key
  // order, which follows the table and not the alphabet.
  EXPECT_EQ(dump(to_value(*k)), written);
  Json j = *k;  // nlohmann's own conversion goes through the same table
  EXPECT_EQ(dump(j), written);
  auto again = read_value<Kinds>(j);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(write_compact(*again), written);
}

TEST(JsonRecord, AbsentFieldsTakeTheirDefaults) {
  auto k = read_text<Kinds>(R"({"name":"n"})");
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_TRUE(k->enabled);  // the struct's own initial value
  EXPECT_FALSE(k->note.has_value());
  EXPECT_TRUE(k->extra.is_null());
  // "maybe" is the one key missing here, dropped by `skip_none`; the other fifteen are written
  // even at their defaults.
  EXPECT_EQ(
      write_compact(*k),
      R"({"name":"n","note":null,"port":0,"u32":0,"u64":0,"count":0,"i32":0,"i64":0,"ratio":0.0,"tags":[],)"
      R"("sizes":{},"extra":null,"at":{"x":0,"y":0},"placement":"system-tail","enabled":true})");
  // A defaulted key given null is not absent: null is not a boolean.
  EXPECT_EQ(value_error<Kinds>(R"({"name":"n","enabled":null})"), "invalid type: null, expected a boolean");
}

// The length in these errors is the number of fields filled before the failure, not the size of
// the input: ["a"] has one element but reports 2, because `b` was passed over with its default.
TEST(JsonRecord, ArrayFormRunsOutAtTheFirstFieldWithoutDefault) {
  auto m = read_value<Mixed>(*parse(R"(["a"])"));
  // "b" takes its default; the optional "c" needs its element.
  EXPECT_EQ(m.error(), "invalid length 2, expected struct Mixed with 4 elements");
  EXPECT_EQ(value_error<Mixed>(R"(["a","b"])"), "invalid length 2, expected struct Mixed with 4 elements");
  // Here null satisfies `c`, so the failure moves on to the required `d` and the length becomes 3.
  EXPECT_EQ(value_error<Mixed>(R"(["a","b",null])"),
            "invalid length 3, expected struct Mixed with 4 elements");
  auto full = read_value<Mixed>(*parse(R"(["a","b",null,"d"])"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_FALSE(full->c.has_value());
  EXPECT_EQ(full->d, "d");
  // Trailing defaulted fields may be left out.
  auto k = read_text<Kinds>(R"(["n", "note", 1])");
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_EQ(k->port, 1);
  EXPECT_TRUE(k->enabled);
  // `note` has no `defaulted` flag, so one element is not enough, although the object {"name":"n"}
  // reads without error.
  EXPECT_EQ(text_error<Kinds>(R"(["n"])"),
            "invalid length 1, expected struct Kinds with 16 elements at line 1 column 5");
  // In the object form an absent `c` is accepted as empty, unlike in the array form above.
  auto b = read_text<Mixed>(R"({"a":"x","d":"y"})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->b, "dflt");
}

TEST(JsonRecord, UnknownKeysAreSkippedWithoutDepthLimit) {
  // Skipped values are checked but not built, and their nesting is not limited.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  auto a = read_text<Single>(R"({"x":)" + deep + R"(,"only":"o"})");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->only, "o");
  // Values under unknown keys are still checked for syntax. The column in each of these errors is
  // that of the offending character, such as the `]` at column 9 here.
  EXPECT_EQ(text_error<Single>(R"({"x":[1,],"only":"o"})"), "expected value at line 1 column 9");
  EXPECT_EQ(text_error<Single>(R"({"x":{"a":1,},"only":"o"})"), "key must be a string at line 1 column 13");
  EXPECT_EQ(text_error<Single>(R"({"x":[1 2],"only":"o"})"), "expected `,` or `]` at line 1 column 9");
  EXPECT_EQ(text_error<Single>(R"({"x":"\q","only":"o"})"), "invalid escape at line 1 column 8");
  EXPECT_EQ(text_error<Single>(R"({"x":1.,"only":"o"})"), "invalid number at line 1 column 8");
  EXPECT_EQ(text_error<Single>(R"({"x":{"a" 1}})"), "expected `:` at line 1 column 11");
  // But the record's own fields nest within the budget.
  std::string objects;
  // The brackets are never closed, so the limit has to be reported before the end of the text is.
  for (int k = 0; k < 130; ++k) objects += "[";
  // The brackets start at column 21, so column 147 is the 127th of them. Together with the
  // record's own brace that is the 128th open level.
  EXPECT_EQ(text_error<Kinds>(R"({"name":"n","extra":)" + objects),
            "recursion limit exceeded at line 1 column 147");
}

// A variant may be written as a plain string or as an object with that one key and a null value.
// Writing produces the string form.
TEST(JsonRecord, PlainEnumerations) {
  EXPECT_EQ(read_text<Placement>(R"("system-tail")").value(), Placement::SystemTail);
  EXPECT_EQ(read_text<Placement>(R"({"request-tail":null})").value(), Placement::RequestTail);
  EXPECT_EQ(read_value<Placement>(Json{{"request-tail", nullptr}}).value(), Placement::RequestTail);
  EXPECT_EQ(read_value<Decision>(Json("nope")).error(),
            "unknown variant `nope`, expected one of `approve`, `request_changes`, `defer`");
  EXPECT_EQ(read_value<Placement>(Json::object()).error(),
            "invalid value: map, expected map with a single key");
  // A parsed object with two keys gets the same error as an empty one, because the value reader
  // looks for exactly one key.
  EXPECT_EQ(read_value<Placement>(Json{{"system-tail", nullptr}, {"x", 1}}).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_value<Placement>(Json{{"system-tail", 1}}).error(),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_text<Placement>(R"({"system-tail":1})").error(),
            "invalid type: integer `1`, expected unit at line 1 column 16");
  // The text reader wants the closing brace right after null, so it fails on a second key with a
  // different message, at column 19, where null ends.
  EXPECT_EQ(read_text<Placement>(R"({"system-tail":null,"x":1})").error(),
            "expected value at line 1 column 19");
  EXPECT_EQ(read_text<Placement>(R"("middle")").error(),
            "unknown variant `middle`, expected `system-tail` or `request-tail` at line 1 column 8");
  EXPECT_EQ(write_compact(Decision::RequestChanges), R"("request_changes")");
  EXPECT_EQ(to_value(std::vector<Placement>{Placement::RequestTail}), Json::array({"request-tail"}));
}

TEST(JsonRecord, OptionalFieldsWrittenAsNullOrLeftOut) {
  Written w;
  w.id = "1";
  w.secret = "s";
  // `status` is written as null, while the empty `phase`, the empty `list` and the zero `gen_ms`
  // are left out. `secret` is left out although it is set.
  EXPECT_EQ(write_compact(w), R"({"id":"1","status":null})");
  w.status = "pending";
  w.phase = "plan";
  w.list = {"a"};
  w.gen_ms = 12;
  EXPECT_EQ(write_compact(w), R"({"id":"1","status":"pending","phase":"plan","list":["a"],"genMs":12})");
  // The skipping flags must act alike in both writers.
  EXPECT_EQ(dump(to_value(w)), write_compact(w));
  EXPECT_EQ(write_pretty(w),
            "{\n  \"id\": \"1\",\n  \"status\": \"pending\",\n  \"phase\": \"plan\",\n  \"list\": [\n    "
            "\"a\"\n  ],\n"
            "  \"genMs\": 12\n}");
  // A field that is never written is still read.
  EXPECT_EQ(read_text<Written>(R"({"id":"x","status":null,"secret":"k"})")->secret, "k");
}

TEST(JsonRecord, UnknownKeysKeptWhereTheRecordAsks) {
  // "engineBin" appears twice. Unknown keys do not raise a duplicate error: the later value wins
  // but stays at the position of the first.
  auto s = read_text<Settings>(R"({"engineBin":"/x/claude","theme":"dark","z":{"a":1},"engineBin":"/y"})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->theme, "dark");
  EXPECT_EQ(s->zoom, 100);
  EXPECT_EQ(dump(s->unknown), R"({"engineBin":"/y","z":{"a":1}})");
  s->zoom = 120;
  // Declared fields come first in table order, then the kept keys in the order they were met.
  EXPECT_EQ(write_compact(*s), R"({"theme":"dark","zoom":120,"engineBin":"/y","z":{"a":1}})");
  EXPECT_EQ(dump(to_value(*s)), R"({"theme":"dark","zoom":120,"engineBin":"/y","z":{"a":1}})");
  // Through a parsed value the result follows the same rule: "a" came before "theme" in the input
  // but is written after the declared fields.
  auto v = read_value<Settings>(*parse(R"({"a":1,"theme":"t","b":[2]})"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), R"({"theme":"t","zoom":100,"a":1,"b":[2]})");
  // Such a record has no array form.
  EXPECT_EQ(text_error<Settings>(R"(["t",1])"),
            "invalid type: sequence, expected struct Settings at line 1 column 0");
  EXPECT_EQ(value_error<Settings>(R"(["t",1])"), "invalid type: sequence, expected struct Settings");
  // A kept key that a declared field writes is not written twice.
  s->unknown["theme"] = "stale";
  EXPECT_EQ(write_compact(*s), R"({"theme":"dark","zoom":120,"engineBin":"/y","z":{"a":1}})");
}

TEST(JsonRecord, SinglePrecisionFloats) {
  // The digits are chosen for a `float`. Widened to `double` first, 0.1 would come out as
  // 0.10000000149011612.
  EXPECT_EQ(write_compact(read_text<Scaled>(R"({"scale":0.1})").value()), R"({"scale":0.1})");
  EXPECT_EQ(write_compact(read_text<Scaled>(R"({"scale":3})").value()), R"({"scale":3.0})");
  EXPECT_EQ(write_compact(read_text<Scaled>("{}").value()), R"({"scale":1.0})");
  // Beyond the float range: infinite, written as null (the nearest float just past the maximum).
  EXPECT_EQ(write_compact(read_text<Scaled>(R"({"scale":1e39})").value()), R"({"scale":null})");
  // The literal is slightly above the largest float, about 3.40282347e38, but rounds to it and not
  // to infinity.
  EXPECT_EQ(read_text<Scaled>(R"({"scale":3.4028235e38})")->scale, std::numeric_limits<float>::max());
  EXPECT_EQ(read_text<Scaled>(R"({"scale":"1"})").error(),
            "invalid type: string \"1\", expected f32 at line 1 column 12");
}

TEST(JsonRecord, CodecsOfOurOwn) {
  auto t = read_text<Theme>(R"({"accent":"#10ff00"})");
  ASSERT_TRUE(t.has_value()) << t.error();
  // The middle pair "ff" is 255, which shows that the components are not swapped.
  EXPECT_EQ(t->accent.g, 255);
  EXPECT_EQ(write_compact(*t), R"({"accent":"#10ff00"})");
  EXPECT_EQ(read_text<Theme>(R"({"accent":5})").error(),
            "invalid type: integer `5`, expected a colour at line 1 column 11");
  // "red" passes the string check in `rgb_from` and fails in the pattern match, which leads to the
  // same error wording.
  EXPECT_EQ(read_value<Theme>(Json{{"accent", "red"}}).error(),
            "invalid type: string \"red\", expected a colour");
}

TEST(JsonRecord, ListsOfRecordsAndPrettyText) {
  std::vector<Point> pts{{1, 2}, {3, 4}};
  EXPECT_EQ(write_compact(pts), R"([{"x":1,"y":2},{"x":3,"y":4}])");
  EXPECT_EQ(write_pretty(pts),
            "[\n  {\n    \"x\": 1,\n    \"y\": 2\n  },\n  {\n    \"x\": 3,\n    \"y\": 4\n  }\n]");
  // Elements of one list may mix the object and the array form, since each is read as a record by
  // itself.
  auto back = read_text<std::vector<Point>>(R"([{"x":1,"y":2},[3,4]])");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ((*back)[1].y, 4);
  EXPECT_EQ(read_text<std::vector<Point>>(R"([{"x":1,"y":2},{"x":3}])").error(),
            "missing field `y` at line 1 column 22");
  // Column 16 is the second opening brace, the first character found where a comma or bracket was
  // due.
  EXPECT_EQ(read_text<std::vector<Point>>(R"([{"x":1,"y":2} {"x":3}])").error(),
            "expected `,` or `]` at line 1 column 16");
  EXPECT_EQ(write_pretty(std::vector<Point>{}), "[]");
  using PointMap = std::map<std::string, Point>;
  // A repeated key in a map keeps the last value, whereas a repeated record field is an error in
  // text.
  EXPECT_EQ(read_text<PointMap>(R"({"a":[1,2],"a":[5,6]})")->at("a").x, 5);
}

// Integers as other programs' files write them: every one a signed 64-bit value holds, read as the
// parser keeps it (unsigned when not negative); no value for the rest.
TEST(JsonRecordValues, Int64OfTakesExactlyTheIntegersThatFit) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The limits are tested from both sides: 2^63 - 1 is taken and 2^63 is not. 1e3 equals 1000 but
  // is parsed as floating point, so it gives no value, and a quoted number is not converted.
  const Case cases[] = {
      {"5", 5},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {R"("5")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    // Parsing has to succeed first, so that an empty result below comes from `int64_of` and not
    // from malformed text.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(int64_of(*v), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quilm::json

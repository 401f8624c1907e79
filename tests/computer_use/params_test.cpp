// Reading tool arguments into their records: accepted forms, the exact refusal texts, and the
// schemas the records publish.
#include "computer_use/params.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quilm::computer_use {
namespace {

// Folds a read into one string so that success and refusal fit the same table. Instantiated per
// record, it has the plain function type that Case::read holds.
template <class R>
std::string outcome(const char* args) {
  // The arguments must be well-formed JSON: Json::parse throws on bad syntax, and that would end
  // the test before the reader is reached.
  auto r = read_params<R>(Json::parse(args));
  return r ? "ok" : r.error();
}

struct Case {
  const char* name;
  // A pointer to outcome for one record type, which lets rows for different records share one
  // array.
  std::string (*read)(const char*);
  const char* args;
  const char* expected;  // "ok" or the reader's message
};

// The texts are compared whole, so a change of wording in the reader, down to the backquotes,
// shows up here.
TEST(ParamsTest, ReadsOrRefusesWithTheReaderTexts) {
  // Null arguments read like an empty object. An optional member may be null, but a member with a
  // default may not: it can be left out, yet null for delta_y is refused. Whole numbers are
  // accepted where f64 is expected, while integer members refuse any number written with a point
  // or an exponent, 3.0 and 1e2 included. Range errors say "invalid value" and wrong kinds say
  // "invalid type". Members are checked in the order they arrive, so the bad y is reported before
  // the bad x.
  const Case cases[] = {
      {"screenshot without anything", outcome<ScreenshotParams>, "null", "ok"},
      {"screenshot empty", outcome<ScreenshotParams>, "{}", "ok"},
      {"display_id null", outcome<ScreenshotParams>, R"({"display_id": null})", "ok"},
      {"display_id negative", outcome<ScreenshotParams>, R"({"display_id": -1})",
       "invalid value: integer `-1`, expected u32"},
      {"display_id too big", outcome<ScreenshotParams>, R"({"display_id": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"display_id fraction", outcome<ScreenshotParams>, R"({"display_id": 1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"display_id string", outcome<ScreenshotParams>, R"({"display_id": "1"})",
       "invalid type: string \"1\", expected u32"},
      {"mouse_move without x", outcome<PointParams>, R"({"y": 5})", "missing field `x`"},
      {"unknown members skipped", outcome<PointParams>, R"({"x": 10, "y": 20, "button": "left"})", "ok"},
      {"fractions and integers", outcome<PointParams>, R"({"x": 10, "y": 20.5})", "ok"},
      {"first failure wins", outcome<PointParams>, R"({"y": "a", "x": true})",
       "invalid type: string \"a\", expected f64"},
      {"x is a map", outcome<PointParams>, R"({"x": {}, "y": 1})", "invalid type: map, expected f64"},
      {"click x only", outcome<OptionalPointParams>, R"({"x": 3})", "ok"},
      {"click x null", outcome<OptionalPointParams>, R"({"x": null, "y": [1]})",
       "invalid type: sequence, expected f64"},
      {"drag missing to_y", outcome<DragParams>, R"({"from_x":1,"from_y":2,"to_x":3})",
       "missing field `to_y`"},
      {"scroll defaults", outcome<ScrollParams>, "{}", "ok"},
      {"scroll delta null", outcome<ScrollParams>, R"({"delta_y": null})",
       "invalid type: null, expected i32"},
      {"scroll delta float", outcome<ScrollParams>, R"({"delta_y": 3.0})",
       "invalid type: floating point `3.0`, expected i32"},
      {"scroll delta exponent", outcome<ScrollParams>, R"({"delta_x": 1e2})",
       "invalid type: floating point `100.0`, expected i32"},
      {"scroll delta range", outcome<ScrollParams>, R"({"delta_x": 2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"scroll delta min", outcome<ScrollParams>, R"({"delta_x": -2147483648})", "ok"},
      {"type text number", outcome<TypeParams>, R"({"text": 5})",
       "invalid type: integer `5`, expected a string"},
      {"key missing", outcome<KeyParams>, R"({"display_id": 2})", "missing field `key`"},
      {"wait missing ms", outcome<WaitParams>, "{}", "missing field `ms`"},
      {"wait negative", outcome<WaitParams>, R"({"ms": -5})", "invalid value: integer `-5`, expected u64"},
      {"wait u64 max", outcome<WaitParams>, R"({"ms": 18446744073709551615})", "ok"},
      {"element ref string", outcome<ElementRefParams>, R"({"state": "s3", "ref": "4"})",
       "invalid type: string \"4\", expected usize"},
      {"set value missing value", outcome<SetValueParams>, R"({"state": "s3", "ref": 4})",
       "missing field `value`"},
      {"arguments not an object", outcome<ScreenshotParams>, "[1]",
       "invalid type: sequence, expected struct ScreenshotParams"},
      // sequence steps
      {"empty batch reads", outcome<SequenceParams>, R"({"actions": []})", "ok"},
      {"actions missing", outcome<SequenceParams>, R"({"screenshot_after": false})",
       "missing field `actions`"},
      {"actions not a list", outcome<SequenceParams>, R"({"actions": {}})",
       "invalid type: map, expected a sequence"},
      {"screenshot_after string", outcome<SequenceParams>, R"({"actions": [], "screenshot_after": "no"})",
       "invalid type: string \"no\", expected a boolean"},
      {"unknown step type", outcome<SequenceParams>, R"({"actions": [{"type": "click", "x": 1, "y": 2}]})",
       "unknown variant `click`, expected one of `left_click`, `right_click`, `double_click`, `mouse_move`, "
       "`drag`, `scroll`, `type`, `key`, `wait`"},
      {"scroll step needs both deltas", outcome<SequenceParams>,
       R"({"actions": [{"type": "scroll", "delta_y": 3}]})", "missing field `delta_x`"},
      {"type step", outcome<SequenceParams>, R"({"actions": [{"type": "type", "text": "hi"}]})", "ok"},
      {"step without type", outcome<SequenceParams>, R"({"actions": [{"x": 1}]})", "missing field `type`"},
      {"step type not a string", outcome<SequenceParams>, R"({"actions": [{"type": 7}]})",
       "invalid type: integer `7`, expected variant identifier"},
      {"step is a number", outcome<SequenceParams>, R"({"actions": [3]})",
       "invalid type: integer `3`, expected internally tagged enum SequenceAction"},
      {"array step", outcome<SequenceParams>, R"({"actions": [["left_click", 10, 20]]})", "ok"},
      {"array step short", outcome<SequenceParams>, R"({"actions": [["left_click", 10]]})",
       "invalid length 1, expected struct variant SequenceAction::LeftClick with 2 elements"},
      {"array step one field short", outcome<SequenceParams>, R"({"actions": [["wait"]]})",
       "invalid length 0, expected struct variant SequenceAction::Wait with 1 element"},
      {"array step long", outcome<SequenceParams>, R"({"actions": [["key", "enter", 1]]})",
       "invalid length 2, expected 1 element in sequence"},
      {"array step long two", outcome<SequenceParams>, R"({"actions": [["mouse_move", 1, 2, 3]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"array step empty", outcome<SequenceParams>, R"({"actions": [[]]})", "missing field `type`"},
      {"array step bad field", outcome<SequenceParams>, R"({"actions": [["wait", -1]]})",
       "invalid value: integer `-1`, expected u64"},
      {"one bad step refuses all", outcome<SequenceParams>,
       R"({"actions": [{"type": "wait", "ms": 1}, {"type": "drag", "from_x": 1}]})",
       "missing field `from_y`"},
  };
  // A step may be an object with a type, or an array of the type followed by its fields in order.
  // The lengths in the messages leave the type out: ["left_click", 10] counts as 1. A bad field
  // inside an array is reported like the same field in an object, and one bad step refuses the
  // whole list, even after good ones.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.args), c.expected) << c.name;
}

TEST(ParamsTest, KeepsTheValuesThatWereRead) {
  // Leaves out y and delta_x on purpose, to tell the two kinds of absence apart: an optional
  // member stays unset, while a delta falls back to zero.
  auto scroll = read_params<ScrollParams>(Json::parse(R"({"x": 1.5, "delta_y": -3, "display_id": 7})"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->x, 1.5);
  // Unset rather than zero; the scroll action needs both coordinates before it moves the pointer.
  EXPECT_FALSE(scroll->y);
  EXPECT_EQ(scroll->delta_x, 0);
  EXPECT_EQ(scroll->delta_y, -3);
  EXPECT_EQ(scroll->display_id, 7u);

  // Mixes both step forms in one list. The array form fills fields by position, so the drag reads
  // from_x 1, from_y 2, to_x 3 and to_y 4.5. The member "extra" is skipped, as unknown members are
  // elsewhere.
  auto seq = read_params<SequenceParams>(Json::parse(
      R"({"actions": [["drag", 1, 2, 3, 4.5], {"type": "key", "key": "ctrl+c", "extra": 1}, ["wait", 20]],
          "screenshot_after": null})"));
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->actions.size(), 3u);
  EXPECT_EQ(seq->actions[0].type, SequenceAction::Type::drag);
  // The last position is checked because a shift by one in the array would show here. It is also
  // the one fraction, so cutting it to a whole number would show too.
  EXPECT_EQ(seq->actions[0].to_y, 4.5);
  // Steps of every kind share one record type, so type has to be looked at before a field such as
  // key or ms means anything.
  EXPECT_EQ(seq->actions[1].key, "ctrl+c");
  EXPECT_EQ(seq->actions[2].ms, 20u);
  // Null for screenshot_after is accepted and tests as false here.
  EXPECT_FALSE(seq->screenshot_after);
}

TEST(ParamsTest, SchemasFollowTheFieldTables) {
  // The published schema has to agree with what the reader accepts, since callers build their
  // arguments from it.
  const Json& scroll = params_schema<ScrollParams>();
  EXPECT_EQ(scroll["title"], "ScrollParams");
  EXPECT_EQ(scroll["$schema"], "https://json-schema.org/draft/2020-12/schema");
  // With no required member the keyword is left out altogether, not published as an empty list.
  EXPECT_FALSE(scroll.contains("required"));
  // The default of 0 is the value the reader fills in when the member is missing. The type does
  // not list null, which matches the refusal of a null delta.
  EXPECT_EQ(scroll["properties"]["delta_y"], Json::parse(R"({"type":"integer","format":"int32","description":
              "Vertical wheel notches; positive scrolls content down (max ±20).","default":0})"));
  // The line break inside the description is kept as it is, not folded into a space.
  EXPECT_EQ(scroll["properties"]["x"]["description"],
            "Where to hover while scrolling, screenshot pixels; omit both for\nthe current cursor position.");
  // An optional member lists null among its types and is not required; the minimum of 0 matches
  // the refusal of negative ids.
  EXPECT_EQ(scroll["properties"]["display_id"],
            Json::parse(R"({"type":["integer","null"],"format":"uint32","minimum":0,
              "description":"Display id from `list_displays`; omit for the primary display."})"));

  std::vector<std::string> keys;
  // Collects the names in the order in which the schema holds them. The check after it depends on
  // Json keeping insertion order: sorted names would put display_id first.
  for (auto& [k, v] : params_schema<DragParams>()["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"from_x", "from_y", "to_x", "to_y", "display_id"}));
  // display_id is a property but is not listed here, because it may be left out.
  EXPECT_EQ(params_schema<DragParams>()["required"], Json::parse(R"(["from_x","from_y","to_x","to_y"])"));

  const Json& seq = params_schema<SequenceParams>();
  // The step schema is stored once under $defs and the list refers to it by name.
  EXPECT_EQ(seq["properties"]["actions"]["items"], Json::parse(R"({"$ref":"#/$defs/SequenceAction"})"));
  // No default is published for this member, unlike the deltas of a scroll, so a caller is not
  // told of a value here.
  EXPECT_FALSE(seq["properties"]["screenshot_after"].contains("default"));
  const Json& action = seq["$defs"]["SequenceAction"];
  // One alternative for each of the nine step types that the reader names when it refuses an
  // unknown one.
  ASSERT_EQ(action["oneOf"].size(), 9u);
  // Index 5 is scroll, the sixth in that same order. Inside a step both deltas are required and
  // have no default, although the single scroll tool fills them with zero. The constant type comes
  // last among the properties but first among the required names.
  EXPECT_EQ(action["oneOf"][5], Json::parse(R"({"type":"object","properties":{
      "delta_x":{"type":"integer","format":"int32"},"delta_y":{"type":"integer","format":"int32"},
      "type":{"type":"string","const":"scroll"}},"required":["type","delta_x","delta_y"],
      "description":"Scroll at the current position; positive delta_y scrolls down."})"));
  EXPECT_EQ(
      action["description"],
      "One step of a `sequence` call. Coordinates are screenshot pixels,\nsame as the single-action tools.");
}

}  // namespace
}  // namespace quilm::computer_use

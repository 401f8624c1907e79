// The in-place view of the fast parser against the general reader: a view is given only for texts
// the general reader takes, its value is the general reader's, and its members are the ones the
// general reader keeps.
#include "core/json_fast.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace quilm::json {
namespace {

std::string nest(int levels, std::string_view inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The text in a buffer followed by padding bytes that would confuse a parser reading them as text.
std::string padded_copy(std::string_view text) {
  std::string buf(text);
  buf.append(kFastPadding, '"');
  return buf;
}

TEST(JsonFastView, IsGivenOnlyWhereTheGeneralReaderAgreesAndHoldsItsValue) {
  const std::vector<std::string> cases = {
      "{}",
      "[]",
      "null",
      "0",
      "-0",
      "{\"a\":-0}",
      "[0,-0.0,-0]",
      "1.5e3",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "\"\\ud83d\\ude00 \\u00e9\"",
      "\"\\ud83d\"",
      "\"bad \xff\"",
      "\"overlong \xc0\xaf\"",
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"b\":2,\"a\":{\"c\":[1,2],\"c\":null}}",
      "{\"a\":1}}",
      "{\"a\":1,}",
      "{\"type\":\"x\"} ",
      "{'a':1}",
      "\xef\xbb\xbf{}",
      nest(125, ""),
      nest(126, ""),
      nest(127, ""),
      nest(128, ""),
      nest(126, "1"),
      nest(127, "1"),
      nest(128, "1"),
      nest(126, "{}"),
      nest(127, "{}"),
      "{\"a\":" + nest(125, "{\"b\":1}") + "}",
      "{\"a\":" + nest(126, "{\"b\":1}") + "}",
      "{\"a\":" + nest(126, "[]") + "}",
      nest(1100, ""),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto general = parse(text);
    for (bool padded : {false, true}) {
      const std::string buf = padded ? padded_copy(text) : text;
      const std::string_view in(buf.data(), text.size());
      const std::optional<FastValue> view = parse_view(in, padded);
      if (!view) continue;  // the general road decides; nothing to compare
      ASSERT_TRUE(general) << "a view of a text the general reader refuses: " << general.error();
      const std::optional<Json> value = value_of(*view, in);
      ASSERT_TRUE(value);
      // The written form tells 0 from -0.0 and 1 from 1.0, which == does not.
      EXPECT_EQ(dump(*value), dump(*general));
      EXPECT_EQ(dump(*value), dump(*parse_fast(text)));
    }
  }
  // The plain texts agents print are all given a view, also after a huge one (whose room the
  // parser gives back).
  const std::string huge = "{\"text\":\"" + std::string(3 * 1024 * 1024, 'h') + "\"}";
  const auto big = parse_view(huge, false);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->text_at("text")->size(), 3u * 1024 * 1024);
  for (const char* text : {"{\"type\":\"item.completed\",\"item\":{\"text\":\"hi\"}}", "[1,2]", "\"s\""}) {
    const auto view = parse_view(text, false);
    ASSERT_TRUE(view) << text;
    EXPECT_EQ(dump(*value_of(*view, text)), dump(*parse(text)));
  }
}

TEST(JsonFastView, MembersAreTheLastOfTheirNameAsTheGeneralReaderKeepsThem) {
  const std::string text =
      R"({"type":"a","item":{"text":"first","n":1},"type":"b","item":{"text":"x\"y\u00e9","n":2,"text":7}})";
  const auto general = parse(text);
  ASSERT_TRUE(general);
  const auto view = parse_view(text, false);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->is_object());
  EXPECT_EQ(view->text_at("type"), std::optional<std::string_view>((*general)["type"].get<std::string>()));
  EXPECT_EQ(view->text_at("type"), std::optional<std::string_view>("b"));

  constexpr std::string_view keys[] = {"item", "missing", "type"};
  std::optional<FastValue> found[3];
  view->members(keys, found);
  ASSERT_TRUE(found[0] && found[0]->is_object());
  EXPECT_FALSE(found[1]);
  EXPECT_EQ(FastValue::text_of(found[2]), std::optional<std::string_view>("b"));
  // The later "text" is a number: not a text, as the general reader's value says.
  EXPECT_FALSE((*general)["item"]["text"].is_string());
  EXPECT_EQ(found[0]->text_at("text"), std::nullopt);
  EXPECT_TRUE(found[0]->member("text"));
  EXPECT_FALSE(found[0]->member("text")->is_string());
  EXPECT_EQ(found[0]->member("n")->text(), "");

  // Members of what is not an object, and texts of what is not a text.
  const auto array = parse_view("[\"type\"]", false);
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->is_object());
  EXPECT_FALSE(array->member("type"));
  std::optional<FastValue> none[3];
  array->members(keys, none);
  for (const auto& n : none) EXPECT_FALSE(n);
  EXPECT_EQ(FastValue::text_of(std::nullopt), std::nullopt);

  // Escapes are read as the general reader reads them.
  const auto escaped = parse_view(R"({"t":"a\nb\u0000c\ud83d\ude00"})", false);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->text_at("t"),
            std::optional<std::string_view>(std::string_view("a\nb\0c\xf0\x9f\x98\x80", 9)));
}

}  // namespace
}  // namespace quilm::json

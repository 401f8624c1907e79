/*
 * Pins down the general JSON reader and writer: exact error texts with their places, the nesting
 * limit, number kinds, key order, escaping and float formatting, and the wording of the type and
 * field errors. Most tests feed a text to the parser and compare either its error or the value
 * written back, so reader and writer check each other. Callers may depend on these strings, so a
 * change in wording or column counts as a change in behaviour. The tests share only one small
 * helper and no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json.h"

namespace quilm::json {
namespace {

// Returns the error text, or the written value behind a "(parsed)" mark when the text was
// accepted. A row that wrongly parses thus fails with a readable message instead of asking a
// successful result for its error.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "(parsed) " + dump(*r);
  return r.error();
}

struct ErrorCase {
  std::string text;
  std::string error;
};

// Lines count from 1, and the column is the number of bytes read in the current line, including
// the offending one. In "[1 2]" the "2" is the fourth byte, hence column 4. At the end of input
// nothing more is read, so "[1,2" also gives 4, and a newline just read gives column 0 of the next
// line.
TEST(JsonParse, ErrorTextsAndPlaces) {
  // Some errors are reported later than the bad byte. Invalid UTF-8 is placed at the closing
  // quote: in the row with C3 28 the bad bytes are at columns 9 and 10 and the error at 11. A
  // number out of range is placed at its last digit, so "1e400" gives column 5.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" ", "EOF while parsing a value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,2]\n]", "trailing characters at line 2 column 1"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {std::string("\"a\x01", 3) + "b\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\", \"\xC3\x28\"]", "invalid unicode code point at line 1 column 11"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1.5e308, -1e309]", "number out of range at line 1 column 16"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"NaN", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

TEST(JsonParse, DepthLimitIs127NestedLevels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  ASSERT_TRUE(parse(ok).has_value());
  // The 128th opening bracket is refused as soon as it is read, so the column equals the level
  // that crossed the limit.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds 5 bytes, so the 128th brace is at 127 * 5 + 1 = 636. The objects are never
  // closed, which shows that the limit is reported before the end of input is reached.
  for (int k = 0; k < 128; ++k) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // The detailed form says which refusals were the depth limit, with the same texts.
  for (const std::string& text :
       {deep, objects, std::string(100000, '['), std::string("[1,]"), std::string(127, '[') + "x"}) {
    auto plain = parse(text);
    auto detailed = parse_detailed(text);
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().text, plain.error());
    EXPECT_EQ(detailed.error().too_deep, plain.error().starts_with("recursion limit exceeded"))
        << plain.error();
  }
  // Siblings do not add up: the budget is given back when an array ends.
  std::string wide = "[" + std::string(100, '[') + std::string(100, ']') + "," + std::string(100, '[') +
                     std::string(100, ']') + "]";
  // The deepest point is 1 + 100 = 101 levels, though 201 arrays are opened in all; a counter that
  // was never lowered would refuse this text.
  EXPECT_TRUE(parse(wide).has_value());
}

TEST(JsonDepth, CountsNestingWithoutRecursionAndMatchesTheParserLimit) {
  struct Case {
    std::string text;
    // A scalar counts 0 and an empty container 1, and the longest branch decides. In the third
    // case the object, the array, the inner object and its empty array make 4.
    int depth;
  } cases[] = {{"1", 0}, {"[]", 1}, {"{\"a\":[1,{\"b\":[]}]}", 4}, {"[[],[[[]]],[]]", 4}};
  for (const auto& c : cases) EXPECT_EQ(depth(*parse(c.text)), c.depth) << c.text;

  // The deepest value the parser accepts passes the check, one level more does not: what we refuse
  // to write is exactly what we could not read back.
  Json ok = *parse(std::string(127, '[') + std::string(127, ']'));
  EXPECT_EQ(depth(ok), kMaxDepth);
  EXPECT_TRUE(check_depth(ok));
  Json deeper = Json::array({ok});
  EXPECT_EQ(depth(deeper), kMaxDepth + 1);
  EXPECT_EQ(check_depth(deeper).error(), "the value nests deeper than 127 levels");

  // A value built by code far deeper than that is measured without exhausting the stack, and the
  // count stops past the limit.
  Json built = Json::array();
  // The pointer moves into each array just added. It stays valid because every array receives a
  // single element and no outer one grows again.
  Json* inner = &built;
  for (int k = 0; k < 20000; ++k) inner = &inner->emplace_back(Json::array());
  // The value has 20001 levels, yet the answer is 128: the count only has to show that the limit
  // was passed.
  EXPECT_EQ(depth(built), kMaxDepth + 1);
  EXPECT_FALSE(check_depth(built));

  // A request nested 100,000 levels deep fails where the limit is crossed, at once.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

// Whole numbers are kept as unsigned when they fit 64 bits, as signed when negative and in range,
// and as doubles otherwise. A fraction or an exponent makes a double even of a whole value, as in
// 1.0 and 1e2. "-0" is a double too, since an integer cannot hold the sign of zero.
TEST(JsonParse, NumbersKeepTheirKind) {
  auto v = parse(
      "[0, 7, 18446744073709551615, -1, -9223372036854775808, 1.0, 1e2, -0, 18446744073709551616, "
      "-9223372036854775809, 0e99999999999, 1e-400, 2.5E-3]");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 7u);
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // The library also answers true to is_number_integer for unsigned values, so the second
  // condition is what proves the signed kind.
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_EQ(a[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  for (int k : {5, 6, 7, 8, 9, 10, 11, 12}) EXPECT_TRUE(a[k].is_number_float()) << k;
  EXPECT_EQ(a[6].get<double>(), 100.0);
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(a[7].get<double>()));
  EXPECT_EQ(a[8].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(a[9].get<double>(), -9223372036854775809.0);
  // A zero mantissa stays zero whatever its exponent, and the next value, too small for a double,
  // becomes zero. Only overflow is an error, as the "1e400" row above shows.
  EXPECT_EQ(a[10].get<double>(), 0.0);
  EXPECT_EQ(a[11].get<double>(), 0.0);
  EXPECT_EQ(a[12].get<double>(), 0.0025);
  // Correctly rounded, however many digits.
  EXPECT_EQ(parse("0.1")->get<double>(), 0.1);
  // This lies just below the smallest normal double, a place where rounding is easily wrong.
  EXPECT_EQ(parse("2.2250738585072011e-308")->get<double>(), 2.2250738585072011e-308);
  EXPECT_EQ(parse("123456789012345678901234567890")->get<double>(), 1.2345678901234568e29);
}

TEST(JsonParse, StringsAndEscapes) {
  auto v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "h\u00E9llo", "raw é中😀"])");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0], "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "é中");
  EXPECT_EQ((*v)[2], "😀");
  EXPECT_EQ((*v)[3], "héllo");
  EXPECT_EQ((*v)[4], "raw é中😀");
  // The expected value is built with an explicit length, because a plain literal would end at the
  // NUL and hide a truncated result.
  std::string nul = "\"a\\u0000b\"";
  EXPECT_EQ(parse(nul)->get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonParse, DuplicateKeysKeepFirstPlaceAndLastValue) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump(*v), R"({"a":3,"b":2})");
  // The same in an object large enough for the hashed path.
  std::string big = "{";
  for (int k = 0; k < 40; ++k) big += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // Both keys are already present, so the object keeps 40 members. "k0" and "k3" take the later
  // values but stay at positions 0 and 3.
  big += "\"k3\":\"again\",\"k0\":null}";
  auto b = parse(big);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 40u);
  EXPECT_EQ(b->begin().key(), "k0");
  EXPECT_TRUE((*b)["k0"].is_null());
  EXPECT_EQ((*b)["k3"], "again");
  EXPECT_EQ((b->get_ref<const Json::object_t&>().begin() + 3)->first, "k3");
}

TEST(JsonWrite, RoundTripKeepsKeyOrder) {
  // These texts are already in the writer's compact form, without spaces and with floats in their
  // shortest spelling, so each must come back byte for byte.
  const std::string texts[] = {
      R"({"z":1,"a":{"y":[true,false,null],"b":"s"},"m":[],"e":{}})",
      R"([1,-2,3.5,"x",{"b":1,"a":2}])",
      R"({"k":18446744073709551615,"n":-9223372036854775808,"f":1e20,"g":-0.0})",
  };
  for (const auto& t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(dump(*v), t);
    // The indented form may differ only in whitespace, so reading it and writing it compactly must
    // give the first text again.
    auto again = parse(dump_pretty(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(dump(*again), t);
  }
  // A value changed and written again keeps its keys' order, new keys last.
  Json v = *parse(R"({"b":1,"a":2})");
  v["b"] = "x";
  v["c"] = true;
  EXPECT_EQ(dump(v), R"({"b":"x","a":2,"c":true})");
}

TEST(JsonWrite, PrettyUsesTwoSpaces) {
  Json v = *parse(R"({"b":1,"a":[1,2.5,"x"],"c":{},"d":[],"e":{"f":null}})");
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
  EXPECT_EQ(dump_pretty(Json("s")), "\"s\"");
}

TEST(JsonWrite, EscapesOnlyWhatJsonNeeds) {
  Json s = std::string(
      "\"\\\n\r\t\b\f\x01\x1f/\x7f"
      "é中😀");
  EXPECT_EQ(dump(s),
            "\"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f/\x7f"
            "é中😀\"");
  EXPECT_EQ(dump(Json(std::string("a\0b", 3))), "\"a\\u0000b\"");
  // Bytes that are not UTF-8 never make the output invalid.
  EXPECT_EQ(dump(Json(std::string("a\xFF"
                                  "b\xE4\xB8"
                                  "c"))),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\"");
  // The quoted text is appended to the string the caller passes, with its surrounding quotes
  // included.
  std::string line;
  append_quoted(line, "k\"ey");
  EXPECT_EQ(line, "\"k\\\"ey\"");
}

TEST(JsonWrite, ShortestFloats) {
  // The rows sit on both sides of each change of notation: 1e15 is written out and 1e16 is not,
  // 0.00001 is written out and 1e-6 is not. Whole values written out carry ".0", without which
  // they would be read back as integers.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(format_double(d), text);
    EXPECT_EQ(dump(Json(d)), text);
    // Reading the text must give back the same double, so the shortest form may not drop a digit
    // that matters.
    EXPECT_EQ(parse(text)->get<double>(), d) << text;
  }
  // JSON has no spelling for these values, so the writer puts null, while format_double itself
  // still names them.
  EXPECT_EQ(dump(Json::array({std::nan(""), INFINITY, -INFINITY})), "[null,null,null]");
  EXPECT_EQ(format_double(std::nan("")), "NaN");
  EXPECT_EQ(format_double(-INFINITY), "-inf");
}

TEST(JsonErrorTexts, UnexpectedParts) {
  EXPECT_EQ(err::unexpected(Json(nullptr)), "null");
  EXPECT_EQ(err::unexpected(Json(true)), "boolean `true`");
  EXPECT_EQ(err::unexpected(Json(70000)), "integer `70000`");
  EXPECT_EQ(err::unexpected(Json(-3)), "integer `-3`");
  EXPECT_EQ(err::unexpected(Json(1.5)), "floating point `1.5`");
  EXPECT_EQ(err::unexpected(Json(1.0)), "floating point `1.0`");
  EXPECT_EQ(err::unexpected(Json("x")), "string \"x\"");
  EXPECT_EQ(err::unexpected(Json("a\"b\\c\nd\te\x01 é\u200b")),
            "string \"a\\\"b\\\\c\\nd\\te\\u{1} é\\u{200b}\"");
  EXPECT_EQ(err::unexpected(Json::array()), "sequence");
  EXPECT_EQ(err::unexpected(Json::object()), "map");
  EXPECT_EQ(err::invalid_type(Json(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(err::invalid_value(Json(70000), "u16"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(err::invalid_length(2, "struct GitDiffArgs with 3 elements"),
            "invalid length 2, expected struct GitDiffArgs with 3 elements");
  EXPECT_EQ(err::missing_field("x"), "missing field `x`");
  EXPECT_EQ(err::duplicate_field("x"), "duplicate field `x`");
  // The wording follows the number of names: none has its own sentence, one stands alone, two are
  // joined by "or", and three or more are listed after "one of".
  EXPECT_EQ(err::unknown_variant("middle", {"system-tail", "request-tail"}),
            "unknown variant `middle`, expected `system-tail` or `request-tail`");
  EXPECT_EQ(err::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(err::unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(err::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(err::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(err::unknown_field("x", {"a", "b"}), "unknown field `x`, expected `a` or `b`");
}

}  // namespace
}  // namespace quilm::json

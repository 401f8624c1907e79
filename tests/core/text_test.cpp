#include "core/text.h"

#include <gtest/gtest.h>

namespace quilm::text {
namespace {

struct LossyCase {
  std::string in;
  std::string want;
};

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubsequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"\xE4\xB8", r},
      {"\xE4\xB8"
       "a",
       r + "a"},
      // Surrogates encoded in UTF-8 are invalid after the lead byte: each byte stands alone.
      {"\xED\xA0\x80", r + r + r},
      // Overlong forms.
      {"\xC0\xAF", r + r},
      {"\xF0\x80\x80\x80", r + r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.want) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.in;
  }
}

TEST(Text, CutsNeverSplitACharacter) {
  const std::string s = "ab中文";  // 2 + 3 + 3 bytes
  EXPECT_EQ(cut_at_char_boundary(s, 2), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 4), "ab");
  EXPECT_EQ(cut_at_char_boundary(s, 5), "ab中");
  EXPECT_EQ(cut_at_char_boundary(s, 100), s);
  EXPECT_EQ(tail_at_char_boundary(s, 4), "文");
  EXPECT_EQ(tail_at_char_boundary(s, 6), "中文");
  EXPECT_EQ(tail_at_char_boundary(s, 0), "");
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  // U+3000 ideographic space and U+00A0 no-break space are White_Space; U+200B is not.
  EXPECT_EQ(trim("\xE3\x80\x80 x y\t\xC2\xA0\n"), "x y");
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_ascii("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(Text, FullCaseMappingAndCounting) {
  EXPECT_EQ(to_lower("ÄBC"), "äbc");
  // Full mapping: capital I with dot above lowers to two code points.
  EXPECT_EQ(count_code_points(to_lower("\xC4\xB0")), 2u);
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
  EXPECT_EQ(count_code_points("a中😀"), 3u);
  EXPECT_EQ(count_code_points("a\xFF"), 2u);
  // A prefix by code points never splits a character; a broken byte counts as one.
  EXPECT_EQ(first_code_points("a中😀b", 3), "a中😀");
  EXPECT_EQ(first_code_points("a中😀b", 0), "");
  EXPECT_EQ(first_code_points("a中", 5), "a中");
  EXPECT_EQ(first_code_points("\xFF\xFFz", 2), "\xFF\xFF");
  EXPECT_TRUE(is_alphanumeric(U'中'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

}  // namespace
}  // namespace quilm::text

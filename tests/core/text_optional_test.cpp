/*
 * Checks through one table that trimmed_non_blank gives no value for absent, empty or
 * all-whitespace input and otherwise strips both ends, Unicode spaces included, for an optional as
 * well as for a string_view.
 */
#include "core/text_optional.h"

#include <gtest/gtest.h>

namespace quilm::text {
namespace {

TEST(TextOptional, TrimmedNonBlank) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},         {" \t\r\n", std::nullopt}, {"x", "x"},
      {"  a b \n", "a b"},          {"\xE3\x80\x80中\t", "中"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmed_non_blank(c.in), c.want) << c.in.value_or("<none>");
    if (c.in) {
      EXPECT_EQ(trimmed_non_blank(std::string_view(*c.in)), c.want);
    }
  }
}

}  // namespace
}  // namespace quilm::text

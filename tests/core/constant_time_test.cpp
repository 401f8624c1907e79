/*
 * Compares results over equal, differing, shorter, empty and case-changed pairs, reading the
 * expected answer from a table; the time a comparison takes is not measured.
 */
#include "core/constant_time.h"

#include <gtest/gtest.h>

namespace quilm {
namespace {

TEST(ConstantTime, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"token-123", "token-123", true},
      {"token-123", "token-124", false},
      {"token-12", "token-123", false},
      {"", "", true},
      {"", "x", false},
      {"ABC", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace quilm

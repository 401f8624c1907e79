#include "core/random_token.h"

#include <gtest/gtest.h>

#include <map>

namespace quilm {
namespace {

TEST(RandomToken, LengthAndAlphabet) {
  const std::string alphabet = "23456789BCDFGHJKLMNPQRSTVWXZ";
  for (size_t len : {0u, 1u, 8u, 200u}) {
    std::string t = random_token(alphabet, len);
    ASSERT_EQ(t.size(), len);
    for (char c : t) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
  }
  EXPECT_EQ(random_token("", 5), "");
  std::string hex = random_hex_token(64);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// With 28 characters, "byte % 28" would give the first four characters weight 10/256 and the rest
// 9/256: over 280000 draws the first four would average 10937 each. Drawn evenly, each character
// averages 10000 with a standard deviation of about 98, so the bounds below lie five deviations
// from a fair count, while the biased count of the first four lies more than four deviations
// beyond the upper bound.
TEST(RandomToken, EveryCharacterEquallyLikely) {
  const std::string alphabet = "23456789BCDFGHJKLMNPQRSTVWXZ";
  std::map<char, int> counts;
  const std::string t = random_token(alphabet, 280000);
  for (char c : t) counts[c]++;
  ASSERT_EQ(counts.size(), alphabet.size());
  for (auto [c, n] : counts) {
    EXPECT_GT(n, 9500) << c;
    EXPECT_LT(n, 10500) << c;
  }
}

TEST(RandomToken, TokensDiffer) { EXPECT_NE(random_hex_token(32), random_hex_token(32)); }

}  // namespace
}  // namespace quilm

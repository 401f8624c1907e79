/*
 * Checks the identifier, digest, hex, Base64, SipHash and percent-encoding helpers against fixed
 * vectors, by round trips and, for SipHash, against a running Python. The tests share no state and
 * may run in any order. Decoders that can refuse input return an empty optional, so a refusal
 * stays distinct from a decoded empty string or a zero digit.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace quilm::ids {
namespace {

TEST(Ids, UuidV4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = uuid_v4();
    // A failed length must end the test here, since the lines below index up to position 19.
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_TRUE(seen.insert(u).second);
  }
  EXPECT_EQ(uuid_v4_simple().size(), 32u);
}

TEST(Ids, DigestsMatchKnownVectors) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Fed in pieces of every split, the digest is that of the whole.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The text has 56 bytes, so steps of 7 give nine cuts and include both ends, where one piece is
  // empty. Padding 56 bytes also takes a second 64-byte block.
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    Sha256 d;
    d.update(std::string_view(text).substr(0, cut));
    d.update("");
    d.update(std::string_view(text).substr(cut));
    EXPECT_EQ(d.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << cut;
  }
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  std::string h;
  format_value(h, 0x0a);
  format_value(h, 0xff);
  EXPECT_EQ(h, "0aff");
  EXPECT_EQ(unhex("0aFF"), std::string("\x0a\xff"));
  EXPECT_FALSE(unhex("0g"));
  for (auto [c, v] : {std::pair{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}})
    EXPECT_EQ(hex_digit_value(c), v) << c;
  // The punctuation characters sit directly beside the digit and letter ranges in ASCII, so a
  // bound that is off by one shows up here.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_FALSE(hex_digit_value(c)) << c;
}

TEST(Ids, Base64RoundTripsAndRejectsGarbage) {
  const std::string samples[] = {"",     "f",     "fo",     "foo",
                                 "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)};
  for (const auto& s : samples) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
    EXPECT_EQ(base64url_decode(base64url_encode(s, true)), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // The bits 11111011 11111111 split into 62, 63 and 60, which are "-", "_" and "8"; no "="
  // follows by default.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64_decode("Zm8"));
  EXPECT_FALSE(base64_decode("Z=m8"));
  EXPECT_FALSE(base64_decode("Zm8*"));
  EXPECT_FALSE(base64url_decode("+/8"));
}

// Python's hash() of bytes with PYTHONHASHSEED=0 is SipHash-1-3 with a zero key; it is the
// independent reference for the function (Python maps -1 to -2, which none of these hit).
TEST(Ids, SipHash13MatchesPython) {
  const std::string inputs[] = {"a", "abc", "hello world", "12345678", "123456789012345", "中文内容"};
  // Inputs travel as hex, so no byte of them needs quoting inside the shell's double quotes. The
  // mask turns Python's signed hash into the unsigned 64-bit value.
  std::string script = "import sys\n";
  for (const auto& s : inputs)
    script += "print(hash(bytes.fromhex('" + hex(s) + "')) & 0xffffffffffffffff)\n";
  std::string cmd = "PYTHONHASHSEED=0 python3 -c \"" + script + "\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  for (const auto& s : inputs) {
    unsigned long long want = 0;
    ASSERT_EQ(std::fscanf(p, "%llu", &want), 1);
    EXPECT_EQ(siphash13(s), want) << s;
  }
  EXPECT_EQ(::pclose(p), 0);
}

// Both forms decode the same escapes; they differ only on a "%" that escapes nothing.
TEST(Ids, PercentDecodingStrictAndLenient) {
  struct Case {
    const char* text;
    std::optional<std::string> strict;
    std::string lenient;
  };
  // A bad "%" is kept and reading resumes at the very next character: in "%%41" the first "%"
  // stays and "%41" still becomes "A".
  const Case cases[] = {
      {"a%2Fb%2fc", "a/b/c", "a/b/c"},
      {"%E4%BC%9A", "\xE4\xBC\x9A", "\xE4\xBC\x9A"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"%%41", std::nullopt, "%A"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode_strict(c.text), c.strict) << c.text;
    EXPECT_EQ(percent_decode(c.text), c.lenient) << c.text;
  }
}

// The encoders the callers keep apart by what they leave as it is: a path segment, a form value.
TEST(Ids, PercentAndFormEncodingRoundTrip) {
  EXPECT_EQ(percent_encode("a b/c~d*\xE4", "-._~"), "a%20b%2Fc~d%2A%E4");
  // With the last argument true a space becomes "+", so a literal plus has to be written as "%2B"
  // to stay distinct.
  EXPECT_EQ(percent_encode("a b*c+", "*-._", true), "a+b*c%2B");
  EXPECT_EQ(form_decode("a+b*c%2B%zz+"), "a b*c+%zz ");
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  EXPECT_EQ(percent_decode_strict(percent_encode(all, "-._~")), all);
  EXPECT_EQ(form_decode(percent_encode(all, "*-._", true)), all);
}

}  // namespace
}  // namespace quilm::ids

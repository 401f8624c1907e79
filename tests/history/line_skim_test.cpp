// The skimming line parser against simdjson's DOM: a line it takes, the DOM takes too, with the same
// tree (kinds, strings after their escapes, integers, member order and repeats); the lines it must
// leave to another reader it refuses; its quoted-"type" answer is a search of the text.
#include "history/extract/line_skim.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "history/extract/summary.h"

namespace quilm::history::extract {
namespace {

namespace dom = simdjson::dom;
using skim::Type;

// Where the trees differ, as a path; empty when they are the same.
std::string differ(skim::Element a, dom::element b, const std::string& at = "$") {
  if (a.type() != b.type()) return at + ": kind";
  switch (a.type()) {
    case Type::OBJECT: {
      auto x = a.get_object().value_unsafe();
      const dom::object y = b.get_object().value_unsafe();
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if ((*i).key != j.key()) return at + ": key " + std::string(j.key());
        if (auto d = differ((*i).value, j.value(), at + "." + std::string(j.key())); !d.empty()) return d;
      }
      return i != x.end() || j != y.end() ? at + ": member count" : "";
    }
    case Type::ARRAY: {
      auto x = a.get_array().value_unsafe();
      const dom::array y = b.get_array().value_unsafe();
      auto i = x.begin();
      auto j = y.begin();
      std::size_t k = 0;
      for (; i != x.end() && j != y.end(); ++i, ++j, ++k)
        if (auto d = differ(*i, *j, at + "[" + std::to_string(k) + "]"); !d.empty()) return d;
      return i != x.end() || j != y.end() ? at + ": element count" : "";
    }
    case Type::STRING:
      return a.get_string().value_unsafe() == b.get_string().value_unsafe() ? "" : at + ": string";
    case Type::INT64:
      return a.get_int64().value_unsafe() == b.get_int64().value_unsafe() ? "" : at + ": integer";
    case Type::BOOL:
      return a.get_bool().value_unsafe() == b.get_bool().value_unsafe() ? "" : at + ": bool";
    default:
      return "";  // null, and doubles (which no reader reads but for their kind)
  }
}

// `body` with the strings scanned 64 bytes at a time (where the processor can), then 16.
void with_each_scan(void (*body)()) {
  const bool was = skim::use_wide_scan(true);
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "64-byte scan" : "16-byte scan");
    skim::use_wide_scan(wide);
    body();
    if (::testing::Test::HasFailure()) break;
  }
  skim::use_wide_scan(was);
}

// The line read where it lies, before the next one: taken exactly when the line trimmed is, as the
// same tree, with its end at the line feed.
void expect_as_in_lines(std::string_view line, const std::string& what) {
  if (line.find('\n') != std::string_view::npos) return;  // (no line holds one)
  thread_local skim::Tape alone, in_lines;
  const std::string_view trimmed = quick_trim(line);
  const bool taken = alone.parse(trimmed);
  // (What follows the line feed is a line of its own, and the bytes after the end of the line
  // would carry on a value cut short.)
  const std::string bytes = std::string(line) + "\n\"x\"}]}, {\"type\":\"next\"}\n";
  const auto got = in_lines.parse_line(bytes);
  ASSERT_EQ(got.has_value(), taken) << what;
  if (!got) return;
  EXPECT_EQ(got->end, line.size()) << what;
  EXPECT_EQ(got->text, trimmed) << what;
  EXPECT_EQ(got->text.data(), bytes.data() + (trimmed.data() - line.data())) << what;
  EXPECT_EQ(in_lines.quoted_type(), alone.quoted_type()) << what;
  thread_local dom::parser parser;
  dom::element root;
  const std::string copy(trimmed);
  ASSERT_EQ(parser.parse(copy).get(root), simdjson::SUCCESS) << what;
  EXPECT_EQ(differ(in_lines.root(), root), "") << what;
}

// The contract over one line: refused, or the DOM's tree; and the quoted-"type" answer; and the same
// for the line read where it lies.
void expect_as_dom(std::string_view line, const std::string& what) {
  thread_local skim::Tape tape;
  thread_local dom::parser parser;
  expect_as_in_lines(line, what);
  if (!tape.parse(line)) return;
  EXPECT_EQ(tape.quoted_type(), line.find("\"type\"") != std::string_view::npos) << what;
  dom::element root;
  const std::string copy(line);  // (the DOM reads past the end)
  ASSERT_EQ(parser.parse(copy).get(root), simdjson::SUCCESS) << "taken but not JSON: " << what;
  EXPECT_EQ(differ(tape.root(), root), "") << what;
}

void takes_plain_lines_and_refuses_the_rest() {
  struct Case {
    std::string line;
    bool taken;
  };
  const std::vector<Case> cases = {
      {R"({"type":"user","message":{"content":"hi"}})", true},
      {R"(  {"a" : [1, -2, 3.5e-2, true, false, null, {}, []] }  )", true},
      {R"({"a":"say \"type\" and \\ then \/ \n\t\r\b\f"})", true},
      {R"({"text":"{\"type\":\"user\"}","type":"x","type":"y"})", true},
      {R"({"a":123456789012345678})", true},
      {"{\"a\":\"\xe4\xb8\xad\xe6\x96\x87\"}", true},
      {"{\"a\":1}\r\n", true},
      {R"({"a":"\u0041"})", false},             // a "\u" escape
      {R"({"a\"b":1})", false},                 // an escape in a key
      {R"({"a":-0})", false},                   // a -0
      {R"({"a":1234567890123456789})", false},  // 19 digits
      {R"({"a":1e400})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":tru})", false},
      {R"({"a":truex})", false},
      {R"({"a":NaN})", false},
      {R"({"a":1,})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":[1,2})", false},
      {R"({"a":"cut)", false},
      {R"({"a":"x\q"})", false},
      {"{\"a\":\"tab\there\"}", false},     // a raw control character in a string
      {"{\"a\":\"\xff\"}", false},          // invalid UTF-8
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // an encoded surrogate
      {"{\"a\":\"\xe4\xb8\"}", false},      // a cut sequence
      {"\xef\xbb\xbf{\"a\":1}", false},     // a byte order mark
      {"{\"a\":1,\v\"b\":2}", false},       // white space JSON does not have
      {R"([1,2])", false},                  // not an object
      {R"("type")", false},
      {std::string(60, '[') + std::string(60, ']'), false},
      {"{\"a\":" + std::string(60, '[') + std::string(60, ']') + "}", false},  // deeper than kMostDepth
      {"", false},
  };
  skim::Tape tape;
  for (const auto& c : cases) {
    EXPECT_EQ(tape.parse(c.line), c.taken) << c.line;
    expect_as_dom(c.line, c.line);
  }
  // A string's escapes are decoded once and stay valid beside the others read after it.
  ASSERT_TRUE(tape.parse(R"({"a":"x\"y","b":"p\\q","c":"plain"})"));
  std::vector<std::string_view> seen;
  for (auto kv : tape.root().get_object().value_unsafe())
    seen.push_back(kv.value.get_string().value_unsafe());
  for (auto kv : tape.root().get_object().value_unsafe())
    seen.push_back(kv.value.get_string().value_unsafe());
  EXPECT_EQ(seen, (std::vector<std::string_view>{"x\"y", "p\\q", "plain", "x\"y", "p\\q", "plain"}));
}
TEST(LineSkim, TakesPlainLinesAndRefusesTheRest) { with_each_scan(takes_plain_lines_and_refuses_the_rest); }

// Random lines: long texts with escaped quotes and backslashes, keys and whole lines inside string
// values, repeated keys in nested objects of the same names, numbers of every form, invalid and
// cut UTF-8, control characters, byte order marks, CRLF, cut lines and single broken bytes.
class Lines {
 public:
  explicit Lines(std::uint64_t seed) : rng_(seed) {}

  std::string line() {
    std::string l = object(0);
    if (chance(3)) l = "\xef\xbb\xbf" + l;
    if (chance(5)) l += "\r";
    if (chance(3)) l = l.substr(0, pick(l.size() + 1));
    if (chance(3) && !l.empty()) l[pick(l.size())] = static_cast<char>(rng_());
    return l;
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

  std::string text() {
    static const std::vector<std::string> pieces = {"word ",
                                                    "中文 ",
                                                    "\\\"",
                                                    "\\\\",
                                                    "\\n",
                                                    "\\t",
                                                    "\\/",
                                                    "\\\"type\\\"",
                                                    "\\\"type",
                                                    "type\\\"",
                                                    "{\\\"type\\\":\\\"user\\\"}",
                                                    "\\u0041",
                                                    "\\ud83d\\ude00",
                                                    "\xff",
                                                    "\xe4\xb8",
                                                    "\x01",
                                                    "\t",
                                                    "\\",
                                                    "\\\\\\\"",
                                                    "\xc3\xa9"};
    std::string t;
    const std::size_t n = chance(10) ? 200 + pick(400) : pick(6);
    for (std::size_t i = 0; i < n; ++i) {
      // Mostly plain bytes, so that a line is often taken and read through.
      const std::string& p = pieces[chance(85) ? pick(3) : pick(pieces.size())];
      t += p;
      if (chance(20)) t += std::string(pick(100), 'x');
    }
    return "\"" + t + "\"";
  }

  std::string number() {
    static const std::vector<std::string> numbers = {"0",
                                                     "-0",
                                                     "7",
                                                     "-5",
                                                     "1735689600000",
                                                     "1.5",
                                                     "-0.0",
                                                     "1e3",
                                                     "2E+10",
                                                     "123456789012345678",
                                                     "-123456789012345678",
                                                     "1234567890123456789",
                                                     "18446744073709551616",
                                                     "1e99",
                                                     "1e100",
                                                     "0.1e-5"};
    return numbers[pick(numbers.size())];
  }

  std::string value(int depth) {
    const std::size_t k = pick(10);
    if (depth < 6 && k == 0) return object(depth + 1);
    if (depth < 6 && k == 1) {
      std::string a = "[";
      for (std::size_t i = 0, n = pick(4); i < n; ++i) a += (i ? "," : "") + value(depth + 1);
      return a + "]";
    }
    if (k == 2) return number();
    if (k == 3) return chance(50) ? "true" : (chance(50) ? "false" : "null");
    return text();
  }

  std::string object(int depth) {
    static const std::vector<std::string> keys = {"type", "message",   "content", "text",
                                                  "role", "timestamp", "type",    "payload"};
    std::string o = "{";
    for (std::size_t i = 0, n = pick(6); i < n; ++i) {
      if (i) o += chance(95) ? "," : ", \n";
      o += "\"" + keys[pick(keys.size())] + "\"" + (chance(90) ? ":" : " : ") + value(depth);
    }
    return o + "}";
  }

  std::mt19937_64 rng_;
};

// Where a line read in place ends, and what stops it: the line feed ends it, never white space.
TEST(LineSkim, ALineReadWhereItLiesEndsAtItsLineFeed) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> end;  // the line feed's place; none when refused
    std::string text;
  } cases[] = {
      {"{}\n{}\n", 2, "{}"},
      {"  {\"a\":1} \r\n", 11, "{\"a\":1}"},
      {"\v\t{\"type\":\"x\"}\f\r\nrest", 16, "{\"type\":\"x\"}"},
      {"{ \"a\" :\t[1, 2] }\n", 16, "{ \"a\" :\t[1, 2] }"},
      {"{\"a\":1}", std::nullopt, ""},      // no line feed yet
      {"{\"a\":\n1}\n", std::nullopt, ""},  // a value cut by the line feed
      {"{\"a\":[1,\n2]}\n", std::nullopt, ""},
      {"\n{}\n", std::nullopt, ""},  // an empty line first
      {"   \n{}\n", std::nullopt, ""},
      {"{} x\n", std::nullopt, ""},  // more after the value
      {"{}{}\n", std::nullopt, ""},
      {"{\"a\":\"b\nc\"}\n", std::nullopt, ""},  // a line feed inside a string
      {"[1]\n", std::nullopt, ""},               // not an object
      {"\xc2\xa0{}\n", std::nullopt, ""},        // white space the quick trim does not take
  };
  skim::Tape tape;
  for (const Case& c : cases) {
    const auto got = tape.parse_line(c.bytes);
    ASSERT_EQ(got.has_value(), c.end.has_value()) << c.bytes;
    if (!got) continue;
    EXPECT_EQ(got->end, *c.end) << c.bytes;
    EXPECT_EQ(got->text, c.text) << c.bytes;
    EXPECT_EQ(c.bytes[got->end], '\n');
  }
}

void random_lines_read_as_the_dom_reads_them() {
  Lines gen(5);
  skim::Tape tape;
  std::size_t taken = 0;
  for (int i = 0; i < 30000; ++i) {
    const std::string l = gen.line();
    taken += tape.parse(l);
    expect_as_dom(l, l);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(taken, 5000u);  // the lines are not all refused
}
TEST(LineSkim, RandomLinesReadAsTheDomReadsThem) { with_each_scan(random_lines_read_as_the_dom_reads_them); }

// A string's bytes are taken exactly when they are UTF-8: strings made of valid characters of every
// length at their edges, the sequences UTF-8 forbids (overlong forms, surrogates, beyond U+10FFFF,
// cut or stray bytes) and ASCII runs, at every place against the 16- and 64-byte blocks the body
// is read in, with escapes between them.
void takes_a_string_exactly_when_it_is_utf8() {
  const std::vector<std::string> valid = {"\xc2\x80",
                                          "\xdf\xbf",
                                          "\xe0\xa0\x80",
                                          "\xe4\xb8\xad",
                                          "\xed\x9f\xbf",
                                          "\xee\x80\x80",
                                          "\xef\xbf\xbf",
                                          "\xf0\x90\x80\x80",
                                          "\xf0\x9f\x98\x80",
                                          "\xf4\x8f\xbf\xbf",
                                          "\\n",
                                          "\\\"",
                                          "a"};
  const std::vector<std::string> invalid = {"\xc0\x80",
                                            "\xc1\xbf",
                                            "\xe0\x80\x80",
                                            "\xe0\x9f\xbf",
                                            "\xed\xa0\x80",
                                            "\xed\xbf\xbf",
                                            "\xf0\x80\x80\x80",
                                            "\xf0\x8f\xbf\xbf",
                                            "\xf4\x90\x80\x80",
                                            "\xf5\x80\x80\x80",
                                            "\xf8\x88\x80\x80\x80",
                                            "\xff",
                                            "\xfe",
                                            "\x80",
                                            "\xbf",
                                            "\xe4\xb8",
                                            "\xf0\x9f\x98",
                                            "\xc3",
                                            "\xe4\\n\xb8\xad"};
  std::mt19937_64 rng(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  skim::Tape tape;
  std::size_t taken = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const bool bad = round % 2 == 1;
    const std::size_t pieces = 1 + pick(12), wrong_at = pick(pieces);
    for (std::size_t k = 0; k < pieces; ++k) {
      body.append(pick(3) == 0 ? pick(70) : pick(4), 'x');
      body += bad && k == wrong_at ? invalid[pick(invalid.size())] : valid[pick(valid.size())];
    }
    body.append(pick(70), 'y');
    // (The key's length moves the body against the blocks.)
    const std::string line = "{\"" + std::string(pick(64), 'k') + "\":\"" + body + "\"}";
    const bool utf8 = simdjson::validate_utf8(body);
    ASSERT_EQ(tape.parse(line), utf8) << line;
    expect_as_dom(line, line);
    (utf8 ? taken : refused) += 1;
  }
  EXPECT_GT(taken, 9000u);
  EXPECT_GT(refused, 9000u);
}
TEST(LineSkim, TakesAStringExactlyWhenItIsUtf8) { with_each_scan(takes_a_string_exactly_when_it_is_utf8); }

// Every piece at every place against the 64-byte blocks a string's body is read in, and every
// length of the run after it, so that the piece meets the block's edges and the closing quote
// falls on each of its bytes: escapes (split by the edge, and an escaped backslash before the
// closing quote), characters of every length (valid, cut short by the end, split by the edge),
// bytes UTF-8 forbids and control characters. Taken exactly as the DOM takes it, with its tree.
void reads_each_piece_at_each_place_of_a_block() {
  const std::vector<std::string> pieces = {"\\n",
                                           "\\\"",
                                           "\\\\",
                                           "\\\\\\\"",
                                           "\\/x\\t",
                                           "\xe4\xb8\xad",
                                           "\xf0\x9f\x98\x80",
                                           "\xc3\xa9",
                                           "\xe4\xb8",
                                           "\xf0\x9f",
                                           "\xed\xa0\x80",
                                           "\xc0\x80",
                                           "\xff",
                                           "\x80",
                                           "\x01",
                                           "\\q",
                                           "\\u0041",
                                           "\xe4\xb8\xad\\n\xe4\xb8\xad"};
  dom::parser parser;
  skim::Tape tape;
  std::size_t taken = 0, refused = 0;
  for (const std::string& piece : pieces)
    for (std::size_t before = 0; before < 140; ++before)
      for (std::size_t after : {0, 1, 2, 3, 62, 63, 64, 65}) {
        // (The body starts 8 bytes into the line: "before" moves the piece against its blocks.)
        const std::string body =
            std::string(before, before % 3 == 0 ? 'a' : 'x') + piece + std::string(after, 'z');
        const std::string line = "{\"k\":\"" + body + "\",\"n\":1}";
        const bool dom_takes = parser.parse(line).error() == simdjson::SUCCESS;
        const bool plain = piece != "\\u0041";
        ASSERT_EQ(tape.parse(line), dom_takes && plain) << line;
        expect_as_dom(line, line);
        (dom_takes && plain ? taken : refused) += 1;
      }
  EXPECT_GT(taken, 10000u);
  EXPECT_GT(refused, 10000u);
}
TEST(LineSkim, ReadsEachPieceAtEachPlaceOfABlock) {
  with_each_scan(reads_each_piece_at_each_place_of_a_block);
}

}  // namespace
}  // namespace quilm::history::extract

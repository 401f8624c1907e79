// The transcript line reader's fast JSON path against the general reader: for every text both give
// the same answer (both refuse, or equal values with the same number kinds and member order), a
// member rewritten from the fast path's DOM is written as the general writer writes it, and a text
// the fast path takes as already written that way is exactly what the general writer writes.
#include "history/extract/line_json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace quilm::history::extract {
namespace {

// Equal values with the same type at every node and the same member order.
bool same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto x = a.items().begin();
    auto y = b.items().begin();
    for (; x != a.items().end(); ++x, ++y)
      if (x.key() != y.key() || !same_tree(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    const double p = a.get<double>(), q = b.get<double>();
    return std::memcmp(&p, &q, sizeof p) == 0;  // -0.0 apart from 0.0
  }
  return a == b;
}

// The rewrite written from simdjson's DOM against the general reader and writer.
void expect_same_rewrite(std::string_view text, std::string_view key) {
  std::string fast = "kept:";
  const LineRewrite kind = rewrite_member(text, key, "new \"id\"", fast);
  LineRewrite want_kind = LineRewrite::not_json;
  std::string want = "kept:";
  if (auto v = json::parse(text)) {
    want_kind = LineRewrite::not_an_object;
    if (v->is_object()) {
      want_kind = LineRewrite::without_key;
      if (auto it = v->find(key); it != v->end()) {
        *it = "new \"id\"";
        json::dump_to(want, *v);
        want_kind = LineRewrite::rewritten;
      }
    }
  }
  EXPECT_EQ(static_cast<int>(kind), static_cast<int>(want_kind)) << key << " in " << text.substr(0, 200);
  EXPECT_EQ(fast, want) << key << " in " << text.substr(0, 200);
}

// Where a text is taken as already in the writer's form, the general reader and writer give it back
// byte for byte, and the member found is the one the general reader finds, written as it is.
void expect_exact_written_form(std::string_view text, std::string_view key) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return;  // what the caller checks first
  const WrittenMember m = find_written_member(text, key);
  if (m.form == WrittenMember::Form::other) return;
  auto v = json::parse(text);
  ASSERT_TRUE(v) << text.substr(0, 200);
  EXPECT_EQ(json::dump(*v), text);
  const bool has = v->is_object() && v->contains(key);
  const auto want = !v->is_object() ? WrittenMember::Form::not_an_object
                    : has           ? WrittenMember::Form::with_key
                                    : WrittenMember::Form::without_key;
  EXPECT_EQ(static_cast<int>(m.form), static_cast<int>(want)) << key << " in " << text.substr(0, 200);
  if (has) {
    EXPECT_EQ(text.substr(m.begin, m.end - m.begin), json::dump((*v)[std::string(key)]));
  }
}

void expect_same(std::string_view text) {
  for (std::string_view key : {"type", "a", "sessionId"}) {
    expect_same_rewrite(text, key);
    expect_exact_written_form(text, key);
  }
  auto fast = parse_line(text);
  auto general = json::parse(text);
  ASSERT_EQ(fast.has_value(), general.has_value()) << text.substr(0, 200);
  if (fast) {
    EXPECT_TRUE(same_tree(*fast, *general))
        << text.substr(0, 200) << "\nfast: " << fast->dump().substr(0, 300)
        << "\ngeneral: " << general->dump().substr(0, 300);
  }
}

std::string nest(int levels, char open, char close) {
  return std::string(static_cast<std::size_t>(levels), open) +
         std::string(static_cast<std::size_t>(levels), close);
}

TEST(LineJson, AgreesWithTheGeneralReaderOnHostileTexts) {
  std::string many_keys = "{";
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i % 17) + "\":" + std::to_string(i) + ",";
  many_keys.back() = '}';
  const std::vector<std::string> cases = {
      "",
      " ",
      "{}",
      "[]",
      "null",
      "true",
      "0",
      "-0",
      "-0.0",
      "0.0",
      "1",
      "-1",
      "1.5",
      "1e2",
      "1E-2",
      "-1e-400",
      "1e-400",
      "1e400",
      "-1e400",
      "18446744073709551615",
      "18446744073709551616",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "0.1",
      "2.2250738585072014e-308",
      "4.9e-324",
      "1.7976931348623157e308",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "NaN",
      "\"a\\u0000b\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83dx\"",
      "\"\\u00e9\\u4e2d\"",
      "\"raw \xc3\xa9 \xe4\xb8\xad\"",
      "\"bad \xff\"",
      "\"bad \xc3\"",
      "\"overlong \xc0\xaf\"",
      "\"surrogate \xed\xa0\x80\"",
      "\"tab\there\"",
      "\"nl\nhere\"",
      "\"\\x\"",
      "\"unterminated",
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"b\":2,\"a\":3}",
      many_keys,
      "{\"a\":{\"b\":1,\"b\":[1,{\"c\":null,\"c\":true}]}}",
      "{\"a\":1} x",
      "{\"a\":1}}",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "\xef\xbb\xbf{}",
      "{\"a\" 1}",
      "[1 2]",
      " {\"type\":\"user\"}\t",
      nest(126, '[', ']'),
      nest(127, '[', ']'),
      nest(128, '[', ']'),
      nest(1100, '[', ']'),
      "{\"a\":" + nest(126, '[', ']') + "}",
      "{\"a\":" + nest(127, '[', ']') + "}",
      // Forms the writer would write otherwise, and members to find in place.
      "{\"a\":\"\\/\"}",
      "{\"a\":\"\\u001F\"}",
      "{\"a\":\"\\u001f\\u0000\\u000b\"}",
      "{\"a\":\"\\u000a\"}",
      "{\"a\":\"\\u0008\"}",
      "{\"a\":\"\\u007f\"}",
      "{\"a\":\"\\u0041\"}",
      "{\"a\":\"\\b\\f\\n\\r\\t\\\"\\\\\"}",
      "{\"a\":1.50}",
      "{\"a\":1.5}",
      "{\"a\":1.0}",
      "{\"a\":1e5}",
      "{\"a\":100000.0}",
      "{\"a\":1e20}",
      "{\"a\":1e+20}",
      "{\"a\":1.5e-7}",
      "{\"a\":0.00001}",
      "{\"a\":-0}",
      "{\"a\":-0.0}",
      "{\"a\":[-0,0]}",
      "{\"a\":18446744073709551616}",
      "{\"a\":1} ",
      "{ \"a\":1}",
      "{\"a\" :1}",
      "{\"a\":[1, 2]}",
      "{\"a\":true,\"b\":false,\"c\":null}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":\"\xe4\xb8\xad \xf0\x9f\x98\x80\"}",
      "{\"sessionId\":{\"sessionId\":1}}",
      "{\"x\":{\"sessionId\":1},\"sessionId\":\"old\"}",
      "{\"x\":{\"sessionId\":1}}",
      "{\"sessionId\":[1,{\"a\":[]}],\"b\":{}}",
      "{\"sessionId\":{},\"b\":[]}",
      "{\"sessionId\":\"0b1d3e5c-0000-4000-8000-000000000002\",\"type\":\"user\"}",
      "{\"sessionId\":1,\"sessionId\":2}",
      "{\"a\":{\"b\":1},\"c\":{\"b\":2}}",
      "{\"a\":{\"b\":1,\"b\":2}}",
      "{\"\\u0061\":1}",
      "{\"a\\\"b\":1,\"a\":2}",
      "{\"a\":1,}",
      "{\"a\":\"unterminated}",
      "{\"a\":\"x\\",
      "{\"a\":1}{}",
      many_keys.substr(0, many_keys.size() - 1) + ",\"sessionId\":\"x\"}",
      nest(100, '[', ']'),
      nest(101, '[', ']'),
  };
  for (const auto& c : cases) expect_same(c);
  // Text written by the general writer is found in place, so the fast path is what these cases
  // test: every such form above, and members written after nested objects and arrays.
  for (std::string_view c : {"{\"sessionId\":{},\"b\":[]}", "{\"x\":{\"sessionId\":1},\"sessionId\":\"old\"}",
                             "{\"a\":\"\\b\\f\\n\\r\\t\\\"\\\\\",\"sessionId\":-7.25e-20}"}) {
    const WrittenMember m = find_written_member(c, "sessionId");
    EXPECT_EQ(static_cast<int>(m.form), static_cast<int>(WrittenMember::Form::with_key)) << c;
  }
  EXPECT_EQ(static_cast<int>(find_written_member(nest(100, '[', ']'), "a").form),
            static_cast<int>(WrittenMember::Form::not_an_object));
  EXPECT_EQ(static_cast<int>(find_written_member(nest(101, '[', ']'), "a").form),
            static_cast<int>(WrittenMember::Form::other));
}

// Random transcript-like lines: objects with repeated keys, numbers of every kind, escaped and raw
// text, and now and then a byte changed anywhere in the line.
TEST(LineJson, AgreesWithTheGeneralReaderOnRandomLines) {
  std::mt19937_64 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> atoms = {"0",
                                          "-0",
                                          "7",
                                          "-7",
                                          "3.25",
                                          "-1e-5",
                                          "1e308",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "-9223372036854775808",
                                          "true",
                                          "false",
                                          "null",
                                          "\"\"",
                                          "\"text \\\"quoted\\\" \\n\"",
                                          "\"\\u4e2d\\u6587\"",
                                          "\"\xe4\xb8\xad\xe6\x96\x87\"",
                                          "\"\\ud83d\\ude00\"",
                                          "\"<QUILM_INTERNAL_x>{}</QUILM_INTERNAL_x>\""};
  const std::vector<std::string> keys = {"type", "message", "content", "text", "role", "id", "a", "b"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const std::size_t k = depth > 4 ? 0 : pick(4);
    if (k == 1) {
      std::string s = "{";
      for (std::size_t i = 0, n = pick(6); i < n; ++i)
        s += (i ? "," : "") + std::string("\"") + keys[pick(keys.size())] + "\":" + value(depth + 1);
      return s + "}";
    }
    if (k == 2) {
      std::string s = "[";
      for (std::size_t i = 0, n = pick(5); i < n; ++i) s += (i ? "," : "") + value(depth + 1);
      return s + "]";
    }
    return atoms[pick(atoms.size())];
  };
  for (int i = 0; i < 20000; ++i) {
    std::string line = "{\"type\":\"user\",\"message\":" + value(0) + "}";
    if (i % 5 == 0) line[pick(line.size())] = static_cast<char>(rng());
    expect_same(line);
    // What the general writer writes is always found in place.
    if (auto v = json::parse(line); v && v->is_object()) {
      const std::string written = json::dump(*v);
      EXPECT_NE(static_cast<int>(find_written_member(written, "message").form),
                static_cast<int>(WrittenMember::Form::other))
          << written.substr(0, 200);
      expect_same(written);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// Every line of the recorded transcripts and streams among the test data.
TEST(LineJson, AgreesWithTheGeneralReaderOnRecordedLines) {
  const char* data = ::getenv("QUILM_TEST_DATA");
  ASSERT_TRUE(data);
  std::size_t lines = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    std::ifstream in(e.path(), std::ios::binary);
    for (std::string line; std::getline(in, line); ++lines) expect_same(line);
  }
  EXPECT_GT(lines, 100u);
}

}  // namespace
}  // namespace quilm::history::extract

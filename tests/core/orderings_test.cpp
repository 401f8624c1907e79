/*
 * Sorts small vectors with the ordering predicates and compares the result with a hand-written
 * order. The inputs are picked so that a missing value, a wrong JSON type or a tie would show up
 * as a different sequence. The skill predicates take JSON objects, the others plain keys or paths.
 */
#include "core/orderings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace quilm::orderings {
namespace {

std::vector<std::string> names(const std::vector<Json>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(name_text(e["name"]));
  return out;
}

TEST(Orderings, Skills) {
  std::vector<Json> v = {Json::parse(R"({"name":"none"})"), Json::parse(R"({"name":"five","installs":5})"),
                         Json::parse(R"({"name":"str","installs":"9"})"),
                         Json::parse(R"({"name":"half","installs":0.5})")};
  // Larger counts come first. A missing count and the string "9" tie, so the stable sort keeps
  // their input order; 0.5 passes both, which it could not if cut to 0.
  std::stable_sort(v.begin(), v.end(), skills_by_installs);
  EXPECT_EQ(names(v), (std::vector<std::string>{"five", "half", "none", "str"}));

  v = {Json::parse(R"({"name":"b"})"), Json::parse(R"({"name":10})"), Json::parse(R"({"name":true})"),
       Json::parse(R"({"name":null})"), Json::parse(R"({"name":"B"})")};
  std::stable_sort(v.begin(), v.end(), skills_by_name);
  // Names compare as text by byte, so "B" precedes "b", and null reads as an empty string.
  EXPECT_EQ(names(v), (std::vector<std::string>{"", "10", "B", "b", "true"}));

  v = {Json::parse(R"({"name":"a","invocations":-1})"), Json::parse(R"({"name":"b"})"),
       Json::parse(R"({"name":"c","invocations":18446744073709551615})")};
  std::stable_sort(v.begin(), v.end(), skills_by_invocations);
  // The missing count ranks as 0, above -1. The largest unsigned value must not wrap to -1, which
  // would put "c" behind "b".
  EXPECT_EQ(names(v), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(Orderings, BotsDirectoriesRolloutsAddresses) {
  std::vector<BotKey> b = {{false, 5, "z"}, {true, 1, "p"}, {false, 9, "y"}, {false, 5, "a"}};
  std::sort(b.begin(), b.end(), bots);
  EXPECT_EQ(b[0].name, "p");
  EXPECT_EQ(b[1].name, "y");
  EXPECT_EQ(b[2].name, "a");
  EXPECT_EQ(b[3].name, "z");

  std::vector<DirEntryKey> d = {{false, "a"}, {true, "b"}, {true, "a"}};
  std::sort(d.begin(), d.end(), directory_entries);
  EXPECT_TRUE(d[0].is_dir && d[0].name == "a");
  EXPECT_TRUE(d[1].is_dir && d[1].name == "b");
  EXPECT_FALSE(d[2].is_dir);

  std::vector<std::filesystem::path> r = {"/x/b.jsonl", "/a/b.jsonl", "/z/a.jsonl", "/"};
  std::sort(r.begin(), r.end(), rollout_files);
  // The file name decides before the directory, and "/" has an empty file name, so it leads.
  EXPECT_EQ(r, (std::vector<std::filesystem::path>{"/", "/z/a.jsonl", "/a/b.jsonl", "/x/b.jsonl"}));

  // Loopback (highest rank) comes after every other class whatever its text.
  EXPECT_TRUE(by_rank_then_text(0, "100.64.0.1", 3, "127.0.0.1"));
  // Equal ranks fall back to plain text, where "9" sorts after "1", so .10 precedes .9.
  EXPECT_TRUE(by_rank_then_text(1, "192.168.1.9", 1, "192.168.1.10") == false);
  EXPECT_TRUE(by_two_keys("a", "z", "b", "a"));
}

}  // namespace
}  // namespace quilm::orderings

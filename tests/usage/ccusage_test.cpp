// Our daily sums and costs against ccusage over the same generated transcripts: the two programs
// read the same files and must agree on every UTC day's tokens, and on the costs of the models
// both price tables carry.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <fstream>
#include <map>

#include "core/env.h"
#include "core/json.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "usage/query.h"
#include "usage/scanner.h"

namespace quilm::usage_stats {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

using quilm::testing::source_dir;

// A path from the environment is taken as it is, without a check that it exists. No value at all
// makes the fixture skip its tests.
std::optional<stdfs::path> ccusage_program() {
  // QUILM_CCUSAGE names another copy of the pinned version (a checkout without the npm peers).
  if (const char* p = ::getenv("QUILM_CCUSAGE")) return stdfs::path(p);
  auto p = source_dir() / "tests/peers/node_modules/.bin/ccusage";
  if (stdfs::exists(p)) return p;
  return std::nullopt;
}

// Returns what the command wrote to its standard output. A command that cannot start gives an
// empty string and the exit status is not looked at, so callers notice a failure by the output not
// parsing.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Our sums for one engine, day and model. The zero defaults matter: ours_ creates entries on first
// use and adds to them.
struct DayModel {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
  double cost = 0;
};

// Before each test a transcript tree is generated in the temporary home, scanned into a database
// and summed into ours_. The test then runs ccusage over the same home and compares.
class AgainstCcusage : public quilm::testing::AgentsHomeTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here to stop this one too.
    ASSERT_NO_FATAL_FAILURE(AgentsHomeTest::SetUp());
    auto prog = ccusage_program();
    if (!prog) GTEST_SKIP() << "ccusage is not installed (scripts/setup installs the npm test peers)";
    program_ = *prog;
    // The tree must be written before the scan below, which would otherwise find nothing to sum.
    ASSERT_EQ(std::system(("python3 " + (source_dir() / "tests/peers/usage_tree.py").string() + " " +
                           home_.path().string() + " --days 5 --files 8 --responses 30")
                              .c_str()),
              0);
    auto db = UsageDb::open(home_.path() / "usage-stats.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(scan_all(*db, sources(), false, nullptr));
    // The generated days have to lie within these dates. One outside them would be missing from
    // ours_ and fail the lookup in the tests.
    auto q = validate_query(QueryRequest{"2025-02-20", "2025-03-20", std::nullopt, 0});
    auto r = query_usage(*db, *q, *pricing::current_table());
    ASSERT_TRUE(r) << r.error();
    for (const auto& row : r->rows) {
      // Rows with the same engine, day and model are added together, so the comparison does not
      // depend on how finely the query splits them.
      auto& d = ours_[{row.engine, row.bucket, row.model}];
      d.input += row.input;
      d.output += row.output;
      d.cache_read += row.cacheRead;
      d.cache_write += row.cacheWrite;
      d.reasoning += row.reasoning;
      // A row without a price adds nothing to the cost, while its tokens still count.
      d.cost += row.cost.value_or(0);
    }
  }
  Json ccusage(const char* agent) {
    const std::string h = home_.path().string();
    // env -i drops the caller's environment, so ccusage sees just the folders of the test home.
    // The days are cut in UTC, because the dates are compared as text with our buckets.
    auto out = run("env -i HOME=" + h + " CLAUDE_CONFIG_DIR=" + h + "/.claude CODEX_HOME=" + h +
                   "/.codex PATH=/usr/bin:/bin " + program_.string() + " " + agent +
                   " daily --json --offline -z UTC");
    auto j = json::parse(out);
    EXPECT_TRUE(j) << out;
    // Unreadable output fails the test here, and the empty value then stops the caller at its
    // check for "daily".
    return j ? *j : Json();
  }
  static bool close(double a, double b) {
    // The tolerance is relative, as sums of doubles added in another order differ in their last
    // digits: costs near 20 may be 2e-8 apart. Two zeros are equal, since the comparison includes
    // the limit.
    return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
  }

  stdfs::path program_;
  // Keyed by engine, UTC day and model name, in that order.
  std::map<std::tuple<std::string, std::string, std::string>, DayModel> ours_;
};

// ccusage's breakdown leads: each model it lists for a day must have an entry of ours with the
// same four token counts.
TEST_F(AgainstCcusage, ClaudeDaysAgreeInTokensAndCost) {
  auto theirs = ccusage("claude");
  ASSERT_TRUE(theirs.contains("daily"));
  size_t days = 0;
  for (const auto& day : theirs["daily"]) {
    const std::string date = day["date"];
    for (const auto& m : day["modelBreakdowns"]) {
      const std::string model = m["modelName"];
      auto it = ours_.find({"claude", date, model});
      // Has to be fatal, because the iterator is dereferenced next.
      ASSERT_NE(it, ours_.end()) << date << " " << model;
      const auto& d = it->second;
      EXPECT_EQ(d.input, m["inputTokens"].get<int64_t>()) << date << " " << model;
      EXPECT_EQ(d.output, m["outputTokens"].get<int64_t>()) << date << " " << model;
      EXPECT_EQ(d.cache_read, m["cacheReadTokens"].get<int64_t>()) << date << " " << model;
      EXPECT_EQ(d.cache_write, m["cacheCreationTokens"].get<int64_t>()) << date << " " << model;
      // Both tables hold these two models at the same prices (the built-in one took ccusage's rows).
      if (model == "claude-sonnet-4-5-20250929" || model == "claude-opus-4-1-20250805") {
        EXPECT_TRUE(close(d.cost, m["cost"].get<double>())) << date << " " << d.cost << " vs " << m["cost"];
      }
    }
    ++days;
  }
  // An empty list would pass the loop without comparing anything. The tree is generated with
  // --days 5, so at least that many are expected.
  EXPECT_GE(days, 5u);
}

// Unlike the claude report, this one holds a day's models as an object keyed by model name, hence
// the iterator with key() and value().
TEST_F(AgainstCcusage, CodexDaysAgreeInTokensAndCost) {
  auto theirs = ccusage("codex");
  ASSERT_TRUE(theirs.contains("daily"));
  size_t days = 0;
  for (const auto& day : theirs["daily"]) {
    const std::string date = day["date"];
    for (auto it = day["models"].begin(); it != day["models"].end(); ++it) {
      auto ours = ours_.find({"codex", date, it.key()});
      ASSERT_NE(ours, ours_.end()) << date << " " << it.key();
      const auto& d = ours->second;
      const Json& m = it.value();
      // Both count input without the cached part, which is reported apart.
      EXPECT_EQ(d.input, m["inputTokens"].get<int64_t>()) << date;
      EXPECT_EQ(d.cache_read, m["cacheReadTokens"].get<int64_t>()) << date;
      EXPECT_EQ(d.output, m["outputTokens"].get<int64_t>()) << date;
      EXPECT_EQ(d.reasoning, m["reasoningOutputTokens"].get<int64_t>()) << date;
    }
    // The cost is compared with the figure for the whole day, which equals one model's cost only
    // when the day has a single model.
    if (day["models"].size() == 1 && day["models"].contains("gpt-5")) {
      const auto& d = ours_[{"codex", date, "gpt-5"}];
      EXPECT_TRUE(close(d.cost, day["costUSD"].get<double>()))
          << date << " " << d.cost << " vs " << day["costUSD"];
    }
    ++days;
  }
  EXPECT_GE(days, 5u);
}

// Where the two programs' rules differ, on a tree of just those lines: a message id repeated without
// a request id (ccusage counts each line, we count the response once), a "<synthetic>" line
// (ccusage counts it, we leave it out) and a response repeated later in the file with an earlier
// time (ccusage keeps the first line's day, we the earliest time's).
TEST_F(AgainstCcusage, KnownDifferences) {
  const auto dir = home_.path() / ".claude" / "projects" / "-diff";
  stdfs::create_directories(dir);
  auto msg = [](const char* ts, const char* id, const char* model, int in, int out, const char* req) {
    Json j = {{"type", "assistant"},
              {"timestamp", ts},
              {"sessionId", "d"},
              {"message",
               {{"id", id}, {"model", model}, {"usage", {{"input_tokens", in}, {"output_tokens", out}}}}}};
    // A null req leaves the field out altogether, which the "dup" lines need.
    if (req) j["requestId"] = req;
    return json::dump(j) + "\n";
  };
  // The order of the lines matters for "rep": the later day, April 4, is written first, so that
  // the first line and the earliest time point to different days.
  std::ofstream(dir / "d.jsonl")
      << msg("2025-04-01T10:00:00Z", "dup", "claude-sonnet-4-5-20250929", 10, 5, nullptr)
      << msg("2025-04-01T10:00:01Z", "dup", "claude-sonnet-4-5-20250929", 10, 5, nullptr)
      << msg("2025-04-02T10:00:00Z", "syn", "<synthetic>", 7, 3, "rs")
      << msg("2025-04-02T11:00:00Z", "ok", "claude-sonnet-4-5-20250929", 1, 1, "ro")
      << msg("2025-04-04T10:00:00Z", "rep", "claude-sonnet-4-5-20250929", 100, 50, "rr")
      << msg("2025-04-03T10:00:00Z", "rep", "claude-sonnet-4-5-20250929", 100, 50, "rr");
  // SetUp has already filled this database from the generated tree. The second scan is there to
  // bring in the new file.
  auto db = UsageDb::open(home_.path() / "usage-stats.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(scan_all(*db, sources(), false, nullptr));
  // Starts after the range used in SetUp ends, which keeps the generated days out of these sums.
  auto q = validate_query(QueryRequest{"2025-04-01", "2025-04-04", std::nullopt, 0});
  auto r = query_usage(*db, *q, *pricing::current_table());
  ASSERT_TRUE(r);
  std::map<std::string, int64_t> ours_in;
  // Summed over all models, to match the day totals taken from ccusage below.
  for (const auto& row : r->rows) ours_in[row.bucket] += row.input;
  std::map<std::string, int64_t> theirs_in;
  const Json theirs = ccusage("claude");
  ASSERT_TRUE(theirs.contains("daily"));
  for (const auto& day : theirs["daily"]) theirs_in[day["date"]] = day["inputTokens"].get<int64_t>();
  EXPECT_EQ(ours_in["2025-04-01"], 10) << "one response";
  EXPECT_EQ(theirs_in["2025-04-01"], 20) << "ccusage: each line";
  EXPECT_EQ(ours_in["2025-04-02"], 1) << "no synthetic line";
  // The synthetic line's 7 and the ordinary line's 1, where ours has just the 1.
  EXPECT_EQ(theirs_in["2025-04-02"], 8) << "ccusage: the synthetic line too";
  EXPECT_EQ(ours_in["2025-04-03"], 100) << "the earliest time's day";
  // A day without rows also reads as 0, because operator[] adds a missing key with a zero value.
  EXPECT_EQ(ours_in["2025-04-04"], 0);
  EXPECT_EQ(theirs_in["2025-04-03"], 0) << "ccusage: the first line's day";
  EXPECT_EQ(theirs_in["2025-04-04"], 100);
}

}  // namespace
}  // namespace quilm::usage_stats

// The usage query: request checks, day and timestamp reading, grouping and pricing.
#include "usage/query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/json.h"
#include "support/temp_dir.h"
#include "usage/time.h"

namespace quilm::usage_stats {
namespace {

using quilm::testing::TempDir;

QueryRequest req(std::string from, std::string to, std::optional<std::string> bucket = std::nullopt,
                 int32_t tz = 0) {
  return QueryRequest{std::move(from), std::move(to), std::move(bucket), tz};
}

TEST(ValidateQuery, Cases) {
  struct Case {
    QueryRequest r;
    std::string error;  // empty: accepted
  };
  // The offset may be up to 18 hours either way. INT32_MIN is tried because it has no positive
  // counterpart in 32 bits, so a check that negates it would overflow. Both ends of a range count:
  // 2000-01-01 to 2010-02-16 is 3699 days apart and so exactly 3700 days long, and one day more is
  // refused. Blanks around dates and buckets are trimmed, but capitals in the bucket are not
  // accepted.
  const Case cases[] = {
      {req("2025-01-01", "2025-01-01", std::nullopt, 1081), "tzOffsetMinutes 1081 is out of range"},
      {req("2025-01-01", "2025-01-01", std::nullopt, -1081), "tzOffsetMinutes -1081 is out of range"},
      {req("2025-01-01", "2025-01-01", std::nullopt, INT32_MIN),
       "tzOffsetMinutes -2147483648 is out of range"},
      {req("2025-01-01", "2025-01-01", std::nullopt, 1080), ""},
      {req("2025-01-01", "2025-01-01", std::nullopt, -1080), ""},
      {req("2025-01-01", "2025-01-01", "Hour"), "unknown bucket \"Hour\" (expected day or hour)"},
      {req("2025-01-01", "2025-01-01", " hour "), ""},
      {req("2025-01-01", "2025-01-01", ""), ""},
      {req("2025-1-01", "2025-01-01"), "invalid date \"2025-1-01\" (expected YYYY-MM-DD)"},
      {req("2025-02-30", "2025-03-01"), "invalid date \"2025-02-30\""},
      {req("2023-02-29", "2023-03-01"), "invalid date \"2023-02-29\""},
      {req("2024-02-29", "2024-03-01"), ""},
      {req(" 2024-02-29 ", "2024-03-01"), ""},
      {req("2025-02-02", "2025-02-01"), "from 2025-02-02 is after to 2025-02-01"},
      {req("2000-01-01", "2010-02-16"), ""},  // 3700 days
      {req("2000-01-01", "2010-02-17"), "range exceeds 3700 days"},
  };
  for (const auto& c : cases) {
    auto q = validate_query(c.r);
    if (c.error.empty())
      EXPECT_TRUE(q) << c.r.from << " " << (q ? "" : q.error());
    else {
      ASSERT_FALSE(q) << c.error;
      EXPECT_EQ(q.error(), c.error);
    }
  }
  auto q = *validate_query(req("2025-01-01", "2025-01-01", " hour ", 480));
  // At 480 minutes east, local midnight is 16:00 UTC of the day before. The end is the start of
  // the day after the last one, so a single day spans exactly 24 hours.
  EXPECT_EQ(q.from_ms, *time::parse_rfc3339_ms("2024-12-31T16:00:00Z"));
  EXPECT_EQ(q.to_ms, *time::parse_rfc3339_ms("2025-01-01T16:00:00Z"));
  EXPECT_TRUE(q.hourly);
}

TEST(Rfc3339, Cases) {
  const int64_t base = 1735787045000;  // 2025-01-02T03:04:05Z
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // A blank may stand for the T, the offset may lack its colon, and no offset at all reads as UTC.
  // Fractions are scaled to milliseconds, so .5 is 500 and .05 is 50, and further digits are cut.
  // February 30 rolls over to March 2 here, whereas validate_query refuses such a date, but hour
  // 24 is refused.
  const Case cases[] = {
      {"2025-01-02T03:04:05.678Z", base + 678},
      {"2025-01-02T03:04:05+08:00", base - 8 * 3600000},
      {"2025-01-02 03:04:05+0800", base - 8 * 3600000},
      {"2025-01-02T03:04:05-00:00", base},
      {"2025-01-02T03:04:05", base},
      {"  2025-01-02t03:04:05z ", base},
      {"2025-01-02T03:04:05.5Z", base + 500},
      {"2025-01-02T03:04:05.05Z", base + 50},
      {"2025-01-02T03:04:05.123456Z", base + 123},
      {"2025-02-30T00:00:00Z", *time::parse_rfc3339_ms("2025-03-02T00:00:00Z")},
      {"2025-01-02T24:04:05Z", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02T03:04:05Zx", std::nullopt},
      {"2025-01-02T03:04:05+08:", std::nullopt},
      {"2025-01-02T03:04", std::nullopt},
      {"2025/01/02T03:04:05Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time::parse_rfc3339_ms(c.text), c.want) << c.text;
  // Days count from 1970-01-01, so -1 must give the day before it.
  EXPECT_EQ(time::format_day(-1), "1969-12-31");
  EXPECT_EQ(time::format_day(time::days_from_civil(2024, 2, 29)), "2024-02-29");
}

class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = UsageDb::open(dir_.path() / "u.db");
    ASSERT_TRUE(d);
    db_.emplace(std::move(*d));
    // Three kinds of model follow from this table: priced has no cache prices, cached has all
    // four, and any other name is unknown.
    auto t = pricing::build_table(
        R"({"snapshotDate":"2026-01-01","models":{"priced":[0.001,0.002,null,null],"cached":[0.001,0.002,0.0001,0.0005]}})",
        "bundled", std::nullopt);
    ASSERT_TRUE(t) << t.error();
    prices_ = std::move(*t);
  }
  // Stores one event. The counts stand in the order input, output, cache read, cache creation,
  // reasoning, and a test passes nullopt to leave out the project or the session.
  void add(std::string key, const char* ts, std::string model, std::optional<std::string> project,
           TokenUsage u, std::optional<std::string> session = "s") {
    UsageEvent e{std::move(key),     *time::parse_rfc3339_ms(ts), "claude", std::move(model),
                 std::move(project), std::move(session),          u};
    ASSERT_TRUE(db_->upsert_event(e));
  }
  // Declared before the database because members are destroyed in reverse order: the database is
  // closed before its folder is removed.
  TempDir dir_;
  std::optional<UsageDb> db_;
  std::unique_ptr<pricing::PriceTable> prices_;
};

TEST_F(Query, AnEmptyDatabase) {
  auto r = query_usage(*db_, *validate_query(req("2025-01-01", "2025-01-31")), *prices_);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::dump(Json(*r)),
            R"({"rows":[],"firstDay":null,"scannedAt":null,"scanning":false,"unknownModels":[]})");
}

TEST_F(Query, LocalDaysHoursOrderAndPrices) {
  // At +8 hours, January 1 runs from 16:00 UTC on December 31 to 16:00 UTC on January 1. This
  // event lies on the first instant of that day, and event c one second before it.
  add("a", "2024-12-31T16:00:00Z", "priced", "/p", {1000, 100, 0, 0, 7});
  add("b", "2024-12-31T16:30:00Z", "priced", std::nullopt, {0, 0, 0, 0, 0}, std::nullopt);
  add("c", "2024-12-31T15:59:59Z", "priced", "/p", {1, 1, 0, 0, 0});  // the day before, locally
  add("d", "2025-01-01T02:00:00Z", "mystery", "/p", {5, 5, 0, 0, 0});
  add("e", "2025-01-01T03:00:00Z", "mystery", "/q", {5, 5, 0, 0, 0});
  add("f", "2025-01-01T04:00:00Z", "cached", "/p", {10, 10, 100, 1000, 0});
  add("g", "2025-01-01T05:00:00Z", "priced", "/p", {0, 0, 10, 10, 0});

  auto daily =
      query_usage(*db_, *validate_query(req("2025-01-01", "2025-01-01", std::nullopt, 480)), *prices_);
  ASSERT_TRUE(daily);
  // Seven events become five rows: c is outside the range, and a and g share day, model and
  // project. Rows are ordered by model and then project.
  ASSERT_EQ(daily->rows.size(), 5u);
  EXPECT_EQ(daily->firstDay, "2024-12-31") << "the earliest event of the whole database, local day";
  const auto& r0 = daily->rows[0];
  EXPECT_EQ(r0.model, "cached");
  // The sum is 0.01 + 0.02 + 0.01 + 0.5 = 0.54, with each kind of token at its own price.
  EXPECT_NEAR(*r0.cost, 10 * 0.001 + 10 * 0.002 + 100 * 0.0001 + 1000 * 0.0005, 1e-12);
  EXPECT_EQ(daily->rows[3].model, "priced");
  EXPECT_EQ(daily->rows[3].project, std::nullopt) << "a null project first";
  EXPECT_EQ(daily->rows[4].project, "/p");
  EXPECT_EQ(*daily->rows[3].cost, 0.0) << "zero tokens cost 0";
  // Event b has no session, and a missing one is not counted as a session.
  EXPECT_EQ(daily->rows[3].sessions, 0);
  EXPECT_EQ(daily->rows[4].requests, 2);
  EXPECT_EQ(daily->rows[4].reasoning, 7);
  // 1.0 for input, 0.2 for output and 0.02 for the 10 read and 10 written cache tokens of event g
  // make 1.22.
  EXPECT_NEAR(*daily->rows[4].cost, 1000 * 0.001 + 100 * 0.002 + 20 * 0.001, 1e-12)
      << "cache tokens at the input price; reasoning unpriced";
  EXPECT_EQ(daily->rows[0].bucket, "2025-01-01");
  EXPECT_EQ(daily->unknownModels, (std::vector<std::string>{"mystery"})) << "listed once";
  // An unknown model has no cost at all, which differs from the 0.0 of a priced model that used no
  // tokens.
  EXPECT_EQ(daily->rows[1].cost, std::nullopt);

  auto hourly = query_usage(*db_, *validate_query(req("2025-01-01", "2025-01-01", "hour", 480)), *prices_);
  ASSERT_TRUE(hourly);
  // 16:00 UTC is local midnight, so the hour in the bucket is local too.
  EXPECT_EQ(hourly->rows.front().bucket, "2025-01-01T00");
}

// The rows summed in memory equal the grouping statement's, row for row and field for field, from
// the time index (events in time order) and without it (in key order, as after a first scan):
// engines, models and projects that sort apart only by case, a prefix or a missing project, events
// on the edges of days and hours in several time zones, sessions repeated and missing. A range
// starting before 1970 is left to the statement (integer division there rounds toward zero).
TEST_F(Query, RowsSummedInMemoryEqualTheGroupingStatement) {
  const char* engines[] = {"claude", "codex"};
  // The last name is two bytes, both above the ASCII range, so ordering by bytes and ordering by
  // signed characters would place it differently.
  const char* models[] = {"m-b", "m-a", "M", "m", "\xc3\xa9"};
  const std::optional<std::string> projects[] = {std::nullopt, "", "/p", "/p/x", "/P"};
  const std::optional<std::string> sessions[] = {std::nullopt, "s1", "s2", "s3", "S1"};
  const int64_t start = *time::parse_rfc3339_ms("2024-12-30T00:00:00Z");
  uint64_t seed = 12345;
  // A generator with a fixed seed, so each run stores the same events. The product wraps modulo
  // 2^64, which is defined for unsigned numbers, and the shift keeps the high bits because the low
  // ones repeat after short periods.
  auto next = [&] { return seed = seed * 6364136223846793005u + 1442695040888963407u, seed >> 33; };
  for (int i = 0; i < 3000; ++i) {
    // Every fifth event on an hour's edge or a millisecond off it.
    int64_t ts = start + static_cast<int64_t>(next() % (6 * 86'400'000ull));
    // Rounds down to the full hour and then adds -1, 0 or 1 ms, so that events fall just before,
    // on and just after an edge.
    if (i % 5 == 0) ts = ts / 3'600'000 * 3'600'000 + static_cast<int64_t>(next() % 3) - 1;
    // Braces evaluate their parts from left to right, so the draws reach the same fields with each
    // compiler.
    UsageEvent e{"k" + std::to_string(i),
                 ts,
                 engines[next() % 2],
                 models[next() % 5],
                 projects[next() % 5],
                 sessions[next() % 5],
                 {static_cast<int64_t>(next() % 1000), static_cast<int64_t>(next() % 100),
                  static_cast<int64_t>(next() % 10), static_cast<int64_t>(next() % 10), 0}};
    ASSERT_TRUE(db_->upsert_event(e));
  }
  // Two events lie before the epoch and one half a second after it. There, rounding toward zero
  // and rounding down give different days and hours.
  for (const auto& before : {"1969-12-31T23:00:00Z", "1969-12-31T23:59:59.500Z", "1970-01-01T00:00:00.500Z"})
    add(before, before, "m", "/p", {1, 1, 1, 1, 1});

  int compared = 0;
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "with the time index" : "without the time index");
    // The index is not put back, so the pass that uses it has to run first.
    if (!indexed) {
      ASSERT_TRUE(db_->drop_time_index());
    }
    // The offsets include both limits, half an hour past a full one and an odd minute, so local
    // days and hours start inside UTC hours. The ranges include one with no events and one of
    // about ten years, close under the 3700-day limit.
    for (const char* bucket : {"day", "hour"})
      for (int tz : {-1080, -481, 0, 330, 1080})
        for (const auto& [from, to] :
             std::vector<std::pair<std::string, std::string>>{{"2024-12-30", "2025-01-05"},
                                                              {"2025-01-02", "2025-01-02"},
                                                              {"2025-02-01", "2025-02-03"},
                                                              {"2015-01-01", "2025-01-05"},
                                                              {"1970-01-01", "1970-01-03"},
                                                              {"1969-12-31", "1970-01-05"}}) {
          SCOPED_TRACE(fmt::format("{} {} {}..{}", bucket, tz, from, to));
          const auto q = validate_query(req(from, to, bucket, tz));
          ASSERT_TRUE(q) << q.error();
          // The result has two layers: the outer one fails on a database error, and the inner one
          // is empty when the sum is left to the statement.
          auto summed = grouped_in_memory(*db_, *q);
          ASSERT_TRUE(summed) << summed.error().message;
          // The start is judged in local time. With offset 1080, the range from 1970-01-01 begins
          // at 06:00 UTC on December 31, 1969, and is still expected to be summed in memory.
          EXPECT_EQ(summed->has_value(), from != "1969-12-31")
              << "only a range that starts before 1970 is left to the statement";
          auto ours = query_usage(*db_, *q, *prices_);
          // as_written makes the statement do the grouping, which gives the result to compare
          // with. Comparing the whole JSON covers order, costs and unknown models as well as the
          // sums.
          auto written = query_usage(*db_, *q, *prices_, QueryPlan::as_written);
          ASSERT_TRUE(ours && written);
          EXPECT_EQ(json::dump(Json(*ours)), json::dump(Json(*written)));
          if (summed->has_value()) {
            EXPECT_EQ(json::dump(Json((*summed)->size())), json::dump(Json(written->rows.size())));
            compared += static_cast<int>(written->rows.size());
          }
        }
  }
  // Two empty results are equal too, so this makes sure that the comparisons had rows to compare.
  EXPECT_GT(compared, 2000) << "the cases hold rows";
}

// Values the scanner never writes, and sums past 64 bits, are answered by the statement itself,
// with its own error where it has one.
TEST_F(Query, UnusualValuesAreLeftToTheGroupingStatement) {
  const auto q = *validate_query(req("2025-01-01", "2025-01-01"));
  // The largest 64-bit value fits as long as nothing is added to it, so a lone event can still be
  // summed in memory. Event b then adds 1 and takes the sum past the limit.
  add("a", "2025-01-01T01:00:00Z", "m", "/p", {std::numeric_limits<int64_t>::max(), 0, 0, 0, 0});
  ASSERT_TRUE(*grouped_in_memory(*db_, q)) << "one event sums as it is";
  add("b", "2025-01-01T02:00:00Z", "m", "/p", {1, 0, 0, 0, 0});
  EXPECT_FALSE(*grouped_in_memory(*db_, q));
  auto over = query_usage(*db_, q, *prices_);
  ASSERT_FALSE(over);
  // The memory sum steps aside instead of wrapping, and the error is the one SQLite's own sum
  // raises.
  EXPECT_EQ(over.error(), "query usage: integer overflow");

  // The overflowing pair has to go first, or its error would hide what the next event does.
  ASSERT_TRUE(db_->connection().exec("DELETE FROM events"));
  // The byte 0xff cannot occur in UTF-8, so this model name cannot be written out as JSON text.
  add("c", "2025-01-01T01:00:00Z", "\xff", "/p", {1, 0, 0, 0, 0});
  EXPECT_FALSE(*grouped_in_memory(*db_, q)) << "a model that is not UTF-8";
  auto bad = query_usage(*db_, q, *prices_);
  auto written = query_usage(*db_, q, *prices_, QueryPlan::as_written);
  ASSERT_FALSE(bad);
  ASSERT_FALSE(written);
  // Falling back must not change the message: the default plan and the statement alone report the
  // same error.
  EXPECT_EQ(bad.error(), written.error());
}

}  // namespace
}  // namespace quilm::usage_stats

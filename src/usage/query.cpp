#include "usage/query.h"

#include <fmt/format.h>

#include <set>

#include "core/record.h"
#include "core/text.h"
#include "usage/time.h"

namespace quilm::usage_stats {

QUILM_JSON_DEFINE(QueryRequest,            //
                  {"from", &R::from},      //
                  {"to", &R::to},          //
                  {"bucket", &R::bucket},  //
                  {"tzOffsetMinutes", &R::tzOffsetMinutes, defaulted});
QUILM_JSON_DEFINE(UsageStatRow,                    //
                  {"bucket", &R::bucket},          //
                  {"engine", &R::engine},          //
                  {"model", &R::model},            //
                  {"project", &R::project},        //
                  {"sessions", &R::sessions},      //
                  {"requests", &R::requests},      //
                  {"input", &R::input},            //
                  {"output", &R::output},          //
                  {"cacheRead", &R::cacheRead},    //
                  {"cacheWrite", &R::cacheWrite},  //
                  {"reasoning", &R::reasoning},    //
                  {"cost", &R::cost});
QUILM_JSON_DEFINE(QueryResponse,                 //
                  {"rows", &R::rows},            //
                  {"firstDay", &R::firstDay},    //
                  {"scannedAt", &R::scannedAt},  //
                  {"scanning", &R::scanning},    //
                  {"unknownModels", &R::unknownModels});

namespace {
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kMaxRangeDays = 3700;
}  // namespace

Result<UsageQuery> validate_query(const QueryRequest& r) {
  if (r.tzOffsetMinutes < -1080 || r.tzOffsetMinutes > 1080)
    return fail(fmt::format("tzOffsetMinutes {} is out of range", r.tzOffsetMinutes));
  UsageQuery q;
  q.tz_offset_minutes = r.tzOffsetMinutes;
  std::string bucket = r.bucket ? std::string(text::trim(*r.bucket)) : std::string();
  if (bucket.empty() || bucket == "day")
    q.hourly = false;
  else if (bucket == "hour")
    q.hourly = true;
  else
    return fail(fmt::format("unknown bucket \"{}\" (expected day or hour)", bucket));
  int64_t from = QTRY(time::parse_day(text::trim(r.from)));
  int64_t to = QTRY(time::parse_day(text::trim(r.to)));
  if (to < from) return fail(fmt::format("from {} is after to {}", r.from, r.to));
  if (to - from + 1 > kMaxRangeDays) return fail(fmt::format("range exceeds {} days", kMaxRangeDays));
  const int64_t shift = static_cast<int64_t>(r.tzOffsetMinutes) * 60000;
  q.from_ms = from * kDayMs - shift;
  q.to_ms = (to + 1) * kDayMs - shift;
  return q;
}

Result<QueryResponse> query_usage(UsageDb& db, const UsageQuery& q, const pricing::PriceTable& prices) {
  QueryResponse resp;
  std::set<std::string> unpriced;
  auto run = [&]() -> sqlite::Result<void> {
    auto st = QTRY(db.connection().prepare(
        "SELECT strftime(?1, (ts_ms + ?2) / 1000, 'unixepoch') AS bucket, engine, model, project,"
        " COUNT(DISTINCT session_id), COUNT(*), SUM(input), SUM(output), SUM(cache_read), SUM(cache_write),"
        " SUM(reasoning) FROM events WHERE ts_ms >= ?3 AND ts_ms < ?4"
        " GROUP BY bucket, engine, model, project ORDER BY bucket, engine, model, project"));
    QTRY_VOID(st.bind_all(q.hourly ? "%Y-%m-%dT%H" : "%Y-%m-%d",
                          static_cast<int64_t>(q.tz_offset_minutes) * 60000, q.from_ms, q.to_ms));
    for (;;) {
      if (!QTRY(st.step())) break;
      auto row = st.row();
      UsageStatRow r;
      r.bucket = QTRY(row.get<std::string>(0));
      r.engine = QTRY(row.get<std::string>(1));
      r.model = QTRY(row.get<std::string>(2));
      r.project = QTRY(row.get<std::optional<std::string>>(3));
      r.sessions = QTRY(row.get<int64_t>(4));
      r.requests = QTRY(row.get<int64_t>(5));
      r.input = QTRY(row.get<int64_t>(6));
      r.output = QTRY(row.get<int64_t>(7));
      r.cacheRead = QTRY(row.get<int64_t>(8));
      r.cacheWrite = QTRY(row.get<int64_t>(9));
      r.reasoning = QTRY(row.get<int64_t>(10));
      if (auto p = prices.price_for(r.model)) {
        r.cost = static_cast<double>(r.input) * p->input + static_cast<double>(r.output) * p->output +
                 static_cast<double>(r.cacheRead) * p->cache_read.value_or(p->input) +
                 static_cast<double>(r.cacheWrite) * p->cache_creation.value_or(p->input);
      } else {
        unpriced.insert(r.model);
      }
      resp.rows.push_back(std::move(r));
    }
    return {};
  };
  if (auto r = run(); !r) return fail("query usage: " + r.error().message);
  auto first = db.first_event_ts();
  if (!first) return fail("query first day: " + first.error().message);
  if (*first)
    resp.firstDay = time::format_day(
        time::floor_div(**first + static_cast<int64_t>(q.tz_offset_minutes) * 60000, kDayMs));
  resp.unknownModels.assign(unpriced.begin(), unpriced.end());
  return resp;
}

Result<QueryResponse> query_task(const std::filesystem::path& path, const UsageQuery& q) {
  auto db = QTRY(UsageDb::open(path));
  auto scanned = db.meta_value("last_scan_at");
  auto table = pricing::current_table();
  auto resp = QTRY(query_usage(db, q, *table));
  if (scanned && *scanned) resp.scannedAt = **scanned;
  return resp;
}

}  // namespace quilm::usage_stats

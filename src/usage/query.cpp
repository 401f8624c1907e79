#include "usage/query.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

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

namespace {

constexpr int64_t kHourMs = 3'600'000;

// The grouping statement as the query is specified: a bucket text per event, then SQLite's grouping.
sqlite::Result<std::vector<UsageStatRow>> grouped_as_written(UsageDb& db, const UsageQuery& q) {
  auto st = QTRY(db.connection().prepare(
      "SELECT strftime(?1, (ts_ms + ?2) / 1000, 'unixepoch') AS bucket, engine, model, project,"
      " COUNT(DISTINCT session_id), COUNT(*), SUM(input), SUM(output), SUM(cache_read), SUM(cache_write),"
      " SUM(reasoning) FROM events WHERE ts_ms >= ?3 AND ts_ms < ?4"
      " GROUP BY bucket, engine, model, project ORDER BY bucket, engine, model, project"));
  QTRY_VOID(st.bind_all(q.hourly ? "%Y-%m-%dT%H" : "%Y-%m-%d",
                        static_cast<int64_t>(q.tz_offset_minutes) * 60000, q.from_ms, q.to_ms));
  std::vector<UsageStatRow> rows;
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
    rows.push_back(std::move(r));
  }
  return rows;
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// One group while its events are summed.
struct Group {
  int64_t bucket = 0;              // days or hours after 1970
  UsageStatRow row;                // its bucket text and sessions are set at the end
  std::vector<uint32_t> sessions;  // the numbers of its events' sessions, a run of one once
};

std::string_view value_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

}  // namespace

// The same rows, summed here from the events in whatever order the table or the time index gives
// them (no sort: with the time index gone, after a first scan, the table is read as it lies). A
// bucket is a whole number of days or hours after 1970 here, where strftime's text is the calendar
// day (and hour) of that number, so the numbers sort as the texts do; the groups are then written
// out in the statement's order (bucket, engine, model, then project with none first). Nothing when
// the statement as written must answer: a range that starts before 1970, a value of a kind the table
// is not written with, text that is not UTF-8 where the statement's reader refuses it, or a sum past
// 64 bits, which SQLite reports as its own error.
sqlite::Result<std::optional<std::vector<UsageStatRow>>> grouped_in_memory(UsageDb& db, const UsageQuery& q) {
  using None = std::optional<std::vector<UsageStatRow>>;
  const int64_t shift = static_cast<int64_t>(q.tz_offset_minutes) * 60000;
  if (q.from_ms + shift < 0) return None();
  const int64_t unit = q.hourly ? kHourMs : kDayMs;
  auto st = QTRY(db.connection().prepare(
      "SELECT ts_ms, engine, model, project, session_id, input, output, cache_read, cache_write, reasoning"
      " FROM events WHERE ts_ms >= ?1 AND ts_ms < ?2"));
  QTRY_VOID(st.bind_all(q.from_ms, q.to_ms));
  sqlite3_stmt* h = st.handle();

  std::vector<Group> groups;
  std::unordered_map<std::string, size_t, ViewHash, std::equal_to<>> index;
  // Each session's text is looked up once per event in this one small table, not in a set per
  // group: a session's number is then counted in its group at the end.
  std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> session_numbers;
  std::string key;
  for (;;) {
    if (!QTRY(st.step())) break;
    // The row's values, each fetched once (a column call per read was a good part of the time);
    // the connection is this thread's alone, and the values are read before the next step.
    sqlite3_value* v[10];
    for (int c = 0; c < 10; ++c) v[c] = sqlite3_column_value(h, c);
    if (sqlite3_value_type(v[0]) != SQLITE_INTEGER || sqlite3_value_type(v[1]) != SQLITE_TEXT ||
        sqlite3_value_type(v[2]) != SQLITE_TEXT)
      return None();
    const int project_type = sqlite3_value_type(v[3]), session_type = sqlite3_value_type(v[4]);
    if ((project_type != SQLITE_TEXT && project_type != SQLITE_NULL) ||
        (session_type != SQLITE_TEXT && session_type != SQLITE_NULL))
      return None();
    int64_t counts[5];
    for (int c = 0; c < 5; ++c) {
      if (sqlite3_value_type(v[5 + c]) != SQLITE_INTEGER) return None();
      counts[c] = sqlite3_value_int64(v[5 + c]);
    }
    const int64_t b = (sqlite3_value_int64(v[0]) + shift) / unit;  // not negative: the range starts later
    const auto engine = value_text(v[1]), model = value_text(v[2]);
    const std::optional<std::string_view> project =
        project_type == SQLITE_NULL ? std::nullopt : std::optional(value_text(v[3]));
    // Lengths first, so that no text can run into the next.
    key.assign(reinterpret_cast<const char*>(&b), sizeof b);
    for (auto part : {engine, model, project.value_or(std::string_view())}) {
      const size_t n = part.size();
      key.append(reinterpret_cast<const char*>(&n), sizeof n);
      key += part;
    }
    key += project ? '1' : '0';
    auto found = index.find(std::string_view(key));
    if (found == index.end()) {
      if (!text::is_valid_utf8(engine) || !text::is_valid_utf8(model) ||
          (project && !text::is_valid_utf8(*project)))
        return None();
      Group g;
      g.bucket = b;
      g.row.engine = engine;
      g.row.model = model;
      if (project) g.row.project = std::string(*project);
      groups.push_back(std::move(g));
      found = index.emplace(key, groups.size() - 1).first;
    }
    Group& g = groups[found->second];
    ++g.row.requests;
    int64_t* sums[5] = {&g.row.input, &g.row.output, &g.row.cacheRead, &g.row.cacheWrite, &g.row.reasoning};
    for (int c = 0; c < 5; ++c)
      if (__builtin_add_overflow(*sums[c], counts[c], sums[c])) return None();
    if (session_type == SQLITE_TEXT) {
      const auto session = value_text(v[4]);
      auto number = session_numbers.find(session);
      if (number == session_numbers.end())
        number = session_numbers.emplace(session, static_cast<uint32_t>(session_numbers.size())).first;
      if (g.sessions.empty() || g.sessions.back() != number->second) g.sessions.push_back(number->second);
    }
  }

  std::sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) {
    return std::tie(x.bucket, x.row.engine, x.row.model, x.row.project) <
           std::tie(y.bucket, y.row.engine, y.row.model, y.row.project);
  });
  std::vector<UsageStatRow> rows;
  rows.reserve(groups.size());
  int64_t bucket = -1;
  std::string text;
  for (Group& g : groups) {
    if (g.bucket != bucket) {
      bucket = g.bucket;
      text = time::format_day(q.hourly ? bucket / 24 : bucket);
      if (q.hourly) text += fmt::format("T{:02}", bucket % 24);
    }
    g.row.bucket = text;
    std::sort(g.sessions.begin(), g.sessions.end());
    g.row.sessions = std::unique(g.sessions.begin(), g.sessions.end()) - g.sessions.begin();
    rows.push_back(std::move(g.row));
  }
  return None(std::move(rows));
}

Result<QueryResponse> query_usage(UsageDb& db, const UsageQuery& q, const pricing::PriceTable& prices,
                                  QueryPlan plan) {
  QueryResponse resp;
  std::set<std::string> unpriced;
  auto run = [&]() -> sqlite::Result<void> {
    std::optional<std::vector<UsageStatRow>> rows;
    if (plan == QueryPlan::in_memory) rows = QTRY(grouped_in_memory(db, q));
    if (!rows) rows = QTRY(grouped_as_written(db, q));
    for (auto& r : *rows) {
      if (auto p = prices.price_for(r.model)) {
        r.cost = static_cast<double>(r.input) * p->input + static_cast<double>(r.output) * p->output +
                 static_cast<double>(r.cacheRead) * p->cache_read.value_or(p->input) +
                 static_cast<double>(r.cacheWrite) * p->cache_creation.value_or(p->input);
      } else {
        unpriced.insert(r.model);
      }
    }
    resp.rows = std::move(*rows);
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

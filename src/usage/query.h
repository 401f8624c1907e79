// The usage query: events grouped per time bucket, engine, model and project between two local
// calendar days, each group priced with the current price table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "usage/db.h"
#include "usage/pricing.h"

namespace quilm::usage_stats {

struct QueryRequest {
  std::string from;
  std::string to;
  std::optional<std::string> bucket;
  int32_t tzOffsetMinutes = 0;
};
QUILM_JSON_RECORD(QueryRequest);

struct UsageQuery {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  int32_t tz_offset_minutes = 0;
  bool hourly = false;
};

struct UsageStatRow {
  std::string bucket;
  std::string engine;
  std::string model;
  std::optional<std::string> project;
  int64_t sessions = 0;
  int64_t requests = 0;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;
  int64_t reasoning = 0;
  std::optional<double> cost;
};
QUILM_JSON_RECORD(UsageStatRow);

struct QueryResponse {
  std::vector<UsageStatRow> rows;
  std::optional<std::string> firstDay;
  std::optional<int64_t> scannedAt;
  bool scanning = false;
  std::vector<std::string> unknownModels;
};
QUILM_JSON_RECORD(QueryResponse);

Result<UsageQuery> validate_query(const QueryRequest& request);
// The query's rows before pricing, summed here from the events as they are read; nothing where the
// grouping statement as written must answer instead (a range starting before 1970, a sum past
// 64 bits, a value the scanner never writes).
sqlite::Result<std::optional<std::vector<UsageStatRow>>> grouped_in_memory(UsageDb& db,
                                                                           const UsageQuery& query);
// How the groups are made: from the events, summed here (the default), or by the grouping
// statement as written; both answer the same rows in the same order.
enum class QueryPlan { in_memory, as_written };
Result<QueryResponse> query_usage(UsageDb& db, const UsageQuery& query, const pricing::PriceTable& prices,
                                  QueryPlan plan = QueryPlan::in_memory);
Result<QueryResponse> query_task(const std::filesystem::path& db_path, const UsageQuery& query);

}  // namespace quilm::usage_stats

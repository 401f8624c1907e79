// usage-stats.db: one row per model response found in the agents' transcripts, and the scanner's
// reading position in each transcript. A rebuildable cache: a schema other than "1" is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"

namespace quilm::usage_stats {

struct FileRow {
  std::string path;
  std::string engine;
  int64_t size = 0;
  int64_t mtime_ms = 0;
  int64_t offset = 0;
  int64_t head_len = 0;
  std::string head_hash;
  std::optional<std::string> state;
  bool operator==(const FileRow&) const = default;
};

struct TokenUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t reasoning = 0;
  bool all_zero() const {
    return input == 0 && output == 0 && cache_read == 0 && cache_write == 0 && reasoning == 0;
  }
  bool operator==(const TokenUsage&) const = default;
};

struct UsageEvent {
  std::string key;
  int64_t ts_ms = 0;
  std::string engine;
  std::string model;
  std::optional<std::string> project;
  std::optional<std::string> session_id;
  TokenUsage usage;
  bool operator==(const UsageEvent&) const = default;
};

class UsageDb {
 public:
  static Result<UsageDb> open(const std::filesystem::path& path);

  sqlite::Result<std::optional<int64_t>> meta_value(const std::string& key);
  sqlite::Result<void> set_meta(const std::string& key, const std::string& value);
  sqlite::Result<std::map<std::string, FileRow>> files_for_engine(const std::string& engine);
  sqlite::Result<void> upsert_file(const FileRow& row);
  sqlite::Result<void> delete_file(const std::string& path);
  sqlite::Result<std::vector<std::pair<std::string, std::string>>> load_lineage();
  sqlite::Result<void> upsert_lineage(const std::string& session_id, const std::string& root_id);
  // Answers whether a row was inserted or changed.
  sqlite::Result<bool> upsert_event(const UsageEvent& e);
  // The same for several events in order (a later one with the key of an earlier one meets it
  // under the conflict rule); answers how many statements changed a row.
  sqlite::Result<int64_t> upsert_events(std::span<const UsageEvent> events);
  sqlite::Result<void> reset_for_full_rescan();
  // The time index of `events` (the query's range condition uses it). The scanner leaves it out
  // while it fills an empty table, and the scan's tail builds it afterwards (complete_time_index);
  // until then queries read the table without it and answer the same. `has_events` and
  // `has_files` tell whether anything is stored.
  sqlite::Result<bool> has_time_index();
  sqlite::Result<void> drop_time_index();
  sqlite::Result<void> create_time_index();
  sqlite::Result<bool> has_events();
  sqlite::Result<bool> has_files();
  sqlite::Result<std::optional<int64_t>> first_event_ts();

  sqlite::Connection& connection() { return conn_; }

 private:
  explicit UsageDb(sqlite::Connection c) : conn_(std::move(c)) {}
  // An index of the earlier narrow form replaced by the covering one, when that can be done at once.
  void widen_time_index();
  // The statement of `slot`, prepared from `sql()` the first time.
  template <class Sql>
  sqlite::Result<sqlite::Statement*> cached(int slot, const Sql& sql);
  // Whether `sql` yields a row.
  sqlite::Result<bool> any_row(std::string_view sql);
  sqlite::Connection conn_;
  // Statements run once per event or file are prepared once per connection.
  std::vector<sqlite::Statement> stmts_;
};

}  // namespace quilm::usage_stats

// Prices per token of the models the agents record, for costing usage rows. One table is current
// per process: the built-in snapshot or the saved download, whichever is newer, replaced only by a
// successful download.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::usage_stats {

struct PriceInfo {
  std::string source;
  std::string snapshotDate;
  // Milliseconds since 1970 from the saved file's modification time; none for the bundled table.
  std::optional<int64_t> updatedAt;
  int64_t models = 0;
};
QUILM_JSON_RECORD(PriceInfo);

namespace pricing {

struct ModelPrice {
  double input = 0;
  double output = 0;
  // None means the price is not known, which differs from zero: query_usage then charges cache
  // tokens at the input price.
  std::optional<double> cache_read;
  std::optional<double> cache_creation;
  bool operator==(const ModelPrice&) const = default;
};

// build_table fills the public fields; afterwards they must stay unchanged, because price_for
// reads them without a lock and remembers its answers.
class PriceTable {
 public:
  std::optional<int64_t> updated_at;
  std::string source;
  std::string snapshot_date;
  std::map<std::string, ModelPrice> prices;
  // Lower-cased full name to the key in prices.
  std::map<std::string, std::string> lower_index;
  // Lower-cased text after the first slash to every key in prices that shares it; pick_preferred
  // chooses among them.
  std::map<std::string, std::vector<std::string>> suffix_index;

  std::optional<ModelPrice> price_for(std::string_view model) const;
  PriceInfo info() const;
  size_t memo_size() const;

 private:
  std::optional<ModelPrice> resolve(std::string_view model) const;
  // Mutable so that price_for can fill the memo on a table shared as const.
  mutable std::mutex memo_mu_;
  mutable std::unordered_map<std::string, std::optional<ModelPrice>> memo_;
};

// On reaching this size the memo is emptied, not trimmed.
inline constexpr size_t kMemoCapacity = 4096;

Result<std::unique_ptr<PriceTable>> build_table(std::string_view text, std::string label,
                                                std::optional<int64_t> updated_at);
std::filesystem::path cache_path();
std::unique_ptr<PriceTable> load_cached_table(const std::filesystem::path& path);
std::shared_ptr<const PriceTable> initial_table();
std::shared_ptr<const PriceTable> current_table();
// The pointer must not be null, since callers of current_table dereference it unchecked.
void set_current_table(std::shared_ptr<const PriceTable> table);
Result<std::string> convert_download(const Json& value, const std::string& day);
Result<void> save_table_file(const std::filesystem::path& path, std::string_view text);
Result<PriceInfo> apply_download(std::string_view body, const std::filesystem::path& path);
int provider_rank(std::string_view name);
std::optional<std::string> pick_preferred(const std::vector<std::string>& names);
std::optional<double> number_field(const Json& object, std::string_view key);

// The snapshot compiled into the program.
std::string_view bundled_snapshot();

}  // namespace pricing

PriceInfo prices_task();

}  // namespace quilm::usage_stats

// Import of model providers from the outside provider switcher (~/.cc-switch: its SQLite database
// or its older config.json) into the provider store, and a fingerprint of that source so the
// front end can offer an import when it changed. The switcher's files are only ever read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::cc_switch {

struct CcSwitchImportResult {
  std::uint64_t added = 0, updated = 0, skipped = 0, removed = 0;
  bool operator==(const CcSwitchImportResult&) const = default;
};
QUILM_JSON_RECORD(CcSwitchImportResult);

struct CcSwitchStatus {
  bool installed = false;
  bool changed = false;
  std::uint64_t providers = 0;
  std::string hash;
  std::int64_t modifiedMs = 0;
  bool operator==(const CcSwitchStatus&) const = default;
};
QUILM_JSON_RECORD(CcSwitchStatus);

struct SyncState {
  std::string seenHash;
  std::string dismissedHash;
};
QUILM_JSON_RECORD(SyncState);

using CcSwitchRow = std::pair<std::string, Json>;
using EngineRows = std::vector<std::pair<std::string, std::optional<std::vector<CcSwitchRow>>>>;

std::filesystem::path tool_dir();
std::optional<std::filesystem::path> find_source();
bool is_json_source(const std::filesystem::path& p);
// "<mtime ms>:<size>"; none when the metadata cannot be read or the time is before 1970.
std::optional<std::pair<std::string, std::int64_t>> source_fingerprint(const std::filesystem::path& p);
std::optional<std::string_view> app_type_for_engine(std::string_view engine);
std::vector<std::string> engines_for(std::string_view engine);
std::optional<std::string> env_text(const Json* object, std::string_view key);
std::filesystem::path sync_state_path();
SyncState load_sync_state();
Result<void> save_sync_state(const SyncState& s);

Result<EngineRows> read_db_providers(const std::filesystem::path& p, const std::vector<std::string>& engines);
Result<EngineRows> read_json_providers(const std::filesystem::path& p,
                                       const std::vector<std::string>& engines);
// The provider as stored in the engine's section.
Json imported_provider(std::string_view engine, const CcSwitchRow& row);
Result<void> import_providers(std::string_view engine, const std::vector<CcSwitchRow>& rows,
                              bool remove_missing, CcSwitchImportResult& counts);
CcSwitchStatus status();

// The command bodies.
Result<CcSwitchStatus> check_cc_switch();
Result<CcSwitchImportResult> import_cc_switch(config::ConfigStore& store, std::string engine);
Result<CcSwitchImportResult> import_cc_switch_from_path(config::ConfigStore& store, std::string path,
                                                        std::string engine);
Result<void> dismiss_cc_switch(std::string hash);

}  // namespace quilm::cc_switch

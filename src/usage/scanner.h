// The usage scanner: finds the agents' transcripts and reads each changed one from where the last
// scan stopped into usage-stats.db.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "usage/db.h"
#include "usage/parsers.h"

namespace quilm::usage_stats {

struct UsageSource {
  SourceKind kind = SourceKind::claude;
  std::string engine;
  std::vector<std::filesystem::path> roots;
};

struct SourceFile {
  std::filesystem::path path;
  std::filesystem::path root;
};

struct RootStatus {
  enum class State { ok, missing, denied, error };
  std::filesystem::path root;
  State state = State::ok;
  std::string error;
};

struct SourceListing {
  std::vector<SourceFile> files;
  std::vector<RootStatus> roots;
};

struct ScanSummary {
  int64_t filesScanned = 0;
  int64_t eventsAdded = 0;
  int64_t durationMs = 0;
  int64_t scannedAt = 0;
};
QUILM_JSON_RECORD(ScanSummary);

struct SourceStatus {
  std::string engine;
  std::string label;
  std::vector<std::string> roots;
  std::optional<std::string> env;
  int64_t files = 0;
  std::string status;
  std::optional<std::string> error;
  std::optional<int64_t> lastScanAt;
};
QUILM_JSON_RECORD(SourceStatus);

struct ScanProgress {
  int64_t done = 0;
  int64_t total = 0;
  std::string engine;
  bool finished = false;
};
QUILM_JSON_RECORD(ScanProgress);

using ProgressFn = std::function<void(const ScanProgress&)>;

struct FileOutcome {
  int64_t events = 0;
  bool read = false;
};

std::filesystem::path db_path();
std::vector<UsageSource> sources();
SourceListing list_source_files(const UsageSource& source);

// `readers` is the number of threads that read files side by side (0: two, or one on one core);
// whatever it is, the database ends the same.
Result<ScanSummary> scan_all(UsageDb& db, const std::vector<UsageSource>& sources, bool full,
                             const ProgressFn& progress, const Clock& clock = Clock::system(),
                             unsigned readers = 0);
// A first scan stores its rows without the time index and leaves it out (queries answer the same
// without it); this builds it when it is missing. The scan task runs it after the scan's result is
// out, still under the scan lock, so that nobody waits for it.
Result<void> complete_time_index(UsageDb& db);
Result<std::pair<int64_t, int64_t>> scan_source_files(UsageDb& db, const std::vector<UsageSource>& sources,
                                                      const ProgressFn& progress,
                                                      const Clock& clock = Clock::system(),
                                                      unsigned readers = 0);
Result<FileOutcome> scan_file(UsageDb& db, LineageMap& lineage, SourceKind kind, const SourceFile& file,
                              const std::optional<FileRow>& cursor);
// Lowercase hex SHA-256 of the first min(length, 1024) bytes of `fd`; none when the file is shorter.
Result<std::optional<std::string>> hash_file_head(int fd, int64_t length);

SourceStatus source_status(const UsageSource& source, const SourceListing& listing,
                           std::optional<int64_t> last_scan_at);
std::map<std::string, int64_t> load_source_scan_times(const std::filesystem::path& db);
std::vector<SourceStatus> sources_task(const std::filesystem::path& db);

}  // namespace quilm::usage_stats

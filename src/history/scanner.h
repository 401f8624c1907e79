// The session scanner: keeps the `sessions` table in step with the engines' session files, and the
// clean-up of rows whose source is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "history/discovery.h"
#include "history/history.h"
#include "settings/db.h"

namespace quilm::history {

// One statement on a connection whose lock the guard holds (released when it returns).
template <class... A>
Result<void> execute_locked(db::Db::Guard conn, std::string_view sql, const A&... args) {
  auto r = conn->execute(sql, args...);
  if (!r) return fail(r.error().message);
  return {};
}

namespace scanner {

// Serialises whole scans with session deletion and the search indexer's per-session steps; always
// taken before a database connection's lock.
extern std::mutex SCAN_LOCK;

inline constexpr std::string_view kTitleVersion = "10";

// Starts a scan task on the blocking pool unless one is running; a request made while a scan runs
// makes exactly one more scan follow it (however many such requests came in).
void request_rescan(const HistoryServices& services);
// Whether a scan task (or the index refresh after it) is in flight; how many scans the tasks have
// run in this process.
bool scan_running();
std::uint64_t scans_run();
// For tests: `hook` runs at the start of every pass of the scan task, with SCAN_LOCK held and before
// anything is read, so a test can hold a pass while requests arrive. Empty (none) by default.
void set_pass_start_hook(std::function<void()> hook);

// The scan body. With `services` its progress and change events are sent; without, nothing is.
// The caller holds SCAN_LOCK.
// The summary threads of a pass: one per core the process may run on (a pinned process gains
// nothing from more), up to 4.
unsigned summary_threads();

Result<void> scan_sessions(db::Db& db, const HistoryServices* events);

// The roots below which a missing file's volume counts as not mounted.
std::vector<std::string> default_mount_roots();
// True when `path` equals one of the roots or its parent does (component by component).
bool any_path_matches(std::string_view path, const std::vector<std::string>& roots);

// A candidate's file size and time as the pass saw them (ok false when it could not be stat'ed).
struct CandidateStat {
  bool ok = false;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
};

// The rows of a full pass (none where a candidate is unchanged or yields no row), summarised on
// `threads` threads with at most `bytes_in_flight` bytes of transcripts being read at once (one
// file bigger than that is read alone). `each(k)` runs once k results are in (1-based, k = 1..n in
// order), so progress counts come out as a one-thread pass gives them; rows are in candidate order.
std::vector<std::optional<discovery::SessionRow>> summarize_candidates(
    const std::vector<discovery::SessionCandidate>& candidates, const std::vector<CandidateStat>& stats,
    const std::map<std::string, discovery::StoredStat, std::less<>>& existing,
    const std::set<std::string, std::less<>>& forced, const std::vector<std::string>& workspaces,
    const db::AcceptedFrameMap& frames, unsigned threads, std::uint64_t bytes_in_flight,
    const std::function<void(std::uint64_t)>& each);
inline constexpr std::uint64_t kSummaryBytesInFlight = std::uint64_t{256} << 20;

// The same over candidates still being listed, for a pass that is full whatever the files say:
// `list` gives them one by one, in order, on the calling thread, while the summary threads start on
// the first ones (each stat'ed just before it is read); `listed(n)` runs once all n are given, before
// any `each`. The candidates, their stats, the rows and the progress counts are those of listing
// first, stat'ing every candidate and then calling summarize_candidates.
struct ListedSummaries {
  std::vector<discovery::SessionCandidate> candidates;
  std::vector<CandidateStat> stats;
  std::vector<std::optional<discovery::SessionRow>> rows;
};
ListedSummaries summarize_as_listed(
    const std::function<void(const std::function<void(discovery::SessionCandidate&&)>&)>& list,
    const std::map<std::string, discovery::StoredStat, std::less<>>& existing,
    const std::set<std::string, std::less<>>& forced, const std::vector<std::string>& workspaces,
    const db::AcceptedFrameMap& frames, unsigned threads, std::uint64_t bytes_in_flight,
    const std::function<void(std::uint64_t)>& listed, const std::function<void(std::uint64_t)>& each);

// The clean-ups; each answers whether it changed a row.
Result<bool> gc_missing_files(db::Db& db, const std::vector<discovery::SessionCandidate>& candidates,
                              const std::vector<std::string>& mount_roots);
// `subagent_runs` false leaves out the test of codex and dsh rows for sub-agent runs: after a pass
// that began on an empty index every row was summarised by it, and a summary refuses such a run.
Result<bool> gc_vanished_sessions(db::Db& db, bool subagent_runs = true);
Result<bool> sync_codex_titles(db::Db& db);

// Line numbers (0-based) of a transcript's lines that hold visible user turns, then the end marker.
inline constexpr std::uint64_t kEndOfFile = UINT64_MAX;

// The same list built line by line, for callers that stream a file: `line` for every line read
// (its number counts every line, also those that could not be read), `finish` appends the marker.
class FrameLines {
 public:
  FrameLines(std::string_view engine, const std::set<std::string>& accepted);
  void line(std::uint64_t number, std::string_view text);
  std::vector<std::uint64_t> finish() &&;

 private:
  std::string engine_;
  bool local_command_ = false;  // the Claude parser's state between lines
  std::set<std::string> accepted_;
  std::vector<std::uint64_t> out_;
};

// One entry per visible user turn (a line holding two is listed twice), in file order, then
// `kEndOfFile`. Lines without the text "\"type\"" are never parsed but still counted.
std::vector<std::uint64_t> internal_frame_lines(std::string_view engine,
                                                const std::vector<std::string>& lines,
                                                const std::set<std::string>& accepted);

}  // namespace scanner
}  // namespace quilm::history

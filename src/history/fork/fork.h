// Forking a stored Claude, Codex or DSH session, whole or up to the end of a chosen user turn, into
// a new session of the same engine: a native transcript the engine itself can resume, an index row
// with a numbered title, the source's accepted frames and its remembered model, effort and provider.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "history/extract/summary.h"
#include "history/fwd.h"
#include "history/records.h"
#include "settings/fwd.h"

namespace quilm::history::fork {

struct ForkPlan {
  std::string source_session_id;
  std::string source_engine;
  std::string workspace_path;
  std::string target_session_id;
  bool at_tip = true;
  std::optional<std::uint64_t> keep_records;
  std::string source_title;
  std::vector<std::string> degraded;
  friend bool operator==(const ForkPlan&, const ForkPlan&) = default;
};
QUILM_JSON_RECORD(ForkPlan);

// Forks run one at a time.
std::mutex& fork_lock();

// A cut keeps the lines before line N (0-based); none keeps the whole transcript.
using Cut = std::optional<std::uint64_t>;
inline constexpr std::uint64_t kEndMarker = std::numeric_limits<std::uint64_t>::max();

// ---- anchors ----
std::string user_text_sha256(std::string_view text);
// The turn ordinal (user messages before the chosen one), or none.
std::optional<std::size_t> locate_turn(const std::vector<Message>& messages, const ForkAnchor& anchor);
// A user message as an anchor reads it: its seq, and whether its text has the anchor's hash.
struct UserTurn {
  std::int64_t seq = 0;
  bool matches = false;
};
// The same over the transcript's user messages, in order (the ordinal is the index among them).
std::optional<std::size_t> locate_turn(const std::vector<UserTurn>& users, const ForkAnchor& anchor);
// The 0-based line of each user turn of the transcript, in file order, then the end marker.
std::vector<std::uint64_t> user_turn_lines(std::string_view engine, const std::filesystem::path& path,
                                           const std::set<std::string>& accepted);
std::optional<Json> parse_json_line(std::string_view line);
// found = has value; the inner optional is the cut. `known`: the user-turn lines (without the end
// marker) read with the messages; the file is read for them when not given.
std::optional<Cut> claude_cut(const std::filesystem::path& path, const ForkAnchor& anchor,
                              const std::vector<Message>& messages, const std::set<std::string>& accepted,
                              const std::vector<std::uint64_t>* known = nullptr);
// The cut after the user turn of that ordinal.
std::optional<Cut> claude_turn_cut(const std::filesystem::path& path, std::size_t turn,
                                   const std::set<std::string>& accepted,
                                   const std::vector<std::uint64_t>* known = nullptr);
std::optional<Cut> codex_cut(const std::filesystem::path& path, const ForkAnchor& anchor,
                             const std::vector<Message>& messages, const std::set<std::string>& accepted,
                             const std::vector<std::uint64_t>* known = nullptr);
std::optional<Cut> dsh_cut(const std::filesystem::path& path, const ForkAnchor& anchor,
                           const std::vector<Message>& messages, const std::set<std::string>& accepted,
                           const std::vector<std::uint64_t>* known = nullptr);

// ---- titles ----
std::optional<std::uint32_t> parse_fork_number(std::string_view title, std::string_view base);
// The first free "<base> (fork #N)" among the titles in use.
Result<std::string> next_fork_title(std::string_view source_title, const std::set<std::string>& in_use);
Result<std::string> next_fork_title(sqlite::Connection& conn, std::string_view engine,
                                    std::string_view source_title);

// ---- transcripts ----
Result<std::filesystem::path> source_parent(const std::filesystem::path& path);
// Where a writer that can leaves the summary of what it wrote (as the engine's summary of the new
// file would read, with these accepted frames); unset when it did not make one.
struct ForkSummary {
  std::string engine;
  std::set<std::string> accepted;
  std::optional<SessionSummary> result;
};
Result<std::filesystem::path> write_claude_fork(const std::filesystem::path& source, std::string_view new_id,
                                                Cut cut, ForkSummary* summary = nullptr);
Result<std::filesystem::path> write_codex_fork(const std::filesystem::path& source, std::string_view new_id,
                                               Cut cut, ForkSummary* summary = nullptr);
Result<std::filesystem::path> write_dsh_fork(const std::filesystem::path& source, std::string_view new_id,
                                             Cut cut, ForkSummary* summary = nullptr);
void remove_fork_file(const std::filesystem::path& path);
void remove_dsh_fork(const std::filesystem::path& path);

struct ForkAdapter {
  std::string_view engine;
  bool (*valid_session_id)(std::string_view id);
  std::string (*new_session_id)();
  std::optional<Cut> (*locate_cut)(const std::filesystem::path&, const ForkAnchor&,
                                   const std::vector<Message>&, const std::set<std::string>&,
                                   const std::vector<std::uint64_t>*);
  Result<std::filesystem::path> (*write)(const std::filesystem::path&, std::string_view, Cut, ForkSummary*);
  void (*discard)(const std::filesystem::path&);
};
Result<const ForkAdapter*> adapter_for(std::string_view engine);
void discard_fork(std::string_view engine, const std::filesystem::path& path);
bool parses_as_uuid(std::string_view id);

// A seam for tests: called after the transcript is written, before it is registered; an error (or
// an exception) there must leave no file and no row behind.
using AfterWriteHook = std::function<Result<void>(const std::filesystem::path& written)>;

// The whole fork (blocking).
Result<ForkPlan> run_fork(db::Db& db, std::string_view engine, std::string_view session_id,
                          const std::optional<ForkAnchor>& anchor, const AfterWriteHook& after_write = {});

}  // namespace quilm::history::fork

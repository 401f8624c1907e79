// Readers of the agents' transcript lines: each decides whether a line records a model response with
// token counts and keeps what earlier lines of the file established. Lines are filtered by substring
// on their raw bytes first, so the many lines without usage are never decoded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "usage/db.h"

namespace quilm::usage_stats {

enum class SourceKind { claude, codex, pi, omp };
std::string_view engine_id(SourceKind k);

// Token counts read from JSON: positive finite numbers up to 1e10, floored; everything else is 0.
int64_t float_to_count(double v);

using LineageMap = std::unordered_map<std::string, std::string>;

// The session lineage as one Codex file's parser sees it. Made from a scan's map, it reads and
// writes that map. Made with `ahead_of`, for a file parsed before the files listed ahead of it are
// stored, it reads a frozen copy, keeps its writes to itself and records every entry it read: at the
// file's turn, `still_holds` tells whether the scan's map gives each of those entries the same value
// (then the parse is the one a file-by-file scan would have made) and `apply_to` adds its writes.
class Lineage {
 public:
  Lineage(LineageMap& map) : map_(&map) {}  // NOLINT(google-explicit-constructor): the plain case
  static Lineage ahead_of(const LineageMap& frozen);

  std::optional<std::string> find(const std::string& session_id) const;
  void set(const std::string& session_id, const std::string& root_id);
  bool still_holds(const LineageMap& map) const;
  void apply_to(LineageMap& map) const;

 private:
  Lineage() = default;
  LineageMap* map_ = nullptr;
  const LineageMap* frozen_ = nullptr;
  LineageMap own_;
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> reads_;
};

struct CodexState {
  std::optional<std::string> session_id;
  std::optional<std::string> root_id;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  bool pending_record = false;
  std::vector<std::string> recent_totals;  // oldest first, at most 32
  std::optional<std::array<int64_t, 4>> last_total;
  bool operator==(const CodexState&) const = default;
};
std::string codex_state_to_text(const CodexState& s);
// A text that is not such a state gives the empty state.
CodexState codex_state_from_text(std::string_view text);

struct PiState {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  bool header_seen = false;
  bool operator==(const PiState&) const = default;
};
std::string pi_state_to_text(const PiState& s);
PiState pi_state_from_text(std::string_view text);

// The session id a rollout's file name ends with (36 characters of UUID form before ".jsonl").
std::optional<std::string> codex_fallback_id(std::string_view file_name);

class LineParser {
 public:
  virtual ~LineParser() = default;
  // One line without its line ending, not empty. Appends at most one event.
  virtual void feed(std::string_view line, std::vector<UsageEvent>& out) = 0;
  // The state to store with the file; none for a parser that keeps none.
  virtual std::optional<std::string> state_text() const = 0;
  // Lineage pairs found in this file (Codex only).
  virtual std::vector<std::pair<std::string, std::string>> new_lineage() const { return {}; }
  // The lineage this parser read and wrote (Codex only).
  virtual const Lineage* lineage() const { return nullptr; }
};

// `state` is the saved text of the file's cursor when reading resumes, else none. The map behind
// `lineage` is shared by the files of a scan and must outlive the parser.
std::unique_ptr<LineParser> make_parser(SourceKind kind, const std::optional<std::string>& state,
                                        std::string_view file_name, Lineage lineage);

// The pre-filter: whether `needle` occurs in `hay`, byte for byte.
bool contains_text(std::string_view hay, std::string_view needle);

// Whether `text` is one complete JSON value.
bool is_complete_json(std::string_view text);

}  // namespace quilm::usage_stats

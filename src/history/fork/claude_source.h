// A Claude transcript read once for a fork at a turn: from a single parse of each line, the user
// messages an anchor is looked for among, the lines of their turns, and the summary the fork's own
// text gives wherever the fork can be cut (so the written fork need not be parsed again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history/extract/summary.h"
#include "history/fork/fork.h"
#include "history/records.h"

namespace quilm::history::fork {

// How a large Claude source is read: in up to `pieces` runs of whole lines of at least `min_piece`
// bytes, each on a thread of its own (none: one per processor this thread may run on, at most four).
struct SourceSplit {
  std::optional<std::size_t> pieces;
  std::uint64_t min_piece = std::uint64_t{8} << 20;
};

class ClaudeSource {
 public:
  // None when the source is left to the general reader, which then gives its own errors: it cannot
  // be opened or read, or it has grown past what a fork may copy. `anchor` is the SHA-256 (hex, of
  // either case) of the user text the fork is anchored at.
  static std::optional<ClaudeSource> read(const std::filesystem::path& path,
                                          const std::set<std::string>& accepted, std::string_view anchor,
                                          SourceSplit split = {});

  const std::set<std::string>& accepted() const { return accepted_; }

  // The user messages of what `extract::read_session_messages` gives, as an anchor reads them, and
  // the lines they come from.
  const std::vector<UserTurn>& user_turns() const { return users_; }
  const std::vector<std::uint64_t>& turn_lines() const { return turn_lines_; }

  // The summary of the fork cut at `cut` (its lines copied by the line rules), as a read of the
  // written fork gives it with the frames this source was read with; none for a cut it was not kept
  // for, or when a line's rewrite could make the written text read differently.
  std::optional<SessionSummary> summary(Cut cut) const;

  // Whether the file at `path` is still the one that was read (same file, size and time), so that
  // a copy of it made since holds the lines that were parsed.
  bool unchanged(const std::filesystem::path& path) const;

 private:
  // The summary's state before a line that holds a user turn (a place the fork can be cut): what
  // the accumulator changes after it was first set is kept, the rest is read from the final state.
  struct Snapshot {
    std::uint64_t line = 0;
    std::uint64_t count = 0;
    bool counted_any = false, title = false, first_user = false;
    std::optional<std::string> last_ts;
    std::shared_ptr<const std::string> last_assistant;
    bool known = true;  // false: the summary at this cut is left to a read of the written fork
  };
  class Reading;
  void append(Reading& piece);

  struct Identity {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  static std::optional<Identity> identity_of(int fd);
  // Whether `path` names the file of that identity.
  static bool unchanged(const std::filesystem::path& path, const Identity& identity);

  std::set<std::string> accepted_;
  std::optional<Identity> identity_;
  std::uint64_t lines_ = 0;
  bool summary_safe_ = true;
  std::int64_t messages_ = 0;
  std::vector<UserTurn> users_;
  std::vector<std::uint64_t> turn_lines_;
  std::vector<Snapshot> snapshots_;
  SummaryAccumulator final_;
  // The last assistant text of `final_` for the snapshots of a piece that has had none yet.
  std::shared_ptr<const std::string> final_assistant_;
};

}  // namespace quilm::history::fork

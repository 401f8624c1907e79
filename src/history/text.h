// Small text and path functions over agent transcripts: plain text of "content" values, the user's
// own words of a user turn, timestamps, compound OpenCode paths, internal frames and title tests.
//
// They run on every line of every transcript, so each is one pass over its input and allocates only
// its result. None touches the database; only `file_stat` looks at the disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace quilm::history {

// The separator between the database path and the session id of an OpenCode session kept in its
// database.
inline constexpr char kCompoundSeparator = '\x1f';

// The plain text of a message's "content" value (no value, null, booleans and numbers: empty).
std::string content_text(const Json* value);
inline std::string content_text(const Json& value) { return content_text(&value); }

// The trimmed text between the first "<tag>" and the first "</tag>" after it.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag);
// The text (start trimmed) without one leading "<tag>…</tag>" block.
std::string_view strip_leading_block(std::string_view text, std::string_view tag);
// "/name args" of a slash-command turn (command-message, command-name, command-args blocks).
std::optional<std::string> slash_command_text(std::string_view text);
// What the user typed, without the instruction blocks agents and the application put around it.
std::string strip_injected_instructions(std::string_view text);
// Whether a user turn is an IDE context block (callers drop such turns).
bool starts_with_ide_context(std::string_view text);
// The trimmed text cut to at most `n` characters, no mark appended.
std::string truncate_chars(std::string_view text, std::size_t n);

// Milliseconds since the epoch of an integer (seconds below 10^10 in magnitude, else milliseconds)
// or of an ISO-like "DATE T TIME [zone]" text; none for anything unreadable or out of range.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);
// The same for a JSON value: a string as above, an integer the same way as its decimal text.
std::optional<std::int64_t> parse_timestamp_ms(const Json& value);
inline std::optional<std::int64_t> parse_timestamp_ms(const std::string& text) {
  return parse_timestamp_ms(std::string_view(text));
}
inline std::optional<std::int64_t> parse_timestamp_ms(const char* text) {
  return parse_timestamp_ms(std::string_view(text));
}

// (database path, session id) of "<db>\x1f<id>"; none for a plain path.
std::optional<std::pair<std::string_view, std::string_view>> split_compound_path(std::string_view path);

struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};
// Size and modification time of a session's native file (the database of a compound path); none when
// it cannot be read or its time is not after the epoch.
std::optional<FileStat> file_stat(std::string_view path);
// The same from a file's status (taken by whoever opened it).
std::optional<FileStat> file_stat_of(const struct ::stat& st);

// Whether a conversation line may serve as the title.
bool is_title_candidate(std::string_view text);

// Whether `path` is the workspace folder or lies inside it, comparing "/"-separated components
// exactly (repeated separators and "." components do not count).
bool paths_equal(std::string_view path, std::string_view workspace);

namespace extract {

inline constexpr std::string_view kSystemTailMarker = "\n\n[QUILM internal system-tail]\n";
inline constexpr std::string_view kRequestTailMarker = "\n\n[QUILM internal request-tail]\n";
inline constexpr std::string_view kFrameOpen = "<QUILM_INTERNAL_";
inline constexpr std::string_view kFrameClose = "</QUILM_INTERNAL_";
inline constexpr std::size_t kMaxCompleteFrameBytes = 65536;

// The text before the first internal tail marker.
std::string_view cut_at_tail_marker(std::string_view text);
// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_frame_name(std::string_view text);
// Lower-case hex SHA-256 of the text.
std::string frame_hash(std::string_view text);
// The hash of a text that is exactly one complete internal frame with a JSON payload.
std::optional<std::string> complete_frame_hash(std::string_view text);
// The text without the frames whose hashes are accepted (trimmed when one went).
std::string strip_accepted_frames(std::string_view text, const std::set<std::string>& accepted);

}  // namespace extract

namespace agy {
// Tabs, line feeds, carriage returns and code points >= 32 that are < 127 or >= 160 only.
bool is_printable_text(std::string_view text);
bool is_cjk_ideograph(char32_t c);
bool has_cjk_ideograph(std::string_view text);
}  // namespace agy

// Path components split at "/" with empty and "." components skipped; the leading "/" of an
// absolute path is a component of its own.
class PathComponents {
 public:
  explicit PathComponents(std::string_view p) : p_(p) {}
  // The next component, or none at the end.
  std::optional<std::string_view> next();

 private:
  std::string_view p_;
  std::size_t i_ = 0;
};
// Whether `path` begins with every component of `root` (a path begins with itself).
bool has_component_prefix(std::string_view path, std::string_view root);
// Whether the two paths have the same components.
bool same_components(std::string_view a, std::string_view b);

}  // namespace quilm::history

// Turning one stored session into the ordered list of messages the chat view pages through, the
// search index stores and the fork reads: a line parser per engine, cleaning of injected and
// internal content, and assembly (numbering, tool results onto their calls, usage onto assistant
// replies, reply durations).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "engine/todos.h"
#include "history/extract/source.h"
#include "history/records.h"

namespace quilm::history::extract {

// One message as a parser sees it, before assembly. Besides the shown roles ("user", "assistant",
// "thinking", "tool") two pseudo roles travel here: "__tool_result__" (attached to its call) and
// "__usage__" (moved onto the latest assistant reply); neither reaches the final list.
struct ParsedMessage {
  std::string role;
  std::string text;
  std::optional<std::string> ts;
  std::vector<std::string> images;
  std::optional<std::string> path;
  std::optional<std::string> call_id;
  std::optional<engine::TodosPayload> todos;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<Json> args;
  std::optional<Json> result;
  std::optional<Json> usage;
  std::optional<std::uint64_t> duration_ms;
  // For "__usage__": the figures belong to a reply of the current turn only, so with no assistant
  // message since the latest user message they are dropped instead of landing on an earlier
  // turn's reply. Codex writes one such record per model call, also for a call that only ran a
  // tool and left no message behind.
  bool this_turn_only = false;
};

ParsedMessage new_message(std::string role, std::string text, std::optional<std::string> ts);

// Small readers the parsers share.
std::string json_type(const Json& v);
std::optional<std::string> first_string(const Json& v, std::initializer_list<const char*> keys);
std::optional<std::string> first_nonempty_string(const Json& v, std::initializer_list<const char*> keys);
std::optional<std::string> call_id(const Json& v);
std::optional<std::uint64_t> get_u64(const Json& v, const char* key);
bool has_content(std::string_view text, bool has_images);
std::string join_part_texts(const Json& parts, bool only_text, std::string_view sep);
std::string join_text_parts(const Json& v);
std::vector<std::string> image_paths(std::string_view text);

// A "tool" message: the tool's name, the file it works on, its arguments as the timeline keeps
// them, and the task list they express.
ParsedMessage tool_message(std::string name, const Json* arguments, std::optional<std::string> id,
                           std::optional<std::string> ts);

// The task list (or single task change) one tool call's input expresses.
std::optional<engine::TodosPayload> extract_todos(const std::optional<Json>& input);
// The same for a present input; what the live tool events use.
std::optional<engine::TodosPayload> todos_of_input(const Json& input);

// The parsers of one line each.
std::vector<ParsedMessage> parse_claude_entry(const Json& line, bool summary);
std::vector<ParsedMessage> parse_response_item(const Json& line, bool summary);
std::vector<ParsedMessage> parse_dsh_line(const Json& line);
// The parser of the engines without a dedicated one (no messages for an unknown engine).
std::vector<ParsedMessage> extract_messages(std::string_view engine, const Json& line, bool summary);

// One step of the Claude local-command state: whether a user line whose text (its text parts joined,
// trimmed) is `text` is swallowed as part of a local command; updates `state`.
bool local_command_step(std::string_view text, bool is_meta, bool& state);

// The per-file line parser an engine's transcript is read with; the Claude one keeps the state of a
// local-command turn across lines.
class LineParser {
 public:
  LineParser(std::string engine, bool summary, bool local_command = false)
      : engine_(std::move(engine)), summary_(summary), local_command_(local_command) {}
  std::vector<ParsedMessage> operator()(const Json& line);
  bool local_command() const { return local_command_; }

 private:
  std::string engine_;
  bool summary_;
  bool local_command_ = false;
};
inline LineParser line_kind(std::string_view engine, bool summary) {
  return LineParser(std::string(engine), summary);
}

// The buffered line reader of a session file (zstd-decoded for DSH logs).
Result<std::unique_ptr<LineReader>> open_session_reader(std::string_view engine, const std::string& path);

// Drops or cleans one parsed message as the transcript views want it (none when it goes).
std::optional<ParsedMessage> clean_message(ParsedMessage m, const std::set<std::string>& accepted);

std::vector<Message> assemble_messages(std::vector<ParsedMessage> parsed);

// The messages of an OpenCode session (a "<db>\x1f<id>" path into its database, or a session file
// of its JSON storage tree), already cleaned. Never fails: what cannot be read is left out.
std::vector<ParsedMessage> parse_opencode_session(const std::string& path, bool summary,
                                                  const std::set<std::string>& accepted);

// One read transaction over the statements run while it lives: the session's rows are read from
// one snapshot, and SQLite takes its lock and checks its page cache once instead of once per
// statement (which cost far more than the rows' JSON). Nothing happens when it cannot begin.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite::Connection& conn);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  sqlite::Connection& conn_;
  bool open_ = false;
};

// The files of a folder whose extension is exactly "json", sorted by path, at most `limit`.
std::vector<std::filesystem::path> list_json_files(const std::filesystem::path& folder, std::size_t limit);
// The bytes of a JSON file that `read_json_file` parses: a regular file of at most 64 MiB (its first
// `cap` bytes when capped), with room for kJsonBytesPadding more bytes after them in `out`; false
// when it cannot be read.
inline constexpr std::size_t kJsonBytesPadding = 64;
bool read_json_bytes(const std::filesystem::path& path, bool capped, std::size_t cap, std::string& out);
// A folder of the storage tree opened once: its JSON files listed as `list_json_files` lists them
// (by name) and read as `read_json_bytes` reads them, each opened relative to the folder.
class JsonFolder {
 public:
  explicit JsonFolder(const std::filesystem::path& folder);
  ~JsonFolder();
  JsonFolder(const JsonFolder&) = delete;
  JsonFolder& operator=(const JsonFolder&) = delete;
  std::vector<std::string> names(std::size_t limit) const;
  bool read(const std::string& name, bool capped, std::size_t cap, std::string& out) const;

 private:
  int fd_;
};
// A JSON file's value (of only its first `cap` bytes when capped); none when unreadable.
std::optional<Json> read_json_file(const std::filesystem::path& path, bool capped, std::size_t cap);

// What the search index keeps of a message: its number, role, text and time.
struct MessageText {
  std::int64_t seq = 0;
  std::string role;
  std::string text;
  std::optional<std::string> ts;
  friend bool operator==(const MessageText&, const MessageText&) = default;
};
// The same numbering as `read_session_messages`, holding only the texts: tool arguments, results,
// usage and image data are dropped as each line is parsed.
Result<std::vector<MessageText>> read_session_texts(std::string_view engine, const std::string& path,
                                                    const std::set<std::string>& accepted);

// The whole message list of one stored session.
Result<std::vector<Message>> read_session_messages(std::string_view engine, const std::string& path,
                                                   const std::set<std::string>& accepted);

// The same list, and the 0-based line of each visible user turn in file order (a line holding two
// is listed twice): the lines a user turn of the list comes from, read in the same pass.
Result<std::vector<Message>> read_session_messages(std::string_view engine, const std::string& path,
                                                   const std::set<std::string>& accepted,
                                                   std::vector<std::uint64_t>& user_turn_lines);

// The same list read by up to `threads` threads, each parsing a piece of at least `min_piece`
// bytes of a plain transcript (for a reader that waits on one large file, such as the first page of
// a session). The result always equals the one-thread read.
struct ParallelRead {
  std::size_t threads = 1;
  std::uint64_t min_piece = std::uint64_t{8} << 20;
};
Result<std::vector<Message>> read_session_messages(std::string_view engine, const std::string& path,
                                                   const std::set<std::string>& accepted, ParallelRead how);

}  // namespace quilm::history::extract

// Per-session figures for the index (title, preview, message count, first and last time), read
// from a transcript without assembling its message list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "history/extract/messages.h"
#include "history/extract/source.h"

namespace quilm::history {

struct SessionSummary {
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  std::string title;
  std::string preview;
  std::uint64_t message_count = 0;
};

// What a line parser gives in summary mode: enough of each message for the accumulator.
struct SummaryMessage {
  std::string role;  // "user", "assistant", "thinking", "tool", "__tool_result__", "__usage__"
  std::string text;
  std::optional<std::string> ts;
  bool has_images = false;
};

struct SummaryAccumulator {
  std::uint64_t count = 0;
  std::optional<std::string> first_ts;
  std::optional<std::string> last_ts;
  bool counted_any = false;
  std::optional<std::string> title_candidate;
  std::optional<std::string> first_user_text;
  std::optional<std::string> last_assistant_text;
};

void summary_push(SummaryAccumulator& a, const SummaryMessage& m);
// The same for a message given by its parts.
void summary_push(SummaryAccumulator& a, std::string_view role, std::string_view text,
                  std::optional<std::string_view> ts, bool has_images);
SessionSummary summary_finish(const SummaryAccumulator& a);
// The part of an assistant text that the preview is made of, which gives the same preview as the
// whole text and is blank only when the text is (it may stand for the text as the last one).
std::string_view preview_part(std::string_view text);

// The text of a first user turn made fit for a title: attachment elements and image placeholders
// removed, injected instructions stripped; empty for an IDE context block.
std::string title_text(std::string_view text);

namespace extract {

// What a line's messages are given to instead of a summary: each one that cleaning keeps
// (`clean_summary_message`), with the text it leaves, valid during the call.
class SummarySink {
 public:
  virtual ~SummarySink() = default;
  virtual void message(std::string_view role, std::string_view text, std::optional<std::string_view> ts,
                       bool has_images) = 0;
};

// Summary-mode line parser for one engine's transcript; keeps the state a format needs across lines.
// The transcript parsers in summary mode: no image data is built, only whether there were images.
class SummaryLineParser {
 public:
  explicit SummaryLineParser(std::string engine) : inner_(std::move(engine), true) {}
  std::vector<SummaryMessage> parse(const Json& line);

 private:
  LineParser inner_;
};

// The summary of a line-based transcript fed one line at a time (as the line reader gives them),
// for a writer that summarises what it writes without reading it back. The fast road reads each
// line's parsed form directly and always gives what the general road gives: every line made a JSON
// value and run through the line parsers in summary mode.
namespace skim {
class Tape;
}  // namespace skim

class SummaryFeed {
 public:
  enum class Road { fast, general };
  SummaryFeed(std::string engine, const std::set<std::string>& accepted, Road road = Road::fast);
  // Each message of a line given, as cleaning leaves it, to `to` in place of the summary (which then
  // stays empty), for a reader that keeps more of the messages than the summary does.
  void send_to(SummarySink* to) { sink_ = to; }
  // The Claude parser's local-command state between lines (see `LineParser`).
  bool local_command() const { return local_command_; }
  void set_local_command(bool open) { local_command_ = open; }
  ~SummaryFeed();
  SummaryFeed(const SummaryFeed&) = delete;
  SummaryFeed& operator=(const SummaryFeed&) = delete;
  void line(std::string_view line);
  // The same for a line followed in memory by at least kLinePadding readable bytes (whatever they
  // hold), read where it lies.
  static constexpr std::size_t kLinePadding = 64;
  void padded_line(std::string_view line) { read(line, true); }
  // The line that opens `bytes` (as far as they are read, followed by kLinePadding readable bytes),
  // read where the skimming parser takes it whole and finds its line feed, at most `max_line` bytes
  // on: then its length up to that line feed, as `padded_line` would read it; none, with nothing
  // read, when it is to be given by the line reader.
  std::optional<std::size_t> padded_line_at(std::string_view bytes, std::size_t max_line);
  SessionSummary finish() const { return summary_finish(acc_); }

 private:
  template <class E>
  class Reader;
  void read(std::string_view line, bool padded);
  // The line `t` as the skimming parser in `tape` took it.
  void skimmed(skim::Tape& tape, std::string_view t);
  void general(std::string_view line);
  void add(std::string_view role, std::string_view text, std::optional<std::string_view> ts, bool images);

  std::string engine_;
  int kind_;
  Road road_;
  const std::set<std::string>& accepted_;
  SummaryAccumulator acc_;
  SummarySink* sink_ = nullptr;
  bool local_command_ = false;  // the Claude parser's state across lines
  std::string pending_, scratch_, ts_;
};

// Antigravity: the figures from the conversation's messages, the title from
// conversation_summaries.db when the messages give none, "Antigravity" when still blank.
Result<SessionSummary> agy_summary(const std::string& path, const std::set<std::string>& accepted);

// The figures of an OpenCode session ("<db>\x1f<id>" or a session file of the storage tree), read
// as `parse_opencode_session` reads it in summary mode but straight from each stored text's parsed
// form.
SessionSummary summarize_opencode(const std::string& path, const std::set<std::string>& accepted);

// Whether the summaries of this engine's sessions are built here.
bool summary_supported(std::string_view engine);

// The index figures of one session file; the file's open error, or "… is not available in this
// build" for an engine whose transcript reader is not part of it.
Result<SessionSummary> summarize_session_file(std::string_view engine, const std::string& path,
                                              const std::set<std::string>& accepted);

// Drops or cleans one message as the transcript readers do (user turns without injected blocks,
// assistant text without accepted frames); false when it goes.
bool clean_summary_message(SummaryMessage& m, const std::set<std::string>& accepted);

// `text::trim`, looking at the white space table only where a text starts or ends with a character
// that is not ASCII (JSON lines and most texts do not).
std::string_view quick_trim(std::string_view s);

// `clean_summary_message` and then `summary_push` of one message given by its parts.
void summary_add(SummaryAccumulator& a, std::string_view role, std::string_view text,
                 std::optional<std::string_view> ts, bool has_images, const std::set<std::string>& accepted);
// The same cleaning, what stays given to `to` (nothing when the message goes).
void summary_clean(std::string_view role, std::string_view text, std::optional<std::string_view> ts,
                   bool has_images, const std::set<std::string>& accepted, SummarySink& to);

// `summarize_session_file` of a line-based transcript (not agy's or opencode's) whose bytes `src`
// gives, decoded already.
SessionSummary summarize_session_lines(std::string_view engine, std::unique_ptr<ByteSource> src,
                                       const std::set<std::string>& accepted,
                                       SummaryFeed::Road road = SummaryFeed::Road::fast);

// `summarize_session_file` by the given road (the general one is the reference the fast one
// equals).
Result<SessionSummary> summarize_session_file(std::string_view engine, const std::string& path,
                                              const std::set<std::string>& accepted, SummaryFeed::Road road);

}  // namespace extract
}  // namespace quilm::history

// The visible user-turn lines of a transcript (a file of its own: the fuzz build compiles it with
// the line parsers alone).
#include "core/json.h"
#include "core/text.h"
#include "history/extract/messages.h"
#include "history/scanner.h"

namespace quilm::history::scanner {

FrameLines::FrameLines(std::string_view engine, const std::set<std::string>& accepted)
    : engine_(engine), accepted_(accepted) {}

void FrameLines::line(std::uint64_t number, std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty() || t.find("\"type\"") == std::string_view::npos) return;
  auto v = json::parse(t);
  if (!v) return;
  // The parser keeps state across lines (Claude's local-command output joins the turn before it),
  // so that state is carried from one parsed line to the next.
  extract::LineParser parser(engine_, false, local_command_);
  for (extract::ParsedMessage& m : parser(*v)) {
    auto c = extract::clean_message(std::move(m), accepted_);
    if (c && c->role == "user" && extract::has_content(c->text, !c->images.empty())) out_.push_back(number);
  }
  local_command_ = parser.local_command();
}

std::vector<std::uint64_t> FrameLines::finish() && {
  out_.push_back(kEndOfFile);
  return std::move(out_);
}

std::vector<std::uint64_t> internal_frame_lines(std::string_view engine,
                                                const std::vector<std::string>& lines,
                                                const std::set<std::string>& accepted) {
  FrameLines f(engine, accepted);
  for (std::size_t n = 0; n < lines.size(); ++n) f.line(n, lines[n]);
  return std::move(f).finish();
}

}  // namespace quilm::history::scanner

// The visible user-turn lines of a transcript: which lines count, that every line is numbered
// (also those never parsed), the end marker, and that the in-memory list and the streamed file
// read give the same numbers.

#include <gtest/gtest.h>

#include <fstream>

#include "../support/temp_dir.h"
#include "history/fork/fork.h"
#include "history/scanner.h"

namespace quilm::history::scanner {
namespace {

TEST(FrameLines, VisibleUserTurnsAndTheEndMarker) {
  const std::vector<std::string> claude = {
      R"({"type":"user","message":{"content":"first"}})",  // 0 user turn
      R"({"x":1})",                                        // 1 no "type": counted only
      R"({"type" half)",                                   // 2 not JSON
      "",                                                  // 3 empty
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"reply"}]}})",  // 4 assistant
      R"({"type":"user","message":{"content":"   "}})",                                  // 5 blank user text
      R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}})",  // 6 image only
      "  "
      R"({"type":"user","message":{"content":"second"}})"
      "  \r",  // 7 padded
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out"}]}})",  // 8 tool result
  };
  EXPECT_EQ(internal_frame_lines("claude", claude, {}), (std::vector<std::uint64_t>{0, 6, 7, kEndOfFile}));
  EXPECT_EQ(internal_frame_lines("claude", {}, {}), (std::vector<std::uint64_t>{kEndOfFile}));
  // An unknown engine's lines yield no messages.
  EXPECT_EQ(internal_frame_lines("nope", claude, {}), (std::vector<std::uint64_t>{kEndOfFile}));

  const std::vector<std::string> codex = {
      R"({"type":"session_meta","payload":{"id":"c1","cwd":"/w"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"yo"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"again"}]}})",
  };
  EXPECT_EQ(internal_frame_lines("codex", codex, {}), (std::vector<std::uint64_t>{1, 3, kEndOfFile}));
}

TEST(FrameLines, TheStreamedFileGivesTheSameNumbers) {
  quilm::testing::TempDir dir;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    if (i % 7 == 0)
      lines.push_back(R"({"no":"kind"})");
    else if (i % 5 == 0)
      lines.push_back(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})");
    else if (i % 11 == 0)
      lines.push_back("not json \"type\"");
    else
      lines.push_back(fmt::format(R"({{"type":"user","message":{{"content":"turn {}"}}}})", i));
  }
  const auto path = dir.path() / "s.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < lines.size(); ++i) out << lines[i] << (i % 3 == 0 ? "\r\n" : "\n");
  }
  auto memory = internal_frame_lines("claude", lines, {});
  EXPECT_EQ(fork::user_turn_lines("claude", path, {}), memory);
  EXPECT_EQ(memory.back(), kEndOfFile);
  EXPECT_GT(memory.size(), 100u);
  // A file that cannot be opened has only the marker.
  EXPECT_EQ(fork::user_turn_lines("claude", dir.path() / "missing.jsonl", {}),
            (std::vector<std::uint64_t>{kEndOfFile}));
}

}  // namespace
}  // namespace quilm::history::scanner

// The transcript text functions, each over a table of cases, plus hostile inputs that must stay
// linear and never trip the sanitizers.
#include "history/text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/ids.h"
#include "support/temp_dir.h"

namespace quilm::history {
namespace {

// Text is gathered by shape, not by type: a bare string or an object's string "text" counts, so
// the "tool" item still gives "x" and 5 gives nothing. Pieces are joined without a separator, and
// a lone string keeps its spaces.
TEST(HistoryText, ContentText) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"image"},"b",{"text":"c"}])", "abc"},
      {R"({"parts":[{"type":"tool","text":"x"},"y"]})", "xy"},
      {R"({"text":"t"})", "t"},
      {R"("  raw ")", "  raw "},
      {"12", ""},
      {"null", ""},
      {R"([{"type":"text"},{"type":"text","text":5}])", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(content_text(json::parse(c.json).value()), c.want) << c.json;
  // nullptr becomes a JSON null directly, so this takes the same branch as the parsed "null" row.
  EXPECT_EQ(content_text(nullptr), "");
}

// tag_text needs an opening tag with a closing one after it and trims what lies between.
// strip_leading_block acts only on a block that opens the text, leading whitespace aside.
TEST(HistoryText, TagsAndSlashCommands) {
  EXPECT_EQ(tag_text("x <a> in </a> y", "a"), "in");
  EXPECT_FALSE(tag_text("<a> unclosed", "a"));
  EXPECT_FALSE(tag_text("</a> <b>", "a"));
  EXPECT_EQ(strip_leading_block("  <a>x</a>  rest", "a"), "rest");
  // With no closing tag the block is kept, yet the leading spaces still go; callers cannot take an
  // unchanged length as the sign that nothing was stripped.
  EXPECT_EQ(strip_leading_block("  <a>x", "a"), "<a>x");
  EXPECT_EQ(strip_leading_block("pre <a>x</a>", "a"), "pre <a>x</a>");

  // A command needs both the message and the name tag, and the name must start with a slash.
  // Arguments are trimmed and joined with one space, so blank arguments give "/review" with no
  // space at its end.
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"<command-message>review</command-message><command-name>/review</command-name><command-args>src</"
       "command-args>",
       "/review src"},
      {"<command-message>review</command-message><command-name>/review</command-name><command-args> "
       "</command-args>",
       "/review"},
      {"<command-message>review</command-message><command-name>/review</command-name>", "/review"},
      {"<command-message>review</command-message><command-name>review</command-name>", std::nullopt},
      {"<command-name>/review</command-name>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(slash_command_text(c.text), c.want) << c.text;
}

// Known blocks are peeled off the front one after another until something else stands there, then
// the rest is trimmed. The AGENTS.md header goes only together with its INSTRUCTIONS block;
// without one the peeling never starts and the environment block behind it stays too. An unclosed
// block also stops the peeling, but an unclosed user query gives all that follows it.
TEST(HistoryText, StripInjectedInstructions) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"agents header with blocks",
       "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>\nbe nice\n</INSTRUCTIONS>\n"
       "<environment_context>cwd</environment_context>\nhello",
       "hello"},
      {"header without INSTRUCTIONS stays",
       "# AGENTS.md instructions for /w\n<environment_context>cwd</environment_context>\nhello",
       "# AGENTS.md instructions for /w\n<environment_context>cwd</environment_context>\nhello"},
      {"user query", "<user_query>  fix it </user_query>", "fix it"},
      {"skill then unclosed query", "<skill>s</skill>\n<user_query>q", "q"},
      {"unclosed block stops", "<environment_context>never closed\nhi ",
       "<environment_context>never closed\nhi"},
      {"image files block", "<user_instructions>u</user_instructions> <image_files>a.png</image_files> look",
       "look"},
      {"slash command wins",
       "  <command-message>m</command-message><command-name>/x</command-name><user_query>q</user_query>",
       "/x"},
      {"plain", "  just words  ", "just words"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_injected_instructions(c.text), c.want) << c.name;

  // Leading whitespace is skipped, but the tag must come first: a tag later in the text is taken
  // for the user's own words.
  EXPECT_TRUE(starts_with_ide_context("  <system-reminder>x"));
  EXPECT_TRUE(starts_with_ide_context("<workspace_path>/w"));
  EXPECT_FALSE(starts_with_ide_context("hi <user_info>"));
}

// The text is trimmed before it is cut, and the limit counts characters, not bytes. The first five
// characters of the first case take six bytes, so a cut by bytes would lose the final "o".
TEST(HistoryText, TruncateChars) {
  EXPECT_EQ(truncate_chars("  h\u00e9llo w\u00f6rld ", 5), "h\u00e9llo");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  // Each of these characters takes three bytes, so a limit of 2 keeps six bytes. Were the leading
  // space counted, only one of them would fit.
  EXPECT_EQ(truncate_chars(" \u6b63\u5728\u5199 ", 2), "\u6b63\u5728");
  EXPECT_EQ(truncate_chars("abc", 0), "");
}

// Plain integers are seconds or milliseconds depending on their size: 1700000000 is multiplied by
// 1000, 1700000000123 is kept. In date texts the fraction is dropped, a missing offset means UTC,
// and a date without a time is refused.
TEST(HistoryText, ParseTimestamp) {
  // Days since 1970-01-01 times the milliseconds in a day; 19723 would be the first of January.
  const std::int64_t day = 19724LL * 86400000;  // 2024-01-02
  // 03:04:05 as milliseconds, 11045000. An offset is subtracted from it: 03:04:05+02:00 is
  // 01:04:05 UTC, two hours less.
  const std::int64_t clock = 3 * 3600000LL + 4 * 60000 + 5000;
  // The row for month 13 gets its expected value below through its position, cases[11]. A row
  // added or removed above it must move that index as well, or another row's expectation is
  // overwritten.
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1700000000", 1700000000000},
      {"1700000000123", 1700000000123},
      {"-5", -5000},
      {" 42 ", 42000},
      {"2024-01-02T03:04:05.678Z", day + clock},
      {"2024-01-02T03:04:05+02:00", day + clock - 2 * 3600000},
      {"2024-01-02T03:04:05-05:00", day + clock + 5 * 3600000},
      {"2024-01-02T03:04", day + 3 * 3600000LL + 4 * 60000},
      {"2024-01-02T03:04:05", day + clock},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-13-01T00:00:00Z", std::nullopt},  // replaced below: carries, not refused
      {"2024-01-02", std::nullopt},
      {"", std::nullopt},
      {"2024-01-xxT00:00Z", std::nullopt},
      {"2024-01-02T0a:00Z", std::nullopt},
      // Out-of-range fields that would overflow the sum give none instead of wrapping.
      {"999999999999999-01-01T00:00:00Z", std::nullopt},
      {"2024-01-999999999999999T00:00:00Z", std::nullopt},
      {"2024-01-01T999999999999999:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+999999999999999:00", std::nullopt},
      {"9223372036854775807", 9223372036854775807},
      {"99999999999999999999", std::nullopt},
  };
  // A month of 13 simply carries into the next year.
  cases[11].want = *parse_timestamp_ms("2025-01-01T00:00:00Z");
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.want) << c.text;

  // JSON integers follow the same rule as digits in a text, and a JSON string goes through the
  // text parser.
  EXPECT_EQ(parse_timestamp_ms(Json(1700000000)), 1700000000000);
  EXPECT_EQ(parse_timestamp_ms(Json(1700000000123)), 1700000000123);
  EXPECT_EQ(parse_timestamp_ms(Json("5")), 5000);
  EXPECT_FALSE(parse_timestamp_ms(Json(1.5)));
  // This value does not fit a signed 64-bit integer; a plain cast would turn it into -1 and so
  // into a time just before 1970.
  EXPECT_FALSE(parse_timestamp_ms(Json(std::uint64_t{18446744073709551615ULL})));
}

// A compound path is a file path and a session id joined by the byte 0x1f. Both sides must be
// non-empty, and a path holding 0xff, which no UTF-8 text contains, is refused. In these literals
// a hex escape takes every hex digit after it, so an id starting with a to f or a digit would need
// a split literal.
TEST(HistoryText, CompoundPathsAndFileStat) {
  EXPECT_EQ(split_compound_path("/h/opencode.db\x1fses_1"),
            (std::pair<std::string_view, std::string_view>{"/h/opencode.db", "ses_1"}));
  EXPECT_FALSE(split_compound_path("/h/opencode.db\x1f"));
  EXPECT_FALSE(split_compound_path("\x1fses"));
  EXPECT_FALSE(split_compound_path("/h/plain.jsonl"));
  EXPECT_FALSE(split_compound_path("/h/\xff\x1fses"));

  quilm::testing::TempDir dir;
  auto db = dir.path() / "opencode.db";
  std::ofstream(db) << "12345";
  // Only the part before the separator names a file, so the size is that of the five bytes written
  // above.
  auto st = file_stat((db.string() + "\x1fses_1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  // utimensat takes the access time first and the modification time second. The 123456789
  // nanoseconds must come out as 123 milliseconds, the remainder cut off.
  struct timespec times[2] = {{0, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
  EXPECT_EQ(file_stat(db.string())->mtime_ms, 1700000000123);
  // A modification time before 1970 gives no result at all rather than a negative one.
  times[1] = {-100, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
  EXPECT_FALSE(file_stat(db.string()));
  EXPECT_FALSE(file_stat((dir.path() / "missing").string()));
}

// A frame is an opening tag with a name, a JSON payload and the matching closing tag. Its identity
// is the SHA-256 of the whole text, tags included, so a change of one byte makes it another frame.
TEST(HistoryText, Frames) {
  std::string frame = R"(<QUILM_INTERNAL_plan-1>{"a":1}</QUILM_INTERNAL_plan-1>)";
  std::string hash = ids::sha256_hex(frame);
  EXPECT_EQ(extract::complete_frame_hash(frame), hash);
  // 128 is the longest name allowed; the first refused row holds the other side of that limit.
  EXPECT_TRUE(extract::is_frame_name(std::string(128, 'a')));
  // complete_frame_hash wants the text to be exactly one frame: even one space after it, or a
  // second closing tag, gives no hash. The oversized row is valid JSON, so only its length can
  // refuse it.
  struct Refused {
    const char* name;
    std::string text;
  } refused[] = {
      {"name of 129",
       "<QUILM_INTERNAL_" + std::string(129, 'a') + ">1</QUILM_INTERNAL_" + std::string(129, 'a') + ">"},
      {"dot in name", "<QUILM_INTERNAL_a.b>1</QUILM_INTERNAL_a.b>"},
      {"payload not json", "<QUILM_INTERNAL_a>{nope</QUILM_INTERNAL_a>"},
      {"trailing character", frame + " "},
      {"repeated closing tag", "<QUILM_INTERNAL_a>1</QUILM_INTERNAL_a>2</QUILM_INTERNAL_a>"},
      {"over 65536 bytes", "<QUILM_INTERNAL_a>\"" + std::string(65536, 'x') + "\"</QUILM_INTERNAL_a>"},
      {"no closing", "<QUILM_INTERNAL_a>1"},
  };
  for (const Refused& r : refused) EXPECT_FALSE(extract::complete_frame_hash(r.text)) << r.name;

  std::set<std::string> accepted{hash};
  // Only the frame itself is cut out, so the spaces on both sides of it meet.
  EXPECT_EQ(extract::strip_accepted_frames("A " + frame + " B", accepted), "A  B");
  // When nothing but whitespace is left the result is empty, while a text without an accepted
  // frame keeps its spaces, as the next case shows.
  EXPECT_EQ(extract::strip_accepted_frames("  " + frame + "\n", accepted), "");
  EXPECT_EQ(extract::strip_accepted_frames(" untouched ", accepted), " untouched ");
  std::string other = R"(<QUILM_INTERNAL_x>2</QUILM_INTERNAL_x>)";
  // Well-formed is not enough: this frame's hash is not in the set, so it stays.
  EXPECT_EQ(extract::strip_accepted_frames(" " + other + " ", accepted), " " + other + " ");
  // An opening tag that cannot start a frame is copied, and the scan goes on to find the accepted
  // frame behind it.
  EXPECT_EQ(extract::strip_accepted_frames("<QUILM_INTERNAL_a.b> " + frame + " x", accepted),
            "<QUILM_INTERNAL_a.b>  x");
  EXPECT_EQ(extract::strip_accepted_frames(frame + "<QUILM_INTERNAL_a>open", accepted),
            "<QUILM_INTERNAL_a>open");
  // Invalid UTF-8 between frames is copied as it is.
  EXPECT_EQ(extract::strip_accepted_frames("\xff" + frame + "\xfe", accepted), "\xff\xfe");

  // The cut falls at the first marker and takes the blank line before it too; the second marker
  // goes with the rest.
  EXPECT_EQ(extract::cut_at_tail_marker(
                "mine\n\n[QUILM internal request-tail]\nx\n\n[QUILM internal system-tail]\ny"),
            "mine");
  EXPECT_EQ(extract::cut_at_tail_marker("plain"), "plain");
}

// Each input repeats an opening that never closes, or very many small blocks. Searching to the end
// from each of the 60000 openings of 16 bytes would read about 29 billion bytes, so a failed
// search must not be repeated for every opening.
TEST(HistoryText, HostileInputsStayLinear) {
  // The set holds one hash that matches nothing, so a shortcut for an empty set cannot skip the
  // scan.
  std::set<std::string> accepted{std::string(64, 'a')};
  std::string opens;
  for (int i = 0; i < 60000; ++i) opens += "<QUILM_INTERNAL_";
  EXPECT_EQ(extract::strip_accepted_frames(opens, accepted), opens);
  std::string names;
  for (int i = 0; i < 60000; ++i) names += "<QUILM_INTERNAL_n>";
  EXPECT_EQ(extract::strip_accepted_frames(names, accepted), names);
  std::string fonts;
  for (int i = 0; i < 200000; ++i) fonts += "<font";
  EXPECT_EQ(strip_injected_instructions(fonts), fonts);
  EXPECT_FALSE(tag_text(fonts, "font"));
  EXPECT_FALSE(is_title_candidate(fonts));
  // The blocks make 320000 bytes. Copying the remainder after each removal would move about 3 GB,
  // and one nested call per block would go 20000 deep.
  std::string blocks;
  for (int i = 0; i < 20000; ++i) blocks += "<skill>s</skill>";
  EXPECT_EQ(strip_injected_instructions(blocks + "end"), "end");
}

// Length is measured in bytes and the bound differs by script: the English request of 26 bytes is
// too short, the Chinese one of 12 characters and 36 bytes passes. Status messages are refused in
// both languages, and pipes alone do not refuse a Chinese line.
TEST(HistoryText, TitleCandidates) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"Please refactor the parser module to stream its input", true},
      {"Refactor the parser module", false},  // over 20 bytes but not over 40
      {"| a | b | c | d | e | f | g | h |", false},
      {"waiting for the build to finish in the other terminal...", false},
      {"I will wait until the build is done and then continue", false},
      {"123e4567-e89b-12d3-a456-426614174000", false},
      {std::string(19, 'a'), false},
      {"{\"a\": \"some long json value here and more\"}", false},
      {"file:///home/me/project/some/long/path name", false},
      {"run this CommandLine please with some more words here", false},
      {"\u6b63\u5728\u5904\u7406\u4f60\u7684\u8bf7\u6c42\u8bf7\u7a0d\u5019", false},
      {"\u6b63\u5728\u5904\u7406\u4f60\u7684\u8bf7\u6c42\u2026", false},
      {"\u8bf7\u5e2e\u6211\u91cd\u6784\u8fd9\u4e2a\u89e3\u6790\u5668\u6a21\u5757", true},
      {"\u8868 | \u5217 | \u503c \u8868\u683c\u91cc\u7684\u4e00\u884c\u5185\u5bb9", true},
      {"# Heading of a long markdown document with words", true},
      {"!! this starts with punctuation and is long enough", false},
      {"bad \x01 control character in a long sentence here ok", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_title_candidate(c.text), c.want) << c.text;

  // Every tool text is refused wherever it stands in a long reply; one letter short, it is not.
  const std::string prose = "Here is what I found in the repository after reading it";
  // The prose is 55 bytes long and passes by itself, so a refusal here comes from the tool text
  // and not from the length.
  for (std::string_view tool :
       {"CommandLine", "ommandLine", "toolAction", "toolSummary", "WaitMsBeforeAsync", "DirectoryPath",
        "user_information", "command(*)", "sessionID", "\":\"", "\",\""}) {
    // The text stands at the end, glued to the word before it, and glued to a letter after it; a
    // match on whole words would miss the last two.
    for (const std::string& t : {prose + " " + std::string(tool), prose + std::string(tool) + " and so on",
                                 std::string(tool) + "x " + prose})
      EXPECT_FALSE(is_title_candidate(t)) << t;
    const std::string near = prose + " " + std::string(tool.substr(0, tool.size() - 1)) + " end";
    EXPECT_TRUE(is_title_candidate(near)) << near;
  }
}

// Despite the name, this holds for any path inside the workspace as well, so the order of
// arguments matters: the parent of a workspace is not in it. Whole components are compared, which
// keeps "application" out of "app"; doubled slashes and "." are ignored, case is not.
TEST(HistoryText, PathsEqual) {
  struct Case {
    const char* path;
    const char* workspace;
    bool want;
  } cases[] = {
      {"/home/me/app", "/home/me/app", true},          {"/home/me/app/src", "/home/me/app", true},
      {"/home/me/app/", "/home/me/app", true},         {"/home/me//app/./x", "/home/me/app/", true},
      {"/home/me/application", "/home/me/app", false}, {"/home/me/App", "/home/me/app", false},
      {"home/me/app", "/home/me/app", false},          {"/home/me", "/home/me/app", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paths_equal(c.path, c.workspace), c.want) << c.path << " in " << c.workspace;
}

}  // namespace
}  // namespace quilm::history

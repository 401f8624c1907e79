// The reader's pieces on their own: the capped line reader, the tail buffers, secret masking,
// staging removal and the Codex rollout file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/stream/line_reader.h"
#include "engine/stream/rollout.h"
#include "engine/stream/staging.h"
#include "engine/stream/tail.h"
#include "support/temp_dir.h"

namespace quilm::engine {
namespace {

namespace fs = std::filesystem;
using reader::LineOutcome;

// Each outcome as text: the line itself, or <end>, <too long>, <error>.
std::vector<std::string> read_all_lines(const std::string& data, std::size_t max, std::size_t piece) {
  // A pipe holds only a limited amount, so the data is written by a thread of its own; writing the
  // larger inputs before reading would block for good.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  UniqueFd rd(fds[0]), wr(fds[1]);
  // The thread's function owns the write end, which closes when the thread is done. That is how
  // the reader comes to see the end of its input.
  std::thread writer([&, w = std::move(wr)] {
    for (std::size_t i = 0; i < data.size(); i += piece) {
      const std::size_t n = std::min(piece, data.size() - i);
      // A short write ends the writer early, and the missing lines then fail the caller's
      // comparison.
      if (::write(w.get(), data.data() + i, n) != static_cast<ssize_t>(n)) return;
    }
  });
  // The descriptor and the limit are parameters and not captures, so they live in the coroutine's
  // own frame across its suspensions.
  auto body = [](UniqueFd fd, std::size_t max) -> runtime::Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    reader::LineReader lines(platform::attach(std::move(fd), ex), max);
    std::vector<std::string> out;
    std::string line;
    // Caps the loop in case the reader never reports the end; the list then lacks <end> and the
    // test fails without hanging.
    for (int guard = 0; guard < 100; ++guard) {
      LineOutcome got = co_await reader::read_line_capped(lines, line);
      switch (got.status) {
        case LineOutcome::Status::line:
          out.push_back(line);
          break;
        case LineOutcome::Status::too_long:
          out.emplace_back("<too long>");
          break;
        case LineOutcome::Status::error:
          out.emplace_back("<error>");
          break;
        case LineOutcome::Status::end:
          out.emplace_back("<end>");
          co_return out;
      }
    }
    co_return out;
  };
  auto out = runtime::block_on(body(std::move(rd), max));
  writer.join();
  return out;
}

TEST(LineReader, LinesAtTheLimitAndBeyond) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string data;
    V expected;
  };
  // The limit is 8 bytes, not counting the newline: "12345678" is a line and "123456789" is too
  // long. An over-long line gives a single <too long> however many reads it spans, and reading
  // goes on after its newline. A last line without a newline still counts, under the same limit.
  const Case cases[] = {
      {"lines", "abc\ndef\n", V{"abc", "def", "<end>"}},
      {"exactly the limit is a line", "12345678\n", V{"12345678", "<end>"}},
      {"one byte over, then the next line is read", "123456789\nok\n", V{"<too long>", "ok", "<end>"}},
      {"far over, across many reads", std::string(100, 'x') + "\nok\n", V{"<too long>", "ok", "<end>"}},
      {"over at the end without newline", "123456789", V{"<too long>", "<end>"}},
      {"a partial last line is a line", "tail", V{"tail", "<end>"}},
      {"nothing at all", "", V{"<end>"}},
      {"empty lines are lines (the reader skips blanks)", "\n\n", V{"", "", "<end>"}},
      {"carriage returns stay (the reader trims)", "a\r\n", V{"a\r", "<end>"}},
  };
  for (const Case& c : cases) {
    // Single bytes split each line over many writes, 3 puts the breaks inside lines and next to
    // newlines, and 4096 brings each input in one write.
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
      SCOPED_TRACE(std::string(c.name) + " / writes of " + std::to_string(piece));
      EXPECT_EQ(read_all_lines(c.data, 8, piece), c.expected);
    }
  }
}

TEST(LineReader, LongLinesCostLinearTime) {
  // 8 MiB written one 64 KiB piece at a time, as one line: a quadratic rescan of the line would
  // need about 10^12 byte visits here; linear reading finishes in a blink.
  const std::string big(8 * 1024 * 1024, 'y');
  auto out = read_all_lines(big + "\n", reader::kMaxLineBytes, 64 * 1024);
  // The line itself and <end>; a <too long> would also be one entry, which the size check below
  // tells apart.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), big.size());
}

TEST(TailBuffer, KeepsTheLastBytesFromACharacterBoundary) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::size_t size;
    const char* starts_with;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const Case cases[] = {
      {"short texts join", {"ab", "cd"}, 4, "abcd"},
      {"exactly the limit", {std::string(4096, 'a')}, 4096, "a"},
      {"the front goes", {std::string(4000, 'a'), std::string(200, 'b')}, 4096, "a"},
      // 4097 bytes made of a leading "x" and 1365 euro signs plus "zz": the cut at byte 1 would
      // land inside nothing, but after one more euro it lands inside a sign and moves on.
      {"a cut inside a multibyte character moves forward",
       {"x" +
        [&] {
          std::string s;
          // This makes 1 + 1366 * 3 = 4099 bytes. Keeping the last 4096 would start at byte 3, the
          // third byte of the first sign, so the start moves on to byte 4 and 4095 bytes remain.
          for (int i = 0; i < 1366; ++i) s += euro;
          return s;
        }()},
       4095,
       "\xE2\x82\xAC"},
      {"one long piece", {std::string(10000, 'q')}, 4096, "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TailBuffer t;
    for (const auto& a : c.appends) reader::append_tail(t, a);
    const std::string got = t.text();
    EXPECT_EQ(got.size(), c.size);
    EXPECT_TRUE(got.starts_with(c.starts_with));
    // UTF-8 continuation bytes have 10 as their top two bits, so this checks that the kept text
    // does not start in the middle of a character.
    EXPECT_NE(static_cast<unsigned char>(got[0]) & 0xC0, 0x80u);
  }
}

TEST(TailBuffer, StderrOfTenThousandBytesShowsItsEndMasked) {
  TailBuffer t;
  // 100 lines of 100 bytes are well past the limit, so the front is dropped while the line
  // appended next is kept whole at the end.
  for (int i = 0; i < 100; ++i) reader::append_tail(t, std::string(99, 'e') + "\n");
  reader::append_tail(t, "auth failed: Authorization: Bearer eyJhbGciOi.abc\n");
  // The secret is masked in the text taken from the buffer; the buffer itself keeps what was
  // appended.
  const std::string masked = reader::mask_secrets(t.text());
  EXPECT_LE(t.text().size(), kTailBytes);
  EXPECT_NE(masked.find("Authorization: ***"), std::string::npos);
  EXPECT_EQ(masked.find("eyJ"), std::string::npos);
}

TEST(MaskSecrets, FourPatternsInOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The header keeps its name and loses scheme and token together, whereas a bare "BEARER\ttok"
  // goes whole. A match may begin inside a word: in "access_token: def" it starts at "token",
  // which leaves "access_***". "bearer sk-abc" fits two patterns and still ends as one "***". A
  // "Bearer" with nothing after it stays, and a byte that is not valid UTF-8 passes through
  // unchanged.
  const Case cases[] = {
      {"key sk-proj-AbC_12-x9 used", "key *** used"},
      {"SK-UPPER too", "*** too"},
      {"Authorization: Bearer abc.def ghi", "Authorization: *** ghi"},
      {"BEARER\ttok", "***"},
      {"api_key=xyz and apikey: 123 and API-KEY = q", "*** and *** and ***"},
      {"token=abc, access_token: def", "*** access_***"},
      {"bearer sk-abc", "***"},
      {"nothing secret here", "nothing secret here"},
      {"Authorization header without value: Bearer", "Authorization header without value: Bearer"},
      {"bad \xFF bytes token=1", "bad \xFF bytes ***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reader::mask_secrets(c.in), c.out) << c.in;
}

TEST(Staging, RemovalTakesFoldersFilesAndSkipsWhatIsGone) {
  quilm::testing::TempDir dir;
  fs::create_directories(dir / "run" / "deep");
  std::ofstream(dir / "run" / "deep" / "x") << "1";
  std::ofstream(dir / "file.json") << "{}";
  fs::create_directories(dir / "keep");
  std::ofstream(dir / "keep" / "k") << "1";
  fs::create_symlink(dir / "keep", dir / "link");
  // The missing path stands between real ones, so stopping at it would leave file.json and the
  // link behind.
  remove_staging_paths({dir / "run", dir / "missing", dir / "file.json", dir / "link"});
  EXPECT_FALSE(fs::exists(dir / "run"));
  EXPECT_FALSE(fs::exists(dir / "file.json"));
  // exists() follows links and would also report a dangling link as gone; symlink_status looks at
  // the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "keep" / "k")) << "a link is removed, never what it points at";

  {
    fs::create_directories(dir / "guarded");
    StagingGuard guard({dir / "guarded"});
    // Moving hands the paths over without removing them: the folder is still there after the move
    // and goes when the block ends.
    StagingGuard moved = std::move(guard);
    EXPECT_TRUE(fs::exists(dir / "guarded"));
  }
  EXPECT_FALSE(fs::exists(dir / "guarded")) << "dropping the guard removes its paths";

  // Each folder gets something inside it, so the sweep has to remove whole trees and not just
  // empty folders. The pasted-images folder beside them must stay.
  for (const char* name : kStagingDirs) fs::create_directories(dir / "home" / name / "old");
  fs::create_directories(dir / "home" / "pasted-images");
  sweep_staging_dirs(dir / "home");
  for (const char* name : kStagingDirs) EXPECT_FALSE(fs::exists(dir / "home" / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "home" / "pasted-images"));
}

TEST(Rollout, FoundInEitherTreeAndReadFromItsEnd) {
  quilm::testing::TempDir dir;
  // With neither tree present the answer is none, not an error.
  EXPECT_FALSE(reader::open_codex_rollout(dir.path(), "s1"));
  fs::create_directories(dir / "archived_sessions" / "x");
  const fs::path file = dir / "archived_sessions" / "x" / "rollout-2026-01-01-s1.jsonl";
  // The temporary stream is closed at the end of this statement, so the record is on disk before
  // the file is opened for reading.
  std::ofstream(file) << R"({"type":"token_usage_record","payload":{"usage":{"a":1}}})" << '\n';
  EXPECT_FALSE(reader::open_codex_rollout(dir.path(), "other"));
  // An id with path parts finds nothing, although it ends in the id of an existing rollout.
  EXPECT_FALSE(reader::open_codex_rollout(dir.path(), "../s1"));
  auto r = reader::open_codex_rollout(dir.path(), "s1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(reader::usage_from_event_msg(*r).empty()) << "what was there before is not read";
}

// One rollout file appended in pieces; each piece is followed by one read. The usages of a read
// are compared whole, so a window put on the wrong entry, or on an entry of an earlier read, shows.
TEST(Rollout, UsagesAndTheirContextWindowsAcrossReads) {
  const std::string rec_a = R"({"type":"token_usage_record","payload":{"usage":{"a":1}}})"
                            "\n";
  const std::string rec_b = R"({"type":"token_usage_record","payload":{"usage":{"b":2}}})"
                            "\n";
  const std::string own =
      R"({"type":"token_usage_record","payload":{"usage":{"c":3,"model_context_window":7}}})"
      "\n";
  // Builds a token count line that carries only a window. It yields no usage itself but changes
  // what the records around it show.
  auto window = [](int w) {
    return R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{},"model_context_window":)" +
           std::to_string(w) + "}}}\n";
  };
  struct Step {
    const char* what;
    std::string piece;
    std::vector<std::string> want;
  };
  // The first 30 bytes hold no newline, so the reader has to keep them until the rest arrives.
  const std::string half = rec_b.substr(0, 30);
  // The steps run in order on one open rollout, so each starts from the window the earlier ones
  // left; moving a step changes what the later ones expect. In the late-window step the known
  // window is 100, so both records first get 100, and then the line with 200 changes only the last
  // of them. Where the same 200 comes again nothing is replaced, and a usage that is plain text
  // has no window added.
  const std::vector<Step> steps = {
      {"a record before any window has none", rec_a, {R"({"a":1})"}},
      {"a window alone sets it and is no usage; the earlier read is not touched", window(100), {}},
      {"a known window is added", rec_a, {R"({"a":1,"model_context_window":100})"}},
      {"a record that has its own window keeps it", own, {R"({"c":3,"model_context_window":7})"}},
      {"half a line gives nothing yet", half, {}},
      {"the rest of the line gives the record", rec_b.substr(30), {R"({"b":2,"model_context_window":100})"}},
      {"a window late in a batch goes to that batch's last record only",
       rec_a + rec_b + window(200),
       {R"({"a":1,"model_context_window":100})", R"({"b":2,"model_context_window":200})"}},
      {"the same window again changes nothing",
       rec_a + window(200) +
           R"({"type":"token_usage_record","payload":{"usage":"text"}})"
           "\n",
       {R"({"a":1,"model_context_window":200})", R"("text")"}},
      {"info missing, null or without a window leaves the window",
       std::string(
           R"({"type":"event_msg","payload":{"type":"token_count"}})"
           "\n"
           R"({"type":"event_msg","payload":{"type":"token_count","info":null}})"
           "\n"
           R"({"type":"event_msg","payload":{"type":"token_count","info":{"model_context_window":"9"}}})"
           "\n") +
           rec_a,
       {R"({"a":1,"model_context_window":200})"}},
      {"other lines, a record without usage and a line that is not JSON are skipped",
       std::string(R"({"type":"event_msg","payload":{"type":"agent_message","message":"x"}})"
                   "\n"
                   R"({"type":"token_usage_record","payload":{}})"
                   "\n"
                   "not json\n"
                   R"({"type":"response_item","payload":{"usage":{"z":1}}})"
                   "\n"),
       {}},
      {"a changed window replaces the last record's own value",
       own + window(300),
       {R"({"c":3,"model_context_window":300})"}},
  };
  quilm::testing::TempDir dir;
  fs::create_directories(dir / "sessions" / "2026" / "01" / "02");
  const fs::path file = dir / "sessions" / "2026" / "01" / "02" / "rollout-2026-01-02T00-00-00-th-1.jsonl";
  // The file has to exist before it is opened for reading. As it is empty, reading from its end
  // means that each byte appended below is seen.
  std::ofstream(file).flush();
  auto r = reader::open_codex_rollout(dir.path(), "th-1");
  ASSERT_TRUE(r);
  std::ofstream out(file, std::ios::app | std::ios::binary);
  for (const auto& step : steps) {
    out << step.piece;
    // The rollout is read through a separate open file, which sees only what this stream has
    // flushed.
    out.flush();
    std::vector<std::string> got;
    for (const Json& u : reader::usage_from_event_msg(*r)) got.push_back(json::dump(u));
    EXPECT_EQ(got, step.want) << step.what;
  }
}

// The rollout the pinned codex wrote for one exec run: its usage record comes before the token
// count that carries the window, so the window reaches the record by the late-window rule. Read
// whole and in small pieces, the result is the same.
TEST(Rollout, RecordedCodexRollout) {
  // The recording is found through QUILM_TEST_DATA, which must be set for this test.
  std::ifstream in(fs::path(std::getenv("QUILM_TEST_DATA")) / "codex" / "rollout-exec-0.169.0.jsonl",
                   std::ios::binary);
  const std::string recorded((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened also reads as empty, so this catches a missing recording as
  // well.
  ASSERT_FALSE(recorded.empty());
  const std::string want =
      R"({"input_tokens":11,"cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":7,)"
      R"("reasoning_output_tokens":0,"total_tokens":18,"model_context_window":258400})";
  // The first size delivers the recording in one read. The second cuts it every 997 bytes without
  // regard to line ends, so the reader has to join lines across reads.
  for (std::size_t piece : {recorded.size(), std::size_t{997}}) {
    SCOPED_TRACE(piece);
    quilm::testing::TempDir dir;
    fs::create_directories(dir / "sessions" / "2026" / "12" / "16");
    const fs::path file = dir / "sessions" / "2026" / "12" / "16" /
                          "rollout-2026-12-16T13-17-24-01a27f00-21b2-7500-b3a9-78cbfb10519e.jsonl";
    std::ofstream(file).flush();
    auto r = reader::open_codex_rollout(dir.path(), "01a27f00-21b2-7500-b3a9-78cbfb10519e");
    ASSERT_TRUE(r);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < recorded.size(); at += piece) {
      out << recorded.substr(at, piece);
      out.flush();
      // Results are gathered over all the reads, so a record that was lost or given twice would
      // change their number.
      for (const Json& u : reader::usage_from_event_msg(*r)) got.push_back(json::dump(u));
    }
    if (piece == recorded.size()) {
      EXPECT_EQ(got, std::vector<std::string>{want});
    } else {
      // In pieces the window may come in a later read than the record; the record then stays
      // without it, and the window is still known for what follows.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(r->context_window, 258400);
    }
  }
}

TEST(Rollout, OverLongLinesAreSkippedAndReadsAreBounded) {
  quilm::testing::TempDir dir;
  fs::create_directories(dir / "sessions");
  const fs::path file = dir / "sessions" / "rollout-x-th-2.jsonl";
  std::ofstream(file).flush();
  auto r = reader::open_codex_rollout(dir.path(), "th-2");
  ASSERT_TRUE(r);
  {
    // The inner block closes the stream, so the whole content is on disk before the first read.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    // A 17 MiB line, then a record: the long line is skipped whole and the record after it read.
    out << R"({"type":"token_usage_record","payload":{"usage":{"pad":")" << std::string(17u << 20, 'x')
        << "\"}}}\n"
        << R"({"type":"token_usage_record","payload":{"usage":{"after":1}}})"
           "\n";
  }
  std::vector<std::string> got;
  // Three reads of 8 MiB cover 24 MiB, enough for the 17 MiB line and the record behind it. The
  // fourth shows that nothing is given twice.
  for (int i = 0; i < 4; ++i)
    for (const Json& u : reader::usage_from_event_msg(*r)) got.push_back(json::dump(u));
  EXPECT_EQ(got, std::vector<std::string>{R"({"after":1})"})
      << "8 MiB per read: three reads pass the long line";
  // Only an object can take the window, so a plain number comes back as it was.
  EXPECT_EQ(json::dump(reader::with_context_window(Json(7), 5)), "7");
  // With no window known the object gets no such key, not even a null one.
  EXPECT_EQ(json::dump(reader::with_context_window(json::parse("{}").value(), std::nullopt)), "{}");
}

}  // namespace
}  // namespace quilm::engine

// Session forks: titles, anchors, cuts per engine, the three transcript writers, and the whole
// fork with its registration, limits and failures.

#include "history/fork/fork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <map>
#include <random>

#include "../support/files.h"
#include "../support/full_pool.h"
#include "core/ids.h"
#include "core/text.h"
#include "history/extract/messages.h"
#include "history/extract/summary.h"
#include "history/fork/claude_source.h"
#include "history/reader/pages.h"
#include "history_fixture.h"

namespace quilm::history::fork {
namespace {

namespace stdfs = std::filesystem;
using V = std::vector<std::string>;

// Turns a result into one comparable string: "ok" on success, the error text otherwise. A refusal
// test that meets an unexpected success then fails with "ok" beside the wanted message, where
// reading the error of a successful result would not be allowed.
std::string err_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

// Compresses in one call. The buffer starts at ZSTD_compressBound, the worst case for the input,
// so the call has room enough, and is then cut to the length the call returns. A frame made this
// way records its content size, which zstd_unpack looks for first.
std::string zstd_pack(std::string_view text, int level = 3) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level));
  return out;
}
// Unpacks in one of two ways, by whether the frame header tells the content size. A one-shot frame
// does; a streamed one may not, and then the output has to grow as it is decoded.
std::string zstd_unpack(const std::string& packed) {
  unsigned long long n = ZSTD_getFrameContentSize(packed.data(), packed.size());
  std::string out;
  if (n != ZSTD_CONTENTSIZE_UNKNOWN && n != ZSTD_CONTENTSIZE_ERROR) {
    out.resize(n);
    out.resize(ZSTD_decompress(out.data(), n, packed.data(), packed.size()));
    return out;
  }
  // The streaming way: each round points a fresh output window at the same 64 KiB buffer and
  // appends just the ob.pos bytes that were filled. A decoding error ends the loop and gives back
  // the text so far, so the caller's comparison fails instead of the loop spinning.
  ZSTD_DStream* z = ZSTD_createDStream();
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::string buf(1 << 16, '\0');
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    if (ZSTD_isError(ZSTD_decompressStream(z, &ob, &in))) break;
    out.append(buf.data(), ob.pos);
  }
  ZSTD_freeDStream(z);
  return out;
}

// The number is one above the highest in use for the title, not the first gap: with #1 and #3
// taken the next is #4. A title that already ends in a fork suffix is a base of its own, so "Fix
// login (fork #2)" gets " (fork #1)" after it, and a blank title gets a default word.
TEST(HistoryForkTitles, Numbering) {
  struct Case {
    std::string source;
    std::set<std::string> in_use;
    std::string want;
  };
  // A hundred letters exceed the title limit of 80 characters: 69 letters, one ellipsis and the
  // ten characters of " (fork #1)" make exactly 80.
  const std::string hundred(100, 'x');
  // Five suffixes are already there, so the oldest gives way to an ellipsis and the new one brings
  // the count back to five. This is a rule apart from the length limit, as the title has just 51
  // characters.
  const std::string five = "T (fork #1) (fork #2) (fork #3) (fork #4) (fork #5)";
  const Case cases[] = {
      {"Fix login", {}, "Fix login (fork #1)"},
      {"Fix login", {"Fix login (fork #1)"}, "Fix login (fork #2)"},
      {"Fix login", {"Fix login (fork #1)", "Fix login (fork #3)"}, "Fix login (fork #4)"},
      {"Fix login (fork #2)", {}, "Fix login (fork #2) (fork #1)"},
      {"  ", {}, "\u4f1a\u8bdd (fork #1)"},
      {hundred, {}, std::string(69, 'x') + "\u2026 (fork #1)"},
      {five, {}, "T \u2026 (fork #2) (fork #3) (fork #4) (fork #5) (fork #1)"},
      {"Fix (fork #x)", {}, "Fix (fork #x) (fork #1)"},
  };
  for (const Case& c : cases) {
    auto t = next_fork_title(c.source, c.in_use);
    ASSERT_TRUE(t) << c.source;
    EXPECT_EQ(*t, c.want) << c.source;
  }
  auto long_title = next_fork_title(hundred, {});
  std::size_t chars = 0, i = 0;
  // Counts code points and not bytes: next_code_point moves i past one whole character. The
  // ellipsis takes three bytes in UTF-8, so size() would give 82 for this title of 80 characters.
  while (i < long_title->size()) {
    quilm::text::next_code_point(*long_title, i);
    ++chars;
  }
  EXPECT_EQ(chars, 80u);
  // Numbers end at 9999. With that one in use there is no higher number to give, and the call
  // returns an error instead of going back to a free lower one.
  EXPECT_EQ(err_of(next_fork_title("A", {"A (fork #9999)"})),
            "\u5206\u652f\u7f16\u53f7\u7a7a\u95f4\u5df2\u7528\u5c3d");
  // Eleven digits do not fit a 32-bit number; such a suffix must count as no fork number at all,
  // not as a wrapped one.
  EXPECT_FALSE(parse_fork_number("A (fork #99999999999)", "A"));
}

// The seq is set by hand, so the tests below can work out how far each hint lies from each turn.
Message user(std::int64_t seq, std::string text) {
  Message m;
  m.seq = seq;
  m.role = "user";
  m.text = std::move(text);
  return m;
}
Message reply(std::int64_t seq) {
  Message m;
  m.seq = seq;
  m.role = "assistant";
  m.text = "r";
  return m;
}

// The wanted value is a position among the user turns, not among the messages: the two "same"
// turns are 0 and 2 and "other" is 1, although they stand at 0, 4 and 2 in the list. The hash
// finds the candidates, and the hint and tail choose among equal texts.
TEST(HistoryForkAnchors, ChoosingAmongEqualTexts) {
  std::vector<Message> ms = {user(1, "same"), reply(2),        user(3, "other"),
                             reply(4),        user(5, "same"), reply(6)};
  const std::string h = user_text_sha256("same");
  std::string upper = h;
  // An anchor hash in upper-case hex has to match as well. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    ForkAnchor anchor;
    std::optional<std::size_t> want;
  };
  // The fields are hash, seq hint and tail. Without a hint, tail 0 picks the last match and tail 1
  // the one before it. Without a tail the nearest seq wins: hint 2 is 1 away from seq 1 and 3 away
  // from seq 5, so turn 0; hint 4 turns that round. A single match is taken however far the hint
  // lies, as with 100 against seq 3.
  const Case cases[] = {
      {{h, std::nullopt, 0}, 2},
      {{h, std::nullopt, 1}, 0},
      {{h, std::nullopt, 2}, 2},
      {{h, 1, 2}, 0},
      {{h, 2, std::nullopt}, 0},
      {{h, 3, std::nullopt}, 0},  // tie: earlier
      {{h, 4, std::nullopt}, 2},
      {{upper, std::nullopt, std::nullopt}, 2},
      {{user_text_sha256("none"), std::nullopt, std::nullopt}, std::nullopt},
      {{user_text_sha256("other"), 100, std::nullopt}, 1},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) EXPECT_EQ(locate_turn(ms, c.anchor), c.want) << c.anchor.seq_hint.value_or(-1);
  // The log is checked too, since it is what tells how an anchor was resolved. The drift is the
  // distance between the hint and the seq of the chosen turn: 100 against 3 gives 97. Capturing
  // has to end here before the next capture can begin.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[fork][anchor] hits=2 picked_by=tail tail=2 hint=1 parsed_seq=1 drift=0 seqs=[1,5]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[fork][anchor] hits=0 hint=- hit=none"), std::string::npos);
  EXPECT_NE(log.find("[fork][anchor] hits=1 hint=100 parsed_seq=3 drift=97"), std::string::npos);

  // With much user text the hashes are taken in two halves at once: the same choices, one turn on.
  std::vector<Message> padded = {user(0, std::string(std::size_t{3} << 19, 'p'))};
  padded.insert(padded.end(), ms.begin(), ms.end());
  // A user turn behind the last match. Tail 0 must still pick the last "same" turn here, which
  // shows that the tail counts back over the matches and not over all user turns.
  padded.push_back(user(7, std::string(1000, 'q')));
  ::testing::internal::CaptureStderr();
  // Each expected position moves up by one for the padding turn; an anchor that matched nothing
  // must still match nothing.
  for (const Case& c : cases)
    EXPECT_EQ(locate_turn(padded, c.anchor), c.want ? std::optional<std::size_t>(*c.want + 1) : std::nullopt)
        << c.anchor.seq_hint.value_or(-1);
  ::testing::internal::GetCapturedStderr();

  // Ten equal texts: the log shows six seqs around the chosen one.
  std::vector<Message> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(user(i + 1, "dup"));
  ::testing::internal::CaptureStderr();
  // Seqs run from 1 to 10, so hint 5 is an exact hit on the turn at position 4. The logged window
  // holds three seqs before it and two after: 2, 3, 4, 5, 6, 7.
  EXPECT_EQ(locate_turn(ten, {user_text_sha256("dup"), 5, std::nullopt}), 4u);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("seqs=[2,3,4,5,6,7]"), std::string::npos) << log;
}

// What the fork tests share: anchors made from plain text, reading a transcript into messages, and
// sources to fork. The home directory, the index and the file helpers come from the base fixture,
// and sources are written below that home.
class HistoryFork : public testing::HistoryTest {
 protected:
  // Builds an anchor the way a caller would who knows just the text of the turn: no seq hint, and
  // a tail where equal texts have to be told apart.
  ForkAnchor at(const std::string& text, std::optional<std::uint32_t> tail = std::nullopt) {
    return ForkAnchor{user_text_sha256(text), std::nullopt, tail};
  }
  // Reads with no accepted frames. A failed read is reported as a test failure and gives an empty
  // list, so the calling test goes on; a fatal assertion cannot be used in a function that returns
  // a value. The streamed error text is evaluated just when the check fails.
  std::vector<Message> messages(std::string_view engine, const stdfs::path& p) {
    auto ms = extract::read_session_messages(engine, p.string(), {});
    EXPECT_TRUE(ms) << ms.error();
    return ms ? *ms : std::vector<Message>{};
  }
  // A rollout the real codex program wrote, whose second turn opens with a model call that only ran
  // a tool (tests/data/history/transcripts/exec-tool-turn.codex.txt), entered in the index.
  static constexpr const char* kCodexRollout = "01a28697-8387-76d0-91b7-9bc4f3f1a80f";
  // The file goes to a dated folder under .codex/sessions with the session id at the end of its
  // name, and the index row points to it, because run_fork is given an engine and an id and not a
  // path. QUILM_TEST_DATA must be set, as its value goes straight into a path.
  stdfs::path add_codex_rollout() {
    const stdfs::path src = home_path() / ".codex" / "sessions" / "2026" / "12" / "18" /
                            (std::string("rollout-2026-12-18T00-40-06-") + kCodexRollout + ".jsonl");
    write(src, quilm::testing::slurp(stdfs::path(std::getenv("QUILM_TEST_DATA")) / "history" / "transcripts" /
                                     "exec-tool-turn.codex.jsonl"));
    insert_session("codex", kCodexRollout, "/w", src.string());
    return src;
  }
  // The text is put between JSON quotes without escaping, so callers must pass text free of
  // quotes, backslashes and control characters. Doubled braces are fmt's way to write a literal
  // brace. The line carries the source's session id, which gives a fork something to rewrite.
  static std::string claude_line(const std::string& type, const std::string& text) {
    return fmt::format(R"({{"type":"{}","sessionId":"{}","message":{{"role":"{}","content":"{}"}}}})", type,
                       kSource, type, text);
  }
  // Has the form of a UUID because run_fork refuses Claude ids that do not; it serves both as the
  // source's file name and as the session id inside its lines.
  static constexpr const char* kSource = "11111111-2222-4333-8444-555555555555";
};

// A cut is a number of leading lines to keep, and an empty cut keeps the whole file. The functions
// wrap it in a second optional, whose absence means that no fork point can be given. That is why
// the empty cut is written out as Cut() inside an optional below: the two kinds of nothing must
// not be mixed up.
TEST_F(HistoryFork, CutsPerEngine) {
  auto claude = home_path() / "c" / (std::string(kSource) + ".jsonl");
  // Lines counted from 0: "one", its reply, a progress record, "two", its reply.
  write(claude, claude_line("user", "one") + "\n" + claude_line("assistant", "a1") +
                    "\n{\"type\":\"progress\"}\n" + claude_line("user", "two") + "\n" +
                    claude_line("assistant", "a2") + "\n");
  auto cm = messages("claude", claude);
  EXPECT_EQ(claude_cut(claude, at("one"), cm, {}), std::optional<Cut>(Cut(3)));
  EXPECT_EQ(claude_cut(claude, at("two"), cm, {}), std::optional<Cut>(Cut()));
  EXPECT_EQ(claude_cut(claude, at("three"), cm, {}), std::nullopt);

  auto codex = home_path() / "x" / "rollout.jsonl";
  auto cu = [](const char* t) {
    return fmt::format(
        R"({{"type":"response_item","payload":{{"type":"message","role":"user","content":"{}"}}}})", t);
  };
  auto ev = [](const char* t) {
    return fmt::format(R"({{"type":"event_msg","payload":{{"type":"{}"}}}})", t);
  };
  write(codex, cu("one") + "\n" + ev("task_complete") + "\n" + cu("two") + "\n" + ev("turn_aborted") + "\n" +
                   cu("three") + "\n");
  auto xm = messages("codex", codex);
  EXPECT_EQ(codex_cut(codex, at("one"), xm, {}), std::optional<Cut>(Cut(2)));
  EXPECT_EQ(codex_cut(codex, at("two"), xm, {}), std::optional<Cut>(Cut(4)));  // an aborted turn ended
  EXPECT_EQ(codex_cut(codex, at("three"), xm, {}), std::nullopt);              // never ended

  auto dsh = home_path() / "d" / "session-a" / "session.jsonl.zstd";
  auto du = [](const char* t) {
    return fmt::format(R"({{"type":"user/message","data":{{"content":"{}"}}}})", t);
  };
  write(dsh, zstd_pack("{\"type\":\"session\",\"version\":0}\n" + du("one") + "\n{\"type\":\"turn/end\"}\n" +
                       du("two") + "\n{\"type\":\"turn/end\"}\n"));
  auto dm = messages("dsh", dsh);
  EXPECT_EQ(dsh_cut(dsh, at("one"), dm, {}), std::optional<Cut>(Cut(3)));
  EXPECT_EQ(dsh_cut(dsh, at("two"), dm, {}), std::optional<Cut>(Cut()));
}

// The user-turn lines read in the same pass as the messages equal the line list read on its own.
TEST_F(HistoryFork, TurnLinesReadWithTheMessagesEqualTheLineList) {
  const auto data = std::filesystem::path(std::getenv("QUILM_TEST_DATA")) / "history" / "transcripts";
  struct Source {
    const char* engine;
    const char* file;
  };
  const Source sources[] = {{"claude", "turns.claude.jsonl"},
                            {"claude", "ide.claude.jsonl"},
                            {"codex", "rollout.codex.jsonl"},
                            {"dsh", "log.dsh.jsonl"}};
  for (const Source& src : sources) {
    std::string text = quilm::testing::slurp(data / src.file);
    auto path =
        home_path() / "turns" / (std::string(src.file) + (src.engine == std::string("dsh") ? ".zstd" : ""));
    write(path, src.engine == std::string("dsh") ? zstd_pack(text) : text);
    // Every source is read with an empty set of accepted frames and with one entry of 64
    // characters, the length of a SHA-256 in hex.
    for (const std::set<std::string>& accepted :
         {std::set<std::string>{}, std::set<std::string>{std::string(64, 'a')}}) {
      std::vector<std::uint64_t> lines;
      auto m = extract::read_session_messages(src.engine, path.string(), accepted, lines);
      ASSERT_TRUE(m) << m.error();
      // The separate list ends with an end marker and the reader's does not, so the marker is
      // added before the two are compared.
      lines.push_back(kEndMarker);
      EXPECT_EQ(lines, user_turn_lines(src.engine, path, accepted)) << src.file;
      // More than the marker alone has to be there; otherwise two readers that both found nothing
      // would agree and the test would pass.
      EXPECT_GT(lines.size(), 1u) << src.file;
      auto plain = extract::read_session_messages(src.engine, path.string(), accepted);
      ASSERT_TRUE(plain);
      EXPECT_EQ(m->size(), plain->size()) << src.file;
    }
  }
}

// The summary a writer makes of what it writes equals the one read back from the new file, with
// and without accepted frames, whole and cut, also for a source with CRLF, blank, junk and half
// written lines.
TEST_F(HistoryFork, TheSummaryMadeWhileWritingEqualsTheFileRead) {
  const auto data = std::filesystem::path(std::getenv("QUILM_TEST_DATA")) / "history" / "transcripts";
  std::string claude = quilm::testing::slurp(data / "turns.claude.jsonl");
  std::string crlf;
  for (char c : claude) crlf += c == '\n' ? std::string("\r\n  \r\nnot json\r\n") : std::string(1, c);
  // The last line stops inside a string and has no line end, like a record still being written.
  crlf += "{\"type\":\"user\",\"message\":{\"content\":\"half";
  struct Source {
    const char* engine;
    std::string text;
  };
  const Source sources[] = {
      {"claude", claude},
      {"claude", crlf},
      {"claude", quilm::testing::slurp(data / "ide.claude.jsonl")},
      {"codex", quilm::testing::slurp(data / "rollout.codex.jsonl")},
  };
  int n = 0;
  for (const Source& src : sources) {
    auto path = home_path() / "sum" / fmt::format("{}-{}.jsonl", src.engine, n++);
    write(path, src.text);
    // Counts line ends; half of that number gives a cut near the middle of each source.
    const auto all_frames = std::count(src.text.begin(), src.text.end(), '\n');
    for (const std::set<std::string>& accepted :
         {std::set<std::string>{}, std::set<std::string>{std::string(64, 'a')}})
      for (Cut cut : {Cut(), Cut(3), Cut(static_cast<std::uint64_t>(all_frames / 2))}) {
        // The engine and the accepted frames go in and the writer fills in the result, so both
        // have to match what the later read is given.
        ForkSummary made{src.engine, accepted, {}};
        // A fresh id for each round gives the fork a path of its own; a writer refuses a path that
        // is already taken.
        const std::string id = ids::uuid_v4();
        auto out = std::string_view(src.engine) == "claude" ? write_claude_fork(path, id, cut, &made)
                                                            : write_codex_fork(path, id, cut, &made);
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(made.result);
        auto read = extract::summarize_session_file(src.engine, out->string(), accepted);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(made.result->title, read->title) << *out;
        EXPECT_EQ(made.result->preview, read->preview) << *out;
        EXPECT_EQ(made.result->message_count, read->message_count) << *out;
        EXPECT_EQ(made.result->first_ms, read->first_ms) << *out;
        EXPECT_EQ(made.result->last_ms, read->last_ms) << *out;
        // A whole fork must hold messages, so that the comparisons above are not between two empty
        // summaries. A cut fork may be short and is left out of this check.
        if (!cut) {
          EXPECT_GT(read->message_count, 0u) << *out;
        }
        std::filesystem::remove(*out);
      }
  }
}

// What the line rules make of each line, read and written by the general reader and writer (none
// for a line that is not written), and the fork they give for a cut.
std::vector<std::optional<std::string>> by_the_line_rules(std::string_view src, std::string_view id) {
  std::vector<std::optional<std::string>> out;
  while (!src.empty()) {
    const std::size_t nl = src.find('\n');
    const bool terminated = nl != std::string_view::npos;
    std::string_view line = src.substr(0, nl);
    src.remove_prefix(terminated ? nl + 1 : src.size());
    // The slot is added before any rule can skip the line, so blank lines stay counted with an
    // empty slot.
    auto& written = out.emplace_back();
    // A CR at the end of a line is dropped; the rules below end what they write with a plain
    // newline.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\n\f\r") == std::string_view::npos) continue;
    // A line that is not valid UTF-8 is not parsed. If it is terminated it is still copied below
    // with its bytes as they are.
    std::optional<Json> v;
    if (text::is_valid_utf8(line))
      if (auto p = json::parse(line)) v = std::move(*p);
    // Just the last line can lack a line end. If it does not parse either it was cut off while
    // being written and is left out; a complete record without a line end is kept and gets one.
    if (!terminated && !v) break;
    // Just an object with the id at its top level is rewritten, and whatever value stood there
    // becomes the new id as a string, also for a number or null. The dump gives the whole line the
    // writer's own form, so its spacing and escapes may change, while other lines keep their
    // bytes.
    if (v && v->is_object() && v->contains("sessionId")) {
      (*v)["sessionId"] = std::string(id);
      written = json::dump(*v) + "\n";
    } else {
      written = std::string(line) + "\n";
    }
  }
  return out;
}
// Joins the slots before the cut. An absent cut, or one past the end, takes every line, and Cut(0)
// gives an empty text.
std::string fork_by_the_rules(const std::vector<std::optional<std::string>>& lines, Cut cut) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && (!cut || i < *cut); ++i)
    if (lines[i]) out += *lines[i];
  return out;
}

// Most Claude lines are copied as they are with only the session id's bytes changed; the fork is
// always what the line rules give: lines longer than the copy's 1 MiB blocks and lines across
// their ends, an old id of another length, lines in other forms than our writer's, CRLF, blank,
// junk and half-written lines, whole and cut, with and without the summary made while writing.
TEST_F(HistoryFork, ClaudeLinesCopiedInPlaceFollowTheLineRules) {
  const std::string old_id = "0b1d3e5c-0000-4000-8000-000000000002";
  const std::string id = "0b1d3e5c-0000-4000-8000-0000000000ff";
  // A fixed seed makes the same source on every run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  std::string src;
  std::uint64_t lines = 0;
  // Three rounds of 50 records, each opening with a long one: content of 1.5 MiB, more than one
  // block, then 900 KiB and 1 MiB. The shorter records after them are 20 to 9019 letters long, so
  // block ends fall at uneven places inside lines.
  for (std::size_t size : {std::size_t{1536} << 10, std::size_t{900} << 10, std::size_t{1} << 20}) {
    for (int k = 0; k < 50; ++k, ++lines) {
      const std::size_t len = k == 0 ? size : 20 + rng() % 9000;
      // Every seventh record has an id shorter than the new one, so the replacement changes the
      // length of the line. The content ends in a quote, a backslash, control characters and a
      // Chinese character, which the writer has to escape or pass on as it would in a dump.
      Json v = {{"type", k % 2 ? "assistant" : "user"},
                {"sessionId", k % 7 == 3 ? std::string("short") : old_id},
                {"message",
                 {{"role", k % 2 ? "assistant" : "user"},
                  {"content", std::string(len, 'x') + " \"q\" \\ \n\t\x01 \u4e2d " + std::to_string(k)}}},
                {"n", k % 3 ? Json(1.5) : Json(-12)}};
      std::string line = json::dump(v);
      switch (k % 11) {
        case 4:  // another form: rewritten
          // A space after the opening brace: the same JSON value, but not the bytes a dump gives.
          // The model writes it back without the space, so copying the bytes would fail.
          line.insert(1, " ");
          break;
        case 5:  // CRLF
          line += "\r";
          break;
        case 6:  // copied as it is
          line = "not json {";
          break;
        case 7:  // no session id
          line = "{\"type\":\"progress\",\"n\":1}";
          break;
        case 8:  // a blank line before it
          src += "  \t\n";
          // The blank line counts as a source line too. Each round has four of them, at k = 8, 19,
          // 30 and 41, which brings the total to 162 lines and the middle cut to 81.
          ++lines;
          break;
        case 9:  // an escape our writer does not write
          // The id is the same once parsed but has other bytes. Records with the short id do not
          // contain it, such as k = 31, where 31 % 7 is 3, and stay as they are.
          if (auto at = line.find(old_id); at != std::string::npos)
            line.replace(at, old_id.size(), "0b1d3e5c-\\u0030000-4000-8000-000000000002");
          break;
        default:
          break;
      }
      src += line + "\n";
    }
  }
  struct Case {
    std::string text;
    Cut cut;
    bool summarised;
  };
  // The two kinds of unterminated last line: this one breaks off inside a string and must vanish
  // from the fork, the next one is complete and must appear with a newline added.
  const std::string half = src + "{\"type\":\"user\",\"sessionId\":\"x\",\"message\":{\"content\":\"half";
  const std::string whole = src + "{\"type\":\"user\",\"sessionId\":\"x\"}";
  // A block grown past what is kept for one line, then the blocks after it.
  std::string longer;
  // The second record has 4.5 MiB of content, and shorter ones follow to show that the lines after
  // it still come out right.
  for (std::size_t len : {std::size_t{100}, std::size_t{4608} << 10, std::size_t{100}, std::size_t{700} << 10,
                          std::size_t{100}})
    longer += json::dump(Json{{"type", "user"},
                              {"sessionId", old_id},
                              {"message", {{"role", "user"}, {"content", std::string(len, 'y')}}}}) +
              "\n";
  // The cuts take in the first long line alone, a place late in the first round, the middle, and
  // twice the number of lines, which must act like no cut.
  const Case cases[] = {
      {src, Cut(), false},          {src, Cut(1), false},         {src, Cut(51), false},
      {src, Cut(lines / 2), false}, {src, Cut(lines * 2), false}, {src, Cut(), true},
      {src, Cut(lines / 2), true},  {half, Cut(), false},         {half, Cut(), true},
      {whole, Cut(), false},        {whole, Cut(), true},         {longer, Cut(), true},
  };
  std::map<std::string, std::vector<std::optional<std::string>>> rules;
  // The expected lines depend on the text alone and not on the cut, so each text goes through the
  // slow model once and its cuts are taken from the same slots.
  for (const std::string& t : {src, half, whole, longer}) rules[t] = by_the_line_rules(t, id);
  const auto path = home_path() / "inplace" / (old_id + ".jsonl");
  for (const Case& c : cases) {
    write(path, c.text);
    ForkSummary summary{"claude", {}, {}};
    auto out = write_claude_fork(path, id, c.cut, c.summarised ? &summary : nullptr);
    ASSERT_TRUE(out) << out.error();
    const std::string got = quilm::testing::slurp(*out);
    // Compared through EXPECT_TRUE so that a mismatch prints the cut and the size instead of
    // several megabytes of text.
    EXPECT_TRUE(got == fork_by_the_rules(rules.at(c.text), c.cut))
        << "cut " << (c.cut ? std::to_string(*c.cut) : "none") << ", " << got.size() << " bytes";
    if (c.summarised) {
      ASSERT_TRUE(summary.result);
      auto read = extract::summarize_session_file("claude", out->string(), {});
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(summary.result->message_count, read->message_count);
      EXPECT_EQ(summary.result->preview, read->preview);
      EXPECT_EQ(summary.result->title, read->title);
    }
    std::filesystem::remove(*out);
  }
}

// Lines a transcript may hold beside our writer's: each is copied by the line rules, whatever form
// it is in.
const std::vector<std::string>& hostile_lines() {
  static const std::vector<std::string> lines = {
      "{\"type\":\"user\",\"sessionId\":\"0b1d3e5c-0000-4000-8000-000000000002\",\"message\":{\"role\":"
      "\"user\",\"content\":\"crlf\"}}\r",
      "not json {",
      "[1,2,{\"sessionId\":\"x\"}]",
      "{\"type\":\"user\",\"sessionId\":\"a\",\"sessionId\":\"b\",\"message\":{\"content\":\"repeated\"}}",
      "{\"type\":\"assistant\",\"sessionId\":\"0b1d3e5c-0000-4000-8000-000000000002\",\"n\":-0,\"m\":-0.0,"
      "\"message\":{\"role\":\"assistant\",\"content\":\"zero\"}}",
      "{\"type\":\"assistant\",\"sessionId\":\"s\",\"deep\":" + std::string(150, '[') +
          std::string(150, ']') + ",\"message\":{\"content\":\"deep\"}}",
      "{\"type\":\"user\",\"message\":{\"content\":\"no id\"}}",
      "{\"type\":\"user\",\"sessionId\":7,\"message\":{\"content\":\"number id\"}}",
      "{\"type\":\"user\",\"sessionId\":null,\"message\":{\"content\":\"null id\"}}",
      "{ \"type\" : \"user\" , \"sessionId\" : \"spaced\", \"message\": {\"content\": \"spaced\"} }",
      "{\"\\u0074ype\":\"user\",\"sessionId\":\"e\",\"message\":{\"content\":\"escaped key\"}}",
      "{\"type\":\"user\",\"sessionId\":\"\\u0030b1d\",\"message\":{\"content\":\"escaped id\\/\"}}",
      "{\"type\":\"user\",\"sessionId\":\"type\",\"message\":{\"content\":\"id named type\"}}",
      "  \t ",
      "{\"type\":\"assistant\",\"sessionId\":\"big\",\"n\":123456789012345678901234567890,\"message\":"
      "{\"role\":\"assistant\",\"content\":\"big number\"}}",
      // An image block whose type is written with an escape, alone and after a text.
      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"i\\u006Dage\","
      "\"source\":{\"data\":\"QUJD\"}}]}}",
      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":"
      "\"see\"},{\"type\":\"im\\u0061ge\",\"source\":{\"data\":\"QUJD\"}}]}}",
      // Escapes that spell no image (a terminal's colours in a tool's output).
      "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\","
      "\"text\":\"\\u001b[32mok\\u001b[0m\"},{\"type\":\"tool_use\",\"name\":\"\\u0042ash\"}]}}",
      // Messages before the user's text in the same line.
      "{\"type\":\"user\",\"timestamp\":\"2025-02-01T00:00:00Z\",\"message\":{\"role\":\"user\","
      "\"content\":[{\"type\":\"thinking\",\"thinking\":\"t\"},{\"type\":\"tool_use\",\"name\":\"Bash\"},"
      "{\"type\":\"text\",\"text\":\"after a tool\"}]}}",
      "{\"type\":\"user\",\"message\":{\"role\":\"assistant\",\"content\":\"a reply in a user line\"}}",
  };
  return lines;
}

// The fork of hostile lines, whole and cut at every line, with and without a half-written or a
// complete unterminated last line, is what the general reader and writer give line by line.
TEST_F(HistoryFork, HostileLinesAreCopiedAsTheGeneralReaderAndWriterCopyThem) {
  const std::string id = "0b1d3e5c-0000-4000-8000-0000000000ff";
  std::string body;
  for (const std::string& l : hostile_lines()) body += l + "\n";
  // After no tail, a half-written one and a complete one comes a record followed by a no-break
  // space. JSON does not count that character as white space, so the line is not one complete
  // value.
  const std::string tails[] = {"", "{\"type\":\"user\",\"sessionId\":\"x\",\"message\":{\"content\":\"half",
                               "{\"type\":\"user\",\"sessionId\":\"x\"}", "{\"type\":\"user\"}\u00a0"};
  const auto path = home_path() / "hostile" / "0b1d3e5c-0000-4000-8000-000000000002.jsonl";
  for (const std::string& tail : tails) {
    const std::string text = body + tail;
    write(path, text);
    const auto rules = by_the_line_rules(text, id);
    // Goes from 0, an empty fork, to one past the number of lines, where the cut has no more
    // effect.
    for (std::uint64_t cut = 0; cut <= rules.size() + 1; ++cut)
      for (Cut c : {Cut(cut), Cut()}) {
        auto out = write_claude_fork(path, id, c);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(quilm::testing::slurp(*out), fork_by_the_rules(rules, c))
            << "cut " << cut << " tail " << tail;
        // The same id is used for each fork, so the file has to go before the next round; the
        // writer would refuse the taken path.
        std::filesystem::remove(*out);
      }
  }
}

// One read of a Claude source gives what the transcript reader gives (the seq of each user message
// and whether its text has the anchor's hash, of either case; the user-turn lines), and for a fork
// cut at any user turn or whole, the summary a read of the written fork gives: over the fixtures,
// CRLF, blank, junk and half-written lines, hostile lines, generated transcripts, with and without
// accepted frames. Read in pieces on threads of their own, down to one line a piece (where a
// local-command turn opens in one piece and goes on in the next), it gives the same.
TEST_F(HistoryFork, OneReadOfAClaudeSourceEqualsTheReaderAndTheWrittenForksSummary) {
  const auto data = std::filesystem::path(std::getenv("QUILM_TEST_DATA")) / "history" / "transcripts";
  std::vector<std::string> sources = {quilm::testing::slurp(data / "turns.claude.jsonl"),
                                      quilm::testing::slurp(data / "ide.claude.jsonl")};
  std::string crlf;
  for (char c : sources[0]) crlf += c == '\n' ? std::string("\r\n  \r\nnot json\r\n") : std::string(1, c);
  sources.push_back(crlf + "{\"type\":\"user\",\"message\":{\"content\":\"half");
  sources.push_back(sources[0] + "{\"type\":\"user\",\"message\":{\"content\":\"last\"}}\u00a0");
  // Two generators with fixed seeds: what is drawn from one does not move the sequence of the
  // other.
  std::mt19937_64 rng(17), more(23);
  const std::string frame = std::string(64, 'a');
  for (int g = 0; g < 3; ++g) {
    std::string t;
    for (int k = 0; k < 120; ++k) {
      const bool user = rng() % 3 == 0;
      Json content = std::string(5 + rng() % 200, static_cast<char>('a' + rng() % 26));
      // White space about where a preview ends.
      if (more() % 5 == 0)
        content = std::string(115 + more() % 10, 'p') + std::string(more() % 4, ' ') + "\u3000 q " +
                  std::string(more() % 300, 'r');
      // The choices from here on replace the content drawn before, so the last one that applies
      // decides. The thinking and tool variant dumps the earlier content into its text block,
      // where even an image block becomes plain text.
      if (rng() % 9 == 0) content = Json::array({Json{{"type", "image"}, {"source", {{"data", "QUJD"}}}}});
      if (more() % 8 == 0)
        content = Json::array({Json{{"type", "thinking"}, {"thinking", "why"}},
                               Json{{"type", "tool_use"}, {"name", "Read"}, {"input", Json::object()}},
                               Json{{"type", "text"}, {"text", content.dump()}}});
      if (more() % 12 == 0)
        content = Json::array({Json{{"type", "text"}, {"text", "with a picture"}},
                               Json{{"type", "image"}, {"source", {{"data", "QUJD"}}}}});
      if (rng() % 11 == 0) content = "<local-command-caveat>x</local-command-caveat>";
      if (rng() % 13 == 0) content = "<command-name>/x</command-name>";
      // The seconds run over k % 60 for 120 records, so the time falls back to zero half way.
      // First and last times then differ by whether they are taken by order or by value, and both
      // ways of reading must treat that alike.
      Json line = {{"type", user ? "user" : "assistant"},
                   {"sessionId", "0b1d3e5c-0000-4000-8000-000000000002"},
                   {"timestamp", fmt::format("2025-01-0{}T00:00:{:02}.000Z", 1 + g, k % 60)},
                   {"message", {{"role", user ? "user" : "assistant"}, {"content", content}}}};
      if (rng() % 10 == 0) line["isMeta"] = true;
      t += json::dump(line) + (rng() % 7 == 0 ? "\r\n" : "\n");
      if (rng() % 17 == 0) t += hostile_lines()[rng() % hostile_lines().size()] + "\n";
    }
    sources.push_back(t);
  }
  std::string hostile;
  for (const std::string& l : hostile_lines()) hostile += l + "\n";
  sources.push_back(sources[0] + hostile);
  // A local-command turn that goes on over the next lines, and texts repeated for more than one hit.
  std::string local;
  for (const char* content :
       {"<local-command-caveat>c</local-command-caveat>", "<command-name>/x</command-name>",
        "<local-command-stdout>out</local-command-stdout>", "again", "after", "again"})
    local +=
        json::dump(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}) + "\n" +
        json::dump(Json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", "ok"}}}}) +
        "\n";
  sources.push_back(local);
  // The counters are checked at the end, so the test cannot pass because every summary was skipped
  // or no turn matched.
  int n = 0, summaries = 0, hits = 0;
  for (const std::string& text : sources) {
    const auto path = home_path() / "once" / fmt::format("{}.jsonl", n++);
    write(path, text);
    for (const std::set<std::string>& accepted : {std::set<std::string>{}, std::set<std::string>{frame}}) {
      std::vector<std::uint64_t> want_lines;
      auto want = extract::read_session_messages("claude", path.string(), accepted, want_lines);
      ASSERT_TRUE(want) << want.error();
      std::vector<UserTurn> want_users;
      std::string anchor;
      // The anchor is the hash of the first user message and, where there are three or more, of
      // the third one instead. Turns before the third are already listed by then, so the matches
      // are filled in by a second pass.
      for (const Message& m : *want)
        if (m.role == "user") {
          if (anchor.empty() || want_users.size() == 2) anchor = user_text_sha256(m.text);
          want_users.push_back({m.seq, false});
        }
      std::size_t u = 0;
      for (const Message& m : *want)
        if (m.role == "user") want_users[u++].matches = user_text_sha256(m.text) == anchor;
      // The one-piece read gets the anchor in upper case and the split reads below get it in lower
      // case; both must mark the same turns.
      auto once = ClaudeSource::read(path, accepted, text::to_upper(anchor), SourceSplit{1, 1});
      ASSERT_TRUE(once);
      EXPECT_EQ(once->turn_lines(), want_lines) << path;
      ASSERT_EQ(once->user_turns().size(), want_users.size()) << path;
      for (std::size_t i = 0; i < want_users.size(); ++i) {
        EXPECT_EQ(once->user_turns()[i].seq, want_users[i].seq) << path << " user " << i;
        EXPECT_EQ(once->user_turns()[i].matches, want_users[i].matches) << path << " user " << i;
        hits += want_users[i].matches;
      }
      std::vector<Cut> cuts = {Cut()};
      // The line of a user turn, used as a cut, keeps everything before that turn. With the whole
      // file these are the forks whose summaries are compared.
      for (std::uint64_t l : want_lines) cuts.push_back(Cut(l));
      // The generated sources have 120 records and a few extra lines, so 1000 pieces are more than
      // they have lines and each line stands alone.
      for (std::size_t pieces : {2, 3, 7, 1000}) {
        auto split = ClaudeSource::read(path, accepted, anchor, SourceSplit{pieces, 1});
        ASSERT_TRUE(split);
        const std::string where = path.string() + fmt::format(" in {} pieces", pieces);
        EXPECT_EQ(split->turn_lines(), want_lines) << where;
        ASSERT_EQ(split->user_turns().size(), want_users.size()) << where;
        for (std::size_t i = 0; i < want_users.size(); ++i) {
          EXPECT_EQ(split->user_turns()[i].seq, want_users[i].seq) << where;
          EXPECT_EQ(split->user_turns()[i].matches, want_users[i].matches) << where;
        }
        for (Cut cut : cuts) {
          auto a = once->summary(cut), b = split->summary(cut);
          // Both reads must also agree on whether there is a summary for this cut at all; just
          // then are the fields compared.
          ASSERT_EQ(a.has_value(), b.has_value()) << where;
          if (!a) continue;
          EXPECT_EQ(std::tie(a->title, a->preview, a->message_count, a->first_ms, a->last_ms),
                    std::tie(b->title, b->preview, b->message_count, b->first_ms, b->last_ms))
              << where << " cut " << (cut ? std::to_string(*cut) : "none");
        }
      }
      for (Cut cut : cuts) {
        auto made = once->summary(cut);
        // Without a summary there is nothing to compare, and the round is left out of the count.
        if (!made) continue;
        ++summaries;
        auto out = write_claude_fork(path, ids::uuid_v4(), cut);
        ASSERT_TRUE(out) << out.error();
        auto read = extract::summarize_session_file("claude", out->string(), accepted);
        ASSERT_TRUE(read) << read.error();
        const std::string where = path.string() + " cut " + (cut ? std::to_string(*cut) : "none");
        EXPECT_EQ(made->title, read->title) << where;
        EXPECT_EQ(made->preview, read->preview) << where;
        EXPECT_EQ(made->message_count, read->message_count) << where;
        EXPECT_EQ(made->first_ms, read->first_ms) << where;
        EXPECT_EQ(made->last_ms, read->last_ms) << where;
        std::filesystem::remove(*out);
      }
    }
  }
  // Kept for every source but those whose escaped keys a rewrite would spell out.
  EXPECT_GT(summaries, 50);
  // Equal flags could all be false; this makes sure that enough turns did carry the anchor's hash.
  EXPECT_GT(hits, 20);
}

// Pins the exact bytes and paths of the three writers on small sources: what is rewritten, what is
// copied, where the new file goes, and what a writer refuses.
TEST_F(HistoryFork, Writers) {
  const std::string id = "99999999-2222-4333-8444-555555555555";
  auto src = home_path() / "proj" / (std::string(kSource) + ".jsonl");
  // Six lines: a CRLF record, a blank one, junk, an array, an object without an id and a
  // half-written one. The fork keeps four of them; the object without an id keeps its space after
  // the colon, since it is not written anew.
  write(
      src,
      "{\"a\":1,\"sessionId\":\"old\",\"z\":2}\r\n   \r\nnot json\n[1,2]\n{\"noid\": true}\n{\"type\" half");
  ::chmod(src.c_str(), 0600);
  auto out = write_claude_fork(src, id, std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, src.parent_path() / (id + ".jsonl"));
  EXPECT_EQ(quilm::testing::slurp(*out),
            "{\"a\":1,\"sessionId\":\"" + id + "\",\"z\":2}\nnot json\n[1,2]\n{\"noid\": true}\n");
  struct stat st {};
  ASSERT_EQ(::stat(out->c_str(), &st), 0);
  // The fork takes over the narrow permissions of its source, so a private transcript does not
  // become readable by others through its copy.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second fork with the same id is refused and the error names the taken path; an existing
  // transcript is not written over.
  EXPECT_EQ(err_of(write_claude_fork(src, id, std::nullopt)),
            "\u5206\u652f\u8f6c\u5f55\u672c\u8def\u5f84\u5df2\u88ab\u5360\u7528: " + out->string());
  // A cut counts blank lines too.
  auto cut = write_claude_fork(src, "88888888-2222-4333-8444-555555555555", Cut(3));
  ASSERT_TRUE(cut);
  const std::string cut_text = quilm::testing::slurp(*cut);
  EXPECT_EQ(std::count(cut_text.begin(), cut_text.end(), '\n'), 2);

  auto codex_home = home_path() / ".codex";
  // The source lies in the archive, yet the fork has to land under sessions, in a folder for its
  // date. The writer must find the Codex home above the source for this and not write next to it.
  auto rollout = codex_home / "archived_sessions" / "rollout-old.jsonl";
  write(rollout,
        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"src\",\"session_id\":\"src\",\"cwd\":\"/w\"}}\n"
        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"src\"}}\n");
  auto cx = write_codex_fork(rollout, id, std::nullopt);
  ASSERT_TRUE(cx) << cx.error();
  EXPECT_TRUE(has_component_prefix(cx->string(), (codex_home / "sessions").string())) << *cx;
  EXPECT_EQ(stdfs::relative(cx->parent_path(), codex_home / "sessions").string().size(), 10u);  // YYYY/MM/DD
  EXPECT_TRUE(cx->filename().string().starts_with("rollout-"));
  EXPECT_TRUE(cx->filename().string().ends_with("-" + id + ".jsonl"));
  // Just the first session_meta line describes this session: its two ids change and forked_from_id
  // names the source. The second one is copied with its old id.
  EXPECT_EQ(
      quilm::testing::slurp(*cx),
      "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id + "\",\"session_id\":\"" + id +
          "\",\"cwd\":\"/"
          "w\",\"forked_from_id\":\"src\"}}\n{\"type\":\"session_meta\",\"payload\":{\"id\":\"src\"}}\n");
  // A source that is a fork itself already has forked_from_id, and that value stays: the new fork
  // names "first" and not "src".
  write(rollout, "{\"type\":\"session_meta\",\"payload\":{\"id\":\"src\",\"forked_from_id\":\"first\"}}\n");
  auto cx2 = write_codex_fork(rollout, "77777777-2222-4333-8444-555555555555", std::nullopt);
  ASSERT_TRUE(cx2);
  EXPECT_EQ(quilm::testing::slurp(*cx2),
            "{\"type\":\"session_meta\",\"payload\":{\"id\":\"77777777-2222-4333-8444-555555555555\","
            "\"forked_from_id\":\"first\"}}\n");

  auto dsrc = home_path() / "dsh" / "session-a" / "session.v3.jsonl.zstd";
  // The file name says generation 3 and the header says 2. The writer refuses the mismatch and
  // names both numbers.
  write(dsrc, zstd_pack("{\"type\":\"session\",\"version\":2,\"id\":\"session-a\"}\n{\"x\":1}\n"));
  EXPECT_TRUE(err_of(write_dsh_fork(dsrc, "session-b", std::nullopt))
                  .starts_with("dsh \u8f6c\u5f55\u672c\u7684\u4e16\u4ee3\u53f7\u4e0e header \u7684 version "
                               "\u4e0d\u4e00\u81f4\uff08\u6587\u4ef6\u540d v3 / header 2\uff09"));
  write(dsrc, zstd_pack("{\"type\":\"other\",\"version\":3}\n"));
  EXPECT_EQ(
      err_of(write_dsh_fork(dsrc, "session-b", std::nullopt)),
      "\u6e90\u8f6c\u5f55\u672c\u9996\u884c\u4e0d\u662f dsh \u4f1a\u8bdd header\uff08type=session\uff09");
  write(dsrc,
        zstd_pack("{\"type\":\"session\",\"version\":3,\"id\":\"session-a\"}\n\n{\"x\":1}\n{\"y\":2}\n"));
  // The three lines kept are the header, the blank line and the x record; the blank one is counted
  // but not written, so two lines come out and the y record is cut off.
  auto d = write_dsh_fork(dsrc, "session-b", Cut(3));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, home_path() / "dsh" / "session-b" / "session.v3.jsonl.zstd");
  EXPECT_EQ(zstd_unpack(quilm::testing::slurp(*d)),
            "{\"type\":\"session\",\"version\":3,\"id\":\"session-b\"}\n{\"x\":1}\n");
  // The id passed in already begins with "session-", so the folder must not get that prefix a
  // second time.
  EXPECT_FALSE(stdfs::exists(home_path() / "dsh" / "session-session-b"));
  // A dsh session lives in a folder of its own, so removing the fork has to take away the folder
  // and not just the log in it.
  remove_dsh_fork(*d);
  EXPECT_FALSE(stdfs::exists(home_path() / "dsh" / "session-b"));
  // No temporary file stays anywhere.
  for (const auto& e : stdfs::recursive_directory_iterator(home_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quilm-fork-")) << e.path();
}

// Runs the whole fork against one indexed Claude session of two turns. Its transcript is the one
// file in its project folder, so counting files and rows shows whether a refused or failed fork
// left something behind.
class HistoryForkRun : public HistoryFork {
 protected:
  // The base has to be set up first, because the home directory and the index are used right
  // after.
  void SetUp() override {
    HistoryFork::SetUp();
    src = home_path() / ".claude" / "projects" / "p" / (std::string(kSource) + ".jsonl");
    write(src, claude_line("user", "one") + "\n" + claude_line("assistant", "a1") + "\n" +
                   claude_line("user", "two") + "\n" + claude_line("assistant", "a2") + "\n");
    insert_session("claude", kSource, "/w", src.string());
    sql("UPDATE sessions SET title='Fix login' WHERE session_id=?1", std::string(kSource));
  }
  std::int64_t rows() { return scalar("SELECT COUNT(*) FROM sessions"); }
  // Forks of a Claude source are written next to it, so this counts the source, its forks and any
  // leftover file in the same folder.
  std::size_t files() {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(src.parent_path())) n += e.is_regular_file();
    return n;
  }
  stdfs::path src;
};

TEST_F(HistoryForkRun, WholeAndMiddleTurn) {
  sql("INSERT INTO session_models(engine, session_id, model, updated_at) VALUES('claude', ?1, 'm1', 1)",
      std::string(kSource));
  // No anchor means a fork of everything. The plan is then at the tip, and the fields that do not
  // apply are absent from its JSON instead of being null.
  auto plan = run_fork(*db, "claude", kSource, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->at_tip);
  Json j = *plan;
  EXPECT_FALSE(j.contains("keepRecords"));
  EXPECT_FALSE(j.contains("degraded"));
  EXPECT_EQ(plan->source_title, "Fix login");
  EXPECT_EQ(plan->workspace_path, "/w");
  EXPECT_TRUE(parses_as_uuid(plan->target_session_id));
  auto fork_file = src.parent_path() / (plan->target_session_id + ".jsonl");
  EXPECT_EQ(quilm::testing::slurp(fork_file).find(kSource), std::string::npos);
  EXPECT_EQ(
      scalar<std::string>("SELECT custom_title FROM sessions WHERE session_id=?1", plan->target_session_id),
      "Fix login (fork #1)");
  EXPECT_EQ(scalar("SELECT message_count FROM sessions WHERE session_id=?1", plan->target_session_id), 4);
  EXPECT_EQ(
      scalar<std::string>("SELECT model FROM session_models WHERE session_id=?1", plan->target_session_id),
      "m1");

  // This is the second fork of the same title, so its number shows that the first one was
  // registered. Keeping "one" and its reply gives two lines and two messages.
  auto middle =
      run_fork(*db, "claude", kSource, ForkAnchor{user_text_sha256("one"), std::nullopt, std::nullopt});
  ASSERT_TRUE(middle) << middle.error();
  EXPECT_FALSE(middle->at_tip);
  EXPECT_EQ(middle->keep_records, 2u);
  // Checks the text and not the parsed value, so the names and the order of the keys are held
  // fixed too.
  EXPECT_NE(json::dump(Json(*middle)).find("\"atTip\":false,\"keepRecords\":2,"), std::string::npos);
  EXPECT_EQ(
      scalar<std::string>("SELECT custom_title FROM sessions WHERE session_id=?1", middle->target_session_id),
      "Fix login (fork #2)");
  EXPECT_EQ(scalar("SELECT message_count FROM sessions WHERE session_id=?1", middle->target_session_id), 2);
  // An anchor on the last turn that leaves nothing to cut counts as a fork at the tip, just like
  // one without an anchor.
  auto tip =
      run_fork(*db, "claude", kSource, ForkAnchor{user_text_sha256("two"), std::nullopt, std::nullopt});
  ASSERT_TRUE(tip);
  EXPECT_TRUE(tip->at_tip);
}

// A fork runs on a blocking-pool thread, and reads its new file back beside the copy (and lets go
// of a parsed source) on that pool. With no pool thread to spare that work runs on the forking
// thread: forks at the tip and at a turn end with the summaries a free pool gives.
TEST_F(HistoryForkRun, ForksEndOnAFullBlockingPool) {
  // If the fork waited for a second pool thread here it would hang, as it holds the only thread it
  // can get.
  auto tip = quilm::testing::on_full_pool([&] { return run_fork(*db, "claude", kSource, std::nullopt); });
  ASSERT_TRUE(tip) << tip.error();
  EXPECT_EQ(scalar("SELECT message_count FROM sessions WHERE session_id=?1", tip->target_session_id), 4);
  EXPECT_EQ(quilm::testing::slurp(src.parent_path() / (tip->target_session_id + ".jsonl")).find(kSource),
            std::string::npos);
  auto middle = quilm::testing::on_full_pool([&] {
    return run_fork(*db, "claude", kSource, ForkAnchor{user_text_sha256("one"), std::nullopt, std::nullopt});
  });
  ASSERT_TRUE(middle) << middle.error();
  EXPECT_EQ(middle->keep_records, 2u);
  EXPECT_EQ(scalar("SELECT message_count FROM sessions WHERE session_id=?1", middle->target_session_id), 2);

  // A Codex source is parsed into messages to find the turn; they are let go on the pool.
  add_codex_rollout();
  auto turn = quilm::testing::on_full_pool([&] {
    return run_fork(*db, "codex", kCodexRollout,
                    ForkAnchor{user_text_sha256("first question"), std::nullopt, std::nullopt});
  });
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_FALSE(turn->at_tip);
}

// Each refusal must leave the folder and the index as they were. The cases run in the order of the
// checks a fork goes through: engine, session, form of the anchor, then the turn itself.
TEST_F(HistoryForkRun, RefusalsLeaveNothing) {
  // Two malformed hashes: one a digit short, the other of the right length but with a letter that
  // is not hex.
  std::string hash63(63, 'a'), hash_g = std::string(63, 'a') + "g";
  struct Case {
    std::string engine, id;
    std::optional<ForkAnchor> anchor;
    std::string want;
  };
  const Case cases[] = {
      {"opencode", kSource, std::nullopt,
       "\u8be5\u5f15\u64ce\u6682\u4e0d\u652f\u6301\u4f1a\u8bdd\u5206\u53c9: opencode"},
      {"claude", "nope", std::nullopt, "session not found: claude/nope"},
      {"claude", kSource, ForkAnchor{hash63, std::nullopt, std::nullopt},
       "\u5206\u53c9\u70b9\u951a\u70b9\u4e0d\u662f\u5408\u6cd5\u7684 SHA-256"},
      {"claude", kSource, ForkAnchor{hash_g, std::nullopt, std::nullopt},
       "\u5206\u53c9\u70b9\u951a\u70b9\u4e0d\u662f\u5408\u6cd5\u7684 SHA-256"},
      {"claude", kSource, ForkAnchor{user_text_sha256("never said"), std::nullopt, std::nullopt},
       "\u672a\u80fd\u5728\u8f6c\u5f55\u672c\u4e2d\u5b9a\u4e49\u8be5\u8f6e\u7684\u5206\u53c9\u70b9\uff1a"
       "\u8be5\u8f6e\u53ef\u80fd\u5c1a\u672a\u7ed3\u675f\uff08\u8fdb\u7a0b\u88ab\u4e2d\u65ad\u65f6\u4f1a"
       "\u7f3a\u7ed3\u675f\u6807\u8bb0\uff09\uff0c\u6216\u6e90\u6587\u4ef6\u5df2\u88ab\u5916\u90e8\u4fee"
       "\u6539"},
  };
  for (const Case& c : cases) EXPECT_EQ(err_of(run_fork(*db, c.engine, c.id, c.anchor)), c.want);
  // The row exists, so the lookup succeeds and it is the form of the id that is refused. The same
  // goes for the dsh id below, which has the prefix and nothing after it.
  insert_session("claude", "not-a-uuid", "/w", src.string());
  EXPECT_EQ(err_of(run_fork(*db, "claude", "not-a-uuid", std::nullopt)),
            "\u4f1a\u8bdd id \u4e0d\u662f\u5408\u6cd5 UUID: not-a-uuid");
  insert_session("dsh", "session-", "/w", src.string());
  EXPECT_EQ(err_of(run_fork(*db, "dsh", "session-", std::nullopt)),
            "\u4f1a\u8bdd id \u4e0d\u662f\u5408\u6cd5 UUID: session-");
  // The source and the two rows inserted just above; no refused fork has added one.
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(files(), 1u);

  // A failure after the write (an error or an exception) removes the written transcript.
  EXPECT_EQ(
      err_of(run_fork(*db, "claude", kSource, std::nullopt,
                      [](const stdfs::path&) -> Result<void> { return fail(std::string("injected")); })),
      "injected");
  EXPECT_EQ(files(), 1u);
  ::testing::internal::CaptureStderr();
  // An exception from the step after the write must still reach the caller, but the written
  // transcript is removed first and the event is logged.
  EXPECT_THROW(run_fork(*db, "claude", kSource, std::nullopt,
                        [](const stdfs::path&) -> Result<void> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[fork] \u5206\u652f\u843d\u76d8\u540e\u53d1\u751f panic"), std::string::npos) << log;
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(rows(), 3);
}

// The room for accepted frames is checked before anything is left behind, whereas a failure to
// copy the model just marks the finished fork as degraded.
TEST_F(HistoryForkRun, FrameRoomAndDegradedCarryOver) {
  // 99000 frames in all, 2000 of them the source's: no room for the copy.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 97000) "
      "INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) SELECT 'claude', 'other', "
      "printf('%064d', i) FROM n");
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO accepted_internal_frames(engine, session_id, frame_hash) SELECT 'claude', ?1, "
      "printf('%064d', i) FROM n",
      std::string(kSource));
  // The fork would need 2000 frames of its own: 99000 + 2000 is 101000, above the overall limit of
  // 100000. The source's 2000 are well below the limit of 5000 for one session.
  auto r = run_fork(*db, "claude", kSource, std::nullopt);
  EXPECT_EQ(err_of(r),
            "\u5df2\u8bb0\u5f55\u7684\u5185\u90e8\u5e27\u8eab\u4efd\u5df2\u8fbe\u4e0a\u9650\uff08\u6bcf\u4f1a"
            "\u8bdd 5000 / \u5168\u5c40 100000\uff09\uff0c\u65e0\u6cd5\u628a\u6e90\u4f1a\u8bdd\u7684 2000 "
            "\u6761\u8eab\u4efd\u590d\u5236\u5230\u5206\u652f\uff0c\u5206\u53c9\u5df2\u53d6\u6d88");
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(rows(), 1);
  sql("DELETE FROM accepted_internal_frames WHERE session_id='other'");

  sql("INSERT INTO session_models(engine, session_id, model, updated_at) VALUES('claude', ?1, 'm1', 1)",
      std::string(kSource));
  sql("INSERT INTO session_efforts(engine, session_id, effort, updated_at) VALUES('claude', ?1, 'high', 1)",
      std::string(kSource));
  // Refuses model rows for every session but the source, so the copy of the model fails inside an
  // otherwise good fork. The fork must go through and name "model" as degraded, while the frames
  // and the effort still arrive.
  sql("CREATE TRIGGER no_models BEFORE INSERT ON session_models WHEN NEW.session_id <> '" +
      std::string(kSource) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto plan = run_fork(*db, "claude", kSource, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->degraded, V{"model"});
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM accepted_internal_frames WHERE session_id=?1", plan->target_session_id),
      2000);
  EXPECT_EQ(
      scalar<std::string>("SELECT effort FROM session_efforts WHERE session_id=?1", plan->target_session_id),
      "high");
}

TEST_F(HistoryForkRun, ExpandedZstdSourceIsRefused) {
  auto log = home_path() / ".dsh" / "s" / "session-a" / "session.jsonl.zstd";
  // 70 MiB of newlines pack into a very small file, so a limit on the file's size would let it
  // through; it is the unpacked size that has to be limited. Level 1 keeps the packing quick.
  write(log, zstd_pack(std::string(70u << 20, '\n'), 1));
  insert_session("dsh", "session-11111111-2222-4333-8444-555555555555", "/w", log.string());
  EXPECT_EQ(err_of(run_fork(*db, "dsh", "session-11111111-2222-4333-8444-555555555555", std::nullopt)),
            "\u6e90\u4f1a\u8bdd\u8f6c\u5f55\u672c 64 MiB \u8d85\u8fc7 64 MiB "
            "\u4e0a\u9650\uff0c\u5df2\u62d2\u7edd\u5206\u53c9");
}

// In the rollout of `add_codex_rollout` the tool-only model call's counts belong to no answer, so
// each answer keeps its own, read whole, paged, or forked right after the first.
TEST_F(HistoryFork, CodexAnswersKeepTheirOwnTurnsCounts) {
  const std::string id = kCodexRollout;
  const stdfs::path src = add_codex_rollout();
  using Counts = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;
  // Collects the text and the two counts of each assistant message. A missing usage or field
  // becomes -1, which cannot be taken for a real count of zero.
  auto counts = [](const std::vector<Message>& ms) {
    Counts out;
    for (const Message& m : ms)
      if (m.role == "assistant")
        out.emplace_back(m.text, m.usage ? m.usage->value("input_tokens", std::int64_t{-1}) : -1,
                         m.usage ? m.usage->value("output_tokens", std::int64_t{-1}) : -1);
    return out;
  };
  const Counts both{{"The first answer.", 300, 19}, {"The second answer.", 420, 23}};

  auto whole = extract::read_session_messages("codex", src.string(), {});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(counts(*whole), both);
  auto page = reader::load_session_page(services, "codex", id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(counts(page->messages), both);

  // The counts of the first answer have to come from the lines the fork keeps. A cut too early
  // would lose them and leave -1, and one too late would bring in the second answer.
  auto plan =
      run_fork(*db, "codex", id, ForkAnchor{user_text_sha256("first question"), std::nullopt, std::nullopt});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->at_tip);
  auto forked = reader::load_session_page(services, "codex", plan->target_session_id, std::nullopt,
                                          std::nullopt, std::nullopt);
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_EQ(counts(forked->messages), (Counts{{"The first answer.", 300, 19}}));
}

}  // namespace
}  // namespace quilm::history::fork

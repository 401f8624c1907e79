// The fast summary road (each line's parsed form read in place) against the general one (a JSON
// value per line through the transcript parsers in summary mode): the same figures on every fixture
// and on generated transcripts full of hostile lines, for every line-based engine and for OpenCode's
// database and storage tree.

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/files.h"
#include "../support/temp_dir.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "history/extract/summary.h"
#include "history/text.h"

namespace quilm::history::extract {
namespace {

using quilm::testing::TempDir;
namespace stdfs = std::filesystem;

// Puts all five figures on one line, so a single comparison covers them and a failure prints them
// all. A missing time shows as "-", which keeps it apart from a time of 0.
std::string show(const SessionSummary& s) {
  return fmt::format("count {} first {} last {} title [{}] preview [{}]", s.message_count,
                     s.first_ms ? std::to_string(*s.first_ms) : "-",
                     s.last_ms ? std::to_string(*s.last_ms) : "-", s.title, s.preview);
}

// The tests put the digest of this exact string in the accepted set. They also use the string with
// more words after it, and the digest of that longer text is not in the set.
const std::string kFrame = "<QUILM_INTERNAL_NOTE>kept out</QUILM_INTERNAL_NOTE>";

// Both roads over one file, with and without an accepted frame; the fast summary.
SessionSummary expect_same_roads(std::string_view engine, const std::string& path, std::string_view what) {
  SessionSummary fast;
  // The empty set goes first and the set with the frame second. Each pass overwrites `fast`, so
  // the caller gets the summary made with the frame accepted.
  for (const std::set<std::string>& accepted :
       {std::set<std::string>{}, std::set<std::string>{ids::sha256_hex(kFrame)}}) {
    auto f = summarize_session_file(engine, path, accepted, SummaryFeed::Road::fast);
    auto g = summarize_session_file(engine, path, accepted, SummaryFeed::Road::general);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void. The next line therefore does the stopping, before either result is
    // dereferenced.
    EXPECT_TRUE(f && g) << what;
    if (!f || !g) return {};
    EXPECT_EQ(show(*f), show(*g)) << what << " (" << accepted.size() << " accepted)";
    fast = *f;
  }
  return fast;
}

// The buffer starts at zstd's worst-case size, so even text that does not compress fits. The
// resize then cuts it to the number of bytes written; its argument is evaluated first, so the
// compressor still sees the full buffer.
std::string compressed(const std::string& plain) {
  std::string z(ZSTD_compressBound(plain.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
  return z;
}

// QUILM_TEST_DATA must be set to the test data directory before this runs. Which engine reads a
// fixture comes from the fixture's file name alone.
TEST(HistorySummaryRoads, AgreeOnEveryFixture) {
  const stdfs::path dir = stdfs::path(std::getenv("QUILM_TEST_DATA")) / "history" / "transcripts";
  TempDir tmp;
  std::size_t files = 0;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    const std::string stem = entry.path().stem().string();
    // The engine is what follows the last dot of the stem: "long.codex.jsonl" has the stem
    // "long.codex" and gives "codex". With no dot, rfind gives npos, npos + 1 wraps to 0, and the
    // whole stem is the engine.
    const std::string engine = stem.substr(stem.rfind('.') + 1);
    std::string path = entry.path().string();
    // The .jsonl fixtures are plain text, so an engine that keeps its transcripts compressed is
    // given a zstd copy in the temporary directory. The fixture itself is left as it is.
    if (is_compressed_engine(engine)) {
      path = (tmp / (stem + ".zst")).string();
      quilm::testing::write(path, compressed(quilm::testing::slurp(entry.path())));
    }
    expect_same_roads(engine, path, stem);
    ++files;
  }
  // Without this floor the test would pass on an empty directory, having compared nothing.
  EXPECT_GE(files, 10u);
}

// The quick trim gives what the full one gives, with ASCII, wider and broken bytes at either end.
TEST(HistorySummaryRoads, QuickTrimIsTheTrim) {
  // Every end is used both in front and behind, with four middles: 12 * 12 * 4 = 576 strings. An
  // empty middle between two blank ends gives a string of white space alone, where trimming from
  // the left meets trimming from the right.
  const std::vector<std::string> ends = {"",       " ",    "\t\r\n", "\v\f", "\u3000", " \u00a0 ",
                                         "\u0085", "\xff", "\x80 ",  "x",    "中",     "\x1f"};
  for (const std::string& front : ends)
    for (const std::string& back : ends)
      for (const char* middle : {"", "a b", " ", "文 字"}) {
        const std::string s = front + std::string(middle) + back;
        // The full trim supplies the expected value, so this test does not itself say which
        // characters count as white space; it only holds the two functions together.
        EXPECT_EQ(quick_trim(s), text::trim(s)) << "[" << s << "]";
      }
}

// A message given by its parts counts and reads as the cleaned message does, alone and in a run of
// them (the title comes from the first user turn that gives one, the preview from the last answer).
TEST(HistorySummaryRoads, MessagePartsCountAsTheCleanedMessage) {
  // Plain texts, blank ones, and texts with injected blocks or internal tails, some with nothing
  // else in them. The blank and block-only ones matter as much as the others, since the roads must
  // also agree on what is left out.
  const std::vector<std::string> texts = {
      "hello",
      "  padded \t",
      "",
      " \n ",
      "\u3000wide space\u3000",
      "\u00a0",
      "fix the bug\n\n[QUILM internal system-tail]\nhidden <tag>",
      "x\n\n[QUILM internal request-tail]\nhidden",
      "\n\n[QUILM internal system-tail]\n",
      "<environment_context>cwd</environment_context>\nreal question",
      "  <user_info>u</user_info>",
      "<command-name>/model</command-name><command-message>model</command-message>",
      "# AGENTS.md instructions for /w\n<INSTRUCTIONS>x</INSTRUCTIONS>asked",
      "<user_query> q </user_query>",
      "a < b",
      "[Image #1] what is this?",
      "中文的标题 和内容",
      kFrame,
      kFrame + " and more",
  };
  const std::set<std::string> accepted{ids::sha256_hex(kFrame)};
  // Shows the accumulator's own fields beside the finished summary. A difference in a stored text
  // or time is then seen even where finishing would hide it, for example past the end of a cut
  // preview.
  auto show_acc = [](const SummaryAccumulator& a) {
    return fmt::format("{} [{}] [{}] [{}] [{}]", show(summary_finish(a)), a.first_ts.value_or("-"),
                       a.last_ts.value_or("-"), a.first_user_text.value_or("-"),
                       a.last_assistant_text.value_or("-"));
  };
  // The run accumulators depend on order, so the texts are also taken backwards. Another text then
  // comes first for the title and another last for the preview.
  for (bool reversed : {false, true}) {
    SummaryAccumulator run_parts, run_cleaned;
    std::size_t n = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& t = texts[reversed ? texts.size() - 1 - i : i];
      for (const char* role : {"user", "assistant", "thinking"})
        for (bool images : {false, true}) {
          // Each message has a time one greater than the message before it, so the first and last
          // times in an accumulator tell which messages were counted.
          const std::string ts = std::to_string(1735689600000 + n++);
          SummaryAccumulator parts, cleaned;
          // The message is a variable of its own because cleaning works on `m` and the same `m` is
          // pushed afterwards; `t` stays as it was for the other two ways.
          SummaryMessage m{role, t, ts, images};
          summary_add(parts, role, t, ts, images, accepted);
          summary_add(run_parts, role, t, ts, images, accepted);
          // What a sink is given, pushed, is what the summary adds.
          SummaryAccumulator sunk;
          // Hands each message the cleaner gives straight on to summary_push. It holds the
          // accumulator by reference, so `sunk` has to be declared before it and outlive it.
          struct Push : SummarySink {
            SummaryAccumulator& to;
            explicit Push(SummaryAccumulator& a) : to(a) {}
            void message(std::string_view r, std::string_view x, std::optional<std::string_view> when,
                         bool with_images) override {
              summary_push(to, r, x, when, with_images);
            }
          } push(sunk);
          summary_clean(role, t, ts, images, accepted, push);
          // A message refused here is pushed to neither accumulator. `cleaned` then stays empty,
          // and the comparisons below require the other two ways to have added nothing either.
          if (clean_summary_message(m, accepted)) {
            summary_push(cleaned, m);
            summary_push(run_cleaned, m);
          }
          EXPECT_EQ(show_acc(parts), show_acc(cleaned)) << role << " [" << t << "] " << images;
          EXPECT_EQ(show_acc(sunk), show_acc(cleaned)) << role << " [" << t << "] " << images;
        }
    }
    // The checks on single messages start from an empty accumulator each time. This one shows
    // whether a later message replaces or keeps what earlier ones set, over all the messages of
    // the pass.
    EXPECT_EQ(show_acc(run_parts), show_acc(run_cleaned)) << reversed;
  }
}

// The part of an answer kept for the preview gives the whole answer's preview and blankness, with
// white space (ASCII, wide, broken bytes) before the text and around its 120th character, and is
// short where the text goes on.
TEST(HistorySummaryRoads, PreviewPartGivesTheWholeTextsPreview) {
  const std::vector<std::string> fronts = {"", "  ", "\u3000\n", "\xff"};
  // Lengths one below, at and one above the 120 characters of a preview. The fifth body has 122
  // characters in 126 bytes, so counting bytes would cut it in the wrong place; the last has a
  // lone continuation byte as its 80th byte.
  const std::vector<std::string> bodies = {
      "",
      std::string(119, 'a'),
      std::string(120, 'b'),
      std::string(121, 'c'),
      std::string(60, 'd') + "中文" + std::string(60, 'e'),
      std::string(39, 'f') + std::string(40, 'g') + "\x80" + std::string(39, 'h')};
  // These follow the body, so with bodies of about 120 characters they fall around the cut. The
  // last is the first two bytes of a three-byte character.
  const std::vector<std::string> middles = {"", " ", " \t \u3000 ", std::string(300, ' '), "\xe4\xb8"};
  const std::vector<std::string> tails = {"", "z", " more words after", std::string(5000, 'y') + "  "};
  std::size_t kept_short = 0;
  for (const std::string& front : fronts)
    for (const std::string& body : bodies)
      for (const std::string& middle : middles)
        for (const std::string& tail : tails) {
          const std::string text = front + body + middle + tail;
          const std::string_view part = preview_part(text);
          SummaryAccumulator whole, kept;
          summary_push(whole, "assistant", text, std::nullopt, false);
          // Both accumulators get no time and no images, so the text handed over is the only thing
          // that differs between them.
          summary_push(kept, "assistant", part, std::nullopt, false);
          EXPECT_EQ(show(summary_finish(kept)), show(summary_finish(whole))) << "[" << text << "]";
          // Only the tail of 5000 letters and two spaces takes a text past 5000 bytes, which makes
          // 4 * 6 * 5 = 120 such texts. Each counts if its part came out below 1000 bytes.
          kept_short += text.size() > 5000 && part.size() < 1000;
        }
  // A preview_part that returned the whole text would pass every comparison above; this is what
  // requires it to shorten long texts.
  EXPECT_GT(kept_short, 50u);
}

// The last assistant text's preview is what trimming and cutting the whole text gives, whatever
// part of it the summary keeps: texts around a kilobyte and beyond, with white space, wide and
// broken characters at their ends and where a kept first kilobyte would end.
TEST(HistorySummaryRoads, TheKeptPartOfALongTextGivesItsPreview) {
  const std::vector<std::string> fronts = {"", "a", " ", "\u3000", "\xe4\xb8\xad", "\xff"};
  // Words, a run of white space and wide characters, cut at every length around the kilobyte.
  const std::vector<std::string> fillers = {"abcdef ", " ", "\xe4\xb8\xad\xe6\x96\x87"};
  // Placed right after the filler, so as the fill grows these cross the 1024th byte: nothing,
  // short and long white space, a letter, a broken byte and a wide character without its last
  // byte.
  const std::vector<std::string> pieces = {"",  " ",    std::string(70, ' '), "\u3000",
                                           "b", "\xff", "\xe4\xb8",           "\n\t\r\v\f"};
  const std::vector<std::string> tails = {"", "z", "   ", std::string(4000, 'y') + " \u3000"};
  std::size_t long_texts = 0;
  for (const std::string& front : fronts)
    for (const std::string& filler : fillers)
      for (std::size_t fill = 900; fill <= 1030; fill += 1)
        for (const std::string& piece : pieces)
          for (const std::string& tail : tails) {
            std::string body;
            while (body.size() < fill) body += filler;
            // The cut may fall inside a character. With the six-byte wide filler, 900 bytes end on
            // a whole character, while 901 leave a single byte of the next one.
            body.resize(fill);
            const std::string text = front + body + piece + tail;
            SummaryAccumulator a;
            summary_push(a, "assistant", text, std::nullopt, false);
            // The expected preview is cut from the whole text without going through an
            // accumulator. ASSERT ends the test at the first difference, as there are over 75,000
            // combinations and each message prints the full text.
            ASSERT_EQ(summary_finish(a).preview, truncate_chars(text, 120)) << "[" << text << "]";
            long_texts += text.size() > 1024;
          }
  // Makes sure that a good share of the texts were really longer than 1024 bytes, where keeping
  // only a part of the text can matter.
  EXPECT_GT(long_texts, 25000u);
}

// Random transcripts in each engine's shapes with what trips a fast reader: repeated keys (the last
// value counts), integers beyond 64 bits, -0 times, values of the wrong kind, "\u" and "\/" escapes
// in keys and type values, invalid UTF-8, broken bytes, nesting past the general reader's depth,
// CRLF, byte order marks, junk and unterminated last lines, injected blocks, local commands,
// attachment markers, internal frames, and long texts with quotes, backslashes and whole lines in
// them.
class Transcripts {
 public:
  // The same seed with the same order of calls gives the same files on each run, so a failing file
  // can be made again. Each call moves the generator on, so a file also depends on those made
  // before it.
  explicit Transcripts(std::uint64_t seed) : rng_(seed) {}

  // Returns the raw bytes of one transcript. The line ending is chosen once for the whole file,
  // and the damage is done to finished lines, on top of the odd values the line already has.
  std::string file(std::string_view engine) {
    const bool crlf = chance(15);
    std::string out;
    for (std::size_t i = 0, n = 1 + pick(30); i < n; ++i) {
      std::string l = line(engine);
      // The byte can become anything, a line feed included, which splits the line in two. A line
      // is never empty here, since object() gives at least "{}", so pick() is not called with 0.
      if (chance(3)) l[pick(l.size())] = static_cast<char>(rng_());
      if (chance(2)) l = "  " + l + " \t";
      // Throws away the line made so far along with any damage to it; only the byte order mark
      // below can still be added.
      if (chance(2)) l = "not json {\"type\"";
      if (chance(2)) l = "\xef\xbb\xbf" + l;  // a byte order mark
      out += l;
      out += crlf ? "\r\n" : "\n";
    }
    // About three files in ten get one more line with no line ending. Half of these are whole, and
    // half are cut to a length from 0 to one byte short of the full line.
    if (chance(30)) {
      std::string cut = line(engine);
      out += chance(50) ? cut : cut.substr(0, pick(cut.size()));
    }
    return out;
  }

 private:
  // Gives 0 to n - 1, and n must not be 0. The plain remainder is used instead of a standard
  // distribution, whose results may differ between libraries for the same seed.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  // chance(15) holds for the remainders 0 to 14 out of 100.
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  template <class T>
  const T& one(const std::vector<T>& v) {
    // The vector must not be empty. The result refers to an element of it, so the vector has to
    // live as long as the result is used.
    return v[pick(v.size())];
  }

  // A JSON string literal of `s`, now and then with letters as "\u" escapes and "/" as "\/".
  std::string quoted(std::string_view s) {
    // Chosen once per string: either every "/" in it is escaped or none is, while in a string with
    // `u` set each letter is then drawn on its own.
    const bool u = chance(4), slash = chance(30);
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '/' && slash) {
        out += "\\/";
      } else if (u && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && chance(50)) {
        out += fmt::format("\\u{:04x}", static_cast<int>(c));
      } else {
        // All other bytes go out unchanged, which is how the broken UTF-8 in the texts reaches the
        // file.
        out += c;
      }
    }
    return out + "\"";
  }

  std::string text() {
    static const std::vector<std::string> texts = {
        "hello",
        "  ",
        "",
        "\n",
        "fix the bug",
        "<environment_context>cwd</environment_context>\nreal question",
        "<local-command-caveat>Caveat</local-command-caveat>",
        "<command-name>/model</command-name><command-message>model</command-message><command-args></"
        "command-args>",
        "<local-command-stdout>ok</local-command-stdout>",
        "[Image #1] what is this?",
        "<file path=\"a.txt\">x</file>",
        "<system-reminder>r</system-reminder> then",
        "Current runtime context: x",
        "<user_info>u</user_info>",
        kFrame,
        kFrame + " and more",
        "\n\n<!-- quilm:kimi-image-attachments -->\n<image path=\"/tmp/a.png\">",
        "look\n\n<!-- quilm:minimax-image-attachments -->\n<image path=\"/tmp/b.png\">",
        "中文的标题 和内容",
        "a -0 b",
        "x\n\n[QUILM internal system-tail]\nhidden",
        "<user_query>q</user_query>",
        std::string(130, 'w') + " long",
        "\xff\xfe broken",
        "\u3000",
        "\u00a0wide\u3000",
        // Long texts with quotes and backslashes, and keys and whole lines inside them.
        std::string(3000, 'q') + " said \"type\":\"user\" \\ \\\" and {\"type\":\"assistant\"}",
        "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"inner\"}}" + std::string(500, ' '),
        std::string(200, '\\') + "\"" + std::string(4000, 'z') + "\"type",
    };
    // One time in five two texts are joined, so that a marker or block that usually starts a text
    // also turns up after other words. The result is a finished JSON literal with its quotes, not
    // raw text.
    std::string t = one(texts);
    if (chance(20)) t += one(texts);
    return quoted(t);
  }

  std::string number() {
    // 18446744073709551616 is one past the largest unsigned 64-bit integer. 9223372036854775808 is
    // one past the largest signed one but still fits unsigned, and -9223372036854775809 is one
    // below the smallest signed one.
    static const std::vector<std::string> numbers = {"0",
                                                     "-0",
                                                     "7",
                                                     "-5",
                                                     "1735689600",
                                                     "1735689600000",
                                                     "1.5",
                                                     "-0.0",
                                                     "1e3",
                                                     "18446744073709551616",
                                                     "9223372036854775808",
                                                     "-9223372036854775809"};
    return one(numbers);
  }

  std::string timestamp() {
    // 60% are date strings, 20% numbers, 10% null and 10% a string that is no time. Days run from
    // 1 to 9 and hours from 0 to 9, so the fixed "0" in front always gives two digits, as in
    // 2025-01-09T03:00:00Z.
    if (chance(60)) return quoted(fmt::format("2025-01-0{}T0{}:00:00Z", 1 + pick(9), pick(10)));
    if (chance(50)) return number();
    return chance(50) ? "null" : "\"not a time\"";
  }

  std::string wrong() {
    static const std::vector<std::string> values = {"null", "true", "false",   "3",
                                                    "[]",   "{}",   "[\"x\"]", "{\"text\":\"inner\"}"};
    return one(values);
  }

  // One of the words, or now and then a value of another kind.
  std::string word(std::initializer_list<const char*> words) {
    if (chance(5)) return wrong();
    // A word given twice in the list is twice as likely, which is how callers favour the types
    // that carry messages.
    std::vector<std::string> w(words.begin(), words.end());
    return quoted(one(w));
  }

  using Members = std::vector<std::pair<std::string, std::string>>;

  // An object of the members (each kept in nine of ten), with now and then a repeated key before or
  // after, and a member nesting near the general reader's depth.
  std::string object(Members members) {
    Members kept;
    // Values come in as finished JSON and are moved, not quoted again. Dropping members at random
    // also tests what each road does when a type, role or time is absent.
    for (auto& m : members)
      if (!chance(10)) kept.push_back(std::move(m));
    if (!kept.empty() && chance(15)) {
      const auto& twin = kept[pick(kept.size())];
      std::string other = chance(50) ? text() : wrong();
      // The position may be before or after the original, so either of the two values can be the
      // last. The new pair copies the key before the vector shifts its elements, which matters
      // because `twin` refers into that same vector.
      kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(pick(kept.size() + 1)), {twin.first, other});
    }
    if (chance(2)) {
      // 120 to 135 nested arrays, and the objects around this one add their own levels, so the
      // total falls on both sides of a limit in that range.
      const std::size_t depth = 120 + pick(16);
      kept.emplace_back("deep", std::string(depth, '[') + (chance(50) ? "1" : "") + std::string(depth, ']'));
    }
    std::string out = "{";
    for (const auto& [k, v] : kept) {
      // `out` starts as the single byte "{", so a size above 1 means a member has already been
      // written and a comma is due.
      if (out.size() > 1) out += ',';
      out += (chance(1) ? quoted(k) : "\"" + k + "\"") + ":" + v;
    }
    return out + "}";
  }

  std::string array(std::size_t most, const std::function<std::string()>& element) {
    std::string out = "[";
    // Gives 0 to `most` elements, so empty arrays occur too. About one element in twenty is a bare
    // text or a value of the wrong kind in place of what `element` makes.
    for (std::size_t i = 0, n = pick(most + 1); i < n; ++i) {
      if (i) out += ',';
      out += chance(5) ? (chance(50) ? text() : wrong()) : element();
    }
    return out + "]";
  }

  std::string parts(std::initializer_list<const char*> types) {
    // A part carries the fields of every kind whatever its type says. A road that takes a text,
    // name or content without looking at the type then gives a different summary.
    return array(4, [&] {
      return object({{"type", word(types)},
                     {"text", text()},
                     {"thinking", text()},
                     {"name", chance(20) ? "\"\"" : word({"Bash", "read_file", " ", "TodoWrite"})},
                     {"tool_name", word({"shell"})},
                     {"intent", chance(50) ? text() : word({"Bash"})},
                     {"id", word({"t1", "t2"})},
                     {"input", object({{"command", text()}})},
                     {"content", text()},
                     {"image_url", word({"u"})}});
    });
  }

  std::string content(std::initializer_list<const char*> types) {
    // Of all contents, 30% are a plain string, 3.5% an object with "parts" and "text", and the
    // remaining 66.5% an array of typed parts.
    if (chance(30)) return text();
    if (chance(5)) return object({{"parts", array(3, [&] { return text(); })}, {"text", text()}});
    return parts(types);
  }

  std::string line(std::string_view engine) {
    // When isMeta and isSidechain are not plainly false they may be the string "true" as well as
    // the boolean or a value of another kind, so both roads must treat such a flag alike.
    if (engine == "claude" || engine == "qoder")
      return object({{"type", word({"user", "assistant", "user", "assistant", "system", "progress"})},
                     {"timestamp", timestamp()},
                     {"isMeta", chance(80) ? "false" : word({"true"})},
                     {"isSidechain", chance(80) ? "false" : (chance(50) ? "true" : "\"true\"")},
                     {"message", object({{"role", word({"user", "assistant", "system"})},
                                         {"content", content({"text", "thinking", "tool_use", "tool_result",
                                                              "image", "other"})}})},
                     {"toolUseResult", chance(70) ? "null" : text()},
                     {"humanInput", object({{"text", text()}})},
                     {"subtype", word({"compact_boundary"})},
                     {"compactMetadata", object({{"postTokens", number()}})}});
    if (engine == "codebuddy")
      return object({{"type", word({"message", "function_call", "function_call_output", "other"})},
                     {"timestamp", timestamp()},
                     {"ts", timestamp()},
                     {"role", word({"user", "assistant", "tool"})},
                     {"content", content({"input_text", "output_text", "text", "input_image", "function_call",
                                          "function_call_output"})},
                     {"name", word({"shell", ""})},
                     {"output", text()}});
    // response_item is listed twice, so about half of the lines have it. The payload has its own
    // type, which is drawn separately and often does not fit the line's.
    if (engine == "codex")
      return object(
          {{"type", word({"response_item", "response_item", "event_msg", "session_meta"})},
           {"timestamp", timestamp()},
           {"payload", object({{"type", word({"message", "reasoning", "token_count"})},
                               {"summary", chance(50) ? text() : parts({"summary_text"})},
                               {"role", word({"user", "assistant", "developer"})},
                               {"content", content({"input_text", "output_text", "input_image"})}})}});
    if (engine == "pi" || engine == "omp")
      return object({{"type", word({"message", "message", "session"})},
                     {"timestamp", timestamp()},
                     {"message", object({{"role", word({"user", "assistant", "toolResult"})},
                                         {"content", content({"text", "toolCall", "thinking", "image"})}})}});
    // The text of a line can be in `input` or deep in `event.part`, and both are usually there
    // whatever the type, so the type has to decide which one is read.
    if (engine == "kimi")
      return object({{"type", word({"turn.prompt", "context.append_loop_event", "other"})},
                     {"time", chance(80) ? number() : timestamp()},
                     {"input", chance(70) ? text() : content({"text"})},
                     {"event", object({{"type", word({"content.part", "other"})},
                                       {"part", object({{"type", word({"text", "tool_call"})},
                                                        {"text", text()},
                                                        {"name", word({"shell", ""})},
                                                        {"tool_name", word({"grep"})}})}})}});
    // Three time fields are drawn independently, so one may be missing or unusable while another
    // is good; both roads must settle on the same one.
    if (engine == "grok")
      return object({{"type", word({"user", "reasoning", "assistant"})},
                     {"timestamp", timestamp()},
                     {"created_at", timestamp()},
                     {"createdAt", timestamp()},
                     {"synthetic_reason", chance(80) ? "null" : text()},
                     {"content", content({"text"})},
                     {"summary", chance(50) ? text() : parts({"text"})},
                     {"tool_calls", array(2, [&] {
                        return object({{"function", object({{"name", word({"read_file", ""})}})},
                                       {"name", word({"bash"})}});
                      })}});
    // Role and time are inside the message here, while the type on the line is a filler word. Any
    // engine name not matched by this or an earlier test gets the form below.
    if (engine == "minimax")
      return object({{"type", word({"x"})},
                     {"message", object({{"role", word({"user", "assistant", "toolResult"})},
                                         {"timestamp", chance(80) ? number() : timestamp()},
                                         {"content", content({"text", "thinking", "toolCall"})}})}});
    // dsh
    return object({{"type", word({"user/message", "assistant/message", "turn/end"})},
                   {"time", chance(80) ? number() : timestamp()},
                   {"data", object({{"content", content({"text"})},
                                    {"message", object({{"content", content({"text", "other"})}})}})}});
  }

  // Every choice in the class draws from this one generator, so adding or removing a single draw
  // changes all that is generated after it for a given seed.
  std::mt19937_64 rng_;
};

// One generator runs through ten engines of 120 files each, and every file is compared with and
// without the accepted frame.
TEST(HistorySummaryRoads, AgreeOnGeneratedTranscripts) {
  TempDir dir;
  Transcripts gen(11);
  std::size_t counted = 0;
  for (const char* engine :
       {"claude", "qoder", "codebuddy", "codex", "pi", "omp", "kimi", "grok", "minimax", "dsh"}) {
    for (int i = 0; i < 120; ++i) {
      const std::string body = gen.file(engine);
      const std::string path = (dir / fmt::format("{}-{}.jsonl", engine, i)).string();
      quilm::testing::write(path, is_compressed_engine(engine) ? compressed(body) : body);
      // The whole transcript goes into the failure message, so the input can be read from the log.
      // The count comes from the fast road, in the pass with the frame accepted.
      counted += expect_same_roads(engine, path, fmt::format("{} #{}:\n{}", engine, i, body)).message_count;
      // The EXPECTs in the helper do not stop the test, so it is ended here at the first file that
      // differs, before others print their full text.
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(counted, 2000u);  // the files are not all refused
}

// Transcripts of many reads: lines of every length up to past the reader's 64 KiB reads, so that
// lines start, end and are cut at the ends of what is read, and some files end without a line feed.
TEST(HistorySummaryRoads, AgreeAcrossTheReadsOfALongFile) {
  TempDir dir;
  Transcripts gen(23);
  // The long lines take their lengths from a generator of their own, so they do not change which
  // transcripts `gen` makes.
  std::mt19937_64 rng(5);
  for (const char* engine : {"claude", "codex", "pi", "dsh"}) {
    for (int i = 0; i < 4; ++i) {
      std::string body;
      // At 600 KiB or more the plain text spans at least nine reads of 64 KiB, with lines of
      // random length moving each line's start against the read boundaries.
      while (body.size() < (std::size_t{600} << 10)) {
        // A generated file may end without a line feed. The long line below is then joined to that
        // unfinished one, which makes a single malformed line of great length.
        body += gen.file(engine);
        // A long line between them, of any length up to 80 KiB: a plain message in Claude's form.
        const std::size_t n = rng() % (80 << 10);
        body += R"({"type":"user","timestamp":"2024-01-02T03:04:05Z","message":{"role":"user","content":")" +
                std::string(n, static_cast<char>('a' + n % 26)) + "\"}}\n";
      }
      // The body always ends with the line feed of the last long line, so this takes off that byte
      // and nothing else. Files 1 and 3 of each engine end this way.
      if (i % 2 == 1) body.pop_back();  // (no line feed at the end)
      const std::string path = (dir / fmt::format("{}-long-{}.jsonl", engine, i)).string();
      quilm::testing::write(path, is_compressed_engine(engine) ? compressed(body) : body);
      expect_same_roads(engine, path, fmt::format("{} long #{}", engine, i));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// OpenCode's stores with hostile records and parts: repeated keys, -0 and beyond-64-bit times,
// values of the wrong kind, invalid JSON, and database columns that are not text.
TEST(HistorySummaryRoads, AgreeOnOpenCodeStores) {
  TempDir dir;
  std::mt19937_64 rng(5);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> times = {"1735689600000",        "0",   "-0",    "7",
                                          "18446744073709551616", "1.5", "\"x\"", "9223372036854775807"};
  const std::vector<std::string> texts = {"\"hello\"",
                                          "\"  \"",
                                          "\"fix the bug\"",
                                          "\"<user_info>u</user_info>\"",
                                          "\"" + kFrame + "\"",
                                          "\"中文\"",
                                          "3",
                                          "null"};
  // `k` counts the parts of a round and picks the damage, which can add up: part 38 gets both a
  // first and a last extra "text", three in all. The halving comes last, because the second
  // insertion counts on the closing brace being the final byte.
  auto part = [&](std::size_t k) {
    static const std::vector<std::string> types = {"\"text\"",        "\"reasoning\"", "\"tool\"",
                                                   "\"step-finish\"", "\"file\"",      "7"};
    std::string p =
        fmt::format(R"({{"type":{},"text":{},"tool":{},"time":{{"start":{}}}}})", types[pick(types.size())],
                    texts[pick(texts.size())], pick(4) ? "\"bash\"" : "\"\"", times[pick(times.size())]);
    if (k % 7 == 3) p.insert(1, "\"text\":\"first\",");
    if (k % 11 == 5) p.insert(p.size() - 1, R"(,"text":"last")");
    if (k % 13 == 6) p.resize(p.size() / 2);
    return p;
  };
  for (int round = 0; round < 12; ++round) {
    const auto root = dir / fmt::format("r{}", round);
    std::string session = "ses_1";
    const stdfs::path db = root / "opencode.db";
    stdfs::create_directories(root);
    auto c = sqlite::Connection::open(db.string());
    ASSERT_TRUE(c);
    // `data` has no declared type, so SQLite keeps a value in the kind it was bound as. In a TEXT
    // column the integer stored further down would be turned into text.
    ASSERT_TRUE(
        c->exec("CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data);"
                "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created "
                "INTEGER, data);"));
    const stdfs::path tree = root / "storage";
    quilm::testing::write(tree / "session" / "proj" / (session + ".json"), "{\"id\":\"ses_1\"}");
    std::size_t k = 0;
    // Each message is written twice, as a row in the database and as a file in the tree. The
    // three-digit ids sort as text in the order they are made.
    for (std::size_t m = 0, n = 1 + pick(25); m < n; ++m) {
      const std::string mid = fmt::format("msg_{:03}", m);
      std::string record = fmt::format(R"({{"id":"{}","role":{},"time":{{"created":{}}}}})", mid,
                                       pick(6) ? (pick(2) ? "\"user\"" : "\"assistant\"") : "\"system\"",
                                       times[pick(times.size())]);
      // The damage depends on the message number: an early "role" that a later one overrides, a
      // late one that overrides, a record without its last two bytes, and a broken byte inside the
      // first key.
      if (m % 5 == 2) record.insert(1, "\"role\":\"tool\",");
      if (m % 9 == 4) record.insert(record.size() - 1, R"(,"role":"user")");
      if (m % 8 == 7) record.resize(record.size() - 2);
      if (m % 10 == 9) record.insert(2, "\xff");
      // At most five different times for up to 25 messages, so equal times are common and the
      // roads must also order ties alike.
      const auto time = static_cast<std::int64_t>(pick(5));
      // Rows 11 and 23 hold an integer in place of the record, while their files in the tree get
      // the usual text. The two stores therefore differ, and roads are compared within a store,
      // not one store with the other.
      if (m % 12 == 11)
        ASSERT_TRUE(c->execute("INSERT INTO message VALUES(?1, ?2, ?3, ?4)", mid, session, time,
                               static_cast<std::int64_t>(5)));
      else
        ASSERT_TRUE(c->execute("INSERT INTO message VALUES(?1, ?2, ?3, ?4)", mid, session, time, record));
      quilm::testing::write(tree / "message" / session / (mid + ".json"), record);
      // A message has 0 to 4 parts. `k` is not reset between messages, so the damage in part() is
      // spread over the whole round.
      for (std::size_t j = 0, parts = pick(5); j < parts; ++j, ++k) {
        const std::string pid = fmt::format("prt_{:03}_{}", m, j);
        const std::string p = part(k);
        ASSERT_TRUE(c->execute("INSERT INTO part VALUES(?1, ?2, ?3, ?4, ?5)", pid, mid, session,
                               static_cast<std::int64_t>(pick(3)), p));
        quilm::testing::write(tree / "part" / mid / (pid + ".json"), p);
      }
    }
    // A session in a database is named by the database's path and the session id with the byte
    // 0x1f between them; a session in the tree is named by its own JSON file.
    const std::string compound = db.string() + '\x1f' + session;
    expect_same_roads("opencode", compound, fmt::format("database, round {}", round));
    expect_same_roads("opencode", (tree / "session" / "proj" / (session + ".json")).string(),
                      fmt::format("tree, round {}", round));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace quilm::history::extract

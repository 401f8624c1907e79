// Session pages: both paging rules, the sub-agent history and its placeholder, the api history
// view, the page cache, and the accepted internal frames.

#include "history/reader/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"
#include "engine/adapter.h"
#include "engine/adapters/api_history.h"
#include "history/search.h"
#include "history_fixture.h"
#include "support/golden.h"
#include "support/wait.h"

namespace quilm::history::reader {
namespace {

namespace stdfs = std::filesystem;

// Sets seq, role and text and leaves the other fields at their defaults, so comparing a message
// with msg() also checks that nothing else was filled in.
Message msg(std::int64_t seq, std::string role, std::string text = {}) {
  Message m;
  m.seq = seq;
  m.role = std::move(role);
  m.text = std::move(text);
  return m;
}

// Seqs start at 1 and grow by step: numbered(3, 2) holds 1, 3 and 5. With the default step a
// message's seq is also its position counted from 1, which the expected values in the tables below
// rely on.
PageSource numbered(std::size_t n, std::int64_t step = 1) {
  PageSource s;
  for (std::size_t i = 0; i < n; ++i)
    s.messages.push_back(msg(1 + static_cast<std::int64_t>(i) * step, "user"));
  return s;
}

// Reduces a page to its seqs, so that one comparison covers count, content and order and a failure
// prints plain numbers.
std::vector<std::int64_t> seqs(const std::vector<Message>& ms) {
  std::vector<std::int64_t> out;
  for (const auto& m : ms) out.push_back(m.seq);
  return out;
}

// The before bound is exclusive. next is the seq of the page's first message while something older
// remains, and absent once the page reaches the start.
TEST(SessionPages, SliceRules) {
  struct Case {
    const char* name;
    std::size_t messages;
    std::optional<std::uint64_t> limit;
    std::optional<std::int64_t> before;
    std::size_t count;
    std::int64_t first;
    std::optional<std::int64_t> next;
  };
  // With 150 messages and no limit the page is 51 to 150, and next is 51 because 1 to 50 remain.
  // With 10 messages, limit 3 and before 6, the candidates are 1 to 5, the page is 3, 4, 5 and
  // next is 3. With limit 20, 20 messages leave no next, while 21 give 2 to 21 and next 2.
  const std::vector<Case> cases = {
      {"no limit: the 100 newest", 150, std::nullopt, std::nullopt, 100, 51, 51},
      {"limit 0 reads as 1", 150, 0, std::nullopt, 1, 150, 150},
      {"limit 1000 reads as 500", 600, 1000, std::nullopt, 500, 101, 101},
      {"before at the first seq", 10, 5, 1, 0, 0, std::nullopt},
      {"before below the first seq", 10, 5, -7, 0, 0, std::nullopt},
      {"before above the newest", 10, 4, 99, 4, 7, 7},
      {"before inside", 10, 3, 6, 3, 3, 3},
      {"exactly limit messages", 20, 20, std::nullopt, 20, 1, std::nullopt},
      {"one message more", 21, 20, std::nullopt, 20, 2, 2},
      {"empty session", 0, std::nullopt, std::nullopt, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = slice_page(numbered(c.messages), c.limit, c.before);
    // This has to be fatal: the check below calls front(), which is undefined on an empty vector.
    ASSERT_EQ(page.messages.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(page.messages.front().seq, c.first);
    }
    // Both sides are optionals, so a row with nullopt demands that the cursor is absent, not
    // merely zero.
    EXPECT_EQ(page.next_before, c.next);
    // numbered() leaves subagent_entries empty, so there is no history to carry along.
    EXPECT_TRUE(page.subagent_history.empty());
  }
  // No bound and a bound above the newest seq give the same page.
  auto a = slice_page(numbered(10), 4, 99), b = slice_page(numbered(10), 4, std::nullopt);
  // Both pages are 7 to 10.
  EXPECT_EQ(seqs(a.messages), seqs(b.messages));
}

// This rule differs from slice_page in two ways: a missing limit means the whole history instead
// of 100 messages, and a before outside 1 to N+1 is ignored instead of giving an empty page.
TEST(SessionPages, ApiViewRules) {
  struct Case {
    const char* name;
    std::size_t messages;
    std::optional<std::uint64_t> limit;
    std::optional<std::int64_t> before;
    std::vector<std::int64_t> seqs;
    std::optional<std::int64_t> next;
  };
  // With 5 messages, limit 2 and before 4, the candidates are 1 to 3, so the page is 2, 3 and next
  // is 2. With before 3 the page is 1, 2 and nothing older remains. Before 1 is a real bound and
  // gives an empty page, whereas 0, -3 and 60 give the newest message. The UINT64_MAX row would
  // catch limit arithmetic that wraps or turns negative.
  const std::vector<Case> cases = {
      {"no limit: the whole history", 5, std::nullopt, std::nullopt, {1, 2, 3, 4, 5}, std::nullopt},
      {"limit 2", 5, 2, std::nullopt, {4, 5}, 4},
      {"limit 0 reads as 1", 5, 0, std::nullopt, {5}, 5},
      {"before 4", 5, 2, 4, {2, 3}, 2},
      {"before 3 reaches the start", 5, 2, 3, {1, 2}, std::nullopt},
      {"before N+1", 5, 1, 6, {5}, 5},
      {"before beyond N+1 is no bound", 5, 1, 60, {5}, 5},
      {"before 0 is no bound", 5, 1, 0, {5}, 5},
      {"negative before is no bound", 5, 1, -3, {5}, 5},
      {"before 1: nothing older", 5, 3, 1, {}, std::nullopt},
      {"huge limit", 5, UINT64_MAX, std::nullopt, {1, 2, 3, 4, 5}, std::nullopt},
      {"no history", 0, std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = api_history_page(numbered(c.messages).messages, c.limit, c.before);
    EXPECT_EQ(seqs(page.messages), c.seqs);
    EXPECT_EQ(page.next_before, c.next);
  }
}

// Following nextBefore from the newest page returns every message exactly once, in order.
TEST(SessionPages, FollowingNextBeforeVisitsEveryMessageOnce) {
  // The seed is fixed and the standard defines the output of mt19937, so each run tests the same
  // 300 combinations and a failure can be repeated.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    // From 0 to 259 messages, so empty sessions and sessions shorter than one page occur as well.
    const std::size_t n = rng() % 260;
    const std::uint64_t limit = rng() % 12;  // 0 included
    // Steps of 1 to 3 leave gaps between seqs (1, 4, 7 for step 3), which would expose a
    // slice_page that takes the cursor for an index.
    const std::int64_t step = 1 + static_cast<std::int64_t>(rng() % 3);
    for (bool api : {false, true}) {
      SCOPED_TRACE(fmt::format("n={} limit={} step={} api={}", n, limit, step, api));
      // The api view is tested with seqs 1 to N without gaps, as its before is checked against the
      // range 1 to N+1.
      PageSource s = numbered(n, api ? 1 : step);
      std::vector<std::int64_t> seen;
      std::optional<std::int64_t> before;
      // The smallest page holds one message, so n pages are enough. The bound ends a walk whose
      // cursor stops moving, and the comparison after the loop then fails instead of the test
      // hanging.
      for (std::size_t pages = 0; pages <= n + 1; ++pages) {
        auto page = api ? api_history_page(s.messages, limit, before) : slice_page(s, limit, before);
        auto got = seqs(page.messages);
        // Pages arrive newest first but are ordered inside, so each goes in front of what was
        // collected. Five messages with limit 2 arrive as {4, 5}, {2, 3}, {1} and end up as 1 to
        // 5.
        seen.insert(seen.begin(), got.begin(), got.end());
        if (!page.next_before) break;
        // An empty page with a cursor would promise older messages without making any progress.
        ASSERT_FALSE(got.empty());
        before = page.next_before;
      }
      EXPECT_EQ(seen, seqs(s.messages));
    }
  }
}

Message tool(std::int64_t seq, std::string text) { return msg(seq, "tool", std::move(text)); }

// The history sent with a page covers the sub-agent activity before the page's first message. The
// cases differ in where that activity lies relative to the turn in which the page starts.
TEST(SessionPages, SubagentHistoryBeforeThePage) {
  // Turn 1 ran a task; turn 2 (from index 3) did not.
  PageSource s;
  s.messages = {msg(1, "user", "first"),  tool(2, "Task · plan"),   msg(3, "assistant", "ok"),
                msg(4, "user", "second"), msg(5, "assistant", "a"), msg(6, "assistant", "b"),
                msg(7, "assistant", "c")};
  // The entries are derived from the finished message list, so the grouping has to run after the
  // messages are assigned and again if they change.
  s.subagent_entries = group_subagent_runs(s.messages);
  // The page starts at index 5, inside turn 2: turn 2's user message comes as a placeholder.
  auto page = slice_page(s, 2, std::nullopt);
  // Limit 2 of seven messages gives 6 and 7, so the page starts two messages after turn 2's user
  // message, seq 4.
  ASSERT_EQ(seqs(page.messages), (std::vector<std::int64_t>{6, 7}));
  // Seqs 1 to 3 are turn 1's question, its task and the reply after it. Seq 4 is there although
  // turn 2 ran no task, so the reader can tell where the new turn begins. Seq 5 lies before the
  // page too but belongs to no activity, so it is left out.
  EXPECT_EQ(seqs(page.subagent_history), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // The placeholder is the reduced copy made with false, so the question's text "second" is not
  // expected in it.
  EXPECT_EQ(page.subagent_history.back(), subagent_copy(s.messages[3], false));

  // When the page's turn had its own activity before the page, its user message already came
  // with it and is not added again.
  PageSource t;
  t.messages = {msg(1, "user", "first"), msg(2, "assistant", "x"), msg(3, "user", "second"),
                tool(4, "Task · plan"),  msg(5, "assistant", "a"), msg(6, "assistant", "b"),
                msg(7, "assistant", "c")};
  // Here the task belongs to turn 2, so the group is seqs 3 to 5 and turn 1 adds nothing.
  t.subagent_entries = group_subagent_runs(t.messages);
  auto page2 = slice_page(t, 1, std::nullopt);
  // The page is seq 7 alone. Seq 3 must appear once: adding the placeholder on top of the group
  // would give 3 twice.
  EXPECT_EQ(seqs(page2.subagent_history), (std::vector<std::int64_t>{3, 4, 5}));

  // A page before any activity carries none.
  auto page3 = slice_page(t, 1, 4);
  // Before 4 excludes the task itself, so the page is the user message that precedes it.
  EXPECT_EQ(seqs(page3.messages), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(page3.subagent_history.empty());
}

// Golden files: each holds the messages and the entries they group into; QUILM_REGENERATE=1
// rewrites the entries.
TEST(SessionPages, SubagentGroupingGoldenFiles) {
  // The test needs QUILM_TEST_DATA in its environment, pointing at the test data root.
  const stdfs::path dir = stdfs::path(std::getenv("QUILM_TEST_DATA")) / "history" / "subagent_runs";
  // Counted so that an empty directory cannot pass as a success; see the check after the loop.
  std::size_t files = 0;
  for (const auto& f : stdfs::directory_iterator(dir)) {
    if (f.path().extension() != ".json") continue;
    ++files;
    SCOPED_TRACE(f.path().filename().string());
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto doc = json::parse(text);
    ASSERT_TRUE(doc) << doc.error();
    std::vector<Message> messages;
    for (const Json& m : doc->at("messages")) {
      // Each message is turned back into text and read by the typed reader, so a golden file with
      // a malformed message fails here and not as a puzzling grouping difference.
      auto parsed = json::read_text<Message>(m.dump());
      ASSERT_TRUE(parsed) << parsed.error();
      messages.push_back(std::move(*parsed));
    }
    Json got = Json::array();
    // An anchor of kAfterLast is written as the word "last", which keeps the golden files
    // independent of the constant's numeric value.
    for (const SubagentEntry& e : group_subagent_runs(messages))
      got.push_back(
          Json::object({{"anchor", e.anchor == SubagentEntry::kAfterLast ? Json("last") : Json(e.anchor)},
                        {"message", Json(e.message)}}));
    // Regenerating replaces the entries and keeps the messages, then skips the comparison, so such
    // a run shows nothing about correctness. Check the resulting diff by hand.
    if (quilm::testing::regenerate_golden()) {
      (*doc)["entries"] = got;
      std::ofstream(f.path()) << doc->dump(2) << "\n";
      continue;
    }
    EXPECT_EQ(got, doc->at("entries")) << got.dump(2);
  }
  // Raise this minimum when golden files are added, so that losing one is noticed.
  EXPECT_GE(files, 4u);
}

// subagent_copy has two strengths: true keeps the arguments and a trimmed result, false keeps
// little more than the message's place and role.
TEST(SessionPages, ReducedCopiesAndWeights) {
  Message m = tool(9, "Task · x");
  m.ts = "2025";
  m.model = "m";
  m.args = Json::object({{"a", 1}});
  m.result = Json::object({{"details", Json::object({{"jobs", 2}})}, {"other", "dropped"}});
  m.images = {"img"};
  Message full = subagent_copy(m, true);
  // Of an object result the details member survives and its sibling "other" is dropped.
  EXPECT_EQ(full.result, Json::object({{"details", Json::object({{"jobs", 2}})}}));
  EXPECT_EQ(full.args, m.args);
  EXPECT_FALSE(full.ts);
  EXPECT_FALSE(full.model);
  EXPECT_TRUE(full.images.empty());
  m.result = Json("plain");
  // A result that is not an object shrinks to true: that there was a result is kept, its content
  // is not.
  EXPECT_EQ(subagent_copy(m, true).result, Json(true));
  // With false the text, arguments and result are gone too, leaving seq 9 and the role.
  EXPECT_EQ(subagent_copy(m, false), msg(9, "tool"));

  // "ab" + [1, "x"] + {"k": null}: 2; 8+32 + 1+32; 1 + 8 + 32.
  EXPECT_EQ(json_approx_size(Json("ab")), 2u);
  // A number weighs 8, a string its length, and each element adds 32: 40 for the 1 and 33 for "x"
  // make 73. In the object below, the key's length 1, the null's 8 and the 32 make 41.
  EXPECT_EQ(json_approx_size(Json::array({1, "x"})), 73u);
  EXPECT_EQ(json_approx_size(Json::object({{"k", nullptr}})), 41u);
  EXPECT_EQ(msg(1, "user", "hello").approx_size(), 133u);
}

// ---- against the index and files ----

class PagesTest : public history::testing::HistoryTest {
 protected:
  // A Claude transcript of `n` user/assistant messages ("m1", "m2", …), then an assistant reply.
  stdfs::path transcript(std::string name, std::size_t n, std::string_view reply = {}) {
    // The path depends on the name alone, so a second call with the same name overwrites the file.
    // The cache tests use this to change an indexed transcript.
    stdfs::path p = home_path() / "t" / (name + ".jsonl");
    std::string text;
    for (std::size_t i = 1; i <= n; ++i) {
      // Odd messages are the user's with content as a plain string, even ones the assistant's with
      // a list of text blocks, so both shapes are parsed. Doubled braces are literal braces to
      // fmt.
      if (i % 2)
        text += fmt::format(R"({{"type":"user","message":{{"content":"m{}"}}}})", i) + "\n";
      else
        text += fmt::format(
                    R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"m{}"}}]}}}})", i) +
                "\n";
    }
    // The reply is serialised through Json because it may hold quotes, as the internal frames
    // below do. An empty reply adds no line.
    if (!reply.empty())
      text += Json::object(
                  {{"type", "assistant"},
                   {"message",
                    Json::object({{"content", Json::array({Json::object(
                                                  {{"type", "text"}, {"text", std::string(reply)}})})}})}})
                  .dump() +
              "\n";
    write(p, text);
    return p;
  }
  // Asks for the newest page; a test that follows a cursor calls load_session_page itself.
  Result<SessionPage> page(std::string engine, std::string id,
                           std::optional<std::uint64_t> limit = std::nullopt,
                           std::optional<bool> force = std::nullopt) {
    return load_session_page(services, std::move(engine), std::move(id), limit, std::nullopt, force);
  }
};

TEST_F(PagesTest, LocalPagesComeFromTheIndexedFile) {
  auto file = transcript("s1", 150);
  insert_session("claude", "s1", "/w", file.string());
  auto first = page("claude", "s1");
  ASSERT_TRUE(first) << first.error();
  // No limit means 100, so the 150 messages split into 51 to 150 here and 1 to 50 on the older
  // page.
  ASSERT_EQ(first->messages.size(), 100u);
  EXPECT_EQ(first->messages.back().text, "m150");
  ASSERT_TRUE(first->next_before);
  auto older = load_session_page(services, "claude", "s1", std::nullopt, first->next_before, std::nullopt);
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(older->messages.size(), 50u);
  EXPECT_FALSE(older->next_before);

  // An id that is not in the index fails with its engine and id in the message. Below, an indexed
  // session whose file does not exist fails as well.
  auto missing = page("claude", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "session not found: claude/nope");

  insert_session("claude", "gone", "/w", (home_path() / "gone.jsonl").string());
  EXPECT_FALSE(page("claude", "gone"));
}

TEST_F(PagesTest, ApiHistoryView) {
  // The path comes from the engine's own function, so the file lies where the reader looks for it.
  auto path = engine::openai_api::api_history_path("conv-1");
  ASSERT_TRUE(path);
  // Seven entries that cover a system message, a user text with an internal tail, an assistant
  // entry with blank text and three calls, results out of order, and one result for an unknown
  // call. The backslashes sit in a raw string and are JSON escapes.
  write(*path, R"([
    {"role":"system","content":"sys"},
    {"role":"user","content":"hello\n\n[QUILM internal system-tail]\nrules"},
    {"role":"assistant","content":"  ","tool_calls":[
      {"id":"c1","function":{"name":"Bash","arguments":"{\"cmd\":\"ls\"}"}},
      {"id":"c2","function":{"arguments":"not json"}},
      {"id":"c3","function":{"name":"Read"}}]},
    {"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}"},
    {"role":"tool","tool_call_id":"zz","content":"plain text"},
    {"role":"assistant","content":"done"},
    {"role":"tool","tool_call_id":"c3","content":"read"}
  ])");
  // No session was inserted: an api conversation is found by its id without an index row.
  auto got = page("api", "conv-1");
  ASSERT_TRUE(got) << got.error();
  const auto& ms = got->messages;
  // The system entry and the blank assistant text produce no message. What remains is the
  // question, the three results, the answer "done" and call c2, which got no result.
  ASSERT_EQ(ms.size(), 6u);
  // The text is cut before the internal tail, including the blank line in front of it.
  EXPECT_EQ(ms[0], api_history_message(1, "user", "hello", std::nullopt, std::nullopt));
  // A call appears where its result stands, not where it was announced. The argument string is
  // parsed into an object, and a result that is itself JSON is kept as such; plain text is wrapped
  // as output, as in the next message.
  EXPECT_EQ(ms[1], api_history_message(2, "tool", "Bash", Json::object({{"cmd", "ls"}}),
                                       Json::object({{"ok", true}})));
  // A result whose call was never announced.
  EXPECT_EQ(ms[2],
            api_history_message(3, "tool", "tool", Json::object(), Json::object({{"output", "plain text"}})));
  EXPECT_EQ(ms[3], api_history_message(4, "assistant", "done", std::nullopt, std::nullopt));
  // c3 has no arguments, which reads as an empty object. Its result comes after "done", and so
  // does the message.
  EXPECT_EQ(ms[4],
            api_history_message(5, "tool", "Read", Json::object(), Json::object({{"output", "read"}})));
  // A call without a result comes after all others, without a result.
  EXPECT_EQ(ms[5], api_history_message(6, "tool", "tool", Json::object(), std::nullopt));
  EXPECT_FALSE(got->next_before);

  // A conversation without a file is an empty page, whereas an unknown claude session is an error.
  auto none = page("api", "never-written");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->messages.empty());
  EXPECT_FALSE(none->next_before);
}

TEST_F(PagesTest, CacheKeysAndReplacement) {
  PageCache& cache = *services.page_cache;
  auto file = transcript("s1", 4);
  insert_session("claude", "s1", "/w", file.string());
  auto a = build_page_source(cache, "claude", file.string(), {}, "", false);
  auto b = build_page_source(cache, "claude", file.string(), {}, "", false);
  ASSERT_TRUE(a && b);
  // Compares addresses, which proves that the second call did not parse again; equal content would
  // not.
  EXPECT_EQ(a->get(), b->get());  // unchanged key: the same shared source
  EXPECT_GT((*a)->approx_bytes, 0u);

  // forceReload parses again and replaces the entry.
  auto forced = build_page_source(cache, "claude", file.string(), {}, "", true);
  ASSERT_TRUE(forced);
  // The first source is still held by a, so the new one cannot have landed at the same address by
  // chance.
  EXPECT_NE(forced->get(), a->get());
  EXPECT_EQ(build_page_source(cache, "claude", file.string(), {}, "", false)->get(), forced->get());
  EXPECT_EQ(cache.entries(), 1u);

  // A grown file: a new source, the old entry gone.
  transcript("s1", 6);
  // The key changes because the file grew by two messages. One entry per file remains, which the
  // count below confirms.
  auto grown = build_page_source(cache, "claude", file.string(), {}, "", false);
  ASSERT_TRUE(grown);
  EXPECT_EQ((*grown)->messages.size(), 6u);
  EXPECT_EQ(cache.entries(), 1u);
  // bytes() is compared with the weights of the entries added up afresh, so a replacement that
  // forgets to subtract the old weight shows here.
  EXPECT_EQ(cache.bytes(), cache.weight_of_entries());

  // A new frame signature: a new source that leaves the frame out.
  const std::string frame = R"(<QUILM_INTERNAL_NOTE>{"x":1}</QUILM_INTERNAL_NOTE>)";
  transcript("s1", 6, "before " + frame + " after");
  auto with = build_page_source(cache, "claude", file.string(), {}, "", false);
  ASSERT_TRUE(with);
  // Without an accepted hash the frame is ordinary text and stays in the message.
  EXPECT_NE((*with)->messages.back().text.find("QUILM_INTERNAL"), std::string::npos);
  // The hash covers the whole frame, tags included; hashing the payload alone would not match.
  const std::string hash = ids::sha256_hex(frame);
  // The file is unchanged, so the signature alone tells this key from the previous one. Hashes and
  // signature must be passed together, or a source filtered by other hashes could be returned.
  auto without =
      build_page_source(cache, "claude", file.string(), {hash}, db::accepted_frames_signature({hash}), false);
  ASSERT_TRUE(without);
  EXPECT_NE(without->get(), with->get());
  EXPECT_EQ((*without)->messages.back().text.find("QUILM_INTERNAL"), std::string::npos);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.bytes(), cache.weight_of_entries());
}

TEST_F(PagesTest, CacheBounds) {
  PageCache& cache = *services.page_cache;
  std::vector<stdfs::path> files;
  // 33 files are one more than the cache holds, so the last round has to evict.
  for (int i = 0; i < 33; ++i) {
    files.push_back(transcript(fmt::format("s{}", i), 3));
    ASSERT_TRUE(build_page_source(cache, "claude", files.back().string(), {}, "", false));
    EXPECT_LE(cache.entries(), PageCache::kMaxEntries);
    EXPECT_EQ(cache.bytes(), cache.weight_of_entries());
  }
  EXPECT_EQ(cache.entries(), 32u);  // the 33rd evicted one

  // A source heavier than the cache is returned uncached, and drops older entries of its file.
  auto big = std::make_shared<PageSource>();
  // The weight is set by hand, so the limit is tested without building a source that large.
  big->approx_bytes = PageCache::kMaxBytes + 1;
  // The key names the file stored last, which is still cached, but with another stamp and
  // signature. The refused store therefore removes that file's entry, and 32 becomes 31.
  PageCacheKey key{files[32].string(), 1, 2, "other"};
  // Passing the current generation leaves the weight as the reason for not caching.
  auto stored = cache.store(key, big, cache.generation());
  EXPECT_FALSE(stored.cached);
  EXPECT_EQ(stored.source.get(), big.get());
  EXPECT_EQ(cache.entries(), 31u);
  EXPECT_FALSE(cache.find(key));
  EXPECT_EQ(cache.bytes(), cache.weight_of_entries());

  // A file without a stamp is parsed, never cached.
  auto nothing = build_page_source(cache, "claude", (home_path() / "none.jsonl").string(), {}, "", false);
  EXPECT_EQ(cache.entries(), 31u);
  (void)nothing;
}

TEST_F(PagesTest, InvalidationDuringAParseKeepsItsResultOut) {
  PageCache& cache = *services.page_cache;
  auto file = transcript("s1", 4);
  // The hook runs after the parse and before the result is stored, so the invalidation lands in
  // exactly that gap without relying on thread timing.
  cache.after_parse_hook = [&] { invalidate_page_cache(cache, file.string()); };
  auto held = build_page_source(cache, "claude", file.string(), {}, "", false);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ((*held)->messages.size(), 4u);  // the caller still gets its parse
  // Storing the result would bring back content that was declared outdated while it was being
  // parsed.
  EXPECT_EQ(cache.entries(), 0u);
  // Without this reset the next build would be invalidated in the same way and the count could not
  // reach 1.
  cache.after_parse_hook = nullptr;
  ASSERT_TRUE(build_page_source(cache, "claude", file.string(), {}, "", false));
  EXPECT_EQ(cache.entries(), 1u);
  // The path is spelled with an extra "." on purpose: invalidation must find the entry under
  // another spelling of the same file.
  invalidate_page_cache(cache, (home_path() / "t" / "." / "s1.jsonl").string());
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// ---- accepted frames ----

TEST(AcceptedFrames, Targets) {
  struct Case {
    std::string engine, session;
    std::string error;  // empty: accepted
  };
  // Both values are trimmed before they are checked: 128 characters are accepted and 129 are not,
  // and an id of spaces counts as empty. The engine is matched with its case and reported trimmed,
  // so " Claude\t" is refused as "Claude".
  const std::vector<Case> cases = {
      {" api ", " s1 ", ""},
      {"hermes", std::string(128, 'x'), ""},
      {"hermes", std::string(129, 'x'), "session id is empty or longer than a native id"},
      {"api", "   ", "session id is empty or longer than a native id"},
      {"claude", "s1", "unknown engine: claude"},
      {" Claude\t", "s1", "unknown engine: Claude"},
  };
  for (const auto& c : cases) {
    auto r = validate_frame_target(c.engine, c.session);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.engine;
      EXPECT_EQ(r->first, text::trim(c.engine));
    } else {
      ASSERT_FALSE(r) << c.engine;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

class FramesTest : public history::testing::HistoryTest {
 protected:
  const std::string frame = R"(<QUILM_INTERNAL_PLAN>{"step":1}</QUILM_INTERNAL_PLAN>)";
  std::int64_t frames(std::string_view id) {
    return scalar("SELECT COUNT(*) FROM accepted_internal_frames WHERE engine='api' AND session_id=?1", id);
  }
  // Counts the session's search state rows. Zero means that the state was reset.
  std::int64_t stamps(std::string_view id) {
    return scalar("SELECT COUNT(*) FROM fts_state WHERE engine='api' AND session_id=?1", id);
  }
  // Puts search state in place, so that a later stamps() shows whether a call reset it. REPLACE
  // allows it to be called again for the same session.
  void stamp(std::string_view id) {
    sql("INSERT OR REPLACE INTO fts_state(engine, session_id, file_size, file_mtime_ms, version, indexed_at) "
        "VALUES('api', ?1, 1, 1, '1', 1)",
        id);
  }
  // Direct rows, as many as asked.
  void fill(std::string_view id, int n, int from = 0) {
    // The numbers run from `from` to from + n - 1, each padded to 64 digits, the length of a
    // SHA-256 in hex. Inserting directly skips store_accepted_frame with its capacity check and
    // reset.
    sql("WITH RECURSIVE c(i) AS (SELECT ?2 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < ?3) "
        "INSERT INTO accepted_internal_frames(engine, session_id, frame_hash, workspace_path) "
        "SELECT 'api', ?1, printf('%064d', i), '' FROM c",
        id, from, from + n);
  }
};

TEST_F(FramesTest, StoringAndItsEffects) {
  insert_session("api", "s1", "/w", "/nowhere.json");
  stamp("s1");
  // A new frame for an indexed session: stored, search state reset, a scan wanted.
  auto first = store_accepted_frame(*db, "api", "s1", ids::sha256_hex(frame), "/w");
  ASSERT_TRUE(first) << first.error();
  // The returned flag says whether a scan is wanted, not whether the frame was stored; the loose
  // session below stores its frame and still answers false.
  EXPECT_TRUE(*first);
  EXPECT_EQ(frames("s1"), 1);
  EXPECT_EQ(stamps("s1"), 0);

  // The same frame again: nothing stored, nothing reset, no scan.
  stamp("s1");
  // The state was stamped again just before, so finding it intact afterwards shows that a repeated
  // frame leaves it alone.
  auto again = store_accepted_frame(*db, "api", "s1", ids::sha256_hex(frame), "/w");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(stamps("s1"), 1);

  // A session not in the index (so without search state either): stored, but no scan.
  auto loose = store_accepted_frame(*db, "api", "loose", ids::sha256_hex(frame), "");
  ASSERT_TRUE(loose);
  EXPECT_FALSE(*loose);
  EXPECT_EQ(frames("loose"), 1);

  // Through the command: the frame text must be one complete frame with a JSON payload.
  auto bad =
      record_accepted_internal_frame(services, "api", "s1", "<QUILM_INTERNAL_X>nope</QUILM_INTERNAL_X>", "");
  // The tags are well formed but the payload "nope" is not JSON, so the whole frame is refused.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "frame is not one complete internal frame with a JSON payload");
  auto refused = record_accepted_internal_frame(services, "claude", "s1", frame, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown engine: claude");
  // Engine, session id and workspace path are trimmed before storing. The query below finds its
  // row under 'fresh' only if the id was trimmed too.
  auto ok = record_accepted_internal_frame(services, " api ", " fresh ", frame, "  /w  ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(
      scalar<std::string>("SELECT workspace_path FROM accepted_internal_frames WHERE session_id='fresh'"),
      "/w");
}

TEST_F(FramesTest, Capacity) {
  insert_session("api", "full", "/w", "/nowhere.json");
  // One short of the session limit of 5000, so the next store is the last that fits.
  fill("full", 4999);
  auto last = store_accepted_frame(*db, "api", "full", ids::sha256_hex("the 5000th"), "");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(frames("full"), 5000);
  // Stamped again so that the final check can show that a refused call does not reset the search
  // state.
  stamp("full");
  // Any further call fails, even for a frame already stored, and writes nothing.
  for (std::string hash : {ids::sha256_hex("one more"), ids::sha256_hex("the 5000th")}) {
    // The second hash is already in the table. It is refused as well, so capacity is checked
    // before duplicates.
    auto over = store_accepted_frame(*db, "api", "full", hash, "");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "accepted-frame table is at capacity for api/full");
  }
  EXPECT_EQ(frames("full"), 5000);
  EXPECT_EQ(stamps("full"), 1);

  // The table as a whole holds 100000.
  for (int i = 0; i < 19; ++i) fill(fmt::format("bulk{}", i), 5000, 100000 * (i + 1));
  // 5000 rows of "full" and 19 sessions of 5000 make 100000. None of them exceeds its own limit.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accepted_internal_frames"), 100000);
  // This session has no rows yet, so the refusal can come only from the table's total.
  auto total = store_accepted_frame(*db, "api", "other", ids::sha256_hex("x"), "");
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(), "accepted-frame table is at capacity for api/other");
  EXPECT_EQ(frames("other"), 0);
}

}  // namespace
}  // namespace quilm::history::reader

// The transcript line readers: which lines become events, with which keys and counts, and what the
// Codex and Pi states carry from one scan to the next.
#include "usage/parsers.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "core/json.h"

namespace quilm::usage_stats {
namespace {

// One parser reads the lines in order, so what an earlier line sets is still in force for the
// later ones. A line may add no event, so positions in the result count events and not lines.
std::vector<UsageEvent> feed(LineParser& p, const std::vector<std::string>& lines) {
  std::vector<UsageEvent> out;
  for (const auto& l : lines) p.feed(l, out);
  return out;
}

// Builds a complete assistant line and then applies extra to it as a JSON merge patch. A null in
// the patch removes the member and nested objects are merged, so {"message":{"id":null}} drops the
// id but keeps the model and the usage. The patch text must be valid JSON, because the parse
// result is dereferenced unchecked.
std::string claude_line(const Json& usage, std::string extra = "") {
  Json j = {{"type", "assistant"},
            {"timestamp", "2025-01-02T03:04:05.678Z"},
            {"cwd", "/work/p"},
            {"sessionId", "s1"},
            {"requestId", "req_1"},
            {"uuid", "u1"},
            {"message", {{"id", "msg_1"}, {"model", "claude-sonnet-4-5"}, {"usage", usage}}}};
  if (!extra.empty()) j.merge_patch(*json::parse(extra));
  return json::dump(j);
}

TEST(PreFilter, FindsWhatMemmemFinds) {
  // Texts of a few letters make partial matches common; every needle length and every place of
  // the match relative to the 16-byte steps and to the end of the text come up.
  std::mt19937 rng(7);
  auto text = [&](size_t n) {
    // The six letters are those of the quoted word, whose closing quote is the same character as
    // its opening one, so random text often holds long beginnings of the needle.
    std::string s(n, ' ');
    for (auto& c : s) c = "\"usage"[rng() % 6];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    // Two rounds in three take a beginning of the quoted word, 1 to 7 characters long; the third
    // takes 1 to 9 random letters. The text has 0 to 79 characters, so it can also be shorter than
    // the needle.
    const std::string needle =
        round % 3 ? std::string("\"usage\"").substr(0, 1 + round % 7) : text(1 + rng() % 9);
    const std::string hay = text(rng() % 80);
    const bool want = memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
    ASSERT_EQ(contains_text(hay, needle), want) << "[" << hay << "] [" << needle << "]";
  }
  const std::string needle = "\"usage\"";
  // Lengths 7 to 69 with each possible start put the match across the 16-byte borders and flush
  // with the end of the text.
  for (size_t n = needle.size(); n < 70; ++n)
    for (size_t at = 0; at + needle.size() <= n; ++at) {
      std::string hay(n, 'x');
      hay.replace(at, needle.size(), needle);
      ASSERT_TRUE(contains_text(hay, needle)) << n << " " << at;
      // Spoiling the last character leaves a match of six characters out of seven. A search that
      // skips the final comparison, or reads past the end of the text, would still report it.
      hay[at + needle.size() - 1] = 'x';
      ASSERT_FALSE(contains_text(hay, needle)) << n << " " << at;
    }
  EXPECT_TRUE(contains_text("abc", ""));
  EXPECT_FALSE(contains_text("", "a"));
}

TEST(ClaudeLines, WhichLinesCountAndTheirKeys) {
  LineageMap lineage;
  const Json usage = {{"input_tokens", 10},
                      {"output_tokens", 20},
                      {"cache_read_input_tokens", 30},
                      {"cache_creation_input_tokens", 40}};
  struct Case {
    std::string line;
    std::optional<std::string> key;
    const char* why;
  };
  // The key uses the message id plus the request id, leaves the last part empty when there is no
  // request id, and turns to the line's uuid when there is no message id. With neither id there is
  // nothing to key by, so no event is made. A missing type is accepted, while a different type is
  // not.
  const Case cases[] = {
      {claude_line(usage), "claude:msg_1:req_1", "an assistant response"},
      {claude_line(usage, R"({"requestId":null})"), "claude:msg_1:", "no request id"},
      {claude_line(usage, R"({"message":{"id":null}})"), "claude:uuid:u1", "no message id"},
      {claude_line(usage, R"({"message":{"id":null},"uuid":null})"), std::nullopt, "neither id"},
      {claude_line(usage, R"({"type":"user"})"), std::nullopt, "a user line"},
      {claude_line(usage, R"({"message":{"model":"<synthetic>"}})"), std::nullopt, "synthetic"},
      {claude_line(Json::object()), std::nullopt, "all counts zero"},
      {claude_line(usage, R"({"timestamp":"yesterday"})"), std::nullopt, "bad time"},
      {claude_line(usage, R"({"type":null})"), "claude:msg_1:req_1", "no type at all"},
      {R"({"type":"assistant","note":"no usage here"})", std::nullopt, "pre-filter"},
      {R"({"usage": broken)", std::nullopt, "not JSON"},
  };
  for (const auto& c : cases) {
    // Each case gets a new parser, so no case can depend on what an earlier one left behind.
    auto p = make_parser(SourceKind::claude, std::nullopt, "x.jsonl", lineage);
    auto ev = feed(*p, {c.line});
    if (!c.key) {
      EXPECT_TRUE(ev.empty()) << c.why;
      continue;
    }
    ASSERT_EQ(ev.size(), 1u) << c.why;
    EXPECT_EQ(ev[0].key, *c.key) << c.why;
  }
  auto p = make_parser(SourceKind::claude, std::nullopt, "x.jsonl", lineage);
  auto ev = feed(*p, {claude_line(usage)});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ts_ms, 1735787045678);
  // The fields stand in the order input, output, cache read, cache creation, reasoning; the
  // distinct values 10 to 40 would show two of them swapped.
  EXPECT_EQ(ev[0].usage, (TokenUsage{10, 20, 30, 40, 0}));
  EXPECT_EQ(ev[0].project, "/work/p");
  EXPECT_EQ(ev[0].session_id, "s1");
  // Claude lines stand on their own, so this parser has no state to save between scans.
  EXPECT_EQ(p->state_text(), std::nullopt);
}

TEST(ClaudeLines, CountsAreFlooredPositiveNumbersOnly) {
  LineageMap lineage;
  struct Case {
    Json v;
    int64_t want;
  };
  // A value that can't be used becomes 0 and does not drop the line. 12.7 is cut to 12, the string
  // "12" is not converted, and 1e10 still counts while 2e10 is taken as nonsense.
  const Case cases[] = {{12.7, 12}, {-5, 0}, {2e10, 0}, {"12", 0}, {1e10, 10000000000}, {nullptr, 0}};
  for (const auto& c : cases) {
    auto p = make_parser(SourceKind::claude, std::nullopt, "x.jsonl", lineage);
    // The one output token keeps the sum above zero. Without it, the cases that read as 0 would
    // give an all-zero line and no event to look at.
    auto ev = feed(*p, {claude_line({{"input_tokens", c.v}, {"output_tokens", 1}})});
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].usage.input, c.want) << json::dump(c.v);
  }
}

// A null total or last is left out of info altogether, so a test can build a line with either one,
// both or neither.
std::string tc(const Json& total, const Json& last = nullptr, const char* ts = "2025-01-01T00:00:01Z") {
  Json info = Json::object();
  if (!total.is_null()) info["total_token_usage"] = total;
  if (!last.is_null()) info["last_token_usage"] = last;
  return json::dump(
      Json{{"type", "event_msg"}, {"timestamp", ts}, {"payload", {{"type", "token_count"}, {"info", info}}}});
}
// Cached tokens are part of the input and reasoning tokens part of the output, so neither is added
// to the total: tot(100, 40, 10, 2) has a total of 110.
Json tot(int in, int cached, int out, int reasoning) {
  return {{"input_tokens", in},
          {"cached_input_tokens", cached},
          {"output_tokens", out},
          {"reasoning_output_tokens", reasoning},
          {"total_tokens", in + out}};
}
const char* kMeta =
    R"({"type":"session_meta","timestamp":"2025-01-01T00:00:00Z","payload":{"id":"sess-a","cwd":"/repo","model":"gpt-5"}})";

TEST(CodexLines, CumulativeTotalsBecomeDeltasAndRepeatsCountOnce) {
  LineageMap lineage;
  auto p = make_parser(SourceKind::codex, std::nullopt, "rollout-x.jsonl", lineage);
  // The first total gives 100 - 40 = 60 uncached input, and its repeat gives nothing. The step to
  // 150/40/30/50 adds 50 input and 20 output, with 48 reasoning tokens cut to those 20. The last
  // line brings its own last_token_usage of 7/1/3/9, which gives 6 input, 1 cached, 3 output and
  // reasoning cut from 9 to 3.
  auto ev = feed(*p, {kMeta, tc(tot(100, 40, 10, 2)), tc(tot(100, 40, 10, 2)), tc(tot(150, 40, 30, 50)),
                      tc(tot(140, 40, 30, 50)), tc(tot(200, 60, 40, 5), tot(7, 1, 3, 9))});
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].usage, (TokenUsage{60, 10, 40, 0, 2})) << "the first total counts whole";
  EXPECT_EQ(ev[1].usage, (TokenUsage{50, 20, 0, 0, 20})) << "the delta, reasoning cut to output";
  // The total that went down gives zeros everywhere: no event.
  EXPECT_EQ(ev[2].usage, (TokenUsage{6, 3, 1, 0, 3})) << "last_token_usage wins over the delta";
  // The key holds the session's root and the raw running totals, input 100 and not the uncached
  // 60, so it does not depend on how the event's own counts were worked out.
  EXPECT_EQ(ev[0].key, "codex:tc:sess-a:100:40:0:10:2:110");
  EXPECT_EQ(ev[0].model, "gpt-5");
  EXPECT_EQ(ev[0].project, "/repo");
  EXPECT_EQ(ev[0].session_id, "sess-a");
}

TEST(CodexLines, CachedAboveInputAndTheRecordLineCountOnce) {
  LineageMap lineage;
  auto p = make_parser(SourceKind::codex, std::nullopt, "rollout-x.jsonl", lineage);
  // The record carries the same totals as the token_count line after it, and both stand for one
  // response. Cached 150 is above input 100, so the uncached input stops at 0 instead of going to
  // -50.
  std::string record =
      json::dump(Json{{"type", "token_usage_record"},
                      {"timestamp", "2025-01-01T00:00:02Z"},
                      {"payload", {{"response_id", "resp_9"}, {"usage", tot(100, 150, 10, 20)}}}});
  auto ev = feed(*p, {kMeta, record, tc(tot(100, 150, 10, 20)), tc(tot(300, 150, 20, 0))});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].key, "codex:resp:resp_9");
  EXPECT_EQ(ev[0].usage, (TokenUsage{0, 10, 150, 0, 10}));
  // 300 - 100 gives 200 input with no new cached tokens. Had the swallowed count not been
  // remembered, the last total would have counted whole, as 300 - 150 = 150.
  EXPECT_EQ(ev[1].usage.input, 200) << "the count after the record still moved last_total";
  auto state = codex_state_from_text(*p->state_text());
  // The count that the record had already covered is listed among the recent totals too, and by
  // arriving it cleared the pending mark.
  EXPECT_EQ(state.recent_totals.size(), 2u);
  EXPECT_FALSE(state.pending_record);
}

TEST(CodexLines, AForkKeysByItsRootAndKeepsItsOwnId) {
  LineageMap lineage;
  auto parent = make_parser(SourceKind::codex, std::nullopt, "rollout-a.jsonl", lineage);
  feed(*parent, {kMeta});
  // The fork shares the lineage map with its parent, and its header names the parent as the
  // session it came from.
  auto fork = make_parser(SourceKind::codex, std::nullopt, "rollout-b.jsonl", lineage);
  auto ev = feed(
      *fork,
      {R"({"type":"session_meta","timestamp":"2025-01-01T00:00:00Z","payload":{"id":"sess-b","forked_from_id":"sess-a"}})",
       tc(tot(100, 40, 10, 2))});
  ASSERT_EQ(ev.size(), 1u);
  // This is the key the parent's own file would give for the same totals, so a count present in
  // both files ends up under one key, while session_id still tells the two sessions apart.
  EXPECT_EQ(ev[0].key, "codex:tc:sess-a:100:40:0:10:2:110");
  EXPECT_EQ(ev[0].session_id, "sess-b");
  // The fork's header names no model, and the parent's gpt-5 is not taken over.
  EXPECT_EQ(ev[0].model, "unknown");
  EXPECT_EQ(lineage.at("sess-b"), "sess-a");
  // The parser also hands out the pair it found itself, apart from the shared map.
  auto pairs = fork->new_lineage();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "sess-b");
  EXPECT_EQ(pairs[0].second, "sess-a");
}

TEST(CodexLines, TheFileNameGivesTheSessionWhenNoMetaLineDoes) {
  EXPECT_EQ(codex_fallback_id("rollout-2025-01-01T00-00-00-0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4.jsonl"),
            "0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4");
  EXPECT_EQ(codex_fallback_id("rollout-0199A1B2-C3D4-E5F6-A7B8-C9D0E1F2A3B4.jsonl"),
            "0199A1B2-C3D4-E5F6-A7B8-C9D0E1F2A3B4");
  // This name has the right length and the right characters, but the first hyphen sits one place
  // late, in groups of 9 and 3, so the positions of the hyphens matter.
  EXPECT_EQ(codex_fallback_id("rollout-0199a1b2c-3d4-e5f6-a7b8-c9d0e1f2a3b4.jsonl"), std::nullopt);
  EXPECT_EQ(codex_fallback_id("rollout-short.jsonl"), std::nullopt);
  LineageMap lineage;
  auto p = make_parser(SourceKind::codex, std::nullopt, "rollout-0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4.jsonl",
                       lineage);
  auto ev = feed(*p, {tc(nullptr, tot(5, 0, 5, 0))});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].session_id, "0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4");
  // With no running total to build a key from, the key takes the session and the line's time;
  // 1735689601000 is 2025-01-01T00:00:01Z, the default of tc.
  EXPECT_EQ(ev[0].key, "codex:ts:0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4:1735689601000");
}

TEST(CodexLines, ModelReroutesAndTurnContextsMoveTheModel) {
  LineageMap lineage;
  auto p = make_parser(SourceKind::codex, std::nullopt, "rollout-x.jsonl", lineage);
  // Each event takes the model in force when its count is read: the turn context replaces the
  // header's model and folder, with the blanks around o3 trimmed, and the reroute then replaces
  // the model again. The totals rise between the counts so that the second one has a delta to
  // report.
  auto ev = feed(
      *p,
      {kMeta,
       R"({"type":"turn_context","timestamp":"2025-01-01T00:00:00Z","payload":{"model":" o3 ","cwd":"/other"}})",
       tc(tot(1, 0, 1, 0)),
       R"({"type":"event_msg","timestamp":"2025-01-01T00:00:00Z","payload":{"type":"model_rerouted","toModel":"gpt-5-mini"}})",
       tc(tot(2, 0, 2, 0))});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].model, "o3");
  EXPECT_EQ(ev[0].project, "/other");
  EXPECT_EQ(ev[1].model, "gpt-5-mini");
}

TEST(ParserStates, RoundTripAndABadTextStartsEmpty) {
  // cwd stays unset here, so the round trip covers a missing field next to the filled ones.
  CodexState c;
  c.session_id = "s";
  c.root_id = "r";
  c.model = "m";
  c.pending_record = true;
  c.recent_totals = {"1:2:3:4:5:6"};
  c.last_total = std::array<int64_t, 4>{1, 2, 3, 4};
  EXPECT_EQ(codex_state_from_text(codex_state_to_text(c)), c);
  // The exact text is compared: the order of the fields is fixed, and unset fields are written as
  // null or an empty list, not left out.
  EXPECT_EQ(
      codex_state_to_text(CodexState{}),
      R"({"session_id":null,"root_id":null,"cwd":null,"model":null,"pending_record":false,"recent_totals":[],"last_total":null})");
  // One bad field resets the whole state: two numbers where last_total needs four, or a number as
  // the session id, leave nothing half filled.
  for (const char* bad : {"", "{", "[]", R"({"last_total":[1,2]})", R"({"session_id":5})"})
    EXPECT_EQ(codex_state_from_text(bad), CodexState{}) << bad;
  PiState p{"s", "/c", true};
  EXPECT_EQ(pi_state_from_text(pi_state_to_text(p)), p);
  EXPECT_EQ(pi_state_from_text("nope"), PiState{});
}

// The message may carry its own time and response id, while the line around it has a fixed time
// and id to fall back on. A null ts or rid leaves that member out of the message.
std::string pi_msg(const Json& ts, const char* rid = "r1") {
  Json msg = {{"role", "assistant"},
              {"model", "m"},
              {"usage", {{"input", 3}, {"output", 4}, {"reasoningTokens", 9}}}};
  if (!ts.is_null()) msg["timestamp"] = ts;
  if (rid) msg["responseId"] = rid;
  return json::dump(
      Json{{"type", "message"}, {"id", "line-1"}, {"timestamp", "2025-01-01T00:00:00Z"}, {"message", msg}});
}

TEST(PiLines, TimesInSecondsOrMillisecondsAndTheSessionHeader) {
  LineageMap lineage;
  auto p = make_parser(SourceKind::omp, std::nullopt, "s.jsonl", lineage);
  // Six lines give four events, since neither session header makes one. The time is passed as
  // seconds, as milliseconds, as 0 and as text.
  auto ev = feed(*p, {R"({"type":"session","id":"pi-s","cwd":"/w","timestamp":"2025-01-01T00:00:00Z"})",
                      R"({"type":"session","id":"other","cwd":"/x"})", pi_msg(1735689600),
                      pi_msg(1735689600000), pi_msg(0, nullptr), pi_msg("2025-01-01T00:00:05Z")});
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].key, "omp:1735689600000:r1");
  // Both events are still returned: this parser does not drop repeats itself, and it is the equal
  // key that marks them as one.
  EXPECT_EQ(ev[1].key, ev[0].key) << "the same instant in seconds and milliseconds";
  EXPECT_EQ(ev[2].key, "omp:1735689600000:line-1")
      << "0 falls back to the line time, the line id to the response id";
  EXPECT_EQ(ev[3].ts_ms, 1735689605000);
  EXPECT_EQ(ev[0].engine, "omp");
  EXPECT_EQ(ev[0].session_id, "pi-s") << "a second header changes nothing";
  EXPECT_EQ(ev[0].project, "/w");
  // The 9 reasoning tokens are cut to the 4 output tokens they are part of.
  EXPECT_EQ(ev[0].usage, (TokenUsage{3, 4, 0, 0, 4}));

  // The state saved by the omp parser is read by a pi parser. It holds the session and folder but
  // no source, so the new parser's keys start with its own prefix.
  auto resumed = make_parser(SourceKind::pi, p->state_text(), "s.jsonl", lineage);
  auto later = feed(*resumed, {pi_msg(1735689700)});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].session_id, "pi-s") << "the saved state carries the header";
  EXPECT_EQ(later[0].key.rfind("pi:", 0), 0u);
}

}  // namespace
}  // namespace quilm::usage_stats

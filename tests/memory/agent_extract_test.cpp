// Agent-memory extraction against the scripted model server, reply parsing, the recall block, and
// consolidation with its background task.
#include "memory/agent_extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "child.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "memory/agent_consolidate.h"
#include "memory/agent_store.h"
#include "support.h"

namespace quilm::memory {
namespace {

using testing::base_env;
using testing::Child;
using testing::Home;
using testing::peers_dir;
namespace as = agent_store;
namespace ax = agent_extract;
namespace ac = agent_consolidate;

// The reply may be bare JSON, fenced or surrounded by prose; the object between its outer braces
// is what gets parsed. Only the shape is judged here: an ADD without content still counts as an
// action and is sorted out when the actions are applied.
TEST(AgentExtractReplies, ParsingTable) {
  struct {
    const char* reply;
    int actions;  // -1: error
    const char* error;
  } cases[] = {
      {"```json\n{\"actions\":[]}\n```", 0, ""},
      {"```\n{\"actions\":[{\"op\":\"ADD\"}]}\n``````", 1, ""},
      {"Here you go: {\"actions\":[{\"op\":\"ADD\",\"content\":\"x\"},{\"op\":\"EXPIRE\"}]} hope it helps", 2,
       ""},
      {"no json at all", -1, "无 JSON"},
      {"{\"actions\": [", -1, "JSON 不完整"},
      {"} then {", -1, "JSON 不完整"},
      {"{\"actions\":{\"op\":\"ADD\"}}", 0, ""},
      {"{\"other\":1}", 0, ""},
  };
  // A missing actions member, or one that is not an array, gives zero actions and no error. Braces
  // in the wrong order or without a closing one are reported as incomplete before any parsing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = ax::parse_actions(c.reply);
    if (c.actions < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), static_cast<size_t>(c.actions));
    }
  }
  // Both braces are present, so this text reaches the JSON parser. The parser's own words follow
  // the prefix and are not compared.
  EXPECT_TRUE(ax::parse_actions("{bad json}").error().starts_with("JSON 解析失败: "));
  EXPECT_EQ(
      json::dump(ax::request_body("m", "p")),
      R"j({"model":"m","messages":[{"role":"user","content":"p"}],"temperature":0.0,"max_tokens":800,"stream":false})j");
  EXPECT_EQ(ax::today().size(), 10u);
}

// The scripted gateway: one non-streamed chat completion per turn, every request logged.
struct Gateway {
  Home& home;
  std::unique_ptr<Child> server;
  std::string base;
  std::filesystem::path log;
  Gateway(Home& h, const std::vector<std::string>& replies) : home(h), log(h.dir.path() / "requests.jsonl") {
    // Each reply becomes one turn of the script, with a single message as its output.
    Json turns = Json::array();
    for (const auto& r : replies)
      turns.push_back({{"output", Json::array({{{"type", "message"}, {"text", r}}})}});
    // The script has to be on disk before the child starts, since the child gets its path as an
    // argument.
    quilm::testing::write(h.dir.path() / "script.json", json::dump(Json{{"turns", turns}}));
    server = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/node", peers_dir() + "/scripted_model_server/server.mjs",
                                 "--script", (h.dir.path() / "script.json").string(), "--log", log.string()},
        base_env(h.dir.path()));
    // The first line the server prints tells the port it listens on, so reading it also waits
    // until requests can be sent. Without that line base stays empty, which the test using it
    // asserts against.
    auto hello = server->read_line();
    if (hello)
      base = fmt::format("http://127.0.0.1:{}/v1", Json::parse(*hello)["listening"]["port"].get<int>());
  }
  ~Gateway() { server->finish(); }
  // Reads the log from the start on every call, so a test can count the requests so far at several
  // points. The log has one JSON text per line.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  ax::Gateway access() const { return {base, std::string("sk-test-key")}; }
};

bool node_missing() { return ::access("/usr/bin/node", X_OK) != 0; }

const std::string kLongReply(70, 'r');

// One model reply carries valid, out-of-range and unusable actions together. The bad ones are
// skipped or adjusted one by one and do not stop the rest.
TEST(AgentExtraction, AppliesTheModelsActions) {
  if (node_missing()) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
  Home h;
  // Names the model to use; the same name is expected in the body of the request.
  quilm::testing::write(h.app_home() / "settings.json", R"j({"defaultModels":{"api":"gem-pro"}})j");
  ASSERT_TRUE(as::ensure_schema(*h.db));
  // Three memories for the actions to refer to: one to be replaced, one to be expired, and one
  // that is already expired before the extraction starts.
  auto stale = as::add(*h.db, "global", "semantic", "项目代号是北极星", "项目", 5, "model", "").value();
  auto gone = as::add(*h.db, "global", "episodic", "周五要发布二点零版本", "发布", 5, "model", "").value();
  auto expired = as::add(*h.db, "global", "semantic", "喜欢喝咖啡配蛋糕", "", 5, "model", "").value();
  ASSERT_TRUE(as::set_status(*h.db, expired, "expired"));
  Json actions = Json::array({
      {{"op", "ADD"}, {"content", "用户喜欢简洁的回答"}},
      {{"op", "ADD"}, {"content", "太短了"}},
      {{"op", "ADD"},
       {"kind", "procedural"},
       {"content", "先跑测试再提交"},
       {"importance", 99},
       {"keywords", "测试"}},
      {{"op", "ADD"}, {"content", "重要性是文本的"}, {"importance", "8"}},
      {{"op", "ADD"}, {"content", "重要性是小数的"}, {"importance", 7.5}},
      {{"op", "ADD"}, {"content", "重要性是负数的"}, {"importance", -3}},
      {{"op", "UPDATE"}, {"id", stale}, {"kind", "episodic"}, {"content", "项目代号改为南十字"}},
      {{"op", "UPDATE"}, {"id", expired}, {"content", "不会被写入的内容"}},
      {{"op", "UPDATE"}, {"id", "unknown"}, {"content", "也不会被写入"}},
      {{"op", "EXPIRE"}, {"id", gone}, {"reason", "已发布"}},
      {{"op", "DELETE"}, {"id", gone}},
  });
  // Prose around the object shows that the extraction goes through the same tolerant parsing as
  // the table above.
  Gateway g(h, {"好的：\n{\"actions\":" + json::dump(actions) + "}\n以上。"});
  ASSERT_FALSE(g.base.empty());
  auto r = ax::run_extraction("项目代号是什么？我喜欢简洁", kLongReply, "sess-1", g.access());
  ASSERT_TRUE(r) << r.error();

  auto reqs = g.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-test-key");
  EXPECT_EQ(reqs[0]["body"]["model"], "gem-pro");
  const std::string prompt = reqs[0]["body"]["messages"][0]["content"];
  EXPECT_NE(prompt.find("用户：项目代号是什么？我喜欢简洁\n助手：" + kLongReply + "\n"), std::string::npos);
  // Active memories are offered to the model with their ids, which is how an UPDATE or EXPIRE can
  // name one.
  EXPECT_NE(prompt.find("- [" + stale + "] 项目代号是北极星"), std::string::npos);

  // No filter on status, so entries that were replaced or expired are listed too, and a failed
  // find means the text was never stored.
  auto all = as::list(*h.db, std::nullopt, std::nullopt, std::nullopt, 100).value();
  auto find = [&](const std::string& content) -> std::optional<as::AgentMemoryEntry> {
    for (const auto& e : all)
      if (e.content == content) return e;
    return std::nullopt;
  };
  // This action gave only a content, so the remaining fields show the defaults: semantic,
  // importance 5 and no keywords.
  auto plain = find("用户喜欢简洁的回答").value();
  EXPECT_EQ(plain.kind, "semantic");
  EXPECT_EQ(plain.importance, 5);
  EXPECT_EQ(plain.keywords, "");
  EXPECT_EQ(plain.originSession, "sess-1");
  EXPECT_EQ(plain.source, "model");
  // Three characters are below the minimum length for a memory.
  EXPECT_FALSE(find("太短了"));
  // Importance is held between 1 and 10: 99 becomes 10 and -3 becomes 1. A value that is not an
  // integer, such as the text "8" or 7.5, is not converted but replaced by the default 5.
  EXPECT_EQ(find("先跑测试再提交")->importance, 10);
  EXPECT_EQ(find("先跑测试再提交")->kind, "procedural");
  EXPECT_EQ(find("重要性是文本的")->importance, 5);
  EXPECT_EQ(find("重要性是小数的")->importance, 5);
  EXPECT_EQ(find("重要性是负数的")->importance, 1);
  auto replacement = find("项目代号改为南十字").value();
  // The action asked for episodic, but a replacement keeps the kind of the entry it replaces.
  EXPECT_EQ(replacement.kind, "semantic");
  // An update does not overwrite. It stores a new entry and marks the old one superseded, so the
  // earlier wording can still be read.
  EXPECT_EQ(as::get(*h.db, stale)->value().status, "superseded");
  // An UPDATE needs a target that is still active; an expired id and an unknown one are both
  // ignored.
  EXPECT_FALSE(find("不会被写入的内容"));
  EXPECT_FALSE(find("也不会被写入"));
  // DELETE is not an operation the extraction knows. The row is still there, with the status the
  // EXPIRE before it gave.
  EXPECT_EQ(as::get(*h.db, gone)->value().status, "expired");
}

// The count of logged requests is the real check here: a gate that lets a call through shows up as
// one more request, whatever the call returns.
TEST(AgentExtraction, GatesAndSwitches) {
  if (node_missing()) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
  Home h;
  // Two replies are scripted although only one should be used, so a request that slips through is
  // answered and counted.
  Gateway g(h, {"{\"actions\":[]}", "{\"actions\":[]}"});
  // Too short on both sides: no request at all.
  EXPECT_FALSE(ax::run_extraction("0123456789", "ok", "s", g.access()));
  // Exactly 20 characters of user message are enough on their own.
  EXPECT_TRUE(ax::run_extraction(std::string(20, 'u'), "ok", "s", g.access()));
  EXPECT_EQ(g.requests().size(), 1u);
  // Switched off, or settings that cannot be read: nothing is sent.
  quilm::testing::write(h.app_home() / "settings.json", R"j({"agentMemoryAutoExtract":false})j");
  EXPECT_FALSE(ax::run_extraction(std::string(20, 'u'), kLongReply, "s", g.access()));
  quilm::testing::write(h.app_home() / "settings.json", "{not json");
  EXPECT_FALSE(ax::run_extraction(std::string(20, 'u'), kLongReply, "s", g.access()));
  EXPECT_EQ(g.requests().size(), 1u);
  // Without the file extraction is on again, so the next refusal can only come from the missing
  // key.
  std::filesystem::remove(h.app_home() / "settings.json");
  EXPECT_EQ(ax::run_extraction(std::string(20, 'u'), kLongReply, "s", {g.base, std::nullopt}).error(),
            "未登录Orvane账号");
  // A gateway error, with a key echoed in its body, does not carry the body on.
  EXPECT_EQ(
      ax::run_extraction(std::string(20, 'u'), kLongReply, "s", {"http://127.0.0.1:1/v1", std::string("k")})
          .error()
          .rfind("抽取请求失败: ", 0),
      0u);
}

// The block is a heading followed by one line per memory, each with a label for its kind and its
// date. A procedural entry is labelled 经验.
TEST(AgentRecallBlock, LabelsDatesAndSwitches) {
  Home h;
  ASSERT_TRUE(as::ensure_schema(*h.db));
  ASSERT_TRUE(as::add(*h.db, "global", "procedural", "用 ninja 构建项目", "ninja", 8, "model", ""));
  auto block = ax::recall_block(*h.db, "怎么构建 ninja").value();
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, "【相关记忆】（按相关度检索，可能需要辩证参考）\n- （经验 · " + ax::today() +
                        "）：用 ninja 构建项目");
  quilm::testing::write(h.app_home() / "settings.json", R"j({"agentMemoryRecall":false})j");
  // Switched off, recall is a success with nothing in it, not an error. The outer value() would
  // fail on an error; the optional inside is what must be empty.
  EXPECT_FALSE(ax::recall_block(*h.db, "怎么构建 ninja").value());
}

// Adds an entry the normal way and then sets its age and access count directly, because add takes
// neither of them. Times are in seconds.
std::string insert_entry(db::Db& db, const std::string& content, std::int64_t importance,
                         std::int64_t created, std::int64_t access = 0) {
  auto id = as::add(db, "global", "semantic", content, "", importance, "model", "").value();
  auto w = db.writer();
  EXPECT_TRUE(
      w->execute("UPDATE agent_memory SET created_at=?2, access_count=?3 WHERE id=?1", id, created, access));
  return id;
}

// Every entry sits just on one side of a limit, so the two counts show where the limits lie.
TEST(AgentConsolidation, MergeExpireAndCap) {
  Home h;
  auto& db = *h.db;
  ASSERT_TRUE(as::ensure_schema(db));
  const std::int64_t now = 2'000'000'000;
  // Differs from the text inserted next only in its spaces and the final full stop, which is close
  // enough to count as a duplicate.
  auto longer = insert_entry(db, "用户喜欢用 Vim 写代码", 5, now);
  {
    // Inserted directly: the add would merge it at once.
    auto w = db.writer();
    ASSERT_TRUE(
        w->execute("INSERT INTO agent_memory(id, content, created_at, updated_at) VALUES ('shorter', "
                   "'用户喜欢用Vim写代码。', ?1, ?1)",
                   now));
  }
  // Expiry needs both a low importance and an age above 90 days. Importance 3 at 91 days goes;
  // importance 4 at the same age stays, and so does importance 3 at exactly 90 days.
  auto old3 = insert_entry(db, "很久以前的琐事甲", 3, now - 91 * 86400);
  auto old4 = insert_entry(db, "很久以前的琐事乙", 4, now - 91 * 86400);
  auto edge = insert_entry(db, "刚好九十天的琐事", 3, now - 90 * 86400);
  auto r = ac::consolidate(db, now);
  EXPECT_EQ(r.merged, 1u);
  EXPECT_EQ(r.expired, 1u);
  EXPECT_EQ(as::get(db, "shorter")->value().status, "superseded");
  // The merged entry is not deleted; it points to the one that took its place.
  EXPECT_EQ(as::get(db, "shorter")->value().supersededBy, longer);
  EXPECT_EQ(as::get(db, old3)->value().status, "expired");
  EXPECT_EQ(as::get(db, old4)->value().status, "active");
  EXPECT_EQ(as::get(db, edge)->value().status, "active");
  EXPECT_EQ(ac::summary(r), "整理完成：合并 1 条近重复，软过期 1 条低价值记忆");
}

// 499 entries of value plus two weak idle ones: step 3 expires one, and the cap must not count it
// again; 500 stay active.
TEST(AgentConsolidation, TheCapCountsOnlyWhatIsStillActive) {
  Home h;
  auto& db = *h.db;
  ASSERT_TRUE(as::ensure_schema(db));
  const std::int64_t now = 2'000'000'000;
  {
    auto w = db.writer();
    // An immediate transaction takes SQLite's write lock at its start, and all 501 inserts share
    // one commit.
    auto tx = w->transaction(sqlite::Transaction::Kind::immediate).value();
    for (int i = 0; i < 501; ++i) {
      // e000 is weak and 200 days old, e001 is weaker still but new, and the other 499 have
      // importance 9.
      std::int64_t importance = i == 0 ? 2 : (i == 1 ? 1 : 9);
      std::int64_t created = i == 0 ? now - 200 * 86400 : now;
      ASSERT_TRUE(
          w->execute("INSERT INTO agent_memory(id, content, importance, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?4)",
                     fmt::format("e{:03}", i), fmt::format("{:016x}", ids::fnv1a64(std::to_string(i))),
                     importance, created));
    }
    ASSERT_TRUE(tx.commit());
  }
  auto r = ac::consolidate(db, now);
  EXPECT_EQ(r.expired, 1u);  // the idle one; 500 remain, the cap has nothing to do
  EXPECT_EQ(as::get(db, "e000")->value().status, "expired");
  // This one has the lowest importance of all. Had the cap worked from the 501 entries at the
  // start, it would have gone as well.
  EXPECT_EQ(as::get(db, "e001")->value().status, "active");
  // The limit of 1000 is well above the expected 500, so the listing itself cannot cut the count.
  EXPECT_EQ(as::list(db, std::nullopt, std::string("active"), std::nullopt, 1000)->size(), 500u);
  // One more: now the weakest still-active entry goes, exactly one.
  {
    auto w = db.writer();
    ASSERT_TRUE(
        w->execute("INSERT INTO agent_memory(id, content, importance, created_at, updated_at) VALUES ('x', "
                   "'x', 9, ?1, ?1)",
                   now));
  }
  // 501 entries are active again and none is old, so only the cap can act. It takes the entry with
  // importance 1.
  auto again = ac::consolidate(db, now);
  EXPECT_EQ(again.expired, 1u);
  EXPECT_EQ(as::get(db, "e001")->value().status, "expired");
}

// The caller owns last_run, and a step moves it only when it really runs. That makes it the way to
// see whether a step did anything.
TEST(AgentConsolidation, BackgroundStepsEveryTwelveHours) {
  Home h;
  ASSERT_TRUE(as::ensure_schema(*h.db));
  const std::int64_t start = 1'000'000'000;
  std::int64_t last_run = 0;
  // The first wake-up runs at once (the last run starts at 0).
  ac::background_step(start, last_run);
  EXPECT_EQ(last_run, start);
  // Twelve hours are 43200 seconds: one second less does nothing, and the exact value is enough.
  ac::background_step(start + 43199, last_run);
  EXPECT_EQ(last_run, start);
  ac::background_step(start + 43200, last_run);
  EXPECT_EQ(last_run, start + 43200);
  quilm::testing::write(h.app_home() / "settings.json", R"j({"agentMemoryConsolidate":false})j");
  // 156800 seconds have passed since the last run, so a step is long due. Only the switch holds it
  // back, and last_run stays, as it does below for settings that cannot be read.
  ac::background_step(start + 200000, last_run);
  EXPECT_EQ(last_run, start + 43200);
  quilm::testing::write(h.app_home() / "settings.json", "{broken");
  ac::background_step(start + 200000, last_run);
  EXPECT_EQ(last_run, start + 43200);
}

// The task runs in this thread with a sleeper and a clock supplied by the test, so hours pass
// without any waiting.
TEST(AgentConsolidation, BackgroundTaskSleepsThenConsolidates) {
  Home h;
  ASSERT_TRUE(as::ensure_schema(*h.db));
  // Importance 1 and a creation time of 0 make this entry due for expiry at the first
  // consolidation.
  auto idle = insert_entry(*h.db, "旧琐事一", 1, 0);
  std::int64_t clock = 2'000'000'000;
  std::vector<std::string> status_at_wake;
  ac::Sleeper sleeper{[&](std::chrono::seconds d) {
                        EXPECT_EQ(d, std::chrono::seconds(1800));
                        clock += d.count();
                        // Recorded during the sleep, before the step that follows it, so each
                        // entry shows what the steps up to then have done.
                        status_at_wake.push_back(as::get(*h.db, idle)->value().status);
                        // True for the first two sleeps and false for the third, which ends the
                        // task. Without that the call below would not return.
                        return status_at_wake.size() <= 2;
                      },
                      [&] { return clock; }};
  ac::background_task(sleeper);
  // Nothing before the first sleep; the first wake-up consolidated.
  EXPECT_EQ(status_at_wake, (std::vector<std::string>{"active", "expired", "expired"}));
}

}  // namespace
}  // namespace quilm::memory

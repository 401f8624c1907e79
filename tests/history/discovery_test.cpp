// Discovery over engine homes built in a temp HOME by the formats the engines write.
#include "history/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <functional>

#include "core/env.h"
#include "core/fs.h"
#include "history/extract/summary.h"
#include "history_fixture.h"
#include "support/child.h"

namespace quilm::history {
namespace {

namespace stdfs = std::filesystem;
using discovery::SessionCandidate;

class HistoryDiscovery : public testing::HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    discovery::clear_header_cache();
    ws = (home_path() / "proj").string();
    stdfs::create_directories(ws);
  }
  std::vector<std::string> found(const std::vector<std::string>& workspaces) {
    std::vector<std::string> out;
    for (const auto& c : discovery::discover_sessions(workspaces))
      out.push_back(c.engine + ":" + c.session_id.value_or("-") + ":" +
                    stdfs::path(c.path).lexically_relative(home_path()).string());
    return out;
  }
  std::string ws;
};

std::string zstd(std::string_view s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 1));
  return out;
}

TEST_F(HistoryDiscovery, FolderEncodings) {
  EXPECT_EQ(discovery::claude_folder_name("/home/me/app"), "-home-me-app");
  EXPECT_EQ(discovery::claude_folder_name("/w/my.app/\u00e9"), "-w-my-app--");
  EXPECT_EQ(discovery::qoder_folder_name("/w/my.app/"), "-w-my.app");
  EXPECT_EQ(discovery::qoder_folder_name("/"), "-");
  EXPECT_EQ(discovery::percent_decode_lossy("%2Fw%2fx%zz%4"), "/w/x%zz%4");
  EXPECT_EQ(discovery::percent_decode_lossy("%FF"), "\ufffd");
  struct Case {
    const char* name;
    bool ok;
    std::uint32_t v;
  } cases[] = {{"session.jsonl.zstd", true, 0},
               {"session.v10.jsonl.zstd", true, 10},
               {"session.v02.jsonl.zstd", false, 0},
               {"session.v4294967296.jsonl.zstd", false, 0},
               {"session.v4294967295.jsonl.zstd", true, 4294967295u},
               {"session.v.jsonl.zstd", false, 0},
               {"session.jsonl", false, 0}};
  for (const Case& c : cases) {
    auto [ok, v] = discovery::is_dsh_session_log(c.name);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(v, c.v) << c.name;
  }
}

TEST_F(HistoryDiscovery, PerWorkspaceEngines) {
  stdfs::path claude = home_path() / ".claude" / "projects";
  std::string enc = discovery::claude_folder_name(ws);
  write(claude / enc / "a.jsonl", "{}\n");
  write(claude / enc / "history.jsonl", "{}\n");  // claude's prompt history, not a session
  write(claude / enc / "notes.txt", "");
  write(claude / enc /
            ("odd\x1f"
             "name.jsonl"),
        "{}\n");  // would read as a compound path
  stdfs::path qoder = home_path() / ".qoder" / "projects" / discovery::qoder_folder_name(ws);
  write(qoder / "history.jsonl", "{}\n");
  // grok: the workspace path percent-encoded.
  std::string grok_name;
  for (char c : ws) grok_name += c == '/' ? std::string("%2F") : std::string(1, c);
  write(home_path() / ".grok" / "sessions" / grok_name / "g1" / "chat_history.jsonl", "{}\n");
  // kimi: two roots naming one session folder give it once.
  stdfs::path kdir = home_path() / "kimi-s";
  write(kdir / "agents" / "main" / "wire.jsonl", "{}\n");
  std::string idx = "{\"workDir\":\"" + ws + "\",\"sessionId\":\"k1\",\"sessionDir\":\"" + kdir.string() +
                    "\"}\n" + "{\"workDir\":5,\"work_dir\":\"" + ws +
                    "\",\"sessionId\":\"k2\",\"sessionDir\":\"" + kdir.string() + "\"}\n";
  write(home_path() / ".kimi" / "session_index.jsonl", idx);
  write(home_path() / ".kimi-code" / "session_index.jsonl", idx);
  // codebuddy: the same session in two folders, the later write wins.
  stdfs::path cb = home_path() / ".codebuddy" / "projects";
  std::string line = "{\"sessionId\":\"b1\",\"cwd\":\"" + ws + "\"}\n";
  write(cb / "x" / "one.jsonl", line);
  write(cb / "y" / "two.jsonl", line);
  struct timespec t[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (cb / "x" / "one.jsonl").c_str(), t, 0), 0);

  auto got = found({ws + "/", ws});  // the trailing "/" spelling finds them too, and only once
  EXPECT_EQ(got, (std::vector<std::string>{
                     "claude:a:.claude/projects/" + enc + "/a.jsonl",
                     "kimi:k1:kimi-s/agents/main/wire.jsonl",
                     "grok:g1:.grok/sessions/" + grok_name + "/g1/chat_history.jsonl",
                     "qoder:history:.qoder/projects/" + discovery::qoder_folder_name(ws) + "/history.jsonl",
                     "codebuddy:b1:.codebuddy/projects/x/one.jsonl",
                 }));
}

TEST_F(HistoryDiscovery, SessionTrees) {
  stdfs::path codex = home_path() / ".codex";
  write(codex / "sessions" / "2025" / "01" / "02" / "rollout-a.jsonl", "{}\n");
  write(codex / "archived_sessions" / "rollout-b.jsonl", "{}\n");
  write(codex / "sessions" / "rollout-x.json", "{}\n");
  write(codex / "sessions" / "notes.jsonl", "{}\n");
  // A link pointing back up the tree must not be walked for ever.
  stdfs::create_directory_symlink("..", codex / "sessions" / "2025" / "up");
  write(home_path() / ".pi" / "agent" / "sessions" / "w" / "p.jsonl", "{}\n");
  write(home_path() / ".pi" / "agent" / "sessions" / "w" / "deeper" / "no.jsonl", "{}\n");
  stdfs::path d = home_path() / ".dsh" / "sessions" / "a" / "b";
  for (const char* n : {"session.jsonl.zstd", "session.v2.jsonl.zstd", "session.v10.jsonl.zstd",
                        "session.v02.jsonl.zstd", "session.v4294967296.jsonl.zstd"})
    write(d / n, zstd("{}\n"));

  auto got = found({});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "codex:-:.codex/archived_sessions/rollout-b.jsonl",
                     "codex:-:.codex/sessions/2025/01/02/rollout-a.jsonl",
                     "dsh:-:.dsh/sessions/a/b/session.v10.jsonl.zstd",
                     "pi:-:.pi/agent/sessions/w/p.jsonl",
                 }));
}

TEST_F(HistoryDiscovery, OpenCodeJsonAgainstDatabase) {
  stdfs::path oc = home_path() / ".local" / "share" / "opencode";
  auto rec = [&](const char* id, int updated) {
    return std::string("{\"id\":\"") + id + "\",\"directory\":\"" + ws +
           "\",\"time\":{\"updated\":" + std::to_string(updated) + "}}";
  };
  write(oc / "storage" / "session" / "p" / "ses_same.json", rec("ses_same", 100));
  write(oc / "storage" / "session" / "p" / "ses_newer.json", rec("ses_newer", 200));
  {
    auto c = sqlite::Connection::open((oc / "opencode.db").string()).value();
    ASSERT_TRUE(
        c.exec("CREATE TABLE session(id TEXT, directory TEXT, time_updated INTEGER, time_archived INTEGER, "
               "parent_id TEXT); CREATE TABLE message(session_id TEXT);"));
    auto ins = "INSERT INTO session VALUES(?1, ?2, ?3, ?4, ?5)";
    ASSERT_TRUE(c.execute(ins, "ses_same", ws, 100, nullptr, nullptr));
    ASSERT_TRUE(c.execute(ins, "ses_newer", ws, 100, nullptr, nullptr));
    ASSERT_TRUE(c.execute(ins, "ses_child", ws, 300, nullptr, "ses_same"));
    ASSERT_TRUE(c.execute(ins, "ses_empty", ws, 300, nullptr, nullptr));
    ASSERT_TRUE(c.execute(ins, "ses_arch", ws, 300, 5, nullptr));
    ASSERT_TRUE(c.exec("INSERT INTO message VALUES('ses_same'),('ses_newer'),('ses_child'),('ses_arch')"));
  }
  auto got = found({ws});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "opencode:ses_newer:.local/share/opencode/storage/session/p/ses_newer.json",
                     "opencode:ses_same:.local/share/opencode/opencode.db\x1fses_same",
                 }));
}

// Every lookup that reads an engine-wide index (kimi's index file, grok's root, agy's and minimax's
// databases, each OpenCode home) reads it once per pass and matches every workspace against it, in
// the pass's workspace and engine order.
TEST_F(HistoryDiscovery, SharedIndexesAreReadOncePerPass) {
  env::set("OPENCODE_HOME", std::nullopt);
  env::set("XDG_DATA_HOME", std::nullopt);
  env::set("ANTIGRAVITY_HOME", std::nullopt);
  const std::string ws2 = (home_path() / "other").string(), ws3 = (home_path() / "third").string();
  stdfs::create_directories(ws2);
  stdfs::create_directories(ws3);
  auto db_exec = [](const stdfs::path& p, const std::string& sql) {
    stdfs::create_directories(p.parent_path());
    auto c = sqlite::Connection::open(p.string()).value();
    ASSERT_TRUE(c.exec(sql)) << sql;
  };
  // kimi: one line per workspace, and one whose transcript is missing.
  std::string idx;
  for (auto [id, w] : {std::pair<const char*, std::string>{"k1", ws}, {"k2", ws2}, {"k3", ws2}}) {
    stdfs::path dir = home_path() / "kimi" / id;
    if (std::string_view(id) != "k3") write(dir / "agents" / "main" / "wire.jsonl", "{}\n");
    idx +=
        "{\"workDir\":\"" + w + "\",\"sessionId\":\"" + id + "\",\"sessionDir\":\"" + dir.string() + "\"}\n";
  }
  write(home_path() / ".kimi" / "session_index.jsonl", idx);
  // grok: the second workspace only.
  std::string grok_name;
  for (char c : ws2) grok_name += c == '/' ? std::string("%2f") : std::string(1, c);
  write(home_path() / ".grok" / "sessions" / grok_name / "g2" / "chat_history.jsonl", "{}\n");
  // agy: a1 belongs to both (through the cache file for the second), a3's database is missing.
  stdfs::path agy = home_path() / ".gemini" / "antigravity-cli";
  db_exec(agy / "conversation_summaries.db",
          "CREATE TABLE conversation_summaries(conversation_id TEXT, workspace_uris TEXT);"
          "INSERT INTO conversation_summaries VALUES('a1', '[\"file://" +
              ws +
              "\"]'),"
              "('a2', '[\"https://x\", 7, \"file://" +
              ws2 + "/sub\"]'), ('a3', '[\"file://" + ws +
              "\"]'),"
              "('  ', '[\"file://" +
              ws + "\"]');");
  write(agy / "cache" / "last_conversations.json", "{\"" + ws2 + "\": \" a1 \"}");
  for (const char* id : {"a1", "a2"}) write(agy / "conversations" / (std::string(id) + ".db"), "");
  // minimax: archived and hidden rows are never read; the project folder also places a row.
  stdfs::path mm = home_path() / ".minimax" / "v2";
  db_exec(
      mm / "sqlite" / "runtime-state.sqlite",
      "CREATE TABLE local_runtime_sessions(session_id TEXT, workspace_dir TEXT, project_workspace_dir TEXT, "
      "history_relative_dir TEXT, session_kind TEXT, visibility TEXT, archived INTEGER);"
      "INSERT INTO local_runtime_sessions VALUES"
      "(' m1 ', '" +
          ws +
          "', NULL, '/a/b/', 'conversation', 'visible', 0),"
          "('m2', '', '" +
          ws2 +
          "', 'm2', 'conversation', 'visible', 0),"
          "('m3', '" +
          ws +
          "', NULL, 'm3', 'conversation', 'visible', 1),"
          "('m4', '" +
          ws + "', NULL, 'm4', 'conversation', 'hidden', 0);");
  for (const char* rel : {"a/b", "m2", "m3", "m4"}) write(mm / "sessions" / rel / "messages.jsonl", "{}\n");
  // opencode: database rows for both workspaces, a JSON record for the second.
  stdfs::path oc = home_path() / ".local" / "share" / "opencode";
  db_exec(oc / "opencode.db",
          "CREATE TABLE session(id TEXT, directory TEXT, time_updated INTEGER, time_archived INTEGER);"
          "INSERT INTO session VALUES('o1', '" +
              ws + "', 5, NULL), ('o2', '" + ws2 + "', 4, NULL);");
  write(oc / "storage" / "session" / "p" / "oj.json",
        "{\"id\":\"oj\",\"directory\":\"" + ws2 + "\",\"time\":{\"updated\":9}}");

  const std::uint64_t before = discovery::shared_reads();
  auto got = found({ws, ws2, ws3});
  const std::uint64_t three = discovery::shared_reads() - before;
  EXPECT_EQ(got, (std::vector<std::string>{
                     "kimi:k1:kimi/k1/agents/main/wire.jsonl",
                     "agy:a1:.gemini/antigravity-cli/conversations/a1.db",
                     "minimax:m1:.minimax/v2/sessions/a/b/messages.jsonl",
                     "opencode:o1:.local/share/opencode/opencode.db\x1fo1",
                     "kimi:k2:kimi/k2/agents/main/wire.jsonl",
                     "grok:g2:.grok/sessions/" + grok_name + "/g2/chat_history.jsonl",
                     "agy:a2:.gemini/antigravity-cli/conversations/a2.db",  // a1 is already the first's
                     "minimax:m2:.minimax/v2/sessions/m2/messages.jsonl",
                     "opencode:oj:.local/share/opencode/storage/session/p/oj.json",
                     "opencode:o2:.local/share/opencode/opencode.db\x1fo2",
                 }));
  // Alone, the second workspace still gets a1 from the cache file.
  auto alone = found({ws2});
  EXPECT_NE(std::find(alone.begin(), alone.end(), "agy:a1:.gemini/antigravity-cli/conversations/a1.db"),
            alone.end());
  // One workspace costs the same reads as three, but for each workspace's own ".opencode" home.
  const std::uint64_t mid = discovery::shared_reads();
  found({ws});
  EXPECT_EQ(three - (discovery::shared_reads() - mid), 2u);
}

TEST_F(HistoryDiscovery, HeadersAndTheirCache) {
  stdfs::path f = home_path() / "h.jsonl";
  write(f, "{\"type\":\"x\"}\nnot json\n{\"cwd\":\"  /x  \",\"sessionId\":\"\"}\n");
  auto h = discovery::read_session_header(f, std::nullopt).value();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "/x");
  EXPECT_EQ(h->session_id, "h");
  EXPECT_FALSE(discovery::recorded_session_id(home_path() / "missing.jsonl"));

  FileStat st{1, 1};
  for (std::size_t i = 0; i < discovery::kHeaderCacheLimit; ++i) {
    stdfs::path p = home_path() / "many" / (std::to_string(i) + ".jsonl");
    write(p, "{}\n");
    ASSERT_TRUE(discovery::read_session_header(p, st));
  }
  EXPECT_EQ(discovery::header_cache_size(), discovery::kHeaderCacheLimit);
  ASSERT_TRUE(discovery::read_session_header(f, st));
  EXPECT_EQ(discovery::header_cache_size(), 1u);

  // A huge first line: the head read stops near 1 MiB and the cut-off piece is dropped.
  stdfs::path big = home_path() / "big.jsonl";
  write(big, "{\"cwd\":\"/y\"}\n" + std::string(3 << 20, 'x'));
  auto lines = discovery::read_head_lines(big, false, 64).value();
  EXPECT_EQ(lines.size(), 1u);
}

// The head lines read for one "type": every line that has it is given as the general reader reads
// the repaired text (the others may be left out), whatever the spelling, and only within the first
// n lines.
TEST_F(HistoryDiscovery, HeadLinesOfOneType) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t n;
    std::vector<std::string> expected;  // the given lines of that type, as JSON
  } cases[] = {
      {"escaped type",
       "{\"type\":\"x\"}\n{\"type\":\"session\\u005fmeta\",\"id\":1}\n",
       8,
       {R"({"type":"session_meta","id":1})"}},
      {"repaired bytes",
       "{\"type\":\"session_meta\",\"cwd\":\"/w\xff\"}\n",
       8,
       {"{\"type\":\"session_meta\",\"cwd\":\"/w\xef\xbf\xbd\"}"}},
      {"cut sequence before the line end",
       "{\"a\":\"\xe4\xb8\n{\"type\":\"session_meta\",\"k\":\"\xe4\xb8\x80\"}\n",
       8,
       {"{\"type\":\"session_meta\",\"k\":\"\xe4\xb8\x80\"}"}},
      {"last of a repeated key",
       "{\"type\":\"session_meta\",\"type\":\"x\"}\n{\"type\":\"x\",\"type\":\"session_meta\"}\n",
       8,
       {R"({"type":"session_meta"})"}},
      {"beyond n lines",
       "{\"type\":\"a\"}\n{\"type\":\"session_meta\",\"i\":2}\n{\"type\":\"session_meta\",\"i\":3}\n",
       2,
       {R"({"type":"session_meta","i":2})"}},
      {"unterminated last line",
       "not json\n  {\"type\":\"session_meta\",\"z\":-0}  ",
       8,
       {R"({"type":"session_meta","z":-0.0})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path f = home_path() / "head.jsonl";
    write(f, c.text);
    const auto all = discovery::read_head_lines(f, false, c.n).value();
    const auto some = discovery::read_head_lines(f, false, c.n, "session_meta").value();
    auto of_type = [](const std::vector<Json>& lines) {
      std::vector<std::string> out;
      for (const Json& v : lines)
        if (v.is_object() && v.contains("type") && v["type"] == "session_meta") out.push_back(v.dump());
      return out;
    };
    EXPECT_EQ(of_type(some), c.expected);
    EXPECT_EQ(of_type(all), c.expected);
    // What the filtered read gives is what the whole read gives, in its order.
    auto at = all.begin();
    for (const Json& v : some) {
      at = std::find(at, all.end(), v);
      ASSERT_NE(at, all.end()) << v.dump();
    }
  }
  const stdfs::path dsh = home_path() / "d.jsonl.zstd";
  write(dsh, zstd("{\"type\":\"message\"}\n{\"type\":\"session\",\"id\":\"s\"}\n"));
  const auto lines = discovery::read_head_lines(dsh, true, 8, "session").value();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(), R"({"type":"session","id":"s"})");
}

// The summary of a file whose head is read for its session key goes on from the bytes that read
// took: the row holds what the file's own summary holds, for heads that end inside a line, past
// the first 16 KiB and (dsh) in a compressed log.
TEST_F(HistoryDiscovery, TheSummaryAfterTheHeadReadIsTheFilesOwn) {
  auto lines = [&](std::string_view engine, std::size_t n, std::size_t width) {
    std::string out;
    if (engine == "codex")
      out = fmt::format(R"({{"type":"session_meta","payload":{{"id":"k","cwd":"{}","source":"cli"}}}})", ws);
    else
      out = fmt::format(R"({{"type":"session","id":"k","cwd":"{}"}})", ws);
    out += "\n";
    for (std::size_t i = 0; i < n; ++i) {
      const std::string role = i % 2 ? "assistant" : "user";
      const std::string text = fmt::format("{} {} {}", role, i, std::string(width, 'a' + i % 26));
      if (engine == "codex")
        out += fmt::format(
            R"({{"type":"response_item","timestamp":"2025-01-01T00:00:{:02}Z","payload":{{"type":"message","role":"{}","content":[{{"type":"input_text","text":"{}"}}]}}}})",
            i % 60, role, text);
      else if (engine == "pi")
        out += fmt::format(
            R"({{"type":"message","timestamp":"2025-01-01T00:00:{:02}Z","message":{{"role":"{}","content":"{}"}}}})",
            i % 60, role, text);
      else
        out += fmt::format(R"({{"type":"{}/message","time":{},"data":{{{}}}}})", role, 1700000000000 + i,
                           i % 2 ? fmt::format(R"("message":{{"content":"{}"}})", text)
                                 : fmt::format(R"("content":"{}")", text));
      out += "\n";
    }
    return out;
  };
  struct Case {
    std::string engine;
    std::size_t messages, width;
  } cases[] = {{"codex", 3, 10}, {"codex", 40, 3000}, {"pi", 5, 20},
               {"pi", 40, 3000}, {"dsh", 4, 10},      {"dsh", 40, 3000}};
  auto frames = db->load_accepted_frames().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + " " + std::to_string(c.messages));
    const stdfs::path f = home_path() / (c.engine == "dsh" ? "s.jsonl.zstd" : "s.jsonl");
    const std::string text = lines(c.engine, c.messages, c.width);
    write(f, c.engine == "dsh" ? zstd(text) : text);
    discovery::clear_file_caches();
    auto st = file_stat(f.string()).value();
    auto row =
        discovery::summarize_candidate({std::nullopt, std::nullopt, f.string(), c.engine},
                                       static_cast<std::int64_t>(st.size), st.mtime_ms, {}, {}, {ws}, frames);
    ASSERT_TRUE(row);
    auto own = extract::summarize_session_file(c.engine, f.string(), {}).value();
    EXPECT_EQ(row->session_id, "k");
    EXPECT_EQ(row->title, own.title);
    EXPECT_EQ(row->preview, own.preview);
    EXPECT_EQ(row->message_count, static_cast<std::int64_t>(own.message_count));
    EXPECT_EQ(row->message_count, static_cast<std::int64_t>(c.messages));
    EXPECT_EQ(row->first_ts, own.first_ms);
    EXPECT_EQ(row->last_ts, own.last_ms);
    // The file opened by the pass first and handed over gives the same row, the verdict kept or not.
    for (bool verdict_kept : {false, true}) {
      if (!verdict_kept) discovery::clear_file_caches();
      auto opened = fs::open_placed(f);
      ASSERT_TRUE(opened);
      auto from_opened = discovery::summarize_candidate({std::nullopt, std::nullopt, f.string(), c.engine},
                                                        static_cast<std::int64_t>(st.size), st.mtime_ms, {},
                                                        {}, {ws}, frames, std::move(*opened));
      ASSERT_TRUE(from_opened);
      EXPECT_EQ(*from_opened, *row);
    }
  }
  // A Claude transcript (no head read) as well; an engine whose summary reads a store of its own,
  // or a compound path, is not opened first.
  const stdfs::path claude = home_path() / "c.jsonl";
  write(
      claude,
      R"({"type":"user","timestamp":"2024-01-02T03:04:05Z","message":{"role":"user","content":"a question for the opened file"}})"
      "\n"
      R"({"type":"assistant","timestamp":"2024-01-02T03:05:05Z","message":{"role":"assistant","content":[{"type":"text","text":"an answer"}]}})"
      "\n");
  auto st = file_stat(claude.string()).value();
  const discovery::SessionCandidate cc{"cid", ws, claude.string(), "claude"};
  EXPECT_TRUE(discovery::summary_opens_file(cc));
  auto by_path = discovery::summarize_candidate(cc, static_cast<std::int64_t>(st.size), st.mtime_ms, {}, {},
                                                {ws}, frames);
  auto from_opened = discovery::summarize_candidate(cc, static_cast<std::int64_t>(st.size), st.mtime_ms, {},
                                                    {}, {ws}, frames, fs::open_placed(claude).value());
  ASSERT_TRUE(by_path && from_opened);
  EXPECT_EQ(*from_opened, *by_path);
  EXPECT_EQ(by_path->title, "a question for the opened file");
  for (const discovery::SessionCandidate& no :
       {discovery::SessionCandidate{"o", ws, claude.string(), "opencode"},
        discovery::SessionCandidate{"a", ws, claude.string(), "agy"},
        discovery::SessionCandidate{"x", ws, claude.string() + "\x1f" + "x", "claude"}})
    EXPECT_FALSE(discovery::summary_opens_file(no)) << no.engine << " " << no.path;
}

TEST_F(HistoryDiscovery, SubAgentTests) {
  stdfs::path sub = home_path() / "rollout-sub.jsonl";
  write(sub, "{\"type\":\"session_meta\",\"payload\":{\"source\":{\"subagent\":{\"name\":\"x\"}}}}\n");
  stdfs::path main = home_path() / "rollout-main.jsonl";
  write(main, "{\"type\":\"session_meta\",\"payload\":{\"source\":\"cli\"}}\n");
  EXPECT_TRUE(discovery::is_codex_subagent_rollout(sub));
  EXPECT_FALSE(discovery::is_codex_subagent_rollout(main));
  stdfs::path dsh = home_path() / "d.jsonl.zstd";
  write(dsh, zstd("{\"type\":\"session\",\"delegationDepth\":1}\n"));
  EXPECT_TRUE(discovery::is_dsh_subagent_log(dsh));
  write(dsh, zstd("{\"type\":\"session\",\"delegationDepth\":0,\"origin\":\"user\"}\n"));
  EXPECT_FALSE(discovery::is_dsh_subagent_log(dsh));
  EXPECT_TRUE(discovery::path_is_under("/a/b/c", "/a/b"));
  EXPECT_FALSE(discovery::path_is_under("/a/bc", "/a/b"));
}

// A run whose first key line is a plain session but whose head says sub-agent further down is
// not indexed: the clean-up's test would take it out, and a first index leaves that test out.
TEST_F(HistoryDiscovery, ASummaryRefusesWhatTheSubAgentTestFinds) {
  const std::string codex_key =
      fmt::format(R"({{"type":"session_meta","payload":{{"id":"k","cwd":"{}","source":"cli"}}}})", ws);
  const std::string dsh_key = fmt::format(R"({{"type":"session","id":"k","cwd":"{}"}})", ws);
  const std::string codex_turn =
      R"({"type":"response_item","timestamp":"2025-01-01T00:00:01Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"a question"}]}})";
  const std::string dsh_turn =
      R"({"type":"user/message","time":1700000000000,"data":{"content":"a question"}})";
  struct Case {
    std::string engine, head_after;  // a head line after the key and the first turn
    bool indexed;
  } cases[] = {
      {"codex", "", true},
      {"codex", R"({"type":"session_meta","payload":{"id":"k","source":{"subagent":{"name":"x"}}}})", false},
      {"dsh", "", true},
      {"dsh", R"({"type":"session","id":"k","delegationDepth":2})", false},
  };
  auto frames = db->load_accepted_frames().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.head_after);
    const bool dsh = c.engine == "dsh";
    const stdfs::path f = home_path() / (dsh ? "s.jsonl.zstd" : "s.jsonl");
    std::string text = (dsh ? dsh_key : codex_key) + "\n" + (dsh ? dsh_turn : codex_turn) + "\n";
    if (!c.head_after.empty()) text += c.head_after + "\n";
    write(f, dsh ? zstd(text) : text);
    discovery::clear_file_caches();
    auto st = file_stat(f.string()).value();
    // The verdict worked out by the summary from the file handed to it (as a first index does), then
    // the verdict kept by the sub-agent test, with the file opened by its path.
    for (bool kept : {false, true}) {
      discovery::clear_file_caches();
      UniqueFd opened;
      if (kept)
        EXPECT_EQ(dsh ? discovery::is_dsh_subagent_log(f) : discovery::is_codex_subagent_rollout(f),
                  !c.indexed);
      else
        opened = fs::open_placed(f).value();
      auto row = discovery::summarize_candidate({std::nullopt, std::nullopt, f.string(), c.engine},
                                                static_cast<std::int64_t>(st.size), st.mtime_ms, {}, {}, {ws},
                                                frames, std::move(opened));
      EXPECT_EQ(row.has_value(), c.indexed) << kept;
      if (row) {
        EXPECT_EQ(row->message_count, 1);
      }
    }
  }
}

// Stores that cannot be read, or only in part, cost only their own sessions: an opencode.db that is
// a folder or an empty file, one that another process holds in an exclusive transaction (the pass
// must not wait for it), a database whose 512 most recently updated sessions all belong elsewhere,
// and names that are not UTF-8: a stem that would be the session id is skipped, a folder on the way
// is passed on as bytes.
TEST_F(HistoryDiscovery, UnreadableStoresCostOnlyTheirOwnSessions) {
  const stdfs::path folder_db = home_path() / "oc-folder", empty_db = home_path() / "xdg" / "opencode",
                    held = home_path() / ".local" / "share" / "opencode",
                    crowded = stdfs::path(ws) / ".opencode";
  env::set("OPENCODE_HOME", folder_db.string());
  env::set("XDG_DATA_HOME", (home_path() / "xdg").string());
  auto record = [&](const char* id) {
    return std::string("{\"id\":\"") + id + "\",\"directory\":\"" + ws + "\",\"time\":{\"updated\":1}}";
  };
  auto make_db = [&](const stdfs::path& home, const std::function<void(sqlite::Connection&)>& rows) {
    stdfs::create_directories(home);
    auto c = sqlite::Connection::open((home / "opencode.db").string()).value();
    ASSERT_TRUE(
        c.exec("CREATE TABLE session(id TEXT, directory TEXT, time_updated INTEGER, time_archived INTEGER); "
               "CREATE TABLE message(session_id TEXT)"));
    rows(c);
    ASSERT_TRUE(c.exec("INSERT INTO message SELECT id FROM session"));
  };
  stdfs::create_directories(folder_db / "opencode.db");
  write(folder_db / "storage" / "session" / "p" / "ses_f.json", record("ses_f"));
  write(empty_db / "opencode.db", "");
  write(empty_db / "storage" / "session" / "p" / "ses_e.json", record("ses_e"));
  make_db(held, [&](sqlite::Connection& c) {
    ASSERT_TRUE(c.execute("INSERT INTO session VALUES('ses_held', ?1, 1, NULL)", ws));
  });
  write(held / "storage" / "session" / "p" / "ses_j.json", record("ses_j"));
  make_db(crowded, [&](sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("BEGIN"));
    ASSERT_TRUE(c.execute("INSERT INTO session VALUES('ses_new', ?1, 5000, NULL)", ws));
    for (int i = 0; i < 511; ++i)
      ASSERT_TRUE(c.execute("INSERT INTO session VALUES(?1, '/elsewhere', ?2, NULL)",
                            "ses_o" + std::to_string(i), 2000 + i));
    ASSERT_TRUE(c.execute("INSERT INTO session VALUES('ses_old', ?1, 1, NULL)", ws));
    ASSERT_TRUE(c.exec("COMMIT"));
  });
  const std::string enc = discovery::claude_folder_name(ws);
  const std::string odd = "\xff\xfe-odd";
  write(home_path() / ".claude" / "projects" / enc / (odd + ".jsonl"), "{}\n");
  write(home_path() / ".claude" / "projects" / enc / "a.jsonl", "{}\n");
  write(home_path() / ".pi" / "agent" / "sessions" / odd / "p.jsonl", "{}\n");

  // The sqlite3 program holds the third home's database in an exclusive transaction.
  quilm::testing::PipedChild sqlite3({"/usr/bin/sqlite3", (held / "opencode.db").string()},
                                     {{"PATH", env::get("PATH").value_or("/usr/bin:/bin")}});
  sqlite3.send("BEGIN EXCLUSIVE; INSERT INTO session VALUES('ses_w', 'x', 1, NULL); SELECT 'locked';");
  ASSERT_EQ(sqlite3.read_line(), "locked");
  {
    auto probe = sqlite::Connection::open((held / "opencode.db").string(), sqlite::open_flags::read_only);
    ASSERT_TRUE(probe);
    EXPECT_FALSE(probe->exec("SELECT COUNT(*) FROM session")) << "the exclusive lock is not held";
  }

  auto got = found({ws});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "claude:a:.claude/projects/" + enc + "/a.jsonl",
                     "opencode:ses_e:xdg/opencode/storage/session/p/ses_e.json",
                     "opencode:ses_f:oc-folder/storage/session/p/ses_f.json",
                     "opencode:ses_j:.local/share/opencode/storage/session/p/ses_j.json",
                     "opencode:ses_new:proj/.opencode/opencode.db\x1fses_new",
                     "pi:-:.pi/agent/sessions/" + odd + "/p.jsonl",
                 }));
  sqlite3.send("ROLLBACK;");
  EXPECT_EQ(sqlite3.finish(), 0) << sqlite3.stderr_text();
  // Once the lock is gone the held database's session is found.
  got = found({ws});
  EXPECT_NE(
      std::find(got.begin(), got.end(), "opencode:ses_held:.local/share/opencode/opencode.db\x1fses_held"),
      got.end());
}

// The verdicts and JSON reads kept across passes follow every rewrite of the file: one of the same
// size, one put in place by a rename (a new inode), and one that only moves the time.
TEST_F(HistoryDiscovery, KeptFileReadsFollowRewrites) {
  const std::string sub =
      "{\"type\":\"session_meta\",\"payload\":{\"source\":{\"subagent\":{\"name\":\"x\"}}}}\n";
  std::string main = "{\"type\":\"session_meta\",\"payload\":{\"source\":\"cli\"}}\n";
  main.insert(main.size() - 2, std::string(sub.size() - main.size(), ' '));
  ASSERT_EQ(main.size(), sub.size());
  stdfs::path f = home_path() / "rollout-x.jsonl";
  write(f, sub);
  EXPECT_TRUE(discovery::is_codex_subagent_rollout(f));
  EXPECT_TRUE(discovery::is_codex_subagent_rollout(f));  // kept
  write(f, main);                                        // same size, same inode
  EXPECT_FALSE(discovery::is_codex_subagent_rollout(f));
  stdfs::path staged = home_path() / "staged.jsonl";
  write(staged, sub);
  stdfs::rename(staged, f);  // a new inode
  EXPECT_TRUE(discovery::is_codex_subagent_rollout(f));

  stdfs::path j = home_path() / "ses_1.json";
  write(j, "{\"id\":\"a\"}");
  ASSERT_TRUE(discovery::read_json_file(j));
  EXPECT_EQ((*discovery::read_json_file(j))["id"], "a");
  write(j, "{\"id\":\"b\"}");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, j.c_str(), times, 0), 0);
  EXPECT_EQ((*discovery::read_json_file(j))["id"], "b");
  std::ofstream(j, std::ios::binary | std::ios::trunc) << "not json";
  EXPECT_FALSE(discovery::read_json_file(j));
  ::unlink(j.c_str());
  EXPECT_FALSE(discovery::read_json_file(j));
}

}  // namespace
}  // namespace quilm::history

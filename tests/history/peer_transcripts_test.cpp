// Transcripts written by the real pinned claude program (tests/peers) against the scripted model
// server on 127.0.0.1: they are read, edited and forked here, and the program then resumes the
// edited and the forked session, so the request the model receives shows what we wrote.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "core/env.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "engine/registry.h"
#include "history/discovery.h"
#include "history/edit/native.h"
#include "history/extract/messages.h"
#include "history/fork/fork.h"
#include "history/text.h"
#include "history_fixture.h"
#include "support/child.h"
#include "support/files.h"
#include "support/programs.h"
#include "support/wait.h"

namespace quilm::history {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PipedChild;

using ::quilm::testing::source_dir;
// The programs are taken from the source tree's node_modules, not from PATH, so a copy installed
// on the machine is not picked up. The fixtures skip their tests when the program is absent.
stdfs::path claude_program() { return source_dir() / "tests/peers/node_modules/.bin/claude"; }
stdfs::path codex_program() { return source_dir() / "tests/peers/node_modules/.bin/codex"; }

// The user and assistant turns of a transcript as "role: text" lines; a transcript that cannot be
// read fails the test.
std::vector<std::string> conversation_texts(const char* engine, const std::string& path) {
  // This function returns a value, so it cannot use the fatal ASSERT macros. It records the
  // failure and returns an empty list, and the caller's comparison then fails too.
  std::vector<std::string> out;
  auto ms = extract::read_session_messages(engine, path, {});
  if (!ms) {
    ADD_FAILURE() << ms.error();
    return out;
  }
  for (const auto& m : *ms)
    if (m.role == "user" || m.role == "assistant") out.push_back(m.role + ": " + m.text);
  return out;
}

// The scripted model server (ended by its pid with the test): eight text turns "Answer N".
struct ModelServer {
  // Turns from `held_from` on stream their text and then stay open, like a model still thinking.
  explicit ModelServer(const stdfs::path& dir, int held_from = 9) : log(dir / "requests.jsonl") {
    // The default held_from of 9 lies beyond the eight turns, so none is held. With 3, turns 1 and
    // 2 complete and 3 to 8 stay open.
    std::string turns;
    for (int i = 1; i <= 8; ++i) {
      if (i > 1) turns += ",";
      turns +=
          i < held_from
              ? fmt::format(
                    R"({{"output":[{{"type":"message","deltas":["Answer ","{}"]}}],"usage":{{"input_tokens":10,"output_tokens":3,"total_tokens":13}}}})",
                    i)
              : fmt::format(R"({{"output":[{{"type":"message","deltas":["Held ","{}"]}}],"hold":true}})", i);
    }
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the server starts.
    std::ofstream(dir / "script.json") << R"({"turns":[)" + turns + "]}";
    child = std::make_unique<PipedChild>(
        std::vector<std::string>{"/usr/bin/node",
                                 (source_dir() / "tests/peers/scripted_model_server/server.mjs").string(),
                                 "--script", (dir / "script.json").string(), "--log", log.string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    // The server's first line is JSON with the port it listens on. Waiting for it means that no
    // program is started before the server can answer. Without a line the port stays 0, which the
    // fixtures check.
    auto line = child->read_line(std::chrono::seconds(120));
    if (line) port = Json::parse(*line)["listening"]["port"].get<int>();
  }
  // The bodies of the model requests whose path holds `kind`, in order.
  std::vector<std::string> bodies(std::string_view kind) const {
    // The log is read afresh on each call, so the result grows as programs send requests. Lines
    // that do not parse are skipped, and so are token counts, whose path also contains "/messages"
    // but which are not turns.
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line);
          v && (*v)["path"].get<std::string>().find(kind) != std::string::npos &&
          (*v)["path"].get<std::string>().find("count_tokens") == std::string::npos)
        out.push_back((*v)["body"].dump());
    return out;
  }
  stdfs::path log;
  int port = 0;
  std::unique_ptr<PipedChild> child;
};

// Each turn is a separate run of the program that ends before the next begins, so continuing a
// conversation depends entirely on the transcript on disk. That is what makes an edit or a fork
// visible in the next request.
class ClaudeTranscripts : public testing::HistoryTest {
 protected:
  void SetUp() override {
    // Checked before anything is started. A skip in SetUp keeps the test body from running, while
    // TearDown still runs and resets an empty pointer, which does nothing.
    if (!stdfs::exists(claude_program()) || ::access("/usr/bin/node", X_OK) != 0)
      GTEST_SKIP() << "@anthropic-ai/claude-code is not installed in tests/peers (scripts/setup installs it)";
    HistoryTest::SetUp();
    services.runs = engine::RunRegistry::create();
    // The program runs in this directory, and the folder of its transcripts is named after it, so
    // transcript() must use the same string.
    ws = (home_path() / "ws").string();
    stdfs::create_directories(ws);
    std::string turns;
    for (int i = 1; i <= 8; ++i)
      turns += fmt::format(
          R"({}{{"output":[{{"type":"message","deltas":["Answer ","{}"]}}],"usage":{{"input_tokens":10,"output_tokens":3}}}})",
          i == 1 ? "" : ",", i);
    write(home_path() / "script.json", R"({"turns":[)" + turns + "]}");
    server = std::make_unique<PipedChild>(
        std::vector<std::string>{
            "/usr/bin/node", (source_dir() / "tests/peers/scripted_model_server/server.mjs").string(),
            "--script", (home_path() / "script.json").string(), "--log", log_path().string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    // The generous bound is for a slow start; normally the line comes as soon as the server
    // listens.
    auto line = server->read_line(std::chrono::seconds(120));
    ASSERT_TRUE(line) << "the scripted model server did not start";
    port = Json::parse(*line)["listening"]["port"].get<int>();
  }
  void TearDown() override { server.reset(); }

  // One `claude -p` turn in the workspace; answers the session id the program reports.
  std::string turn(const std::string& prompt, const std::optional<std::string>& resume = std::nullopt) {
    // env -C changes the directory before starting the program, which makes ws its workspace. The
    // JSON output carries the session id that is read below.
    std::vector<std::string> argv = {
        "/usr/bin/env",    "-C",   ws,        claude_program().string(), "-p", prompt,
        "--output-format", "json", "--model", "claude-sonnet-4-5"};
    if (resume) {
      argv.push_back("--resume");
      argv.push_back(*resume);
    }
    // HOME and the configuration directory lie in the test's home, so the user's own sessions and
    // settings are not touched, and the base URL sends model requests to the scripted server.
    PipedChild claude(argv, {{"HOME", home_path().string()},
                             {"PATH", "/usr/bin:/bin"},
                             {"CLAUDE_CONFIG_DIR", (home_path() / ".claude").string()},
                             {"ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", port)},
                             {"ANTHROPIC_API_KEY", "sk-dummy-test-key"},
                             {"DISABLE_TELEMETRY", "1"},
                             {"DISABLE_AUTOUPDATER", "1"},
                             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
    // Closed at once so that the program sees the end of its input and does not wait for more.
    claude.close_stdin();
    std::string out;
    while (auto l = claude.read_line(std::chrono::seconds(180))) out += *l;
    // Called after the output has been read to its end. The exit code is a non-fatal check, so
    // that the message below can still show what the program printed.
    int code = claude.finish();
    EXPECT_EQ(code, 0) << claude.stderr_text();
    auto v = json::parse(out);
    if (!v || !v->contains("session_id")) {
      ADD_FAILURE() << "no session id in: " << out << "\n" << claude.stderr_text();
      return {};
    }
    return (*v)["session_id"].get<std::string>();
  }
  // The model requests' bodies, in order.
  std::vector<std::string> requests() const {
    // Applies the same filter as ModelServer::bodies with "/messages", on the log of this
    // fixture's own server.
    std::vector<std::string> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line);
          v && (*v)["path"].get<std::string>().find("/messages") != std::string::npos &&
          (*v)["path"].get<std::string>().find("count_tokens") == std::string::npos)
        out.push_back((*v)["body"].dump());
    return out;
  }
  // The folder name comes from the function that discovery uses. The test below asserts that the
  // file exists there, which checks that function against the real program.
  stdfs::path transcript(const std::string& id) const {
    return home_path() / ".claude" / "projects" / discovery::claude_folder_name(ws) / (id + ".jsonl");
  }
  stdfs::path log_path() const { return home_path() / "requests.jsonl"; }
  std::vector<std::string> texts(const std::string& id) {
    return conversation_texts("claude", transcript(id).string());
  }

  std::string ws;
  int port = 0;
  std::unique_ptr<PipedChild> server;
};

TEST_F(ClaudeTranscripts, AnEditedSessionResumesWithTheEditedText) {
  const std::string id = turn("first question");
  ASSERT_FALSE(id.empty());
  // A resumed run must report the same id; a new one would mean that the program had copied the
  // conversation to another file.
  ASSERT_EQ(turn("second question", id), id);
  ASSERT_TRUE(stdfs::exists(transcript(id)));
  // The server hands out its turns in order, so the Nth model request is answered with "Answer N".
  EXPECT_EQ(texts(id), (std::vector<std::string>{"user: first question", "assistant: Answer 1",
                                                 "user: second question", "assistant: Answer 2"}));

  insert_session("claude", id, ws, transcript(id).string());
  auto doc = edit::read_session_file(services, "claude", id);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->path, transcript(id).string());
  // The match includes the key and both quotes, with no space after the colon as the program
  // writes it. The replacement therefore touches exactly one JSON string and the line stays valid.
  const auto at = doc->text.find("\"text\":\"Answer 1\"");
  ASSERT_NE(at, std::string::npos);
  std::string edited = doc->text;
  edited.replace(at, std::string_view("\"text\":\"Answer 1\"").size(), "\"text\":\"Rewritten reply\"");
  // The version from the read goes back with the save, which is how a change made in between is
  // detected.
  auto saved = edit::write_session_file(services, "claude", id, edited, doc->version);
  ASSERT_TRUE(saved) << saved.error();
  // The backup next to the transcript holds the text from before the edit.
  EXPECT_EQ(quilm::testing::slurp(transcript(id).string() + ".quilm-backup"), doc->text);

  // Counted before the turn, so that the last request examined below is known to come from it.
  const std::size_t before = requests().size();
  ASSERT_EQ(turn("third question", id), id);
  auto sent = requests();
  ASSERT_GT(sent.size(), before);
  // The three checks belong together: the new text was sent, the old one was not, and the
  // untouched turn survived the edit.
  EXPECT_NE(sent.back().find("Rewritten reply"), std::string::npos);
  EXPECT_EQ(sent.back().find("Answer 1"), std::string::npos);
  EXPECT_NE(sent.back().find("second question"), std::string::npos);
  // The program appended to the file we saved.
  const std::string now = quilm::testing::slurp(transcript(id));
  // A plain prefix check: had the program rewritten or reordered the saved lines, the file would
  // no longer begin with them.
  EXPECT_TRUE(now.starts_with(edited));
  EXPECT_EQ(texts(id).back(), "assistant: Answer 3");
}

TEST_F(ClaudeTranscripts, ForksResumeWithExactlyTheKeptTurns) {
  const std::string id = turn("turn one");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(turn("turn two", id), id);
  ASSERT_EQ(turn("turn three", id), id);
  insert_session("claude", id, ws, transcript(id).string());

  // The anchor names a user message by the hash of its text. The fork keeps that turn whole,
  // question and answer, and drops what follows.
  auto middle = fork::run_fork(*db, "claude", id,
                               ForkAnchor{fork::user_text_sha256("turn two"), std::nullopt, std::nullopt});
  ASSERT_TRUE(middle) << middle.error();
  // Turn three comes after the anchor, so the fork does not end at the tip.
  EXPECT_FALSE(middle->at_tip);
  EXPECT_EQ(texts(middle->target_session_id),
            (std::vector<std::string>{"user: turn one", "assistant: Answer 1", "user: turn two",
                                      "assistant: Answer 2"}));
  // The fork has its own session id, and the program must accept it as one of its own sessions.
  ASSERT_EQ(turn("after the middle", middle->target_session_id), middle->target_session_id);
  auto sent = requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("turn two"), std::string::npos);
  EXPECT_NE(sent.back().find("Answer 2"), std::string::npos);
  // These absences are what show that the cut worked. The request is answered with "Answer 4", so
  // the new turn cannot bring "Answer 3" into it.
  EXPECT_EQ(sent.back().find("turn three"), std::string::npos);
  EXPECT_EQ(sent.back().find("Answer 3"), std::string::npos);

  // Without an anchor the fork takes the whole conversation.
  auto tip = fork::run_fork(*db, "claude", id, std::nullopt);
  ASSERT_TRUE(tip) << tip.error();
  EXPECT_TRUE(tip->at_tip);
  ASSERT_EQ(turn("after the tip", tip->target_session_id), tip->target_session_id);
  sent = requests();
  EXPECT_NE(sent.back().find("turn three"), std::string::npos);
  EXPECT_NE(sent.back().find("Answer 3"), std::string::npos);
  // The first fork was continued before this one was made. Its extra turn must not have reached
  // the source from which the second fork is taken.
  EXPECT_EQ(sent.back().find("after the middle"), std::string::npos);
  // The source is untouched by either fork.
  EXPECT_EQ(texts(id).size(), 6u);
}

// Runs the same scenarios as for claude, but the session file has to be searched for, and the
// model requests go to the server's "/responses" path.
class CodexTranscripts : public testing::HistoryTest {
 protected:
  void SetUp() override {
    if (!stdfs::exists(codex_program()) || ::access("/usr/bin/node", X_OK) != 0)
      GTEST_SKIP() << "@openai/codex is not installed in tests/peers (scripts/setup installs it)";
    HistoryTest::SetUp();
    services.runs = engine::RunRegistry::create();
    ws = (home_path() / "ws").string();
    stdfs::create_directories(ws);
    // Created here because the configuration is written into it before the program first runs.
    stdfs::create_directories(codex_home());
    server = std::make_unique<ModelServer>(home_path());
    // Port 0 means that the server printed no line. The check has to be fatal, as the
    // configuration below would otherwise name a port nobody listens on.
    ASSERT_NE(server->port, 0) << "the scripted model server did not start";
    // base_url ends in /v1 and the wire format is "responses", which is why the tests look for
    // "/responses" in the request log.
    write(codex_home() / "config.toml",
          fmt::format("model_provider = \"scripted\"\n[model_providers.scripted]\nname = \"scripted\"\n"
                      "base_url = \"http://127.0.0.1:{}/v1\"\nwire_api = \"responses\"\n",
                      server->port));
  }
  void TearDown() override { server.reset(); }
  stdfs::path codex_home() const { return home_path() / "codex-home"; }

  // One `codex exec` turn (a resumed one with `resume`); answers the thread id.
  std::string turn(const std::string& prompt, const std::optional<std::string>& resume = std::nullopt) {
    std::vector<std::string> argv = {
        "/usr/bin/env", "-C", ws,          codex_program().string(), "exec", "--skip-git-repo-check",
        "--json",       "-m", "test-model"};
    // The resume word and the id go after the options and before the prompt, which is added last
    // in both cases.
    if (resume) {
      argv.push_back("resume");
      argv.push_back(*resume);
    }
    argv.push_back(prompt);
    PipedChild codex(
        argv,
        {{"HOME", home_path().string()}, {"PATH", "/usr/bin:/bin"}, {"CODEX_HOME", codex_home().string()}});
    codex.close_stdin();
    std::optional<std::string> id;
    // The output is one JSON event per line. Lines of other kinds are passed over, and the id is
    // taken from the event that opens the thread, which a resumed run sends too.
    while (auto l = codex.read_line(std::chrono::seconds(180)))
      if (auto v = json::parse(*l); v && (*v)["type"] == "thread.started")
        id = (*v)["thread_id"].get<std::string>();
    EXPECT_EQ(codex.finish(), 0) << codex.stderr_text();
    if (!id) ADD_FAILURE() << "no thread id; " << codex.stderr_text();
    return id.value_or("");
  }
  // The file name ends in the thread id but has more in front of it, so the sessions directory is
  // searched recursively by that ending. No match gives nullopt, which the callers check.
  std::optional<stdfs::path> rollout(const std::string& id) const {
    for (const auto& e : stdfs::recursive_directory_iterator(codex_home() / "sessions"))
      if (e.is_regular_file() && e.path().filename().string().ends_with(id + ".jsonl")) return e.path();
    return std::nullopt;
  }
  std::vector<std::string> texts(const std::string& id) {
    auto path = rollout(id);
    if (!path) {
      ADD_FAILURE() << "no rollout for " << id;
      return {};
    }
    return conversation_texts("codex", path->string());
  }

  std::string ws;
  std::unique_ptr<ModelServer> server;
};

TEST_F(CodexTranscripts, AnEditedRolloutResumesWithTheEditedText) {
  const std::string id = turn("first question");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(turn("second question", id), id);
  auto path = rollout(id);
  ASSERT_TRUE(path);
  auto before = texts(id);
  // Two turns with a question and an answer each make at least four lines.
  ASSERT_GE(before.size(), 4u);
  EXPECT_EQ(before[1], "assistant: Answer 1");

  insert_session("codex", id, ws, path->string());
  auto doc = edit::read_session_file(services, "codex", id);
  ASSERT_TRUE(doc) << doc.error();
  std::string edited = doc->text;
  std::size_t replaced = 0;
  // Replaces every occurrence, because the rollout may hold the answer in more than one record and
  // the check below wants it gone from the request. The search restarts at the front each time and
  // ends because the new text does not contain "Answer 1". The 8 is that string's length.
  for (std::size_t at; (at = edited.find("Answer 1")) != std::string::npos; ++replaced)
    edited.replace(at, 8, "Rewritten reply");
  // Without a replacement the text would be saved unchanged, and the later checks would fail for a
  // misleading reason.
  ASSERT_GT(replaced, 0u);
  auto saved = edit::write_session_file(services, "codex", id, edited, doc->version);
  ASSERT_TRUE(saved) << saved.error();

  ASSERT_EQ(turn("third question", id), id);
  auto sent = server->bodies("/responses");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("Rewritten reply"), std::string::npos);
  EXPECT_EQ(sent.back().find("Answer 1"), std::string::npos);
  EXPECT_NE(sent.back().find("second question"), std::string::npos);
  // Here too the program must append to the saved text and not rewrite it.
  EXPECT_TRUE(quilm::testing::slurp(*path).starts_with(edited));
}

TEST_F(CodexTranscripts, ForksResumeWithExactlyTheKeptTurns) {
  const std::string id = turn("turn one");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(turn("turn two", id), id);
  ASSERT_EQ(turn("turn three", id), id);
  auto path = rollout(id);
  ASSERT_TRUE(path);
  insert_session("codex", id, ws, path->string());

  // The same anchor as in the claude test, a hash of the user's text, must find its turn in a
  // rollout file.
  auto middle = fork::run_fork(*db, "codex", id,
                               ForkAnchor{fork::user_text_sha256("turn two"), std::nullopt, std::nullopt});
  ASSERT_TRUE(middle) << middle.error();
  EXPECT_FALSE(middle->at_tip);
  // The program has to find the forked rollout by its new id and keep using that id.
  ASSERT_EQ(turn("after the middle", middle->target_session_id), middle->target_session_id);
  auto sent = server->bodies("/responses");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("turn two"), std::string::npos);
  EXPECT_NE(sent.back().find("Answer 2"), std::string::npos);
  EXPECT_EQ(sent.back().find("turn three"), std::string::npos);
  EXPECT_EQ(sent.back().find("Answer 3"), std::string::npos);

  // The request after this fork must contain turn three, but not the turn that was added to the
  // middle fork above.
  auto tip = fork::run_fork(*db, "codex", id, std::nullopt);
  ASSERT_TRUE(tip) << tip.error();
  ASSERT_EQ(turn("after the tip", tip->target_session_id), tip->target_session_id);
  sent = server->bodies("/responses");
  EXPECT_NE(sent.back().find("turn three"), std::string::npos);
  EXPECT_EQ(sent.back().find("after the middle"), std::string::npos);
}

std::optional<stdfs::path> opencode_program() {
  const stdfs::path peers = source_dir() / "tests/peers/node_modules";
  // Tries the ordinary build first and the baseline build second, and takes the first one that may
  // be executed. With neither, the fixture skips its tests.
  for (const stdfs::path& p :
       {peers / "opencode-linux-x64/bin/opencode", peers / "opencode-linux-x64-baseline/bin/opencode"})
    if (::access(p.c_str(), X_OK) == 0) return p;
  return std::nullopt;
}

// The real OpenCode program keeps its sessions in a real opencode.db (WAL) under XDG_DATA_HOME.
class OpencodeTranscripts : public testing::HistoryTest {
 protected:
  void SetUp() override {
    program = opencode_program();
    if (!program || ::access("/usr/bin/node", X_OK) != 0)
      GTEST_SKIP() << "opencode-ai is not installed in tests/peers (scripts/setup installs it)";
    HistoryTest::SetUp();
    services.runs = engine::RunRegistry::create();
    ws = (home_path() / "ws").string();
    stdfs::create_directories(ws);
    server = std::make_unique<ModelServer>(home_path());
    ASSERT_NE(server->port, 0) << "the scripted model server did not start";
    // Needs the server's port, so it follows the server's start.
    point_at_server();
    // Discovery in this process looks where the program writes.
    env::set("OPENCODE_HOME", std::nullopt);
    // This must be the same directory as in environment(); otherwise discovery would search
    // another database than the one the program writes.
    env::set("XDG_DATA_HOME", (home_path() / ".local/share").string());
  }
  void TearDown() override { server.reset(); }

  // The program's configuration: its one model is the scripted server's.
  void point_at_server() const {
    // The port is part of this file, so it has to be written again whenever the server is
    // replaced. The last test does so.
    write(home_path() / ".config/opencode/opencode.json",
          fmt::format(R"({{"autoupdate": false, "share": "disabled", "model": "scripted/m1",
      "provider": {{"scripted": {{"npm": "@ai-sdk/openai", "name": "Scripted",
        "options": {{"baseURL": "http://127.0.0.1:{}/v1", "apiKey": "test-key"}},
        "models": {{"m1": {{"name": "m1", "limit": {{"context": 64000, "output": 4096}}}}}}}}}}}})",
                      server->port));
  }
  // All four XDG directories lie in the test's home, which keeps the program away from the user's
  // data. The switches turn off downloads, updates and sharing, so a run does not depend on the
  // network.
  std::map<std::string, std::string> environment() const {
    const std::string h = home_path().string();
    return {{"HOME", h},
            {"PATH", "/usr/bin:/bin"},
            {"XDG_CONFIG_HOME", h + "/.config"},
            {"XDG_DATA_HOME", h + "/.local/share"},
            {"XDG_CACHE_HOME", h + "/.cache"},
            {"XDG_STATE_HOME", h + "/.local/state"},
            {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
            {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
            {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
            {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
            {"OPENCODE_DISABLE_SHARE", "1"}};
  }
  // One `opencode run` (continuing `session` when given); answers the session id it reports.
  std::string turn(const std::string& prompt, const std::optional<std::string>& session = std::nullopt) {
    // JSON output gives one event per line, from which the session id is read.
    std::vector<std::string> argv = {"/usr/bin/env", "-C", ws, program->string(), "run", "--format", "json"};
    if (session) {
      argv.push_back("-s");
      argv.push_back(*session);
    }
    // One argument per word: the program quotes an argument that holds a space.
    for (std::size_t at = 0; at <= prompt.size();) {
      // At the last word find() returns npos, and min() turns that into the end of the prompt. For
      // "first question" the words are cut at 0 to 5 and 6 to 14, then at becomes 15 and the loop
      // ends.
      std::size_t sp = std::min(prompt.find(' ', at), prompt.size());
      argv.push_back(prompt.substr(at, sp - at));
      at = sp + 1;
    }
    PipedChild oc(argv, environment());
    oc.close_stdin();
    std::optional<std::string> id;
    // Events without a session id are skipped; of several ids the last one is kept.
    while (auto l = oc.read_line(std::chrono::seconds(200)))
      if (auto v = json::parse(*l); v && v->contains("sessionID")) id = (*v)["sessionID"].get<std::string>();
    EXPECT_EQ(oc.finish(), 0) << oc.stderr_text();
    if (!id) ADD_FAILURE() << "no session id; " << oc.stderr_text();
    return id.value_or("");
  }
  stdfs::path database() const { return home_path() / ".local/share/opencode/opencode.db"; }
  // One database holds many sessions, so its path alone does not identify one. The id is appended
  // after a unit separator, the form in which discovery reports the path.
  std::string compound(const std::string& id) const { return database().string() + "\x1f" + id; }
  // The text parts of the document's messages, per role.
  static std::vector<std::string> texts(const Json& doc) {
    // value() supplies a default for a missing field, so a part without a type is passed over
    // instead of throwing.
    std::vector<std::string> out;
    for (const Json& e : doc["messages"])
      for (const Json& p : e["parts"])
        if (p["data"].value("type", "") == "text")
          out.push_back(e["message"]["data"].value("role", "?") + ": " + p["data"].value("text", ""));
    return out;
  }

  std::optional<stdfs::path> program;
  std::string ws;
  std::unique_ptr<ModelServer> server;
};

// `opencode run` writes a session; discovery finds it in the real database, the extraction reads
// the scripted texts, an edited text part is saved back, `opencode export` shows it and the next
// `opencode run -s` sends it as history. A removed message takes its parts (the schema cascades).
TEST_F(OpencodeTranscripts, AnEditedSessionIsWhatTheProgramSendsNext) {
  const std::string id = turn("first question");
  ASSERT_FALSE(id.empty());
  // Discovery is given the workspace alone and has to find the database through the environment
  // set in SetUp.
  auto found = discovery::discover_sessions({ws});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].engine, "opencode");
  EXPECT_EQ(found[0].session_id, id);
  EXPECT_EQ(found[0].path, compound(id));
  auto ms = extract::read_session_messages("opencode", compound(id), {});
  ASSERT_TRUE(ms) << ms.error();
  std::vector<std::string> roles;
  std::string answer;
  // The answer is remembered as it was read, because its number is not fixed. The later searches
  // are built from it.
  for (const auto& m : *ms) {
    roles.push_back(m.role);
    if (m.role == "assistant") answer = m.text;
  }
  ASSERT_GE(roles.size(), 2u);
  EXPECT_EQ(roles[0], "user");
  EXPECT_EQ((*ms)[0].text, "first question");
  ASSERT_TRUE(answer.starts_with("Answer ")) << answer;  // the title request may take the first turn

  insert_session("opencode", id, ws, compound(id));
  auto doc = edit::read_session_file(services, "opencode", id);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(texts(Json::parse(doc->text)),
            (std::vector<std::string>{"user: first question", "assistant: " + answer}));
  // Unlike the line-based transcripts, this document has a space after the colon, so the pattern
  // needs one too.
  const std::string from = "\"text\": \"" + answer + "\"";
  const auto at = doc->text.find(from);
  ASSERT_NE(at, std::string::npos) << doc->text;
  std::string edited = doc->text;
  edited.replace(at, from.size(), "\"text\": \"Rewritten reply\"");
  auto saved = edit::write_session_file(services, "opencode", id, edited, doc->version);
  ASSERT_TRUE(saved) << saved.error();

  {
    // The export is a check from outside: the program itself must be able to read the edited rows.
    PipedChild exported({"/usr/bin/env", "-C", ws, program->string(), "export", id}, environment());
    exported.close_stdin();
    // The run has to end before its collected output is read, or the JSON could be incomplete.
    EXPECT_EQ(exported.finish(), 0) << exported.stderr_text();
    std::string out;
    for (const auto& l : exported.stdout_lines()) out += l + "\n";
    // Parsing starts at the first brace, so a line printed before the JSON does no harm. Without a
    // brace, min() yields an empty text that fails to parse, where substr(npos) would throw.
    auto v = json::parse(out.substr(std::min(out.find('{'), out.size())));
    ASSERT_TRUE(v) << out;
    std::vector<std::string> parts;
    for (const Json& m : (*v)["messages"])
      for (const Json& p : m["parts"])
        if (p.value("type", "") == "text") parts.push_back(p.value("text", ""));
    EXPECT_EQ(parts, (std::vector<std::string>{"first question", "Rewritten reply"}));
  }

  const std::size_t before = server->bodies("/responses").size();
  ASSERT_EQ(turn("second question", id), id);
  auto sent = server->bodies("/responses");
  ASSERT_GT(sent.size(), before);
  bool seen = false;
  // Only requests made after the edit count, and of those only the ones with the new question,
  // because the program may also send requests of its own, such as one for a title.
  for (std::size_t i = before; i < sent.size(); ++i) {
    if (sent[i].find("second question") == std::string::npos) continue;
    seen = true;
    EXPECT_NE(sent[i].find("Rewritten reply"), std::string::npos) << sent[i];
    EXPECT_NE(sent[i].find("first question"), std::string::npos);
    // Searched with its quotes, so that the whole string is meant and not a text that merely
    // contains it.
    EXPECT_EQ(sent[i].find("\"" + answer + "\""), std::string::npos) << sent[i];
  }
  // Without this the loop could skip every request and the test would pass without having checked
  // anything.
  EXPECT_TRUE(seen);

  // Remove the first message: its parts go with it through the schema's cascade.
  doc = edit::read_session_file(services, "opencode", id);
  // The document is read again because the second turn changed the session, so the version from
  // the first read is no longer current.
  ASSERT_TRUE(doc) << doc.error();
  Json d = Json::parse(doc->text);
  // Two turns of a question and an answer; the first question is about to be removed.
  ASSERT_GE(d["messages"].size(), 4u);
  // The id is noted before the erase, since the rows are looked up by it afterwards.
  const std::string gone = d["messages"][0]["message"]["id"].get<std::string>();
  d["messages"].erase(d["messages"].begin());
  saved = edit::write_session_file(services, "opencode", id, d.dump(2), doc->version);
  ASSERT_TRUE(saved) << saved.error();
  // The rows are counted over a connection of the test's own, so the result does not rest on the
  // code that wrote them.
  auto conn = sqlite::Connection::open(database().string(), sqlite::open_flags::read_only).value();
  auto count = [&](const char* sql) {
    return conn
        .query_row(
            sql, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); }, gone)
        .value();
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id=?1"), 0);
  // Parts that outlived their message would not show up in the document, so they are counted
  // directly.
  EXPECT_EQ(count("SELECT COUNT(*) FROM part WHERE message_id=?1"), 0);
  auto after = extract::read_session_messages("opencode", compound(id), {});
  ASSERT_TRUE(after);
  // With the question gone, the edited answer is the first message.
  EXPECT_EQ(after->front().text, "Rewritten reply");
}

// What a save meets while `opencode run` is in the middle of a turn of the same session (its model
// answer held open). The program keeps opencode.db, its WAL and shared memory open for the whole
// run but holds no lock between its writes: it commits the new user message and the reply's rows
// as they stream. A document read before the turn is therefore refused with the version conflict
// and nothing is written; one read during the turn saves at once, without waiting.
TEST_F(OpencodeTranscripts, ASaveWhileTheProgramRunsATurn) {
  server = std::make_unique<ModelServer>(home_path(), 3);  // the second run's requests stay open
  // The new server has a new port, so the configuration is written again right after this check.
  ASSERT_NE(server->port, 0);
  point_at_server();
  const std::string id = turn("first question");
  ASSERT_FALSE(id.empty());
  insert_session("opencode", id, ws, compound(id));
  // Kept across the start of the second run on purpose; its version is the outdated one used for
  // the refused save.
  auto before = edit::read_session_file(services, "opencode", id);
  ASSERT_TRUE(before) << before.error();
  // One reading connection: each statement sees what the program has committed by then.
  auto c = sqlite::Connection::open(database().string(), sqlite::open_flags::read_only);
  ASSERT_TRUE(c) << c.error().message;
  // A failed query gives -1, which cannot satisfy the wait below, so a passing error only leads to
  // another try.
  auto messages = [&] {
    auto n = c->query_row(
        "SELECT COUNT(*) FROM message WHERE session_id=?1", [](const sqlite::Row& r) { return r.i64(0); },
        id);
    return n ? *n : -1;
  };
  const std::int64_t at_start = messages();

  // turn() is not used here because it waits for the program to end, and this run cannot end while
  // its answer is held. The prompt is split into words by hand, as turn() would do.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", ws, program->string(), "run",     "--format",
                                   "json",         "-s", id, "second",          "question"};
  PipedChild oc(argv, environment());
  oc.close_stdin();
  // The turn has begun once its user message is stored (another program's database: nothing to
  // block on; the bound only ends a failing test).
  EXPECT_TRUE(quilm::testing::wait_until([&] { return messages() > at_start + 1; }, std::chrono::minutes(2)));
  // At least two rows more than at the start: with 2 messages before, this waits for 4, the new
  // question and the reply that has begun. Checked again because the wait above is not fatal.
  ASSERT_GT(messages(), at_start + 1) << oc.stderr_text();
  // Signal 0 sends nothing and only asks whether the process exists. If the run had ended, the
  // saves below would not meet a running program.
  ASSERT_EQ(::kill(oc.pid(), 0), 0) << "the run ended before the held answer";

  std::string edited = before->text;
  const auto at = edited.find("first question");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of "first question".
  edited.replace(at, 14, "edited question");
  auto stale = edit::write_session_file(services, "opencode", id, edited, before->version);
  // If the save succeeds the comparison shows "saved" instead of the expected conflict, so a
  // failure explains itself.
  EXPECT_EQ(stale ? std::string("saved") : stale.error(), "SESSION_EDIT_CONFLICT");
  // The backup would lie beside the database under the session's id. Its absence shows that the
  // refused save stopped before touching any file.
  EXPECT_FALSE(stdfs::exists(database().parent_path() / ("opencode.db." + id + ".json.quilm-backup")));

  // Read during the turn and saved: it commits at once unless the program committed in between,
  // which is the same conflict (then read again); never a wait for a lock, never a half write.
  Result<edit::SessionFileDocument> saved = fail(std::string("not tried"));
  // Every attempt reads again, because a conflict makes the version in hand useless. The limit of
  // 20 keeps the test finite if the program commits all the time.
  for (int attempt = 0; attempt < 20 && !saved; ++attempt) {
    auto during = edit::read_session_file(services, "opencode", id);
    ASSERT_TRUE(during) << during.error();
    edited = during->text;
    const auto at2 = edited.find("first question");
    ASSERT_NE(at2, std::string::npos);
    edited.replace(at2, 14, "edited question");
    saved = edit::write_session_file(services, "opencode", id, edited, during->version);
    if (!saved) {
      // A conflict is the one acceptable reason for another try; a lock error, for example, fails
      // the test.
      EXPECT_EQ(saved.error(), "SESSION_EDIT_CONFLICT");
    }
  }
  ASSERT_TRUE(saved) << saved.error();
  // Still running after the save, so the save really happened in the middle of the turn.
  ASSERT_EQ(::kill(oc.pid(), 0), 0) << "the run ended before the held answer";
  ::kill(oc.pid(), SIGTERM);
  (void)oc.finish();
  // Read after the program has ended, so the check also covers what it wrote on its way out: the
  // edit must still be there.
  auto after = extract::read_session_messages("opencode", compound(id), {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->front().text, "edited question");
}

// pi keeps its sessions under ~/.pi/agent/sessions; it talks to the scripted server's Anthropic
// Messages dialect here.
class PiTranscripts : public testing::HistoryTest {
 protected:
  void SetUp() override {
    // The program is a script run by node, so the file has to exist but need not be executable.
    if (!stdfs::exists(pi_program()) || ::access("/usr/bin/node", X_OK) != 0)
      GTEST_SKIP()
          << "@mariozechner/pi-coding-agent is not installed in tests/peers (scripts/setup installs it)";
    HistoryTest::SetUp();
    services.runs = engine::RunRegistry::create();
    ws = (home_path() / "ws").string();
    stdfs::create_directories(ws);
    server = std::make_unique<ModelServer>(home_path());
    ASSERT_NE(server->port, 0) << "the scripted model server did not start";
    // The base URL has no /v1 here, and the requests go to a path with "/messages", which is what
    // the test passes to bodies(). The model's limits are given because the program does not know
    // this model.
    write(home_path() / ".pi/agent/models.json",
          fmt::format(
              R"({{"providers": {{"scripted": {{"baseUrl": "http://127.0.0.1:{}", "api": "anthropic-messages",
      "apiKey": "sk-dummy", "models": [{{"id": "m1", "name": "m1", "reasoning": false, "contextWindow": 64000,
      "maxTokens": 4096}}]}}}}}})",
              server->port));
  }
  void TearDown() override { server.reset(); }
  static stdfs::path pi_program() {
    return source_dir() / "tests/peers/node_modules/@mariozechner/pi-coding-agent/dist/cli.js";
  }
  // One `pi -p` turn, continuing the session file `session` when given.
  void turn(const std::string& prompt, const std::optional<stdfs::path>& session = std::nullopt) {
    // The provider and model names must match those in models.json. Unlike the other fixtures,
    // turn() returns nothing; the test gets the session's file from discovery.
    std::vector<std::string> argv = {
        "/usr/bin/env", "-C",      ws,   "/usr/bin/node", pi_program().string(), "--provider",
        "scripted",     "--model", "m1", "--no-tools"};
    if (session) {
      argv.push_back("--session");
      argv.push_back(session->string());
    }
    argv.push_back("-p");
    argv.push_back(prompt);
    PipedChild pi(argv, {{"HOME", home_path().string()}, {"PATH", "/usr/bin:/bin"}, {"PI_OFFLINE", "1"}});
    pi.close_stdin();
    // The output is not needed, only that the run ended well.
    EXPECT_EQ(pi.finish(), 0) << pi.stderr_text();
  }
  std::vector<std::string> texts(const stdfs::path& file) { return conversation_texts("pi", file.string()); }

  std::string ws;
  std::unique_ptr<ModelServer> server;
};

// A real pi session is found under ~/.pi with its id and workspace and summarised; its texts and
// usage come out of the transcript; an edited answer is what pi sends when it continues the file.
TEST_F(PiTranscripts, AnEditedSessionResumesWithTheEditedText) {
  turn("first question");
  auto found = discovery::discover_sessions({ws});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].engine, "pi");
  EXPECT_FALSE(found[0].session_id);  // read from the file by the summary
  const stdfs::path file = found[0].path;
  // summarize_candidate takes the size and modification time from its caller, so the file is
  // examined first.
  auto st = file_stat(file.string());
  ASSERT_TRUE(st);
  auto row = discovery::summarize_candidate(found[0], static_cast<std::int64_t>(st->size), st->mtime_ms, {},
                                            {}, {ws}, {});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->workspace_path, ws);
  // The id read from inside the file must agree with the one in its name.
  EXPECT_TRUE(file.filename().string().ends_with("_" + row->session_id + ".jsonl")) << file;
  EXPECT_EQ(row->title, "first question");
  EXPECT_EQ(row->message_count, 2);
  // The preview is the last answer, and the test takes its expected text from here instead of
  // assuming a number.
  const std::string answer = row->preview;
  ASSERT_TRUE(answer.starts_with("Answer ")) << answer;

  // The conversation is continued by its file, not by an id, so the path found by discovery must
  // be usable as it is.
  turn("second question", file);
  auto ms = extract::read_session_messages("pi", file.string(), {});
  ASSERT_TRUE(ms) << ms.error();
  std::vector<std::string> said;
  bool usage = false;
  for (const auto& m : *ms) {
    if (m.role == "user" || m.role == "assistant") said.push_back(m.role + ": " + m.text);
    // Looks for the scripted 10 input tokens in the serialised usage, which avoids depending on
    // the names of its fields.
    usage = usage || (m.usage && m.usage->dump().find("10") != std::string::npos);
  }
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[0], "user: first question");
  EXPECT_EQ(said[1], "assistant: " + answer);
  EXPECT_EQ(said[2], "user: second question");
  EXPECT_TRUE(usage) << "the scripted usage (10 in, 3 out) is read";

  insert_session("pi", row->session_id, ws, file.string());
  auto doc = edit::read_session_file(services, "pi", row->session_id);
  ASSERT_TRUE(doc) << doc.error();
  // The file has compact JSON without a space after the colon, unlike the opencode document.
  const std::string from = "\"text\":\"" + answer + "\"";
  const auto at = doc->text.find(from);
  ASSERT_NE(at, std::string::npos);
  std::string edited = doc->text;
  edited.replace(at, from.size(), "\"text\":\"Rewritten reply\"");
  auto saved = edit::write_session_file(services, "pi", row->session_id, edited, doc->version);
  ASSERT_TRUE(saved) << saved.error();

  // Taken before the third turn, so a request left over from an earlier turn cannot pass for the
  // new one.
  const std::size_t before = server->bodies("/messages").size();
  turn("third question", file);
  auto sent = server->bodies("/messages");
  ASSERT_GT(sent.size(), before);
  EXPECT_NE(sent.back().find("Rewritten reply"), std::string::npos) << sent.back();
  EXPECT_EQ(sent.back().find("\"" + answer + "\""), std::string::npos);
  EXPECT_NE(sent.back().find("second question"), std::string::npos);
  // The program must have continued the edited file by appending to it.
  EXPECT_TRUE(quilm::testing::slurp(file).starts_with(edited));
  // rfind with position 0 can match only at the start, so this is a prefix test. The number of the
  // answer is left open.
  EXPECT_EQ(texts(file).back().rfind("assistant: Answer ", 0), 0u);
}

}  // namespace
}  // namespace quilm::history

// The real claude program (tests/peers, pinned) run through the IPC socket as the front end runs it:
// `send_message` with engine "claude", the application's launch, stream reader and dispatcher, and
// the scripted model server on 127.0.0.1 speaking the Messages dialect as the model gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/app_state.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "core/env.h"
#include "core/ids.h"
#include "core/json.h"
#include "engine/registry.h"
#include "engine/run_start.h"
#include "engine/stream/mcp_runtime.h"
#include "engine/support.h"
#include "platform/host/ipc_client.h"
#include "platform/process.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/front_end.h"
#include "support/processes.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::app::claude_runs {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::FrontEnd;
using quilm::testing::slurp;
using quilm::testing::TempDir;
using quilm::testing::wait_until;
using namespace std::chrono_literals;

constexpr auto kPatience = 90s;  // bounds every wait, so that a fault fails instead of hanging
// The tests search the request headers, process environments and every command line on the machine
// for this text, so it must be a string that no unrelated process could hold by chance.
constexpr const char* kKey = "orv-fake-gateway-key-7f3e";

using ::quilm::testing::source_dir;
stdfs::path claude_program() { return source_dir() / "tests/peers/node_modules/.bin/claude"; }

// Every process on the machine: pid -> (command line, working folder).
std::map<pid_t, std::pair<std::string, stdfs::path>> all_processes() {
  // The map is built pid by pid, so a process can start or end while it is being filled. A caller
  // that waits for a process to appear has to call this again on every try. The command lines keep
  // the NUL bytes that the kernel puts after each argument, and the effort test relies on them.
  std::map<pid_t, std::pair<std::string, stdfs::path>> out;
  for (pid_t pid : quilm::testing::all_pids())
    out[pid] = {quilm::testing::proc_file(pid, "cmdline"), quilm::testing::proc_cwd(pid)};
  return out;
}

// Each test gets its own temporary home, workspace and served application. SetUp brings the host
// up, start_gateway adds the model server and the account that points at it, and the test then
// talks through socket(). A test that needs no model server leaves server_ null.
class ClaudeRuns : public ::testing::Test {
 protected:
  // A skip here returns before the host exists. GoogleTest still calls TearDown afterwards, which
  // is why TearDown tests state_ and server_ before using them.
  void SetUp() override {
    if (!stdfs::exists(claude_program()) || ::access("/usr/bin/node", X_OK) != 0)
      GTEST_SKIP() << "@anthropic-ai/claude-code is not installed in tests/peers (scripts/setup installs it)";
    // HOME has to change before paths::reset_for_tests and ensure_app_home below, so that the
    // application's folder is made under the temporary home and not under the user's own.
    env::set("HOME", (home_ / "home").string());
    env::set("TMPDIR", home_.tmp_for_programs());
    stdfs::create_directories(home_ / "home");
    stdfs::create_directories(ws_);
    // No address or key of the user's own, and nothing the program would fetch on its own.
    for (const char* v :
         {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CONFIG_DIR"})
      env::set(v, std::nullopt);
    env::set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    env::set("DISABLE_AUTOUPDATER", "1");
    paths::reset_for_tests();
    ASSERT_TRUE(paths::ensure_app_home());
    // The state is put into the host before start(), so a front end that connects finds the engine
    // services already there.
    served_ = std::make_unique<testing::ServedHost>(home_.path());
    state_ = manage_app_state(served_->host(), nullptr);
    served_->start();
  }
  // Runs are killed first, while the model server and the host still exist. The model server
  // follows, then the host, and state_ is let go after the host that was set up with it. The
  // environment and path resets come last, because they would otherwise change under running
  // parts.
  void TearDown() override {
    if (state_) state_->engine_runs->kill_all_runs();
    if (server_) {
      server_in_.reset();  // the server ends with its input
      server_->group().kill();
      server_->wait();
    }
    served_.reset();
    state_.reset();
    env::reset_overlay_for_tests();
    paths::reset_for_tests();
  }

  // Starts the scripted model server and signs the application in to it as the gateway.
  void start_gateway(std::string_view script) {
    // The server reads its script from a file, so the whole conversation is fixed before the first
    // request. Calling this a second time in one test would overwrite both the script and the
    // saved settings.
    engine::testing::write_file(home_ / "script.json", std::string(script));
    platform::SpawnOptions o;
    o.argv = {"/usr/bin/node", (source_dir() / "tests/peers/scripted_model_server/server.mjs").string(),
              "--script",      (home_ / "script.json").string(),
              "--log",         log_path().string()};
    o.in = platform::Stdio::pipe();
    o.out = platform::Stdio::pipe();
    auto s = platform::spawn(o);
    // A fatal assertion in a helper returns from the helper alone, so the test body goes on after
    // a failure here and reports further failures of its own.
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::make_unique<platform::Child>(std::move(*s));
    // Holding the write end in a member keeps the server running after this function returns. If
    // it were a local, the server would see the end of its input and stop before the first
    // request.
    server_in_ = server_->take_stdin();
    UniqueFd out = server_->take_stdout();
    // The server chooses its port and announces it as a JSON line, for example
    // {"listening":{"port":40123}}. Reading byte by byte up to the newline blocks until the server
    // is listening, so no request can come too early.
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const int port = Json::parse(line)["listening"]["port"].get<int>();

    // The lock is held until the function returns, so it covers building the record as well as
    // saving it. The record starts from the defaults and replaces whatever was saved before.
    auto lock = settings::lock_settings();
    settings::AppSettings st = settings::AppSettings::default_record();
    settings::NorvAccount a;
    a.token = "tok";
    a.userId = 7;
    a.keys = {{"k", kKey, "orv-fake"}};
    a.loginAt = "2026-01-01 00:00";
    st.norvAccount = a;
    // The port is known only once the server has announced it, so the settings have to be written
    // after the spawn and before any send_message.
    st.extra["gatewayBaseUrl"] = fmt::format("http://127.0.0.1:{}/v1", port);
    st.extra["claudeBin"] = claude_program().string();
    auto saved = settings::save_settings(st);
    ASSERT_TRUE(saved) << saved.error();
  }

  // The model requests the program made, in order.
  std::vector<Json> requests() const {
    // The log is read from the start on each call, so the result grows over a test: one entry
    // after the first turn, two after the resume. A path such as /v1/messages counts, while
    // /v1/messages/count_tokens is left out because the program may ask for counts on its own.
    // Lines that do not parse are passed over.
    std::vector<Json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line);
          v && (*v)["path"].get<std::string>().find("/messages") != std::string::npos &&
          (*v)["path"].get<std::string>().find("count_tokens") == std::string::npos)
        out.push_back(*v);
    return out;
  }

  Json send_args(const std::string& run_id, Json extra = Json::object()) const {
    Json a{{"engine", "claude"}, {"workspacePath", ws_.string()},
           {"prompt", "hello"},  {"promptContributions", Json::array()},
           {"runId", run_id},    {"model", "claude-sonnet-4-5"}};
    // Entries of `extra` replace defaults of the same name and add the others. With
    // {"engine":"codebuddy","effort":"ultra"}, the engine changes from "claude" and an effort
    // appears.
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
    return a;
  }

  // The processes of the run: those working in its workspace.
  std::vector<std::pair<pid_t, std::string>> run_processes() const {
    // A process belongs to the run when its working folder equals ws_ exactly. That takes in
    // children which inherited the folder, such as the driver of the computer-use test, and leaves
    // out a child that moved elsewhere. The workspace is private to the test, so parallel tests do
    // not mix.
    std::vector<std::pair<pid_t, std::string>> out;
    for (const auto& [pid, p] : all_processes())
      if (p.second == ws_) out.emplace_back(pid, p.first);
    return out;
  }

  // The server writes to this path through --log and requests() reads it back, so both must go
  // through this method.
  stdfs::path log_path() const { return home_ / "requests.jsonl"; }
  stdfs::path socket() const { return served_->socket(); }

  // A computer-use server whose description carries a planted token (the overlay's control
  // channel, whose token the real description carries, does not run here).
  std::string plant_computer_use_server() {
    const stdfs::path driver = quilm::testing::built_program("src/computer_use/quilm-computer-use");
    // The fresh identifier makes the token unique to this call, so a process left over from
    // another run cannot match when all command lines are searched.
    const std::string token = "cu-planted-" + ids::uuid_v4_simple();
    // This has to happen before send_message, since the launch asks the callback for the server.
    // The lambda holds copies of the path and token because it is called after this function has
    // returned.
    served_->host().state<engine::EngineServices>()->computer_use_server = [driver, token] {
      return Result<engine::McpServerSpec>(
          engine::McpServerSpec{"quilm-computer", driver.string(), {}, {{"QUILM_CU_TOKEN", token}}});
    };
    return token;
  }

  // Members are initialised in declaration order and ws_ is built from home_, so home_ must stay
  // first. It is also destroyed last, after everything that has files in it.
  TempDir home_;
  stdfs::path ws_ = home_ / "ws";
  std::unique_ptr<testing::ServedHost> served_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<platform::Child> server_;
  UniqueFd server_in_;
};

std::string joined_deltas(const std::vector<Json>& deltas) {
  std::string s;
  // A delta arrives either as a bare string or as an object with a "text" member, and both forms
  // are joined here. How the text was split over events is deliberately lost.
  for (const Json& d : deltas) s += d.is_string() ? d.get<std::string>() : d["text"].get<std::string>();
  return s;
}

TEST_F(ClaudeRuns, TextTurnThenResume) {
  start_gateway(R"({"turns":[
    {"output":[{"type":"message","deltas":["Hel","lo there"]}],"usage":{"input_tokens":12,"output_tokens":5}},
    {"output":[{"type":"message","deltas":["Still ","here"]}],"usage":{"input_tokens":30,"output_tokens":2}}]})");
  FrontEnd fe(socket(), kPatience);
  {
    auto sent = fe.call("send_message", send_args("c-1"));
    ASSERT_TRUE(sent) << sent.error();
  }
  // The events are examined after the terminal one has come, so the lists below are complete and
  // the exact count of "done" events means something.
  ASSERT_TRUE(fe.until_terminal("c-1"));
  EXPECT_EQ(joined_deltas(fe.of_kind("c-1", "delta")), "Hello there");
  const auto served = fe.of_kind("c-1", "served");
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.back()["model"], "claude-sonnet-4-5");
  const auto done = fe.of_kind("c-1", "done");
  ASSERT_EQ(done.size(), 1u) << json::dump(fe.of_run("c-1"));
  EXPECT_EQ(done[0]["usage"]["input_tokens"], 12);
  EXPECT_EQ(done[0]["usage"]["output_tokens"], 5);
  // The script supplies the 12 and 5 tokens but says nothing of a context window, so this figure
  // has to come from the application's side or the program's.
  EXPECT_EQ(done[0]["usage"]["model_context_window"], 200000);
  const auto sessions = fe.of_kind("c-1", "session");
  ASSERT_FALSE(sessions.empty());
  // The identifier that the first run reported is what the second run passes as sessionId. It
  // differs from the run ids "c-1" and "c-2", which only label events on the socket.
  const std::string session = sessions[0].get<std::string>();

  // The gateway saw the account's key as the bearer token.
  auto first = requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["headers"]["authorization"], std::string("Bearer ") + kKey);

  {
    auto sent = fe.call("send_message", send_args("c-2", Json{{"sessionId", session}}));
    ASSERT_TRUE(sent) << sent.error();
  }
  ASSERT_TRUE(fe.until_terminal("c-2"));
  EXPECT_EQ(joined_deltas(fe.of_kind("c-2", "delta")), "Still here");
  auto all = requests();
  // The log still holds the first turn's request, so two entries mean that the resumed turn made
  // exactly one more.
  ASSERT_EQ(all.size(), 2u);
  // The resumed conversation carries the first turn.
  EXPECT_NE(json::dump(all[1]["body"]["messages"]).find("Hello there"), std::string::npos);
}

TEST_F(ClaudeRuns, ManualModeDeniesTheToolCall) {
  const stdfs::path target = ws_ / "made.txt";
  // This script goes through fmt::format, so literal braces are doubled and the single {} takes
  // the target path. The second turn is needed because the program returns to the model with the
  // outcome of the refused call.
  start_gateway(fmt::format(R"({{"turns":[
    {{"output":[{{"type":"function_call","name":"Bash","call_id":"toolu_b1","arguments":{{"command":"touch {}","description":"make a file"}}}}]}},
    {{"output":[{{"type":"message","deltas":["I could not run it."]}}]}}]}})",
                            target.string()));
  FrontEnd fe(socket(), kPatience);
  {
    auto sent = fe.call("send_message", send_args("c-m", Json{{"permission", "manual"}}));
    ASSERT_TRUE(sent) << sent.error();
  }
  ASSERT_TRUE(fe.until_terminal("c-m"));
  EXPECT_EQ(fe.of_kind("c-m", "done").size(), 1u) << json::dump(fe.of_run("c-m"));
  const auto denied = fe.of_kind("c-m", "permission_denied");
  ASSERT_EQ(denied.size(), 1u) << json::dump(fe.of_run("c-m"));
  EXPECT_EQ(denied[0]["tool"], "Bash");
  EXPECT_EQ(denied[0]["toolUseId"], "toolu_b1");
  // Had the command run, touch would have made this file, so its absence shows that the refusal
  // took effect and was not merely reported.
  EXPECT_FALSE(stdfs::exists(target));
  // Our refusal went back to the program, which reported the call as failed to the model.
  auto all = requests();
  ASSERT_EQ(all.size(), 2u);
  const std::string second = json::dump(all[1]["body"]["messages"]);
  EXPECT_NE(second.find("This client cannot show tool-permission prompts; the Bash call was denied."),
            std::string::npos);
  EXPECT_NE(second.find(R"("is_error":true)"), std::string::npos);
}

// While the model "thinks" (the scripted answer stays open) the running program is looked at.
TEST_F(ClaudeRuns, EffortAndKeyReachOnlyTheEnvironment) {
  start_gateway(R"({"turns":[{"output":[{"type":"message","deltas":["thinking"]}],"hold":true}]})");
  FrontEnd fe(socket(), kPatience);
  {
    auto sent = fe.call("send_message", send_args("c-e", Json{{"effort", "high"}, {"permission", "plan"}}));
    ASSERT_TRUE(sent) << sent.error();
  }
  // Waiting for "error" as well lets a run that fails early end the wait at once, and the next
  // line then prints its events instead of running into the time limit.
  ASSERT_TRUE(fe.until_kind("c-e", {"delta", "error"}));
  ASSERT_TRUE(fe.of_kind("c-e", "error").empty()) << json::dump(fe.of_run("c-e"));
  bool seen = false;
  for (const auto& [pid, cmdline] : run_processes()) {
    // The explicit length 14 (8 + 1 + 4 + 1) keeps the embedded NULs. Built from the bare literal,
    // the string would stop at "--effort" and match any value. Processes of the run without this
    // argument pair are skipped, and `seen` makes sure at least one had it.
    if (cmdline.find(std::string("--effort\0high\0", 14)) == std::string::npos) continue;
    seen = true;
    EXPECT_NE(cmdline.find(std::string("--permission-mode\0plan\0", 23)), std::string::npos);
    // The kernel shows here the environment the process was started with, as NAME=value entries
    // each ended by a NUL. Including that NUL in the searched text rules out longer values, such
    // as one that merely begins with 65536.
    const std::string environ = slurp(fmt::format("/proc/{}/environ", pid));
    EXPECT_NE(environ.find(std::string("CLAUDE_CODE_EFFORT_LEVEL=high\0", 30)), std::string::npos);
    EXPECT_NE(environ.find(std::string("MAX_THINKING_TOKENS=65536\0", 26)), std::string::npos);
    EXPECT_NE(environ.find(std::string("ANTHROPIC_AUTH_TOKEN=") + kKey), std::string::npos);
  }
  EXPECT_TRUE(seen) << "no process of the run carries the effort";
  // The search covers every process and not just those in the workspace, so a helper started from
  // another folder would be caught too.
  for (const auto& [pid, p] : all_processes())
    EXPECT_EQ(p.first.find(kKey), std::string::npos) << "the key is on the command line of " << pid;
  // The held answer never finishes by itself, so the run has to be interrupted to reach its end.
  // The sessionId of this call takes the run id.
  ASSERT_TRUE(fe.call("interrupt_session", Json{{"sessionId", "c-e"}}));
  ASSERT_TRUE(fe.until_terminal("c-e"));
}

TEST_F(ClaudeRuns, ComputerUseServerComesFromAPrivateFile) {
  const stdfs::path driver = quilm::testing::built_program("src/computer_use/quilm-computer-use");
  if (!stdfs::exists(driver)) GTEST_SKIP() << "quilm-computer-use is not built";
  const std::string token = plant_computer_use_server();
  // The held turn keeps the run alive while its staged file, its processes and the reported server
  // are looked at. All of that has to happen before the interrupt.
  start_gateway(R"({"turns":[{"output":[{"type":"message","deltas":["looking"]}],"hold":true}]})");
  FrontEnd fe(socket(), kPatience);
  {
    auto sent = fe.call("send_message", send_args("c-cu", Json{{"computerUse", true}}));
    ASSERT_TRUE(sent) << sent.error();
  }
  ASSERT_TRUE(fe.until_kind("c-cu", {"delta", "error"}));
  ASSERT_TRUE(fe.of_kind("c-cu", "error").empty()) << json::dump(fe.of_run("c-cu"));

  const stdfs::path staging = paths::app_home() / "claude-staging";
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::directory_iterator(staging)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link would show its own mode instead of its
  // target's. The mask 07777 also keeps the set-id and sticky bits, which must be clear for the
  // value to equal 0600.
  ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(slurp(files[0]).find(token), std::string::npos);
  // The program started the driver (it works in the run's folder too), and no command line of any
  // process holds the token.
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& [pid, cmdline] : run_processes())
          if (cmdline.starts_with(driver.string())) return true;
        return false;
      },
      kPatience));
  for (const auto& [pid, p] : all_processes())
    EXPECT_EQ(p.first.find(token), std::string::npos) << "the token is on the command line of " << pid;
  // The program's init line listed the server as connected, with its tools.
  auto key = engine::mcp_runtime::key_for("c-cu");
  ASSERT_TRUE(key);
  auto reported = engine::mcp_runtime::entry(*key);
  ASSERT_TRUE(reported);
  ASSERT_EQ(reported->servers.size(), 1u);
  EXPECT_EQ(reported->servers[0].name, "quilm-computer");
  EXPECT_TRUE(reported->servers[0].computer_use);
  EXPECT_EQ(reported->servers[0].reported["status"], "connected");
  // A tool name is checked as well as the status, which shows that the tool list was carried into
  // the runtime entry along with the connection state.
  EXPECT_NE(std::find(reported->servers[0].tools.begin(), reported->servers[0].tools.end(), "screenshot"),
            reported->servers[0].tools.end());

  ASSERT_TRUE(fe.call("interrupt_session", Json{{"sessionId", "c-cu"}}));
  ASSERT_TRUE(fe.until_terminal("c-cu"));
  // The removal is polled for because it may come after the terminal event that the front end has
  // just seen.
  EXPECT_TRUE(wait_until([&] { return !stdfs::exists(files[0]); }, kPatience))
      << "the staged file outlived the run";
}

TEST_F(ClaudeRuns, AskUserQuestionIsAnsweredThroughTheSocket) {
  start_gateway(R"({"turns":[
    {"output":[{"type":"function_call","name":"AskUserQuestion","call_id":"toolu_q1","arguments":{"questions":[
      {"question":"Which colour?","header":"Colour","multiSelect":false,
       "options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]}}]},
    {"output":[{"type":"message","deltas":["Red it is."]}]}]})");
  FrontEnd fe(socket(), kPatience);
  {
    auto sent = fe.call("send_message", send_args("c-q"));
    ASSERT_TRUE(sent) << sent.error();
  }
  // The run stops at the question until it is answered, so waiting for a terminal event alone
  // would hang. "done" and "error" are included for a run that ends without asking, which the
  // count below then reports.
  ASSERT_TRUE(fe.until_kind("c-q", {"question", "done", "error"}));
  const auto questions = fe.of_kind("c-q", "question");
  ASSERT_EQ(questions.size(), 1u) << json::dump(fe.of_run("c-q"));
  EXPECT_EQ(questions[0]["toolUseId"], "toolu_q1");
  // The requestId from the event has to be sent back with the answer, and the answers are keyed by
  // the full question text. The run id again serves as sessionId.
  auto answered = fe.call("answer_question", Json{{"sessionId", "c-q"},
                                                  {"requestId", questions[0]["requestId"]},
                                                  {"answers", Json{{"Which colour?", "Red"}}}});
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(fe.until_terminal("c-q"));
  EXPECT_EQ(fe.of_kind("c-q", "done").size(), 1u) << json::dump(fe.of_run("c-q"));
  EXPECT_EQ(joined_deltas(fe.of_kind("c-q", "delta")), "Red it is.");
  auto all = requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(json::dump(all[1]["body"]["messages"]).find("Red"), std::string::npos);
}

// CodeBuddy's program cannot be installed here: a stand-in records how it was started and prints a
// stream recorded from the real claude.
TEST_F(ClaudeRuns, CodebuddyRunThroughTheStandIn) {
  const std::string token = plant_computer_use_server();
  const stdfs::path record = home_ / "standin-record.json";
  env::set("QUILM_STANDIN_RECORD", record.string());
  env::set("QUILM_STANDIN_STREAM", (source_dir() / "tests/data/streams/claude-text-turn.jsonl").string());
  {
    auto lock = settings::lock_settings();
    // No gateway is configured and start_gateway is not called: the answer comes from the recorded
    // stream, so this run makes no model request.
    settings::AppSettings st = settings::AppSettings::default_record();
    st.extra["codebuddyBin"] = (source_dir() / "tests/helpers/codebuddy_standin/codebuddy").string();
    auto saved = settings::save_settings(st);
    ASSERT_TRUE(saved) << saved.error();
  }
  FrontEnd fe(socket(), kPatience);
  Json args = send_args("cb-1", Json{{"engine", "codebuddy"},
                                     {"computerUse", true},
                                     {"permission", "plan"},
                                     {"effort", "ultra"},
                                     {"model", "glm-5"}});
  auto sent = fe.call("send_message", args);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(fe.until_terminal("cb-1"));
  EXPECT_EQ(joined_deltas(fe.of_kind("cb-1", "delta")), "Hello there");
  EXPECT_EQ(fe.of_kind("cb-1", "done").size(), 1u) << json::dump(fe.of_run("cb-1"));

  const Json rec = Json::parse(slurp(record));
  std::vector<std::string> argv = rec["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(rec["files"].size(), 1u);
  const Json& file = rec["files"][0];
  for (auto& a : argv)
    if (a == file["path"]) a = "MCP";
  // The whole command line is compared, order included, so a new or moved flag has to be entered
  // here. The staged path varies and was replaced by "MCP" above. The requested effort "ultra"
  // reaches this program as "max".
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                      "--include-partial-messages", "--mcp-config", "MCP", "--permission-mode", "plan",
                      "--allowedTools", "mcp__quilm-computer", "--model", "glm-5", "--effort", "max"}));
  // The record holds the mode as a plain JSON number, so the octal 0600 is matched as 384.
  EXPECT_EQ(file["mode"], 0600);
  EXPECT_NE(file["content"].get<std::string>().find(token), std::string::npos);
  EXPECT_TRUE(Json::parse(file["content"].get<std::string>())["mcpServers"].contains("quilm-computer"));
  EXPECT_EQ(
      rec["stdin"],
      std::string(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hello"}]}})") +
          "\n");
  // Nothing staged is left once the run is over.
  EXPECT_TRUE(wait_until([&] { return !stdfs::exists(file["path"].get<std::string>()); }, kPatience));
}

}  // namespace
}  // namespace quilm::app::claude_runs

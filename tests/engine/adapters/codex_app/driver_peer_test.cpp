// The session driver end to end: `send_message` with engine "codex" runs the real `codex
// app-server` (tests/peers, pinned) against the scripted model server on 127.0.0.1, in a private
// HOME and CODEX_HOME.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/env.h"
#include "core/fs.h"
#include "core/runtime_asio.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/codex_app/app_server.h"
#include "engine/adapters/codex_app/plan_turn.h"
#include "engine/adapters/codex_app/register.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/mcp_servers.h"
#include "engine/plans/decisions.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "platform/process.h"
#include "settings/db.h"
#include "support/golden.h"
#include "support/processes.h"
#include "support/programs.h"
#include "support/wait.h"

namespace quilm::engine::codex_app {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::wait_until;
using testing::CollectingSink;

using ::quilm::testing::source_dir;

// This is the native program inside the npm package, so no node process stands between the run and
// the app-server whose process ids and working directory the tests look at.
stdfs::path native_codex() {
  return source_dir() /
         "tests/peers/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
}

using ::quilm::testing::find_node;

// The processes whose working directory is `dir`.
std::vector<pid_t> pids_in_dir(const stdfs::path& dir) {
  // The app-servers are started with the workspace as their working directory, so an empty list
  // for the workspace is how the tests tell that they have ended.
  std::vector<pid_t> out;
  for (pid_t pid : quilm::testing::all_pids())
    if (quilm::testing::proc_cwd(pid) == dir) out.push_back(pid);
  return out;
}

// The order is kept, so a position in the result is also the position of that event in the list
// passed in.
std::vector<std::string> kinds_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["kind"].get<std::string>());
  return out;
}

// Each test scripts the model server first and then sends a message, which starts codex in the
// workspace. codex finds the server through the config.toml in its private home. What the run
// shows is read from the shared sink, and what the model was asked is read from the server's
// request log. Sending returns while the turn may still be going, so tests wait for the run's
// terminal event before they look at the outcome.
class CodexAppPeerTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are computed from it, and members are initialised in
  // the order of their declaration.
  PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  stdfs::path codex_home = home.root() / "codex-home";
  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::optional<platform::Child> server;
  // Our end of the model server's input. It is kept as a member because the server would end as
  // soon as it closed, and it has to outlast the turns of the test.
  UniqueFd server_in;

  void SetUp() override {
    // The check comes before any setup, so a machine without node or the pinned program skips the
    // test instead of failing it.
    auto node = find_node();
    if (!node || !stdfs::exists(native_codex()))
      GTEST_SKIP()
          << "@openai/codex is not installed in tests/peers (scripts/setup installs it) or node is missing";
    stdfs::create_directories(ws);
    stdfs::create_directories(codex_home);
    std::error_code ec;
    // The link puts the pinned program under the plain name "codex" in the private home. Recording
    // later replaces this one entry and leaves the installed program alone.
    stdfs::create_symlink(native_codex(), home.sys_bin() / "codex", ec);
    ASSERT_FALSE(ec) << ec.message();
    home.env().set("CODEX_HOME", codex_home.string());
    // Key and address variables of the machine are removed, so that the provider in the private
    // config.toml decides where the requests go.
    for (const char* v : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"})
      home.env().set(v, std::nullopt);
    services.runs = RunRegistry::create();
    services.engine_events = sink;
    auto drivers = std::make_shared<launch::SessionDrivers>();
    add_codex_session_driver(*drivers, services.answer_builders);
    services.session_drivers = drivers;
  }

  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp as well, when neither the registry nor the
    // server has been set; hence the two checks. Runs are ended first, while their model server is
    // still there.
    if (services.runs) services.runs->kill_all_runs();
    server_in.reset();  // the server ends with its input
    // The wait is limited to ten seconds and its result is dropped, so a server that is slow to
    // end does not fail a test.
    if (server) (void)server->wait_for(std::chrono::seconds(10));
  }

  // With QUILM_REGENERATE=1 the codex program becomes a wrapper that copies everything the
  // app-server writes into tests/data/codex/app-server-<name>.jsonl, the recorded streams that
  // tests/engine/adapters/codex_app/notifications_test.cpp replays. Otherwise nothing changes.
  void record_streams_as(const std::string& name) {
    if (!quilm::testing::regenerate_golden()) return;
    const stdfs::path file = source_dir() / "tests/data/codex" / ("app-server-" + name + ".jsonl");
    stdfs::remove(file);
    // The link has to go before the wrapper is written. Writing to this path while it is still a
    // link could land in the installed program it points to.
    stdfs::remove(home.sys_bin() / "codex");
    // The copy leaves out the program's own long instruction texts (record_stream.py says why).
    const stdfs::path recorder = source_dir() / "tests/peers/codex_record/record_stream.py";
    // The wrapper sends its own output through the recorder and then replaces itself with codex by
    // exec. The program keeps the process id, working directory and arguments it was started with,
    // so the process checks hold while recording too. A test must install the wrapper before it
    // sends its message.
    quilm::testing::write_file(home.sys_bin() / "codex",
                               "#!/bin/bash\nexec > >(exec /usr/bin/python3 -u '" + recorder.string() +
                                   "' '" + file.string() + "')\nexec '" + native_codex().string() +
                                   "' \"$@\"\n",
                               0755);
  }

  // Starts the scripted model server and points the Codex home at it.
  void start_model_server(const std::string& script) {
    quilm::testing::write_file(home.root() / "script.json", script);
    platform::SpawnOptions opts;
    // The server gets the scripted turns in one file and writes the requests it receives to
    // another, which model_requests() reads back.
    opts.argv = {find_node()->string(),
                 (source_dir() / "tests/peers/scripted_model_server/server.mjs").string(),
                 "--script",
                 (home.root() / "script.json").string(),
                 "--log",
                 (home.root() / "requests.jsonl").string()};
    opts.in = platform::Stdio::pipe();
    opts.out = platform::Stdio::pipe();
    auto spawned = platform::spawn(opts);
    // A fatal assertion in a helper returns from the helper and not from the test, so the test
    // itself would still go on to its next statement.
    ASSERT_TRUE(spawned) << spawned.error().text();
    server = std::move(*spawned);
    server_in = server->take_stdin();
    UniqueFd out = server->take_stdout();
    // One byte is read at a time up to the first newline, which blocks until the server has
    // announced its port. A line such as {"listening":{"port":40001}} gives 40001. Because the
    // port is known only now, the config file is written after the server has started.
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const int port = Json::parse(line)["listening"]["port"].get<int>();
    // The whole file is written anew, so a test that needs a further setting has to add it after
    // this call.
    quilm::testing::write_file(
        codex_home / "config.toml",
        fmt::format("model_provider = \"scripted\"\n"
                    "suppress_unstable_features_warning = true\n"
                    "[model_providers.scripted]\nname = \"scripted\"\n"
                    "base_url = \"http://127.0.0.1:{}/v1\"\nwire_api = \"responses\"\n",
                    port));
  }

  // A message of engine "codex" in the workspace, on the scripted model.
  SendMessageArgs message(const std::string& run_id, const std::string& prompt) const {
    // Tests that need more than a plain message, such as plan permission or computer use, change
    // these arguments before they send them.
    SendMessageArgs args;
    args.engine = "codex";
    args.workspace_path = ws.string();
    args.prompt = prompt;
    args.model = "test-model";
    args.run_id = run_id;
    return args;
  }
  Result<SendResult> send(const std::string& run_id, std::optional<std::string> session = std::nullopt) {
    SendMessageArgs args = message(run_id, "Say hello.");
    args.session_id = std::move(session);
    // This returns when the run has been started, not when it has ended: a scripted turn that is
    // held open does not hold it up. Success here therefore says nothing about the turn.
    return runtime::block_on(send_message_task(services, args));
  }

  std::vector<Json> of_kind(const std::string& run_id, const std::string& kind) const {
    std::vector<Json> out;
    // The events keep their order of arrival, and a run without events of this kind gives an empty
    // list.
    for (const auto& e : sink->of_run(run_id))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  // The requests the model server received, from its log.
  std::vector<Json> model_requests() const {
    std::vector<Json> out;
    // If the log does not exist yet, the stream yields no lines and the list is empty.
    std::ifstream f(home.root() / "requests.jsonl");
    for (std::string line; std::getline(f, line);) out.push_back(Json::parse(line));
    return out;
  }
};

TEST_F(CodexAppPeerTest, ATurnStreamsItsTextAndEndsWithDone) {
  record_streams_as("text");
  // The text comes in three pieces that break inside a word, so the joined deltas must give "Hello
  // world" with nothing lost, repeated or added between them.
  start_model_server(R"({"turns":[{"output":[{"type":"message","deltas":["Hel","lo ","world"]}],
                                   "usage":{"input_tokens":11,"output_tokens":7,"total_tokens":18}}]})");
  auto sent = send("run-codex-1");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(sink->wait_terminal("run-codex-1"));
  const auto events = sink->of_run("run-codex-1");
  const auto kinds = kinds_of(events);
  // The full event list is attached to the checks below, since a wrong last event means little
  // without the ones before it.
  std::string all = json::dump(Json(events));
  // Reading the last element of an empty list is undefined, so this check has to stop the test.
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "done") << all;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 0) << all;
  std::string text;
  for (const auto& e : events)
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
  EXPECT_EQ(text, "Hello world") << all;
  // The thread is the session: announced before the text, and carried by every later event.
  auto session = std::find(kinds.begin(), kinds.end(), "session");
  auto delta = std::find(kinds.begin(), kinds.end(), "delta");
  ASSERT_NE(session, kinds.end()) << all;
  // The two iterators belong to the same list, so their distances from its start give the order of
  // the first "session" and the first "delta".
  EXPECT_LT(session - kinds.begin(), delta - kinds.begin());
  const Json& done = events.back();
  EXPECT_TRUE(done["sessionId"].is_string()) << all;
  EXPECT_EQ(done["data"]["usage"]["input_tokens"], 11) << all;
  EXPECT_EQ(done["data"]["usage"]["output_tokens"], 7) << all;
  // The terminal event can arrive before the run has been taken off the registry and its process
  // has ended, so the clean-up is waited for and not checked once.
  EXPECT_TRUE(wait_until([&] { return !services.runs->get_run("run-codex-1"); }));
  EXPECT_TRUE(wait_until([&] { return pids_in_dir(ws).empty(); })) << "the app-server was ended";
  EXPECT_TRUE(wait_until([&] { return sink->flushes() >= 1; })) << "the run flushed its sink";
}

TEST_F(CodexAppPeerTest, AnInterruptEndsTheRunAndLeavesNoProcess) {
  // "hold" keeps the turn open after its text, so it does not finish by itself and the interrupt
  // is what ends the run.
  start_model_server(
      R"({"turns":[{"output":[{"type":"message","deltas":["Thinking about it"]}],"hold":true}]})");
  auto sent = send("run-codex-2");
  ASSERT_TRUE(sent) << sent.error();
  // The turn is under way once its first text has come.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : sink->of_run("run-codex-2"))
      if (e["kind"] == "delta") return true;
    return false;
  })) << json::dump(Json(sink->of_run("run-codex-2")));
  // The ids are collected while the turn is running. Afterwards these same processes are followed,
  // which also covers one that changed its working directory.
  const std::vector<pid_t> pids = pids_in_dir(ws);
  // With no process found, the loop over the ids below would pass without checking anything.
  ASSERT_FALSE(pids.empty());
  // The app-server is no child of the run, yet the run was live: the answer says so.
  EXPECT_TRUE(services.runs->interrupt_session("run-codex-2"));
  ASSERT_TRUE(sink->wait_terminal("run-codex-2"));
  const auto events = sink->of_run("run-codex-2");
  const auto kinds = kinds_of(events);
  EXPECT_EQ(kinds.back(), "done") << json::dump(Json(events));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 0) << "an interrupted run shows no error";
  // The held turn never completed, so there is no usage to report and the field is null instead of
  // holding zeros.
  EXPECT_TRUE(events.back()["data"]["usage"].is_null());
  for (pid_t pid : pids) EXPECT_TRUE(wait_until([&] { return !testing::process_running(pid); })) << pid;
  EXPECT_TRUE(wait_until([&] { return !services.runs->get_run("run-codex-2"); }));
}

// A turn with a reasoning summary and a shell command: the summary as thinking, the command's start
// and result as tool entries, the usage with the model's context window; a second run on the thread
// resumes it on a new app-server, and the model sees the first turn's conversation.
TEST_F(CodexAppPeerTest, ReasoningCommandsUsageAndAResumedThread) {
  record_streams_as("reasoning-command");
  // The first run uses two of the three scripted turns: one that asks for the command and one that
  // answers after its output. The third is left for the resumed run.
  start_model_server(R"({"turns":[
    {"output":[{"type":"reasoning","text":"Looking at the folder first."},
               {"type":"function_call","name":"exec_command","call_id":"call_e1","arguments":{"cmd":"echo planted-output"}}],
     "usage":{"input_tokens":11,"output_tokens":7,"total_tokens":18}},
    {"output":[{"type":"message","deltas":["It printed ","planted-output"]}],
     "usage":{"input_tokens":30,"output_tokens":9,"total_tokens":39}},
    {"output":[{"type":"message","deltas":["Still here"]}],
     "usage":{"input_tokens":40,"output_tokens":2,"total_tokens":42}}]})");
  // The model's context window, which codex knows only for its own models.
  const std::string config = quilm::testing::slurp(codex_home / "config.toml");
  // The setting goes in front of the existing text because in TOML a key belongs to the table
  // header above it. Appended at the end it would become part of [model_providers.scripted].
  quilm::testing::write_file(codex_home / "config.toml", "model_context_window = 64000\n" + config);
  ASSERT_TRUE(send("run-codex-r1"));
  ASSERT_TRUE(sink->wait_terminal("run-codex-r1"));
  const auto events = sink->of_run("run-codex-r1");
  const std::string all = json::dump(Json(events));
  EXPECT_EQ(events.back()["kind"], "done") << all;
  EXPECT_TRUE(of_kind("run-codex-r1", "error").empty()) << all;
  std::string thinking;
  for (const auto& e : of_kind("run-codex-r1", "thinking")) thinking += e["data"].get<std::string>();
  EXPECT_EQ(thinking, "Looking at the folder first.") << all;
  // The command's start names it; its result carries what it printed.
  bool started = false, finished = false;
  for (const auto& e : of_kind("run-codex-r1", "message")) {
    // Messages of other roles are passed over, so the prompt or the model's answer cannot count as
    // the command's entry.
    if (e["data"]["role"] != "tool") continue;
    const std::string entry = json::dump(e["data"]);
    if (entry.find("echo planted-output") != std::string::npos) started = true;
    // The command line itself contains "planted-output", so the text alone would not tell the
    // result from the start; the entry must have a "result" key too.
    if (e["data"].contains("result") && entry.find("planted-output") != std::string::npos) finished = true;
  }
  EXPECT_TRUE(started) << all;
  EXPECT_TRUE(finished) << all;
  std::string text;
  for (const auto& e : of_kind("run-codex-r1", "delta")) text += e["data"].get<std::string>();
  EXPECT_EQ(text, "It printed planted-output") << all;
  // The turn's usage, with the window, comes with "done".
  Json done = events.back();
  // These are the figures of the run's second request, 30 and 9, and not the sum of both requests,
  // which would be 41 and 16.
  EXPECT_EQ(done["data"]["usage"]["input_tokens"], 30) << all;
  EXPECT_EQ(done["data"]["usage"]["output_tokens"], 9) << all;
  // codex reports the part of the configured window a turn may fill: 95% of 64000.
  EXPECT_EQ(done["data"]["usage"]["model_context_window"], 60800) << all;
  ASSERT_TRUE(events.back()["sessionId"].is_string()) << all;
  const std::string thread = events.back()["sessionId"].get<std::string>();
  // The first app-server must be gone before the thread is used again, so the second run has to
  // resume it in a new process.
  ASSERT_TRUE(wait_until([&] { return pids_in_dir(ws).empty(); }));

  ASSERT_TRUE(send("run-codex-r2", thread));
  ASSERT_TRUE(sink->wait_terminal("run-codex-r2"));
  const auto resumed = sink->of_run("run-codex-r2");
  EXPECT_EQ(resumed.back()["kind"], "done") << json::dump(Json(resumed));
  EXPECT_EQ(resumed.back()["sessionId"], thread);
  std::vector<Json> asked = model_requests();
  // Requests 0 and 1 belong to the first run and request 2 to the resumed one. Checking the count
  // first makes it valid to read index 2.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_NE(json::dump(asked[2]["body"]["input"]).find("It printed planted-output"), std::string::npos)
      << "the resumed thread carries the first turn";
}

// The app-server's user-input request as a question: headers (a blank one numbered by position),
// options, a question without an id or text left out; the answers go back by question id, a skipped
// question gets no answer, and the model receives them as the tool's output.
TEST_F(CodexAppPeerTest, UserInputQuestionsAndTheirAnswers) {
  record_streams_as("questions");
  start_model_server(R"({"turns":[
    {"output":[{"type":"function_call","name":"request_user_input","call_id":"call_u1","arguments":{"questions":[
       {"id":"colour","header":"Colour","question":"Which colour?","options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]},
       {"id":"count","header":"  ","question":"How many?","options":[{"label":"1","description":"one"},{"label":"3","description":"three"}]},
       {"id":"skip","header":"Skip","question":"Anything else?","options":[{"label":"No","description":"nothing"},{"label":"Yes","description":"more"}]}]}}],
     "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"message","deltas":["Three blue ones."]}],"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}}]})");
  ASSERT_TRUE(send("run-codex-q"));
  // The wait also ends when the run does. A run that fails before it asks anything is then
  // reported at once by the check below and does not use up the two minutes.
  ASSERT_TRUE(wait_until(
      [&] {
        return !of_kind("run-codex-q", "question").empty() ||
               sink->wait_terminal("run-codex-q", std::chrono::seconds(0));
      },
      std::chrono::seconds(120)));
  const auto questions = of_kind("run-codex-q", "question");
  // The three questions arrive together in a single event, so one answer call settles them under
  // one request id.
  ASSERT_EQ(questions.size(), 1u) << json::dump(Json(sink->of_run("run-codex-q")));
  const Json& asked = questions[0]["data"]["input"]["questions"];
  ASSERT_EQ(asked.size(), 3u) << json::dump(asked);
  EXPECT_EQ(asked[0]["header"], "Colour");
  // The header in the script is two blanks. It is the second question, so it is shown as "Q2"; the
  // others keep their own headers.
  EXPECT_EQ(asked[1]["header"], "Q2");
  EXPECT_EQ(asked[2]["header"], "Skip");
  EXPECT_EQ(asked[0]["options"],
            Json::parse(R"([{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}])"));
  const std::string request_id = questions[0]["data"]["requestId"].get<std::string>();

  // The answers are given by question text here, while codex expects them by id. One is a plain
  // string and one an array, to cover both forms, and "Anything else?" is left out on purpose.
  auto answered = runtime::block_on(
      answer_question_task(services, "run-codex-q", request_id,
                           Json::object({{"Which colour?", "Blue"}, {"How many?", Json::array({"3"})}})));
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(sink->wait_terminal("run-codex-q"));
  const auto events = sink->of_run("run-codex-q");
  EXPECT_EQ(events.back()["kind"], "done") << json::dump(Json(events));
  std::string text;
  for (const auto& e : of_kind("run-codex-q", "delta")) text += e["data"].get<std::string>();
  EXPECT_EQ(text, "Three blue ones.");
  std::vector<Json> requests = model_requests();
  ASSERT_EQ(requests.size(), 2u);
  std::optional<Json> output;
  for (const Json& item : requests[1]["body"]["input"])
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == "call_u1")
      output = item;
  ASSERT_TRUE(output) << json::dump(requests[1]["body"]["input"]);
  // The tool output is JSON text inside a JSON string, so it has to be parsed a second time.
  auto answers = json::parse((*output)["output"].get<std::string>());
  ASSERT_TRUE(answers) << json::dump(*output);
  // The single string "Blue" has become a list of one, the same form as the array given for
  // "count".
  EXPECT_EQ((*answers)["answers"]["colour"]["answers"], Json::array({"Blue"})) << json::dump(*answers);
  EXPECT_EQ((*answers)["answers"]["count"]["answers"], Json::array({"3"})) << json::dump(*answers);
  EXPECT_FALSE((*answers)["answers"].contains("skip")) << json::dump(*answers);
}

// A patch the model writes through the shell: codex applies it itself, in the workspace, and the
// run shows it as one file change entry per file with its path and kind.
TEST_F(CodexAppPeerTest, APatchBecomesAFileChangeEntry) {
  record_streams_as("patch");
  // The quoted 'EOF' keeps the shell from expanding anything in the patch. The leading "+" marks
  // an added line and does not become part of the file.
  const std::string patch =
      "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: notes/hello.txt\n+patched line\n*** End "
      "Patch\nEOF\n";
  Json script = Json::parse(R"({"turns":[
    {"output":[{"type":"function_call","name":"exec_command","call_id":"call_p1","arguments":{}}],
     "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"message","deltas":["Patched."]}],"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}}]})");
  // The patch is put into the parsed script so that the JSON writer escapes its newlines and
  // quotes.
  script["turns"][0]["output"][0]["arguments"]["cmd"] = patch;
  start_model_server(json::dump(script));
  ASSERT_TRUE(send("run-codex-p"));
  ASSERT_TRUE(sink->wait_terminal("run-codex-p"));
  const auto events = sink->of_run("run-codex-p");
  const std::string all = json::dump(Json(events));
  EXPECT_EQ(events.back()["kind"], "done") << all;
  EXPECT_EQ(quilm::testing::slurp(ws / "notes" / "hello.txt"), "patched line\n") << all;
  std::vector<Json> changes;
  // A tool call can show up twice, at its start and with its result. Entries with a result are
  // left out, so one changed file counts once.
  for (const auto& e : of_kind("run-codex-p", "message"))
    if (e["data"]["role"] == "tool" && e["data"]["text"] == "apply_patch" && !e["data"].contains("result"))
      changes.push_back(e["data"]["args"]);
  ASSERT_EQ(changes.size(), 1u) << all;
  // The file name alone is compared, so the check does not depend on how the directory part is
  // written.
  EXPECT_EQ(stdfs::path(changes[0]["path"].get<std::string>()).filename(), "hello.txt") << all;
  EXPECT_TRUE(changes[0].contains("kind")) << all;
  EXPECT_NE(json::dump(changes[0]).find("patched line"), std::string::npos) << all;
}

// A plan-mode run: the proposed plan becomes a review; the approval starts a new app-server that
// resumes the thread, leaves plan mode and sends the approval as the next turn; the model sees the
// plan turn and the approval, and the review ends approved.
TEST_F(CodexAppPeerTest, PlanModeThenAnApprovalContinuesTheThread) {
  record_streams_as("plan");
  // The review is stored in a database, so one is opened and put into the services before the
  // message is sent. The approval later finds the review there by plan id and revision.
  auto opened = db::Db::open(home.root() / "app.db");
  ASSERT_TRUE(opened) << opened.error();
  services.db = *opened;
  // The plan's opening tag is in the first delta and its closing tag in the second, so the plan
  // can be recognised only from the joined text.
  start_model_server(R"({"turns":[
    {"output":[{"type":"message","deltas":["Here is my plan.\n\n<proposed_plan>\n# Tidy the notes\n\n","1. Read notes.txt\n2. Sort its lines\n</proposed_plan>\n"]}],
     "usage":{"input_tokens":20,"output_tokens":12,"total_tokens":32}},
    {"output":[{"type":"message","deltas":["Sorted."]}],"usage":{"input_tokens":40,"output_tokens":2,"total_tokens":42}}]})");
  SendMessageArgs args = message("run-codex-plan", "Plan how to tidy the notes.");
  args.permission = "plan";
  auto sent = runtime::block_on(send_message_task(services, args));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(sink->wait_terminal("run-codex-plan", std::chrono::seconds(120)));
  const std::string all = json::dump(Json(sink->of_run("run-codex-plan")));
  const auto reviews = of_kind("run-codex-plan", "plan_review");
  ASSERT_EQ(reviews.size(), 1u) << all;
  const Json& review = reviews[0]["data"];
  EXPECT_EQ(review["reviewKind"], "next_turn") << all;
  // The title is the plan's own heading without its mark.
  EXPECT_EQ(review["title"], "Tidy the notes") << all;
  EXPECT_NE(review["content"].get<std::string>().find("2. Sort its lines"), std::string::npos) << all;
  EXPECT_EQ(sink->of_run("run-codex-plan").back()["kind"], "done") << all;
  const std::string thread = review["sessionId"].get<std::string>();
  // The planning app-server has to end first, so that the approval must resume the thread from a
  // new process.
  ASSERT_TRUE(wait_until([&] { return pids_in_dir(ws).empty(); }));

  // The answer names the revision that was shown as well as the plan, so the decision applies to
  // exactly that content.
  RespondPlanReviewArgs decision{review["planId"].get<std::string>(), review["revision"].get<std::int64_t>(),
                                 PlanDecision::Approve, std::nullopt};
  PlanDeliveryRoutes routes;
  // The route connects a decision to the function that starts the next codex turn. The review and
  // the feedback are moved on because this call is their last use here.
  routes.codex_turn = [this](PlanReview r, PlanDecision d, std::optional<std::string> fb) {
    return start_plan_decision_turn(services, std::move(r), d, std::move(fb));
  };
  auto decided = runtime::block_on(respond_plan_review_task(services, decision, routes));
  ASSERT_TRUE(decided) << decided.error();
  // The decision's turn is a run of its own on the same thread.
  std::string decision_run;
  // The test does not know the id of the new run, so it takes it from an event that carries
  // another run id than the planning run. The wait then goes on until that run has ended.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const Json& e : sink->items())
          if (e["runId"] != "run-codex-plan") decision_run = e["runId"].get<std::string>();
        return !decision_run.empty() && sink->wait_terminal(decision_run, std::chrono::seconds(0));
      },
      std::chrono::seconds(120)))
      << json::dump(Json(sink->items()));
  const auto continued = sink->of_run(decision_run);
  EXPECT_EQ(continued.back()["kind"], "done") << json::dump(Json(continued));
  EXPECT_EQ(continued.back()["sessionId"], thread);
  std::string text;
  for (const auto& e : of_kind(decision_run, "delta")) text += e["data"].get<std::string>();
  EXPECT_EQ(text, "Sorted.");

  const std::vector<Json> asked = model_requests();
  ASSERT_EQ(asked.size(), 2u);
  const std::string second = json::dump(asked[1]["body"]["input"]);
  EXPECT_NE(second.find("Plan how to tidy the notes."), std::string::npos) << "the thread was resumed";
  EXPECT_NE(second.find("The plan has been reviewed and approved."), std::string::npos) << second;
  auto stored = plan_review::get_revision(*services.db, decision.plan_id, decision.expected_revision);
  // Two layers are checked: the query must have succeeded, and it must have found the revision.
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((**stored).status, PlanReviewStatus::AwaitingReview);
  ASSERT_TRUE((**stored).decision);
  EXPECT_EQ((*(**stored).decision)["decision"], "approve") << json::dump(*(**stored).decision);
  EXPECT_TRUE(wait_until([&] { return pids_in_dir(ws).empty(); })) << "both app-servers were ended";
}

// Computer use on the session command: the app-server started from our command lists the
// "quilm-computer" server in its configuration, forwarding the token by name; the MCP server it
// starts during a run has the token in its environment, and no command line on the machine holds it.
TEST_F(CodexAppPeerTest, ComputerUseServerGetsItsTokenThroughTheEnvironmentOnly) {
  // The process id makes the token differ between test processes running side by side, so the
  // search through the machine's command lines cannot hit another one's.
  const std::string token = "cu-token-" + std::to_string(::getpid()) + "-f00dfeed";
  const stdfs::path seen = home.root() / "probe-saw.txt";
  services.computer_use_server = [&] {
    return Result<McpServerSpec>(McpServerSpec{
        "quilm-computer",
        find_node()->string(),
        {(source_dir() / "tests/peers/mcp_env_probe.mjs").string(), "QUILM_CU_TOKEN", seen.string()},
        {{"QUILM_CU_TOKEN", token}}});
  };
  // The held turn keeps the run and its MCP server alive, so the command lines are searched while
  // the processes that could show the token still exist.
  start_model_server(R"({"turns":[{"output":[{"type":"message","deltas":["Looking"]}],"hold":true}]})");

  // config/read of an app-server started from the session command.
  CodexEngine engine;
  engine.use_services(services);
  RunSpec spec;
  spec.cwd = ws;
  spec.computer_use = true;
  auto command = engine.build_session_command(spec, (home.sys_bin() / "codex").string());
  ASSERT_TRUE(command) << command.error();
  for (const auto& a : command->argv()) EXPECT_EQ(a.find(token), std::string::npos) << a;
  // A failure comes back as a JSON string and a good reply as an object, so the check after this
  // block tells them apart and prints the error text.
  Json config = runtime::block_on([&]() -> runtime::Task<Json> {
    auto spawned = co_await spawn_app_server(*command, ws.string());
    if (!spawned) co_return Json(spawned.error());
    CodexAppServer server = std::move(*spawned);
    const IncomingHandler ignore = [](const Json&) { return IncomingOutcome::ignore(); };
    Json result;
    // The order matters: "initialize" has to be answered before the app-server takes other
    // requests. Each reply overwrites the one before, so the block returns the reply to
    // "config/read".
    for (auto [method, params] :
         {std::pair<std::string, Json>{
              "initialize", Json::object({{"clientInfo", Json::object({{"name", "t"}, {"version", "1"}})}})},
          std::pair<std::string, Json>{"config/read", Json::object({{"cwd", ws.string()}})}}) {
      auto id = co_await write_request(server, method, std::move(params));
      if (!id) co_return Json(id.error());
      AwaitArgs args;
      // Each request gets its own sixty seconds, counted from when it was written.
      args.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      args.method = method;
      args.cancelled = std::make_shared<std::atomic<bool>>(false);
      args.awaited_id = *id;
      AwaitOutcome got = co_await await_reply(server, std::move(args), ignore);
      if (got.kind != AwaitOutcome::Kind::Replied) co_return Json(method + ": " + failure_text(got.error));
      result = std::move(got.result);
    }
    (void)co_await terminate_app_server(server);
    co_return result;
  }());
  ASSERT_TRUE(config.is_object()) << json::dump(config);
  const Json& mounted = config["config"]["mcp_servers"]["quilm-computer"];
  ASSERT_TRUE(mounted.is_object()) << json::dump(config["config"]["mcp_servers"]);
  EXPECT_EQ(mounted["command"], find_node()->string());
  // "env_vars" lists names of variables to pass on. The array comparison also rules out any
  // further entry.
  EXPECT_EQ(mounted["env_vars"], Json::array({"QUILM_CU_TOKEN"})) << json::dump(mounted);
  EXPECT_EQ(json::dump(config).find(token), std::string::npos)
      << "the configuration names the variable, not its value";

  // A run with computer use: its MCP server starts with the token.
  SendMessageArgs args = message("run-codex-cu", "Look at the screen.");
  args.computer_use = true;
  auto sent = runtime::block_on(send_message_task(services, args));
  ASSERT_TRUE(sent) << sent.error();
  // The file can exist before it has been filled, so the wait asks for content and not just for
  // the file.
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(seen) && !quilm::testing::slurp(seen).empty(); },
                         std::chrono::seconds(120)))
      << json::dump(Json(sink->of_run("run-codex-cu")));
  EXPECT_EQ(quilm::testing::slurp(seen), token);
  std::vector<pid_t> holders;
  // The test's own process is passed over; a match in any other command line is collected, so a
  // failure prints the processes concerned.
  for (const auto& [pid, cmdline] : quilm::testing::all_cmdlines())
    if (pid != ::getpid() && cmdline.find(token) != std::string::npos) holders.push_back(pid);
  EXPECT_TRUE(holders.empty()) << ::testing::PrintToString(holders);
  (void)services.runs->interrupt_session("run-codex-cu");
  // The interrupt just before this is needed because the held turn would not end by itself.
  ASSERT_TRUE(sink->wait_terminal("run-codex-cu"));
  EXPECT_TRUE(wait_until([&] { return pids_in_dir(ws).empty(); }));
}

// The read-only planning road, called directly on the pinned codex: its "initialize" reply names
// 0.169.0, so the run is refused with the version text before any thread exists.
TEST_F(CodexAppPeerTest, TheReadOnlyRoadRefusesThePinnedVersion) {
  // The command is put together by hand and the driver is called directly, without send_message, a
  // registered run or a model server: the refusal comes before a model would be needed.
  EngineCommand command;
  command.program = (home.sys_bin() / "codex").string();
  command.args = {"app-server"};
  std::vector<Json> events;
  jsonrpc::RpcResult<DriveOutcome> driven =
      runtime::block_on([&]() -> runtime::Task<jsonrpc::RpcResult<DriveOutcome>> {
        auto spawned = co_await spawn_app_server(command, ws.string());
        if (!spawned) co_return fail(spawned.error());
        CodexAppServer server = std::move(*spawned);
        // The context uses the fixture's sink, so an event sent under this run id would show up in
        // the check at the end.
        RunContext ctx;
        ctx.engine = "codex";
        ctx.run_id = "run-codex-ro";
        ctx.sink = sink;
        ctx.registry = services.runs;
        reader::StreamState state;
        CodexRunState run;
        run.workspace_path = ws.string();
        CodexLaunch launch;
        launch.workspace_path = ws.string();
        launch.prompt = "Plan it.";
        // This permission selects the read-only planning road, with its check of the version.
        launch.permission = "plugin-read-only";
        // The outcome is kept until the app-server has been ended, so the process is ended after a
        // refusal as well as after a success.
        auto out =
            co_await drive_app_server_session(std::chrono::seconds(30), server, ctx, state, run, launch,
                                              std::make_shared<std::atomic<bool>>(false), std::nullopt);
        (void)co_await terminate_app_server(server);
        co_return out;
      }());
  // The refusal must come back as an error of the call; the text is read only once that is
  // certain.
  ASSERT_FALSE(driven);
  EXPECT_EQ(failure_text(driven.error()),
            "Codex read-only planning requires audited Codex 0.154.0; refusing an unverified version");
  EXPECT_TRUE(sink->of_run("run-codex-ro").empty()) << "no thread, no session announced";
  EXPECT_TRUE(wait_until([&] { return pids_in_dir(ws).empty(); }));
}

}  // namespace
}  // namespace quilm::engine::codex_app

// The engine's wiring as the application starts it: every service slot whose area is in this build
// is filled by the real start-up, and the built quilm-next, driven over its IPC socket like the
// front end drives it, answers agents' questions and puts the computer-use server into an omp
// run's workspace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/engine_services.h"
#include "app/service_slots.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "engine/adapters/acp/acp_peer.h"
#include "engine/adapters/api/gateway_stub.h"
#include "engine/adapters/dsh/dsh_support.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/model_server.h"
#include "engine/launch/session_driver.h"
#include "engine/run_start.h"
#include "engine/support.h"
#include "history/discovery.h"
#include "platform/host/ipc_client.h"
#include "platform/process.h"
#include "support/front_end.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::app::wiring_test {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::write_file;
using quilm::testing::FrontEnd;
using quilm::testing::TempDir;
using quilm::testing::wait_until;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // bounds every wait, so that a fault fails instead of hanging

// A program started for a test with HOME and TMPDIR in `home`; killed (by its pid) and reaped at the
// end.
class Started {
 public:
  Started(const stdfs::path& program, const stdfs::path& home, std::map<std::string, std::string> extra = {})
      : home_(home) {
    auto e = env::snapshot();
    e["HOME"] = home.string();
    e["TMPDIR"] = (home / "tmp").string();
    stdfs::create_directories(home / "tmp");
    for (auto& [k, v] : extra) e[k] = v;
    platform::SpawnOptions o;
    o.argv = {program.string()};
    o.env = std::move(e);
    o.err = platform::Stdio::file(home / "app.log");
    auto c = platform::spawn(o);
    if (c)
      child_.emplace(std::move(*c));
    else
      error_ = c.error().text();
  }
  ~Started() {
    if (!child_) return;
    if (child_->pid() > 0) (void)child_->kill();
    (void)child_->wait();
  }
  const std::string& error() const { return error_; }
  bool running() const { return child_.has_value(); }
  std::string log() const { return fs::read_file(home_ / "app.log").value_or(""); }
  stdfs::path socket() const { return home_ / ".quilm-next" / "ipc.sock"; }

 private:
  stdfs::path home_;
  std::optional<platform::Child> child_;
  std::string error_;
};

// ---- the start-up fills the services ----

TEST(EngineWiring, StartUpFillsEverySlotWhoseAreaIsBuilt) {
  const stdfs::path program = QUILM_TEST_ENGINE_HOST;
  ASSERT_TRUE(stdfs::is_regular_file(program)) << "build the quilm-test-engine-host target with the tests";
  TempDir home;
  const stdfs::path report = home / "services.json";
  Started app(program, home.path(), {{"QUILM_TEST_SERVICES_REPORT", report.string()}});
  ASSERT_TRUE(app.running()) << app.error();
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(report); }, kWait)) << app.log();
  auto slots = json::parse(fs::read_file(report).value_or(""));
  ASSERT_TRUE(slots && slots->is_object());

  const std::vector<std::string> absent = slots_not_in_build();
  const std::set<std::string> not_in_build(absent.begin(), absent.end());
  for (auto it = slots->begin(); it != slots->end(); ++it) {
    // A slot of a built area left empty is found here, not by a user; a slot listed as not in the
    // build that is filled must leave the list.
    const bool expected = !not_in_build.contains(it.key());
    EXPECT_EQ(it.value().get<bool>(), expected) << it.key();
  }
  for (const auto& name : not_in_build) EXPECT_TRUE(slots->contains(name)) << name;
  // Every services value the setup hook fills is there, nested members included: a value it never
  // registered shows as its bare prefix (and fails above).
  for (const char* slot :
       {"engine.runs", "engine.hooks.provider_env", "engine.memory.recall_block",
        "engine.adapters.engine_for", "history.db", "history.open_text_editor", "worktree.upsert_workspace",
        "worktree.emit", "settings_changed.send", "usage_events.emit"})
    EXPECT_TRUE(slots->contains(slot)) << slot << " in " << slots->dump();
}

// The drivers and answer builders of every engine that drives its own transport.
TEST(EngineWiring, ServicesCarryEveryDriverAndAnswerRoute) {
  AppState state;
  auto services = make_engine_services(state);
  ASSERT_TRUE(services->session_drivers);
  std::set<std::string> engines;
  for (const auto& [id, driver] : services->session_drivers->by_engine) {
    EXPECT_TRUE(driver) << id;
    engines.insert(id);
  }
  EXPECT_EQ(engines, (std::set<std::string>{"api", "codex", "dsh", "grok", "kimi", "minimax", "omp",
                                            "opencode", "qoder", "qoder-cn"}));
  std::set<std::string> routes;
  for (const auto& [route, builder] : services->answer_builders) routes.insert(route);
  EXPECT_EQ(routes, (std::set<std::string>{"codexApp", "codexAppAsync", "grokAcp", "kimiAcp", "minimaxAcp"}));
  // The same registry and database as AppState's.
  EXPECT_EQ(services->runs, state.engine_runs);
}

// ---- the built quilm-next over its socket ----

using ::quilm::testing::source_dir;

// The pinned agents of tests/peers that the shipped program drives itself.
std::optional<stdfs::path> pinned_peer(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    const stdfs::path p = source_dir() / "tests/peers/node_modules" / c;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}
std::optional<stdfs::path> real_codex() {
  return pinned_peer({"@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"});
}
std::optional<stdfs::path> real_opencode() {
  return pinned_peer({"opencode-linux-x64/bin/opencode", "opencode-linux-x64-baseline/bin/opencode"});
}

std::optional<stdfs::path> build_program(std::string_view relative) {
  const char* dir = std::getenv("QUILM_BUILD_DIR");
  if (!dir) return std::nullopt;
  auto p = stdfs::path(dir) / relative;
  if (!stdfs::is_regular_file(p)) return std::nullopt;
  return p;
}

Result<host::IpcClient> connect_when_served(const Started& app) {
  std::string last = "never tried";
  std::optional<host::IpcClient> served;
  quilm::testing::wait_until(
      [&] {
        if (auto c = host::IpcClient::connect(app.socket())) {
          // The setup hook has run once a host request answers with the main window.
          if (auto w = c->call("host", "windows", Json::object(), 10s);
              w && *w && (*w)->ok && !(*w)->payload.empty()) {
            served = std::move(*c);
            return true;
          }
        } else {
          last = c.error();
        }
        return false;
      },
      kWait);
  if (served) return std::move(*served);
  return fail("no socket: " + last + "\n" + app.log());
}

class ShippedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = build_program("src/quilm-next");
    if (!exe) GTEST_SKIP() << "build quilm-next with the tests";
    exe_ = *exe;
    stdfs::create_directories(ws);
    stdfs::create_directories(home / ".quilm-next");
  }
  // settings.json of the application home, with the given program overrides.
  void settings(const Json& s) { write_file(home / ".quilm-next" / "settings.json", json::dump(s)); }
  Json send_args(std::string engine, std::string run_id) const {
    return Json{{"engine", std::move(engine)},
                {"workspacePath", ws.string()},
                {"prompt", "hello"},
                {"promptContributions", Json::array()},
                {"runId", std::move(run_id)}};
  }

  TempDir home;
  stdfs::path ws = home / "ws";
  stdfs::path exe_;
};

// A scripted pi in RPC mode: for the prompt it opens two select dialogs of the ask bridge one
// after another, logs every line it receives, and ends the turn with a text.
constexpr const char* kScriptedPi = R"PY(
import json, sys
log = open(sys.argv[1], "a")
def out(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()
def receive():
    while True:
        line = sys.stdin.readline()
        if not line:
            sys.exit(0)
        try:
            msg = json.loads(line)
        except ValueError:
            log.write(json.dumps({"raw": line}) + "\n")
            continue
        log.write(json.dumps({"in": msg}) + "\n")
        log.flush()
        return msg
while True:
    msg = receive()
    if msg.get("type") == "get_state":
        out({"type": "response", "id": msg.get("id"), "command": "get_state", "success": True,
             "data": {"sessionId": "pi-session-1"}})
    if msg.get("type") != "prompt":
        continue
    out({"type": "agent_start"})
    for n in (1, 2):
        out({"type": "extension_ui_request", "id": "dlg-%d" % n, "method": "select", "title": "Pick",
             "options": ["a", "b"]})
        while True:
            reply = receive()
            if reply.get("type") == "extension_ui_response":
                log.write(json.dumps({"reply": reply}) + "\n")
                log.flush()
                break
    out({"type": "message_update", "assistantMessageEvent": {"type": "text_delta", "delta": "picked"}})
    out({"type": "agent_end", "messages": []})
)PY";

// A question raised by the agent reaches the socket client, `answer_question` answers it, the
// agent receives its answer frame and the run goes on to its end. Unknown and already answered
// requests get their texts and leave the run unharmed. One row per answer route: the ACP agents'
// requests (kimi, grok), pi's ask-bridge dialogs on its standard input, the DSH host's events, and
// the api engine's approvals of its commands, the real `codex app-server`'s user-input requests and
// the real OpenCode server's question tool (both against the scripted model server).
TEST_F(ShippedApp, QuestionsOfEachRouteAreAnsweredOverTheSocket) {
  auto node = quilm::testing::acp_node_program();
  if (!node || !quilm::testing::acp_peer_installed())
    GTEST_SKIP()
        << "@agentclientprotocol/sdk is not installed in tests/peers (scripts/setup installs it) or node "
           "is missing";
  const auto codex = real_codex();
  const auto opencode = real_opencode();
  if (!codex || !opencode)
    GTEST_SKIP() << "@openai/codex or opencode-ai is not installed in tests/peers (scripts/setup)";
  const std::string python = dsh_test::python3();
  struct Route {
    std::string engine;
    int questions;      // asked one after another
    Json answers;       // the front end's answer to each
    std::string reply;  // what the agent receives for the first question, in its own protocol
    std::function<std::vector<Json>()> received;  // every answer the agent received
  };
  const auto replies_in = [](stdfs::path log) {
    return [log] {
      std::vector<Json> out;
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        if (v && v->contains("reply")) out.push_back((*v)["reply"]);
      }
      return out;
    };
  };
  const stdfs::path dsh_record = home / "dsh-calls.jsonl";
  const auto dsh_results = [dsh_record] {
    std::vector<Json> out;
    std::ifstream in(dsh_record);
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v && v->value("method", "") == "$events/result") out.push_back((*v)["args"]);
    }
    return out;
  };

  const char* kimi_question =
      R"({"request":{"method":"elicitation/create","params":{"sessionId":"s-1","mode":"form",
      "message":"Which colour?","requestedSchema":{"type":"object","required":["colour"],
      "properties":{"colour":{"type":"string","title":"Colour","oneOf":[{"const":"red"},{"const":"blue"}]}}}}}})";
  const std::string kimi_script =
      std::string(R"({"prompt":[)") + kimi_question + "," + kimi_question +
      R"(,{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"thanks"}}}]})";
  const char* grok_question =
      R"({"request":{"method":"_x.ai/ask_user_question","params":{"questions":[{"question":"Go?","options":[{"label":"yes"}]}]}}})";
  const std::string grok_script =
      std::string(R"({"prompt":[)") + grok_question + "," + grok_question +
      R"(,{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ok"}}}]})";
  // The api engine's gateway: the turn first reads the account's memory (none), then two commands
  // that need the user's approval, then the answer.
  engine::testing::GatewayStub gateway({
      {200, {"{}"}},
      {200,
       {engine::testing::tool_chunk(0, "c-1", "run_command", Json{{"command", "echo one > one.txt"}}),
        "data: [DONE]\n\n"}},
      {200,
       {engine::testing::tool_chunk(0, "c-2", "run_command", Json{{"command", "echo two > two.txt"}}),
        "data: [DONE]\n\n"}},
      engine::testing::answer_text("both ran"),
  });
  const auto commands_ran = [ws = ws] {
    std::vector<Json> out;
    for (const char* name : {"one.txt", "two.txt"})
      if (auto text = fs::read_file(ws / name)) out.emplace_back(*text);
    return out;
  };
  // The real agents ask through a tool call of the model: twice, then they are told the answer.
  const auto ask_twice = [](const char* tool, const char* args) {
    return fmt::format(R"({{"turns":[
      {{"output":[{{"type":"function_call","name":"{0}","call_id":"call_ask1","arguments":{1}}}],{2}}},
      {{"output":[{{"type":"function_call","name":"{0}","call_id":"call_ask2","arguments":{1}}}],{2}}},
      {{"output":[{{"type":"message","deltas":["Blue it is."]}}],{2}}}]}})",
                       tool, args, R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15})");
  };
  const stdfs::path codex_dir = home / "codex-model";
  const stdfs::path opencode_dir = home / "opencode-model";
  stdfs::create_directories(codex_dir);
  stdfs::create_directories(opencode_dir);
  quilm::testing::ScriptedModelServer codex_model(
      codex_dir, ask_twice("request_user_input",
                           R"({"questions":[{"id":"colour","header":"Colour","question":"Which colour?",
        "options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]})"));
  quilm::testing::ScriptedModelServer opencode_model(
      opencode_dir,
      ask_twice("question", R"({"questions":[{"question":"Which colour?","header":"Colour","multiple":false,
        "options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]})"));
  ASSERT_TRUE(codex_model.ok()) << codex_model.error();
  ASSERT_TRUE(opencode_model.ok()) << opencode_model.error();
  const auto answers_in = [](const quilm::testing::ScriptedModelServer& model) {
    return [&model] { return model.tool_outputs(); };
  };
  // Codex's own home, configured only by us, with the scripted server as its provider.
  const stdfs::path codex_home = home / "codex-home";
  stdfs::create_directories(codex_home);
  stdfs::create_directories(home / ".config/opencode");
  write_file(codex_home / "config.toml", fmt::format("model_provider = \"scripted\"\n"
                                                     "suppress_unstable_features_warning = true\n"
                                                     "[model_providers.scripted]\nname = \"scripted\"\n"
                                                     "base_url = \"{}\"\nwire_api = \"responses\"\n",
                                                     codex_model.base_url()));
  // OpenCode's configuration in the test's XDG folders, with the scripted server as its provider.
  write_file(home / ".config/opencode/opencode.json", fmt::format(R"({{
      "autoupdate": false, "share": "disabled", "model": "scripted/m1",
      "provider": {{"scripted": {{"npm": "@ai-sdk/openai", "name": "Scripted",
        "options": {{"baseURL": "{}", "apiKey": "test-key"}},
        "models": {{"m1": {{"name": "m1", "limit": {{"context": 64000, "output": 4096}}}}}}}}}}}})",
                                                                  opencode_model.base_url()));

  const Route routes[] = {
      {"kimi", 2, Json{{"Which colour?", "blue"}},
       R"({"jsonrpc":"2.0","id":"agent-1","result":{"action":"accept","content":{"colour":"blue"}}})",
       replies_in(home / "kimi-agent.log")},
      {"grok", 2, Json{{"Go?", "yes"}}, "", replies_in(home / "grok-agent.log")},
      {"pi", 2, Json{{"Pick", "b"}}, R"({"type":"extension_ui_response","id":"dlg-1","value":"b"})",
       replies_in(home / "pi-agent.log")},
      {"dsh", 1, Json{{"Pick one", "B"}},
       R"({"clientId":"client-1","eventId":"e1","outcome":{"kind":"result","value":{"answers":[{"id":"q1","selected":["B"]}]}}})",
       dsh_results},
      {"api", 2, Json{{"工具执行确认", "允许执行"}}, R"("one\n")", commands_ran},
      {"codex", 2, Json{{"Which colour?", "Blue"}}, "", answers_in(codex_model)},
      {"opencode", 2, Json{{"Which colour?", Json::array({"Blue"})}}, "", answers_in(opencode_model)},
  };

  Json s = Json::object();
  for (const auto& [engine, script] : {std::pair{"kimi", &kimi_script}, std::pair{"grok", &grok_script}}) {
    const stdfs::path script_file = home / (std::string(engine) + "-script.json");
    write_file(script_file, *script);
    const stdfs::path wrapper = home / "bin" / engine;
    quilm::testing::write_script(
        wrapper, "exec '" + node->string() + "' '" + quilm::testing::acp_agent_script().string() +
                     "' --script '" + script_file.string() + "' --log '" +
                     (home / (std::string(engine) + "-agent.log")).string() + "' \"$@\"\n");
    s[std::string(engine) + "Bin"] = wrapper.string();
  }
  write_file(home / "pi.py", kScriptedPi);
  quilm::testing::write_script(home / "bin" / "pi", "exec '" + python + "' '" + (home / "pi.py").string() +
                                                        "' '" + (home / "pi-agent.log").string() + "'\n");
  s["piBin"] = (home / "bin" / "pi").string();
  quilm::testing::write_script(
      home / "bin" / "dsh", "exec '" + python + "' '" + dsh_test::standin_script().string() + "' \"$@\"\n");
  s["dshBin"] = (home / "bin" / "dsh").string();
  s["dshPort"] = dsh_test::free_port();
  s["gatewayBaseUrl"] = gateway.base_url();
  s["norvAccount"] =
      Json{{"token", "tok"},
           {"userId", 42},
           {"phone", ""},
           {"nickname", ""},
           {"balance", 0},
           {"keys", {{{"name", "k"}, {"key", "orv-key-test-0000000"}, {"prefix", "orv-key-"}}}},
           {"selectedKey", 0},
           {"apiKey", ""},
           {"apiKeyPrefix", ""},
           {"loginAt", "2026-01-01 00:00"}};
  s["codexBin"] = codex->string();
  s["opencodeBin"] = opencode->string();
  // A port where no OpenCode server of the user's answers: the program starts its own.
  s["opencodePort"] = dsh_test::free_port();
  settings(s);
  std::map<std::string, std::string> app_env = {{"DSH_STANDIN_TURN", "ask"},
                                                {"DSH_STANDIN_RECORD", dsh_record.string()},
                                                {"CODEX_HOME", codex_home.string()}};
  for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                           {"XDG_DATA_HOME", ".local/share"},
                           {"XDG_CACHE_HOME", ".cache"},
                           {"XDG_STATE_HOME", ".local/state"}})
    app_env[name] = (home / sub).string();
  // Nothing from the network: no models catalogue, no plugins, no updates, no shares.
  for (const char* v :
       {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_AUTOUPDATE",
        "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_SHARE", "OPENCODE_ENABLE_QUESTION_TOOL"})
    app_env[v] = "1";
  Started app(exe_, home.path(), app_env);
  ASSERT_TRUE(app.running()) << app.error();
  auto c = connect_when_served(app);
  ASSERT_TRUE(c) << c.error();
  FrontEnd fe(std::move(*c));

  for (const Route& r : routes) {
    SCOPED_TRACE(r.engine);
    const std::string run = "run-" + r.engine;
    Json args = send_args(r.engine, run);
    if (r.engine == "api") args["model"] = "gem-3";  // the gateway's models come with the account
    if (r.engine == "codex") args["model"] = "test-model";
    auto sent = fe.call("send_message", args);
    ASSERT_TRUE(sent) << sent.error() << "\n" << app.log();
    std::set<std::string> seen;
    std::string last;
    for (int n = 1; n <= r.questions; ++n) {
      auto asked = fe.question(run, seen);
      ASSERT_TRUE(asked) << "question " << n << "\n" << fe.seen_of(run) << "\n" << app.log();
      const std::string q = (*asked)["data"]["requestId"].get<std::string>();
      seen.insert(q);
      if (n == 1) {
        auto unknown =
            fe.call("answer_question",
                    Json{{"sessionId", run}, {"requestId", "no-such-question"}, {"answers", r.answers}});
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error(), "question is no longer pending");
      }
      auto answered =
          fe.call("answer_question", Json{{"sessionId", run}, {"requestId", q}, {"answers", r.answers}});
      ASSERT_TRUE(answered) << answered.error() << "\n" << app.log();
      if (n == 1 && r.questions > 1) {
        // The agent now waits on its next question: the run is alive, the first is settled.
        auto twice =
            fe.call("answer_question", Json{{"sessionId", run}, {"requestId", q}, {"answers", r.answers}});
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error(), "question is no longer pending");
      }
      last = q;
    }
    auto end = fe.terminal(run);
    ASSERT_TRUE(end) << app.log();
    EXPECT_EQ((*end)["kind"], "done") << (*end).dump() << "\n"
                                      << json::dump(Json(r.received())) << "\n"
                                      << fe.seen_of(run) << "\n"
                                      << app.log();

    // Every answer reached the agent, in its own protocol.
    const std::vector<Json> got = r.received();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(r.questions));
    if (!r.reply.empty()) {
      EXPECT_EQ(json::dump(got[0]), r.reply);
    }
    if (r.engine == "codex" || r.engine == "opencode") {
      // The model was told the user's choice, in the agent's own words for it.
      EXPECT_NE(json::dump(got[0]).find("Blue"), std::string::npos) << json::dump(got[0]);
    }
    if (r.engine == "pi") {
      EXPECT_EQ(fs::read_file(home / "pi-agent.log").value_or("").find(R"("raw")"), std::string::npos)
          << "every line the agent read is one command: "
          << fs::read_file(home / "pi-agent.log").value_or("");
    }
    // Once the run is gone, an answer finds no session.
    EXPECT_TRUE(wait_until(
        [&] {
          auto late = fe.call("answer_question",
                              Json{{"sessionId", run}, {"requestId", last}, {"answers", r.answers}});
          return !late && late.error() == "no running session for this answer";
        },
        kWait));
  }
}

// An omp run with computer use reaches its agent with the computer-use server in the workspace's
// .omp/mcp.json, and the entry (with the file we created) is gone after the run.
TEST_F(ShippedApp, OmpComputerUseRunFindsTheServerInItsWorkspace) {
  auto driver = build_program("src/computer_use/quilm-computer-use");
  if (!driver) GTEST_SKIP() << "build quilm-computer-use with the tests";
  // The driver is looked for beside the running program: both go into one folder of the build
  // (hard links, so that they stay the programs of this build).
  const stdfs::path bin =
      stdfs::path(std::getenv("QUILM_BUILD_DIR")) / ("wiring-test-bin-" + std::to_string(::getpid()));
  stdfs::create_directories(bin);
  struct Remove {
    stdfs::path p;
    ~Remove() {
      std::error_code ec;
      stdfs::remove_all(p, ec);
    }
  } remove_bin{bin};
  std::error_code ec;
  stdfs::create_hard_link(exe_, bin / "quilm-next", ec);
  if (ec) stdfs::copy_file(exe_, bin / "quilm-next", ec);
  ASSERT_FALSE(ec) << ec.message();
  stdfs::create_hard_link(*driver, bin / "quilm-computer-use", ec);
  if (ec) stdfs::copy_file(*driver, bin / "quilm-computer-use", ec);
  ASSERT_FALSE(ec) << ec.message();

  // The scripted omp: keeps what it finds in the workspace file and what its command line holds,
  // then ends.
  const stdfs::path seen = home / "omp-seen.json";
  const stdfs::path argv_file = home / "omp-argv.txt";
  quilm::testing::write_script(home / "bin" / "omp", "cat '" + (ws / ".omp" / "mcp.json").string() + "' > '" +
                                                         seen.string() + "'\necho \"$@\" > '" +
                                                         argv_file.string() + "'\nexit 0\n");
  settings(Json{{"ompBin", (home / "bin" / "omp").string()}});
  Started app(bin / "quilm-next", home.path());
  ASSERT_TRUE(app.running()) << app.error();
  auto c = connect_when_served(app);
  ASSERT_TRUE(c) << c.error();
  FrontEnd fe(std::move(*c));

  Json args = send_args("omp", "run-cu");
  args["computerUse"] = true;
  auto sent = fe.call("send_message", args);
  ASSERT_TRUE(sent) << sent.error() << "\n" << app.log();
  ASSERT_TRUE(fe.terminal("run-cu")) << app.log();

  auto file = json::parse(fs::read_file(seen).value_or(""));
  ASSERT_TRUE(file && file->is_object()) << app.log();
  const Json& entry = (*file)["mcpServers"]["quilm-computer"];
  EXPECT_EQ(entry["type"], "stdio");
  EXPECT_EQ(stdfs::path(entry["command"].get<std::string>()), bin / "quilm-computer-use");
  // The entry leaves with the run, and the file we created with it.
  EXPECT_TRUE(wait_until([&] { return !stdfs::exists(ws / ".omp" / "mcp.json"); }, kWait));
  // Whatever the entry's environment holds never reaches the agent's command line.
  if (entry.contains("env")) {
    const std::string argv_text = fs::read_file(argv_file).value_or("");
    for (auto it = entry["env"].begin(); it != entry["env"].end(); ++it)
      EXPECT_EQ(argv_text.find(it.value().get<std::string>()), std::string::npos);
  }
}

// A memory bot's server reaches a pi-family agent through the workspace's .omp/mcp.json, bound to
// the bot through the agent's environment, and leaves with the run (the file we created with it):
// omp takes it; pi takes neither memory nor computer use, so its run drops both, never touches the
// file, and still ends normally.
TEST_F(ShippedApp, PiFamilyRunsGetTheMemoryServerTheyTake) {
  const std::string python = dsh_test::python3();
  // The scripted agent: answers the prompt in RPC mode and ends the turn.
  write_file(home / "rpc_agent.py", R"PY(
import json, sys
def out(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    msg = json.loads(line)
    if msg.get("type") == "get_state":
        out({"type": "response", "id": msg.get("id"), "command": "get_state", "success": True,
             "data": {"sessionId": "rpc-session"}})
    if msg.get("type") == "prompt":
        out({"type": "agent_start"})
        out({"type": "message_update", "assistantMessageEvent": {"type": "text_delta", "delta": "remembered"}})
        out({"type": "agent_end", "messages": []})
)PY");
  struct Row {
    std::string engine;
    bool mounted;
  };
  Json s = Json::object();
  for (const char* engine : {"omp", "pi"}) {
    // Before it starts, the agent keeps what it finds in the workspace file and its environment.
    quilm::testing::write_script(home / "bin" / engine,
                                 "cat '" + (ws / ".omp" / "mcp.json").string() + "' > '" +
                                     (home / (std::string(engine) + "-seen.json")).string() +
                                     "' 2>/dev/null\nenv > '" +
                                     (home / (std::string(engine) + "-env.txt")).string() + "'\nexec '" +
                                     python + "' '" + (home / "rpc_agent.py").string() + "'\n");
    s[std::string(engine) + "Bin"] = (home / "bin" / engine).string();
  }
  settings(s);
  Started app(exe_, home.path());
  ASSERT_TRUE(app.running()) << app.error();
  auto c = connect_when_served(app);
  ASSERT_TRUE(c) << c.error();
  FrontEnd fe(std::move(*c));

  for (const Row& r : {Row{"omp", true}, Row{"pi", false}}) {
    SCOPED_TRACE(r.engine);
    const std::string run = "run-memory-" + r.engine;
    Json args = send_args(r.engine, run);
    args["memoryBot"] = "bot-1";
    if (r.engine == "pi") args["computerUse"] = true;
    auto sent = fe.call("send_message", args);
    ASSERT_TRUE(sent) << sent.error() << "\n" << app.log();
    auto end = fe.terminal(run);
    ASSERT_TRUE(end) << app.log();
    EXPECT_EQ((*end)["kind"], "done") << (*end).dump() << "\n" << app.log();

    const std::string seen = fs::read_file(home / (r.engine + "-seen.json")).value_or("");
    const std::string env_text = "\n" + fs::read_file(home / (r.engine + "-env.txt")).value_or("");
    if (!r.mounted) {
      EXPECT_EQ(seen, "") << "the agent found a workspace file";
      EXPECT_EQ(env_text.find("\nQUILM_MEMORY_BOT="), std::string::npos);
      EXPECT_FALSE(stdfs::exists(ws / ".omp"));
      continue;
    }
    auto file = json::parse(seen);
    ASSERT_TRUE(file && file->is_object()) << "the agent found no workspace file\n" << app.log();
    ASSERT_EQ((*file)["mcpServers"].size(), 1u) << file->dump();
    const Json& entry = (*file)["mcpServers"].begin().value();
    EXPECT_EQ(entry["type"], "stdio");
    // The memory server is this program in its server mode.
    EXPECT_EQ(stdfs::path(entry["command"].get<std::string>()).filename(), "quilm-next");
    EXPECT_EQ(entry["args"], Json::array({"--memory-mcp"}));
    EXPECT_NE(env_text.find("\nQUILM_MEMORY_BOT=bot-1\n"), std::string::npos);
    // The file and the folder made for it leave with the run.
    EXPECT_TRUE(wait_until([&] { return !stdfs::exists(ws / ".omp"); }, kWait));
  }
}

// The front end's "open in the text editor" of a session: the shipped program hands the
// transcript's path to the program the desktop opens plain text with (a stand-in found on PATH).
TEST_F(ShippedApp, ASessionTranscriptOpensInTheDesktopsTextEditor) {
  const stdfs::path bin = home / "bin";
  const stdfs::path opened = home / "opened.txt";
  quilm::testing::write_script(bin / "rec-editor", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                       opened.string() + ".tmp' && mv '" + opened.string() +
                                                       ".tmp' '" + opened.string() + "'\n");
  stdfs::create_directories(home / "xdg-data/applications");
  stdfs::create_directories(home / "xdg-config");
  write_file(
      home / "xdg-data/applications/rec-editor.desktop",
      "[Desktop Entry]\nType=Application\nName=rec-editor\nExec=rec-editor %f\nMimeType=text/plain;\n");
  write_file(home / "xdg-config/mimeapps.list", "[Default Applications]\ntext/plain=rec-editor.desktop\n");
  // A Claude session of the workspace, as Claude stores it.
  const std::string session = "0b6f3c1e-1111-4222-8333-444455556666";
  const stdfs::path transcript =
      home / ".claude/projects" / history::discovery::claude_folder_name(ws.string()) / (session + ".jsonl");
  stdfs::create_directories(transcript.parent_path());
  write_file(
      transcript,
      R"({"type":"user","timestamp":"2025-02-01T00:00:01Z","message":{"content":"Explain this file"}})"
      "\n"
      R"({"type":"assistant","timestamp":"2025-02-01T00:00:05Z","message":{"content":[{"type":"text","text":"It exports one function."}]}})"
      "\n");

  const char* path = std::getenv("PATH");
  Started app(exe_, home.path(),
              {{"XDG_DATA_HOME", (home / "xdg-data").string()},
               {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
               {"XDG_DATA_DIRS", (home / "xdg-sysdata").string() + ":/usr/share"},
               {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(app.running()) << app.error();
  auto c = connect_when_served(app);
  ASSERT_TRUE(c) << c.error();
  FrontEnd fe(std::move(*c));
  auto added = fe.call("add_workspace", Json{{"path", ws.string()}});
  ASSERT_TRUE(added) << added.error();
  const auto listed = [&] {
    (void)fe.call("rescan_sessions", Json::object());
    auto list = fe.call("list_sessions", Json::object());
    if (!list || !list->is_array()) return false;
    for (const Json& m : *list)
      if (m.value("sessionId", "") == session) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(listed, kWait)) << app.log();

  auto r = fe.call("open_session_file_in_default_editor", Json{{"engine", "claude"}, {"sessionId", session}});
  ASSERT_TRUE(r) << r.error() << "\n" << app.log();
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(opened); }, kWait)) << "the editor was never started";
  EXPECT_EQ(fs::read_file(opened).value_or(""), transcript.string() + "\n");
}

}  // namespace
}  // namespace quilm::app::wiring_test

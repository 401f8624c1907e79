// The real OpenCode program (tests/peers, pinned) as the "opencode" engine: `send_message` runs
// against its server, which talks to the scripted model server on 127.0.0.1 as a custom provider,
// with a private home and configuration and nothing fetched from the network.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/http.h"
#include "core/ids.h"
#include "core/runtime_asio.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/opencode/server.h"
#include "engine/adapters/opencode/session.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "platform/process.h"
#include "settings/paths.h"
#include "support/processes.h"
#include "support/programs.h"
#include "support/wait.h"

namespace quilm::engine::opencode_session {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::CollectingSink;
using quilm::testing::wait_until;

using ::quilm::testing::source_dir;

std::optional<stdfs::path> find_opencode() {
  const stdfs::path peers = source_dir() / "tests/peers/node_modules";
  for (const stdfs::path& p : {peers / "opencode-linux-x64/bin/opencode",
                               peers / "opencode-linux-x64-baseline/bin/opencode", peers / ".bin/opencode"})
    if (::access(p.c_str(), X_OK) == 0) return p;
  return std::nullopt;
}

// Reads one line from a pipe (blocking), without the line break.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// The processes of the process group `pgid`.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& p : quilm::testing::all_proc_stats())
    if (p.pgrp == pgid) out.push_back(p.pid);
  return out;
}

// The live children of this process that run "opencode serve".
std::vector<pid_t> serve_children() {
  std::vector<pid_t> out;
  for (const auto& p : quilm::testing::all_proc_stats()) {
    if (p.ppid != ::getpid() || p.state == 'Z') continue;
    std::string cmdline = quilm::testing::proc_file(p.pid, "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("opencode serve ") != std::string::npos) out.push_back(p.pid);
  }
  return out;
}

class OpencodePeer : public ::testing::Test {
 protected:
  quilm::testing::PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<opencode_server::OpencodeServerState> server =
      std::make_shared<opencode_server::OpencodeServerState>();
  std::optional<platform::Child> model_server;
  UniqueFd model_in;
  stdfs::path requests = home.root() / "requests.jsonl";

  void SetUp() override {
    auto opencode = find_opencode();
    if (!opencode || ::access("/usr/bin/node", X_OK) != 0)
      GTEST_SKIP()
          << "opencode-ai is not installed in tests/peers (scripts/setup installs it) or node is missing";
    stdfs::create_directories(ws);
    stdfs::create_symlink(*opencode, home.sys_bin() / "opencode");
    const stdfs::path h = home.home();
    for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                             {"XDG_DATA_HOME", ".local/share"},
                             {"XDG_CACHE_HOME", ".cache"},
                             {"XDG_STATE_HOME", ".local/state"}})
      home.env().set(name, (h / sub).string());
    // Nothing from the network: no models catalogue, no plugins, no updates, no shares.
    for (const char* v :
         {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_AUTOUPDATE",
          "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_SHARE", "OPENCODE_ENABLE_QUESTION_TOOL"})
      home.env().set(v, "1");
    for (const char* v :
         {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENCODE_CONFIG", "OPENCODE_CONFIG_CONTENT"})
      home.env().set(v, std::nullopt);
    services.runs = RunRegistry::create();
    services.engine_events = sink;
    // A port where no server of the user's answers, so that the test always starts its own.
    auto drivers = std::make_shared<launch::SessionDrivers>();
    add_opencode_session_driver(*drivers, server, DriverOptions{.known_port = *free_port()});
    services.session_drivers = drivers;
  }

  void TearDown() override {
    services.session_drivers.reset();
    services.runs->kill_all_runs();
    if (model_server) {
      model_in.reset();
      (void)model_server->kill();
    }
  }

  // The model server with its turns, and OpenCode's configuration pointing at it.
  void script(const std::string& turns) {
    quilm::testing::write_file(home.root() / "turns.json", turns);
    platform::SpawnOptions o;
    o.argv = {"/usr/bin/node", (source_dir() / "tests/peers/scripted_model_server/server.mjs").string(),
              "--script",      (home.root() / "turns.json").string(),
              "--log",         requests.string()};
    o.in = platform::Stdio::pipe();
    o.out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text();
    model_in = child->take_stdin();
    UniqueFd out = child->take_stdout();
    model_server = std::move(*child);
    auto hello = read_line(out.get());
    ASSERT_TRUE(hello);
    const int port = Json::parse(*hello)["listening"]["port"].get<int>();
    quilm::testing::write_file(home.home() / ".config/opencode/opencode.json", fmt::format(R"({{
      "autoupdate": false, "share": "disabled", "model": "scripted/m1",
      "provider": {{"scripted": {{"npm": "@ai-sdk/openai", "name": "Scripted",
        "options": {{"baseURL": "http://127.0.0.1:{}/v1", "apiKey": "test-key"}},
        "models": {{"m1": {{"name": "m1", "limit": {{"context": 64000, "output": 4096}}}}}}}}}}}})",
                                                                                           port));
  }

  SendResult send(const std::string& run_id, const std::string& prompt,
                  std::optional<std::string> session = {}, std::optional<stdfs::path> workspace = {}) {
    SendMessageArgs args;
    args.run_id = run_id;
    args.engine = "opencode";
    args.workspace_path = workspace.value_or(ws).string();
    args.prompt = prompt;
    args.session_id = std::move(session);
    auto r = runtime::block_on(send_message_task(services, args));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(SendResult{});
  }

  std::vector<Json> events(const std::string& run_id) const { return sink->of_run(run_id); }
  std::vector<Json> of_kind(const std::string& run_id, const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& e : events(run_id))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }
  std::string text_of(const std::string& run_id) const {
    std::string text;
    for (const Json& e : of_kind(run_id, "delta")) text += e["data"].get<std::string>();
    return text;
  }
  std::vector<Json> model_requests() const {
    std::vector<Json> out;
    std::ifstream f(requests);
    for (std::string line; std::getline(f, line);) out.push_back(Json::parse(line));
    return out;
  }
};

// A prompt streams its text, reports usage and ends with "done"; the next run on the session uses
// the same server, which ends with the application.
TEST_F(OpencodePeer, RunsStreamIntoTheTimelineAndShareTheServer) {
  script(R"({"turns":[
    {"output":[{"type":"message","deltas":["Hel","lo ","world"]}],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"message","deltas":["once ","more"]}],"usage":{"input_tokens":20,"output_tokens":2,"total_tokens":22}}]})");
  send("oc-1", "Say hello");
  ASSERT_TRUE(sink->wait_terminal("oc-1", std::chrono::seconds(180)));
  ASSERT_TRUE(wait_until([&] { return services.runs->active_run_count() == 0; }));
  const std::vector<Json> first = events("oc-1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front()["kind"], "session");
  const std::string session = first.front()["data"].get<std::string>();
  EXPECT_TRUE(session.starts_with("ses_")) << session;
  EXPECT_EQ(text_of("oc-1"), "Hello world");
  EXPECT_TRUE(of_kind("oc-1", "error").empty()) << json::dump(of_kind("oc-1", "error").front());
  ASSERT_FALSE(of_kind("oc-1", "usage").empty());
  // The configuration's limit of the model is the usage's context window.
  EXPECT_EQ(of_kind("oc-1", "usage").back()["data"]["model_context_window"], 64000);
  EXPECT_EQ(first.back()["kind"], "done");
  EXPECT_EQ(first.back()["data"]["usage"]["model_context_window"], 64000);

  ASSERT_TRUE(server->child);
  const pid_t pid = server->child->pid();
  const std::string base_url = *server->base_url;

  send("oc-2", "Again", session);
  ASSERT_TRUE(sink->wait_terminal("oc-2", std::chrono::seconds(120)));
  EXPECT_EQ(text_of("oc-2"), "once more");
  EXPECT_EQ(events("oc-2").front()["data"], session);
  EXPECT_EQ(events("oc-2").back()["kind"], "done");
  EXPECT_EQ(server->child->pid(), pid);
  EXPECT_EQ(*server->base_url, base_url);
  const std::vector<Json> asked = model_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["headers"]["x-session-id"], session);

  // The application ends: its server goes with it, tools and all.
  const std::vector<pid_t> members = group_members(pid);
  EXPECT_FALSE(members.empty());
  services.session_drivers.reset();
  server.reset();
  for (pid_t p : members) EXPECT_TRUE(quilm::testing::wait_gone(p)) << p;
}

// A question travels to the user and the answer back to OpenCode; an answer OpenCode refuses gives
// its error text; an interrupt ends the next turn with "done" and no usage.
TEST_F(OpencodePeer, QuestionsRoundTripAndInterruptsEndTheTurn) {
  script(R"({"turns":[
    {"output":[{"type":"function_call","name":"question","call_id":"call_q1","arguments":{"questions":[
       {"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}],"multiple":false}]}}],
     "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"message","deltas":["Red it is."]}],"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}},
    {"output":[{"type":"function_call","name":"bash","call_id":"call_b1","arguments":{"command":"sleep 60","description":"Wait a minute"}}],
     "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}]})");
  send("oc-q", "Ask me a colour");
  ASSERT_TRUE(wait_until(
      [&] {
        return !of_kind("oc-q", "question").empty() || sink->wait_terminal("oc-q", std::chrono::seconds(0));
      },
      std::chrono::seconds(180)));
  const std::vector<Json> questions = of_kind("oc-q", "question");
  ASSERT_EQ(questions.size(), 1u) << json::dump(events("oc-q").back());
  const Json& q = questions[0]["data"];
  const std::string request_id = q["requestId"].get<std::string>();
  EXPECT_TRUE(request_id.starts_with("que_")) << request_id;
  EXPECT_EQ(q["input"]["questions"],
            Json::parse(R"([{"question":"Which colour?","header":"Colour","multiSelect":false,
      "options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}])"));
  // The driver's server context is parked before the question is shown.
  auto parked = services.runs->get_run("oc-q")->questions->get(request_id);
  ASSERT_TRUE(parked && parked->contains("opencode")) << (parked ? json::dump(*parked) : "nothing parked");
  EXPECT_EQ((*parked)["opencode"]["origin"], *server->base_url);
  EXPECT_EQ((*parked)["opencode"]["directory"], ws.string());

  // OpenCode refuses an answer to a request it does not know; the text carries its status and body.
  Json bogus = (*parked)["opencode"];
  bogus["requestId"] = "bogus";
  auto refused = runtime::block_on(deliver_answer(bogus, Json::object({{"Which colour?", "Red"}})));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("opencode /question/bogus/reply 失败（400 Bad Request）: {"))
      << refused.error();

  auto answered = runtime::block_on(answer_question_task(
      services, "oc-q", request_id, Json::object({{"Which colour?", Json::array({"Red"})}})));
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(sink->wait_terminal("oc-q", std::chrono::seconds(120)));
  const std::vector<Json> settled = of_kind("oc-q", "question_settled");
  ASSERT_FALSE(settled.empty());
  EXPECT_EQ(settled[0]["data"]["requestId"], request_id);
  EXPECT_EQ(text_of("oc-q"), "Red it is.");
  EXPECT_EQ(events("oc-q").back()["kind"], "done");
  const std::vector<Json> asked = model_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(json::dump(asked[1]["body"]).find("Red"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return services.runs->active_run_count() == 0; }));

  // The next turn runs a long command; the interrupt aborts it.
  const std::string session = events("oc-q").front()["data"].get<std::string>();
  send("oc-i", "Wait for a minute", session);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const Json& e : of_kind("oc-i", "message"))
          if (e["data"]["role"] == "tool" && e["data"]["text"] == "bash") return true;
        return sink->wait_terminal("oc-i", std::chrono::seconds(0));
      },
      std::chrono::seconds(120)));
  ASSERT_FALSE(sink->wait_terminal("oc-i", std::chrono::seconds(0))) << json::dump(events("oc-i").back());
  auto interrupted = runtime::block_on(interrupt_session_task(services, "oc-i"));
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_TRUE(*interrupted) << "the run was live, though its server is no child of the run";
  ASSERT_TRUE(sink->wait_terminal("oc-i", std::chrono::seconds(30)));
  const Json last = events("oc-i").back();
  EXPECT_EQ(last["kind"], "done");
  EXPECT_TRUE(last["data"]["usage"].is_null());
  EXPECT_TRUE(of_kind("oc-i", "error").empty());
}

// While OpenCode works on a turn it reports its session "busy": no failed request is being
// retried, and the generation timer runs on from the first text to the turn's usage. The run's
// clock moves one second with every event, so the envelopes' times tell how long the text ran.
TEST_F(OpencodePeer, AWorkingSessionIsNoRetryAndItsTextTimeIsCounted) {
  script(R"({"turns":[
    {"output":[{"type":"message","deltas":["Hel","lo ","world"]}],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}]})");
  // The sink and the clock are owned by what reports into them: a report that comes after the test
  // has ended (a flush of the ended session) finds them still there.
  auto clock = std::make_shared<ManualClock>();
  services.engine_events = make_run_sink(
      std::string(kEngineEvent),
      [sink = sink, clock](Json envelope) {
        sink->push(std::move(envelope));
        clock->advance(std::chrono::seconds(1));
      },
      [sink = sink] { sink->flush(); });
  auto drivers = std::make_shared<launch::SessionDrivers>();
  add_opencode_session_driver(*drivers, server,
                              DriverOptions{.known_port = *free_port(), .clock = clock.get()});
  services.session_drivers = drivers;

  send("oc-t", "Say hello");
  ASSERT_TRUE(sink->wait_terminal("oc-t", std::chrono::seconds(180)));
  const std::vector<Json> all = events("oc-t");
  const std::string seen = json::dump(Json(all));
  EXPECT_EQ(all.back()["kind"], "done") << seen;
  EXPECT_EQ(text_of("oc-t"), "Hello world");
  EXPECT_TRUE(of_kind("oc-t", "retry").empty()) << seen;
  // The text is generated from the first delta until the usage that closes it; every second of it
  // is in the genMs the run reports.
  std::optional<std::int64_t> first_text, last_timed;
  std::int64_t generated = 0;
  for (const Json& e : all) {
    if (!first_text && (e["kind"] == "delta" || e["kind"] == "thinking"))
      first_text = e["ts"].get<std::int64_t>();
    if (e.contains("genMs")) {
      generated += e["genMs"].get<std::int64_t>();
      last_timed = e["ts"].get<std::int64_t>();
    }
  }
  ASSERT_TRUE(first_text && last_timed) << seen;
  EXPECT_GT(*last_timed, *first_text) << seen;
  EXPECT_EQ(generated, *last_timed - *first_text) << seen;
  // Nothing that outlives the test reaches the clock.
  ASSERT_TRUE(wait_until([&] { return services.runs->active_run_count() == 0; }));
  services.session_drivers.reset();
  services.engine_events = sink;
}

// Our server is closed to everyone without its password, which is on no command line; when it dies
// between two runs, the next run starts one new server and ends normally.
TEST_F(OpencodePeer, OurServerWantsItsPasswordAndIsReplacedWhenItDies) {
  script(R"({"turns":[
    {"output":[{"type":"message","deltas":["first"]}],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"message","deltas":["second"]}],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}]})");
  send("oc-p1", "One");
  ASSERT_TRUE(sink->wait_terminal("oc-p1", std::chrono::seconds(180)));
  EXPECT_EQ(events("oc-p1").back()["kind"], "done") << json::dump(events("oc-p1").back());
  ASSERT_TRUE(server->child && server->password && server->base_url);
  const pid_t first = server->child->pid();
  const std::string password = *server->password;
  const std::string base_url = *server->base_url;

  // The real server asks for the password; a request with it is served.
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(10)});
  http::Request bare;
  bare.url = base_url + "/config";
  auto refused = client.send(bare);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 401);
  http::Request with = bare;
  with.headers.emplace_back("Authorization", "Basic " + ids::base64_encode("opencode:" + password));
  auto served = client.send(with);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->status, 200);
  // The password is in the server's environment only, never on a command line of its tree.
  for (pid_t p : group_members(first)) {
    const std::string cmdline = quilm::testing::slurp("/proc/" + std::to_string(p) + "/cmdline");
    EXPECT_EQ(cmdline.find(password), std::string::npos) << p;
  }

  // The server dies; the next run finds out and starts exactly one new one.
  const std::vector<pid_t> old_tree = group_members(first);
  ASSERT_EQ(::kill(-first, SIGKILL), 0);
  // Until the server can be waited for: a leader shows as a zombie while its other threads still
  // end, and only then does its exit reach us (peeked at, so that the driver still reaps it).
  ASSERT_TRUE(wait_until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == first;
  })) << first;
  send("oc-p2", "Two");
  ASSERT_TRUE(sink->wait_terminal("oc-p2", std::chrono::seconds(180)));
  EXPECT_EQ(events("oc-p2").back()["kind"], "done") << json::dump(events("oc-p2"));
  EXPECT_EQ(text_of("oc-p2"), "second");
  ASSERT_TRUE(server->child);
  const pid_t second = server->child->pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(quilm::testing::process_alive(second));
  EXPECT_FALSE(quilm::testing::process_alive(first));
  EXPECT_NE(*server->password, password) << "each server gets its own password";
  // One server is left: nothing of the old one's tree lives on.
  for (pid_t p : old_tree) EXPECT_FALSE(quilm::testing::process_alive(p)) << p;
}

// A reasoning summary streamed in pieces arrives as thinking; a bash call that OpenCode asks
// permission for runs after our reply, "once" for a run in the default mode and "always" for a run
// in bypass. OpenCode's own event stream (read beside the driver) shows the two replies.
TEST_F(OpencodePeer, ReasoningDeltasAndPermissionReplies) {
  script(R"({"turns":[
    {"output":[{"type":"reasoning","deltas":["Weighing ","the options."]},{"type":"message","deltas":["Thought it over."]}],
     "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"function_call","name":"bash","call_id":"call_o1","arguments":{"command":"echo once > once.txt","description":"Write once"}}],
     "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"message","deltas":["Ran once."]}],"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}},
    {"output":[{"type":"function_call","name":"bash","call_id":"call_a1","arguments":{"command":"echo always > always.txt","description":"Write always"}}],
     "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"message","deltas":["Ran always."]}],"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}}]})");
  // Every bash command needs a permission.
  const stdfs::path config = home.home() / ".config/opencode/opencode.json";
  Json cfg = Json::parse(quilm::testing::slurp(config));
  cfg["permission"] = Json{{"bash", "ask"}};
  quilm::testing::write_file(config, json::dump(cfg));

  send("oc-think", "Think first");
  ASSERT_TRUE(sink->wait_terminal("oc-think", std::chrono::seconds(180)));
  EXPECT_EQ(events("oc-think").back()["kind"], "done") << json::dump(events("oc-think"));
  std::string thinking;
  for (const Json& e : of_kind("oc-think", "thinking")) thinking += e["data"].get<std::string>();
  EXPECT_EQ(thinking, "Weighing the options.") << json::dump(events("oc-think"));
  EXPECT_EQ(text_of("oc-think"), "Thought it over.");
  const std::string session = events("oc-think").front()["data"].get<std::string>();

  // OpenCode's event stream, read by curl with the server's password from a header file.
  ASSERT_TRUE(server->base_url && server->password);
  const stdfs::path header = home.root() / "auth-header";
  quilm::testing::write_file(
      header, "Authorization: Basic " + ids::base64_encode("opencode:" + *server->password), 0600);
  const stdfs::path seen = home.root() / "events.txt";
  platform::SpawnOptions o;
  o.argv = {"/usr/bin/curl", "-sN", "-H", "@" + header.string(),
            opencode_server::request_url(*server->base_url, "/event", ws.string())};
  o.out = platform::Stdio::file(seen);
  auto watcher = platform::spawn(o);
  ASSERT_TRUE(watcher) << watcher.error().text();
  ASSERT_TRUE(wait_until([&] {
    return quilm::testing::slurp(seen).find("server.connected") != std::string::npos;
  })) << quilm::testing::slurp(seen);

  send("oc-once", "Write once", session);
  ASSERT_TRUE(sink->wait_terminal("oc-once", std::chrono::seconds(120)));
  EXPECT_EQ(events("oc-once").back()["kind"], "done") << json::dump(events("oc-once"));
  EXPECT_EQ(quilm::testing::slurp(ws / "once.txt"), "once\n");

  SendMessageArgs bypass;
  bypass.run_id = "oc-always";
  bypass.engine = "opencode";
  bypass.workspace_path = ws.string();
  bypass.prompt = "Write always";
  bypass.session_id = session;
  bypass.permission = "bypass";
  auto sent = runtime::block_on(send_message_task(services, bypass));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(sink->wait_terminal("oc-always", std::chrono::seconds(120)));
  EXPECT_EQ(events("oc-always").back()["kind"], "done") << json::dump(events("oc-always"));
  EXPECT_EQ(quilm::testing::slurp(ws / "always.txt"), "always\n");

  // The replies as OpenCode recorded them, one per ask.
  std::vector<std::string> asked, replied;
  auto read_events = [&] {
    asked.clear();
    replied.clear();
    std::istringstream lines(quilm::testing::slurp(seen));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ")) continue;
      auto e = json::parse(line.substr(6));
      if (!e || !e->is_object()) continue;
      const std::string type = e->value("type", "");
      if (type == "permission.asked") asked.push_back((*e)["properties"].value("id", ""));
      if (type == "permission.replied") replied.push_back((*e)["properties"].value("reply", ""));
    }
    return replied.size() >= 2;
  };
  EXPECT_TRUE(wait_until(read_events)) << quilm::testing::slurp(seen);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(replied, (std::vector<std::string>{"once", "always"}));
  (void)watcher->kill();
  (void)watcher->wait();
}

// Two runs started at the same moment, in two workspaces, share one server that the first of them
// starts; both stream their own text and end normally.
TEST_F(OpencodePeer, TwoRunsAtOnceShareOneServer) {
  script(R"({"turns":[
    {"output":[{"type":"message","deltas":["same ","answer"]}],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}},
    {"output":[{"type":"message","deltas":["same ","answer"]}],"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}}]})");
  const stdfs::path ws2 = home.root() / "ws2";
  stdfs::create_directories(ws2);
  std::thread other([&] { send("oc-b", "Two", std::nullopt, ws2); });
  send("oc-a", "One");
  other.join();
  for (const char* run : {"oc-a", "oc-b"}) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(sink->wait_terminal(run, std::chrono::seconds(180)));
    EXPECT_EQ(events(run).back()["kind"], "done") << json::dump(events(run));
    EXPECT_EQ(text_of(run), "same answer");
  }
  EXPECT_NE(events("oc-a").front()["data"], events("oc-b").front()["data"]) << "each run has its own session";
  ASSERT_TRUE(server->child);
  // One server: the only "opencode serve" this process started.
  const pid_t pid = server->child->pid();
  EXPECT_TRUE(quilm::testing::process_alive(pid));
  EXPECT_EQ(model_requests().size(), 2u);
  EXPECT_EQ(serve_children().size(), 1u) << "one opencode serve was started";
}

}  // namespace
}  // namespace quilm::engine::opencode_session

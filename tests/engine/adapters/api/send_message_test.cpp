// The whole road of a chat run of the engine "api": send_message, the session driver, the API run
// task and the gateway turn, against the scripted model server (tests/peers) speaking the
// chat-completions dialect on 127.0.0.1.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "engine/adapters/api/conversation.h"
#include "engine/adapters/api/driver.h"
#include "engine/adapters/api/turn.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "platform/process.h"
#include "support/gateway_account.h"
#include "support/programs.h"
#include "support/wait.h"

namespace quilm::engine::openai_api {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::write_file;

using ::quilm::testing::source_dir;

using ::quilm::testing::find_node;

// Drives one chat from send_message_task to the stored history, with a Node process playing the
// model, and checks apart from that which account key a turn picks. The first test scripts two
// model turns, a tool call and a closing answer, then compares three records of the same run: the
// events in the sink, the server's request log and the stored history. Order matters in the setup:
// the server must announce its port before the settings can name it, and the settings must be
// written before the message is sent.
TEST(ApiSendMessage, StreamsAReplyFromTheScriptedModelServer) {
  auto node = find_node();
  const stdfs::path server_js = source_dir() / "tests/peers/scripted_model_server/server.mjs";
  if (!node || !stdfs::exists(server_js)) GTEST_SKIP() << "node or the scripted model server is missing";

  PrivateHome home;
  const stdfs::path ws = home.root() / "ws";
  stdfs::create_directories(ws);
  write_file(ws / "readme.txt", "planted");
  write_file(home.root() / "script.json", R"({"turns":[
    {"output":[{"type":"message","deltas":["Let me ","read."]},
               {"type":"function_call","name":"read_file","call_id":"call_r","arguments":{"path":"readme.txt"}}]},
    {"output":[{"type":"reasoning","text":"thinking"},{"type":"message","deltas":["It says ","planted."]}],
     "usage":{"prompt_tokens":12,"completion_tokens":4,"total_tokens":16}}]})");
  platform::SpawnOptions opts;
  opts.argv = {node->string(), server_js.string(),
               "--script",     (home.root() / "script.json").string(),
               "--log",        (home.root() / "requests.jsonl").string()};
  opts.in = platform::Stdio::pipe();  // the server ends with its input
  opts.out = platform::Stdio::pipe();
  auto server = platform::spawn(opts);
  ASSERT_TRUE(server) << server.error().text();
  // Both pipe ends stay in scope to the end of the test. Closing stdin is what ends the server, so
  // letting go of server_in early would stop it before the run reaches it.
  UniqueFd server_in = server->take_stdin();
  UniqueFd server_out = server->take_stdout();
  // Reads byte by byte up to the newline, which blocks until the server has reported the port it
  // listens on. If the process dies first, read returns 0 and parsing the incomplete line throws.
  std::string hello;
  char c = 0;
  while (::read(server_out.get(), &c, 1) == 1 && c != '\n') hello.push_back(c);
  const int port = Json::parse(hello)["listening"]["port"].get<int>();

  const stdfs::path app_home = home.home() / ".quilm-next";
  write_file(app_home / "settings.json",
             quilm::testing::gateway_settings("http://127.0.0.1:" + std::to_string(port) + "/v1", "sk-e2e"));

  EngineServices services;
  adapters::install(services);
  services.runs = RunRegistry::create();
  auto sink = std::make_shared<engine::testing::CollectingSink>();
  services.engine_events = sink;
  auto drivers = std::make_shared<launch::SessionDrivers>();
  add_api_session_driver(*drivers);
  services.session_drivers = drivers;

  SendMessageArgs args;
  args.engine = "api";
  args.workspace_path = ws.string();
  args.prompt = "what does the readme say?";
  args.run_id = "run-api-e2e";
  args.model = "gem-3-flash";
  auto r = runtime::block_on(send_message_task(services, args));
  ASSERT_TRUE(r) << r.error();
  // A successful send is not taken as proof that the answer is complete, so the events are read
  // only after the run's terminal event.
  ASSERT_TRUE(sink->wait_terminal("run-api-e2e"));

  std::string text;
  std::vector<std::string> kinds;
  std::optional<std::string> session;
  for (const auto& e : sink->of_run("run-api-e2e")) {
    kinds.push_back(e["kind"]);
    if (e["kind"] == "delta") text += e["data"].get<std::string>();
    if (e["kind"] == "session") session = e["data"].get<std::string>();
    EXPECT_NE(e["kind"], "error") << e;
  }
  // The deltas of both rounds join without a separator: "Let me " and "read." from the tool round,
  // then "It says " and "planted." from the answer, hence no space after "read.".
  EXPECT_EQ(text, "Let me read.It says planted.");
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "thinking"), kinds.end());
  ASSERT_TRUE(session);
  // The registry may hold the run a moment longer than the sink needs to see its end, so the
  // removal is polled.
  EXPECT_TRUE(quilm::testing::wait_until([&] { return !services.runs->get_run("run-api-e2e"); }));

  // The second request carried the tool's result; the key went only into the header.
  std::ifstream log(home.root() / "requests.jsonl");
  std::vector<Json> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(Json::parse(line));
  // One request for each scripted turn; a third would mean a retry or an extra round.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-e2e");
  const Json& msgs = requests[1]["body"]["messages"];
  EXPECT_EQ(msgs.back()["tool_call_id"], "call_r");
  EXPECT_NE(msgs.back()["content"].get<std::string>().find("planted"), std::string::npos);
  auto stored = load_api_history(*session);
  // Four messages: the prompt, the assistant's tool call, the tool's result and the final answer.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.back()["content"], "It says planted.");
}

// The turn's key is the account's key rule: an index past the list takes the last key.
TEST(ApiGatewayAccess, SelectedKeyPastTheListTakesTheLastKey) {
  PrivateHome home;
  Json keys = Json::array();
  for (const char* k : {"orv-first-0000000000000", "orv-second-000000000000", "orv-third-0000000000000"})
    keys.push_back(Json::object({{"name", "k"}, {"key", k}, {"prefix", std::string(k).substr(0, 8)}}));
  write_file(home.home() / ".quilm-next" / "settings.json",
             json::dump(Json::object({{"norvAccount", Json::object({{"token", "t"},
                                                                    {"userId", 7},
                                                                    {"phone", ""},
                                                                    {"nickname", "n"},
                                                                    {"balance", 0},
                                                                    {"keys", keys},
                                                                    {"selectedKey", 5},
                                                                    {"apiKey", "orv-legacy-00000000000"},
                                                                    {"loginAt", ""}})}})));
  // Three keys give the indexes 0 to 2, so the selected 5 falls back to index 2. The account also
  // holds an apiKey of its own, which must not win over the list.
  const GatewayAccess a = gateway_access();
  EXPECT_TRUE(a.signed_in);
  EXPECT_EQ(a.api_key, "orv-third-0000000000000");
}

}  // namespace
}  // namespace quilm::engine::openai_api

// The real Codex CLI (tests/peers, pinned) in exec mode through our adapter, against the scripted
// model server on 127.0.0.1 as a custom provider in an isolated CODEX_HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/ids.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/fixtures.h"
#include "platform/process.h"
#include "support/processes.h"
#include "support/programs.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;

using ::quilm::testing::source_dir;

using ::quilm::testing::find_node;

// Reads one line from a pipe (blocking), without the line break; none at its end.
std::optional<std::string> read_line(int fd, std::string& buffer) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      if (buffer.empty()) return std::nullopt;
      std::string rest = std::move(buffer);
      buffer.clear();
      return rest;
    }
    buffer.append(chunk, size_t(n));
  }
}

std::string describe(const TimelineEvent& e) {
  if (auto* s = std::get_if<timeline::SessionId>(&e)) return "session " + s->id;
  if (auto* i = std::get_if<timeline::Item>(&e)) return i->role + " " + i->text;
  if (auto* d = std::get_if<timeline::Done>(&e)) return "done " + (d->usage ? json::dump(*d->usage) : "-");
  if (auto* w = std::get_if<timeline::Warn>(&e)) return "warn " + w->text;
  if (auto* x = std::get_if<timeline::Error>(&e)) return "error " + x->text;
  return "other";
}

TEST(CodexPeer, ExecRunThroughTheAdapter) {
  stdfs::path codex_bin = source_dir() / "tests/peers/node_modules/.bin/codex";
  auto node = find_node();
  if (!node || !stdfs::exists(codex_bin))
    GTEST_SKIP()
        << "@openai/codex is not installed in tests/peers (scripts/setup installs it) or node is missing";

  quilm::testing::TempDir dir;
  const stdfs::path home = dir / "home", codex_home = dir / "codex-home", ws = dir / "ws";
  stdfs::create_directories(home);
  stdfs::create_directories(codex_home);
  stdfs::create_directories(ws);
  quilm::testing::EnvGuard env;
  env.set("HOME", home.string());
  env.set("CODEX_HOME", codex_home.string());
  env.set("TMPDIR", dir.tmp_for_programs());
  for (const char* v : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) env.set(v, std::nullopt);

  // The scripted turns: a message and a shell call, then a message after the call's output came back.
  quilm::testing::write_file(dir / "script.json", R"({"turns":[
    {"output":[{"type":"message","deltas":["Let me ","look."]},
               {"type":"function_call","name":"exec_command","call_id":"call_a","arguments":{"cmd":"echo planted-output"}}],
     "usage":{"input_tokens":11,"output_tokens":7,"total_tokens":18}},
    {"output":[{"type":"message","deltas":["Done: ","planted-","output"]}],
     "usage":{"input_tokens":30,"input_tokens_details":{"cached_tokens":4},"output_tokens":9,
              "output_tokens_details":{"reasoning_tokens":3},"total_tokens":39}}]})");
  platform::SpawnOptions server_opts;
  server_opts.argv = {
      node->string(), (source_dir() / "tests/peers/scripted_model_server/server.mjs").string(),
      "--script",     (dir / "script.json").string(),
      "--log",        (dir / "requests.jsonl").string()};
  server_opts.in = platform::Stdio::pipe();  // the server ends with its input
  server_opts.out = platform::Stdio::pipe();
  auto server = platform::spawn(server_opts);
  ASSERT_TRUE(server) << server.error().text();
  UniqueFd server_in = server->take_stdin();
  UniqueFd server_out = server->take_stdout();
  std::string sbuf;
  auto hello = read_line(server_out.get(), sbuf);
  ASSERT_TRUE(hello);
  auto port = Json::parse(*hello)["listening"]["port"].get<int>();

  quilm::testing::write_file(codex_home / "config.toml",
                             fmt::format("model_provider = \"scripted\"\n"
                                         "[model_providers.scripted]\nname = \"scripted\"\n"
                                         "base_url = \"http://127.0.0.1:{}/v1\"\nwire_api = \"responses\"\n",
                                         port));

  // An MCP server whose variable holds a per-run secret, started through a stand-in for our own
  // lazy launcher.
  const std::string token = "quilm-planted-" + ids::uuid_v4_simple();
  quilm::testing::write_file(
      dir / "quilm-next",
      "#!/bin/sh\n[ \"$1\" = --mcp-lazy ] && [ \"$2\" = -- ] || exit 64\nshift 2; exec \"$@\"\n", 0755);
  const stdfs::path seen = dir / "probe-seen.txt";
  Json probe = Json::object();
  probe["command"] = node->string();
  probe["args"] = Json::array(
      {(source_dir() / "tests/peers/mcp_env_probe.mjs").string(), "QUILM_PROBE_TOKEN", seen.string()});
  probe["env"] = Json::object({{"QUILM_PROBE_TOKEN", token}});

  CodexEngine codex((dir / "quilm-next").string());
  RunSpec spec;
  spec.cwd = ws;
  spec.prompt = "Say what echo prints.";
  spec.model = "test-model";
  spec.effort = "low";
  auto built = codex.build_cli_command(spec, codex_bin.string());
  ASSERT_TRUE(built) << built.error();
  EngineCommand cmd = std::move(*built);
  ASSERT_TRUE(codex.attach_mcp_config(cmd, {{"probe", probe}}, ws));

  platform::SpawnOptions opts;
  opts.argv = cmd.argv();
  auto vars = env::snapshot();
  for (const auto& [k, v] : cmd.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  opts.env = std::move(vars);
  opts.cwd = ws;
  opts.in = platform::Stdio::pipe();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::file(dir / "codex.stderr");
  auto child = platform::spawn(opts);
  ASSERT_TRUE(child) << child.error().text();
  platform::ProcessGroup group = child->group();
  {
    UniqueFd in = child->take_stdin();
    ASSERT_TRUE(cmd.stdin_text);
    ASSERT_EQ(::write(in.get(), cmd.stdin_text->data(), cmd.stdin_text->size()),
              ssize_t(cmd.stdin_text->size()));
  }  // closed: the prompt is complete

  // Lines go through the adapter on a reader thread; meanwhile every process's command line is
  // scanned for the secret.
  std::vector<TimelineEvent> events;
  std::vector<std::string> lines;
  UniqueFd out = child->take_stdout();
  std::thread reader([&] {
    std::string buf;
    while (auto line = read_line(out.get(), buf)) {
      lines.push_back(*line);
      codex.parse_line(*line, events);
    }
  });
  // However this scope is left, the reader is joined (after the agent is ended), never dropped.
  struct JoinReader {
    platform::ProcessGroup& group;
    std::thread& reader;
    ~JoinReader() {
      if (!reader.joinable()) return;
      group.kill();
      reader.join();
    }
  } join_reader{group, reader};
  std::set<std::string> leaks;
  bool saw_probe = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    for (const auto& [pid, cmdline] : quilm::testing::all_cmdlines()) {
      if (cmdline.find(token) != std::string::npos) leaks.insert(std::to_string(pid) + ": " + cmdline);
      if (cmdline.find("mcp_env_probe.mjs") != std::string::npos) saw_probe = true;
    }
    auto status = child->wait_for(std::chrono::milliseconds(20));
    if (!status) {
      // The reader thread is still running: fail without leaving the scope.
      ADD_FAILURE() << status.error();
      group.kill();
      break;
    }
    if (*status) break;
    if (std::chrono::steady_clock::now() > deadline) {
      group.kill();
      break;
    }
  }
  reader.join();
  group.kill();  // whatever codex left behind (its MCP servers end with it)
  server_in.reset();
  (void)server->wait_for(std::chrono::seconds(10));

  std::string all_lines;
  for (const auto& l : lines) all_lines += l + "\n";
  ASSERT_TRUE(child->status() && child->status()->success())
      << all_lines << quilm::testing::slurp(dir / "codex.stderr");
  EXPECT_TRUE(leaks.empty()) << *leaks.begin();
  EXPECT_TRUE(saw_probe) << "the scan must have seen the MCP server running";
  EXPECT_EQ(quilm::testing::slurp(seen), token) << "the variable reached the MCP server";

  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(describe(e));
  ASSERT_GE(got.size(), 5u) << all_lines;
  EXPECT_TRUE(got[0].starts_with("session ")) << got[0];
  auto session = std::get<timeline::SessionId>(events[0]).id;
  EXPECT_FALSE(session.empty());
  // The deltas of each message, joined; the shell call; the usage of both turns added up.
  std::vector<std::string> tail(got.begin() + 1, got.end());
  std::erase_if(tail, [](const std::string& s) { return s.starts_with("warn ") || s.starts_with("other"); });
  EXPECT_EQ(
      tail,
      (std::vector<std::string>{
          "assistant Let me look.", "tool /bin/bash -lc 'echo planted-output'",
          "assistant Done: planted-output",
          R"(done {"input_tokens":41,"cached_input_tokens":4,"cache_write_input_tokens":0,"output_tokens":16,)"
          R"("reasoning_output_tokens":3})"}))
      << all_lines;

  // The call's output went back to the model.
  std::ifstream log(dir / "requests.jsonl");
  std::string first, second;
  std::getline(log, first);
  std::getline(log, second);
  EXPECT_NE(second.find("planted-output"), std::string::npos);
  EXPECT_NE(second.find("call_a"), std::string::npos);
}

}  // namespace
}  // namespace quilm::engine

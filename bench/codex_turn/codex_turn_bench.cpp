// One scripted Codex turn, start to end: ours against `codex exec --json`.
//
//   bench_codex_turn [turns=10] [rounds=3]
//
// The pinned codex (tests/peers) runs against the scripted model server on 127.0.0.1, each turn
// answered with the same short streamed message, in a HOME and CODEX_HOME of the benchmark's own.
// Ours: `send_message` with engine "codex" (the app-server session driver: a new app-server, the
// handshake, the thread, the turn) timed from the call to the run's "done" event. Peer: `codex exec
// --json` with the same prompt and model, timed from its start to its "turn.completed" line. Rounds
// alternate ours and the peer; medians. Goal: ours/peer <= 1.1.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../codex_scripted.h"
#include "core/env.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/codex_app/register.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/run_events.h"
#include "engine/run_start.h"
#include "engine/tasks.h"
#include "platform/process.h"
#include "settings/paths.h"

namespace fs = std::filesystem;
using namespace quilm;
using SteadyClock = std::chrono::steady_clock;

namespace {

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// Keeps the time at which each run's terminal event arrived.
class TerminalSink final : public engine::RunSink {
 public:
  std::string_view event_name() const override { return "engine://event"; }
  void push(Json envelope) override {
    const std::string kind = envelope.value("kind", "");
    if (kind != "done" && kind != "error") return;
    std::lock_guard lock(mu_);
    ended_[envelope.value("runId", "")] = {SteadyClock::now(), kind == "done"};
    cv_.notify_all();
  }
  void flush() override {}
  // The end of the run, or none after a minute.
  std::optional<std::pair<SteadyClock::time_point, bool>> wait(const std::string& run_id) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_.count(run_id) > 0; }))
      return std::nullopt;
    return ended_[run_id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<SteadyClock::time_point, bool>> ended_;
};

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path peers = QUILM_BENCH_PEERS;
  const fs::path codex = bench_codex::codex_program(peers);
  if (!fs::exists(codex)) {
    std::fprintf(stderr, "the pinned codex is not installed in tests/peers (scripts/setup)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("quilm-bench-codex-turn-" + std::to_string(::getpid()));
  const fs::path home = dir / "home", codex_home = dir / "codex-home", ws = dir / "ws", bin = dir / "bin";
  for (const auto& d : {home, codex_home, ws, bin}) fs::create_directories(d);
  fs::create_symlink(codex, bin / "codex");
  const std::string path = bin.string() + ":/usr/bin:/bin";
  bench_codex::private_homes(home, codex_home);
  ::setenv("PATH", path.c_str(), 1);
  env::set("PATH", path);
  paths::reset_for_tests();

  // The model server: one identical turn per run, with room to spare.
  Json script = Json::object();
  script["turns"] = Json::array();
  for (int i = 0; i < 4 * turns * rounds + 8; ++i)
    script["turns"].push_back(Json::parse(R"({"output":[{"type":"message","deltas":["Hel","lo ","world"]}],
                                               "usage":{"input_tokens":11,"output_tokens":7,"total_tokens":18}})"));
  bench_codex::ModelServer server;
  if (!bench_codex::start_model_server(server, peers, dir, script["turns"], codex_home)) return 1;

  engine::EngineServices services = engine::adapters::services_with_adapters();
  auto sink = std::make_shared<TerminalSink>();
  services.engine_events = sink;
  auto drivers = std::make_shared<engine::launch::SessionDrivers>();
  engine::codex_app::add_codex_session_driver(*drivers, services.answer_builders);
  services.session_drivers = drivers;

  std::vector<double> our_ms, exec_ms;
  int run_no = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int t = 0; t < turns; ++t) {
      engine::SendMessageArgs args;
      args.engine = "codex";
      args.workspace_path = ws.string();
      args.prompt = "Say hello.";
      args.model = "test-model";
      args.run_id = "bench-" + std::to_string(run_no++);
      const auto t0 = SteadyClock::now();
      auto sent = runtime::block_on(engine::send_message_task(services, args));
      if (!sent) {
        std::fprintf(stderr, "send_message failed: %s\n", sent.error().c_str());
        return 1;
      }
      auto ended = sink->wait(*args.run_id);
      if (!ended || !ended->second) {
        std::fprintf(stderr, "our run did not end with done\n");
        return 1;
      }
      our_ms.push_back(std::chrono::duration<double, std::milli>(ended->first - t0).count());
      // The next run starts when this one's app-server is gone, as the peer's does.
      for (int i = 0; i < 500 && services.runs->get_run(*args.run_id); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int t = 0; t < turns; ++t) {
      platform::SpawnOptions exec;
      exec.argv = {(bin / "codex").string(),
                   "exec",
                   "--json",
                   "--skip-git-repo-check",
                   "-m",
                   "test-model",
                   "-C",
                   ws.string(),
                   "Say hello."};
      exec.in = platform::Stdio::null();
      exec.out = platform::Stdio::pipe();
      exec.err = platform::Stdio::null();
      const auto t0 = SteadyClock::now();
      auto child = platform::spawn(exec);
      if (!child) {
        std::fprintf(stderr, "codex exec did not start: %s\n", child.error().text().c_str());
        return 1;
      }
      UniqueFd out = child->take_stdout();
      std::string pending;
      bool completed = false;
      double at = 0;
      char buf[65536];
      for (ssize_t n; !completed && (n = ::read(out.get(), buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          if (pending.substr(0, nl).find("\"turn.completed\"") != std::string::npos) {
            at = ms_since(t0);
            completed = true;
            break;
          }
      }
      out.reset();
      (void)child->wait();
      if (!completed) {
        std::fprintf(stderr, "codex exec ended without turn.completed\n");
        return 1;
      }
      exec_ms.push_back(at);
    }
  }
  services.runs->kill_all_runs();
  std::error_code ec;
  fs::remove_all(dir, ec);
  runtime::stop();

  const double ours = bench_codex::median(our_ms), peer = bench_codex::median(exec_ms);
  std::printf("codex turns: %zu ours, %zu codex exec (%d rounds of %d)\n", our_ms.size(), exec_ms.size(),
              rounds, turns);
  std::printf(
      "ours (app-server driver, start to done): median %.1f ms | codex exec --json (start to "
      "turn.completed): "
      "median %.1f ms | ours/peer %.2f (goal <= 1.1)\n",
      ours, peer, ours / peer);
  return 0;
}

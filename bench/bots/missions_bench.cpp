// A mission run's start against a chat run's, measured in the same run through the IPC socket, the
// dispatcher, the engine core's run start and the application's own sinks, with the same scripted
// agent behind the launcher:
//   - `mission_agent_start` to the run's first event on "mission-agent://event";
//   - `send_message` to the run's first event on "engine://event".
// The two alternate round by round, so that a change of the machine's load falls on both.
//
//   bench_missions [rounds, default 40]
//
// Medians and the 90th percentiles of the rounds, the ratio of the medians and the peak RSS.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../../tests/app/served_host.h"
#include "../../tests/engine/support.h"
#include "../../tests/support/front_end.h"
#include "../common/timing.h"
#include "app/app_state.h"
#include "app/event_sink.h"
#include "app/setup.h"
#include "core/env.h"
#include "core/fs.h"
#include "engine/registry.h"
#include "engine/run_start.h"
#include "settings/paths.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quilm;
using namespace quilm::bench;

constexpr std::string_view kMissionEvents = "mission-agent://event";

// The agent's script: one delta, then a while at work before the end, as an agent goes on after
// its first output (a run that ended at once would have its first event sent by the end's flush).
constexpr std::string_view kScript = R"({"kind":"delta","data":{"text":"hi"}}
@sleep 100
{"kind":"done","data":{"usage":null}}
)";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  // The launcher finds the scripted agent below the build folder.
  ::setenv("QUILM_BUILD_DIR", QUILM_BENCH_BUILD_DIR, 0);
  char tmpl[] = "/tmp/quilm-bench-missions-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const stdfs::path home = tmpl;
  env::set("HOME", home.string());
  paths::reset_for_tests();
  stdfs::create_directories(home / ".quilm-next");
  const stdfs::path script = home / "script";
  (void)fs::write_file_atomic(script, kScript);

  auto launcher = std::make_shared<engine::testing::FakeAgentLauncher>();
  auto served = std::make_unique<app::testing::ServedHost>(home);
  auto state = app::manage_app_state(served->host(), nullptr);
  served->host().state<engine::EngineServices>()->launcher = launcher;
  served->start();

  std::vector<double> mission_ms, chat_ms;
  {
    testing::FrontEnd fe(served->socket());
    const Json base{{"engine", "api"}, {"workspacePath", home.string()}, {"prompt", script.string()}};
    Json chat_args = base;
    chat_args["promptContributions"] = Json::array();
    // Time from the call to the run's first envelope on `channel`; then the run is read to its end.
    auto first_event = [&](std::string_view cmd, const Json& args, std::string_view channel) -> double {
      const auto t = Steady::now();
      auto sent = fe.call(cmd, args);
      if (!sent) {
        std::fprintf(stderr, "%.*s failed: %s\n", int(cmd.size()), cmd.data(), sent.error().c_str());
        std::exit(1);
      }
      const std::string run_id = (*sent)["runId"];
      if (!fe.until(
              run_id, [](const Json&) { return true; }, channel))
        std::exit(1);
      const double ms = ms_since(t);
      if (!fe.until_terminal(run_id, channel)) std::exit(1);
      // The run's last events were sent by a flush of their own; the timer of its first batch may
      // still be pending, and would send the next run's first event early. It is let pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      return ms;
    };
    // One round of each first: the agent's binary and the sinks' timers warm.
    (void)first_event("send_message", chat_args, testing::kEngineEvents);
    (void)first_event("mission_agent_start", base, kMissionEvents);
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        chat_ms.push_back(first_event("send_message", chat_args, testing::kEngineEvents));
        mission_ms.push_back(first_event("mission_agent_start", base, kMissionEvents));
      } else {
        mission_ms.push_back(first_event("mission_agent_start", base, kMissionEvents));
        chat_ms.push_back(first_event("send_message", chat_args, testing::kEngineEvents));
      }
    }
  }
  const double mission = median(mission_ms), chat = median(chat_ms);
  std::printf(
      "mission_agent_start to its first event: %.1f ms (p90 %.1f); send_message to its first: %.1f ms (p90 "
      "%.1f); ratio %.2fx (target <= 1.1)\n",
      mission, percentile(mission_ms, 0.9), chat, percentile(chat_ms, 0.9), mission / chat);
  // Each first event waits for its sink's batching interval (32 ms for the mission channel, 16 ms
  // for the chat's); without those waits the two starts compare like this.
  const double mission_wait = double(event_sink::kDefaultInterval.count());
  const double chat_wait = double(event_sink::kEngineInterval.count());
  std::printf("  without the sinks' intervals (%.0f and %.0f ms): %.1f ms and %.1f ms; ratio %.2fx\n",
              mission_wait, chat_wait, mission - mission_wait, chat - chat_wait,
              (mission - mission_wait) / (chat - chat_wait));
  std::printf("peak RSS %ld MiB\n", peak_rss_mib());
  state->engine_runs->kill_all_runs();
  (void)launcher->wait_idle(std::chrono::seconds(60));
  served.reset();
  state.reset();
  (void)fs::remove_tree(home);
  return 0;
}

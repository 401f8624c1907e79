#include "engine/stream/harness.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "core/runtime_asio.h"
#include "engine/adapter.h"
#include "engine/adapters/engines.h"
#include "engine/shared_child.h"
#include "engine/stream/reader.h"
#include "platform/process.h"
#include "support/programs.h"

namespace quilm::engine::testing {

AgentResult run_agent(const AgentRun& run) {
  platform::SpawnOptions opts;
  opts.argv = {QUILM_FAKE_AGENT, "--script", run.script.string()};
  for (const auto& a : run.extra_args) opts.argv.push_back(a);
  opts.in = platform::Stdio::pipe();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::pipe();
  auto spawned = platform::spawn(opts);
  if (!spawned) throw std::runtime_error(spawned.error().text());
  platform::Child child = std::move(*spawned);
  AgentResult result;
  result.pid = child.pid();
  result.registry = RunRegistry::create();
  auto sink = std::make_shared<CollectingSink>();

  reader::ReaderInput in;
  in.job = attach_kill_on_close_job(child);
  auto input = reader::start_input(child, std::nullopt, true);
  in.stdout_fd = child.take_stdout();
  in.stderr_tail = spawn_shared_task(child.take_stderr());
  in.child = std::make_shared<SharedChild>(std::move(child));
  in.pid = static_cast<std::uint32_t>(result.pid);
  in.cancelled = std::make_shared<std::atomic<bool>>(run.cancel_before_read);
  RunEntry entry = RunEntry::fresh(run.run_id, in.cancelled, std::make_shared<TaskSlot>());
  entry.child = in.child;
  entry.input = input;
  entry.pid = in.pid;
  result.registry->update_run(run.run_id, entry);

  in.ctx = RunContext{.engine = run.engine,
                      .run_id = run.run_id,
                      .launch_key = std::nullopt,
                      .sink = sink,
                      .registry = result.registry,
                      .db = nullptr};
  in.adapter = registry::engine_for(run.engine);
  in.staging_paths = run.staging_paths;
  in.model = run.model;
  in.effort = run.effort;
  in.clock = run.clock;
  std::thread meanwhile;
  if (run.meanwhile) meanwhile = std::thread([&run, input] { run.meanwhile(*input); });
  runtime::block_on(reader::read_output(std::move(in)));
  if (meanwhile.joinable()) meanwhile.join();
  result.events = sink->items();
  result.flushes = sink->flushes();
  return result;
}

Json stable_view(const std::vector<Json>& events) {
  Json out = Json::array();
  for (Json e : events) {
    e.erase("ts");
    e.erase("genMs");
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> kinds(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e.at("kind").get<std::string>());
  return out;
}

}  // namespace quilm::engine::testing

/*
 * Runs a scripted agent, or another given program, as a real child process and lets the stream
 * reader consume its output to the end. run_agent spawns the child with all three streams piped,
 * moves it into a shared handle, files the run in a fresh registry and then blocks on the reader,
 * so the result is complete when it returns. An adapter wrapper can force the reader onto the path
 * that works from a line's parsed value. Two helpers cut the collected events down to what tests
 * compare.
 */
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

namespace {

// An engine's adapter that reads every line from its value: everything is the wrapped adapter's
// except parse_line_view, which keeps the interface's answer (false).
class FromValuesOnly final : public EngineAdapter {
 public:
  // Must not be given null, as every method forwards to the wrapped adapter without a check. A
  // virtual method with a default body that is added to the interface has to be forwarded here
  // too, or this wrapper quietly answers with the default.
  explicit FromValuesOnly(std::unique_ptr<EngineAdapter> a) : a_(std::move(a)) {}
  std::string id() const override { return a_->id(); }
  Result<EngineCommand> build_cli_command(const RunSpec& s, const std::string& p) override {
    return a_->build_cli_command(s, p);
  }
  Result<EngineCommand> build_channel_cli_command(const RunSpec& s, const std::string& p) override {
    return a_->build_channel_cli_command(s, p);
  }
  Result<EngineCommand> build_session_command(const RunSpec& s, const std::string& p) override {
    return a_->build_session_command(s, p);
  }
  void parse_line(std::string_view line, std::vector<TimelineEvent>& events) override {
    a_->parse_line(line, events);
  }
  void parse_parsed_line(std::string_view line, const Json* value,
                         std::vector<TimelineEvent>& events) override {
    a_->parse_parsed_line(line, value, events);
  }
  void set_served_model_file(const std::string& path) override { a_->set_served_model_file(path); }
  bool reports_served_model() const override { return a_->reports_served_model(); }
  bool runs_native_session() const override { return a_->runs_native_session(); }
  bool drives_own_transport(bool remote) const override { return a_->drives_own_transport(remote); }
  bool supports_images() const override { return a_->supports_images(); }
  bool supports_computer_use() const override { return a_->supports_computer_use(); }
  bool supports_memory() const override { return a_->supports_memory(); }
  Result<void> attach_mcp_config(EngineCommand& c, const std::vector<McpMount>& s,
                                 const std::filesystem::path& w) override {
    return a_->attach_mcp_config(c, s, w);
  }
  bool supports_effort() const override { return a_->supports_effort(); }
  bool supports_tool_constraints() const override { return a_->supports_tool_constraints(); }
  std::vector<std::string> permission_modes() const override { return a_->permission_modes(); }
  std::string resolve_permission(const std::optional<std::string>& r) const override {
    return a_->resolve_permission(r);
  }
  PlanApproval plan_approval() const override { return a_->plan_approval(); }

 private:
  std::unique_ptr<EngineAdapter> a_;
};

}  // namespace

AgentResult run_agent(const AgentRun& run) {
  platform::SpawnOptions opts;
  // With an argv of its own the program gets neither the script nor extra_args.
  if (!run.argv.empty()) {
    opts.argv = run.argv;
  } else {
    opts.argv = {QUILM_FAKE_AGENT, "--script", run.script.string()};
    for (const auto& a : run.extra_args) opts.argv.push_back(a);
  }
  opts.in = platform::Stdio::pipe();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::pipe();
  auto spawned = platform::spawn(opts);
  // Throwing fails the test at once; nothing below can work without a child.
  if (!spawned) throw std::runtime_error(spawned.error().text());
  platform::Child child = std::move(*spawned);
  AgentResult result;
  result.pid = child.pid();
  result.registry = RunRegistry::create();
  auto sink = std::make_shared<CollectingSink>();

  reader::ReaderInput in;
  // The job, the input and both output streams have to be taken from the child here, because it is
  // moved into the SharedChild below.
  in.job = attach_kill_on_close_job(child);
  auto input = reader::start_input(child, std::nullopt, true);
  in.stdout_fd = child.take_stdout();
  in.stderr_tail = spawn_shared_task(child.take_stderr());
  in.child = std::make_shared<SharedChild>(std::move(child));
  in.pid = static_cast<std::uint32_t>(result.pid);
  // The reader and the registry entry share this flag, so a cancel through either is seen by both.
  // It starts out true when the test wants a run that was interrupted before the first read.
  in.cancelled = std::make_shared<std::atomic<bool>>(run.cancel_before_read);
  RunEntry entry = RunEntry::fresh(run.run_id, in.cancelled, std::make_shared<TaskSlot>());
  entry.child = in.child;
  entry.input = input;
  entry.pid = in.pid;
  // The run is filed before reading starts, so the reader finds it in the registry from the first
  // line on.
  result.registry->update_run(run.run_id, entry);

  in.ctx = RunContext{.engine = run.engine,
                      .run_id = run.run_id,
                      .launch_key = std::nullopt,
                      .sink = sink,
                      .registry = result.registry,
                      .db = nullptr};
  in.adapter = registry::engine_for(run.engine);
  // An engine without an adapter stays null. Wrapped, it would look like a valid adapter and crash
  // on its first call.
  if (!run.read_in_place && in.adapter) in.adapter = std::make_unique<FromValuesOnly>(std::move(in.adapter));
  in.staging_paths = run.staging_paths;
  in.model = run.model;
  in.effort = run.effort;
  in.clock = run.clock;
  std::thread meanwhile;
  // The thread refers to run without copying it, which holds because it is joined before this
  // function returns. It has its own share of the input channel.
  if (run.meanwhile) meanwhile = std::thread([&run, input] { run.meanwhile(*input); });
  runtime::block_on(reader::read_output(std::move(in)));
  if (meanwhile.joinable()) meanwhile.join();
  result.events = sink->items();
  result.flushes = sink->flushes();
  return result;
}

Json stable_view(const std::vector<Json>& events) {
  Json out = Json::array();
  // Each event is copied, so erasing keys leaves the caller's list intact. Erasing a key that is
  // not there does nothing.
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

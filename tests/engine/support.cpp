/*
 * Runs a scripted fake agent as a child process and turns its stdout into run events. launch
 * spawns the child, files the run in the registry under its run id and any requested session id,
 * then hands the output pipe to read_run on the runtime. read_run emits events until the pipe
 * ends, waits for the child to exit, removes the registry entries and closes the run with a
 * terminal event if the script sent none. The launcher must outlive its readers, since each holds
 * a plain pointer to running_.
 */
#include "engine/support.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine/shared_child.h"
#include "engine/stream/line_reader.h"
#include "platform/process.h"
#include "platform/process_asio.h"
#include "support/wait.h"

namespace quilm::engine::testing {

namespace asio = boost::asio;

std::vector<pid_t> FakeAgentLauncher::pids() const {
  std::lock_guard lk(mu_);
  return pids_;
}

// Polls the reader count rather than the children, so it is also true before the first launch.
bool FakeAgentLauncher::wait_idle(std::chrono::seconds limit) const {
  return quilm::testing::wait_until([this] { return running_.load() == 0; }, limit);
}

namespace {

// The reader of one fake-agent run: every stdout line {"kind", "data"} becomes that run event; at
// the end the child is reaped, the run's entries go and a final "done" (or "error" for a failed
// exit) follows unless the script already ended the run.
runtime::Task<void> read_run(RunContext ctx, std::optional<std::string> session_id,
                             std::shared_ptr<SharedChild> child, std::uint32_t pid, UniqueFd out_fd,
                             std::shared_ptr<std::atomic<bool>> cancelled, JobHandle job,
                             std::atomic<int>* running) {
  // The count falls in a destructor, so an exception or the destruction of a suspended coroutine
  // lowers it too. As the first local it is destroyed last, after the line reader has gone.
  struct Done {
    std::atomic<int>* n;
    ~Done() { --*n; }
  } done{running};
  (void)job;  // held for the life of the run: dropping it kills what is left of the agent's group
  reader::StreamState state(session_id);
  auto ex = co_await asio::this_coro::executor;
  reader::LineReader out(platform::attach(platform::UniqueFd(out_fd.release()), ex));
  std::string line;
  bool terminal = false;
  for (;;) {
    reader::LineOutcome got = co_await reader::read_line_capped(out, line);
    if (got.status == reader::LineOutcome::Status::end || got.status == reader::LineOutcome::Status::error)
      break;
    if (!got.is_line()) continue;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Output that is not a JSON object with a "kind" is skipped, so a script may print other text
    // between its events.
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object() || !parsed->contains("kind")) continue;
    auto kind = kind_from_name((*parsed)["kind"].get<std::string>());
    if (!kind) continue;
    // A session id announced by the script replaces the requested one, and the removal below uses
    // it as one of its keys.
    if (*kind == RunEventKind::Session) state.session_id = (*parsed)["data"].get<std::string>();
    if (*kind == RunEventKind::Done || *kind == RunEventKind::Error) terminal = true;
    state.emit(*ctx.sink, ctx.run_id, ctx.engine, *kind, (*parsed)["data"]);
  }
  // The exit is awaited without holding child->mu; the lock is taken just for try_wait, which does
  // not suspend.
  co_await platform::until_exited(child->child);
  std::optional<platform::ExitStatus> status;
  {
    std::lock_guard lk(child->mu);
    if (auto s = child->child.try_wait(); s && *s) status = **s;
  }
  // The entries go before the closing event is emitted, so a test that wakes on that event finds
  // the run already gone. The pid names the generation to remove.
  if (state.session_id) ctx.registry->remove_run_if_generation(*state.session_id, pid);
  ctx.registry->remove_run_if_generation(ctx.run_id, pid);
  if (session_id) ctx.registry->remove_run_if_generation(*session_id, pid);
  if (!terminal) {
    Json d = Json::object();
    // A cancelled run ends as done even when its child was killed and has no successful status.
    if (cancelled->load() || (status && status->success())) {
      d["usage"] = nullptr;
      state.emit(*ctx.sink, ctx.run_id, ctx.engine, RunEventKind::Done, d);
    } else {
      state.emit(*ctx.sink, ctx.run_id, ctx.engine, RunEventKind::Error,
                 "fake exited with " + (status ? status->text() : std::string("unknown")));
    }
  }
  state.flush(ctx);
  ctx.sink->flush();
}

}  // namespace

runtime::Task<Result<SendResult>> FakeAgentLauncher::launch(LaunchInput input) {
  platform::SpawnOptions opts;
  opts.argv = {QUILM_FAKE_AGENT, "--script", input.request.prompt};
  for (const auto& a : extra_args) opts.argv.push_back(a);
  opts.in = platform::Stdio::pipe();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::null();
  auto spawned = platform::spawn(opts);
  // A failed spawn returns before pids_, the registry or running_ has been touched.
  if (!spawned) co_return fail(spawned.error().text());
  platform::Child child = std::move(*spawned);
  std::optional<JobHandle> job = attach_kill_on_close_job(child);
  auto input_channel = std::make_shared<InputChannel>(UniqueFd(child.take_stdin().release()));
  UniqueFd out(child.take_stdout().release());
  // The pid is read here because child is moved into the shared object below.
  const auto pid = static_cast<std::uint32_t>(child.pid());
  {
    std::lock_guard lk(mu_);
    pids_.push_back(child.pid());
  }
  auto shared_child = std::make_shared<SharedChild>(std::move(child));

  RunEntry entry = RunEntry::fresh(input.run_id, input.cancelled, input.task);
  entry.child = shared_child;
  entry.input = input_channel;
  entry.pid = pid;
  EngineServices& services = *input.request.services;
  services.runs->update_run(input.run_id, entry);
  // A second entry lets the run be found by session id; one already filed under that id stays.
  if (input.request.session_id) services.runs->insert_run_if_absent(*input.request.session_id, entry);

  RunContext ctx{.engine = input.request.engine,
                 .run_id = input.run_id,
                 .launch_key = std::nullopt,
                 .sink = input.request.sink,
                 .registry = services.runs,
                 .db = nullptr};
  // Counted before the reader is spawned, so a reader that ends at once cannot take the count
  // below zero.
  ++running_;
  runtime::TaskHandle handle =
      runtime::spawn(read_run(std::move(ctx), input.request.session_id, shared_child, pid, std::move(out),
                              input.cancelled, job.value_or(nullptr), &running_));
  (void)registry::store_task_handle(*input.task, [handle] { handle.abort(); });
  co_return SendResult{.run_id = input.run_id, .session_id = input.request.session_id};
}

bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;  // the read failed with ESRCH: the process ended between the open and the read
  }
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = text.rfind(')');
  // In "7 (a) b) S 1" the last ')' is at index 7 and the state at index 9; searching from the
  // front would stop inside the name.
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  // A zombie keeps its /proc entry until its parent reaps it, so presence alone does not prove
  // that it runs.
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Reading stops at the first pair that does not parse, and a file that cannot be opened gives an
// empty list.
std::vector<pid_t> pids_in(const std::filesystem::path& pidfile) {
  std::vector<pid_t> out;
  std::ifstream in(pidfile);
  std::string role;
  pid_t pid = 0;
  while (in >> role >> pid) out.push_back(pid);
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace quilm::engine::testing

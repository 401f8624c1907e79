// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224); Asio allocates and frees them through the same
// frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/launch/run_launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "core/env.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/launch/claude_model.h"
#include "engine/launch/hooks.h"
#include "engine/launch/prepare.h"
#include "engine/launch/session_driver.h"
#include "engine/resolve.h"
#include "engine/shared_child.h"
#include "engine/shell_env.h"
#include "engine/stream/mcp_runtime.h"
#include "engine/stream/reader.h"
#include "engine/wsl_transport.h"
#include "settings/db.h"

namespace quilm::engine::launch {

namespace stdfs = std::filesystem;

RunGuard::~RunGuard() {
  if (registry_) registry_->remove_run_entries(run_id_, generation_);
}

RunCleanupGuard::RunCleanupGuard(std::shared_ptr<RunRegistry> registry, std::string run_id, std::uint32_t pid,
                                 std::vector<stdfs::path> temp_files,
                                 std::vector<WorkspaceInjection> injections, InjectionRelease release)
    : registry_(std::move(registry)),
      run_id_(std::move(run_id)),
      pid_(pid),
      temp_files_(std::move(temp_files)),
      injections_(std::move(injections)),
      release_(std::move(release)) {}

RunCleanupGuard::RunCleanupGuard(RunCleanupGuard&& o) noexcept
    : armed_(o.armed_),
      registry_(std::move(o.registry_)),
      run_id_(std::move(o.run_id_)),
      pid_(o.pid_),
      temp_files_(std::move(o.temp_files_)),
      injections_(std::move(o.injections_)),
      release_(std::move(o.release_)) {
  o.armed_ = false;
}

RunCleanupGuard::~RunCleanupGuard() {
  if (!armed_) return;
  remove_staging_paths(temp_files_);
  release_injections(release_, injections_);
  if (registry_) registry_->remove_run_entries(run_id_, pid_);
}

namespace {

OutputReader output_reader(const EngineServices& services) {
  if (services.output_reader && *services.output_reader) return *services.output_reader;
  return OutputReader(stream_output_reader);
}

bool driver_engine(std::string_view engine) {
  for (std::string_view e :
       {"api", "dsh", "opencode", "qoder", "qoder-cn", "grok", "kimi", "minimax", "codex", "omp"})
    if (e == engine) return true;
  return false;
}

// The session-transport road: the run is registered under the next run generation and the
// engine's driver task runs it. The drivers belong to the engines' own modules; an engine whose
// driver is not in this build answers an honest error before anything is registered.
Result<SendResult> send_host_stream(const LaunchInput& input, PreparedLaunch& launch, bool remote) {
  const RunRequest& req = input.request;
  const std::string& engine = req.engine;
  EngineServices& services = *req.services;
  // A remote workspace is refused.
  if (remote) return fail(fmt::format("引擎 {} 不支持远程工作区(WSL)", engine));
  if (!driver_engine(engine))
    return fail(
        fmt::format("internal error: engine {} was routed to the session transport, which only engines that "
                    "drive their own transport use",
                    engine));
  std::optional<SessionDriver> driver = session_driver(services, engine);
  if (!driver) return fail(fmt::format("the {} session driver is not available in this build", engine));

  // The run's entry, with the next generation in place of a process id.
  const std::uint32_t generation = registry::next_run_generation();
  RunEntry entry = RunEntry::fresh(input.run_id, input.cancelled, input.task);
  entry.pid = generation;
  services.runs->update_run(input.run_id, entry);
  if (launch.spec.session_id) services.runs->insert_run_if_absent(*launch.spec.session_id, entry);

  // The driver task, detached; its abort handle goes into the run's task slot.
  EngineCommand& command = launch.command;
  SessionRun run{.ctx = RunContext{.engine = engine,
                                   .run_id = input.run_id,
                                   .launch_key = std::nullopt,
                                   .sink = req.sink,
                                   .registry = services.runs,
                                   .db = services.db,
                                   .input_todos = services.input_todos},
                 .spec = launch.spec,
                 .program = launch.program,
                 .command = command,
                 .launch_model = launch.launch_model,
                 .adapter = std::move(launch.adapter),
                 .services = &services,
                 .workspace_path = req.workspace_path,
                 .cancelled = input.cancelled,
                 .task = input.task,
                 .generation = generation,
                 .cleanup = std::make_shared<RunCleanupGuard>(
                     services.runs, input.run_id, generation, command.staging_paths,
                     command.computer_use_injections, services.hooks.release_injections)};
  // The guard owns the staging files and injections now.
  command.staging_paths.clear();
  command.computer_use_injections.clear();
  runtime::TaskHandle handle = runtime::spawn((*driver)(std::move(run)));
  (void)registry::store_task_handle(*input.task, [handle] { handle.abort(); });
  // The run is started; its events arrive through the driver.
  return SendResult{.run_id = input.run_id, .session_id = launch.spec.session_id};
}

// The remote marker: a local file named after the remote script, removed with the run.
Result<stdfs::path> create_marker(const std::string& uuid) {
  std::error_code ec;
  stdfs::path dir = stdfs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  stdfs::path marker = dir / fmt::format("quilm-wsl-{}.marker", uuid);
  auto fd = fs::open_nofollow(marker, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(fmt::format("临时文件写入失败: {}", fd.error()));
  return marker;
}

std::string read_text_or_empty(const stdfs::path& path) {
  auto text = fs::read_file(path);
  return text ? std::move(*text) : std::string();
}

// A run that loads the ask bridge gets its served-models file: the adapter reads it, the agent
// finds it through QUILM_SERVED_MODEL_FILE, and it goes with the run's own files, so that it is
// removed however the run ends.
void pi_family_served_models(const EngineAdapters& adapters, const std::string& engine,
                             const std::string& run_id, PreparedLaunch& launch) {
  if (!adapters.pi_served_models_file) return;
  std::optional<stdfs::path> path = adapters.pi_served_models_file(engine, launch.spec, run_id);
  if (!path) return;
  launch.adapter->set_served_model_file(path->string());
  launch.command.set_env("QUILM_SERVED_MODEL_FILE", path->string());
  launch.command.staging_paths.push_back(*path);
}

}  // namespace

// The variables a pi-family models file refers to, from the user's login shell: a key exported in
// a shell start-up file is not in a desktop application's environment. Values the login shell gave
// before (for the same engine, models file and shell) are not asked for again.
runtime::Task<void> pi_family_login_env(const EngineAdapters& adapters, const std::string& engine,
                                        EngineCommand& command) {
  if (!adapters.pi_models_file || !adapters.pi_models_variables) co_return;
  std::optional<stdfs::path> file = adapters.pi_models_file(engine);
  if (!file) co_return;
  std::string (*read)(const stdfs::path&) = read_text_or_empty;
  std::string text = co_await runtime::on_blocking(read, *file);
  std::optional<shell_env::ShellEnvProbe> shell = shell_env::login_shell();
  if (!shell) co_return;
  const std::vector<std::string> names = adapters.pi_models_variables(engine, text);
  if (names.empty()) co_return;
  const std::string key = shell_env_cache_key(engine, text, shell->shell);
  ShellEnvCache& cache = shell_env_cache();
  std::map<std::string, std::string> values;
  std::vector<std::string> missing;
  for (const auto& name : names) {
    if (auto v = shell_env_cache_lookup(cache, key, name))
      values[name] = std::move(*v);
    else
      missing.push_back(name);
  }
  if (!missing.empty()) {
    std::optional<std::map<std::string, std::string>> captured =
        co_await shell_env::capture_login_env(std::move(*shell), std::move(missing));
    if (captured) {
      shell_env_cache_store(cache, key, *captured);
      for (auto& [name, value] : *captured) values[name] = std::move(value);
    }
  }
  for (const auto& [name, value] : values)
    if (!value.empty() && !command.env_change(name)) command.set_env(name, value);
}

runtime::Task<void> stream_output_reader(CliRun run) {
  reader::ReaderInput in;
  in.ctx = std::move(run.ctx);
  in.adapter = std::move(run.adapter);
  in.child = std::move(run.child);
  in.pid = run.pid;
  in.cancelled = std::move(run.cancelled);
  in.stdout_fd = std::move(run.stdout_fd);
  in.stderr_tail = std::move(run.stderr_tail);
  // The reader removes the files and gives the injections back itself, also when it is aborted;
  // the guard, dropped after it, then removes what is left of the registry entries.
  in.staging_paths = run.cleanup->take_temp_files();
  in.computer_use_injections = run.cleanup->take_injections();
  in.release_injections = run.cleanup->injection_release();
  if (run.job) in.job = std::move(run.job);
  in.resumed_session_id = std::move(run.session_id);
  in.model = std::move(run.model);
  in.effort = std::move(run.effort);
  in.comparison_model = std::move(run.comparison_model);
  std::shared_ptr<RunCleanupGuard> cleanup = std::move(run.cleanup);
  co_await reader::read_output(std::move(in));
}

runtime::Task<Result<SendResult>> run_launch(LaunchInput input) {
  const RunRequest& req = input.request;
  EngineServices& services = *req.services;

  // Transport and granted roots (a failure counts as an empty list).
  std::optional<RemoteTransport> transport;
  std::vector<std::string> granted;
  if (services.db) {
    auto read_db = [&]() {
      transport = wsl_transport::transport_for_workspace(*services.db, req.workspace_path);
      if (auto roots = services.db->list_granted_roots()) granted = std::move(*roots);
    };
    co_await runtime::on_blocking(read_db);
  }
  const bool remote = transport.has_value();

  // Launch preparation (blocking: settings, provider store, staging).
  PrepareInput prep{.engine = req.engine,
                    .workspace = req.workspace_path,
                    .session_id = req.session_id,
                    .prompt = req.prompt,
                    .contributions = req.prompt_contributions,
                    .native_compact = input.native_compact,
                    .image_paths = req.image_paths,
                    .model = req.model,
                    .effort = req.effort,
                    .permission = req.permission,
                    .granted_roots = std::move(granted),
                    .provider_id = req.provider_id,
                    .computer_use = input.computer_use,
                    .memory_bot = req.memory_bot,
                    .tool_constraints = req.allowed_tools,
                    .remote = remote,
                    .services = req.services};
  QCO_ASSIGN_OR_RETURN(PreparedLaunch launch, co_await runtime::on_blocking(prepare_launch, std::move(prep)));
  EngineCommand& command = launch.command;

  // A remote Hermes run has no local prompt file: the first build's file goes, and the prompt
  // travels on the agent's standard input instead.
  if (remote && req.engine == "hermes") {
    remove_staging_paths(command.staging_paths);
    command.staging_paths.clear();
    Result<EngineCommand> rebuilt =
        services.adapters.hermes_remote_command
            ? services.adapters.hermes_remote_command(launch.spec, launch.program)
            : Result<EngineCommand>(fail("the Hermes remote command is not available in this build"));
    if (!rebuilt) {
      release_injections(req.services->hooks.release_injections, command.computer_use_injections);
      co_return fail(std::move(rebuilt).error());
    }
    rebuilt->env = std::move(command.env);
    rebuilt->computer_use_injections = std::move(command.computer_use_injections);
    command = std::move(*rebuilt);
  }

  // The pi family's variables from the login shell and the served-models file.
  if (!remote && (req.engine == "pi" || req.engine == "omp")) {
    co_await pi_family_login_env(services.adapters, req.engine, command);
    pi_family_served_models(services.adapters, req.engine, input.run_id, launch);
  }

  // The road: engines that drive their own transport (and omp plan runs) go to their session
  // driver, every other run is a child process whose output the reader follows.
  const bool omp_plan = req.engine == "omp" && launch.spec.permission && *launch.spec.permission == "plan";
  if (launch.adapter->drives_own_transport(remote) || omp_plan) {
    Result<SendResult> r = send_host_stream(input, launch, remote);
    if (!r) {
      remove_staging_paths(command.staging_paths);
      release_injections(req.services->hooks.release_injections, command.computer_use_injections);
    }
    co_return r;
  }

  co_return co_await start_cli_run(input, std::move(launch), std::move(transport));
}

namespace {

// What a CLI run's child is started with, and the files that go when the run ends.
struct Invocation {
  std::vector<std::string> argv;
  stdfs::path cwd;
  std::vector<stdfs::path> temp_files;
};

// Undoes what the launch prepared when the child does not start: the run's files and the
// workspace injections.
void abandon_launch(const RunRequest& req, EngineCommand& command, const std::vector<stdfs::path>& files) {
  remove_staging_paths(files);
  release_injections(req.services->hooks.release_injections, command.computer_use_injections);
}

// A remote run starts the agent on the other side: its command line and variables go into a
// script uploaded there, which ssh runs; a local marker file goes with the run's files. A remote run
// cannot use local programs or local files, so a command that needs them is refused.
runtime::Task<Result<void>> route_through_remote(const RunRequest& req, EngineCommand& command,
                                                 const RemoteTransport& transport, Invocation& inv) {
  if (!command.computer_use_injections.empty()) {
    // The run's staged files go as well: nothing else would remove them.
    abandon_launch(req, command, command.staging_paths);
    co_return fail("操作电脑/记忆工具不支持远程工作区(WSL):注入的是本机程序");
  }
  if (!command.staging_paths.empty()) {
    remove_staging_paths(command.staging_paths);
    co_return fail(fmt::format("引擎 {} 不支持远程工作区(WSL):依赖本机临时文件", req.engine));
  }
  wsl_transport::RemoteInvocation remote = wsl_transport::remote_invocation(command);
  std::string script = wsl_transport::build_remote_script(remote.program, remote.args, remote.env, transport);
  const std::string uuid = ids::uuid_v4_simple();
  const std::string script_path = fmt::format("/tmp/quilm-wsl-{}.sh", uuid);
  QCO_RETURN_IF_ERROR(co_await wsl_transport::upload_script(transport, std::move(script), script_path));
  auto marker = create_marker(uuid);
  if (!marker) co_return fail(std::move(marker).error());
  inv.temp_files.push_back(*marker);
  inv.argv = wsl_transport::ssh_command(transport);
  inv.argv.push_back(wsl_transport::wsl_command_line(transport, {"bash", script_path}));
  inv.cwd = ".";
  co_return Result<void>{};
}

// Starts the child in its own process group with piped output (and input when the command writes
// to it). A remote run's ssh gets our own environment: the agent's variables travel inside the
// remote script.
Result<platform::Child> spawn_agent(const EngineCommand& command, const Invocation& inv, bool remote) {
  platform::SpawnOptions opts;
  opts.argv = inv.argv;
  if (remote) {
    opts.env = env::snapshot();
    (*opts.env)["PATH"] = resolve::default_child_path();
  } else {
    opts.env = child_environment(command);
  }
  opts.cwd = inv.cwd;
  opts.in =
      (command.stdin_text || command.keep_stdin_open) ? platform::Stdio::pipe() : platform::Stdio::null();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::pipe();
  auto spawned = platform::spawn(opts);
  if (!spawned)
    return fail(
        fmt::format("failed to spawn {}: {}", inv.argv.front(), fs::errno_text(spawned.error().error)));
  return std::move(*spawned);
}

// The model and effort the run reports it was launched with. A Claude run without a model takes the
// one the user's Claude settings name; a blank effort is none.
struct LaunchChoice {
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

runtime::Task<LaunchChoice> launch_choice(const RunRequest& req, const RunSpec& spec) {
  LaunchChoice choice{spec.model, spec.effort};
  if (req.engine == "claude" && !choice.model) {
    // Reads the user's Claude settings: on the blocking pool.
    std::optional<std::string> (*resolve)(std::string_view) = resolve_launch_model;
    choice.model = co_await runtime::on_blocking(resolve, std::string("default"));
    // "default" back means the settings name no model: the agent then picks its own.
    if (choice.model && (choice.model->empty() || *choice.model == "default")) choice.model.reset();
  }
  if (choice.effort && text::trim(*choice.effort).empty()) choice.effort.reset();
  co_return choice;
}

// The run's context for the reader; a launch key (which later runs compare against to reuse the
// session's process) only for front-end chat runs of Claude.
RunContext cli_run_context(const LaunchInput& input, const RunSpec& spec) {
  const RunRequest& req = input.request;
  const EngineServices& services = *req.services;
  RunContext ctx{.engine = req.engine,
                 .run_id = input.run_id,
                 .launch_key = std::nullopt,
                 .sink = req.sink,
                 .registry = services.runs,
                 .db = services.db,
                 .input_todos = services.input_todos};
  if (req.engine == "claude" && req.sink == services.engine_events)
    ctx.launch_key = LaunchKey{.model = spec.model,
                               .effort = spec.effort,
                               .permission = spec.permission,
                               .provider_id = spec.provider_id,
                               .memory_bot = spec.memory_bot,
                               .allowed_tools = spec.tool_constraints,
                               .computer_use = spec.computer_use};
  return ctx;
}

}  // namespace

runtime::Task<Result<SendResult>> start_cli_run(const LaunchInput& input, PreparedLaunch launch,
                                                std::optional<RemoteTransport> transport) {
  const RunRequest& req = input.request;
  EngineServices& services = *req.services;
  const bool remote = transport.has_value();
  EngineCommand& command = launch.command;
  OutputReader reader = output_reader(services);
  // A build that named the new session itself: from here on the run is that session's, registered
  // and reported exactly as when it resumes one.
  if (!launch.spec.session_id && command.session_id) launch.spec.session_id = command.session_id;

  Invocation inv{command.argv(), launch.spec.cwd, command.staging_paths};
  if (remote) QCO_RETURN_IF_ERROR(co_await route_through_remote(req, command, *transport, inv));

  auto spawned = spawn_agent(command, inv, remote);
  if (!spawned) {
    abandon_launch(req, command, inv.temp_files);
    co_return fail(std::move(spawned).error());
  }
  platform::Child child = std::move(*spawned);

  // Input, the kill-on-close job, and the output pipes the reader takes.
  std::shared_ptr<InputChannel> input_channel =
      reader::start_input(child, command.stdin_text, command.keep_stdin_open);
  std::optional<JobHandle> job = attach_kill_on_close_job(child);
  const auto pid = child.pid() > 0 ? static_cast<std::uint32_t>(child.pid()) : 0u;
  UniqueFd out(child.take_stdout().release());
  UniqueFd err(child.take_stderr().release());
  if (!out || !err) {
    (void)child.kill();
    abandon_launch(req, command, inv.temp_files);
    co_return fail("missing stdout/stderr pipe after spawn");
  }

  // The run's entry, under its run id and (when free) its session id.
  auto shared_child = std::make_shared<SharedChild>(std::move(child));
  RunEntry entry = RunEntry::fresh(input.run_id, input.cancelled, input.task);
  entry.child = shared_child;
  entry.input = input_channel;
  entry.pid = pid;
  services.runs->update_run(input.run_id, entry);
  if (launch.spec.session_id) services.runs->insert_run_if_absent(*launch.spec.session_id, entry);

  // Stderr is read from now on, so that a chatty agent never blocks on a full pipe.
  SharedTail stderr_tail = spawn_shared_task(std::move(err));

  LaunchChoice choice = co_await launch_choice(req, launch.spec);

  // What the agent reports of its MCP servers is filed under the run's working directory.
  mcp_runtime::register_session(input.run_id, inv.cwd.string());

  // The reader owns the run from here on.
  CliRun run{.ctx = cli_run_context(input, launch.spec),
             .adapter = std::move(launch.adapter),
             .session_id = launch.spec.session_id,
             .model = std::move(choice.model),
             .effort = std::move(choice.effort),
             .comparison_model = req.engine == "claude" ? std::optional<std::optional<std::string>>(
                                                              std::in_place, launch.launch_model)
                                                        : std::nullopt,
             .child = shared_child,
             .pid = pid,
             .cancelled = input.cancelled,
             .job = job.value_or(nullptr),
             .stdout_fd = std::move(out),
             .stderr_tail = std::move(stderr_tail),
             .cleanup = std::make_shared<RunCleanupGuard>(
                 services.runs, input.run_id, pid, std::move(inv.temp_files),
                 std::move(command.computer_use_injections), services.hooks.release_injections)};
  runtime::TaskHandle handle = runtime::spawn(reader(std::move(run)));
  (void)registry::store_task_handle(*input.task, [handle] { handle.abort(); });
  co_return SendResult{.run_id = input.run_id, .session_id = launch.spec.session_id};
}

}  // namespace quilm::engine::launch

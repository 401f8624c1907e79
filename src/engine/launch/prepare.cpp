#include "engine/launch/prepare.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "engine/launch/claude_model.h"
#include "engine/launch/staging.h"
#include "engine/resolve.h"
#include "engine/run_start.h"
#include "settings/config.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::engine {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxToolConstraints = 32;
constexpr std::size_t kMaxExtraDirs = 32;

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// The value when its trimmed form is not empty (the untrimmed text is kept).
std::optional<std::string> kept(const std::optional<std::string>& s) {
  if (blank(s)) return std::nullopt;
  return s;
}

// The requested value, else the settings' entry for the engine, else none.
std::optional<std::string> with_default(const std::optional<std::string>& requested,
                                        const std::map<std::string, std::string>& defaults,
                                        const std::string& engine) {
  if (!blank(requested)) return requested;
  if (auto it = defaults.find(engine); it != defaults.end() && !text::trim(it->second).empty())
    return it->second;
  return std::nullopt;
}

// A staging failure leaves nothing behind.
void undo_staging(const launch::LaunchHooks& hooks, EngineCommand& command) {
  remove_staging_paths(command.staging_paths);
  command.staging_paths.clear();
  launch::release_injections(hooks.release_injections, command.computer_use_injections);
  command.computer_use_injections.clear();
}

}  // namespace

Result<RunSpec> check_run_spec(const PrepareInput& in, const EngineAdapter& adapter,
                               const settings::AppSettings& s, const std::optional<Json>& provider,
                               const launch::EnvMap& env) {
  const std::string& engine = in.engine;
  // A human-approved plan needs an engine that can present one.
  if (in.permission && *in.permission == "plan") {
    PlanApproval approval = adapter.plan_approval();
    if (approval.kind == PlanApproval::Kind::unavailable)
      return fail(fmt::format("engine {} cannot run a human-approved plan: {}", engine, approval.reason));
  }
  // The memory tool is a local program.
  if (in.remote && !blank(in.memory_bot)) return fail("记忆工具不支持远程工作区(WSL):注入的是本机程序");

  // Tool constraints.
  std::optional<std::vector<std::string>> constraints;
  if (in.tool_constraints) {
    if (in.tool_constraints->empty()) return fail("tool constraints must not be empty");
    if (!adapter.supports_tool_constraints())
      return fail(fmt::format("engine {} does not support per-call tool constraints", engine));
    std::vector<std::string> names;
    for (const auto& n : *in.tool_constraints) {
      std::string_view t = text::trim(n);
      if (t.empty()) continue;
      if (names.size() == kMaxToolConstraints) break;
      names.emplace_back(t);
    }
    constraints = std::move(names);
  }

  RunSpec spec;
  spec.cwd = in.workspace;
  // Model and effort.
  spec.model = with_default(in.model, s.defaultModels, engine);
  if (engine == "claude") spec.model = launch::resolve_claude_channel_model(spec.model, provider, env);
  spec.effort = with_default(in.effort, s.defaultEfforts, engine);
  // The session to resume, the prompt with its contributions, compaction and images.
  spec.session_id = kept(in.session_id);
  spec.prompt = apply_prompt_contributions(in.prompt, in.contributions);
  spec.native_compact = engine == "omp" && in.native_compact;
  spec.image_paths = in.image_paths.value_or(std::vector<std::string>{});
  // Service tier.
  if (engine == "omp") spec.service_tier = s.ompOpenaiServiceTier;
  if (engine == "codex") spec.service_tier = s.codexServiceTier;
  // Permission and the granted folders (absolute only, at most 32).
  spec.permission = kept(in.permission);
  spec.extra_dirs = granted_extra_dirs(in.granted_roots);
  spec.provider_id = in.provider_id;
  spec.tool_constraints = std::move(constraints);
  // Unsupported computer use and memory are dropped, not refused.
  spec.computer_use = in.computer_use && adapter.supports_computer_use();
  if (in.memory_bot) {
    std::string bot(text::trim(*in.memory_bot));
    // A bot id follows the same rule as a run id: 1 to 128 ASCII letters, digits, "-" and "_".
    if (is_valid_run_id(bot) && adapter.supports_memory()) spec.memory_bot = std::move(bot);
  }
  return spec;
}

std::vector<std::filesystem::path> granted_extra_dirs(const std::vector<std::string>& roots) {
  std::vector<std::filesystem::path> out;
  for (const auto& root : roots) {
    std::string_view t = text::trim(root);
    if (t.empty() || !stdfs::path(t).is_absolute()) continue;
    if (out.size() == kMaxExtraDirs) break;
    out.emplace_back(t);
  }
  return out;
}

Result<PreparedLaunch> prepare_launch(PrepareInput in) {
  static const EngineServices no_services;
  const EngineServices& services = in.services ? *in.services : no_services;
  const launch::LaunchHooks& hooks = services.hooks;
  const std::string& engine = in.engine;
  // The engine must exist and be switched on.
  if (!services.adapters.engine_for) return fail("the engine adapters are not available in this build");
  std::unique_ptr<EngineAdapter> adapter = services.adapters.engine_for(engine);
  if (!adapter) return fail(fmt::format("unknown engine: {}", engine));
  adapter->use_services(services);
  // An engine without a provider section (the internal "hermes") is always on and runs without
  // a provider; the store would call it unknown.
  const bool has_section = config::CliConfig{}.section(engine) != nullptr;
  if (has_section) QTRY_VOID(config::ensure_engine_enabled(engine));
  // The checks that need neither provider nor settings come first, so that a refused run reads
  // nothing else.
  {
    PrepareInput early = in;
    early.model.reset();
    early.provider_id.reset();
    QTRY(check_run_spec(early, *adapter, settings::AppSettings::default_record(), std::nullopt, {}));
  }

  // Provider and its launch environment.
  std::optional<std::string_view> provider_request;
  if (!blank(in.provider_id)) provider_request = *in.provider_id;
  std::optional<Json> provider;
  if (has_section)
    provider = QTRY(config::resolve_provider(hooks.sync_provider_files, engine, provider_request));
  else if (provider_request)
    return fail(fmt::format("provider {} not found for engine {}", *provider_request, engine));
  launch::EnvMap env;
  if (provider) {
    if (!hooks.provider_env) return fail("provider launch environments are not available in this build");
    env = QTRY(hooks.provider_env(engine, *provider));
  }

  // Settings (their defaults when they cannot be read).
  auto loaded = settings::load_settings();
  const settings::AppSettings s = loaded ? std::move(*loaded) : settings::AppSettings::default_record();
  RunSpec spec = QTRY(check_run_spec(in, *adapter, s, provider, env));

  // Program and command.
  std::string program = resolve::resolve_engine_binary(s, engine);
  Result<EngineCommand> built = fail("");
  if (adapter->drives_own_transport(in.remote)) {
    built = adapter->build_session_command(spec, program);
    if (built) built->cwd = spec.cwd;
  } else if (provider) {
    built = adapter->build_channel_cli_command(spec, program);
  } else {
    built = adapter->build_cli_command(spec, program);
  }
  if (!built) return fail(std::move(built).error());
  EngineCommand command = std::move(*built);

  // On-demand MCP servers. A failure leaves the agent's servers as its own files have them.
  if (hooks.on_demand_mcp) {
    auto mounts = hooks.on_demand_mcp(engine, spec.cwd);
    Result<void> attached =
        mounts ? (mounts->empty() ? Result<void>{} : adapter->attach_mcp_config(command, *mounts, spec.cwd))
               : Result<void>(fail(mounts.error()));
    if (!attached) log::info("mcp-lazy", "{}: on-demand mount skipped: {}", engine, attached.error());
  }

  // The provider's environment.
  for (const auto& [k, v] : env) command.set_env(k, v);

  // Codex read-only planning has no sandbox on this platform.
  if (engine == "codex" && spec.permission && *spec.permission == "plugin-read-only") {
    launch::release_injections(hooks.release_injections, command.computer_use_injections);
    return fail(
        "Codex read-only planning currently requires a fresh local macOS session without computer use");
  }

  // Channel staging.
  if (provider) {
    if (auto staged = launch::stage_channel(hooks, engine, *provider, env, spec, command); !staged) {
      undo_staging(hooks, command);
      return fail(std::move(staged).error());
    }
  }

  // The model a Claude run reports.
  std::optional<std::string> launch_model;
  if (engine == "claude")
    launch_model = launch::claude_launch_model(hooks, spec, program, provider, env, in.remote);

  return PreparedLaunch{.spec = std::move(spec),
                        .program = std::move(program),
                        .command = std::move(command),
                        .launch_model = std::move(launch_model),
                        .adapter = std::move(adapter)};
}

Result<std::optional<std::vector<std::string>>> plugin_read_only_tools(std::string_view engine,
                                                                       bool read_only) {
  using Out = std::optional<std::vector<std::string>>;
  if (!read_only || engine == "codex") return Out();
  if (engine != "pi")
    return fail(
        fmt::format("engine {} does not support isolated plugin read-only runs; only Pi and audited local "
                    "Codex planning are supported",
                    engine));
  return Out(std::vector<std::string>{"read", "grep", "find", "ls"});
}

}  // namespace quilm::engine

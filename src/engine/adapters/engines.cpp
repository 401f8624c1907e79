/*
 * Maps engine ids to adapters and derives the engine list records from them. engine_list_json
 * loads the settings and the provider store once, wraps them in EngineListInputs and calls
 * engine_info_for for each id. That call creates a temporary adapter, works out availability from
 * an override or a program search, and copies the adapter's capabilities into the record. Of the
 * adapters defined here, the host and server session engines refuse to build a child command,
 * while the api engine returns a placeholder.
 */
#include "engine/adapters/engines.h"

#include "core/text.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/claude/claude.h"
#include "engine/adapters/hermes/hermes.h"
#include "engine/registry.h"
#include "settings/config.h"
#include "settings/settings.h"

namespace quilm::engine {

namespace {

using Transport = TableAdapter::Transport;

const std::vector<std::string> kAutoManualPlanBypass = {"auto", "manual", "plan", "bypass"};
const std::vector<std::string> kAutoPlanBypass = {"auto", "plan", "bypass"};

// Serves both "qoder" and "qoder-cn": the constructor argument changes the id and the reason given
// for missing plan approval, while the flags and the single "bypass" mode are the same for both.
class QoderEngine final : public TableAdapter {
 public:
  explicit QoderEngine(bool cn)
      : TableAdapter({cn ? "qoder-cn" : "qoder",
                      false,
                      true,
                      Transport::always,
                      true,
                      false,
                      false,
                      true,
                      false,
                      {"bypass"}}),
        cn_(cn) {}
  // Fails with a text instead of returning an empty command, so a caller that takes the child
  // process path gets an error and has nothing to spawn.
  Result<EngineCommand> build_cli_command(const RunSpec&, const std::string&) override {
    return fail("qoder runs as an ACP host session; no child command to build");
  }
  // Both variants are unavailable; only the explanation differs, and engine_info_for passes it on
  // in the record's plan field.
  PlanApproval plan_approval() const override {
    if (cn_)
      return PlanApproval::unavailable(
          "Qoder CN plan approval is evidenced only by the QoderWork-bundled qoderclicn 1.0.41 and docs; its "
          "ACP plan "
          "messages were never captured on a live session, and the bundled CLI does not advertise --acp. The "
          "current "
          "driver always sets bypassPermissions, so a plan request would silently degrade");
    return PlanApproval::unavailable(
        "Qoder (international) CLI is not installed on this machine; its ACP plan mode is documented but "
        "never "
        "verified against a live session. Install/login first — the app will not silently fall back to "
        "bypassPermissions");
  }

 private:
  bool cn_;
};

class OpencodeEngine final : public TableAdapter {
 public:
  OpencodeEngine()
      : TableAdapter(
            {"opencode", false, true, Transport::always, true, false, false, true, false, kAutoPlanBypass}) {}
  Result<EngineCommand> build_cli_command(const RunSpec&, const std::string&) override {
    return fail("opencode runs as a server session; no child process to build");
  }
};

// Offers "auto" and "plan" but no "bypass", unlike opencode above.
class DshEngine final : public TableAdapter {
 public:
  DshEngine()
      : TableAdapter(
            {"dsh", false, true, Transport::always, true, false, false, true, false, {"auto", "plan"}}) {}
  Result<EngineCommand> build_cli_command(const RunSpec&, const std::string&) override {
    return fail("dsh runs as a host session; no child process to build");
  }
  // Plan reviews arrive as the host's own requests, hence NativeRequest. The last text states the
  // limits: the host must include the plan-mode plugin, which is detected at run time; plan mode
  // guides the model and is no read-only sandbox; reviews still pending are lost when the host
  // restarts.
  PlanApproval plan_approval() const override {
    return PlanApproval::typed(
        PlanReviewKind::NativeRequest,
        "dsh 0.1.5-rc.1 dsh-plan-mode plan-review intent + commands/execute /plan",
        "host 须组合 plan-mode 插件（运行时探测）；plan 是软行为引导非只读沙箱；host 重启后悬挂评审丢失");
  }
};

// The gateway engine talks to its model itself: nothing to start.
class ApiEngine final : public TableAdapter {
 public:
  ApiEngine()
      : TableAdapter({"api", false, true, Transport::always, true, false, false, false, false,
                      kAutoManualPlanBypass}) {}
  // Succeeds, unlike the session engines above, but the command only fills the slot.
  Result<EngineCommand> build_cli_command(const RunSpec&, const std::string&) override {
    return placeholder_command();
  }
};

}  // namespace

namespace registry {

// Compares case-sensitively and returns a new adapter owned by the caller on each call, so no
// state is shared between two lookups. "Codex" or an empty id gives null. A new engine needs a
// branch here and an entry in FACTORY_ENGINE_IDS, which keeps the same order.
std::unique_ptr<EngineAdapter> engine_for(std::string_view id) {
  if (id == "api") return std::make_unique<ApiEngine>();
  if (id == "hermes") return std::make_unique<HermesEngine>();
  if (id == "claude") return std::make_unique<ClaudeEngine>();
  if (id == "kimi") return std::make_unique<KimiEngine>();
  if (id == "minimax") return std::make_unique<MinimaxEngine>();
  if (id == "codebuddy") return std::make_unique<CodebuddyEngine>();
  if (id == "grok") return std::make_unique<GrokEngine>();
  if (id == "codex") return std::make_unique<CodexEngine>();
  if (id == "pi") return PiFamilyEngine::new_pi();
  if (id == "omp") return PiFamilyEngine::new_omp();
  if (id == "dsh") return std::make_unique<DshEngine>();
  if (id == "agy") return std::make_unique<AgyEngine>();
  if (id == "opencode") return std::make_unique<OpencodeEngine>();
  if (id == "qoder") return std::make_unique<QoderEngine>(false);
  if (id == "qoder-cn") return std::make_unique<QoderEngine>(true);
  return nullptr;
}

}  // namespace registry

EngineInfo engine_info_for(std::string_view engine_id, const EngineListInputs& inputs) {
  auto adapter = registry::engine_for(engine_id);
  EngineInfo info;
  info.id = std::string(engine_id);
  // The caller gets a record with just the id set, all else at its defaults.
  if (!adapter) return info;  // the list only holds known ids

  // A blank override counts as unset and falls through to the search. A codex override that fails
  // validation, by contrast, makes codex unavailable even if resolve_codex_binary would have found
  // a program.
  auto override_text = registry::bin_setting_key(inputs.settings_extra, engine_id);
  if (override_text && !text::trim(*override_text).empty()) {
    // A set override decides alone: an invalid one makes the engine unavailable.
    info.available = inputs.validate_binary && inputs.validate_binary(*override_text).has_value();
  } else if (engine_id == "api") {
    info.available = true;
  } else if (engine_id == "codex" && resolve::resolve_codex_binary(inputs.codex_home)) {
    info.available = true;
  } else {
    // Codex gets here too when resolve_codex_binary finds nothing, because that lookup is part of
    // the condition above.
    info.available = resolve::resolve_program(cli_program_name(engine_id), std::nullopt).has_value();
  }

  // Only the marker "__disabled__" switches an engine off. An engine without a section or without
  // a current provider is enabled, and without the callback the field keeps its default.
  if (inputs.current_provider) {
    auto current = inputs.current_provider(engine_id);
    info.enabled = !(current && *current == "__disabled__");
  }

  // Capabilities are copied whatever the availability, so an engine that isn't installed still
  // reports what it supports.
  info.supports_images = adapter->supports_images();
  info.supports_computer_use = adapter->supports_computer_use();
  info.supports_memory = adapter->supports_memory();
  info.supports_effort = adapter->supports_effort();
  info.supports_tool_constraints = adapter->supports_tool_constraints();
  info.permissions = adapter->permission_modes();
  info.plan = adapter->plan_approval();
  return info;
}

std::vector<EngineInfo> list_engine_infos(const EngineListInputs& inputs) {
  std::vector<EngineInfo> out;
  for (std::string_view id : ENGINE_IDS) out.push_back(engine_info_for(id, inputs));
  return out;
}

Json engine_list_json() { return engine_list_json(ENGINE_IDS); }

Json engine_list_json(std::span<const std::string_view> ids) {
  auto loaded = settings::load_settings();
  settings::AppSettings s = loaded ? std::move(*loaded) : settings::AppSettings::default_record();
  auto cfg = config::load_cli_config();
  // std::function needs a copyable callable, and the lambda below must keep the store alive.
  // Shared ownership gives both: copies of the callback refer to one CliConfig instead of
  // duplicating it.
  auto providers = std::make_shared<config::CliConfig>(cfg ? std::move(*cfg) : config::CliConfig{});
  EngineListInputs in;
  in.settings_extra = s.extra;
  in.codex_home = s.codexHome;
  in.validate_binary = [](std::string_view t) { return settings::validate_binary_path(t); };
  in.current_provider = [providers](std::string_view engine) -> std::optional<std::string> {
    const auto* section = providers->section(engine);
    if (!section) return std::nullopt;
    return section->current;
  };
  Json out = Json::array();
  for (std::string_view id : ids) out.push_back(engine_info_json(engine_info_for(id, in)));
  return out;
}

// Adds only the Result wrapper; settings or a provider store that can't be loaded have already
// been replaced by defaults, so they don't surface as an error here.
Result<Json> list_engine_infos() { return engine_list_json(); }

}  // namespace quilm::engine

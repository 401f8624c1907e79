#include "app/engine_services.h"

#include "agents/agents.h"
#include "agents/engine_models.h"
#include "app/app_state.h"
#include "app/computer_use/computer_use.h"
#include "app/event_sink.h"
#include "core/runtime_asio.h"
#include "engine/adapters/drivers.h"
#include "engine/adapters/dsh.h"
#include "engine/adapters/wiring.h"
#include "engine/run_start.h"
#include "history/transcripts.h"
#include "mcp/bridge_source.h"
#include "mcp/launch.h"
#include "memory/engine_memory.h"
#include "memory/mcp_server.h"
#include "memory/store.h"
#include "skills_hub/store.h"

namespace quilm::app {
namespace {

std::shared_ptr<engine::RunSink> over(const std::shared_ptr<event_sink::EventSink>& sink,
                                      std::string_view name) {
  if (!sink) return nullptr;
  // The run sink holds the batching sink: a run that outlives a slot change still has its channel.
  return engine::make_run_sink(
      std::string(name), [sink](Json envelope) { event_sink::push(sink, envelope); },
      [sink] { event_sink::flush(*sink); });
}

engine::McpServerSpec mcp_spec_of(computer_use::ServerSpec s) {
  return {std::move(s.name), std::move(s.command), std::move(s.args), std::move(s.env)};
}

Result<std::vector<engine::WorkspaceInjection>> inject_into_workspace(
    const std::filesystem::path& workspace, const std::vector<engine::McpServerSpec>& specs) {
  std::vector<computer_use::ServerSpec> servers;
  servers.reserve(specs.size());
  for (const auto& s : specs) servers.push_back({s.name, s.command, s.args, s.env});
  std::vector<computer_use::InjectionHandle> handles =
      QTRY(computer_use::inject_workspace_config(workspace, servers));
  std::vector<engine::WorkspaceInjection> records;
  records.reserve(handles.size());
  for (auto& h : handles) records.push_back({std::move(h.path), std::move(h.server), h.created_file});
  return records;
}

void release_from_workspaces(const std::vector<engine::WorkspaceInjection>& injections) {
  std::vector<computer_use::InjectionHandle> handles;
  handles.reserve(injections.size());
  for (const auto& i : injections) handles.push_back({i.path, i.server, i.created_file});
  computer_use::release_injections(handles);
}

}  // namespace

std::shared_ptr<engine::EngineServices> make_engine_services(AppState& state) {
  if (!state.engine_runs) state.engine_runs = engine::RunRegistry::create();
  auto services = std::make_shared<engine::EngineServices>();
  services->runs = state.engine_runs;
  services->engine_events = over(state.engine_events, engine::kEngineEvent);
  services->plugin_agent_events = over(state.plugin_agent_events, engine::kPluginAgentEvent);
  services->mission_agent_events = over(state.mission_agent_events, engine::kMissionAgentEvent);
  services->db = state.db;

  // The engines that drive their own transport, and the answer frames of their questions.
  auto drivers = std::make_shared<engine::launch::SessionDrivers>();
  engine::openai_api::add_api_session_driver(*drivers);
  engine::acp::add_acp_session_drivers(*drivers, services->answer_builders);
  engine::codex_app::add_codex_session_driver(*drivers, services->answer_builders);
  if (!state.dsh_host) state.dsh_host = std::make_shared<dsh_host::DshHostState>();
  dsh_session::add_dsh_session_driver(*drivers, state.dsh_host);
  if (!state.background_child) state.background_child = std::make_shared<BackgroundChild>();
  engine::opencode_session::add_opencode_session_driver(*drivers, state.background_child);
  services->session_drivers = std::move(drivers);

  // Providers reach runs through their launch environment; the store's edits migrate old files.
  agents::install_provider_services(services->hooks);
  // A run gives its workspace MCP entries back when it ends.
  services->hooks.release_injections = release_from_workspaces;
  services->hooks.claude_model_table = [](const std::filesystem::path& program) {
    return models::claude::scan_program_model_table(program);
  };
  // On-demand MCP servers: the MCP area picks them from the agent's own entries for the run.
  services->hooks.on_demand_mcp = [](std::string_view engine, const std::filesystem::path& workspace) {
    return mcp::launch::on_demand_servers(engine, workspace.string());
  };
  // The api engine's bridge reads its servers with the MCP area's own readers.
  services->hooks.mcp_bridge_servers = mcp::bridge_servers;
  // What the engine core reaches of its adapters, and the Codex channel configuration.
  engine::adapters::install(*services);

  // The computer-use driver beside our executable, and the workspace file its entries go into.
  services->workspace_injector = inject_into_workspace;
  services->computer_use_server = []() -> Result<engine::McpServerSpec> {
    return mcp_spec_of(QTRY(computer_use::server_spec()));
  };
  // Tool calls of live runs carry the task list their input expresses, read as the transcripts are.
  services->input_todos = history::extract::todos_of_input;
  // The memory server the agents start (the Codex launcher binds it to the run's bot; the pi
  // family passes the bot in QUILM_MEMORY_BOT), and the user profile for the api engine's tools.
  services->memory_server = memory::mcp::unbound_memory_server_spec;
  services->memory = memory::engine_memory::services();
  // The api engine's install_skill tool installs through the skill store, as the front end does.
  services->install_skill = [](const std::string& slug) { return skills_hub::skillhub::install_skill(slug); };
  // Not in this build: another output reader than the stream reader.
  return services;
}

}  // namespace quilm::app

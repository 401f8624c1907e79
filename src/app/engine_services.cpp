#include "app/engine_services.h"

#include "app/app_state.h"
#include "app/event_sink.h"
#include "engine/run_start.h"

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

}  // namespace

std::shared_ptr<engine::EngineServices> make_engine_services(AppState& state) {
  if (!state.engine_runs) state.engine_runs = engine::RunRegistry::create();
  auto services = std::make_shared<engine::EngineServices>();
  services->runs = state.engine_runs;
  services->engine_events = over(state.engine_events, engine::kEngineEvent);
  services->plugin_agent_events = over(state.plugin_agent_events, engine::kPluginAgentEvent);
  services->mission_agent_events = over(state.mission_agent_events, engine::kMissionAgentEvent);
  services->db = state.db;
  return services;
}

}  // namespace quilm::app

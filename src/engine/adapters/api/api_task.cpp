// (Before the includes: the warning points into the runtime header.)
// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224); Asio allocates and frees them through the same frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/api/api_task.h"

#include "core/runtime_asio.h"
#include "engine/adapters/api/turn.h"
#include "engine/registry.h"

namespace quilm::engine::openai_api {

runtime::Task<Result<void>> run_api_turn(ApiTurn& turn) {
  const ApiRun& run = turn.run;
  TurnRequest request{.workspace_path = run.workspace_path,
                      .prompt = run.prompt,
                      .image_paths = run.image_paths,
                      .session_id = run.session_id,
                      .model = run.model,
                      .effort = run.effort,
                      .permission = run.permission};
  TurnOptions options;
  options.memory = run.memory;
  options.install_skill = run.install_skill;
  co_return co_await run_gateway_turn(run.ctx, turn.state, std::move(request), run.cancelled, turn.bridge,
                                      std::move(options));
}

runtime::Task<void> run_api_task(ApiRun run, ApiTaskOptions options) {
  reader::StreamState state(run.session_id);
  // The config files are read on the blocking pool (and the approvals with them).
  mcp_bridge::LoadedServers loaded = co_await runtime::on_blocking(
      mcp_bridge::load_servers, std::filesystem::path(run.workspace_path), options.load);
  mcp_bridge::McpBridge bridge =
      co_await mcp_bridge::connect_servers(std::move(loaded.servers), options.connect);
  // Workspace servers left out for want of an approval are news for the turn like any other.
  bridge.notes.insert(bridge.notes.begin(), loaded.notes.begin(), loaded.notes.end());

  ApiTurn turn{run, state, bridge};
  Result<void> outcome = fail("");
  if (options.turn)
    outcome = co_await options.turn(turn);
  else
    outcome = co_await run_api_turn(turn);
  co_await mcp_bridge::close_bridge(bridge);

  RunSink& sink = *run.ctx.sink;
  if (!outcome) {
    state.emit(sink, run.ctx.run_id, run.ctx.engine, RunEventKind::Error, Json(outcome.error()));
    state.errored = true;
  }
  if (!state.closed && !state.errored) {
    Json done = Json::object();
    done["usage"] = nullptr;
    state.emit(sink, run.ctx.run_id, run.ctx.engine, RunEventKind::Done, std::move(done));
    state.closed = true;
  }
  sink.flush();

  if (run.ctx.registry) {
    RunRegistry& registry = *run.ctx.registry;
    registry.remove_run_if_generation(run.ctx.run_id, run.generation);
    if (state.session_id) registry.remove_run_if_generation(*state.session_id, run.generation);
    if (run.session_id) registry.remove_run_if_generation(*run.session_id, run.generation);
  }
}

}  // namespace quilm::engine::openai_api

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/acp/drivers.h"

#include "core/runtime_asio.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/grok_kimi.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/launch/session_driver.h"
#include "engine/stream/questions.h"

namespace quilm::engine::acp {

runtime::Task<void> run_grok_kimi_task(launch::SessionRun run);
runtime::Task<void> run_qoder_session(launch::SessionRun run);
runtime::Task<void> run_minimax_session(launch::SessionRun run);
runtime::Task<void> run_omp_session(launch::SessionRun run);

namespace {

AnswerBuilder frame_of(AnswerOf answer) {
  return [answer](const AnswerRequest& request) -> Result<std::string> {
    Result<Json> reply = answer(request.value, request.answers);
    if (!reply) return fail(std::move(reply).error());
    return json::dump(*reply);
  };
}

}  // namespace

void add_acp_session_drivers(launch::SessionDrivers& drivers, AnswerBuilders& builders) {
  drivers.add("kimi", run_grok_kimi_task);
  drivers.add("grok", run_grok_kimi_task);
  drivers.add("qoder", run_qoder_session);
  drivers.add("qoder-cn", run_qoder_session);
  drivers.add("minimax", run_minimax_session);
  // Only omp plan runs come here; the others speak the pi-family RPC mode on the line runner.
  drivers.add("omp", run_omp_session);
  // The answer routes of the engines that park questions of their own ("kimiAcp", "grokAcp",
  // "minimaxAcp").
  for (const EngineTraits& row : all_engine_traits())
    if (row.answer) builders.insert_or_assign(std::string(row.answer_route), frame_of(row.answer));
}

}  // namespace quilm::engine::acp

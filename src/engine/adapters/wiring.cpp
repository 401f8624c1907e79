// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224); Asio allocates and frees them through the same frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/wiring.h"

#include "core/runtime_asio.h"
#include "engine/adapters/codex_app/provider_env.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/adapters/dsh/session.h"
#include "engine/adapters/engines.h"
#include "engine/adapters/hermes/hermes.h"
#include "engine/adapters/opencode/session.h"
#include "engine/adapters/pi/pi_family.h"
#include "engine/adapters/pi/pi_family_env.h"
#include "engine/json_util.h"
#include "engine/run_start.h"
#include "engine/tasks.h"

namespace quilm::engine::adapters {

namespace {

using json_util::member_or_null;

// The pi family's ask bridge: the reply goes to the agent's standard input as one line.
runtime::Task<Result<void>> deliver_extui(const AnswerDelivery& d) {
  // The delivery is taken by reference and itself holds references, so the caller must keep it and
  // what it refers to alive until the task has finished. This goes for the other deliverers too.
  std::string method;
  // A context without a "method" text is not refused; answer_question then gets an empty method.
  if (const std::string* m = json_util::text_at(d.value, "method")) method = *m;
  co_return co_await write_session_stdin(
      d.registry, d.session_id, json::dump(pi_family::answer_question(method, d.request_id, d.answers)));
}

runtime::Task<Result<void>> deliver_opencode(const AnswerDelivery& d) {
  co_return co_await opencode_session::deliver_answer(d.value, d.answers);
}

// The DSH host takes the outcome as the result of the event that asked.
runtime::Task<Result<void>> deliver_dsh(const AnswerDelivery& d) {
  const Json& value = d.value;
  // All three texts are checked before anything is sent. The value is const, and operator[] on a
  // const Json must not be used with an absent key, so the reads below depend on these checks.
  if (!json_util::text_at(value, "origin"))
    co_return fail("question answer context is missing the host origin");
  if (!json_util::text_at(value, "clientId"))
    co_return fail("question answer context is missing the events client id");
  if (!json_util::text_at(value, "eventId"))
    co_return fail("question answer context is missing the event id");
  // The client and event ids go back as they came, which ties the outcome to the event that asked.
  Json reply{{"clientId", value["clientId"]},
             {"eventId", value["eventId"]},
             {"outcome", dsh_session::answer_question(member_or_null(value, "request"), d.answers)}};
  auto sent =
      co_await dsh_host::host_rpc(value["origin"].get<std::string>(), "$events/result", std::move(reply));
  if (!sent) co_return fail(std::move(sent).error());
  co_return Result<void>{};
}

// The texts and the payload are taken by value, so the coroutine owns them while it is suspended.
// The host's reply is dropped; the caller learns only success or the error.
runtime::Task<Result<void>> host_request(std::string origin, std::string path, Json payload) {
  auto answered = co_await dsh_host::host_rpc(std::move(origin), std::move(path), std::move(payload));
  if (!answered) co_return fail(std::move(answered).error());
  co_return Result<void>{};
}

}  // namespace

EngineAdapters engine_adapters() {
  EngineAdapters a;
  a.engine_for = [](std::string_view id) { return registry::engine_for(id); };
  a.engine_list = [] { return list_engine_infos(); };
  a.hermes_remote_command = [](const RunSpec& spec, const std::string& program) {
    return hermes::build_hermes_command(spec, program, true);
  };
  a.pi_models_file = [](std::string_view engine) { return pi_family_env::models_file(engine); };
  a.pi_models_variables = [](std::string_view engine, std::string_view text) {
    return pi_family_env::read_models_providers(engine, text);
  };
  a.pi_served_models_file = [](std::string_view engine, const RunSpec& spec,
                               std::string_view run_id) -> std::optional<std::filesystem::path> {
    // Tested before the file is prepared, so a run that does not load the ask bridge has none made
    // for it.
    if (!pi_family::loads_ask_bridge(engine, spec)) return std::nullopt;
    return pi_family::prepare_served_models_file(run_id);
  };
  a.host_request = host_request;
  // These keys must equal the route keys under which the questions are parked, or the lookup finds
  // no deliverer.
  a.answer_deliverers["extui"] = deliver_extui;
  a.answer_deliverers["opencode"] = deliver_opencode;
  a.answer_deliverers["dsh"] = deliver_dsh;
  return a;
}

// The adapters are replaced on every call, but a Codex channel hook that is already set is kept,
// so a caller can put its own in before or after.
void install(EngineServices& services) {
  services.adapters = engine_adapters();
  if (!services.hooks.apply_codex_channel)
    services.hooks.apply_codex_channel = codex_provider_env::apply_channel_config;
}

// Apart from what install() sets, the services keep their default values.
EngineServices services_with_adapters() {
  EngineServices services;
  install(services);
  return services;
}

}  // namespace quilm::engine::adapters

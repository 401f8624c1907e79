/*
 * Takes a run from its request to a started agent, and holds the bodies of the engine commands.
 * start_run first offers a Claude chat message to a parked process; failing that, it reserves an
 * entry in the run registry and passes the request to a launcher, with a guard that withdraws the
 * entry if the launch fails. Work that may block, such as interrupts and writes to an agent's
 * input, goes to the blocking pool. await_reply stands apart: it turns a reply slot filled
 * elsewhere into a wait with a time limit.
 */
#include "engine/tasks.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>

#include "core/ids.h"
#include "core/runtime_asio.h"
#include "engine/adapter.h"
#include "engine/images.h"
#include "engine/launch/run_launch.h"
#include "engine/stream/questions.h"

namespace quilm::engine {

namespace asio = boost::asio;

// The default launch, which start_run uses when the services carry no launcher of their own.
runtime::Task<Result<SendResult>> launch_run(LaunchInput input) {
  co_return co_await launch::run_launch(std::move(input));
}

namespace {

// Withdraws the reservation unless the launch succeeded, on every way out of the run start
// (including the command's own task being aborted while the launch is awaited).
class ReservationGuard {
 public:
  ReservationGuard(RunRegistry& registry, std::string run_id)
      : registry_(registry), run_id_(std::move(run_id)) {}
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard() {
    if (armed_) registry_.withdraw_reservation(run_id_);
  }
  void disarm() { armed_ = false; }

 private:
  RunRegistry& registry_;
  std::string run_id_;
  bool armed_ = true;
};

// Hands the message to the Claude process parked for the request's session when it was started
// with the same launch key. Answers the parked run's SendResult, none when a fresh launch is due
// (after interrupting a parked process that cannot take the message), or the message's error.
runtime::Task<Result<std::optional<SendResult>>> try_live_session(const RunRequest& request,
                                                                  RunRegistry& registry) {
  if (!request.session_id) co_return std::nullopt;
  // The contributions are merged here because a reused process skips the launch; a fresh launch
  // gets the request with prompt and contributions still separate.
  const std::string prompt = apply_prompt_contributions(request.prompt, request.prompt_contributions);
  const std::vector<std::string> images = request.image_paths.value_or(std::vector<std::string>{});
  std::optional<LiveSession> parked = registry.get_live_session(*request.session_id);
  if (!parked) co_return std::nullopt;
  if (parked->key == request.launch_key()) {
    auto message = images::user_message_with_images(prompt, images, request.workspace_path);
    // A message that cannot be built is the caller's error: the parked process is left running and
    // no fresh launch follows.
    if (!message) co_return fail(std::move(message).error());
    auto written =
        co_await write_session_stdin(registry.shared_from_this(), parked->run_id, std::move(*message));
    // A failed write is not reported. It falls through to the same path as a different launch key:
    // interrupt, then a fresh launch.
    if (written) co_return SendResult{.run_id = parked->run_id, .session_id = request.session_id};
  }
  // The parked process cannot take this message: end it, and start afresh.
  auto interrupt = [self = registry.shared_from_this(), id = parked->run_id] {
    return self->interrupt_session(id);
  };
  // The interrupt's own answer is dropped, since a fresh launch is due whatever it says. Awaiting
  // it keeps the order: the new reservation is made only after the interrupt call has returned.
  co_await runtime::on_blocking(std::move(interrupt));
  co_return std::nullopt;
}

}  // namespace

runtime::Task<Result<SendResult>> start_run(RunRequest request) {
  if (!request.services || !request.services->runs) co_return fail("engine services are not available");
  if (!request.sink) co_return fail("the run has no event sink");
  // These references point at the services object, not into the request, so they stay valid when
  // the request is moved below. The caller must keep the services alive until this task ends.
  EngineServices& services = *request.services;
  RunRegistry& registry = *services.runs;

  if (request.engine == "claude" && !request.computer_use && request.sink == services.engine_events) {
    QCO_ASSIGN_OR_RETURN(std::optional<SendResult> reused, co_await try_live_session(request, registry));
    // On reuse the answer carries the parked run's id; an id given in the request is neither
    // checked nor used.
    if (reused) co_return std::move(*reused);
  }

  std::string run_id = request.run_id ? *request.run_id : ids::uuid_v4();
  if (!is_valid_run_id(run_id)) co_return fail("invalid run id");

  // The registry entry and the launch input share this flag and this slot, so a cancellation set
  // through one is seen through the other.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto task = std::make_shared<TaskSlot>();
  if (auto reserved = registry.reserve(RunEntry::fresh(run_id, cancelled, task), request.session_id);
      !reserved)
    co_return fail(std::move(reserved).error());
  // Made only after reserve has succeeded, so that a refused start does not withdraw an entry it
  // never filed.
  ReservationGuard reservation(registry, run_id);

  // Read before the move: the initializers below run in order and the request is moved by the
  // first of them.
  const bool native_compact = request.native_compact;
  const bool computer_use = request.computer_use;
  LaunchInput input{.request = std::move(request),
                    .run_id = run_id,
                    .cancelled = std::move(cancelled),
                    .task = std::move(task),
                    .native_compact = native_compact,
                    .computer_use = computer_use};
  // (No co_await inside ?: here: g++ 12 miscompiles the temporaries of that form.)
  Result<SendResult> launched = fail("");
  if (services.launcher)
    launched = co_await services.launcher->launch(std::move(input));
  else
    launched = co_await launch_run(std::move(input));
  // From here on the entry belongs to the task that owns the run, which removes it at the end. A
  // failed or aborted launch leaves the guard armed.
  if (launched) reservation.disarm();
  co_return launched;
}

runtime::Task<Result<SendResult>> send_message_task(EngineServices& services, SendMessageArgs args) {
  RunRequest request;
  request.engine = std::move(args.engine);
  request.workspace_path = std::move(args.workspace_path);
  request.prompt = std::move(args.prompt);
  request.prompt_contributions = std::move(args.prompt_contributions);
  request.session_id = std::move(args.session_id);
  request.image_paths = std::move(args.image_paths);
  request.model = std::move(args.model);
  request.effort = std::move(args.effort);
  request.permission = std::move(args.permission);
  request.provider_id = std::move(args.provider_id);
  request.run_id = std::move(args.run_id);
  request.memory_bot = std::move(args.memory_bot);
  request.services = &services;
  // This sink is also what lets start_run consider a parked process for the message.
  request.sink = services.engine_events;
  request.native_compact = args.native_compact.value_or(false);
  request.computer_use = args.computer_use.value_or(false);
  co_return co_await start_run(std::move(request));
}

runtime::Task<Result<void>> write_session_stdin(std::shared_ptr<RunRegistry> registry, std::string key,
                                                std::string message) {
  std::optional<RunEntry> entry = registry->get_run(key);
  if (!entry || !entry->input) co_return fail("the session is no longer accepting input");
  // The closure holds its own pointer to the input channel, so the channel outlives the entry if
  // the run is removed while the write is waiting or blocked.
  auto write = [input = entry->input, message = std::move(message)] { return input->write_line(message); };
  co_return co_await runtime::on_blocking(std::move(write));
}

runtime::Task<ReplyOutcome> await_reply(ReplyReceiver slot, std::chrono::milliseconds timeout) {
  using Status = ReplyOutcome::Status;
  auto ex = co_await asio::this_coro::executor;
  // The timer serves both as the limit and as the wake-up: a reply cancels it early. With a 500 ms
  // timeout and a reply after 120 ms, the wait ends at about 120 ms as received; with no reply it
  // ends at 500 ms as timed_out.
  auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
  bool settled = false;
  {
    // The check and the setting of the wake hook share one lock, so a reply cannot slip in between
    // them unnoticed. The cancel is posted to this coroutine's executor because a steady_timer
    // must not be used from several threads at once, and the shared pointer keeps the timer alive
    // for a late post.
    std::lock_guard lk(slot->mu);
    settled = slot->value || slot->closed;
    if (!settled) slot->wake = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
  }
  if (!settled) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A wake-up and an abort of this task both end the wait with the same error code, so the
    // cancellation state tells them apart. An abort clears the hook and is passed on as an
    // exception, not as an outcome.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lk(slot->mu);
      slot->wake = nullptr;
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  std::lock_guard lk(slot->mu);
  slot->wake = nullptr;
  // The slot decides, not the way the wait ended: a reply that lands just as the timer expires
  // still counts as received, and a value wins over a closed slot.
  if (slot->value) co_return ReplyOutcome{.status = Status::received, .reply = *slot->value};
  if (slot->closed) co_return ReplyOutcome{.status = Status::closed};
  co_return ReplyOutcome{.status = Status::timed_out};
}

// ---- engine commands ----

std::vector<std::string> live_runs_task(EngineServices& services, std::vector<std::string> run_ids) {
  return services.runs->live_run_ids(run_ids);
}

runtime::Task<Result<bool>> interrupt_session_task(EngineServices& services, std::string id) {
  // The blocking work reports its own failure as the answer; the lambda is a named local because
  // g++ 12 destroys lambda temporaries of a co_await expression twice.
  auto work = [registry = services.runs, id = std::move(id)]() -> Result<bool> {
    try {
      return registry->interrupt_session(id);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
  co_return co_await runtime::on_blocking(std::move(work));
}

runtime::Task<Result<Json>> list_engines_task(EngineServices& services) {
  auto work = [list = services.adapters.engine_list]() -> Result<Json> {
    // The list function is optional; an empty one is answered with an error text, as calling it
    // would throw.
    if (!list) return fail("the engine list is not available in this build");
    try {
      return list();
    } catch (const std::exception& e) {
      return fail(std::string("engine detection task failed: ") + e.what());
    }
  };
  co_return co_await runtime::on_blocking(std::move(work));
}

// Not a coroutine, unlike its neighbours: the store is queried on the calling thread.
Result<std::vector<PlanReview>> list_plan_reviews(EngineServices& services, std::string engine,
                                                  std::string session_id) {
  if (!services.db) return fail("the app database is not available");
  return plan_review::list_for_session(*services.db, engine, session_id);
}

runtime::Task<Result<void>> answer_question_task(EngineServices& services, std::string session_id,
                                                 std::string request_id, std::optional<Json> answers) {
  co_return co_await answer_question(services.runs, services.answer_builders,
                                     services.adapters.answer_deliverers, std::move(session_id),
                                     std::move(request_id), std::move(answers));
}

}  // namespace quilm::engine

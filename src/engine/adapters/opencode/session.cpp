// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/opencode/session.h"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <nlohmann/json.hpp>

#include "core/clock_wait.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/images.h"
#include "engine/json_util.h"
#include "engine/launch/run_launch.h"
#include "engine/launch/session_driver.h"
#include "engine/stream/dispatcher.h"
#include "engine/timeline.h"

namespace quilm::engine::opencode_session {

namespace asio = boost::asio;
using json_util::member;
using json_util::text_at;
using opencode_server::request_url;

// ---- the event channel ----

bool EventChannel::push(Json event) {
  // A unique_lock is used because the wait below has to release the mutex while it sleeps, and
  // wake_locked releases it again before calling the waker.
  std::unique_lock lk(mu_);
  // With kCapacity at 64, the 65th unread event blocks the reader thread until try_pop frees a
  // slot. The predicate also tests gone_, otherwise a reader asleep on a full queue would never
  // return after the turn had stopped listening.
  space_.wait(lk, [&] { return events_.size() < kCapacity || gone_.load(); });
  if (gone_.load()) return false;
  events_.push_back(std::move(event));
  wake_locked(lk);
  return true;
}

// pump_events calls this twice: from its status callback, and again after the request returns.
// Only the first value is kept, so a stream that opened with 200 and failed later still counts as
// having been ready.
void EventChannel::signal_ready(bool ok) {
  std::unique_lock lk(mu_);
  if (ready_) return;
  ready_ = ok;
  wake_locked(lk);
}

// The test on ready_ asks whether any value was set, not whether it is true. A channel closed
// without a signal becomes "not ready", so a turn waiting for readiness stops at once instead of
// sitting out its whole deadline.
void EventChannel::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  if (!ready_) ready_ = false;
  wake_locked(lk);
}

std::optional<Json> EventChannel::try_pop() {
  std::lock_guard lk(mu_);
  if (events_.empty()) return std::nullopt;
  Json e = std::move(events_.front());
  events_.pop_front();
  // One slot was freed, so one waiting push can go on. The event was moved out before pop_front,
  // which destroys the emptied element.
  space_.notify_one();
  return e;
}

bool EventChannel::closed() const {
  std::lock_guard lk(mu_);
  // A closed channel with events still queued reports false, so the turn handles what arrived
  // before the end of the stream, which may include the idle status, before it treats the stream
  // as broken off.
  return closed_ && events_.empty();
}

std::optional<bool> EventChannel::ready() const {
  std::lock_guard lk(mu_);
  return ready_;
}

void EventChannel::set_waker(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

void EventChannel::drop_receiver() {
  std::lock_guard lk(mu_);
  // The flag is set under the mutex although it is atomic: a push that has just found the queue
  // full cannot miss the notification between its test and its sleep. Clearing the queue drops
  // unread events, and later pushes return false.
  gone_ = true;
  wake_ = nullptr;
  events_.clear();
  space_.notify_all();
}

// Expects lk to be held and returns with it released, so callers must not touch guarded members
// afterwards. The waker is copied under the lock and called outside it, so it may use the channel
// itself without deadlocking.
void EventChannel::wake_locked(std::unique_lock<std::mutex>& lk) {
  std::function<void()> wake = wake_;
  lk.unlock();
  if (wake) wake();
}

// ---- the event stream ----

void pump_events(const std::string& events_url, const std::string& session_id,
                 std::shared_ptr<EventChannel> channel) {
  http::ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);  // the stream lasts as long as the server keeps it open
  o.max_body_bytes = 0;                      // bounded per block by the framer instead
  o.follow_redirects = false;
  http::Client client(std::move(o));
  http::Request req;
  req.url = events_url;
  req.headers.emplace_back("Accept", "text/event-stream");
  // The request holds a plain pointer into the channel. The shared_ptr parameter keeps the channel
  // alive until the request has returned, even if the turn has already dropped its own reference.
  req.cancel = channel->receiver_gone();
  // Readiness has to come from the status callback, since send returns only when the stream is
  // over and the turn posts its prompt only after the ready wait.
  req.on_status = [&channel](int status) { channel->signal_ready(status >= 200 && status <= 299); };
  opencode_server::add_authorization(req);
  EventFramer framer(session_id);
  std::string broken;
  // Returning false stops the transfer, for one of two reasons: the framer rejected the data,
  // which leaves its text in `broken` for the log, or the turn stopped listening, which is a
  // normal end and logs nothing.
  auto on_body = [&](std::string_view chunk) -> bool {
    Result<std::vector<Json>> events = framer.feed(chunk);
    if (!events) {
      broken = std::move(events).error();
      return false;
    }
    for (Json& e : *events)
      if (!channel->push(std::move(e))) return false;
    return true;
  };
  Result<http::Response> resp = client.send(req, on_body);
  if (!broken.empty()) log::line("opencode", "event stream ended: " + broken);
  // These calls matter only when the status callback never ran, for example when the connection
  // failed. Otherwise the first signal stands.
  if (!resp)
    channel->signal_ready(false);
  else
    channel->signal_ready(resp->status >= 200 && resp->status <= 299);
  // Closing comes last, after every push and signal, because the turn takes a closed and drained
  // channel as the end of the stream.
  channel->close();
}

std::shared_ptr<EventChannel> spawn_event_stream(const std::string& base_url, const std::string& directory,
                                                 const std::string& session_id) {
  auto channel = std::make_shared<EventChannel>();
  // The lambda owns copies of the address and the session id and shares the channel, since it runs
  // on another thread after this function has returned. It occupies that pool thread for as long
  // as the stream stays open.
  runtime::post_blocking([url = request_url(base_url, "/event", directory), session_id, channel] {
    pump_events(url, session_id, channel);
  });
  return channel;
}

namespace {

void dispatch(const RunInputs& in, reader::StreamState& state, TimelineEvent event) {
  reader::dispatch_run_event(in.ctx, state, std::move(event));
}

Result<http::Response> send_blocking(http::Request req, std::chrono::milliseconds timeout) {
  return opencode_server::send_request_blocking(req, timeout);
}

runtime::Task<Result<http::Response>> send(http::Request req, std::chrono::milliseconds timeout) {
  co_return co_await runtime::on_blocking(send_blocking, std::move(req), timeout);
}

http::Request json_post(std::string url, const Json& body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::dump(body);
  return req;
}

// Stops listening when the turn ends, however it ends.
struct ReceiverGuard {
  std::shared_ptr<EventChannel> channel;
  // Runs on every way out of the turn, including early returns such as a failed image load or
  // prompt post. Without it the reader could stay blocked in push or keep the stream open.
  ~ReceiverGuard() {
    if (channel) channel->drop_receiver();
  }
};

const Json& props_of(const Json& event) { return json_util::member_or_null(event, "properties"); }

std::string text_or_empty(const Json& obj, const char* key) {
  const std::string* t = text_at(obj, key);
  return t ? *t : std::string();
}

// Holds references only. They point at objects owned by run_opencode_session or its caller, which
// stay alive because each handle_event call is awaited before the next step.
struct TurnContext {
  const RunInputs& in;
  reader::StreamState& state;
  OpencodeTurnState& turn;
  const std::string& base_url;
  const std::string& permission_word;
};

runtime::Task<void> handle_event(TurnContext& t, const Json& event) {
  const std::string type = text_or_empty(event, "type");
  const Json& props = props_of(event);
  if (type == "message.part.updated") {
    // Static so that `part` can refer to it when the event has no part. Such an event then yields
    // empty ids and an empty type instead of failing.
    static const Json null_value;
    const Json* p = member(props, "part");
    const Json& part = p ? *p : null_value;
    const std::string part_type = text_or_empty(part, "type");
    // Deltas carry only ids, so the type is remembered here for them. After an update naming part
    // "p1" of message "m1" as "reasoning", a delta for m1/p1 is shown as thinking; a delta for an
    // unrecorded part is shown as ordinary text.
    t.turn.part_types[{text_or_empty(part, "messageID"), text_or_empty(part, "id")}] = part_type;
    if (part_type == "tool") map_tool_part(t.in.ctx, t.state, part);
  } else if (type == "message.part.delta") {
    const std::string* delta = text_at(props, "delta");
    if (delta && !delta->empty()) {
      auto it = t.turn.part_types.find({text_or_empty(props, "messageID"), text_or_empty(props, "partID")});
      if (it != t.turn.part_types.end() && it->second == "reasoning")
        dispatch(t.in, t.state, timeline::Thinking{*delta});
      else
        dispatch(t.in, t.state, timeline::Delta{*delta});
    }
  } else if (type == "message.updated") {
    const Json* info = member(props, "info");
    if (info && text_or_empty(*info, "role") == "assistant") {
      const Json* tokens = member(*info, "tokens");
      if (tokens && !tokens->is_null()) {
        Json usage = fill_context_window(*tokens, *info, t.turn.context_windows);
        // Each update replaces the previous usage, so run_task finishes the run with the latest
        // one reported.
        t.turn.last_usage = usage;
        dispatch(t.in, t.state, timeline::Usage{std::move(usage)});
      }
      // An error attached to a message is only a warning and the turn goes on. A session.error
      // event, handled below, is what ends it.
      if (auto warning = error_text(*info)) dispatch(t.in, t.state, timeline::Warn{std::move(*warning)});
    }
  } else if (type == "session.status") {
    const Json* status = member(props, "status");
    const std::string kind = status ? text_or_empty(*status, "type") : std::string();
    if (kind == "idle") {
      t.turn.finished = true;
    } else if (kind == "retry") {
      const Json* attempt = member(*status, "attempt");
      timeline::Retry retry;
      // A missing, negative or fractional attempt number becomes 0, so the conversion is made only
      // on an unsigned integer.
      retry.attempt = attempt && attempt->is_number_unsigned() ? attempt->get<std::uint64_t>() : 0;
      retry.message = text_or_empty(*status, "message");
      dispatch(t.in, t.state, std::move(retry));
    }
    // "busy" is OpenCode at work on the turn, several times in every turn: nothing failed and
    // nothing is retried, so it shows nothing (a retry would also stop the generation timer).
  } else if (type == "session.error") {
    // The error is shown here, and the turn then returns success because finished is set. run_task
    // therefore has no failure text of its own to show a second time.
    std::string text = error_text(props).value_or("opencode 会话错误");
    t.turn.finished = true;
    dispatch(t.in, t.state, timeline::Error{std::move(text)});
  } else if (type == "question.asked") {
    park_question(t.in.ctx, t.state, props, t.base_url, t.in.workspace);
  } else if (type == "question.replied" || type == "question.rejected") {
    if (const std::string* id = text_at(props, "requestID"))
      dispatch(t.in, t.state, timeline::QuestionSettled{*id});
  } else if (type == "permission.asked") {
    if (const std::string* id = text_at(props, "id")) {
      Json body = Json::object();
      body["reply"] = t.permission_word;
      // The run's permission mode decides; the user is not asked. A failed reply leaves the
      // request to OpenCode.
      Result<void> replied =
          co_await opencode_server::post_json(t.base_url, fmt::format("/permission/{}/reply", *id),
                                              t.in.workspace, std::optional<Json>(std::move(body)));
      if (!replied) log::line("opencode", "permission reply failed: " + replied.error());
    }
  }
}

// The server the run talks to: the one this application runs on the known port (from the
// settings unless the options fix it), started when it does not answer. Its base address.
runtime::Task<Result<std::string>> ensure_opencode_server(const RunInputs& in, const DriverOptions& options) {
  std::uint16_t known_port = opencode_server::kKnownPort;
  if (options.known_port)
    known_port = *options.known_port;
  else
    known_port = co_await runtime::on_blocking(opencode_server::known_port_setting);
  co_return co_await opencode_server::ensure_server(in.server, in.program, known_port, options.start);
}

// The model limits, for the usage's context window; without them the usage has none.
runtime::Task<void> read_context_windows(const std::string& base_url, const RunInputs& in,
                                         const DriverOptions& options, OpencodeTurnState& turn) {
  http::Request req;
  req.url = request_url(base_url, "/config", in.workspace);
  // Nothing here can fail the run. A transport error, a status outside 200 to 299 or an unreadable
  // body just leaves context_windows empty.
  Result<http::Response> config = co_await send(std::move(req), options.config_timeout);
  if (config && config->status >= 200 && config->status <= 299) {
    if (Result<Json> body = json::parse(config->body)) turn.context_windows = context_windows(*body);
  }
}

// The run's session, or a new one titled after the prompt.
runtime::Task<Result<std::string>> open_session(const std::string& base_url, const RunInputs& in) {
  if (in.session_id) co_return *in.session_id;
  http::Request req =
      json_post(request_url(base_url, "/session", in.workspace), session_create_body(in.prompt));
  // Zero means no time limit. The status is not examined: an error reply with a JSON body that has
  // no text "id" ends in the last of the three failures below.
  Result<http::Response> created = co_await send(std::move(req), std::chrono::milliseconds(0));
  if (!created) co_return fail(fmt::format("opencode 创建会话失败:{}", created.error()));
  Result<Json> body = json::parse(created->body);
  if (!body) co_return fail(fmt::format("opencode 创建会话响应无法解析:{}", body.error()));
  const std::string* id = text_at(*body, "id");
  if (!id) co_return fail("opencode 创建会话未返回 id");
  co_return *id;
}

// The run's images, all loaded before anything is sent; the first that fails ends the run.
Result<std::vector<images::ImageAttachment>> load_run_images(const RunInputs& in) {
  std::vector<images::ImageAttachment> images;
  for (const std::string& path : in.image_paths) {
    Result<images::ImageAttachment> image = images::load_image_attachment(path, in.workspace);
    if (!image) return fail(std::move(image).error());
    images.push_back(std::move(*image));
  }
  return images;
}

// Submits the prompt to the session without waiting for the turn (the events carry it).
runtime::Task<Result<void>> post_prompt(const std::string& base_url, const RunInputs& in,
                                        const std::string& session_id,
                                        const std::vector<images::ImageAttachment>& images) {
  http::Request req =
      json_post(request_url(base_url, fmt::format("/session/{}/prompt_async", session_id), in.workspace),
                prompt_body(in.prompt, images, in.model, in.permission, in.effort));
  Result<http::Response> posted = co_await send(std::move(req), std::chrono::milliseconds(0));
  if (!posted) co_return fail(fmt::format("opencode 任务下发失败:{}", posted.error()));
  if (posted->status < 200 || posted->status > 299)
    co_return fail(fmt::format("opencode 任务下发失败（{}）: {}",
                               opencode_server::status_text(posted->status),
                               text::from_utf8_lossy(posted->body)));
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> run_opencode_session(const RunInputs& in, reader::StreamState& state,
                                                 OpencodeTurnState& turn, const DriverOptions& options) {
  QCO_ASSIGN_OR_RETURN(const std::string base_url, co_await ensure_opencode_server(in, options));
  co_await read_context_windows(base_url, in, options, turn);
  QCO_ASSIGN_OR_RETURN(const std::string session_id, co_await open_session(base_url, in));

  // The dispatcher shows a session id only when it changes; the run announces the one it
  // continues all the same.
  if (state.session_id == session_id) state.session_id.reset();
  dispatch(in, state, timeline::SessionId{session_id});

  // The event stream, before the prompt, so that nothing of the turn is missed.
  auto ex = co_await asio::this_coro::executor;
  // Declared before the receiver guard so that it is destroyed after it: the guard clears the
  // channel's waker while this object still exists.
  const runtime::WakeUp wake(ex);
  const Clock& clock = *options.clock;
  ReceiverGuard receiver{spawn_event_stream(base_url, in.workspace, session_id)};
  EventChannel& channel = *receiver.channel;
  // The reader is already running and may have signalled before the waker was set. That signal is
  // not lost, because the loop below checks ready() before it waits.
  channel.set_waker(wake.waker());
  {
    const auto until = clock.steady() + options.ready_wait;
    while (!channel.ready() && clock.steady() < until) co_await runtime::wait_on_clock(wake, clock, until);
    // No signal by the deadline and a signal of false are treated alike: the user is warned and
    // the prompt is still sent.
    if (channel.ready() != std::optional<bool>(true))
      dispatch(in, state, timeline::Warn{"事件流未就绪，本轮中的提问请求可能无法显示"});
  }

  QCO_ASSIGN_OR_RETURN(const std::vector<images::ImageAttachment> images, load_run_images(in));
  QCO_RETURN_IF_ERROR(co_await post_prompt(base_url, in, session_id, images));

  // Events, and a look at the interrupt flag every tick, until the turn ends.
  const std::string permission_word = permission_reply(in.permission);
  TurnContext t{in, state, turn, base_url, permission_word};
  auto next_tick = clock.steady() + options.tick;
  for (;;) {
    while (std::optional<Json> event = channel.try_pop()) {
      co_await handle_event(t, *event);
      // Events still queued behind the one that ended the turn are discarded when the guard drops
      // the channel.
      if (turn.finished) co_return Result<void>{};
    }
    if (channel.closed()) {
      if (turn.finished || state.closed || state.errored) co_return Result<void>{};
      co_return fail("opencode 事件流中断,本轮结果未知");
    }
    if (clock.steady() >= next_tick) {
      // The next tick is counted from now, not from the missed one, so a long wait inside an event
      // does not cause a burst of overdue ticks.
      next_tick = clock.steady() + options.tick;
      if (in.cancelled && in.cancelled->load()) {
        // The run ends whether or not the abort reaches the server; a failure is only logged.
        // Returning success lets run_task close the run as interrupted rather than failed.
        Result<void> aborted = co_await opencode_server::post_json(
            base_url, fmt::format("/session/{}/abort", session_id), in.workspace, std::nullopt);
        if (!aborted) log::line("opencode", "abort failed: " + aborted.error());
        co_return Result<void>{};
      }
    }
    co_await runtime::wait_on_clock(wake, clock, next_tick);
  }
}

runtime::Task<void> run_task(RunInputs in, DriverOptions options) {
  // The run's times (the envelopes' and the generation timer's) come from the driver's clock.
  reader::StreamState state(in.session_id, *options.clock);
  OpencodeTurnState turn;
  Result<void> outcome = co_await run_opencode_session(in, state, turn, options);
  // What is still parked is settled before the end is shown.
  std::vector<std::string> keys;
  // Requests may be parked under the session id, the run id or the id the run started with, so all
  // are tried. A continued session can put the same id in the list twice.
  if (state.session_id) keys.push_back(*state.session_id);
  keys.push_back(in.ctx.run_id);
  if (in.session_id) keys.push_back(*in.session_id);
  if (in.ctx.registry) {
    for (const std::string& key : keys)
      for (auto& [request_id, value] : in.ctx.registry->take_pending_requests(key))
        dispatch(in, state, timeline::QuestionSettled{request_id});
  }
  // The failure, if any, before the end.
  if (!outcome) dispatch(in, state, timeline::Error{std::move(outcome).error()});
  // An interrupted turn ends without usage.
  if (!state.closed && !state.errored) {
    const bool interrupted = in.cancelled && in.cancelled->load();
    dispatch(in, state, timeline::Done{state.session_id, interrupted ? std::nullopt : turn.last_usage});
  }
  // The registry entries of this run's generation go.
  if (in.ctx.registry) {
    // A later run may continue the same session under the same key, so the generation is passed
    // along to tell its entry from this run's.
    for (const std::string& key : keys) in.ctx.registry->remove_run_if_generation(key, in.generation);
  }
  // Held events leave now.
  if (in.ctx.sink) in.ctx.sink->flush();
}

namespace {

runtime::Task<void> drive(launch::SessionRun run,
                          std::shared_ptr<opencode_server::OpencodeServerState> server,
                          DriverOptions options) {
  // The guard removes what is left of the run's registry entries once the run task is done.
  std::shared_ptr<launch::RunCleanupGuard> cleanup = std::move(run.cleanup);
  RunInputs in{.ctx = std::move(run.ctx),
               .workspace = run.workspace_path.empty() ? run.spec.cwd.string() : run.workspace_path,
               .prompt = run.spec.prompt,
               .image_paths = run.spec.image_paths,
               .session_id = run.spec.session_id,
               .model = run.spec.model,
               .effort = run.spec.effort,
               .permission = run.spec.permission,
               .program = run.program,
               .server = std::move(server),
               .cancelled = run.cancelled,
               .generation = run.generation};
  co_await run_task(std::move(in), std::move(options));
}

}  // namespace

void add_opencode_session_driver(launch::SessionDrivers& drivers,
                                 std::shared_ptr<opencode_server::OpencodeServerState> server,
                                 DriverOptions options) {
  drivers.add("opencode", [server = std::move(server), options](launch::SessionRun run) {
    // The driver may be called for many runs, so server and options are copied into each. drive is
    // a separate coroutine taking them by value, so its frame does not depend on the lambda's
    // captures.
    return drive(std::move(run), server, options);
  });
}

runtime::Task<Result<void>> deliver_answer(Json route, std::optional<Json> answers) {
  const std::string* origin = text_at(route, "origin");
  if (!origin) co_return fail("question answer context is missing the server origin");
  const std::string* request_id = text_at(route, "requestId");
  if (!request_id) co_return fail("question answer context is missing the request id");
  const std::string directory = text_or_empty(route, "directory");
  // Both a missing value and a JSON null reject the question. An empty object or array is not null
  // and goes on to answer_question, and if that yields no list nothing is posted.
  if (!answers || answers->is_null()) {
    co_return co_await opencode_server::post_json(*origin, fmt::format("/question/{}/reject", *request_id),
                                                  directory, std::nullopt);
  }
  std::optional<Json> list = answer_question(json_util::member_or_null(route, "request"), *answers);
  if (!list) co_return fail("question answer context is malformed");
  Json body = Json::object();
  body["answers"] = std::move(*list);
  co_return co_await opencode_server::post_json(*origin, fmt::format("/question/{}/reply", *request_id),
                                                directory, std::optional<Json>(std::move(body)));
}

}  // namespace quilm::engine::opencode_session

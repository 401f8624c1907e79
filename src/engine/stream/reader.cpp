#include "engine/stream/reader.h"

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224); Asio allocates and frees them through the same
// frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/clock_wait.h"
#include "core/json_fast.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/adapter.h"
#include "engine/launch/hooks.h"
#include "engine/shared_child.h"
#include "engine/stream/mcp_runtime.h"
#include "engine/stream/rollout.h"

namespace quilm::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace reader {

namespace {

// After the agent has exited, a stream that stays quiet this long is over (a grandchild may
// still hold the pipe open).
constexpr auto kQuietAfterExit = 200ms;
// How often a Codex run looks at its rollout file, and how often it tries to find it.
constexpr auto kRolloutInterval = 500ms;
constexpr int kRolloutAttempts = 20;
// How long the end of the run waits for an agent that closed its output but still runs, before
// it is killed.
constexpr auto kFinalWait = 5s;
// How long the end of the run gives the stderr pump to take what the agent wrote last.
constexpr auto kStderrDrain = 250ms;

// Gives a run's workspace MCP entries back on every way out of the reader.
class InjectionGuard {
 public:
  InjectionGuard(std::vector<WorkspaceInjection> records, launch::InjectionRelease release)
      : records_(std::move(records)), release_(std::move(release)) {}
  InjectionGuard(const InjectionGuard&) = delete;
  InjectionGuard& operator=(const InjectionGuard&) = delete;
  ~InjectionGuard() { launch::release_injections(release_, records_); }

 private:
  std::vector<WorkspaceInjection> records_;
  launch::InjectionRelease release_;
};

// What the reader shares with its ticker and exit watch. All three run on the reader's strand, so
// they take turns at their suspension points and need no lock.
struct Shared {
  Shared(const asio::any_io_executor& ex, const Clock& c)
      : clock(&c), last_activity(c.steady()), ticker(ex), final_wait(ex) {}
  const Clock* clock;   // the deadlines below are on its time
  bool done = false;    // the reader has left its loop; the companions stop
  bool exited = false;  // the agent has exited
  bool quiet = false;   // the stream stayed quiet after the exit: leave the loop
  std::chrono::steady_clock::time_point last_activity;
  // Waits on the clock that the companions cut short.
  runtime::WakeUp ticker;               // the ticker's sleep, cut short when its deadlines move
  runtime::WakeUp final_wait;           // the end of the run's wait for the exit
  platform::PipeStream* out = nullptr;  // valid while !done

  // Codex rollout following.
  bool codex = false;
  bool session_seen = false;
  int attempts = 0;
  bool opening = false;
  std::optional<RolloutFile> rollout;
};

void touch(Shared& sh) {
  sh.last_activity = sh.clock->steady();
  if (sh.exited) sh.ticker.wake();  // the quiet deadline moved
}

void dispatch_rollout_usage(const RunContext& ctx, StreamState& state, Shared& sh) {
  if (!sh.rollout) return;
  // Appended bytes of a local file: a read that does not wait for anyone.
  for (Json& usage : usage_from_event_msg(*sh.rollout))
    dispatch_run_event(ctx, state, timeline::Usage{std::move(usage)});
}

runtime::Task<void> watch_exit(std::shared_ptr<Shared> sh, runtime::Task<Result<void>> exited) {
  (void)co_await std::move(exited);
  if (sh->done) {
    sh->final_wait.wake();
    sh->exited = true;
    co_return;
  }
  sh->exited = true;
  touch(*sh);  // wakes the ticker, now that the program has exited
}

runtime::Task<void> tick(std::shared_ptr<Shared> sh, const RunContext& ctx, StreamState& state) {
  auto next_tick = sh->clock->steady() + kRolloutInterval;
  while (!sh->done) {
    const bool polling = sh->codex && !state.closed && !state.errored;
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (polling) deadline = next_tick;
    if (sh->exited) deadline = std::min(deadline, sh->last_activity + kQuietAfterExit);
    co_await runtime::wait_on_clock(sh->ticker, *sh->clock, deadline);
    if (sh->done) co_return;
    const auto now = sh->clock->steady();
    if (sh->exited && now >= sh->last_activity + kQuietAfterExit) {
      sh->quiet = true;
      if (sh->out) sh->out->cancel();
      co_return;
    }
    if (!polling || now < next_tick) continue;
    next_tick = now + kRolloutInterval;
    if (!sh->rollout && sh->session_seen && state.session_id && sh->attempts < kRolloutAttempts &&
        !sh->opening) {
      ++sh->attempts;
      sh->opening = true;
      std::string session = *state.session_id;
      std::optional<RolloutFile> (*open)(std::string_view) = &open_codex_rollout;
      auto found = co_await runtime::on_blocking(open, std::move(session));
      sh->opening = false;
      if (sh->done) co_return;
      if (found && !sh->rollout) sh->rollout = std::move(found);
    }
    if (sh->rollout && !state.closed && !state.errored) dispatch_rollout_usage(ctx, state, *sh);
    touch(*sh);
  }
}

std::string masked_tail(const SharedTail& tail) {
  if (!tail) return {};
  const std::string raw = tail->text();
  // The tail is shown inside JSON text: invalid UTF-8 must not reach the writer.
  return mask_secrets(text::trim(text::is_valid_utf8(raw) ? raw : text::from_utf8_lossy(raw)));
}

bool is_terminal_item(const TimelineEvent& e) {
  return std::holds_alternative<timeline::Error>(e) || std::holds_alternative<timeline::Done>(e);
}

}  // namespace

namespace {

// What a run's output line is, once decoded: the text the adapter is given (trimmed, valid UTF-8)
// and, when it is JSON, its value or a view of it read in place (the value is then built only for
// an adapter that needs it).
struct DecodedLine {
  std::string_view text;
  std::optional<Json> value;
  std::optional<json::FastValue> view;

  bool is_json() const { return value || view; }
};

static_assert(kLinePadding >= json::kFastPadding);

// Decodes one raw line: invalid UTF-8 is replaced (into `decoded`), the text trimmed and parsed
// once. A line that starts with '{' and ends with '}' (what agents print) is parsed as it lies:
// its ends are no whitespace, so trimming would keep it as it is, and a text that parses is valid
// UTF-8, so the check and the copy are needed only when it does not parse. `padded`: the raw line
// is followed by kLinePadding readable bytes, so the parser needs no copy of it.
DecodedLine decode_line(std::string_view raw, std::string& decoded, bool padded) {
  if (raw.size() >= 2 && raw.front() == '{' && raw.back() == '}') {
    if (auto view = json::parse_view(raw, padded)) return {raw, std::nullopt, view};
    if (auto value = json::parse_fast(raw)) return {raw, std::move(value), std::nullopt};
    if (text::is_valid_utf8(raw)) return {raw, std::nullopt, std::nullopt};
  }
  std::string_view line;
  if (text::is_valid_utf8(raw)) {
    line = text::trim(raw);
  } else {
    decoded = text::from_utf8_lossy(raw);
    line = text::trim(decoded);
  }
  if (line.empty()) return {line, std::nullopt, std::nullopt};
  return {line, json::parse_fast(line), std::nullopt};
}

// The adapter's events for one line: read in place when the adapter can, else from the value.
void parse_for_adapter(EngineAdapter& adapter, DecodedLine& line, std::vector<TimelineEvent>& items) {
  if (line.view) {
    if (adapter.parse_line_view(line.text, *line.view, items)) return;
    items.clear();
    line.value = json::value_of(*line.view, line.text);
  }
  adapter.parse_parsed_line(line.text, line.value ? &*line.value : nullptr, items);
}

// The first event of a run that names its model or effort.
void dispatch_launch(const ReaderInput& in, StreamState& state) {
  if (!in.model && !in.effort) return;
  timeline::Launch launch{in.model, in.effort, in.comparison_model,
                          in.adapter && in.adapter->reports_served_model()};
  dispatch_run_event(in.ctx, state, std::move(launch));
}

// Starts the exit watch (or notes that there is no child to watch) and the ticker.
void start_companions(const asio::any_io_executor& ex, ReaderInput& in, const std::shared_ptr<Shared>& sh,
                      StreamState& state) {
  if (in.child) {
    runtime::Task<Result<void>> exited = [&] {
      std::lock_guard lk(in.child->mu);
      return platform::until_exited(in.child->child);
    }();
    asio::co_spawn(ex, watch_exit(sh, std::move(exited)), asio::detached);
  } else {
    sh->exited = true;
  }
  asio::co_spawn(ex, tick(sh, in.ctx, state), asio::detached);
}

// Hands one decoded, non-empty line to the adapter and its items to the dispatcher. A line that
// is not JSON joins the output's tail. Codex's rollout usage goes out before a terminal item, and
// its context window joins the final usage.
void handle_line(ReaderInput& in, StreamState& state, Shared& sh, DecodedLine& line,
                 std::vector<TimelineEvent>& items) {
  const RunContext& ctx = in.ctx;
  state.output_seen = true;
  if (!line.is_json()) {
    std::string with_newline(line.text);
    with_newline += '\n';
    in.stdout_tail->append(with_newline);
  }
  items.clear();
  if (in.adapter) parse_for_adapter(*in.adapter, line, items);
  for (const TimelineEvent& e : items)
    if (std::holds_alternative<timeline::SessionId>(e)) sh.session_seen = true;
  for (TimelineEvent& e : items) {
    if (is_terminal_item(e) && !state.closed && !state.errored && sh.rollout) {
      dispatch_rollout_usage(ctx, state, sh);
      if (auto* done = std::get_if<timeline::Done>(&e); done && done->usage)
        done->usage = with_context_window(*done->usage, sh.rollout->context_window);
    }
    dispatch_run_event(ctx, state, std::move(e));
  }
}

// Reads the output line by line until its end, a read error or the quiet after the exit. A line
// already whole in the buffer is used where it lies; the others are collected by the capped
// reader, which may wait for the pipe. The activity time is taken before and after each wait, the
// only moments the ticker can look at it.
runtime::Task<void> read_lines(ReaderInput& in, StreamState& state, Shared& sh, LineReader& lines) {
  const RunContext& ctx = in.ctx;
  std::string raw_buf;
  std::string decoded;
  std::vector<TimelineEvent> items;
  while (!sh.quiet) {
    std::string_view raw;
    bool padded = false;
    if (auto buffered = take_buffered_line(lines)) {
      raw = *buffered;
      padded = true;
    } else {
      touch(sh);
      LineOutcome got = co_await read_line_capped(lines, raw_buf);
      if (sh.quiet) break;
      if (got.status == LineOutcome::Status::end || got.status == LineOutcome::Status::error) break;
      touch(sh);
      if (got.status == LineOutcome::Status::too_long) {
        dispatch_run_event(
            ctx, state,
            timeline::Error{fmt::format("{} emitted a line over {} MiB without a newline; run terminated",
                                        ctx.engine, kMaxLineBytes / (1024 * 1024))});
        continue;
      }
      raw = raw_buf;
    }
    DecodedLine line = decode_line(raw, decoded, padded);
    if (line.text.empty()) continue;
    handle_line(in, state, sh, line, items);
  }
}

// The exit status, waiting a bounded time for an agent that closed its output but runs on, and
// killing it when that time is over.
runtime::Task<std::optional<platform::ExitStatus>> wait_for_exit(const ReaderInput& in, Shared& sh) {
  std::optional<platform::ExitStatus> status;
  if (!in.child) co_return status;
  auto poll = [&]() -> bool {
    std::lock_guard lk(in.child->mu);
    auto s = in.child->child.try_wait();
    if (s && *s) status = **s;
    return status.has_value() || !s;
  };
  if (poll() || sh.exited) co_return status;
  co_await runtime::wait_on_clock(sh.final_wait, *sh.clock, sh.clock->steady() + kFinalWait);
  if (poll()) co_return status;
  log::info("engine", "{} run {}: the agent did not exit after its output ended; killing it", in.ctx.engine,
            in.ctx.run_id);
  {
    std::lock_guard lk(in.child->mu);
    (void)in.child->child.kill();
  }
  for (int i = 0; i < 100 && !poll(); ++i) co_await runtime::sleep_for(20ms);
  co_return status;
}

// Removes what the run leaves behind: a parked process of the run, its served-models file, the
// questions and plan reviews still waiting on it, and its registry entries of this generation.
void release_run(const ReaderInput& in, StreamState& state) {
  const RunContext& ctx = in.ctx;
  if (ctx.registry) ctx.registry->remove_live_session(ctx.run_id);
  if (state.resume_pending) mcp_runtime::mark_session_seen(ctx.run_id);
  if (in.served_models_file) {
    std::error_code ec;
    std::filesystem::remove(*in.served_models_file, ec);
  }
  std::vector<std::string> keys{ctx.run_id};
  if (state.session_id && *state.session_id != ctx.run_id) keys.push_back(*state.session_id);
  for (const std::string& key : keys) {
    if (ctx.registry)
      for (auto& [request_id, input] : ctx.registry->take_pending_requests(key))
        dispatch_run_event(ctx, state, timeline::QuestionSettled{request_id});
    expire_run_plan_reviews(ctx, state, key);
  }
  if (ctx.registry) {
    if (state.session_id) ctx.registry->remove_run_if_generation(*state.session_id, in.pid);
    ctx.registry->remove_run_if_generation(ctx.run_id, in.pid);
    if (in.resumed_session_id) ctx.registry->remove_run_if_generation(*in.resumed_session_id, in.pid);
  }
}

// What the agent wrote on standard error, masked, after the pump has had a moment for its last
// bytes.
runtime::Task<std::string> stderr_text(const ReaderInput& in) {
  if (in.stderr_tail) {
    for (auto waited = 0ms; !in.stderr_tail->finished() && waited < kStderrDrain; waited += 10ms)
      co_await runtime::sleep_for(10ms);
  }
  co_return masked_tail(in.stderr_tail);
}

// The run's final event: "done" or "error" as the exit status, the cancel flag and what was seen
// decide, unless the dispatcher already ended the turn; a warning with the stderr tail goes
// before it when the run failed. A held terminal event leaves last, and the sink sends at once.
void emit_final_event(const ReaderInput& in, StreamState& state,
                      const std::optional<platform::ExitStatus>& status, const std::string& stderr_tail) {
  const RunContext& ctx = in.ctx;
  if (!ctx.sink) return;
  RunSink& sink = *ctx.sink;
  const bool success = status && status->code && *status->code == 0;
  if (!success && !state.errored && !stderr_tail.empty())
    state.emit(sink, ctx.run_id, ctx.engine, RunEventKind::Warn, "engine stderr: " + stderr_tail);
  const bool cancelled = in.cancelled && in.cancelled->load();
  Json done = Json::object();
  done["usage"] = nullptr;
  if (state.closed || state.errored || state.resume_pending) {
    // The dispatcher already ended the turn.
  } else if (cancelled) {
    state.emit(sink, ctx.run_id, ctx.engine, RunEventKind::Done, std::move(done));
  } else if (success && state.output_seen && !state.stashed_error) {
    state.emit(sink, ctx.run_id, ctx.engine, RunEventKind::Done, std::move(done));
  } else {
    std::string text;
    if (state.stashed_error) {
      text = *std::exchange(state.stashed_error, std::nullopt);
    } else {
      const std::string code =
          status && status->code ? std::to_string(*status->code) : std::string("unknown");
      text = fmt::format("{} exited with status {}", ctx.engine, code);
    }
    if (!stderr_tail.empty()) {
      text += ": " + stderr_tail;
    } else if (std::string out = masked_tail(in.stdout_tail); !out.empty()) {
      text += ": " + out;
    }
    state.emit(sink, ctx.run_id, ctx.engine, RunEventKind::Error, std::move(text));
  }
  // Released whether or not a status was obtained: a plugin run's end must never be lost.
  state.flush(sink, ctx.run_id, ctx.engine);
  sink.flush();
}

}  // namespace

runtime::Task<void> read_output(ReaderInput in) {
  // Undone on every way out, an abort included.
  StagingGuard staging(std::move(in.staging_paths));
  InjectionGuard injections(std::move(in.computer_use_injections), std::move(in.release_injections));
  std::optional<JobHandle> job = std::move(in.job);
  if (!in.stdout_tail) in.stdout_tail = std::make_shared<TailBuffer>();

  StreamState state(in.resumed_session_id, *in.clock);
  dispatch_launch(in, state);

  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<Shared>(ex, *in.clock);
  sh->codex = in.ctx.engine == "codex";
  // Companions stop when the reader does, also when it is aborted.
  struct StopCompanions {
    Shared& sh;
    ~StopCompanions() {
      sh.done = true;
      sh.out = nullptr;
      sh.ticker.wake();
    }
  } stop_companions{*sh};
  start_companions(ex, in, sh, state);

  if (in.stdout_fd) {
    LineReader lines(platform::attach(std::move(in.stdout_fd), ex));
    sh->out = &lines.stream();
    co_await read_lines(in, state, *sh, lines);
    sh->out = nullptr;
  }  // our end of the output pipe goes here
  sh->done = true;
  sh->ticker.wake();
  if (sh->rollout) dispatch_rollout_usage(in.ctx, state, *sh);

  const std::optional<platform::ExitStatus> status = co_await wait_for_exit(in, *sh);
  staging.release();  // the run's private files
  release_run(in, state);
  const std::string stderr_tail = co_await stderr_text(in);
  emit_final_event(in, state, status, stderr_tail);
}

std::shared_ptr<InputChannel> start_input(platform::Child& child, std::optional<std::string> prompt,
                                          bool keep_open) {
  // The input's last line gets its one line end here; a text that brings its own would reach the
  // agent followed by an empty line.
  if (prompt && prompt->ends_with('\n')) prompt->pop_back();
  if (keep_open) {
    auto channel = std::make_shared<InputChannel>(child.take_stdin());
    if (prompt)
      runtime::post_blocking([channel, text = std::move(*prompt)] { (void)channel->write_line(text); });
    return channel;
  }
  if (prompt && child.has_stdin()) {
    runtime::post_blocking([fd = std::make_shared<UniqueFd>(child.take_stdin()), text = std::move(*prompt)] {
      std::string bytes = text;
      bytes += '\n';
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd->get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      fd->reset();  // the agent reads end of input
    });
  }
  return nullptr;
}

}  // namespace reader

namespace {

runtime::Task<void> pump_stderr(UniqueFd fd, SharedTail tail) {
  struct Finish {
    TailBuffer& t;
    ~Finish() { t.set_finished(); }
  } finish{*tail};
  auto ex = co_await asio::this_coro::executor;
  platform::PipeStream err = platform::attach(std::move(fd), ex);
  std::string buf(16 * 1024, '\0');
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await err.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) tail->append(std::string_view(buf.data(), n));
    if (ec) break;
  }
}

}  // namespace

SharedTail spawn_shared_task(UniqueFd stderr_fd) {
  auto tail = std::make_shared<TailBuffer>();
  if (!stderr_fd) {
    tail->set_finished();
    return tail;
  }
  runtime::spawn(pump_stderr(std::move(stderr_fd), tail));
  return tail;
}

}  // namespace quilm::engine

#include "engine/stream/reader.h"

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224); Asio allocates and frees them through the same
// frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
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
      : clock(&c),
        last_activity(c.steady()),
        ticker(runtime::make_wake_timer(ex)),
        final_wait(runtime::make_wake_timer(ex)) {}
  const Clock* clock;   // the deadlines below are on its time
  bool done = false;    // the reader has left its loop; the companions stop
  bool exited = false;  // the agent has exited
  bool quiet = false;   // the stream stayed quiet after the exit: leave the loop
  std::chrono::steady_clock::time_point last_activity;
  // Waits on the clock that the companions cut short.
  std::shared_ptr<asio::steady_timer> ticker;      // the ticker's sleep, cut short when its deadlines move
  std::shared_ptr<asio::steady_timer> final_wait;  // the end of the run's wait for the exit
  platform::PipeStream* out = nullptr;             // valid while !done

  // Codex rollout following.
  bool codex = false;
  bool session_seen = false;
  int attempts = 0;
  bool opening = false;
  std::optional<RolloutFile> rollout;
  // Lines read before now are still being parsed beside the reader: rollout usage found now would
  // overtake their items, so the ticker leaves it to its next round.
  bool lines_in_flight = false;
};

void touch(Shared& sh) {
  sh.last_activity = sh.clock->steady();
  if (sh.exited) sh.ticker->cancel();  // the quiet deadline moved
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
    sh->final_wait->cancel();
    sh->exited = true;
    co_return;
  }
  sh->exited = true;
  touch(*sh);
  sh->ticker->cancel();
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
      // Lines still being parsed beside the reader are activity: the stream was not quiet, the
      // reader was busy.
      if (sh->lines_in_flight) {
        sh->last_activity = now;
        continue;
      }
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
    if (sh->rollout && !state.closed && !state.errored && !sh->lines_in_flight)
      dispatch_rollout_usage(ctx, state, *sh);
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

// The lines of the output taken in one go, in order: each whole line lies in `bytes`, followed by
// its newline (the last one by kLinePadding spare bytes once sealed), or was over the limit.
struct LineBatch {
  struct Line {
    std::size_t at = 0, size = 0;
    bool too_long = false;
  };
  std::string bytes;
  std::vector<Line> lines;

  void add(std::string_view line) {
    lines.push_back({bytes.size(), line.size(), false});
    bytes.append(line);
    bytes += '\n';
  }
  void add_too_long() { lines.push_back({bytes.size(), 0, true}); }
  bool empty() const { return lines.empty(); }
  // From here on the lines are read in place: every one is followed by kLinePadding bytes.
  void seal() { bytes.append(kLinePadding, '\n'); }
  std::string_view line(const Line& l) const { return {bytes.data() + l.at, l.size}; }
};

// What the adapter made of a batch: per line its number of items (in `items`, in order), or that it
// was over the limit, blank, or no JSON (its text then joins the output's tail).
struct ParsedBatch {
  struct Line {
    std::size_t items = 0;
    bool too_long = false;
    bool blank = false;
    std::optional<std::string> not_json;
  };
  std::vector<Line> lines;
  std::vector<TimelineEvent> items;
};

// Decodes each line of a sealed batch and hands it to the adapter. Touches nothing of the run but
// the adapter, so it may run beside the reader, one batch at a time.
void parse_batch(EngineAdapter* adapter, const LineBatch& in, ParsedBatch& out) {
  std::string decoded;
  std::vector<TimelineEvent> items;
  out.lines.reserve(in.lines.size());
  for (const LineBatch::Line& l : in.lines) {
    ParsedBatch::Line& p = out.lines.emplace_back();
    if (l.too_long) {
      p.too_long = true;
      continue;
    }
    DecodedLine line = decode_line(in.line(l), decoded, true);
    if (line.text.empty()) {
      p.blank = true;
      continue;
    }
    if (!line.is_json()) p.not_json.emplace(line.text);
    items.clear();
    if (adapter) parse_for_adapter(*adapter, line, items);
    p.items = items.size();
    for (TimelineEvent& e : items) out.items.push_back(std::move(e));
  }
}

// Hands one line's items to the dispatcher. Codex's rollout usage goes out before a terminal item,
// and its context window joins the final usage.
void dispatch_items(const RunContext& ctx, StreamState& state, Shared& sh, std::span<TimelineEvent> items) {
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

// The parsed lines in their order: an over-long line ends the run with an error, a line that is not
// JSON joins the output's tail, every non-blank line counts as output.
void deliver(ReaderInput& in, StreamState& state, Shared& sh, ParsedBatch& parsed) {
  const RunContext& ctx = in.ctx;
  std::size_t next = 0;
  for (ParsedBatch::Line& p : parsed.lines) {
    if (p.too_long) {
      dispatch_run_event(
          ctx, state,
          timeline::Error{fmt::format("{} emitted a line over {} MiB without a newline; run terminated",
                                      ctx.engine, kMaxLineBytes / (1024 * 1024))});
      continue;
    }
    if (p.blank) continue;
    state.output_seen = true;
    if (p.not_json) {
      *p.not_json += '\n';
      in.stdout_tail->append(*p.not_json);
    }
    dispatch_items(ctx, state, sh, std::span<TimelineEvent>(parsed.items.data() + next, p.items));
    next += p.items;
  }
}

// A batch parsed on the blocking pool while the reader reads on and delivers the batch before it.
// Only one is under way at a time, so the adapter sees its lines in order from one thread at a time.
struct ParseJob {
  LineBatch batch;
  ParsedBatch parsed;
  std::shared_ptr<EngineAdapter> adapter;
  std::shared_ptr<asio::steady_timer> wake;  // cancelled on the reader's strand when `ready`
  bool ready = false;                        // read and written on the strand only
  std::exception_ptr error;
};

std::shared_ptr<ParseJob> start_parse(const asio::any_io_executor& strand, LineBatch batch, ParsedBatch room,
                                      const std::shared_ptr<EngineAdapter>& adapter) {
  auto job = std::make_shared<ParseJob>();
  job->batch = std::move(batch);
  job->parsed = std::move(room);
  job->batch.seal();
  job->adapter = adapter;
  job->wake = runtime::make_wake_timer(strand);
  runtime::post_blocking([job, strand] {
    try {
      parse_batch(job->adapter.get(), job->batch, job->parsed);
    } catch (...) {
      job->error = std::current_exception();
    }
    asio::post(strand, [job] {
      job->ready = true;
      job->wake->cancel();
    });
  });
  return job;
}

runtime::Task<void> finish_parse(ParseJob& job) {
  while (!job.ready) {
    boost::system::error_code ec;
    co_await job.wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (job.error) std::rethrow_exception(job.error);
}

// Whether the output has bytes waiting, so that a read will not wait.
bool output_waiting(LineReader& lines) {
  pollfd p{lines.stream().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The lines read so far and not yet delivered: the batch under way beside the reader, then the one
// being collected (parsed here when it is small, or when the lines must be out before a wait).
struct Pipeline {
  ReaderInput& in;
  StreamState& state;
  Shared& sh;
  asio::any_io_executor strand;
  std::shared_ptr<EngineAdapter> adapter;
  std::size_t beside_from;
  LineBatch batch;
  std::shared_ptr<ParseJob> pending;
  // The storage of delivered batches, used again: a batch of many short lines makes large vectors,
  // and fresh ones would cost their page faults every time.
  LineBatch spare_lines;
  ParsedBatch spare_parsed;

  void recycle(LineBatch&& lines, ParsedBatch&& parsed) {
    spare_lines = std::move(lines);
    spare_lines.bytes.clear();
    spare_lines.lines.clear();
    spare_parsed = std::move(parsed);
    spare_parsed.lines.clear();
    spare_parsed.items.clear();
  }

  void deliver_job(ParseJob& job) {
    deliver(in, state, sh, job.parsed);
    recycle(std::move(job.batch), std::move(job.parsed));
  }

  runtime::Task<void> deliver_pending() {
    if (!pending) co_return;
    std::shared_ptr<ParseJob> job = std::move(pending);
    co_await finish_parse(*job);
    sh.lines_in_flight = false;
    touch(sh);
    deliver_job(*job);
  }

  // Hands the collected batch on: beside the reader when it is large enough, else here and now.
  runtime::Task<void> hand_over(bool here) {
    if (batch.empty()) co_return;
    std::shared_ptr<ParseJob> before = std::move(pending);
    if (before) {
      co_await finish_parse(*before);
      touch(sh);
    }
    if (!here && batch.bytes.size() >= beside_from) {
      pending =
          start_parse(strand, std::exchange(batch, std::move(spare_lines)), std::move(spare_parsed), adapter);
      sh.lines_in_flight = true;
      if (before) deliver_job(*before);
      co_return;
    }
    sh.lines_in_flight = false;
    if (before) deliver_job(*before);
    batch.seal();
    ParsedBatch parsed = std::move(spare_parsed);
    parse_batch(adapter.get(), batch, parsed);
    deliver(in, state, sh, parsed);
    recycle(std::exchange(batch, std::move(spare_lines)), std::move(parsed));
  }
};

// Reads the output line by line until its end, a read error or the quiet after the exit. Lines
// already whole in the buffer are taken together; a large run of them is parsed on the blocking
// pool while the reader reads on, and delivered in order before the next batch. Before a read that
// may wait, every line read so far is delivered, so a quiet agent's last lines are never held
// back. The activity time is taken before and after each read, the moments the ticker looks at it.
runtime::Task<void> read_lines(ReaderInput& in, StreamState& state, Shared& sh, LineReader& lines,
                               const asio::any_io_executor& strand) {
  Pipeline pipe{
      in, state, sh, strand, std::shared_ptr<EngineAdapter>(std::move(in.adapter)), in.parse_beside_from,
      {}, {},    {}, {}};
  std::string raw_buf;
  while (!sh.quiet) {
    while (auto buffered = take_buffered_line(lines)) pipe.batch.add(*buffered);
    const bool wait_possible = !output_waiting(lines);
    co_await pipe.hand_over(wait_possible);
    if (wait_possible) co_await pipe.deliver_pending();
    if (sh.quiet) break;
    touch(sh);
    LineOutcome got = co_await read_line_capped(lines, raw_buf);
    if (sh.quiet) break;
    if (got.status == LineOutcome::Status::end || got.status == LineOutcome::Status::error) break;
    touch(sh);
    if (got.status == LineOutcome::Status::too_long)
      pipe.batch.add_too_long();
    else
      pipe.batch.add(raw_buf);
  }
  co_await pipe.deliver_pending();
  co_await pipe.hand_over(true);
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
      sh.ticker->cancel();
    }
  } stop_companions{*sh};
  start_companions(ex, in, sh, state);

  if (in.stdout_fd) {
    LineReader lines(platform::attach(std::move(in.stdout_fd), ex));
    sh->out = &lines.stream();
    co_await read_lines(in, state, *sh, lines, ex);
    sh->out = nullptr;
  }  // our end of the output pipe goes here
  sh->done = true;
  sh->ticker->cancel();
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

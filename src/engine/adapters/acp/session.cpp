// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/acp/session.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/adapters/acp/client.h"
#include "engine/resolve.h"
#include "engine/shared_child.h"
#include "engine/stream/line_reader.h"
#include "engine/stream/reader.h"
#include "platform/process_asio.h"

namespace quilm::engine::acp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// One read by the reader task: the outcome tells whether `line` holds text or the output ended,
// failed or ran over the line limit. These marks travel in the same queue as the lines, so the
// session sees them only after the lines read before them.
struct LineItem {
  reader::LineOutcome outcome;
  std::string line;
};

// The agent's output lines between the reader task and the session. The lines themselves wait in
// a locked list; the two channels only carry wake-ups. A wait for a line races a timer, and the
// race may swallow a wake-up, never a line: the next wait finds the line in the list.
class LineQueue {
 public:
  // push adds before it checks, so the 256th line is stored at once and push then waits until a
  // take brings the list down to 255. While it waits nothing more is read from the agent.
  static constexpr size_t kCapacity = 256;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Each channel buffers one wake-up. More are dropped by try_send, which does no harm because
  // both sides look at the list again after waking; a wake-up sent just before the other side
  // starts to wait stays in the buffer.
  LineQueue() : arrived(runtime::executor(), 1), room(runtime::executor(), 1) {}

  // The reader task's side: adds the line, then waits while the list is full.
  runtime::Task<bool> push(LineItem item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return false;
      items_.push_back(std::move(item));
    }
    (void)arrived.try_send(boost::system::error_code{});
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (items_.size() < kCapacity) co_return true;
      }
      auto [ec] = co_await room.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
  }

  // The next line, the end once the queue is closed, or none when the slice passed first.
  runtime::Task<std::optional<LineItem>> pop(std::chrono::steady_clock::duration slice) {
    // Fixed once, so a leftover wake-up that finds the list empty does not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + slice;
    for (;;) {
      // Taken before the clock is looked at, so even a slice of zero returns a line that is
      // already queued.
      if (auto item = take()) co_return item;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      (void)co_await (arrived.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }

  // The flag is set before the channels close, so whoever is woken by the closing already sees
  // closed_: push returns false and pop delivers what is still queued, then the end.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    arrived.close();
    room.close();
  }

 private:
  std::optional<LineItem> take() {
    std::optional<LineItem> out;
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
      } else if (closed_) {
        // The list stays empty and closed_ stays set, so every later call makes the end again and
        // pop never waits on a closed queue.
        out.emplace();
        out->outcome.status = reader::LineOutcome::Status::end;
      }
    }
    // Sent after the lock is released; it wakes a push that waits for the list to shrink.
    if (out) (void)room.try_send(boost::system::error_code{});
    return out;
  }

  std::mutex mu_;
  std::deque<LineItem> items_;
  bool closed_ = false;
  Signal arrived;
  Signal room;
};

namespace {

// Runs as a task of its own and shares ownership of the queue, so the queue outlives the agent's
// process object if that is dropped first. It stops after passing on an end or an error, or when
// push reports the queue closed; an overlong line is passed on and reading continues.
runtime::Task<void> pump_stdout(UniqueFd fd, std::shared_ptr<LineQueue> queue) {
  auto ex = co_await asio::this_coro::executor;
  reader::LineReader lines(platform::attach(std::move(fd), ex), reader::kMaxLineBytes);
  for (;;) {
    LineItem item;
    item.outcome = co_await reader::read_line_capped(lines, item.line);
    // Worked out before the push, because the item is moved away there.
    const bool last = item.outcome.status == reader::LineOutcome::Status::end ||
                      item.outcome.status == reader::LineOutcome::Status::error;
    if (!co_await queue->push(std::move(item)) || last) break;
  }
}

// Blocks on the child's lock and for up to 250 ms on its exit, so it belongs on the blocking pool.
// The job is killed whether or not the child has already exited.
void kill_and_reap(std::shared_ptr<SharedChild> child, std::optional<JobHandle> job, pid_t pid) {
  if (child) {
    std::lock_guard lk(child->mu);
    // Once reaped, the process id may belong to someone else: only an unreaped child's tree is ours.
    if (!child->child.status()) {
      if (pid > 0) registry::kill_process_tree(static_cast<std::uint32_t>(pid));
      if (child->child.kill()) (void)child->child.wait_for(std::chrono::milliseconds(250));
    }
  }
  if (job && *job) (*job)->kill();
}

}  // namespace

// Code -32601 for "session/load" with the message "Method not found" gives
// "rpc:-32601:session/load: Method not found". A failure that is not an agent's error reply must
// carry its own text, which is read without a check.
std::string rpc_failure_text(const RpcFailure& failure) {
  if (const RpcError* rpc = failure.rpc())
    return fmt::format("rpc:{}:{}: {}", rpc->code, rpc->method, rpc->message);
  return *failure.text();
}

AcpAgentProcess::AcpAgentProcess() = default;
AcpAgentProcess::AcpAgentProcess(AcpAgentProcess&&) noexcept = default;
AcpAgentProcess& AcpAgentProcess::operator=(AcpAgentProcess&&) noexcept = default;
AcpAgentProcess::~AcpAgentProcess() {
  // Releases a pump_stdout waiting for room. A moved-from process has a null `lines`, so its
  // destruction leaves the queue of the new owner open.
  if (lines) lines->close();
}

Result<AcpAgentProcess> spawn_acp_agent(const EngineCommand& command, const std::string& program_name,
                                        const std::string& cwd) {
  platform::SpawnOptions opts;
  opts.argv = command.argv();
  opts.env = child_environment(command);
  if (!cwd.empty()) opts.cwd = cwd;
  opts.in = platform::Stdio::pipe();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::pipe();
  auto spawned = platform::spawn(opts);
  if (!spawned) return fail(fmt::format("failed to spawn {}: {}", program_name, spawned.error().reason));
  platform::Child child = std::move(*spawned);
  AcpAgentProcess p;
  p.pid = child.pid();
  // Attached before the pipes are checked and before the child moves into its shared holder, as it
  // needs the local `child`.
  p.job = attach_kill_on_close_job(child);
  if (!child.has_stdin() || !child.has_stdout() || !child.has_stderr()) {
    (void)child.kill();
    return fail("missing stdio pipe after spawn");
  }
  // All three pipes are taken out before `child` is moved into the SharedChild below.
  p.input = std::make_shared<InputChannel>(child.take_stdin());
  UniqueFd out = child.take_stdout();
  // Standard error is read by a separate task; an agent that fills an unread pipe would block on
  // its next write.
  p.stderr_tail = spawn_shared_task(child.take_stderr());
  p.lines = std::make_shared<LineQueue>();
  runtime::spawn(pump_stdout(std::move(out), p.lines));
  p.cwd = cwd;
  p.child = std::make_shared<SharedChild>(std::move(child));
  return p;
}

// The fields stay in `process`, so a repeated call is possible: it finds a reaped child's status
// and does not signal the old process id.
runtime::Task<void> terminate_child(AcpAgentProcess& process) {
  co_await runtime::on_blocking(kill_and_reap, process.child, process.job, process.pid);
}

AgentMessageHandler ignore_all_handler() {
  return [](const AcpIncoming&) -> std::optional<Json> { return std::nullopt; };
}

AgentMessageHandler default_handler(std::function<void(const Json& params)> on_update,
                                    std::string workspace) {
  return [on_update = std::move(on_update),
          workspace = std::move(workspace)](const AcpIncoming& message) -> std::optional<Json> {
    // Only "session/update" reaches on_update; other notifications are dropped, since a
    // notification takes no reply. Requests are answered from the captured workspace.
    if (const auto* n = std::get_if<incoming::Notification>(&message)) {
      if (n->method == "session/update" && on_update) on_update(n->params);
      return std::nullopt;
    }
    if (const auto* r = std::get_if<incoming::Request>(&message))
      return handle_agent_request(workspace, r->id, r->method, r->params);
    return std::nullopt;
  };
}

Result<void> write_line_blocking(InputChannel& input, const Json& message) {
  // Encoded first, so a message that cannot be encoded leaves nothing half written on the agent's
  // input.
  Result<std::string> line = encode_line(message);
  if (!line) return fail(std::move(line).error());
  line->pop_back();  // the channel adds the line feed
  Result<void> written = input.write_line(*line);
  if (!written) {
    const std::string& e = written.error();
    // The channel's "write to the session's stdin: Broken pipe" becomes "failed to write ACP
    // request: Broken pipe". An error without this prefix is reported as a closed input.
    static constexpr std::string_view kPrefix = "write to the session's stdin: ";
    if (e.starts_with(kPrefix)) return fail("failed to write ACP request: " + e.substr(kPrefix.size()));
    return fail("the ACP session's stdin is already closed");
  }
  return {};
}

namespace {
// Holds the channel by value so that it lives until the blocking write is done. A process without
// an input gets the closed text.
Result<void> write_shared(std::shared_ptr<InputChannel> input, Json message) {
  if (!input) return fail("the ACP session's stdin is already closed");
  return write_line_blocking(*input, message);
}
}  // namespace

runtime::Task<Result<void>> write_stdin_line(AcpSession& session, Json message) {
  co_return co_await runtime::on_blocking(write_shared, session.process.input, std::move(message));
}

runtime::Task<Result<void>> send_notification(AcpSession& session, std::string method, Json params) {
  Json message = jsonrpc_notification(method, std::move(params));
  co_return co_await write_stdin_line(session, std::move(message));
}

namespace {

// The next line, or none when the slice passed first.
runtime::Task<std::optional<LineItem>> next_line(LineQueue& queue,
                                                 std::chrono::steady_clock::duration slice) {
  co_return co_await queue.pop(slice);
}

}  // namespace

// Each pass checks the cancel flag, picks how long to wait, takes at most one line and handles it.
// A plain request returns on its reply; "session/prompt" stores the reply and keeps passing
// trailing messages to the handler until the drain ends.
runtime::Task<RpcResult<Json>> request_and_wait(AcpSession& session, std::string method, Json params,
                                                std::optional<std::chrono::milliseconds> limit,
                                                const std::atomic<bool>& cancelled,
                                                const AgentMessageHandler& handler,
                                                std::optional<std::string> session_id) {
  using clock = std::chrono::steady_clock;
  // Ids are not reused within a session, so a late reply to a request that timed out fails the id
  // comparison below and is skipped instead of answering a newer request.
  const std::uint64_t id = session.next_id++;
  const std::string id_text = std::to_string(id);
  {
    Json request = jsonrpc_request(id, method, std::move(params));
    QCO_RETURN_IF_ERROR(co_await write_stdin_line(session, std::move(request)));
  }
  // The limit starts once the request is written, so time spent on the write does not count.
  const std::optional<clock::time_point> deadline =
      limit ? std::optional<clock::time_point>(clock::now() + *limit) : std::nullopt;
  const bool prompt = method == "session/prompt";
  std::optional<Json> stored;
  std::optional<clock::time_point> cancel_sent;
  clock::time_point drain_deadline{};

  for (;;) {
    if (cancelled.load()) {
      // The first pass that sees the flag sends "session/cancel" once and goes on reading, so the
      // agent can still end the turn with its own reply. If more than 2000 ms pass without that,
      // the wait fails. Without a session id there is nothing to cancel by name, and it fails at
      // once.
      if (!cancel_sent) {
        if (!session_id) co_return fail("qoder turn cancelled");
        Json p = Json::object();
        p["sessionId"] = *session_id;
        (void)co_await send_notification(session, "session/cancel", std::move(p));
        cancel_sent = clock::now();
      } else if (clock::now() - *cancel_sent > kCancelGrace) {
        co_return fail("qoder turn cancelled");
      }
    }
    clock::duration slice;
    const clock::time_point now = clock::now();
    if (stored) {
      // The drain ends 2 seconds after the reply even when the agent keeps writing.
      if (now >= drain_deadline) co_return std::move(*stored);
      // With the last update 300 ms after the reply, the drain ends at about 700 ms, after 400 ms
      // of quiet. At 1800 ms the slice is only the remaining 200 ms.
      slice = std::min<clock::duration>(drain_deadline - now, kQuietLimit);
    } else if (!deadline) {
      // No limit applies, yet the wait is cut into 150 ms slices so that the cancel flag is looked
      // at even while the agent is silent.
      slice = kWaitSlice;
    } else if (now >= *deadline) {
      // Checked on every pass, also right after a handled line: an agent that writes without a
      // pause must not keep the wait going past its limit.
      co_return fail(fmt::format("{} timed out", method));
    } else {
      slice = std::min<clock::duration>(*deadline - now, kWaitSlice);
    }

    std::optional<LineItem> got = co_await next_line(*session.process.lines, slice);
    if (!got) {
      // A silent slice after the reply means the trailing updates are over, so this is the usual
      // end of a prompt turn.
      if (stored) co_return std::move(*stored);
      if (deadline && clock::now() >= *deadline) co_return fail(fmt::format("{} timed out", method));
      continue;
    }
    switch (got->outcome.status) {
      case reader::LineOutcome::Status::error:
        // Once the reply is stored, a read error or the end of output only cuts the drain short;
        // the turn still succeeds.
        if (stored) co_return std::move(*stored);
        co_return fail(fmt::format("{} stdout error: {}", method, got->outcome.error));
      case reader::LineOutcome::Status::end:
        if (stored) co_return std::move(*stored);
        co_return fail(fmt::format("{} ended: ACP stdout closed", method));
      case reader::LineOutcome::Status::too_long:
        co_return fail(fmt::format("{} emitted a line over {} MiB without a newline; run terminated", method,
                                   reader::kMaxLineBytes / (1024 * 1024)));
      case reader::LineOutcome::Status::line:
        break;
    }
    std::string_view text = text::trim(got->line);
    if (text.empty()) continue;
    Result<Json> value = json::parse(text);
    // Blank lines and lines that are not JSON are skipped, so stray text on standard output does
    // not fail the request. The deadline is not moved by them.
    if (!value) continue;
    AcpIncoming message = parse_incoming(*value);
    if (auto* r = std::get_if<incoming::Response>(&message)) {
      if (json_id_string(r->id) != id_text) continue;
      if (r->error)
        co_return std::unexpected(RpcFailure(RpcError{r->error->code, method, r->error->message}));
      // A reply with neither error nor result counts as success with a null result.
      Json result = r->result ? std::move(*r->result) : Json(nullptr);
      // Lines after the reply stay in the queue and are handled by the next request's handler.
      if (!prompt) co_return result;
      stored = std::move(result);
      drain_deadline = clock::now() + kDrain;
      continue;
    }
    // Also reached during the drain, so a request the agent sends after its reply is still
    // answered. The handler runs inside this loop: while it works, no line is taken and the cancel
    // flag is not checked.
    std::optional<Json> reply = handler(message);
    if (reply) {
      QCO_RETURN_IF_ERROR(co_await write_stdin_line(session, std::move(*reply)));
    }
  }
}

// The session id is passed apart from `params` because the cancel notification needs it; it should
// name the same session as the prompt. With no limit, silence alone never ends the turn before the
// reply.
runtime::Task<RpcResult<Json>> run_prompt_turn(AcpSession& session, Json params,
                                               const std::atomic<bool>& cancelled,
                                               const AgentMessageHandler& handler, std::string session_id) {
  co_return co_await request_and_wait(session, "session/prompt", std::move(params), std::nullopt, cancelled,
                                      handler, std::optional<std::string>(std::move(session_id)));
}

}  // namespace quilm::engine::acp

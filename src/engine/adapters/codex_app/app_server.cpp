// The app-server process and its request channel.
//
// One task owns a conversation: it alone takes the app-server's output and numbers its requests.
// Standard output is read, split and parsed on a thread of its own into a queue (stdout_lines.h),
// so that a wait can give up after one slice without losing half a line; the wait then looks at
// the cancel flag and its deadline again.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/codex_app/app_server.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/adapters/codex_app/stdout_lines.h"
#include "engine/json_util.h"
#include "engine/resolve.h"
#include "engine/stream/reader.h"
#include "platform/process_asio.h"

namespace quilm::engine::codex_app {

namespace asio = boost::asio;
using json_util::member;
using json_util::text_at;

namespace {

Result<void> write_line_blocking(std::shared_ptr<InputChannel> channel, std::string line) {
  if (!channel || channel->closed()) return fail("codex stdin is already closed");
  Result<void> w = channel->write_line(line);
  if (!w) {
    if (channel->closed()) return fail("codex stdin is already closed");
    return fail("codex stdin write failed: " + w.error());
  }
  return {};
}

bool kill_and_wait(std::shared_ptr<SharedChild> child, std::uint32_t pid) {
  if (pid > 0) registry::kill_process_tree(pid);
  if (!child) return true;
  std::lock_guard lk(child->mu);
  if (child->child.status()) return true;
  if (!child->child.valid()) return true;
  (void)child->child.kill();
  auto waited = child->child.wait_for(std::chrono::milliseconds(250));
  return waited && waited->has_value();
}

}  // namespace

CodexAppServer::CodexAppServer() = default;
CodexAppServer::CodexAppServer(CodexAppServer&&) noexcept = default;
CodexAppServer& CodexAppServer::operator=(CodexAppServer&&) noexcept = default;
CodexAppServer::~CodexAppServer() = default;

runtime::Task<Result<CodexAppServer>> spawn_app_server(const EngineCommand& command, std::string workspace) {
  platform::SpawnOptions opts;
  opts.argv = command.argv();
  opts.env = child_environment(command);
  opts.cwd = workspace;
  opts.in = platform::Stdio::pipe();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::pipe();
  auto spawned = platform::spawn(opts);
  if (!spawned) co_return fail("failed to spawn codex app-server: " + spawned.error().text());
  platform::Child child = std::move(*spawned);
  CodexAppServer server;
  server.job = attach_kill_on_close_job(child);
  server.pid = child.pid() > 0 ? static_cast<std::uint32_t>(child.pid()) : 0u;
  UniqueFd in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
  if (!in || !out || !err) {
    (void)child.kill();
    co_return fail("missing stdio pipe after spawn");
  }
  server.stdin_channel = std::make_shared<InputChannel>(std::move(in));
  server.stderr_tail = spawn_shared_task(std::move(err));
  auto ex = co_await asio::this_coro::executor;
  server.stdout_lines = std::make_shared<StdoutLines>(ex, std::move(out));
  server.child = std::make_shared<SharedChild>(std::move(child));
  co_return server;
}

runtime::Task<Result<void>> write_stdin_line(const CodexAppServer& server, Json message) {
  std::string line;
  try {
    line = json::dump(message);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  co_return co_await runtime::on_blocking(write_line_blocking, server.stdin_channel, std::move(line));
}

runtime::Task<Result<std::string>> write_request(CodexAppServer& server, std::string method, Json params) {
  const std::uint64_t id = server.next_request_id++;
  Json request = jsonrpc_request(Json(id), method, std::move(params));
  Result<void> written = co_await write_stdin_line(server, std::move(request));
  if (!written) co_return fail(std::move(written).error());
  co_return std::to_string(id);
}

runtime::Task<AwaitOutcome> await_reply(CodexAppServer& server, AwaitArgs args,
                                        const IncomingHandler& handler) {
  using clock = std::chrono::steady_clock;
  auto failed = [](jsonrpc::RpcFailure failure) {
    return AwaitOutcome{AwaitOutcome::Kind::Failed, Json(), std::move(failure)};
  };
  std::optional<clock::time_point> deadline = args.deadline;
  bool interrupt_sent = false;
  for (;;) {
    // 1. Cancellation.
    if (args.cancelled && args.cancelled->load()) {
      if (!args.thread_id) co_return failed("codex turn cancelled");
      if (!interrupt_sent) {
        interrupt_sent = true;
        const auto grace = clock::now() + kInterruptGrace;
        deadline = deadline ? std::min(*deadline, grace) : grace;
        Json params = Json::object();
        params["threadId"] = *args.thread_id;
        params["turnId"] = args.turn_id ? Json(*args.turn_id) : Json(nullptr);
        Result<std::string> sent = co_await write_request(server, "turn/interrupt", std::move(params));
        if (!sent) co_return failed(std::move(sent).error());
      }
    }
    // 2. The slice.
    clock::duration slice = kWaitSlice;
    if (deadline) {
      const auto now = clock::now();
      if (now >= *deadline)
        co_return failed(interrupt_sent ? std::string("codex turn cancelled") : args.method + " timed out");
      slice = std::min<clock::duration>(slice, *deadline - now);
    }
    // 3. One line.
    std::optional<StdoutItem> item = co_await server.stdout_lines->next(slice);
    if (!item) continue;
    switch (item->status) {
      case reader::LineOutcome::Status::error:
        co_return failed(fmt::format("{}: reading codex stdout: {}", args.method, item->error));
      case reader::LineOutcome::Status::end:
        co_return failed(fmt::format("{}: the codex app-server closed stdout", args.method));
      case reader::LineOutcome::Status::too_long:
        co_return failed(fmt::format("codex emitted a line over {} MiB without a newline; run terminated",
                                     reader::kMaxLineBytes / (1024 * 1024)));
      case reader::LineOutcome::Status::line:
        break;
    }
    // 4. Blank lines and lines that are not a JSON object were dropped by the reading thread.
    const Json& message = item->message;
    const Json* id = member(message, "id");
    const bool has_id = id && !id->is_null();
    // 5. Notifications and requests of the app-server.
    if (member(message, "method")) {
      IncomingOutcome outcome = handler(message);
      switch (outcome.kind) {
        case IncomingOutcome::Kind::Reply:
          if (has_id) {
            Result<void> w = co_await write_stdin_line(server, std::move(outcome.reply));
            if (!w) log::line("codex", "reply to the app-server failed: " + w.error());
          }
          break;
        case IncomingOutcome::Kind::TurnFinished:
          co_return AwaitOutcome{AwaitOutcome::Kind::Finished, Json(), {}};
        case IncomingOutcome::Kind::Ignore:
        case IncomingOutcome::Kind::Parked:
          break;
      }
      continue;
    }
    // 6. Replies.
    if (args.awaited_id && has_id && json_id_string(*id) == args.awaited_id) {
      if (const Json* error = member(message, "error"); error && !error->is_null()) {
        std::int64_t code = 0;
        if (const Json* c = member(*error, "code"); c && c->is_number_integer())
          code = c->get<std::int64_t>();
        const std::string* text = text_at(*error, "message");
        co_return failed(
            jsonrpc::RpcError{code, args.method, text ? *text : std::string("codex reported an error")});
      }
      const Json* result = member(message, "result");
      co_return AwaitOutcome{AwaitOutcome::Kind::Replied, result ? *result : Json(nullptr), {}};
    }
    (void)handler(message);
  }
}

std::string failure_text(const jsonrpc::RpcFailure& failure) {
  if (const jsonrpc::RpcError* rpc = failure.rpc()) return fmt::format("rpc:{}:{}", rpc->code, rpc->message);
  return *failure.text();
}

std::string failure_text_with_stderr(const jsonrpc::RpcFailure& failure, const SharedTail& stderr_tail) {
  if (const jsonrpc::RpcError* rpc = failure.rpc(); rpc && !text::trim(rpc->message).empty())
    return rpc->message;
  const std::string text = failure_text(failure);
  if (stderr_tail) {
    const std::string raw = stderr_tail->text();
    std::string clean = text::is_valid_utf8(raw) ? raw : text::from_utf8_lossy(raw);
    std::string_view tail = text::trim(clean);
    // What the app-server printed may carry keys: masked before anyone sees it.
    if (!tail.empty()) return text + "\n" + reader::mask_secrets(tail);
  }
  return text;
}

runtime::Task<bool> terminate_app_server(CodexAppServer& server) {
  if (!server.child) co_return true;
  bool exited = co_await runtime::on_blocking(kill_and_wait, server.child, server.pid);
  // What the app-server printed last explains a failure: give the stderr pump a moment to read it
  // to its end now that the process is gone.
  for (int i = 0; i < 50 && server.stderr_tail && !server.stderr_tail->finished(); ++i)
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  co_return exited;
}

}  // namespace quilm::engine::codex_app

// The app-server process and its request channel.
//
// One task owns a conversation: it alone takes the app-server's output and numbers its requests.
// Standard output is read, split and parsed on a thread of its own (stdout_lines.h), and each wait
// of the owner runs there item by item while the owner is suspended, so a stream of notifications
// is handled where it is read. A wait gives up a slice without losing half a line and then looks
// at the cancel flag and its deadline again.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/codex_app/app_server.h"

#include <fmt/format.h>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/adapters/codex_app/stdout_lines.h"
#include "engine/json_util.h"
#include "engine/resolve.h"
#include "engine/shared_child.h"
#include "engine/stream/reader.h"
#include "platform/process_asio.h"

namespace quilm::engine::codex_app {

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

// One message as one line, written on the calling thread.
Result<void> write_message_blocking(std::shared_ptr<InputChannel> channel, const Json& message) {
  std::string line;
  try {
    line = json::dump(message);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return write_line_blocking(std::move(channel), std::move(line));
}

// A numbered request, written on the calling thread; gives the id's decimal text.
Result<std::string> write_request_blocking(CodexAppServer& server, std::string_view method, Json params) {
  const std::uint64_t id = server.next_request_id++;
  Result<void> written =
      write_message_blocking(server.stdin_channel, jsonrpc_request(Json(id), method, std::move(params)));
  if (!written) return fail(std::move(written).error());
  return std::to_string(id);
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
  server.stdout_lines = std::make_shared<StdoutLines>(std::move(out));
  server.child = std::make_shared<SharedChild>(std::move(child));
  co_return server;
}

runtime::Task<Result<void>> write_stdin_line(const CodexAppServer& server, Json message) {
  co_return co_await runtime::on_blocking(write_message_blocking, server.stdin_channel, std::move(message));
}

runtime::Task<Result<std::string>> write_request(CodexAppServer& server, std::string method, Json params) {
  const std::uint64_t id = server.next_request_id++;
  Json request = jsonrpc_request(Json(id), method, std::move(params));
  Result<void> written = co_await write_stdin_line(server, std::move(request));
  if (!written) co_return fail(std::move(written).error());
  co_return std::to_string(id);
}

namespace {

// One wait for a reply (or the turn's end). Runs on the reading thread, item by item, while the
// owner waits; its writes (an interrupt, replies to the app-server's requests) are made there too,
// in order, before the next item is taken.
class ReplyWait final : public StdoutLines::Wait {
 public:
  using clock = std::chrono::steady_clock;

  ReplyWait(CodexAppServer& server, AwaitArgs args, const IncomingHandler& handler)
      : server_(server), args_(std::move(args)), handler_(handler), deadline_(args_.deadline) {}

  AwaitOutcome outcome;

  std::optional<clock::duration> before_item() override {
    // 1. Cancellation.
    if (args_.cancelled && args_.cancelled->load()) {
      if (!args_.thread_id) return end(failed("codex turn cancelled"));
      if (!interrupt_sent_) {
        interrupt_sent_ = true;
        const auto grace = clock::now() + kInterruptGrace;
        deadline_ = deadline_ ? std::min(*deadline_, grace) : grace;
        Json params = Json::object();
        params["threadId"] = *args_.thread_id;
        params["turnId"] = args_.turn_id ? Json(*args_.turn_id) : Json(nullptr);
        Result<std::string> sent = write_request_blocking(server_, "turn/interrupt", std::move(params));
        if (!sent) return end(failed(std::move(sent).error()));
      }
    }
    // 2. The slice.
    clock::duration slice = kWaitSlice;
    if (deadline_) {
      const auto now = clock::now();
      if (now >= *deadline_)
        return end(
            failed(interrupt_sent_ ? std::string("codex turn cancelled") : args_.method + " timed out"));
      slice = std::min<clock::duration>(slice, *deadline_ - now);
    }
    return slice;
  }

  // 3. One item.
  bool on_item(StdoutItem& item) override {
    switch (item.status) {
      case reader::LineOutcome::Status::error:
        return done(failed(fmt::format("{}: reading codex stdout: {}", args_.method, item.error)));
      case reader::LineOutcome::Status::end:
        return done(failed(fmt::format("{}: the codex app-server closed stdout", args_.method)));
      case reader::LineOutcome::Status::too_long:
        return done(failed(fmt::format("codex emitted a line over {} MiB without a newline; run terminated",
                                       reader::kMaxLineBytes / (1024 * 1024))));
      case reader::LineOutcome::Status::line:
        break;
    }
    // 4. Blank lines and lines that are not a JSON object were dropped by the reading thread.
    const Json& message = item.message;
    const Json* id = member(message, "id");
    const bool has_id = id && !id->is_null();
    // 5. Notifications and requests of the app-server.
    if (member(message, "method")) {
      IncomingOutcome got = handler_(message);
      switch (got.kind) {
        case IncomingOutcome::Kind::Reply:
          if (has_id) {
            Result<void> w = write_message_blocking(server_.stdin_channel, got.reply);
            if (!w) log::line("codex", "reply to the app-server failed: " + w.error());
          }
          break;
        case IncomingOutcome::Kind::TurnFinished:
          return done(AwaitOutcome{AwaitOutcome::Kind::Finished, Json(), {}});
        case IncomingOutcome::Kind::Ignore:
        case IncomingOutcome::Kind::Parked:
          break;
      }
      return false;
    }
    // 6. Replies.
    if (args_.awaited_id && has_id && json_id_string(*id) == args_.awaited_id) {
      if (const Json* error = member(message, "error"); error && !error->is_null()) {
        std::int64_t code = 0;
        if (const Json* c = member(*error, "code"); c && c->is_number_integer())
          code = c->get<std::int64_t>();
        const std::string* text = text_at(*error, "message");
        return done(failed(
            jsonrpc::RpcError{code, args_.method, text ? *text : std::string("codex reported an error")}));
      }
      const Json* result = member(message, "result");
      return done(AwaitOutcome{AwaitOutcome::Kind::Replied, result ? *result : Json(nullptr), {}});
    }
    (void)handler_(message);
    return false;
  }

 private:
  static AwaitOutcome failed(jsonrpc::RpcFailure failure) {
    return AwaitOutcome{AwaitOutcome::Kind::Failed, Json(), std::move(failure)};
  }
  std::nullopt_t end(AwaitOutcome o) {
    outcome = std::move(o);
    return std::nullopt;
  }
  bool done(AwaitOutcome o) {
    outcome = std::move(o);
    return true;
  }

  CodexAppServer& server_;
  AwaitArgs args_;
  const IncomingHandler& handler_;
  std::optional<clock::time_point> deadline_;
  bool interrupt_sent_ = false;
};

}  // namespace

runtime::Task<AwaitOutcome> await_reply(CodexAppServer& server, AwaitArgs args,
                                        const IncomingHandler& handler) {
  ReplyWait wait(server, std::move(args), handler);
  co_await server.stdout_lines->run(wait);
  co_return std::move(wait.outcome);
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
  // What the app-server printed last explains a failure: give the stderr pump a moment (half a
  // second at most) to read it to its end now that the process is gone. The pump usually gets there
  // within a millisecond of the exit, and the run's end waits for this, so the first looks are
  // close together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (int i = 0; server.stderr_tail && !server.stderr_tail->finished(); ++i) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto step = i < 10 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10);
    co_await runtime::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
  }
  co_return exited;
}

}  // namespace quilm::engine::codex_app

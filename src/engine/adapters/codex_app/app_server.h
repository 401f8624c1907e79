// The Codex app-server client: one local Codex run is one conversation with a freshly started
// `codex app-server`, spoken as JSON-RPC 2.0 (one compact JSON object per line) on its standard
// input and output.
//
// Layers, bottom up:
//  - the process and its request channel (spawn, numbered requests, the wait for one reply while
//    every other incoming message goes to a handler);
//  - the notification mapping (app-server notifications -> timeline events);
//  - the server requests and the user's answers to the questions they raise;
//  - the session driver (handshake, thread, turn, end of the run) and its registration.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/answers.h"
#include "engine/engine_command.h"
#include "engine/fwd.h"
#include "engine/jsonrpc.h"
#include "engine/registry.h"
#include "engine/run_events.h"
#include "engine/stream/tail.h"

namespace quilm::engine::codex_app {

// ---- JSON-RPC lines ----

// The JSON-RPC envelopes (engine/jsonrpc.h) under the names this protocol's code uses.
inline Json jsonrpc_request(const Json& id, std::string_view method, Json params) {
  return jsonrpc::request(id, method, std::move(params));
}
inline Json jsonrpc_result(const Json& id, Json result) { return jsonrpc::result(id, std::move(result)); }
inline std::optional<std::string> json_id_string(const Json& id) { return jsonrpc::id_string(id); }

// ---- the process and its request channel ----

class StdoutLines;  // the standard output read so far and not yet handed out (stdout_lines.h)

// One started app-server, owned by the task that started it. Dropping it kills the process (and,
// through the job, its process group).
struct CodexAppServer {
  CodexAppServer();
  CodexAppServer(CodexAppServer&&) noexcept;
  CodexAppServer& operator=(CodexAppServer&&) noexcept;
  ~CodexAppServer();

  std::shared_ptr<SharedChild> child;
  std::optional<JobHandle> job;
  // Shared with the run's registry entry, so that answer tasks write to the same app-server; its
  // lock keeps whole lines from interleaving.
  std::shared_ptr<InputChannel> stdin_channel;
  std::shared_ptr<StdoutLines> stdout_lines;
  std::uint64_t next_request_id = 1;
  SharedTail stderr_tail;
  std::uint32_t pid = 0;
};

// What the incoming-message handler makes of one message.
struct IncomingOutcome {
  enum class Kind { Ignore, Reply, Parked, TurnFinished };
  Kind kind = Kind::Ignore;
  Json reply;  // Reply: written when the incoming message carried a non-null id

  static IncomingOutcome ignore() { return {}; }
  static IncomingOutcome parked() { return {Kind::Parked, Json()}; }
  static IncomingOutcome turn_finished() { return {Kind::TurnFinished, Json()}; }
  static IncomingOutcome reply_with(Json message) { return {Kind::Reply, std::move(message)}; }
};

// The result of one wait: the reply's result, the turn's end before the reply, or a failure text.
struct AwaitOutcome {
  enum class Kind { Replied, Finished, Failed };
  Kind kind = Kind::Failed;
  Json result;
  jsonrpc::RpcFailure error;
};

using IncomingHandler = std::function<IncomingOutcome(const Json& message)>;

// How often a wait looks at the cancel flag and its deadline.
inline constexpr std::chrono::milliseconds kWaitSlice{150};
// How long an interrupted turn has to end by itself.
inline constexpr std::chrono::seconds kInterruptGrace{2};

// Starts the app-server in the workspace with piped standard streams, in its own process group.
// "failed to spawn codex app-server: <error>", "missing stdio pipe after spawn".
runtime::Task<Result<CodexAppServer>> spawn_app_server(const EngineCommand& command, std::string workspace);

// Writes one message as one line. "codex stdin is already closed", "codex stdin write failed: <error>".
runtime::Task<Result<void>> write_stdin_line(const CodexAppServer& server, Json message);

// Writes a numbered request and gives the id's decimal text; a failed write uses the id up.
runtime::Task<Result<std::string>> write_request(CodexAppServer& server, std::string method, Json params);

struct AwaitArgs {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string method;  // only used in failure texts
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::optional<std::string> awaited_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
};

// Waits for the reply to `awaited_id` (or, without one, for the handler to report the turn's end),
// handing every other incoming message to `handler` on the way. The handler is called on the
// thread that reads the app-server's output, one message at a time, while the caller is suspended
// here; replies to the app-server's requests and an interrupt are written from there too.
runtime::Task<AwaitOutcome> await_reply(CodexAppServer& server, AwaitArgs args,
                                        const IncomingHandler& handler);

// "rpc:{code}:{message}" for the app-server's error reply, else our own text.
std::string failure_text(const jsonrpc::RpcFailure& failure);
// The text the user sees for a failure: the app-server's own message of its error reply (when not
// blank), else the failure's text with the collected standard error on a line of its own (when not
// blank).
std::string failure_text_with_stderr(const jsonrpc::RpcFailure& failure, const SharedTail& stderr_tail);

// Kills the app-server's process tree and waits a short while for it and for the end of its
// standard error; true when it has exited.
runtime::Task<bool> terminate_app_server(CodexAppServer& server);

// ---- the run's state ----

struct CodexRunState {
  std::string workspace_path;
  std::optional<std::string> current_agent_message;
  std::optional<std::string> current_reasoning;
  std::optional<std::string> turn_id;
  std::optional<Json> last_usage;
  std::optional<std::string> isolated_home;
  bool app_server_alive = false;
  bool plan_mode = false;
};

// ---- notifications ----

// The listed keys of `source` whose value is present and not null, in that order.
Json pick_present_fields(const Json& source, std::initializer_list<const char*> keys);

// Dispatches the events of one notification; TurnFinished for "turn/completed" and "turn/failed".
IncomingOutcome handle_notification(const RunContext& ctx, reader::StreamState& state, CodexRunState& run,
                                    std::string_view method, const Json& params);

// ---- server requests, questions and answers ----

// The handler of every wait of a run: requests get their reply (or are parked as questions),
// notifications go to handle_notification, stray replies to the registry's pending replies.
IncomingOutcome handle_server_request(const RunContext& ctx, reader::StreamState& state, CodexRunState& run,
                                      const Json& message);

// The JSON-RPC reply to a parked app-server question ("codexApp" value); answers none = skipped.
Result<Json> answer_question(const Json& parked, const std::optional<Json>& answers);

// The "turn/steer" request that hands an agent-message question's answers ("codexAppAsync" value)
// to the running turn.
Result<Json> answer_async_question(const Json& parked, const std::string& request_id,
                                   const std::optional<Json>& answers);

// Registers the "codexApp" and "codexAppAsync" answer builders with the engine core's answer task.
void add_codex_answer_builders(AnswerBuilders& builders);

// ---- the session driver ----

// Sets on the command the API-key variables its model providers read ("env_key") that neither the
// command nor this process has, as the user's login shell reports them. Never fails.
runtime::Task<void> prepare_codex_env(EngineCommand& command);

// Given only when a plan decision continues a thread.
struct PlanFollowUp {
  std::string native_plan_id;
  std::string content_hash;
  std::string mode;  // "default" or "plan"
};

// What the conversation reads of the run's launch.
struct CodexLaunch {
  std::string workspace_path;
  std::string prompt;
  std::vector<std::string> image_paths;
  std::optional<std::string> session_id;  // the thread to resume
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
};

std::string sandbox_for_permission(const std::optional<std::string>& permission);
// (method, params) of the thread request.
std::pair<std::string, Json> start_thread(const std::optional<std::string>& resume_id);
Json turn_input(const CodexLaunch& launch);
Json collaboration_mode(std::string_view mode, std::string_view model,
                        const std::optional<std::string>& effort);
Result<Json> plan_collaboration_model(const std::optional<std::string>& requested_model,
                                      const std::optional<std::string>& thread_model,
                                      const std::optional<std::string>& effort);
Result<Json> model_from_resume(std::string_view mode, const std::optional<std::string>& thread_model,
                               const std::optional<std::string>& effort);

struct DriveOutcome {
  bool finished_early = false;  // the turn ended before turn/start was answered
  std::string thread_id;
  std::optional<std::string> turn_id;
};

// The handshake, the thread and the turn's start.
runtime::Task<jsonrpc::RpcResult<DriveOutcome>> drive_app_server_session(
    std::optional<std::chrono::milliseconds> turn_start_timeout, CodexAppServer& server,
    const RunContext& ctx, reader::StreamState& state, CodexRunState& run, const CodexLaunch& launch,
    std::shared_ptr<std::atomic<bool>> cancelled, std::optional<PlanFollowUp> follow_up);

// Waits until the turn ends (or the wait fails).
runtime::Task<jsonrpc::RpcResult<void>> await_turn_end(CodexAppServer& server, const RunContext& ctx,
                                                       reader::StreamState& state, CodexRunState& run,
                                                       std::string thread_id,
                                                       std::optional<std::string> turn_id,
                                                       std::shared_ptr<std::atomic<bool>> cancelled);

// Ends the run: settles parked questions, expires pending plan reviews, fails unacknowledged
// answers, dispatches the error or the final "done", removes the registry entries and flushes.
void finish_run(const std::optional<std::string>& failure,
                const std::optional<std::string>& requested_session, const RunContext& ctx,
                reader::StreamState& state, CodexRunState& run, bool cancelled, std::uint32_t generation);

// The rest of a run once the session was driven: waits for the turn's end when the turn is under
// way, stops the app-server and finishes the run. Gives the failure the run ended with (with the
// app-server's standard error), none when it ended well.
runtime::Task<std::optional<std::string>> conclude_session(CodexAppServer& server, const RunContext& ctx,
                                                           reader::StreamState& state, CodexRunState& run,
                                                           jsonrpc::RpcResult<DriveOutcome> drove,
                                                           std::optional<std::string> requested_session,
                                                           std::shared_ptr<std::atomic<bool>> cancelled,
                                                           std::uint32_t generation);

// The task of one local Codex run.
runtime::Task<void> run_codex_task(launch::SessionRun run);

}  // namespace quilm::engine::codex_app

// A started Agent Client Protocol agent and the request engine every ACP driver shares: send one
// request, then pump the agent's output until its reply arrives, handing every request and
// notification the agent sends meanwhile to the driver's handler and writing the handler's reply
// back at once. The same routine carries the long "session/prompt" turn, with the run's cancel
// flag, the "session/cancel" notification and a short drain of the updates that trail the reply.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/adapters/acp/codec.h"
#include "engine/engine_command.h"
#include "engine/jsonrpc.h"
#include "engine/registry.h"
#include "engine/stream/tail.h"

namespace quilm::engine::acp {

// The agent's standard output as a queue of lines, filled by a reader task of its own so that a
// wait for the next line can end after a time slice without losing what was read.
class LineQueue;

// A started agent. Dropping it closes the line queue and kills the agent (and its job).
struct AcpAgentProcess {
  AcpAgentProcess();
  AcpAgentProcess(AcpAgentProcess&&) noexcept;
  AcpAgentProcess& operator=(AcpAgentProcess&&) noexcept;
  ~AcpAgentProcess();

  std::shared_ptr<SharedChild> child;
  std::optional<JobHandle> job;
  std::shared_ptr<InputChannel> input;  // the locked standard input, shared with the run registry
  std::shared_ptr<LineQueue> lines;
  std::string cwd;
  SharedTail stderr_tail;
  pid_t pid = 0;
};

// Starts the command (program, arguments, environment changes) in `cwd` with piped standard
// streams, in a kill-on-close job. "failed to spawn <program name>: <system text>",
// "missing stdio pipe after spawn".
Result<AcpAgentProcess> spawn_acp_agent(const EngineCommand& command, const std::string& program_name,
                                        const std::string& cwd);

// Kills the agent's process tree and waits (briefly) for its exit. Never fails.
runtime::Task<void> terminate_child(AcpAgentProcess& process);

using jsonrpc::RpcError;
using jsonrpc::RpcFailure;
using jsonrpc::RpcResult;

// The text of a failed request: "rpc:{code}:{method}: {message}" for the agent's error reply, else
// our own text.
std::string rpc_failure_text(const RpcFailure& failure);

struct AcpSession {
  AcpAgentProcess process;
  std::uint64_t next_id = 1;
};

// What a handler gets: every incoming message that is not a reply. A returned message is written
// to the agent before the next line is read.
using AgentMessageHandler = std::function<std::optional<Json>(const AcpIncoming& message)>;

// A handler that answers nothing (the setup requests of Grok, Kimi and MiniMax).
AgentMessageHandler ignore_all_handler();

// The Qoder handler: "session/update" params to `on_update`, every request to the generic answers.
AgentMessageHandler default_handler(std::function<void(const Json& params)> on_update, std::string workspace);

// One request and its reply's result; "session/prompt" also drains the trailing updates. Texts:
// "qoder turn cancelled", "{method} timed out", "{method} stdout error: {e}",
// "{method} ended: ACP stdout closed", "{method} emitted a line over 16 MiB without a newline; run
// terminated" and the write texts, or the agent's error reply.
runtime::Task<RpcResult<Json>> request_and_wait(AcpSession& session, std::string method, Json params,
                                                std::optional<std::chrono::milliseconds> limit,
                                                const std::atomic<bool>& cancelled,
                                                const AgentMessageHandler& handler,
                                                std::optional<std::string> session_id);
// The same with no time limit, for "session/prompt".
runtime::Task<RpcResult<Json>> run_prompt_turn(AcpSession& session, Json params,
                                               const std::atomic<bool>& cancelled,
                                               const AgentMessageHandler& handler, std::string session_id);

// Writes one encoded message under the input lock. "the ACP session's stdin is already closed",
// "failed to write ACP request: {e}".
runtime::Task<Result<void>> write_stdin_line(AcpSession& session, Json message);
runtime::Task<Result<void>> send_notification(AcpSession& session, std::string method, Json params);

// The same write, blocking (for the blocking pool): the answer path uses it through the registry.
Result<void> write_line_blocking(InputChannel& input, const Json& message);

// The wait constants.
inline constexpr std::chrono::milliseconds kWaitSlice{150};
inline constexpr std::chrono::milliseconds kQuietLimit{400};
inline constexpr std::chrono::milliseconds kDrain{2000};
inline constexpr std::chrono::milliseconds kCancelGrace{2000};

}  // namespace quilm::engine::acp

// The asynchronous side of the DSH host: one RPC, the readiness probe, the start of "dsh web" and
// the status record. Include only in .cpp files that use Asio.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/adapters/dsh/host.h"

namespace quilm::dsh_host {

// The failure of one RPC. `details` is null when the host gave none.
struct HostRpcError {
  std::string code;
  std::string message;
  Json details;
};

enum class ClientPurpose { rpc, token_exchange };
// Shared clients: 800 ms to connect, 3 s per request; loopback origins never use a proxy; the token
// exchange never follows redirects.
const http::Client& http_client_for(const std::string& origin, ClientPurpose purpose);

// POST {origin}/api/{method} with the request envelope. (HTTP status, body as JSON, null when the
// body is not JSON) or the transport's failure text.
runtime::Task<Result<std::pair<int, Json>>> post_rpc_envelope(Json payload, std::string origin,
                                                              std::string method);
runtime::Task<std::expected<Json, HostRpcError>> host_rpc_once(Json payload, std::string origin,
                                                               std::string method);
// The same, keeping only the error's message.
runtime::Task<Result<Json>> host_rpc(std::string origin, std::string method, Json payload);

struct DescribeOutcome {
  enum class Kind { ready, unauthorized, rejected, unreachable };
  Kind kind = Kind::unreachable;
  Json value;           // ready: the host's description (null when absent)
  std::string message;  // rejected / unreachable
};
runtime::Task<DescribeOutcome> describe_host(std::string origin);

struct ProbeAction {
  enum class Kind { ready, start, restart, refuse };
  Kind kind = Kind::start;
  std::string reason;  // refuse
};
ProbeAction classify_probe(const DescribeOutcome& outcome, bool managed_here);

// Makes sure a host answers at the configured origin: adopts one that answers, restarts ours when it
// misbehaves, or starts "dsh web" and trades its launch token for a cookie. The error texts are for
// the user.
runtime::Task<Result<void>> spawn_host(DshHostState& state, settings::AppSettings settings);

// The status record of the settings page; never fails.
runtime::Task<DshHostStatus> host_status(DshHostState& state, settings::AppSettings settings);

// Where a start attempt and its output readers meet: the origin and the token seen on the output.
struct LaunchTokenState {
  explicit LaunchTokenState(std::string o) : origin(std::move(o)) {}
  std::string origin;
  std::mutex mu;
  std::optional<std::string> token;
  std::atomic<bool> claimed{false};  // an exchange runs or has succeeded
  LaunchTimings timings;
};
runtime::Task<void> capture_launch_token(std::string line, std::shared_ptr<LaunchTokenState> state);
runtime::Task<void> exchange_launch_token(std::shared_ptr<LaunchTokenState> state);

}  // namespace quilm::dsh_host

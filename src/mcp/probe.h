// What a probe of an MCP entry would run, shown before anything runs, with a fingerprint of the
// whole definition: an entry from a file inside the workspace (a cloned repository's) is started
// only with the fingerprint of the plan the user confirmed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "mcp/records.h"
#include "settings/fwd.h"

namespace quilm::mcp {

struct McpProbeRequest {
  std::string entryId;
  std::optional<std::string> workspace;
  std::optional<std::string> planFingerprint;
};
QUILM_JSON_RECORD(McpProbeRequest);

struct McpProbePlan {
  std::string kind;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::string> env_keys;
  std::optional<std::string> url;  // masked
  std::vector<std::string> header_keys;
  std::string fingerprint;
};
Json to_json(const McpProbePlan& p);

McpResult<Json> mcp_probe_plan(db::Db& db, McpProbeRequest request);

// What one probe found. Every failed or needs-auth result starts from `failed()`, so it never
// carries tools, a server name or a protocol version.
struct McpProbeResult {
  std::string status = "failed";  // "connected", "failed", "needs_auth"
  std::optional<std::string> message;
  std::vector<std::string> tools;  // at most kMaxToolNames
  std::uint64_t tool_count = 0;
  std::optional<std::string> server_name;
  std::optional<std::string> protocol_version;
  std::uint64_t elapsed_ms = 0;

  static McpProbeResult failed() { return {}; }
};
Json to_json(const McpProbeResult& r);

// The bounds of one probe; tests shorten them.
struct ProbeLimits {
  std::chrono::milliseconds handshake{std::chrono::seconds(25)};     // stdio: the whole handshake
  std::chrono::milliseconds http_request{std::chrono::seconds(12)};  // each HTTP request, body included
  std::size_t max_line_bytes = 16u << 20;
  int lines_per_reply = 200;
};

// Runs the entry as configured and reports what the handshake gave. An error only from the
// workspace, the lookup and the confirmation; nothing is started before those pass.
McpResult<Json> mcp_probe(db::Db& db, McpProbeRequest request);
McpResult<Json> mcp_probe_with(db::Db& db, McpProbeRequest request, const ProbeLimits& limits);

namespace probe {

McpProbePlan build_plan(const McpServerDefinition& d);
std::string plan_fingerprint(const McpServerDefinition& d);
// Workspace-file definitions pass only with their current fingerprint: conflict "workspace MCP
// config changed since it was confirmed; confirm it again".
McpResult<void> check_confirmation(const McpServerDefinition& d,
                                   const std::optional<std::string>& fingerprint);

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "quilm";
inline constexpr std::size_t kMaxToolNames = 40;

McpProbeResult failed_result(std::string message);

Json initialize_request();
Json jsonrpc_notification(std::string_view method);
Json tools_list_request();

// The reply with `id` in an HTTP body (bare JSON, or "data:" lines).
std::optional<Json> parse_sse_payload(std::string_view body, std::int64_t id);
// The reply's "result" (null when absent), or the text of its "error".
std::expected<Json, std::string> response_result(const Json& reply);
// "{message}（code {code}）", or the message alone without an integer code.
std::string error_message(const Json& error);
// What a failed request without a response shows: its kind's words, else the client's text.
std::string describe_http_error(const http::Error& error);
bool is_loopback_url(std::string_view url);
// A connected result from the initialize result and the tool-list result (null when none).
McpProbeResult read_initialize_result(const Json& initialize, const Json& tools);

// The POST of one message to a streamable-HTTP server: Accept, the JSON body, the definition's
// headers (placeholders expanded unless the definition comes from a workspace file), the session.
http::Request build_streamable_http_post(std::string url, const McpServerDefinition& d,
                                         const std::optional<std::string>& session_id, const Json& body);

// One line per call from a child's output, without its "\n". A line longer than the limit is
// dropped as it arrives and handed out as an empty line (counted); a last line without "\n" is
// handed out at the end.
class LineReader {
 public:
  enum class Kind { line, eof, timeout, error };
  struct Outcome {
    Kind kind = Kind::line;
    std::string text;  // the line, or the error text
  };
  LineReader(int fd, std::size_t max_line_bytes, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), max_(max_line_bytes), deadline_(deadline) {}
  Outcome next();
  std::size_t discarded() const { return discarded_; }
  std::size_t max_line_bytes() const { return max_; }

 private:
  int fd_;
  std::size_t max_;
  std::chrono::steady_clock::time_point deadline_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool dropping_ = false;    // inside an overlong line
  bool eof_ = false;
  std::size_t discarded_ = 0;
};
// "" when no line was dropped, else "（有 {n} 行输出超过 {MiB} MiB 上限，已被丢弃）".
std::string format_count_mib(const LineReader& reader);

// The stdio and HTTP probes of one definition (elapsed time not yet set).
McpProbeResult probe_stdio(const McpServerDefinition& d, const ProbeLimits& limits);
McpProbeResult probe_http(const McpServerDefinition& d, const ProbeLimits& limits);
// Either, by the definition's kind, with the elapsed time set.
McpProbeResult probe_definition(const McpServerDefinition& d, const ProbeLimits& limits);

}  // namespace probe

}  // namespace quilm::mcp

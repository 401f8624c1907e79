// The OpenCode server: adopting the one that already answers on the well-known port, or starting
// our own "opencode serve" on a free loopback port and waiting until it reports itself healthy; and
// the two small HTTP operations used against it (the health probe and a JSON POST).
//
// The blocking forms run curl and the waits on the calling thread (blocking pool only); the task
// forms hand them to the blocking pool. Include only in .cpp files that use Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime_asio.h"
#include "engine/adapters/opencode/opencode.h"

namespace quilm::engine::opencode_server {

inline constexpr std::chrono::milliseconds kHealthTimeout = std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kPostTimeout = std::chrono::seconds(10);
// The longest error body kept in a failed POST's text, in characters.
inline constexpr std::size_t kErrorBodyChars = 200;

// One request to the server (loopback: never through a proxy, no redirects); zero means no time
// limit. A request to a server we started carries its password.
Result<http::Response> send_request_blocking(const http::Request& req, std::chrono::milliseconds timeout);
// Adds "Authorization: Basic" of "opencode:<password>" when the request goes to a server we
// started; a request to any other address is left as it is.
void add_authorization(http::Request& req);

// "http://127.0.0.1:<port>".
std::string loopback_address(std::uint16_t port);

// The base address of the server in use: the cached one; else, under the start lock, the one a
// healthy server on `known_port` answers at (adopted, never stopped by us); else a server started
// from `program` on a free port once it is healthy. Its error texts are the user's.
Result<std::string> ensure_server_blocking(OpencodeServerState& state, std::string_view program,
                                           std::uint16_t known_port, const StartTimings& timings = {});
runtime::Task<Result<std::string>> ensure_server(std::shared_ptr<OpencodeServerState> state,
                                                 std::string program, std::uint16_t known_port,
                                                 StartTimings timings = {});

// The port of a server the user runs: the settings' "opencodePort" when it is a whole number from
// 1 to 65535, else kKnownPort. Reads settings.json (blocking).
std::uint16_t known_port_setting();
std::uint16_t known_port_of(const Json& extra_settings);

// GET "<base>/global/health" within 3 seconds: true exactly when the body is a JSON object whose
// "healthy" is the boolean true (the status is not looked at). Never fails.
bool health_check_blocking(const std::string& base_url);
runtime::Task<bool> health_check(std::string base_url);

// POST "<base><path>?directory=<directory>" within 10 seconds, with the body as JSON when given
// and no body (nor a JSON content type) otherwise. Success for 200 to 299; a transport failure
// gives its text; another status gives "opencode <path> 失败（<code reason>）: <first 200
// characters of the trimmed body>".
Result<void> post_json_blocking(const std::string& base_url, const std::string& path,
                                const std::string& directory, const std::optional<Json>& body);
runtime::Task<Result<void>> post_json(std::string base_url, std::string path, std::string directory,
                                      std::optional<Json> body);

// "<base><path>?directory=<percent-encoded directory>".
std::string request_url(std::string_view base_url, std::string_view path, std::string_view directory);
// "404 Not Found" (the code alone when the reason phrase is unknown).
std::string status_text(int status);

}  // namespace quilm::engine::opencode_server

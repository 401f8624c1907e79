// Reading one request line of the IPC socket into its parts, apart from the socket itself so that
// it can be tested and fuzzed on its own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quilm::host {

struct Request {
  nlohmann::ordered_json id;  // null when the line names none
  // Exactly one of the two is set for a request that can be delivered.
  std::optional<std::string> cmd;
  std::optional<std::string> host;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();  // a null "args" reads as {}
  std::string window = "main";
};

// The parts of one line, or the error that answers it, with the id when the line was an object:
// "invalid request: expected one JSON object per line", "invalid request: the request nests
// deeper than 127 levels" (our parser's limit, which every file reader shares; it never recurses
// past it), "invalid request: missing \"cmd\"".
struct RequestError {
  nlohmann::ordered_json id;
  std::string text;
};
std::expected<Request, RequestError> read_request(std::string_view line);

}  // namespace quilm::host

#include "platform/host/ipc_request.h"

#include "core/json.h"

namespace quilm::host {

std::expected<Request, RequestError> read_request(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) {
    if (parsed.error().starts_with("recursion limit exceeded"))
      return std::unexpected(RequestError{nullptr, "invalid request: the request nests deeper than " +
                                                       std::to_string(json::kMaxDepth) + " levels"});
    return std::unexpected(RequestError{nullptr, "invalid request: expected one JSON object per line"});
  }
  Json& msg = *parsed;
  if (!msg.is_object())
    return std::unexpected(RequestError{nullptr, "invalid request: expected one JSON object per line"});
  Request r;
  if (auto id = msg.find("id"); id != msg.end()) r.id = std::move(*id);
  auto cmd = msg.find("cmd");
  auto host_name = msg.find("host");
  if (cmd != msg.end() && cmd->is_string()) {
    r.cmd = cmd->get<std::string>();
    if (auto w = msg.find("window"); w != msg.end() && w->is_string()) r.window = w->get<std::string>();
  } else if (host_name != msg.end() && host_name->is_string()) {
    r.host = host_name->get<std::string>();
  } else {
    return std::unexpected(RequestError{std::move(r.id), "invalid request: missing \"cmd\""});
  }
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) r.args = std::move(*a);
  return r;
}

}  // namespace quilm::host

// The plain HTTP content of the web access server: local files the front end shows ("/file"),
// plugin assets ("/plugin-asset/{token}/…") and the built front end (every other path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
#include "core/unique_fd.h"
#include "web/http.h"
#include "web/server.h"

namespace quilm::web {

inline constexpr uint64_t kMaxFileBytes = 64ull << 20;

std::string_view mime_for_path(std::string_view path);

// A local file that may leave the machine: opened once, checked on what was opened.
struct ResolvedFile {
  UniqueFd fd;
  uint64_t size = 0;
  std::string content_type;
  std::string real_path;
};
std::optional<ResolvedFile> resolve_file_request(std::string_view requested);

runtime::Task<Response> file_get(const WebRouterState& state, Request request);
runtime::Task<Response> plugin_asset_get(const WebRouterState& state, Request request);
runtime::Task<Response> frontend_fallback(const WebRouterState& state, Request request);
std::optional<FrontendAsset> frontend_asset(const WebRouterState& state, std::string_view path);

}  // namespace quilm::web

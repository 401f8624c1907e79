/*
 * Serves content from the disk, the plugin folders and the front end's store, with
 * authorize_request awaited before any of it is touched. A verdict that does not pass brings its
 * own page, which is returned as it is. The file and plugin handlers then check the access token
 * too, and do their blocking work off the coroutine's thread. For a file, the descriptor that was
 * checked travels inside the Response, and the server sends from that same descriptor.
 */
#include "web/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>

#include "core/mime.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "plugins/asset_protocol.h"
#include "plugins/registry.h"
#include "web/dispatch/policy.h"
#include "web/gate.h"

namespace quilm::web {
namespace {

Response file_response(int status) { return empty_response(status); }

}  // namespace

std::string_view mime_for_path(std::string_view path) { return mime::asset_type_for_path(path); }

std::optional<ResolvedFile> resolve_file_request(std::string_view requested) {
  // open() takes a C string and would stop at an embedded NUL, so the path opened would differ
  // from the one requested.
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return std::nullopt;
  // Opened once, and every check is made on what was opened: a path checked and then opened anew
  // could be swapped for a link in between. Non-blocking, so a FIFO cannot hold the request.
  const std::string path(requested);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // A directory also opens with O_RDONLY, so the type has to be checked here; FIFOs and devices
  // are turned away too.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return std::nullopt;
  // Room for the 14 characters of the prefix, up to 10 digits and the final NUL: 25 bytes at most.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
  char real[PATH_MAX];
  const ssize_t n = ::readlink(link, real, sizeof real);
  // readlink cuts a long path without an error and adds no NUL. A completely filled buffer may
  // therefore be a cut path and counts as failure; otherwise `n` gives the length.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof real) return std::nullopt;
  const std::string_view real_path(real, static_cast<size_t>(n));
  if (!dispatch::servable_file(real_path, st)) return std::nullopt;
  ResolvedFile out;
  out.fd = std::move(fd);
  out.size = static_cast<uint64_t>(st.st_size);
  out.real_path = std::string(real_path);
  // The type of the file actually reached (through links) decides.
  out.content_type = std::string(mime_for_path(text::from_utf8_lossy(out.real_path)));
  return out;
}

runtime::Task<Response> file_get(const WebRouterState& state, Request request) {
  auto params = parse_form(request.query.value_or(""));
  // One flag covers both parameters: "path=a&path=b" and a doubled token each end in 400, so there
  // is never a choice between two values.
  bool repeated = false;
  auto path = single_param(params, "path", repeated);
  auto token = single_param(params, "token", repeated);
  if (!path || repeated) co_return file_response(400);
  Verdict v = co_await authorize_request(*state.app, request.headers, request.peer);
  if (!v.pass) co_return std::move(v.page);
  if (!token_ok(request.headers, request.peer, token.value_or(""), *state.token))
    co_return file_response(403);
  auto file = co_await runtime::on_blocking(resolve_file_request, *path);
  // A missing file, one over the size limit and one the policy refuses all give the same 404.
  if (!file) co_return file_response(404);
  Response r;
  r.headers.emplace_back("content-type", file->content_type);
  // A page of the home (a cloned repository, a download) must never run as a document of this
  // origin: its script could read the token or ride a relayed cookie into "/ws".
  r.headers.emplace_back("x-content-type-options", "nosniff");
  // The sandbox directive turns off scripts and gives the document an opaque origin. HTML is
  // matched by prefix because a charset may follow the type.
  if (file->content_type.starts_with("text/html") || file->content_type == "image/svg+xml")
    r.headers.emplace_back("content-security-policy", "sandbox");
  // The descriptor moves into the shared body and stays open until the answer is sent. The length
  // was taken at fstat and becomes the Content-Length, so the server drops the connection if the
  // file shrinks meanwhile.
  auto body = std::make_shared<host::SchemeFileBody>();
  body->fd = std::move(file->fd);
  body->length = file->size;
  r.file = std::move(body);
  co_return r;
}

runtime::Task<Response> plugin_asset_get(const WebRouterState& state, Request request) {
  Verdict v = co_await authorize_request(*state.app, request.headers, request.peer);
  if (!v.pass) co_return std::move(v.page);
  constexpr std::string_view kPrefix = "/plugin-asset/";
  std::string_view path = request.path;
  if (!path.starts_with(kPrefix)) co_return plugins::asset_protocol::error_response(400);
  std::string_view rest = path.substr(kPrefix.size());
  // For "/plugin-asset/T/demo/a.png" the token is "T", the asset path "/demo/a.png" and the prefix
  // "/plugin-asset/T". Without a slash after the token there is no asset path, hence the 400.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) co_return plugins::asset_protocol::error_response(400);
  const std::string first(rest.substr(0, slash));
  const std::string asset_path = "/" + std::string(rest.substr(slash + 1));
  if (!token_ok(request.headers, request.peer, first, *state.token))
    co_return plugins::asset_protocol::error_response(403);
  const std::string prefix = std::string(kPrefix) + first;
  // The job runs on another thread, so it captures its own copies and no views into the request.
  auto job = [method = request.method, asset_path, query = request.query, prefix] {
    return plugins::asset_protocol::handle_request(method, asset_path, query, prefix,
                                                   plugins::registry_path(), plugins::plugins_dir());
  };
  co_return co_await runtime::on_blocking(std::move(job));
}

// Refuses a path with a ".." segment anywhere: "a/../b" gives none, while "a/..b" goes on to the
// store. The store is asked without a leading slash, which the caller strips.
std::optional<FrontendAsset> frontend_asset(const WebRouterState& state, std::string_view path) {
  for (std::string_view rest = path;;) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  const auto& services = state.app->services;
  if (!services || !services->frontend) return std::nullopt;
  return services->frontend(path);
}

runtime::Task<Response> frontend_fallback(const WebRouterState& state, Request request) {
  Verdict v = co_await authorize_request(*state.app, request.headers, request.peer);
  if (!v.pass) co_return std::move(v.page);
  std::string_view path = request.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto asset = frontend_asset(state, path);
  // An unknown path gets the index page, so an address that only the front end itself understands
  // still loads it. Only when the index is absent too does the 503 below follow.
  if (!asset) asset = frontend_asset(state, "index.html");
  Response r;
  if (!asset) {
    r.status = 503;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    r.body = "frontend not built — run `pnpm build` first";
    co_return r;
  }
  r.headers.emplace_back("content-type", std::move(asset->content_type));
  r.shared = std::move(asset->bytes);  // sent from the store's copy, never copied per request
  co_return r;
}

}  // namespace quilm::web

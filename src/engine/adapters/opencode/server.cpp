// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/opencode/server.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/env.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/random_token.h"
#include "core/text.h"
#include "engine/adapters/opencode/helpers.h"
#include "engine/registry.h"
#include "engine/resolve.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace quilm::engine::opencode_server {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a character of several bytes becomes several escapes. The slash is
// escaped too: "/a b" becomes "%2Fa%20b". The unsigned loop variable keeps bytes above 127 from
// being formatted as negative numbers.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Returns a copy, so the caller can use the address after the lock is released.
std::optional<std::string> cached(OpencodeServerState& state) {
  std::lock_guard lk(state.base_url_mu);
  return state.base_url;
}

// The passwords of the servers we started, by origin: every request to such a server carries it,
// including the answer routes, which keep only the origin.
struct PasswordTable {
  std::mutex mu;
  // Read and written only with `mu` held.
  std::map<std::string, std::string> by_origin;
};
PasswordTable& passwords() {
  // Built on first use and shared by the whole process, so a request finds its password without
  // access to the server state.
  static PasswordTable table;
  return table;
}

void remember_password(const std::string& origin, const std::string& password) {
  std::lock_guard lk(passwords().mu);
  passwords().by_origin[origin] = password;
}
void forget_password(const std::string& origin) {
  std::lock_guard lk(passwords().mu);
  passwords().by_origin.erase(origin);
}

// A server we started that has exited is forgotten (address, child, group, password), so that the
// next run starts a new one instead of failing against a dead port. An adopted server is the
// user's and is used as it is.
void forget_exited_server(OpencodeServerState& state) {
  std::lock_guard child_lk(state.child_mu);
  // The child is set only for a server we started; with an adopted one, or none, there is nothing
  // to forget.
  if (!state.child) return;
  Result<std::optional<platform::ExitStatus>> exited = state.child->try_wait();
  // Only a clear "still running" keeps the server. A failed query is handled like an exit.
  if (exited && !*exited) return;
  std::optional<std::string> url;
  {
    // Taken while child_mu is held, as job_mu is below. Code that needs several of these locks at
    // once must take child_mu first, or two threads could block each other.
    std::lock_guard lk(state.base_url_mu);
    url = std::exchange(state.base_url, std::nullopt);
  }
  if (url) forget_password(*url);
  state.child.reset();
  state.password.reset();
  std::lock_guard lk(state.job_mu);
  state.job.reset();
  log::line("opencode", "our opencode serve has exited; the next run starts a new one");
}

// Ends a server that never became usable: the kill of its tree, then the child itself, then its
// group (which takes whatever escaped the tree kill).
void end_failed_start(platform::Child& child, std::optional<JobHandle>& job, bool kill_tree) {
  // The caller passes false for a child that has already exited, because the system may have given
  // its process number to another program. The pid test keeps a negative value from wrapping when
  // it is cast to unsigned.
  if (kill_tree && child.pid() > 0) registry::kill_process_tree(static_cast<std::uint32_t>(child.pid()));
  (void)child.kill();
  job.reset();
}

}  // namespace

void add_authorization(http::Request& req) {
  std::lock_guard lk(passwords().mu);
  for (const auto& [origin, password] : passwords().by_origin) {
    if (req.url.size() > origin.size() && req.url.starts_with(origin) &&
        (req.url[origin.size()] == '/' || req.url[origin.size()] == '?')) {
      req.headers.emplace_back("Authorization", "Basic " + ids::base64_encode("opencode:" + password));
      return;
    }
  }
}

Result<http::Response> send_request_blocking(const http::Request& given, std::chrono::milliseconds timeout) {
  http::Request req = given;
  add_authorization(req);
  http::ClientOptions o;
  o.timeout = timeout;
  // Connecting may not take longer than the whole request is allowed. A timeout of zero leaves the
  // client's default connect limit in place.
  if (timeout.count() > 0)
    o.connect_timeout = std::min<std::chrono::milliseconds>(timeout, o.connect_timeout);
  // A redirect comes back as an ordinary response, so the password is not carried on to another
  // address; post_json_blocking then reports it as a failure.
  o.follow_redirects = false;
  return http::Client(std::move(o)).send(req);
}

// Any value that is not an integer from 1 to 65535 gives the default port. The number is read as
// 64 bits and checked before it is narrowed, since 70000 would otherwise turn into port 4464.
std::uint16_t known_port_of(const Json& extra) {
  if (!extra.is_object()) return kKnownPort;
  auto it = extra.find("opencodePort");
  if (it == extra.end() || !it->is_number_integer()) return kKnownPort;
  const auto port = it->get<std::int64_t>();
  return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : kKnownPort;
}

// Reads the settings anew at each call; when they cannot be loaded, the default port is used.
std::uint16_t known_port_setting() {
  Result<settings::AppSettings> s = settings::load_settings();
  return s ? known_port_of(s->extra) : kKnownPort;
}

std::string loopback_address(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// Only the directory is encoded. The path is inserted as given and must not have a query of its
// own, because "?" is added after it.
std::string request_url(std::string_view base_url, std::string_view path, std::string_view directory) {
  return fmt::format("{}{}?directory={}", base_url, path, percent_encode(directory));
}

std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The body decides: only an object whose "healthy" is the boolean true counts. Another program
// that happens to answer on the port is therefore not taken for OpenCode.
bool health_check_blocking(const std::string& base_url) {
  http::Request req;
  req.url = base_url + "/global/health";
  Result<http::Response> resp = send_request_blocking(req, kHealthTimeout);
  if (!resp) return false;
  Result<Json> body = json::parse(resp->body);
  if (!body || !body->is_object()) return false;
  auto it = body->find("healthy");
  return it != body->end() && it->is_boolean() && it->get<bool>();
}

// Takes the address by value because the coroutine can outlive the caller's string while the
// blocking call runs.
runtime::Task<bool> health_check(std::string base_url) {
  co_return co_await runtime::on_blocking(health_check_blocking, std::move(base_url));
}

Result<void> post_json_blocking(const std::string& base_url, const std::string& path,
                                const std::string& directory, const std::optional<Json>& body) {
  http::Request req;
  req.method = "POST";
  req.url = request_url(base_url, path, directory);
  // Without a body, neither content nor a Content-Type header is set, which differs from sending
  // an empty JSON object.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::dump(*body);
  }
  Result<http::Response> resp = send_request_blocking(req, kPostTimeout);
  if (!resp) return fail(std::move(resp).error());
  if (resp->status >= 200 && resp->status <= 299) return {};
  // Invalid bytes are replaced before the text is trimmed and cut, so the shortened error message
  // is valid text.
  const std::string text = text::from_utf8_lossy(resp->body);
  return fail(fmt::format("opencode {} 失败（{}）: {}", path, status_text(resp->status),
                          opencode_session::first_chars(text::trim(text), kErrorBodyChars)));
}

runtime::Task<Result<void>> post_json(std::string base_url, std::string path, std::string directory,
                                      std::optional<Json> body) {
  co_return co_await runtime::on_blocking(post_json_blocking, std::move(base_url), std::move(path),
                                          std::move(directory), std::move(body));
}

// Gives the address of a usable server: the remembered one, else one answering on the known port,
// else a newly started one. It blocks while it probes and waits, so coroutines go through
// ensure_server.
Result<std::string> ensure_server_blocking(OpencodeServerState& state, std::string_view program,
                                           std::uint16_t known_port, const StartTimings& timings) {
  forget_exited_server(state);
  if (auto url = cached(state)) return *url;
  // Held until the start has succeeded or failed, so callers arriving together start one server.
  // Those that waited repeat both checks, because the first may have stored an address in the
  // meantime.
  std::lock_guard start(state.start_lock);
  forget_exited_server(state);
  if (auto url = cached(state)) return *url;

  // A server the user runs already: used as it is, and never stopped by us.
  const std::string known = loopback_address(known_port);
  if (health_check_blocking(known)) {
    std::lock_guard lk(state.base_url_mu);
    // No child is stored with this address, which is how forget_exited_server knows to leave it
    // alone.
    state.base_url = known;
    return known;
  }

  const std::string path = resolve::resolve_command_name(program);
  const std::uint16_t port = QTRY(opencode_session::free_port());
  const std::string base_url = loopback_address(port);
  resolve::Command command = resolve::command_for_program(path);
  platform::SpawnOptions opts;
  opts.argv.push_back(command.program);
  // The resolved command may bring arguments of its own; they must stay ahead of "serve" and its
  // options.
  for (std::string& a : command.args) opts.argv.push_back(std::move(a));
  for (const char* a : {"serve", "--hostname", "127.0.0.1", "--port"}) opts.argv.emplace_back(a);
  opts.argv.push_back(std::to_string(port));
  std::map<std::string, std::string> vars = env::snapshot();
  vars["PATH"] = resolve::default_child_path();
  // Without a password any local process (or a web page through DNS rebinding) could drive the
  // sessions, whose permission asks we answer ourselves. In the environment only: never argv.
  const std::string password = random_hex_token(32);
  vars["OPENCODE_SERVER_PASSWORD"] = password;
  opts.env = std::move(vars);
  // Nothing here reads the server's output, and an unread pipe could fill up and stall it.
  opts.in = platform::Stdio::null();
  opts.out = platform::Stdio::null();
  opts.err = platform::Stdio::null();
  auto spawned = platform::spawn(opts);
  if (!spawned)
    return fail(fmt::format("无法启动 opencode serve（{}）：{}。请确认已安装 opencode。", path,
                            spawned.error().reason));
  platform::Child child = std::move(*spawned);
  std::optional<JobHandle> job = attach_kill_on_close_job(child);

  // Must come before the first health check, which finds the password in the table by the server's
  // origin. Each failure below removes it again through start_failed.
  remember_password(base_url, password);
  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  auto start_failed = [&](std::string text) {
    forget_password(base_url);
    return fail(std::move(text));
  };
  for (;;) {
    // Health is tested before exit and deadline, so there is at least one probe, and a server that
    // becomes ready in the last round is still accepted.
    if (health_check_blocking(base_url)) {
      {
        std::lock_guard lk(state.child_mu);
        // From here the state owns the child. The address is stored last, since callers that find
        // it in the quick check above take it as ready to use. The locks are taken one after
        // another, never nested.
        state.child = std::make_shared<platform::Child>(std::move(child));
        state.password = password;
      }
      {
        std::lock_guard lk(state.job_mu);
        state.job = job.value_or(nullptr);
      }
      std::lock_guard lk(state.base_url_mu);
      state.base_url = base_url;
      log::line("opencode", fmt::format("started opencode serve on {}", base_url));
      return base_url;
    }
    Result<std::optional<platform::ExitStatus>> exited = child.try_wait();
    if (!exited) {
      end_failed_start(child, job, true);
      return start_failed(fmt::format("opencode serve 状态异常:{}", exited.error()));
    }
    if (*exited) {
      // The process is already gone, so the tree kill is left out; the rest of its group is still
      // ended.
      end_failed_start(child, job, false);
      return start_failed(
          fmt::format("opencode serve 启动后立即退出（{}）。请检查 opencode 安装。", (*exited)->text()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      end_failed_start(child, job, true);
      return start_failed(
          fmt::format("opencode serve 启动超时({}s 未通过健康检查)",
                      std::chrono::duration_cast<std::chrono::seconds>(timings.deadline).count()));
    }
    std::this_thread::sleep_for(timings.probe_interval);
  }
}

runtime::Task<Result<std::string>> ensure_server(std::shared_ptr<OpencodeServerState> state,
                                                 std::string program, std::uint16_t known_port,
                                                 StartTimings timings) {
  // The job owns a share of the state, so the state stays alive until the blocking start has
  // finished, whatever happens to the caller's own pointer.
  auto job = [state = std::move(state), program = std::move(program), known_port, timings] {
    return ensure_server_blocking(*state, program, known_port, timings);
  };
  co_return co_await runtime::on_blocking(std::move(job));
}

}  // namespace quilm::engine::opencode_server

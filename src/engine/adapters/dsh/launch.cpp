// Starting "dsh web", trading its launch token for a cookie, and the managed host's life.
#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>

#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/registry.h"
#include "engine/resolve.h"
#include "engine/shared_child.h"
#include "engine/stream/tail.h"
#include "platform/process_asio.h"
#include "settings/settings.h"

namespace quilm::dsh_host {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- the start lock: held across the waits of one start attempt ----

struct SpawnLock {
  struct Waiter {
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
  };
  std::mutex mu;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  void release() {
    std::lock_guard lk(mu);
    if (waiters.empty()) {
      held = false;
      return;
    }
    auto w = waiters.front();
    waiters.pop_front();
    w->granted = true;  // ownership passes straight to the first waiter
    asio::post(w->timer->get_executor(), [t = w->timer] { t->cancel(); });
  }
};

namespace {

class SpawnLockHold {
 public:
  explicit SpawnLockHold(SpawnLock* l) : l_(l) {}
  SpawnLockHold(SpawnLockHold&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  SpawnLockHold& operator=(SpawnLockHold&&) = delete;
  ~SpawnLockHold() {
    if (l_) l_->release();
  }

 private:
  SpawnLock* l_;
};

runtime::Task<SpawnLockHold> acquire(SpawnLock& l) {
  std::shared_ptr<SpawnLock::Waiter> w;
  {
    std::lock_guard lk(l.mu);
    if (!l.held) {
      l.held = true;
      co_return SpawnLockHold(&l);
    }
    w = std::make_shared<SpawnLock::Waiter>();
    w->timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
    l.waiters.push_back(w);
  }
  boost::system::error_code ec;
  co_await w->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lk(l.mu);
    if (w->granted) co_return SpawnLockHold(&l);
    std::erase(l.waiters, w);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

DshHostState::DshHostState() : spawn_lock(std::make_unique<SpawnLock>()) {}
DshHostState::~DshHostState() = default;

// ---- the managed host ----

void discard(ManagedHost host) {
  forget_spawned_origin(host.origin);
  if (host.child.pid() > 0) (void)platform::tree_kill(host.child.pid());
  (void)host.child.kill();
  // Dropping the child and the job ends whatever is left of the tree.
}

void reap_exited_host(DshHostState& state) {
  std::optional<ManagedHost> gone;
  {
    std::lock_guard lk(state.managed_mu);
    if (!state.managed) return;
    auto st = state.managed->child.try_wait();
    if (st && !*st) return;  // still running
    gone = std::move(state.managed);
    state.managed.reset();
  }
  discard(std::move(*gone));
}

bool stop_managed_host(DshHostState& state) {
  std::optional<ManagedHost> host;
  {
    std::lock_guard lk(state.managed_mu);
    host = std::move(state.managed);
    state.managed.reset();
  }
  if (!host) return false;
  discard(std::move(*host));
  return true;
}

std::optional<std::string> managed_host_origin(DshHostState& state) {
  std::lock_guard lk(state.managed_mu);
  if (!state.managed) return std::nullopt;
  return state.managed->origin;
}

std::optional<pid_t> managed_host_pid(DshHostState& state) {
  std::lock_guard lk(state.managed_mu);
  if (!state.managed) return std::nullopt;
  return state.managed->child.pid();
}

// ---- program and probe ----

std::string resolve_dsh_binary(const settings::AppSettings& s) {
  if (auto o = engine::registry::bin_setting_key(s.extra, "dsh"); o && !text::trim(*o).empty()) {
    auto valid = settings::validate_binary_path(*o);
    if (valid) return engine::resolve::resolve_command_name(valid->string());
    log::info("dsh", "ignoring invalid dsh bin override: {}", valid.error());
  }
  return engine::resolve::resolve_command_name("dsh");
}

ProbeAction classify_probe(const DescribeOutcome& o, bool managed_here) {
  using K = DescribeOutcome::Kind;
  if (o.kind == K::ready) return {ProbeAction::Kind::ready, {}};
  if (managed_here) return {ProbeAction::Kind::restart, {}};
  if (o.kind == K::unreachable) return {ProbeAction::Kind::start, {}};
  if (o.kind == K::unauthorized) return {ProbeAction::Kind::refuse, "HTTP 401"};
  return {ProbeAction::Kind::refuse, o.message};
}

std::string port_in_use_message(std::uint16_t port, std::string_view reason) {
  return fmt::format(
      "端口 {} 已被其他程序占用（{}）。Velamor 只会结束自己启动的 dsh web，不会关闭其他程序；"
      "请先关闭占用该端口的程序，或在设置里改用其他端口。",
      port, reason);
}

// ---- output and launch token ----

void HostOutput::append(std::string_view t) {
  std::lock_guard lk(mu_);
  text_.append(t);
  if (text_.size() > kCap) text_ = std::string(text::tail_at_char_boundary(text_, kCap));
}

std::string HostOutput::snapshot() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::optional<std::string> find_launch_token(std::string_view t) {
  constexpr std::string_view key = "token=";
  for (size_t at = t.find(key); at != std::string_view::npos; at = t.find(key, at + 1)) {
    if (at != 0 && t[at - 1] != '?' && t[at - 1] != '&') continue;
    size_t end = at + key.size();
    while (end < t.size()) {
      const char c = t[end];
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) break;
      ++end;
    }
    if (end > at + key.size()) return std::string(t.substr(at + key.size(), end - at - key.size()));
  }
  return std::nullopt;
}

std::string redact_launch_token(std::string_view line) {
  if (find_launch_token(line)) return "=== [redacted] launch token line ===\n";
  return std::string(line);
}

namespace {

// One attempt of the exchange: GET {origin}/?token={token} must answer 303 with a cookie.
std::optional<std::string> exchange_once(const std::string& origin, const std::string& token) {
  const http::Client& client = http_client_for(origin, ClientPurpose::token_exchange);
  auto resp = client.get(fmt::format("{}/?token={}", origin, token));
  if (!resp || resp->status != 303) return std::nullopt;
  auto set_cookie = resp->header("Set-Cookie");
  if (!set_cookie) return std::nullopt;
  std::string_view v = *set_cookie;
  v = text::trim(v.substr(0, v.find(';')));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

runtime::Task<void> exchange_launch_token(std::shared_ptr<LaunchTokenState> st) {
  std::optional<std::string> token;
  {
    std::lock_guard lk(st->mu);
    token = st->token;
  }
  if (!token) {
    st->claimed = false;
    co_return;
  }
  for (int i = 0; i < st->timings.exchange_attempts; ++i) {
    auto cookie = co_await runtime::on_blocking([&] { return exchange_once(st->origin, *token); });
    if (cookie) {
      HostCredentials c{std::move(*cookie), *token};
      co_await runtime::on_blocking([&] { save_credentials(st->origin, c); });
      co_return;  // claimed stays set: later token lines of this process are ignored
    }
    co_await runtime::sleep_for(st->timings.exchange_retry);
  }
  log::line("dsh", "launch token exchange failed; keeping probe-driven fallback");
  st->claimed = false;
}

// The token is stored before the claim is tried: the wait loop may hold the claim for a moment
// (it found no token yet and is about to let go), and a token line dropped then would never be
// exchanged. With the token stored, the loop's next unauthorized probe exchanges it.
runtime::Task<void> capture_launch_token(std::string line, std::shared_ptr<LaunchTokenState> st) {
  auto token = find_launch_token(line);
  if (!token) co_return;
  {
    std::lock_guard lk(st->mu);
    st->token = std::move(token);
  }
  if (st->claimed.exchange(true)) co_return;
  co_await exchange_launch_token(st);
}

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Drains one output stream of the host line by line: each line (redacted) goes to the log and the
// captured output, and the unredacted line to the token capture. A line that grows past 64 KiB
// without a break is handled as a line of its own so the pipe keeps draining.
runtime::Task<void> pump_host_output(platform::PipeStream stream, std::shared_ptr<HostOutput> output,
                                     std::shared_ptr<LaunchTokenState> token, std::shared_ptr<HostLog> log,
                                     std::shared_ptr<std::atomic<int>> finished) {
  std::string pending;
  std::array<char, 8192> buf{};
  auto handle = [&](std::string raw) -> runtime::Task<void> {
    std::string line = text::from_utf8_lossy(raw);
    std::string shown = redact_launch_token(line);
    if (log) write_host_log(*log, shown);
    output->append(shown);
    if (token) co_await capture_launch_token(std::move(line), token);
  };
  for (;;) {
    boost::system::error_code ec;
    size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) pending.append(buf.data(), n);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string one = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      co_await handle(std::move(one));
    }
    if (pending.size() > kMaxLine) co_await handle(std::exchange(pending, {}));
    if (ec) break;
  }
  if (!pending.empty()) co_await handle(std::move(pending));
  ++*finished;
}

std::string exit_text(const platform::ExitStatus& s) {
  if (s.code) {
    const auto code = static_cast<std::uint32_t>(*s.code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", *s.code);
  }
  return s.text();
}

// "dsh web" on the endpoint's host and port, its output piped to us and no input.
platform::SpawnOptions dsh_web_options(const std::string& program, const DshHostEndpoint& ep) {
  const auto cmd = engine::resolve::command_for_program(program);
  platform::SpawnOptions opts;
  opts.argv.push_back(cmd.program);
  opts.argv.insert(opts.argv.end(), cmd.args.begin(), cmd.args.end());
  for (std::string a : {std::string("web"), std::string("--host"), ep.host, std::string("--port"),
                        std::to_string(ep.port), std::string("--no-open")})
    opts.argv.push_back(std::move(a));
  opts.in = platform::Stdio::null();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::pipe();
  return opts;
}

// The host answered: it becomes the managed host. An older managed host (of an earlier origin)
// goes; its origin is not ours any more.
runtime::Task<void> adopt_host(DshHostState& state, platform::Child child, std::string origin,
                               platform::ProcessGroup job) {
  std::optional<ManagedHost> old;
  {
    std::lock_guard lk(state.managed_mu);
    old = std::move(state.managed);
    state.managed.emplace(ManagedHost{std::move(child), origin, std::move(job)});
  }
  if (old) {
    ManagedHost gone = std::move(*old);
    old.reset();
    co_await runtime::on_blocking([&gone] { discard(std::move(gone)); });
  }
  remember_spawned_origin(origin).keep();
}

// A host that answers 401 waits for our credentials: the launch token it printed is exchanged for
// them, at most once per exchange gap and by one waiter at a time.
runtime::Task<void> exchange_token_when_due(const std::shared_ptr<LaunchTokenState>& token,
                                            const LaunchTimings& timings, Clock::time_point& next_exchange) {
  if (Clock::now() < next_exchange) co_return;
  next_exchange = Clock::now() + timings.exchange_gap;
  if (token->claimed.exchange(true)) co_return;
  bool has_token;
  {
    std::lock_guard lk(token->mu);
    has_token = token->token.has_value();
  }
  if (has_token)
    co_await exchange_launch_token(token);
  else
    token->claimed = false;
}

// The text of a host that did not come up; its output is quoted masked (it prints its launch token
// and may print keys).
std::string exited_text(const platform::ExitStatus& status, const HostOutput& output,
                        const std::string& log_part) {
  const std::string out = engine::reader::mask_secrets(output.snapshot());
  return fmt::format("dsh web 启动后立即退出（{}）。{}{}", exit_text(status),
                     out.empty() ? std::string("无输出。") : "输出：" + out, log_part);
}

std::string not_ready_text(const DshHostEndpoint& ep, const LaunchTimings& timings, const HostOutput& output,
                           bool saw_401) {
  const std::string out = engine::reader::mask_secrets(output.snapshot());
  const std::chrono::seconds waited = std::chrono::duration_cast<std::chrono::seconds>(timings.ready_wait);
  if (saw_401)
    return fmt::format("dsh host 已在 {} 应答但凭据未被接受（401），等待 {} 秒未就绪。{}", ep.origin,
                       waited.count(),
                       out.empty() ? std::string("输出里未见 launch token。") : "输出：" + out);
  return fmt::format("等待 dsh host 就绪超时（{} 秒，{}）。{}", waited.count(), ep.origin,
                     out.empty() ? std::string() : "输出：" + out);
}

}  // namespace

runtime::Task<Result<void>> spawn_host(DshHostState& state, settings::AppSettings settings) {
  auto hold = co_await acquire(*state.spawn_lock);
  const DshHostEndpoint ep = host_endpoint(settings);
  const LaunchTimings timings = state.timings;
  co_await runtime::on_blocking([&state] { reap_exited_host(state); });
  const bool managed_here = managed_host_origin(state) == ep.origin;

  const DescribeOutcome first = co_await describe_host(ep.origin);
  const ProbeAction action = classify_probe(first, managed_here);
  switch (action.kind) {
    case ProbeAction::Kind::ready:
      co_return Result<void>{};
    case ProbeAction::Kind::refuse:
      co_return fail(port_in_use_message(ep.port, action.reason));
    case ProbeAction::Kind::restart:
      co_await runtime::on_blocking([&state] { (void)stop_managed_host(state); });
      co_await runtime::sleep_for(timings.restart_pause);
      break;
    case ProbeAction::Kind::start:
      break;
  }

  const std::string program = resolve_dsh_binary(settings);
  const platform::SpawnOptions opts = dsh_web_options(program, ep);
  auto spawned = co_await runtime::on_blocking([&opts] { return platform::spawn(opts); });
  if (!spawned)
    co_return fail(
        fmt::format("无法启动 dsh web（{}）：{}。请确认已安装 @deepseek-ai/dsh，或检查自定义路径。", program,
                    spawned.error().reason));
  platform::Child child = std::move(*spawned);

  // Its output is read (for the launch token, the log and a failure's text) until it ends.
  SpawnedOriginGuard mark = remember_spawned_origin(ep.origin);
  platform::ProcessGroup job = child.group();
  auto output = std::make_shared<HostOutput>();
  auto token = std::make_shared<LaunchTokenState>(ep.origin);
  token->timings = timings;
  std::shared_ptr<HostLog> log = open_host_log();
  if (log)
    write_host_log(*log, fmt::format("=== dsh web spawn: origin={} bin={} pid={} ===\n", ep.origin, program,
                                     child.pid() > 0 ? child.pid() : 0));
  const auto ex = runtime::executor();
  auto pumps_finished = std::make_shared<std::atomic<int>>(0);
  runtime::spawn(
      pump_host_output(platform::attach(child.take_stdout(), ex), output, token, log, pumps_finished));
  runtime::spawn(
      pump_host_output(platform::attach(child.take_stderr(), ex), output, token, log, pumps_finished));

  // Probed until it answers, ends, or the ready wait is over.
  const std::string log_part =
      log && log->is_open() ? fmt::format("（完整输出见 {}）", log->path().string()) : "";
  const auto deadline = Clock::now() + timings.ready_wait;
  auto next_exchange = Clock::now();
  bool saw_401 = false;
  for (;;) {
    const DescribeOutcome probe = co_await describe_host(ep.origin);
    if (probe.kind == DescribeOutcome::Kind::ready) {
      co_await adopt_host(state, std::move(child), ep.origin, std::move(job));
      mark.keep();
      co_return Result<void>{};
    }
    if (probe.kind == DescribeOutcome::Kind::unauthorized) {
      saw_401 = true;
      co_await exchange_token_when_due(token, timings, next_exchange);
    }

    auto st = child.try_wait();
    if (!st) co_return fail(fmt::format("dsh web 状态检查失败：{}", st.error()));
    if (*st) {
      mark.release();
      // What the process printed before it went is still in the pipes: let the readers reach
      // the end of both before the output is quoted.
      for (int i = 0; i < 40 && pumps_finished->load() < 2; ++i)
        co_await runtime::sleep_for(std::chrono::milliseconds(25));
      if ((co_await describe_host(ep.origin)).kind == DescribeOutcome::Kind::ready) co_return Result<void>{};
      co_return fail(exited_text(**st, *output, log_part));
    }
    if (Clock::now() < deadline) {
      co_await runtime::sleep_for(timings.probe_gap);
      continue;
    }
    (void)child.signal(SIGTERM);
    mark.release();
    if ((co_await describe_host(ep.origin)).kind == DescribeOutcome::Kind::ready) co_return Result<void>{};
    co_return fail(not_ready_text(ep, timings, *output, saw_401));
  }
}

}  // namespace quilm::dsh_host

// The relay client: its commands, its slot, and the connection task with its sessions.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <limits>
#include <variant>

#include "core/clock_wait.h"
#include "core/http.h"
#include "core/log.h"
#include "core/record.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "relay/client_frame.h"
#include "relay/net.h"
#include "relay/queue.h"
#include "relay/relay.h"
#include "relay/stream.h"
#include "settings/settings.h"
#include "web/server.h"
#include "web/web_access.h"

namespace quilm::relay {

// clang-format off
QUILM_JSON_DEFINE(RelayInfo,
    {"url", &R::url},
    {"agentUrl", &R::agentUrl},
    {"connected", &R::connected},
    {"error", &R::error});
// clang-format on

namespace ssl = asio::ssl;

namespace {

// The masking buffer of the agent connection's writes: a whole data frame at once.
constexpr std::size_t kWriteBufferBytes = 128u << 10;

// Shared by validate_relay_address and parse_target, so both checks of an unencrypted address
// answer with the same text.
constexpr std::string_view kPlainRefused =
    "中继地址必须使用 https://（明文 http:// 与 ws:// 只允许本机地址）";
constexpr std::string_view kBodyTooLarge = "本机请求失败：request body exceeds 64 MiB";

// Letters, digits and - . _ ~ stay, other bytes become % and two uppercase hex digits: "a b" gives
// "a%20b". The unsigned char keeps bytes above 127 in the range std::isalnum accepts. mask_key
// searches for this exact spelling, so a change here changes what it finds.
std::string percent_encode(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Undoes percent_encode. A % without two hex digits behind it is copied as it stands: "%41"
// becomes "A", while "%4" and "%zz" stay unchanged. The digit check comes first because std::stoi
// would throw on text that is not a number.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The key an agent URL carries, as given to validate_relay_address.
std::string key_of(std::string_view agent_url) {
  // The last match is the one validate_relay_address appended: an encoded key contains no / or ?,
  // so it cannot hold this text itself, while the address before it might.
  const size_t at = agent_url.rfind("/agent?key=");
  if (at == std::string_view::npos) return {};
  // 11 is the length of "/agent?key=".
  return percent_decode(agent_url.substr(at + 11));
}

// The host of an address's authority: no user info, brackets or port.
std::string_view authority_host(std::string_view rest) {
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    return close == std::string_view::npos ? auth : auth.substr(1, close - 1);
  }
  return auth.substr(0, auth.find(':'));
}

// Number of the latest start; the first relay gets 1. set_connected and set_error compare it with
// the slot's handle, so a replaced connection that is still winding down cannot write into its
// successor's status.
std::atomic<std::uint64_t> g_generation{0};

void log_warning(const std::optional<std::string>& warning) {
  if (warning) log::line("relay", fmt::format("settings committed with warning: {}", *warning));
}

}  // namespace

Result<std::string> validate_relay_address(std::string_view address, std::string_view key) {
  std::string_view a = text::trim(address);
  while (a.ends_with('/')) a.remove_suffix(1);
  // Reached for blank input and also for an address made of slashes alone, since those were
  // stripped above.
  if (a.empty()) return fail("relay address is empty");
  std::string base;
  if (a.starts_with("https://")) {
    base = "wss://" + std::string(a.substr(8));
  } else if (a.starts_with("http://")) {
    base = "ws://" + std::string(a.substr(7));
  } else if (a.starts_with("ws://") || a.starts_with("wss://")) {
    base = std::string(a);
  } else {
    base = "wss://" + std::string(a);
  }
  // The key travels in the agent URL's query: in clear only to this machine.
  if (base.starts_with("ws://") && !http::is_loopback_host(authority_host(std::string_view(base).substr(5))))
    return fail(std::string(kPlainRefused));
  return base + "/agent?key=" + percent_encode(key);
}

std::string display_address(std::string_view address) {
  std::string_view a = text::trim(address);
  while (a.ends_with('/')) a.remove_suffix(1);
  return std::string(a) + "/";
}

// Doubles from one second up to a cap. Attempts 1 to 5 wait 1, 2, 4, 8 and 16 s; from attempt 6
// the shift stays at 5, which gives 32 s, cut to 30 s.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) {
  // Attempt 0 is treated like attempt 1. Without that case, 0 - 1 would wrap around in unsigned
  // arithmetic and yield the longest wait.
  const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
  return std::chrono::milliseconds(std::min<std::int64_t>(1000ll << shift, 30'000));
}

// The address and key to connect to without a user, or nothing. An unset webRelayUnattended counts
// as off, and a url or key that is blank after trimming gives no target.
std::optional<std::pair<std::string, std::string>> unattended_target(const settings::AppSettings& s) {
  if (s.webRelayUnattended != true) return std::nullopt;
  std::string url(text::trim(s.webRelayUrl.value_or("")));
  std::string key(text::trim(s.webRelayKey.value_or("")));
  if (url.empty() || key.empty()) return std::nullopt;
  return std::pair(std::move(url), std::move(key));
}

// Replaces the key in texts meant for status, logs and callers. It looks for both the plain and
// the percent-encoded form, because an error may quote the agent URL: for the key "a b", both "a
// b" and "a%20b" become "***".
std::string mask_key(std::string_view text, std::string_view key) {
  std::string out(text);
  // An empty search string matches at every position, so the loop below would keep inserting stars
  // without end.
  if (key.empty()) return out;
  for (const std::string& form : {std::string(key), percent_encode(key)}) {
    size_t at = 0;
    while ((at = out.find(form, at)) != std::string::npos) {
      out.replace(at, form.size(), "***");
      // Steps past the inserted stars; a key of "*" would otherwise match its own replacement
      // forever.
      at += 3;
    }
  }
  return out;
}

// Takes back a web server that a failed start_relay had launched. The token identifies that
// server, so one that has since taken its place in the slot is left running. The handle leaves the
// slot under the lock, and the shutdown is signalled after the lock is released.
void stop_started_web_server(web::WebAccessSlots& slots, const std::string& token) {
  std::shared_ptr<web::WebServerHandle> handle;
  {
    std::lock_guard lk(slots.slot_mu);
    if (!slots.server || slots.server->info.token != token) return;
    handle = std::exchange(slots.server, nullptr);
  }
  web::signal_shutdown(slots, std::move(handle));
}

// Runs in a fixed order: check the address, bring up the local web server, commit settings and
// slot together, then spawn the connection. A failure at one step leaves the later ones undone.
// The returned info says connected = false, as the connection is made in the background; its
// progress shows up in relay_status.
runtime::Task<Result<RelayInfo>> start_relay(RelayContext ctx, std::string url_in, std::string key_in) {
  const std::string url(text::trim(url_in));
  const std::string key(text::trim(key_in));
  auto agent = validate_relay_address(url, key);
  if (!agent) co_return fail(std::move(agent).error());

  // Held in a local until the function returns, so that starting the web server, the commit and a
  // possible rollback form one step towards others that take the lifecycle lock.
  auto lifecycle = co_await ctx.web->lifecycle->lock();
  auto server = co_await web::start_server(ctx.web);
  if (!server) co_return fail(mask_key(server.error(), key));
  const auto [web_info, started_now] = *server;

  RelayHandle handle;
  handle.info = RelayInfo{display_address(url), *agent, false, std::nullopt};
  handle.stop = std::make_shared<web::StopFlag>();
  // fetch_add returns the value before the addition, hence the + 1.
  handle.generation = g_generation.fetch_add(1) + 1;
  // These copies must be taken before the handle is moved into the commit lambda below. The stop
  // flag is shared, so setting it through the slot's handle reaches the connection task.
  const RelayInfo info = handle.info;
  auto stop = handle.stop;
  const std::uint64_t generation = handle.generation;

  // Saves the address and key and installs the new handle, all under the settings lock. It runs
  // through on_blocking to keep the settings work off the coroutine's thread. A failed load or
  // save returns before the slot is touched, so the previous relay keeps running. The lambda is
  // mutable because it moves its handle out.
  auto commit = [status = ctx.status, url, key,
                 handle = std::move(handle)]() mutable -> Result<std::optional<std::string>> {
    auto lock = settings::lock_settings();
    auto s = settings::load_settings();
    if (!s) return fail(std::move(s).error());
    s->webRelayUrl = url;
    s->webRelayKey = key;
    auto saved = settings::save_settings(*s);
    if (!saved) return fail(std::move(saved).error());
    std::lock_guard lk(status->mu);
    // The previous connection is told to stop only now that the new settings are saved. Its
    // generation no longer matches the slot, so its last reports change nothing there.
    if (status->handle) status->handle->stop->set();
    status->handle = std::move(handle);
    return *saved;
  };
  auto committed = co_await runtime::on_blocking(std::move(commit));
  if (!committed) {
    // A web server that was already running before this call may serve others and is left alone.
    if (started_now) stop_started_web_server(*ctx.web, web_info.token);
    co_return fail(mask_key(committed.error(), key));
  }
  log_warning(*committed);
  // Spawned after the commit, so the slot already holds this generation when the task makes its
  // first report; an earlier report would be dropped as foreign.
  runtime::spawn(run_agent_connection(ctx, *agent, stop, generation, web_info.port));
  co_return info;
}

// Starts the relay from stored settings when unattended mode is on and complete. Nobody waits for
// an answer here, so a failure goes to the log with the key masked.
runtime::Task<void> autostart_relay(RelayContext ctx) {
  auto loaded = co_await runtime::on_blocking(settings::load_settings);
  // Settings that cannot be loaded are replaced by default ones, and the decision is left to
  // unattended_target.
  const settings::AppSettings s = loaded ? std::move(*loaded) : settings::AppSettings{};
  auto target = unattended_target(s);
  if (!target) co_return;
  const std::string key = target->second;
  auto r = co_await start_relay(std::move(ctx), target->first, target->second);
  if (!r) log::line("relay", fmt::format("unattended autostart failed: {}", mask_key(r.error(), key)));
}

namespace {

// Stores `webRelayUnattended` under the settings lock: the save's warning, or the error.
Result<std::optional<std::string>> store_unattended(bool enabled) {
  // The lock covers load, change and save together. Without it, another holder's change made
  // between the load and the save would be overwritten.
  auto lock = settings::lock_settings();
  auto s = settings::load_settings();
  if (!s) return fail(std::move(s).error());
  s->webRelayUnattended = enabled;
  return settings::save_settings(*s);
}

}  // namespace

// Turns unattended mode off as well, so the next autostart does not bring the relay back. That is
// saved first: if the save fails, the error returns here and the relay goes on running with its
// slot intact.
Result<void> stop_relay(const RelayContext& ctx) {
  auto warning = QTRY(store_unattended(false));
  std::optional<RelayHandle> old;
  {
    std::lock_guard lk(ctx.status->mu);
    // Once the slot is empty, reports from the ending connection find no handle to change. The
    // stop flag is set outside the lock, which keeps the waking of watchers out of the locked
    // section.
    old = std::exchange(ctx.status->handle, std::nullopt);
  }
  if (old) old->stop->set();
  log_warning(warning);
  if (ctx.emit_relay) ctx.emit_relay();
  return {};
}

// Stores the choice and announces it; a running connection is neither stopped nor started by it.
Result<void> set_unattended(const RelayContext& ctx, bool enabled) {
  log_warning(QTRY(store_unattended(enabled)));
  if (ctx.host) settings::broadcast_settings_changed(*ctx.host);
  return {};
}

// Returns a copy made under the lock, so the caller can use it while the connection task goes on
// updating the slot. No value means no relay is installed.
std::optional<RelayInfo> relay_status(const RelayContext& ctx) {
  std::lock_guard lk(ctx.status->mu);
  if (!ctx.status->handle) return std::nullopt;
  return ctx.status->handle->info;
}

// Called from the connection task. A generation that differs from the slot's leaves the status
// alone, though the notification still goes out. It is sent after the lock is released, so a
// listener may call relay_status straight away.
void set_connected(const RelayContext& ctx, std::uint64_t generation, bool connected) {
  {
    std::lock_guard lk(ctx.status->mu);
    if (ctx.status->handle && ctx.status->handle->generation == generation)
      ctx.status->handle->info.connected = connected;
  }
  if (ctx.emit_relay) ctx.emit_relay();
}

// Same rules as set_connected; no value or an empty text clears the error.
void set_error(const RelayContext& ctx, std::uint64_t generation, std::optional<std::string> error) {
  if (error && error->empty()) error.reset();
  {
    std::lock_guard lk(ctx.status->mu);
    if (ctx.status->handle && ctx.status->handle->generation == generation)
      ctx.status->handle->info.error = std::move(error);
  }
  if (ctx.emit_relay) ctx.emit_relay();
}

// ---- the agent connection ---------------------------------------------------------------------

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Where the agent URL points.
struct Target {
  bool tls = false;
  std::string host;         // for resolving and the certificate: no brackets
  std::string port;         // always set
  std::string host_header;  // as the Host header: brackets kept, port when given
  std::string path;         // "/agent?key=…"
};

Result<Target> parse_target(std::string_view agent_url) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(agent_url.data(), agent_url.size()));
  if (!parsed) return fail("中继地址无效：" + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  const std::string scheme = text::ascii_lower(std::string(u.scheme()));
  if (scheme != "ws" && scheme != "wss") return fail("中继地址无效：unsupported scheme " + scheme);
  t.tls = scheme == "wss";
  // For IPv6, encoded_host would keep the brackets, which neither the resolver nor the address
  // check on the certificate accepts.
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address())
                                                         : std::string(u.encoded_host());
  if (t.host.empty()) return fail("中继地址无效：empty host");
  // Repeats the rule of validate_relay_address on the host as the URL parser sees it, which is the
  // one actually connected to.
  if (!t.tls && !http::is_loopback_host(t.host)) return fail(std::string(kPlainRefused));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  // The query stays percent-encoded, so the key goes into the request just as percent_encode wrote
  // it.
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

using Conn = std::variant<std::shared_ptr<PlainWs>, std::shared_ptr<TlsWs>>;

// One connect attempt. It may be abandoned (time-out, stop); it then fails on its own and nobody
// waits for it.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex) {}
  tcp::resolver resolver;
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<PlainWs> plain_ws;
  std::shared_ptr<TlsWs> tls_ws;
  // Set after `result`; connect_within reads the result only once this is true.
  bool done = false;
  // Needed for the gap between resolving and connecting: a lookup that has already finished can no
  // longer be cancelled, so open_agent checks this mark before it creates a socket.
  bool abandoned = false;
  std::optional<Result<Conn>> result;

  // Null until open_agent has resolved the host and created one of the two sockets; abandon can be
  // called before that.
  beast::tcp_stream* lowest() {
    if (plain_ws) return &beast::get_lowest_layer(*plain_ws);
    if (tls_ws) return &beast::get_lowest_layer(*tls_ws);
    return nullptr;
  }
  // Ends whichever step is pending: cancelling the resolver covers the lookup, closing the socket
  // covers the connect and both handshakes. run_attempt holds its own reference to the Attempt, so
  // the caller may leave at once.
  void abandon() {
    abandoned = true;
    resolver.cancel();
    if (auto* s = lowest()) s->close();
  }
};

// Each step runs only if the ones before it succeeded, so `ec` keeps the first failure. A given
// ca_file is added to the system's certificates and does not replace them.
Result<std::shared_ptr<ssl::context>> make_tls_context(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Without this the client would accept whatever certificate the server presents.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec && !ca_file.empty()) ctx->load_verify_file(ca_file, ec);
  if (ec) return fail(ec.message());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// Name (or address) checks and SNI for the certificate of `host`.
bool bind_peer_name(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code ec;
  // Used only to learn whether the host is an address literal. Addresses are matched against the
  // certificate's IP entries and return before SNI is set, because SNI carries DNS names only.
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return false;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// Runs before the WebSocket handshake. As Beast's time-outs are switched off here, that handshake
// is bounded only by connect_within's deadline.
template <class Ws>
void configure_agent_socket(Ws& ws, std::size_t message_max) {
  // Our own keepalive watches the connection; Beast's idle timer and pings would race with it.
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.read_message_max(message_max);
  // A data frame carries up to 64 KiB of body as Base64: Beast's default cuts each message into
  // 4 KiB frames and masks it through a 4 KiB buffer, one write (and, without Nagle, one segment
  // the worker wakes for) per 4 KiB. One frame per message, masked in large pieces, keeps the
  // writes few.
  ws.auto_fragment(false);
  // 64 KiB of body become 87,384 Base64 characters, which fit with the JSON around them into the
  // 131,072 bytes of this buffer.
  ws.write_buffer_bytes(kWriteBufferBytes);
}

// Resolves, connects, then does the TLS handshake if needed and the WebSocket handshake. Errors
// land in `ec` through redirect_error instead of being thrown, so `ec` has to be checked after
// each step that must succeed. There is no time-out in here; connect_within ends a slow attempt
// from outside.
runtime::Task<Result<Conn>> open_agent(std::shared_ptr<Attempt> a, Target t, std::string ca_file,
                                       std::size_t message_max) {
  auto ex = co_await asio::this_coro::executor;
  beast::error_code ec;
  auto endpoints = co_await a->resolver.async_resolve(t.host, t.port, redirect_error(use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  if (a->abandoned) co_return fail("abandoned");
  if (t.tls) {
    auto ctx = make_tls_context(ca_file);
    if (!ctx) co_return fail(ctx.error());
    a->tls = *ctx;
    a->tls_ws = std::make_shared<TlsWs>(ex, *a->tls);
  } else {
    a->plain_ws = std::make_shared<PlainWs>(ex);
  }
  co_await a->lowest()->async_connect(endpoints, redirect_error(use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  // Frames are small and answer each other (head, data, close; pings): Nagle's wait on the last
  // unacknowledged one would add a delayed-ACK pause to every relayed request.
  a->lowest()->socket().set_option(tcp::no_delay(true), ec);
  if (a->tls_ws) {
    // Must come before the TLS handshake, which is where the certificate is compared with this
    // name and SNI is sent.
    if (!bind_peer_name(a->tls_ws->next_layer().native_handle(), t.host)) co_return fail("TLS setup failed");
    co_await a->tls_ws->next_layer().async_handshake(ssl::stream_base::client,
                                                     redirect_error(use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    configure_agent_socket(*a->tls_ws, message_max);
    co_await a->tls_ws->async_handshake(t.host_header, t.path, redirect_error(use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return Conn(a->tls_ws);
  }
  configure_agent_socket(*a->plain_ws, message_max);
  co_await a->plain_ws->async_handshake(t.host_header, t.path, redirect_error(use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return Conn(a->plain_ws);
}

// Runs detached and takes its arguments by value, since connect_within may have returned long
// before this ends. The result is stored before `done` is set, and the waiter is woken last.
runtime::Task<void> run_attempt(std::shared_ptr<Attempt> a, Target t, std::string ca_file,
                                std::size_t message_max, std::function<void()> wake) {
  auto r = co_await open_agent(a, std::move(t), std::move(ca_file), message_max);
  a->result = std::move(r);
  a->done = true;
  wake();
}

enum class Connected { yes, failed, stopped };
// `conn` is filled only for yes, and `reason` only for failed.
struct ConnectOutcome {
  Connected kind = Connected::failed;
  std::optional<Conn> conn;
  std::string reason;
};

// Connects within the time-out; the stop signal wins over everything.
runtime::Task<ConnectOutcome> connect_within(const RelayContext& ctx, std::string_view agent_url,
                                             const web::StopFlag& stop, const runtime::WakeUp& wake) {
  const Clock& clock = *ctx.timings.clock;
  // One deadline for the whole attempt: lookup, TCP connect and both handshakes share it.
  const auto deadline = clock.steady() + ctx.timings.connect_timeout;
  auto target = parse_target(agent_url);
  // An unusable URL counts as a failed attempt, so run_agent_connection shows the reason and tries
  // again after the usual delay.
  if (!target) co_return ConnectOutcome{Connected::failed, std::nullopt, target.error()};
  auto a = std::make_shared<Attempt>(co_await asio::this_coro::executor);
  asio::co_spawn(wake.executor(),
                 run_attempt(a, *target, ctx.ca_file, ctx.limits.agent_message, wake.waker()),
                 asio::detached);
  while (true) {
    // The order of the three checks decides ties: a stop beats a finished attempt, and a finished
    // attempt beats a deadline that passed at the same moment.
    if (stop.stopped()) {
      a->abandon();
      co_return ConnectOutcome{Connected::stopped, std::nullopt, {}};
    }
    if (a->done) {
      if (*a->result) co_return ConnectOutcome{Connected::yes, std::move(**a->result), {}};
      co_return ConnectOutcome{Connected::failed, std::nullopt, a->result->error()};
    }
    if (clock.steady() >= deadline) {
      a->abandon();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.timings.connect_timeout).count();
      co_return ConnectOutcome{Connected::failed, std::nullopt, fmt::format("连接超时（{} 秒）", secs)};
    }
    // The wake-up is shared, so a return from here does not tell what happened; the loop looks at
    // everything again.
    co_await wake.until(clock, deadline);
  }
}

// Waits for `delay` on the clock; false when the stop signal came first.
runtime::Task<bool> pause_unless_stopped(const Clock& clock, std::chrono::milliseconds delay,
                                         const web::StopFlag& stop, const runtime::WakeUp& wake) {
  // Fixed once, so wake-ups that come early for another reason do not lengthen the pause.
  const auto until = clock.steady() + delay;
  while (true) {
    if (stop.stopped()) co_return false;
    if (clock.steady() >= until) co_return true;
    co_await wake.until(clock, until);
  }
}

// ---- one session --------------------------------------------------------------------------------

struct SocketEntry {
  // The sending end of the stream's queue. Erasing the entry gives it up, which closes the queue
  // for the task.
  Sender<SocketItem> items;
  runtime::TaskHandle task;
};

// The session's tables and marks; touched on the connection's strand only.
struct SessionState {
  // HTTP requests whose bodies are still arriving, by stream id; they leave the table at their End
  // frame.
  std::map<std::uint64_t, PendingRequest> pending;
  // The sum of the body sizes in `pending`. Code that adds to a body or removes an entry has to
  // adjust it, or the session limit in handle_frame drifts.
  std::size_t pending_bytes = 0;
  std::map<std::uint64_t, SocketEntry> sockets;
  bool ping_outstanding = false;  // the ping marker
  bool reader_done = false;
  bool writer_done = false;

  void forget_pending(std::uint64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    pending_bytes -= it->second.body.size();
    pending.erase(it);
  }
  // `cancel` is false when the task has already closed its queue and is finishing by itself.
  void drop_socket(std::uint64_t id, bool cancel) {
    auto it = sockets.find(id);
    if (it == sockets.end()) return;
    if (cancel) it->second.task.abort();
    sockets.erase(it);
  }
};

// Routes one frame by its stream id. HTTP requests gather in `pending` and start at End;
// WebSockets start at Open and get their messages through a queue. Body, End and Data frames for
// an id not in their table are ignored, as they may trail a stream that was already dropped.
runtime::Task<void> handle_frame(SessionState& st, AgentFrame frame, const Sender<OutgoingMessage>& out,
                                 std::uint16_t port, const RelayLimits& limits) {
  if (auto* open = std::get_if<AgentFrame::Open>(&frame.frame)) {
    if (open->ws) {
      auto [tx, rx] = make_queue<SocketItem>(limits.socket_items, limits.socket_bytes,
                                             [](const SocketItem& i) { return i.bytes.size(); });
      auto task =
          runtime::spawn(tunnel_socket_stream(open->id, std::move(open->path), std::move(open->headers), port,
                                              out, std::move(rx), limits.local_message));
      // A replaced entry's task is not cancelled: it finds its queue closed and finishes.
      st.sockets[open->id] = SocketEntry{std::move(tx), std::move(task)};
    } else {
      // A repeated id starts afresh. Plain assignment would discard the old body but leave its
      // size in pending_bytes.
      st.forget_pending(open->id);
      st.pending[open->id] =
          PendingRequest{std::move(open->method), std::move(open->path), std::move(open->headers), {}};
    }
  } else if (auto* body = std::get_if<AgentFrame::Body>(&frame.frame)) {
    auto it = st.pending.find(body->id);
    if (it == st.pending.end()) co_return;
    std::string bytes = decode_b64(body->b64);
    // Checked before anything is added, against the request's own limit and the session's total.
    // With a pending_body of 10, 6 bytes held and 5 arriving make 11 and are refused, while 4
    // arriving make exactly 10 and pass.
    if (it->second.body.size() + bytes.size() > limits.pending_body ||
        st.pending_bytes + bytes.size() > limits.session_pending) {
      // With the entry gone, later Body and End frames of this request are ignored, so the error
      // is sent once.
      st.forget_pending(body->id);
      co_await send_error(out, body->id, kBodyTooLarge);
      co_return;
    }
    st.pending_bytes += bytes.size();
    it->second.body += bytes;
  } else if (auto* end = std::get_if<AgentFrame::End>(&frame.frame)) {
    auto it = st.pending.find(end->id);
    if (it == st.pending.end()) co_return;
    // The size is taken from the moved-to request below, because the body left behind in the table
    // has no dependable size after the move.
    PendingRequest request = std::move(it->second);
    st.pending_bytes -= request.body.size();
    st.pending.erase(it);
    runtime::spawn(tunnel_http_stream(end->id, std::move(request), port, out));
  } else if (auto* data = std::get_if<AgentFrame::Data>(&frame.frame)) {
    auto it = st.sockets.find(data->id);
    if (it == st.sockets.end()) co_return;
    // A missing `text` counts as text, since an empty optional differs from false. try_push does
    // not wait: frames are handled one after another, so waiting for one slow local socket would
    // hold up the other streams.
    const Push r = it->second.items.try_push(SocketItem{decode_b64(data->b64), data->text != false});
    if (r == Push::full) {
      st.drop_socket(data->id, true);
      co_await send_error(out, data->id, "本机 socket 积压过多，已断开该连接");
    } else if (r == Push::closed) {
      st.drop_socket(data->id, false);
    }
  } else if (auto* close = std::get_if<AgentFrame::Close>(&frame.frame)) {
    // The id may belong to either kind of stream; the call that finds nothing has no effect.
    st.drop_socket(close->id, true);
    st.forget_pending(close->id);
  }
}

// Reads messages until the socket fails or closes, and handles each before reading the next. A
// message that intake_message rejects is skipped and the session goes on.
template <class Ws>
runtime::Task<void> read_frames(std::shared_ptr<Ws> ws, std::shared_ptr<SessionState> st,
                                Sender<OutgoingMessage> out, std::uint16_t port, RelayLimits limits) {
  while (true) {
    beast::flat_buffer buf;
    beast::error_code ec;
    co_await ws->async_read(buf, redirect_error(use_awaitable, ec));
    // Whatever arrives shows that the peer is alive, not just the answer to the ping.
    st->ping_outstanding = false;
    if (ec) co_return;
    auto frame = intake_message(beast::buffers_to_string(buf.data()), !ws->got_text());
    if (frame) co_await handle_frame(*st, std::move(*frame), out, port, limits);
  }
}

// The single place that writes to the socket. Beast allows one write at a time on a stream, so
// messages and pings from all tasks pass through this queue. The loop ends when the queue is shut
// and drained or when a write fails.
template <class Ws>
runtime::Task<void> writer_task(std::shared_ptr<Ws> ws, Receiver<OutgoingMessage> rx) {
  while (auto m = co_await rx.pop()) {
    beast::error_code ec;
    if (auto* text = std::get_if<std::string>(&m->message)) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(*text), redirect_error(use_awaitable, ec));
    } else {
      const websocket::ping_data empty;
      co_await ws->async_ping(empty, redirect_error(use_awaitable, ec));
    }
    if (ec) co_return;
  }
}

}  // namespace

// Does not wait for room; the caller learns from the result whether the ping was queued, found the
// queue full or found it closed.
Push queue_ping(const Sender<OutgoingMessage>& out) {
  return out.try_push(OutgoingMessage{OutgoingMessage::Ping{}});
}

namespace {

// Starts the reader and the writer and then only watches: for the stop signal, for either half
// ending, and for the keepalive. When one of these ends the loop, it takes down the streams,
// closes the transport and waits for both halves, so no part of this session overlaps the next
// connection.
template <class Ws>
runtime::Task<void> run_session(const RelayContext& ctx, std::shared_ptr<Ws> ws, const web::StopFlag& stop,
                                std::uint16_t port, const runtime::WakeUp& wake) {
  const Clock& clock = *ctx.timings.clock;
  const auto& ex = wake.executor();
  auto st = std::make_shared<SessionState>();
  auto [out, rx] = make_queue<OutgoingMessage>(kOutgoingQueue, kOutgoingQueueBytes,
                                               [](const OutgoingMessage& m) { return m.bytes(); });
  // Pongs (and pings, closes) never reach the reader: Beast hands them to this callback.
  ws->control_callback([st, seen = ctx.timings.on_control_frame](websocket::frame_type, beast::string_view) {
    st->ping_outstanding = false;
    if (seen) seen();
  });
  asio::co_spawn(ex, writer_task(ws, std::move(rx)), [st, wake = wake.waker()](std::exception_ptr) {
    // Set in the completion handler, so it is also reached when the coroutine ends by an
    // exception; the final wait below depends on that.
    st->writer_done = true;
    wake();
  });
  asio::co_spawn(ex, read_frames(ws, st, out, port, ctx.limits),
                 [st, wake = wake.waker()](std::exception_ptr) {
                   st->reader_done = true;
                   wake();
                 });

  // With a keepalive of 20 s the first ping goes out at 20 s, and if nothing arrives by 40 s the
  // session ends.
  auto next_tick = clock.steady() + ctx.timings.keepalive;  // the immediate first tick is let pass
  while (!stop.stopped() && !st->reader_done && !st->writer_done) {
    const auto now = clock.steady();
    if (now >= next_tick) {
      if (st->ping_outstanding) break;  // nothing at all arrived since the last ping
      const Push r = queue_ping(out);
      if (r == Push::closed) break;
      // A full queue means no ping was sent, so silence until the next tick proves nothing and
      // must not end the session.
      if (r == Push::queued) st->ping_outstanding = true;
      // A late tick moves the later ones back rather than firing the missed ones at once.
      next_tick = now + ctx.timings.keepalive;
      continue;
    }
    co_await wake.until(clock, next_tick);
  }

  for (auto& [id, entry] : st->sockets) entry.task.abort();
  st->sockets.clear();
  st->pending.clear();
  st->pending_bytes = 0;
  // Stream tasks still sending find the queue shut; the writer writes what is queued and ends. The
  // transport is closed so that neither half can hang on a dead connection.
  out.shut();
  out.reset();
  beast::get_lowest_layer(*ws).close();
  // No deadline is needed: closing the transport makes pending reads and writes fail, and each
  // completion handler wakes this loop.
  while (!st->reader_done || !st->writer_done)
    co_await wake.until(clock, std::chrono::steady_clock::time_point::max());
  ws->control_callback();
}

}  // namespace

// Lives as long as its relay: connect with growing delays, run one session, pause, and start over
// until the stop flag is set. Errors are reported and retried, so only the stop signal leads to a
// regular return.
runtime::Task<void> run_agent_connection(RelayContext ctx, std::string agent_url,
                                         std::shared_ptr<web::StopFlag> stop, std::uint64_t generation,
                                         std::uint16_t port) {
  // The task's one wake-up, shared by all it waits for: the stop signal, a connect attempt's end,
  // the session's reader and writer, and the clock's deadlines. Made on the task's own executor (a
  // strand), where it is woken.
  const runtime::WakeUp wake(co_await asio::this_coro::executor);
  const std::uint64_t watch = stop->watch(wake.waker());
  // Removes the watch on each of the co_return paths. It is declared after `wake`, so it is
  // destroyed first and the flag no longer refers to a wake-up that is gone.
  struct Unwatch {
    web::StopFlag& flag;
    std::uint64_t id;
    ~Unwatch() { flag.unwatch(id); }
  } unwatch{*stop, watch};
  const Clock& clock = *ctx.timings.clock;
  // Recovered from the URL so that connect errors can be masked before they reach the status.
  const std::string key = key_of(agent_url);

  while (true) {
    if (stop->stopped()) co_return;
    // Counted anew for each reconnect, so after a session that did connect the delays start at one
    // second again.
    std::uint32_t attempt = 0;
    std::optional<Conn> conn;
    while (!conn) {
      auto outcome = co_await connect_within(ctx, agent_url, *stop, wake);
      // The second check catches a stop that arrived just as the connection succeeded; that
      // connection is then dropped unused.
      if (outcome.kind == Connected::stopped || stop->stopped()) co_return;
      if (outcome.kind == Connected::yes) {
        conn = std::move(outcome.conn);
        break;
      }
      // Stays at the maximum instead of wrapping to 0, which would restart the delays and the
      // count shown to the user.
      if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
      set_connected(ctx, generation, false);
      set_error(ctx, generation,
                mask_key(fmt::format("连接中继失败，第 {} 次重试：{}", attempt, outcome.reason), key));
      if (!co_await pause_unless_stopped(clock, reconnect_delay(attempt), *stop, wake)) co_return;
    }
    // Cleared before the connected report, so listeners do not see a live connection beside an old
    // error.
    set_error(ctx, generation, std::nullopt);
    set_connected(ctx, generation, true);
    if (auto* plain = std::get_if<std::shared_ptr<PlainWs>>(&*conn)) {
      auto ws = *plain;
      // Leaves `ws` as this function's only reference, so the socket can be freed when the block
      // ends and not after the pause.
      conn.reset();
      co_await run_session(ctx, ws, *stop, port, wake);
    } else {
      auto ws = std::get<std::shared_ptr<TlsWs>>(*conn);
      conn.reset();
      co_await run_session(ctx, ws, *stop, port, wake);
    }
    set_connected(ctx, generation, false);
    if (stop->stopped()) co_return;
    // A fixed pause before reconnecting, separate from reconnect_delay; it keeps a relay that
    // accepts and then drops connections from being called in a tight loop.
    if (!co_await pause_unless_stopped(clock, ctx.timings.pause, *stop, wake)) co_return;
  }
}

}  // namespace quilm::relay

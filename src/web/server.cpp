#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/record.h"
#include "core/text.h"
#include "settings/settings.h"
#include "web/addresses.h"
#include "web/beast_io.h"
#include "web/gate.h"
#include "web/routes.h"

namespace quilm::web {

// clang-format off
QUILM_JSON_DEFINE(LanIpEntry,
    {"ip", &R::ip},
    {"label", &R::label},
    {"interfaceName", &R::interfaceName});
QUILM_JSON_DEFINE(WebAccessInfo,
    {"url", &R::url},
    {"port", &R::port},
    {"token", &R::token},
    {"lanIp", &R::lanIp},
    {"availableIps", &R::availableIps});
// clang-format on

WebAccessSlots::WebAccessSlots(std::shared_ptr<WebServices> s, const Clock& c)
    : lifecycle(std::make_unique<runtime::AsyncMutex>()), services(std::move(s)), clock(c) {}
WebAccessSlots::~WebAccessSlots() = default;

uint64_t StopFlag::watch(std::function<void()> on_stop) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      watchers_.emplace(++next_, std::move(on_stop));
      return next_;
    }
  }
  on_stop();
  return 0;
}

void StopFlag::unwatch(uint64_t id) {
  std::lock_guard lk(mu_);
  watchers_.erase(id);
}

void StopFlag::set() {
  std::map<uint64_t, std::function<void()>> watchers;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    watchers.swap(watchers_);
  }
  for (auto& [id, fn] : watchers) fn();
}

void LiveReaders::enter() {
  std::lock_guard lk(mu_);
  ++live_;
}

void LiveReaders::leave() {
  std::lock_guard lk(mu_);
  if (--live_ == 0) cv_.notify_all();
}

bool LiveReaders::wait_none(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return live_ == 0; });
}

std::string generate_token() { return ids::uuid_v4() + ids::uuid_v4(); }

namespace detail {
namespace {
using asio::redirect_error;
using asio::use_awaitable;

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 16 * 1024;
constexpr auto kHeadTime = std::chrono::seconds(30);
constexpr size_t kPiece = 64 * 1024;

void set_keepalive(tcp::socket& s) {
  beast::error_code ec;
  // An answer's last short piece goes out at once instead of waiting for the peer to acknowledge
  // the rest, which a peer that delays its acknowledgements holds back for up to 40 ms.
  s.set_option(tcp::no_delay(true), ec);
  // A phone that vanished without closing its connection is noticed within a few minutes.
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = s.native_handle();
  int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

Request to_request(const BeastRequest& raw, const Peer& peer) {
  Request r;
  r.method = std::string(raw.method_string());
  std::string_view target(raw.target().data(), raw.target().size());
  const size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : raw)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value().data(), f.value().size()));
  r.body = raw.body();
  r.peer = peer;
  return r;
}

// The head of an answer as HTTP/1.x writes it: the status line, the handler's headers but for a
// length of their own, the length of the body, and the connection's end when it is not the
// version's default. Answers that never have a body (1xx, 204, 304) carry no length.
std::string head_text(const Response& r, unsigned version, uint64_t length, bool keep_alive) {
  std::string h;
  h.reserve(160 + r.headers.size() * 48);
  h += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(r.status);
  h += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (beast::iequals(k, "content-length")) continue;
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  if (!(r.status / 100 == 1 || r.status == 204 || r.status == 304)) {
    h += "Content-Length: ";
    h += std::to_string(length);
    h += "\r\n";
  }
  if (version >= 11 && !keep_alive) h += "Connection: close\r\n";
  if (version < 11 && keep_alive) h += "Connection: keep-alive\r\n";
  h += "\r\n";
  return h;
}

// Waits until the socket takes more bytes; false when it failed.
runtime::Task<bool> writable(tcp::socket& s) {
  beast::error_code ec;
  co_await s.async_wait(tcp::socket::wait_write, redirect_error(use_awaitable, ec));
  co_return !ec;
}

// A file the kernel cannot send from (sendfile refuses it): read in pieces and written.
runtime::Task<bool> copy_file(beast::tcp_stream& stream, const host::SchemeFileBody& f, uint64_t from,
                              uint64_t length) {
  std::vector<char> piece(
      static_cast<size_t>(std::min<uint64_t>(kPiece, std::max<uint64_t>(length - from, 1))));
  beast::error_code ec;
  for (uint64_t sent = from; sent < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - sent));
    const ssize_t n = ::pread(f.fd.get(), piece.data(), want, static_cast<off_t>(f.offset + sent));
    if (n <= 0) co_return false;  // shrank or failed: the promised length cannot be kept
    co_await asio::async_write(stream, asio::buffer(piece.data(), size_t(n)),
                               redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    sent += static_cast<uint64_t>(n);
  }
  co_return true;
}

// The head, then the file straight from the descriptor that was checked (sendfile: the bytes never
// pass through this process, and the file is never held whole). The head is held back (MSG_MORE) to
// leave in one segment with the file's first bytes. False when the connection cannot go on (a
// failed write, a file that shrank).
runtime::Task<bool> send_file(beast::tcp_stream& stream, const std::string& head,
                              const host::SchemeFileBody& f, uint64_t length) {
  tcp::socket& sock = stream.socket();
  beast::error_code ec;
  sock.non_blocking(true, ec);
  if (ec) co_return false;
  const int out = sock.native_handle();
  for (size_t at = 0; at < head.size();) {
    const ssize_t n = ::send(out, head.data() + at, head.size() - at, MSG_NOSIGNAL | (length ? MSG_MORE : 0));
    if (n > 0) {
      at += size_t(n);
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await writable(sock)) co_return false;
    } else {
      co_return false;
    }
  }
  off_t offset = static_cast<off_t>(f.offset);
  for (uint64_t sent = 0; sent < length;) {
    const ssize_t n = ::sendfile(out, f.fd.get(), &offset,
                                 static_cast<size_t>(std::min<uint64_t>(length - sent, 1u << 30)));
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
    } else if (n == 0) {
      co_return false;  // the file shrank: the promised length cannot be kept
    } else if (errno == EINTR) {
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await writable(sock)) co_return false;
    } else if (errno == EINVAL || errno == ENOSYS) {
      co_return co_await copy_file(stream, f, sent, length);
    } else {
      co_return false;
    }
  }
  co_return true;
}

// Writes the answer; false when the connection cannot go on.
runtime::Task<bool> write_response(beast::tcp_stream& stream, Response r, bool head, unsigned version,
                                   bool keep_alive) {
  const std::string_view body = r.shared ? r.shared->bytes : std::string_view(r.body);
  const uint64_t length = r.file ? r.file->length : body.size();
  const std::string text = head_text(r, version, length, keep_alive);
  if (r.file && !head) co_return co_await send_file(stream, text, *r.file, length);
  beast::error_code ec;
  // Head and body in one write: no copy of the body, one segment for a small answer.
  const std::array<asio::const_buffer, 2> pieces{
      asio::buffer(text), head ? asio::const_buffer() : asio::buffer(body.data(), body.size())};
  co_await asio::async_write(stream, pieces, redirect_error(use_awaitable, ec));
  co_return !ec;
}

enum class Route { unlock, ws, file, plugin_asset, frontend };

Route route_of(std::string_view path) {
  if (path == "/unlock") return Route::unlock;
  if (path == "/ws") return Route::ws;
  if (path == "/file") return Route::file;
  if (path.starts_with("/plugin-asset/")) return Route::plugin_asset;
  return Route::frontend;
}

bool method_allowed(Route route, http::verb m) {
  const bool get = m == http::verb::get || m == http::verb::head;
  switch (route) {
    case Route::unlock:
      return get || m == http::verb::post;
    case Route::plugin_asset:
      return get || m == http::verb::options;
    default:
      return get;
  }
}

runtime::Task<void> serve_connection(WebRouterState state, tcp::socket socket) {
  const CountedPlace place(state.counters, [](ServerCounters& c) { c.connections.fetch_sub(1); });
  set_keepalive(socket);
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  Peer peer{remote.address().to_string()};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    if (state.stopping->stopped()) co_return;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxBody);
    stream.expires_after(kHeadTime);
    co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      stream.expires_after(kHeadTime);
      co_await write_response(stream, empty_response(ec == http::error::body_limit ? 400 : 431), false, 11,
                              false);
      co_return;
    }
    if (ec) co_return;
    stream.expires_never();
    BeastRequest& raw = parser.get();
    const bool keep_alive = raw.keep_alive();
    const unsigned version = raw.version();
    const bool head = raw.method() == http::verb::head;
    Request request = to_request(raw, peer);
    const Route route = route_of(request.path);
    Response response;
    if (!method_allowed(route, raw.method())) {
      response = empty_response(405);
    } else {
      switch (route) {
        case Route::unlock:
          if (raw.method() == http::verb::post) {
            if (!text::is_valid_utf8(request.body))
              response = empty_response(400);
            else
              response = co_await unlock_post(*state.app, std::move(request));
          } else {
            response = unlock_get();
          }
          break;
        case Route::ws: {
          auto refused = co_await socket_get(state, stream, raw, request);
          if (!refused) co_return;  // the connection became a session, which has ended
          response = std::move(*refused);
          break;
        }
        case Route::file:
          response = co_await file_get(state, std::move(request));
          break;
        case Route::plugin_asset:
          response = co_await plugin_asset_get(state, std::move(request));
          break;
        case Route::frontend:
          response = co_await frontend_fallback(state, std::move(request));
          break;
      }
    }
    if (!co_await write_response(stream, std::move(response), head, version, keep_alive)) co_return;
    if (!keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

runtime::Task<void> accept_loop(WebRouterState state, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(runtime::make_strand(), redirect_error(use_awaitable, ec));
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      continue;  // a connection that failed while it was accepted; the listener goes on
    }
    if (state.counters->connections.fetch_add(1) >= kMaxConnections) {
      state.counters->connections.fetch_sub(1);
      socket.close(ec);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Stores `token` as `webAccessToken`: the error or warning text of the save, or none. Only the token
// changes, on the record as stored at that moment, so a change saved since `loaded` was read stays.
std::optional<std::string> save_token(WebAccessSlots& slots, const settings::AppSettings& loaded,
                                      const std::string& token) {
  settings::UpdateEffects effects;
  effects.emit_settings_changed = settings_changed_sender(slots);
  return settings::apply_settings_update(effects, loaded,
                                         [token](settings::AppSettings, const settings::AppSettings& stored) {
                                           settings::AppSettings s = stored;
                                           s.webAccessToken = token;
                                           return s;
                                         });
}

namespace {

// The token in force: the stored one unless it is blank; else a new one, written back only over
// settings that could be read (writing over an unreadable file would replace it with defaults).
std::string token_for_start(const Result<settings::AppSettings>& loaded, WebAccessSlots& slots) {
  if (loaded && loaded->webAccessToken && !text::trim(*loaded->webAccessToken).empty())
    return *loaded->webAccessToken;
  std::string token = generate_token();
  if (loaded) (void)save_token(slots, *loaded, token);
  return token;
}

}  // namespace
}  // namespace detail

runtime::Task<Result<std::pair<WebAccessInfo, bool>>> start_server(std::shared_ptr<WebAccessSlots> slots) {
  using namespace detail;
  {
    std::lock_guard lk(slots->slot_mu);
    if (slots->server) co_return std::pair(slots->server->info, false);
  }
  auto loaded = co_await runtime::on_blocking(settings::load_settings);
  auto pick = [&loaded, &slots] { return token_for_start(loaded, *slots); };
  const std::string token = co_await runtime::on_blocking(pick);

  auto events = std::make_shared<BroadcastChannel>();
  auto stopping = std::make_shared<StopFlag>();
  uint64_t emitter_id = 0;
  const bool registered = slots->services && slots->services->add_member;
  // The frame is held at once; the sessions are woken from the runtime, once for all the frames
  // that arrived meanwhile. Woken from the emitting thread, each session's wake-up would be a
  // wake-up of a runtime thread of its own: fifty system calls for every event.
  auto wake_strand = runtime::make_strand();
  auto wake_pending = std::make_shared<std::atomic<bool>>(false);
  if (registered)
    emitter_id = slots->services->add_member(
        [events, wake_strand, wake_pending](std::string_view name, std::string_view text, bool valid) {
          if (!valid && !json::parse(text)) return;  // as the application's own emitter: not JSON, not sent
          if (!events->push(event_frame(name, text))) return;
          if (wake_pending->exchange(true)) return;
          asio::post(wake_strand, [events, wake_pending] {
            wake_pending->store(false);
            events->wake_all();
          });
        });
  auto unregister = [&] {
    if (registered && slots->services->remove_member) slots->services->remove_member(emitter_id);
  };

  const uint16_t wanted = loaded ? loaded->webAccessPort.value_or(0) : 0;
  auto acceptor = std::make_shared<tcp::acceptor>(runtime::make_strand());
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(slots->bind_address, ec);
  tcp::endpoint endpoint(ec ? asio::ip::address_v4::any() : address, wanted);
  ec.clear();
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    unregister();
    const std::string why = fs::errno_text(ec.value());
    if (wanted != 0)
      co_return fail(fmt::format("端口 {} 绑定失败（可能已被占用或权限不足）: {}", wanted, why));
    co_return fail(fmt::format("bind: {}", why));
  }
  auto local = acceptor->local_endpoint(ec);
  if (ec) {
    unregister();
    co_return fail(fmt::format("local_addr: {}", fs::errno_text(ec.value())));
  }

  auto counters = std::make_shared<ServerCounters>();
  WebRouterState state{slots, std::make_shared<const std::string>(token), events, stopping, counters};
  asio::co_spawn(acceptor->get_executor(), accept_loop(state, acceptor), asio::detached);

  auto handle = std::make_shared<WebServerHandle>();
  auto closed = std::make_shared<std::promise<void>>();
  handle->listener_closed = closed->get_future().share();
  handle->shutdown = [acceptor, closed] {
    asio::post(acceptor->get_executor(), [acceptor, closed] {
      beast::error_code ignored;
      acceptor->close(ignored);
      closed->set_value();
    });
  };
  handle->stopping = stopping;
  handle->emitter_id = emitter_id;
  handle->events = events;
  handle->counters = counters;
  WebAccessInfo& info = handle->info;
  info.port = local.port();
  info.token = token;
  info.availableIps = co_await runtime::on_blocking(web_access_available_ips);
  auto lan = co_await runtime::on_blocking([] { return pick_lan_ip(); });
  info.lanIp = lan ? *lan : !info.availableIps.empty() ? info.availableIps.front().ip : "127.0.0.1";
  info.url = fmt::format("http://{}:{}/?token={}", info.lanIp, info.port, token);

  std::shared_ptr<WebServerHandle> stored;
  {
    std::lock_guard lk(slots->slot_mu);
    if (!slots->server) {
      slots->server = handle;
      co_return std::pair(handle->info, true);
    }
    stored = slots->server;
  }
  signal_shutdown(*slots, handle);
  co_return std::pair(stored->info, false);
}

void signal_shutdown(WebAccessSlots& slots, std::shared_ptr<WebServerHandle> handle) {
  if (!handle) return;
  handle->stopping->set();
  if (auto shutdown = std::exchange(handle->shutdown, nullptr)) shutdown();
  if (slots.services && slots.services->remove_member) slots.services->remove_member(handle->emitter_id);
  handle->events->close();
}

runtime::Task<Result<WebAccessInfo>> web_access_start(WebAccessSlots& slots) {
  auto guard = co_await slots.lifecycle->lock();
  auto r = co_await start_server(slots.shared_from_this());
  if (!r) co_return fail(std::move(r).error());
  co_return std::move(r->first);
}

runtime::Task<Result<void>> web_access_stop(WebAccessSlots& slots) {
  auto guard = co_await slots.lifecycle->lock();
  std::shared_ptr<WebServerHandle> handle;
  {
    std::lock_guard lk(slots.slot_mu);
    handle = std::move(slots.server);
    slots.server.reset();
    if (handle) signal_shutdown(slots, handle);
  }
  // Returning before the listener is closed would leave the port taken for a start that follows.
  // The sessions end at once on the stopping flag; the wait is bounded all the same, so that a
  // stuck one cannot hold the lifecycle lock.
  if (handle && handle->listener_closed.valid()) {
    auto wait = [closed = handle->listener_closed, counters = handle->counters] {
      closed.wait();
      if (counters) (void)counters->readers.wait_none(std::chrono::seconds(5));
    };
    co_await runtime::on_blocking(std::move(wait));
  }
  co_return Result<void>{};
}

std::optional<WebAccessInfo> web_access_status(WebAccessSlots& slots) {
  std::lock_guard lk(slots.slot_mu);
  if (!slots.server) return std::nullopt;
  WebAccessInfo info = slots.server->info;
  info.availableIps = web_access_available_ips();
  return info;
}

Result<std::string> web_access_rotate_token(WebAccessSlots& slots) {
  std::string token = generate_token();
  auto loaded = settings::load_settings();
  if (!loaded) return fail(std::move(loaded).error());
  if (auto text = detail::save_token(slots, *loaded, token)) return fail(std::move(*text));
  return token;
}

}  // namespace quilm::web

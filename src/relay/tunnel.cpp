// The stream tasks: each phone request or socket the relay service opens is replayed against the
// local web access server over loopback, marked "x-quilm-via: relay" so the access gate treats it
// as relayed. HTTP is spoken with Beast, one connection per stream: the head must reach the service
// before the body, each body piece must wait for room on the outgoing queue, and the body goes as
// the server sent it (no compression asked for, none undone).
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <exception>

#include "core/runtime_asio.h"
#include "core/text.h"
#include "relay/net.h"
#include "relay/queue.h"
#include "relay/stream.h"

namespace quilm::relay {

namespace http = beast::http;

namespace {

constexpr std::string_view kDropped[] = {
    "host",        "connection",     "keep-alive",      "transfer-encoding",
    "upgrade",     "content-length", "accept-encoding", "sec-websocket-extensions",
    "x-quilm-via",
};

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII and tab: what a head frame may carry.
bool is_visible_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// Beast's HTTP reads ask for at most 64 KiB at once.
constexpr std::size_t kReadRoom = 64u << 10;

bool cancelled(asio::cancellation_state s) { return s.cancelled() != asio::cancellation_type::none; }

// Connects `socket` to the loopback port `to`. On loopback the kernel has mostly finished the
// handshake by the time connect returns, so the reactor is asked only when it has not: every wait
// on it hands the task to another thread, which a small relayed request feels more than anything.
// The socket is left non-blocking, so that a plain write on it never blocks either.
runtime::Task<void> connect_local(tcp::socket& socket, const tcp::endpoint& to, beast::error_code& ec) {
  socket.open(to.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return;
  const int fd = socket.native_handle();
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) co_return;
  if (errno != EINPROGRESS) {
    ec.assign(errno, boost::system::system_category());
    co_return;
  }
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) {
    co_await socket.async_wait(tcp::socket::wait_write, redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) ec.assign(error, boost::system::system_category());
}

}  // namespace

bool is_dropped_header(std::string_view lower_name) {
  for (auto d : kDropped)
    if (d == lower_name) return true;
  return false;
}

bool is_method_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool is_visible_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (unsigned char c : path.substr(1))
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// g++ 12 destroys a temporary inside a co_await expression twice when it owns memory: every frame
// and text handed to these coroutines is a named value first.
runtime::Task<bool> send_client_frame(const Sender<OutgoingMessage>& out, ClientFrame frame) {
  OutgoingMessage m{write_client_frame(frame)};
  co_return co_await out.push(std::move(m));
}

runtime::Task<bool> send_error(const Sender<OutgoingMessage>& out, std::uint64_t id,
                               std::string_view message) {
  ClientFrame frame{ClientFrame::Error{id, std::string(message)}};
  co_return co_await send_client_frame(out, std::move(frame));
}

runtime::Task<bool> send_close(const Sender<OutgoingMessage>& out, std::uint64_t id) {
  ClientFrame frame{ClientFrame::Close{id}};
  co_return co_await send_client_frame(out, std::move(frame));
}

runtime::Task<void> tunnel_http_stream(std::uint64_t id, PendingRequest request, std::uint16_t port,
                                       Sender<OutgoingMessage> out) {
  // A CR or LF in the target would let a phone write a second request on the loopback connection.
  if (!is_visible_path(request.path)) {
    const std::string message = "请求路径无效：" + request.path;
    co_await send_error(out, id, message);
    co_return;
  }
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(is_method_token(request.method) ? request.method : std::string("GET"));
  req.target(request.path);
  req.set("x-quilm-via", "relay");
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  for (const auto& [name, value] : request.headers) {
    if (is_dropped_header(lower(name))) continue;
    if (!is_method_token(name) || !is_header_value(value)) {
      const std::string message = "本机请求失败：invalid header " + name;
      co_await send_error(out, id, message);
      co_return;
    }
    req.insert(name, value);
  }
  const bool head_only = req.method() == http::verb::head;
  req.body() = std::move(request.body);
  req.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  beast::error_code ec;
  const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
  co_await connect_local(stream.socket(), local, ec);
  if (!ec) stream.socket().set_option(tcp::no_delay(true), ec);
  // Written at once as far as the kernel takes it; only the rest waits on the reactor.
  http::request_serializer<http::string_body> serializer(req);
  if (!ec) http::write(stream.socket(), serializer, ec);
  if (ec == asio::error::would_block) {
    ec = {};
    co_await http::async_write(stream, serializer, redirect_error(use_awaitable, ec));
  }
  // Beast reads no more than the buffer's free room at a time (at least 512 bytes): room for its
  // largest read keeps a body to a few reads per piece.
  beast::flat_buffer buffer;
  buffer.reserve(kReadRoom);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1u << 20);
  if (head_only) parser.skip(true);
  if (!ec) co_await http::async_read_header(stream, buffer, parser, redirect_error(use_awaitable, ec));
  if (ec) {
    const std::string message = "本机请求失败：" + ec.message();
    co_await send_error(out, id, message);
    co_return;
  }

  ClientFrame::Head head{};
  head.id = id;
  head.status = static_cast<std::uint16_t>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    std::string name = lower(field.name_string());
    if (is_dropped_header(name) || !is_visible_value(field.value())) continue;
    head.headers[name] = std::string(field.value());  // a repeated name keeps its last value
  }
  ClientFrame head_frame{std::move(head)};
  if (!co_await send_client_frame(out, std::move(head_frame))) co_return;

  std::string piece(kBodyPiece, '\0');
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t n = piece.size() - parser.get().body().size;
    if (n > 0) {
      OutgoingMessage m{write_data_frame(id, std::string_view(piece.data(), n), std::nullopt)};
      if (!co_await out.push(std::move(m))) co_return;
    }
    if (ec) {
      const std::string message = "读取响应失败：" + ec.message();
      co_await send_error(out, id, message);
      co_return;
    }
  }
  co_await send_close(out, id);
}

runtime::Task<void> tunnel_socket_stream(std::uint64_t id, std::string path,
                                         std::map<std::string, std::string> headers, std::uint16_t port,
                                         Sender<OutgoingMessage> out, Receiver<SocketItem> items,
                                         std::size_t local_message_max) {
  if (!is_visible_path(path)) {
    co_await send_error(out, id, "socket path is invalid");
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> extra{{"x-quilm-via", "relay"}};
  for (const auto& [name, value] : headers) {
    const std::string l = lower(name);
    if (is_dropped_header(l) || l.starts_with("sec-websocket") || l == "origin") continue;
    if (!is_method_token(name) || !is_header_value(value)) continue;
    extra.emplace_back(name, value);
  }

  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(ex);
  beast::error_code ec;
  const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
  co_await beast::get_lowest_layer(*ws).async_connect(local, redirect_error(use_awaitable, ec));
  if (!ec) beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ec);
  if (!ec) {
    ws->set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      for (const auto& [k, v] : extra) req.set(k, v);  // a later value of a name replaces the earlier
    }));
    ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws->read_message_max(local_message_max);
    const std::string host = fmt::format("127.0.0.1:{}", port);
    co_await ws->async_handshake(host, path, redirect_error(use_awaitable, ec));
  }
  if (ec) {
    const std::string message = "本机 socket 连接失败：" + ec.message();
    co_await send_error(out, id, message);
    co_return;
  }

  // Whichever side ends first tells the service; the other is then cancelled and says nothing.
  auto ended = std::make_shared<bool>(false);
  auto finish = [ended, &out, id]() -> runtime::Task<void> {
    if (std::exchange(*ended, true)) co_return;
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    co_await send_close(out, id);
  };
  auto from_phone = [&]() -> runtime::Task<void> {
    while (true) {
      auto item = co_await items.pop();
      if (!item) {
        const websocket::close_reason no_code;
        co_await ws->async_close(no_code, redirect_error(use_awaitable, ec));
        co_await finish();
        co_return;
      }
      beast::error_code wec;
      if (item->text) {
        ws->text(true);
        const std::string t = text::from_utf8_lossy(item->bytes);
        co_await ws->async_write(asio::buffer(t), redirect_error(use_awaitable, wec));
      } else {
        ws->binary(true);
        co_await ws->async_write(asio::buffer(item->bytes), redirect_error(use_awaitable, wec));
      }
      if (wec) {
        co_await finish();
        co_return;
      }
    }
  };
  auto from_local = [&]() -> runtime::Task<void> {
    while (true) {
      beast::flat_buffer buf;
      beast::error_code rec;
      co_await ws->async_read(buf, redirect_error(use_awaitable, rec));
      if (rec) {
        co_await finish();
        co_return;
      }
      const auto bytes = buf.cdata();
      OutgoingMessage m{write_data_frame(
          id, std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), ws->got_text())};
      if (!co_await out.push(std::move(m))) {
        co_await finish();
        co_return;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (from_phone() || from_local());
  } catch (const asio::multiple_exceptions& e) {
    // Both halves failed, as both do when the task is aborted: the task ends with the first one's
    // error, so that an abort stays an abort.
    std::rethrow_exception(e.first_exception());
  }
}

}  // namespace quilm::relay

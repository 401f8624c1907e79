#include "app/cursor_overlay/cursor_overlay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cmath>
#include <future>
#include <limits>
#include <shared_mutex>

#include "core/constant_time.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/record.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "platform/host/host.h"

namespace quilm::cu_overlay {

QUILM_JSON_DEFINE(SessionPayload, {"active", &R::active});
QUILM_JSON_DEFINE(CursorPayload, {"x", &R::x}, {"y", &R::y});

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kDrainTimeout = std::chrono::seconds(1);

void log_line(std::string_view text) { log::line("cu-overlay", text); }

// An answer of the HTTP endpoint (defined with the request checks below).
struct Answer;

}  // namespace

std::optional<Point> glide_step(Point current, Point target) {
  const double dx = target.x - current.x;
  const double dy = target.y - current.y;
  const double dist = std::sqrt(dx * dx + dy * dy);
  if (!(dist >= 1.0)) return std::nullopt;  // also ends a glide towards a non-finite point
  const double duration = std::min(dist / kGlideSpeed, kGlideMaxSeconds);
  const double fraction = std::min((1.0 / 60.0) / duration, 1.0);
  return Point{current.x + fraction * dx, current.y + fraction * dy};
}

struct CursorOverlay::Impl : std::enable_shared_from_this<Impl> {
  Options opts;
  std::string token;
  uint16_t port = 0;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  runtime::TaskHandle watchdog;

  // Every use of the host goes through `with_host`; `stop` clears it under the exclusive lock, so
  // nothing reaches a host that is going away.
  std::shared_mutex host_mu;
  host::Host* host = nullptr;

  mutable std::mutex motion_mu;
  Motion motion;

  Impl(Options o, asio::strand<asio::io_context::executor_type> s)
      : opts(o), strand(s), acceptor(s), host(o.host) {}

  template <class F>
  bool with_host(F&& fn) {
    std::shared_lock lk(host_mu);
    if (!host) return false;
    fn(*host);
    return true;
  }

  // Runs `fn(window)` on the main thread; failures of window operations are ignored there.
  void on_main(std::shared_ptr<host::Window> w, std::function<void(host::Window&)> fn) {
    with_host(
        [&](host::Host& h) { h.run_on_main_thread([w = std::move(w), fn = std::move(fn)] { fn(*w); }); });
  }

  static void place(host::Window& w, Point p) {
    auto scale = w.scale_factor();
    const double s = scale && *scale > 0 ? *scale : 1.0;
    auto to_px = [s](double v) {
      double r = std::round(v * s);
      return int32_t(std::clamp(r, double(INT32_MIN), double(INT32_MAX)));
    };
    (void)w.set_position({to_px(p.x), to_px(p.y)});
  }

  Result<void> ensure_window();
  void move_cursor(double x, double y);
  void end_session(bool destroy);
  void idle_tick();
  void stop();

  // The tasks take their own reference to the state, so it outlives every one of them.
  static runtime::Task<void> accept_loop(std::shared_ptr<Impl> self);
  static runtime::Task<void> serve(std::shared_ptr<Impl> self, tcp::socket socket);
  // Carries out a POST's JSON body (a cursor move, a session end); a body that does not read as
  // the request's record is answered with why.
  static runtime::Task<std::optional<Answer>> apply_payload(std::shared_ptr<Impl> self, bool is_cursor,
                                                            std::string body);
  static runtime::Task<void> glide(std::shared_ptr<Impl> self, std::shared_ptr<host::Window> w,
                                   uint64_t generation);
  static runtime::Task<void> watchdog_loop(std::shared_ptr<Impl> self);
};

namespace {

Result<void> create_cursor_window(host::Host& h) {
  if (h.get_window(kWindowLabel)) return {};  // a concurrent first move built it already
  host::WindowOptions o;
  o.label = std::string(kWindowLabel);
  o.url = "cursor.html";
  o.inner_size = {64, 64};
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.resizable = false;
  auto w = h.create_window(std::move(o));
  if (!w) return fail("create cursor overlay: " + w.error());
  // Clicks must reach whatever lies below the pointer.
  (void)(*w)->set_ignore_cursor_events(true);
  return {};
}

}  // namespace

Result<void> CursorOverlay::Impl::ensure_window() {
  std::future<Result<void>> result;
  bool inline_done = false;
  Result<void> inline_result;
  bool have_host = with_host([&](host::Host& h) {
    if (h.get_window(kWindowLabel)) {
      inline_done = true;
      return;
    }
    if (h.on_main_thread()) {
      inline_result = create_cursor_window(h);
      inline_done = true;
      return;
    }
    auto promise = std::make_shared<std::promise<Result<void>>>();
    result = promise->get_future();
    h.run_on_main_thread([promise, &h] { promise->set_value(create_cursor_window(h)); });
  });
  if (!have_host) return fail("overlay has no app handle (test mode)");
  if (inline_done) return inline_result;
  // Only this wait blocks its thread: the window must exist before it can be placed. The lock on
  // the host is not held here, so a stop on the main thread cannot deadlock with us.
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail("overlay creation result channel dropped");
  }
}

void CursorOverlay::Impl::move_cursor(double x, double y) {
  if (auto r = ensure_window(); !r) {
    log_line(r.error());
    return;
  }
  std::shared_ptr<host::Window> w;
  with_host([&](host::Host& h) { w = h.get_window(kWindowLabel); });
  if (!w) return;

  Point target{x - kOffsetX, y - kOffsetY};
  std::unique_lock lk(motion_mu);
  const bool was_shown = motion.shown;
  motion.shown = true;
  motion.target = target;
  const uint64_t generation = ++motion.generation;
  motion.last_move = opts.clock->steady();
  // Window changes are posted while the motion is locked, so they reach the main thread in the
  // order of the moves and glide steps that made them.
  if (!was_shown) {
    // The first move of a session shows the pointer right at its target, without a glide.
    motion.current = target;
    on_main(w, [target](host::Window& win) {
      place(win, target);
      (void)win.show();
    });
    return;
  }
  on_main(w, [](host::Window& win) { (void)win.show(); });
  lk.unlock();  // the glide may start on this thread and takes the lock itself
  runtime::spawn(glide(shared_from_this(), std::move(w), generation));
}

runtime::Task<void> CursorOverlay::Impl::glide(std::shared_ptr<Impl> self, std::shared_ptr<host::Window> w,
                                               uint64_t generation) {
  for (;;) {
    bool more;
    {
      // Reading the position, taking the step and posting it is one locked step: a glide that a
      // newer move, the end of the session or a teardown took over never writes or places again.
      std::lock_guard lk(self->motion_mu);
      if (self->motion.generation != generation) co_return;
      auto next = glide_step(self->motion.current, self->motion.target);
      const Point to = next ? *next : self->motion.target;
      self->motion.current = to;
      self->on_main(w, [to](host::Window& win) { place(win, to); });
      more = next.has_value();
    }
    if (!more) co_return;
    co_await runtime::sleep_for(kGlideStep);
  }
}

void CursorOverlay::Impl::end_session(bool destroy) {
  {
    std::lock_guard lk(motion_mu);
    motion.shown = false;
    ++motion.generation;
  }
  std::shared_ptr<host::Window> w;
  with_host([&](host::Host& h) { w = h.get_window(kWindowLabel); });
  if (!w) return;
  if (destroy)
    on_main(w, [](host::Window& win) { (void)win.destroy(); });
  else
    on_main(w, [](host::Window& win) { (void)win.hide(); });
}

void CursorOverlay::Impl::idle_tick() {
  bool idle;
  {
    std::lock_guard lk(motion_mu);
    idle = motion.shown && opts.clock->steady() - motion.last_move > kIdleTimeout;
  }
  if (idle) end_session(false);
}

runtime::Task<void> CursorOverlay::Impl::watchdog_loop(std::shared_ptr<Impl> self) {
  for (;;) {
    self->idle_tick();
    co_await runtime::sleep_for(kIdleCheckEvery);
  }
}

void CursorOverlay::Impl::stop() {
  {
    std::lock_guard lk(motion_mu);
    ++motion.generation;  // every glide ends at its next step
  }
  {
    std::unique_lock lk(host_mu);
    host = nullptr;
  }
  watchdog.abort();
  asio::post(strand, [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
  });
}

// ---- the control channel ------------------------------------------------------------------------

namespace {

// The end of the header block ("\r\n\r\n", or a bare "\n\n"), as the index just past it.
std::optional<size_t> header_end(std::string_view data) {
  size_t crlf = data.find("\r\n\r\n");
  size_t lf = data.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

// The first "Authorization" value exactly as sent, without the blanks after the colon. The HTTP
// parser trims trailing blanks off every value, but the bearer check must see them: a token with
// anything after it is not the token.
std::optional<std::string_view> raw_authorization(std::string_view header) {
  size_t at = header.find('\n');  // skip the request line
  while (at != std::string_view::npos && at + 1 < header.size()) {
    size_t start = at + 1;
    size_t end = header.find('\n', start);
    std::string_view line =
        header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::ascii_lower(line.substr(0, colon)) == "authorization") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return v;
    }
    at = end;
  }
  return std::nullopt;
}

bool bearer_ok(std::optional<std::string_view> value, const std::string& token) {
  if (!value) return false;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  constexpr std::string_view scheme = "Bearer ";
  if (!value->starts_with(scheme)) return false;
  std::string_view given = value->substr(scheme.size());
  return equal_constant_time(given, token);
}

bool is_json_content_type(std::string_view value) {
  std::string v = text::ascii_lower(value);
  std::string_view mime = v;
  if (size_t semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  mime = text::trim_ascii(mime);
  if (!mime.starts_with("application/")) return false;
  std::string_view sub = mime.substr(12);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

struct Answer {
  http::status status = http::status::ok;
  std::string body;
  bool close = false;  // the request's body was not read: end the connection after the answer
  bool allow_post = false;
};

template <class T>
std::optional<Answer> read_json(const std::string& body, T& out) {
  if (auto syntax = json::parse(body); !syntax)
    return Answer{http::status::bad_request, "Failed to parse the request body as JSON: " + syntax.error()};
  auto r = json::read_text<T>(body);
  if (!r)
    return Answer{http::status::unprocessable_entity,
                  "Failed to deserialize the JSON body into the target type: " + r.error()};
  out = std::move(*r);
  return std::nullopt;
}

// The answer a request gets from its header alone: an unknown path, another method than POST, a
// bearer that does not match, a body that is not JSON or declares more than the limit. None: its
// body is read.
std::optional<Answer> header_refusal(const http::request_parser<http::string_body>& parser,
                                     const std::string& raw, const std::string& token, bool known_target) {
  const auto& req = parser.get();
  if (!known_target) return Answer{http::status::not_found, "", true};
  if (req.method() != http::verb::post) return Answer{http::status::method_not_allowed, "", true, true};
  if (!bearer_ok(raw_authorization(raw), token)) return Answer{http::status::unauthorized, "", true};
  if (auto ct = req.find(http::field::content_type);
      ct == req.end() || !is_json_content_type(std::string_view(ct->value().data(), ct->value().size())))
    return Answer{http::status::unsupported_media_type,
                  "Expected request with `Content-Type: application/json`", true};
  if (auto len = parser.content_length(); len && *len > kMaxBodyBytes)
    return Answer{http::status::payload_too_large, "", true};
  return std::nullopt;
}

// What reading the header block of the next request came to.
struct HeaderRead {
  std::optional<size_t> end;  // the block's length in the buffer
  bool too_large = false;     // the block passed kMaxHeaderBytes
};

// Reads until the buffer holds a whole header block; neither field set when the connection ended
// first (closed, timed out or reset: nothing to answer).
runtime::Task<HeaderRead> read_header_block(beast::tcp_stream& stream, beast::flat_buffer& buf) {
  HeaderRead out;
  for (;;) {
    std::string_view data(static_cast<const char*>(buf.cdata().data()), buf.size());
    if ((out.end = header_end(data))) co_return out;
    if (buf.size() >= kMaxHeaderBytes) {
      out.too_large = true;
      co_return out;
    }
    stream.expires_after(kReadTimeout);
    auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return out;
    buf.commit(n);
  }
}

// Writes the answer; false when the connection failed.
runtime::Task<bool> send_answer(beast::tcp_stream& stream, const Answer& a, unsigned version,
                                bool keep_alive) {
  http::response<http::string_body> res{a.status, version};
  if (!a.body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (a.allow_post) res.set(http::field::allow, "POST");
  res.body() = a.body;
  res.keep_alive(keep_alive && !a.close);
  res.prepare_payload();
  stream.expires_after(kReadTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// After an answer to a request whose body stays unread: stop sending, then read what the client
// still sends for a moment, so closing does not reset the connection before it read the answer.
runtime::Task<void> linger_and_close(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kDrainTimeout);
  char sink[4096];
  size_t drained = 0;
  while (drained < kMaxBodyBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  stream.socket().close(ec);
}

}  // namespace

runtime::Task<void> CursorOverlay::Impl::accept_loop(std::shared_ptr<Impl> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
    if (ec) {
      // Running out of descriptors is passing; pause instead of spinning on it.
      log_line("control channel failed: " + ec.message());
      asio::steady_timer t(self->strand, std::chrono::milliseconds(200));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    runtime::spawn(serve(self, std::move(socket)));
  }
}

runtime::Task<std::optional<Answer>> CursorOverlay::Impl::apply_payload(std::shared_ptr<Impl> self,
                                                                        bool is_cursor, std::string body) {
  if (is_cursor) {
    CursorPayload p;
    if (auto bad = read_json(body, p)) co_return bad;
    auto move = [](std::shared_ptr<Impl> impl, double x, double y) { impl->move_cursor(x, y); };
    co_await runtime::on_blocking(move, self, p.x, p.y);
    co_return std::nullopt;
  }
  SessionPayload p;
  if (auto bad = read_json(body, p)) co_return bad;
  if (!p.active) self->end_session(false);
  co_return std::nullopt;
}

runtime::Task<void> CursorOverlay::Impl::serve(std::shared_ptr<Impl> self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  auto send = [&](const Answer& a, unsigned version, bool keep_alive) {
    return send_answer(stream, a, version, keep_alive);
  };
  auto linger_close = [&] { return linger_and_close(stream); };

  for (;;) {
    // The header block, kept raw for the bearer check.
    const HeaderRead header = co_await read_header_block(stream, buf);
    if (header.too_large) {
      const Answer too_large{http::status::request_header_fields_too_large, "", true};
      co_await send(too_large, 11, false);
      co_await linger_close();
      co_return;
    }
    if (!header.end) co_return;
    const std::string raw(static_cast<const char*>(buf.cdata().data()), *header.end);

    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // The size limit is applied once the request passed its checks: a refused request gets its
    // own answer, whatever body it announces.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    beast::error_code pec;
    size_t used = parser.put(asio::buffer(raw), pec);
    // The header alone was given: the parser asks for the body, which is read later, if at all.
    if (pec == http::error::need_more && parser.is_header_done()) pec = {};
    if (pec || !parser.is_header_done()) {
      const Answer bad{http::status::bad_request, "", true};
      co_await send(bad, 11, false);
      co_await linger_close();
      co_return;
    }
    buf.consume(used);
    const auto& req = parser.get();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();

    std::string_view target(req.target().data(), req.target().size());
    if (size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    const bool is_cursor = target == "/cursor";
    const bool is_session = target == "/session";

    Answer answer;
    if (auto refused = header_refusal(parser, raw, self->token, is_cursor || is_session)) {
      answer = std::move(*refused);
    } else {
      parser.body_limit(kMaxBodyBytes);
      if (!parser.is_done()) {
        // A client that asks before sending a larger body gets its go-ahead at once instead of
        // waiting out its own delay.
        if (auto ex = req.find(http::field::expect);
            ex != req.end() &&
            text::ascii_lower(std::string_view(ex->value().data(), ex->value().size())) == "100-continue") {
          http::response<http::empty_body> cont{http::status::continue_, version};
          stream.expires_after(kReadTimeout);
          auto [cec, cn] = co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
          if (cec) co_return;
        }
        stream.expires_after(kReadTimeout);
        auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == http::error::body_limit) {
          const Answer too_large{http::status::payload_too_large, "", true};
          co_await send(too_large, version, false);
          co_await linger_close();
          co_return;
        }
        if (ec) co_return;
      }
      if (auto bad = co_await apply_payload(self, is_cursor, parser.get().body())) answer = std::move(*bad);
    }
    if (!co_await send(answer, version, keep_alive)) co_return;
    if (answer.close || !keep_alive) {
      co_await linger_close();
      co_return;
    }
  }
}

// ---- CursorOverlay ------------------------------------------------------------------------------

Result<std::shared_ptr<CursorOverlay>> CursorOverlay::start(Options opts) {
  auto impl = std::make_shared<Impl>(opts, runtime::make_strand());
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("bind cursor control channel: " + ec.message());
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail("cursor control channel addr: " + ec.message());
  impl->acceptor.non_blocking(true, ec);
  if (ec) return fail("cursor control channel nonblocking: " + ec.message());
  impl->port = local.port();
  impl->token = ids::uuid_v4();
  impl->motion.last_move = opts.clock->steady();

  asio::co_spawn(impl->strand, Impl::accept_loop(impl), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_line(std::string("control channel failed: ") + ex.what());
    }
  });
  if (opts.idle_watchdog) impl->watchdog = runtime::spawn(Impl::watchdog_loop(impl));
  return std::shared_ptr<CursorOverlay>(new CursorOverlay(std::move(impl)));
}

CursorOverlay::~CursorOverlay() { stop(); }

uint16_t CursorOverlay::port() const { return impl_->port; }
const std::string& CursorOverlay::token() const { return impl_->token; }
std::string CursorOverlay::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
void CursorOverlay::move_cursor(double x, double y) { impl_->move_cursor(x, y); }
void CursorOverlay::end_session() { impl_->end_session(false); }
void CursorOverlay::hide_overlay() { impl_->end_session(true); }
void CursorOverlay::idle_tick() { impl_->idle_tick(); }
void CursorOverlay::stop() { impl_->stop(); }
Motion CursorOverlay::motion() const {
  std::lock_guard lk(impl_->motion_mu);
  return impl_->motion;
}

// ---- the process-wide overlay -------------------------------------------------------------------

namespace {
std::mutex g_mu;
// Set once and never destroyed: its tasks may run until the process ends.
std::shared_ptr<CursorOverlay>* g_overlay = nullptr;

CursorOverlay* current() {
  std::lock_guard lk(g_mu);
  return g_overlay ? g_overlay->get() : nullptr;
}
}  // namespace

Result<void> init(host::Host& host) {
  std::lock_guard lk(g_mu);
  if (g_overlay) return {};
  auto o = QTRY(CursorOverlay::start(Options{.host = &host}));
  g_overlay = new std::shared_ptr<CursorOverlay>(std::move(o));
  return {};
}

void shutdown() {
  if (auto* o = current()) o->stop();
}

std::optional<std::string> control_url() {
  auto* o = current();
  return o ? std::optional(o->url()) : std::nullopt;
}
std::optional<std::string> control_token() {
  auto* o = current();
  return o ? std::optional(o->token()) : std::nullopt;
}
void move_cursor(double x, double y) {
  if (auto* o = current()) o->move_cursor(x, y);
}
void end_session() {
  if (auto* o = current()) o->end_session();
}
void hide_overlay() {
  if (auto* o = current()) o->hide_overlay();
}

}  // namespace quilm::cu_overlay

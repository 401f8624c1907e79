#include "web/session.h"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <vector>

#include "core/clock_wait.h"
#include "core/text.h"
#include "settings/settings.h"
#include "web/beast_io.h"
#include "web/gate.h"
#include "web/remote_sessions.h"

namespace quilm::web {

// clang-format off
QUILM_JSON_DEFINE(InvokeReq,
    {"type", &R::type},
    {"id", &R::id},
    {"cmd", &R::cmd},
    {"args", &R::args, defaulted});
// clang-format on

std::optional<InvokeReq> read_invoke(std::string_view text) {
  auto r = json::read_text<InvokeReq>(text);
  if (!r || r->type != "invoke") return std::nullopt;
  return std::move(*r);
}

std::string response_frame(const Json& id, const host::Answer& answer) {
  std::string f = R"({"type":"response","id":)";
  f += json::dump(id);
  if (answer) {
    f += R"(,"ok":true,"payload":)";
    if (const auto* t = host::json_text_of(*answer))
      f.append(t->begin(), t->end());
    else
      f += json::dump(*answer);
  } else {
    f += R"(,"ok":false,"error":)";
    f += json::dump(Json(answer.error().text()));
  }
  f += '}';
  return f;
}

RemoteSessionGuard::~RemoteSessionGuard() {
  if (relayed_ && REMOTE_SESSIONS.fetch_sub(1) == 1) emit_remote_active(*app_, false);
}

std::unique_ptr<RemoteSessionGuard> note_remote_session(std::shared_ptr<WebAccessSlots> app, bool relayed) {
  if (relayed && REMOTE_SESSIONS.fetch_add(1) == 0) emit_remote_active(*app, true);
  return std::make_unique<RemoteSessionGuard>(std::move(app), relayed);
}

namespace detail {
namespace websocket = beast::websocket;
using asio::redirect_error;
using asio::use_awaitable;
namespace {

// The connection under the WebSocket layer of a session. Our frames go out from the session's
// writer, as many as are ready in one write; the layer itself writes only the replies it makes
// while it reads (a pong, its close reply). Two writers on one socket could interleave the bytes
// of their frames, so once the handshake is done the layer's writes are taken here (a reply is one
// control frame of at most 131 bytes, handed over in one piece; the session itself never writes
// through the layer) and the writer sends them between two of its frames. A reply's write
// completes once the writer has sent it, so a client that sends pings without reading holds up
// its own reader, as it would with the layer writing.
class SessionStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using Done = std::move_only_function<void(beast::error_code)>;
  explicit SessionStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, size_t)>(
        [this](auto h, const ConstBuffers& b) {
          if (!held_) {
            socket_.async_write_some(b, std::move(h));
            return;
          }
          const size_t n = asio::buffer_size(b);
          Done done = [h = std::move(h), n](beast::error_code ec) mutable { h(ec, ec ? 0 : n); };
          if (writer_gone_) {
            complete(std::move(done), asio::error::operation_aborted);
            return;
          }
          const size_t at = replies_.size();
          replies_.resize(at + n);
          asio::buffer_copy(asio::buffer(replies_.data() + at, n), b);
          // The close reply is the last frame: from here on the writer adds none of ours.
          if (n > 0 && (static_cast<unsigned char>(replies_[at]) & 0x0f) == 0x8) closing_ = true;
          waiting_.push_back(std::move(done));
          if (wake_) wake_->cancel();
        },
        handler, buffers);
  }

  // From the end of the handshake on, the layer's writes wait for `wake`'s owner to send them.
  void hold(asio::steady_timer* wake) {
    held_ = true;
    wake_ = wake;
  }
  // The replies the layer has made since the last call, and their writes to complete once sent.
  void take_replies(std::string& bytes, std::vector<Done>& done) {
    bytes.clear();
    bytes.swap(replies_);
    done.clear();
    done.swap(waiting_);
  }
  bool has_replies() const { return !replies_.empty(); }
  void complete(std::vector<Done>& done, beast::error_code ec) {
    for (auto& d : done) complete(std::move(d), ec);
    done.clear();
  }
  // The writer has ended: replies can no longer go out.
  void writer_gone() {
    writer_gone_ = true;
    complete(waiting_, asio::error::operation_aborted);
    replies_.clear();
  }
  // The layer has sent its close reply (its last frame): nothing of ours may follow it.
  bool closing() const { return closing_; }
  void set_closing() {
    closing_ = true;
    if (wake_) wake_->cancel();
  }

 private:
  void complete(Done done, beast::error_code ec) {
    asio::post(socket_.get_executor(), [done = std::move(done), ec]() mutable { done(ec); });
  }

  tcp::socket socket_;
  bool held_ = false;
  bool writer_gone_ = false;
  asio::steady_timer* wake_ = nullptr;
  std::string replies_;
  std::vector<Done> waiting_;
  bool closing_ = false;
};

// The layer's end of the connection after its close reply: the writer sends the reply, then the
// session ends and the connection goes with it.
template <class Handler>
void async_teardown(beast::role_type, SessionStream& stream, Handler&& handler) {
  stream.set_closing();
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code()));
}

using Socket = websocket::stream<SessionStream>;

// The head of a text frame from the server (never masked) for a payload of `n` bytes; its length.
size_t text_frame_head(std::array<unsigned char, 10>& h, size_t n) {
  h[0] = 0x81;  // the final frame of a text message
  if (n < 126) {
    h[1] = static_cast<unsigned char>(n);
    return 2;
  }
  if (n <= 0xffff) {
    h[1] = 126;
    h[2] = static_cast<unsigned char>(n >> 8);
    h[3] = static_cast<unsigned char>(n);
    return 4;
  }
  h[1] = 127;
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(uint64_t(n) >> (56 - 8 * i));
  return 10;
}

// A writer sends at most this much in one write; a frame larger than that goes out alone.
constexpr size_t kBatchFrames = 64;
constexpr size_t kBatchBytes = 256 * 1024;

class Session;

// The frame text of every session's invocations still in dispatch: past 256 MiB the readers wait,
// so many clients together cannot hold more than that in memory.
struct DispatchBudget {
  std::mutex mu;
  size_t held = 0;
  std::vector<std::weak_ptr<Session>> waiting;
  bool over() {
    std::lock_guard lk(mu);
    return held > kMaxDispatchBytes;
  }
  void take(size_t n) {
    std::lock_guard lk(mu);
    held += n;
  }
  void wait(std::weak_ptr<Session> s) {
    std::lock_guard lk(mu);
    waiting.push_back(std::move(s));
  }
  void give_back(size_t n);
};
DispatchBudget g_budget;

std::atomic<uint64_t> g_next_subscriber{1};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, WebRouterState state, bool relayed, std::string device)
      : ws(std::move(socket)),
        st(std::move(state)),
        relayed(relayed),
        device(std::move(device)),
        writer_wake(ws.get_executor()),
        reader_wake(ws.get_executor()),
        tick_wake(ws.get_executor()) {}

  Socket ws;
  WebRouterState st;
  bool relayed;
  std::string device;
  asio::steady_timer writer_wake;
  asio::steady_timer reader_wake;
  runtime::WakeUp tick_wake;
  std::deque<std::string> queue;
  size_t in_flight = 0;
  bool reader_done = false;
  bool ended = false;
  BroadcastChannel::Receiver rx;
  uint64_t subscriber = g_next_subscriber.fetch_add(1);
  uint64_t stop_watch = 0;
  // Set while the writer waits for a frame: only then does a new frame need to wake it.
  std::atomic<bool> writer_waiting{false};
  // The invocations' `RemoteCaller::closed`: set when the connection goes or the client stops
  // reading and writing, whichever comes first.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  // From any thread: the writer looks at its sources again. A writer that is busy looks anyway
  // before it waits, so it costs nothing; a wake-up is posted only to a waiting one (for every
  // event, to every session, so this is the fan-out's hot path).
  void poke_writer() {
    if (!writer_waiting.exchange(false)) return;
    asio::post(ws.get_executor(), [w = weak_from_this()] {
      if (auto s = w.lock()) s->writer_wake.cancel();
    });
  }
  void poke_reader() {
    asio::post(ws.get_executor(), [w = weak_from_this()] {
      if (auto s = w.lock()) s->reader_wake.cancel();
    });
  }
  // On the strand: the connection goes (a stop, a revoked device); both loops end on their errors.
  void end() {
    if (ended) return;
    ended = true;
    closed->store(true);
    beast::error_code ec;
    tcp::socket& socket = ws.next_layer().next_layer();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    writer_wake.cancel();
    reader_wake.cancel();
    tick_wake.wake();
  }
  ~Session() {
    st.events->unsubscribe(subscriber);
    st.stopping->unwatch(stop_watch);
    st.counters->sessions.fetch_sub(1);
  }
};

void DispatchBudget::give_back(size_t n) {
  std::vector<std::weak_ptr<Session>> wake;
  {
    std::lock_guard lk(mu);
    held -= n;
    wake.swap(waiting);
  }
  for (auto& w : wake)
    if (auto s = w.lock()) s->poke_reader();
}

runtime::Task<void> wait_woken(asio::steady_timer& t) {
  beast::error_code ec;
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(redirect_error(use_awaitable, ec));
}

// The writer: the only one that sends after the hello. Responses and events take turns; every frame
// that is ready goes out in one write (a writer that fell behind catches up in fewer, larger
// writes), with the layer's own replies first, between two of our frames.
runtime::Task<void> socket_writer_task(std::shared_ptr<Session> s) {
  SessionStream& stream = s->ws.next_layer();
  bool responses_first = true;
  std::string replies;
  std::vector<SessionStream::Done> replied;
  // Reserved whole, so that the buffers below keep pointing at the texts they were made from.
  std::vector<std::string> responses;
  responses.reserve(kBatchFrames);
  std::vector<Frame> events;
  events.reserve(kBatchFrames);
  std::vector<std::array<unsigned char, 10>> heads(kBatchFrames);
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(2 * kBatchFrames + 1);
  for (;;) {
    if (s->ended || s->st.stopping->stopped()) break;
    responses.clear();
    events.clear();
    pieces.clear();
    stream.take_replies(replies, replied);
    if (!replies.empty()) pieces.push_back(asio::buffer(replies));
    auto take_response = [&] {
      if (s->queue.empty()) return false;
      responses.push_back(std::move(s->queue.front()));
      s->queue.pop_front();
      return true;
    };
    auto take_event = [&] {
      auto f = s->st.events->next(s->rx);
      if (!f) return false;
      events.push_back(std::move(*f));
      return true;
    };
    for (size_t frames = 0, bytes = 0; !stream.closing() && frames < kBatchFrames && bytes < kBatchBytes;) {
      const size_t had_responses = responses.size();
      const bool got =
          responses_first ? (take_response() || take_event()) : (take_event() || take_response());
      if (!got) break;
      responses_first = !responses_first;
      const std::string& text = responses.size() > had_responses ? responses.back() : *events.back();
      const size_t head = text_frame_head(heads[frames], text.size());
      pieces.push_back(asio::buffer(heads[frames].data(), head));
      pieces.push_back(asio::buffer(text));
      ++frames;
      bytes += text.size();
    }
    if (!pieces.empty()) {
      beast::error_code ec;
      co_await asio::async_write(stream.next_layer(), pieces, redirect_error(use_awaitable, ec));
      stream.complete(replied, ec);
      if (ec) break;
      continue;
    }
    // The layer's close reply is out: it is the connection's last frame.
    if (stream.closing()) break;
    // The queue is closed once the reader has ended and every invocation answered.
    if (s->reader_done && s->in_flight == 0) break;
    if (s->st.events->closed()) break;
    // Waiting from here on: an event sent after this finds the flag and wakes us; one sent before
    // it was set is found by this last look. The layer's replies come on this strand, never between.
    s->writer_waiting.store(true);
    if (s->st.events->has_next(s->rx) || stream.has_replies()) {
      s->writer_waiting.store(false);
      continue;
    }
    co_await wait_woken(s->writer_wake);
    s->writer_waiting.store(false);
  }
  stream.complete(replied, asio::error::operation_aborted);
  stream.writer_gone();
  // Nothing more is sent: no close frame of ours; the connection goes with the last owner.
}

runtime::Task<void> handle_socket_invoke(std::shared_ptr<Session> s, InvokeReq req, size_t bytes) {
  host::Answer answer = std::unexpected(host::CallError("unknown command: " + req.cmd));
  const auto& services = s->st.app->services;
  if (services && services->dispatch) {
    RemoteCaller caller;
    caller.relayed = s->relayed;
    caller.device_id = s->device;
    caller.closed = s->closed;
    try {
      answer = co_await services->dispatch(caller, req.cmd, req.args);
    } catch (const std::exception& e) {
      answer = std::unexpected(host::CallError(fmt::format("command {} failed: {}", req.cmd, e.what())));
    }
  }
  s->queue.push_back(response_frame(req.id, answer));
  --s->in_flight;
  g_budget.give_back(bytes);
  s->writer_wake.cancel();
  s->reader_wake.cancel();
}

// The device check: at once, then every 5 seconds on the server's clock. A device that is gone,
// no longer approved or unreadable ends the session.
runtime::Task<void> device_check(std::shared_ptr<Session> s) {
  const Clock& clock = s->st.app->clock;
  std::shared_ptr<db::Db> db = s->st.app->services ? s->st.app->services->db : nullptr;
  auto due = clock.steady();
  for (;;) {
    if (s->reader_done || s->ended) co_return;
    auto look = [db, id = s->device]() -> bool {
      if (!db) return false;
      auto d = db->get_web_device(id);
      return d && *d && (*d)->approved_at.has_value();
    };
    const bool approved = co_await runtime::on_blocking(std::move(look));
    if (s->reader_done || s->ended) co_return;
    if (!approved) {
      s->end();
      co_return;
    }
    due += std::chrono::seconds(5);
    co_await runtime::wait_on_clock(s->tick_wake, clock, due);
  }
}

runtime::Task<void> run_socket_session(std::shared_ptr<Session> s) {
  auto guard = note_remote_session(s->st.app, s->relayed);
  // Events sent from now on, taken before the hello goes out: a client that acts on the hello must
  // not miss an event sent right after it. (The session's own "web://remote" came before.)
  std::weak_ptr<Session> weak = s;
  s->rx = s->st.events->subscribe(s->subscriber, [weak] {
    if (auto p = weak.lock()) p->poke_writer();
  });
  const std::string hello = fmt::format(R"({{"type":"hello","version":"{}"}})", settings::kAppVersion);
  std::array<unsigned char, 10> head;
  const std::array<asio::const_buffer, 2> hello_frame{
      asio::buffer(head.data(), text_frame_head(head, hello.size())), asio::buffer(hello)};
  beast::error_code ec;
  // Nothing else writes yet: the reader starts after the hello.
  co_await asio::async_write(s->ws.next_layer().next_layer(), hello_frame, redirect_error(use_awaitable, ec));
  if (ec) co_return;

  // The stop of the server ends the connection at once, a writer stuck on a client that does not
  // read included.
  s->stop_watch = s->st.stopping->watch([weak] {
    if (auto p = weak.lock())
      asio::post(p->ws.get_executor(), [weak] {
        if (auto q = weak.lock()) q->end();
      });
  });
  asio::co_spawn(s->ws.get_executor(), socket_writer_task(s), asio::detached);
  if (!s->device.empty()) asio::co_spawn(s->ws.get_executor(), device_check(s), asio::detached);

  for (;;) {
    while (!s->ended && (s->in_flight >= kMaxInFlight || g_budget.over())) {
      if (g_budget.over()) g_budget.wait(s);
      co_await wait_woken(s->reader_wake);
    }
    if (s->ended) break;
    beast::flat_buffer buffer;
    co_await s->ws.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec) break;
    if (!s->ws.got_text()) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    auto req = read_invoke(text);
    if (!req) continue;
    ++s->in_flight;
    g_budget.take(text.size());
    asio::co_spawn(s->ws.get_executor(), handle_socket_invoke(s, std::move(*req), text.size()),
                   asio::detached);
  }
  s->reader_done = true;
  s->closed->store(true);
  s->writer_wake.cancel();
  s->tick_wake.wake();
}

bool upgrade_header_ok(const BeastRequest& raw) {
  auto has_token = [](std::string_view value, std::string_view token) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      if (text::ascii_lower(text::trim_ascii(value.substr(0, comma))) == token) return true;
      if (comma == std::string_view::npos) break;
      value = value.substr(comma + 1);
    }
    return false;
  };
  auto field = [&](http::field f) {
    auto it = raw.find(f);
    return it == raw.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
  };
  return raw.method() == http::verb::get && has_token(field(http::field::connection), "upgrade") &&
         text::ascii_lower(field(http::field::upgrade)) == "websocket" &&
         raw.find(http::field::sec_websocket_key) != raw.end();
}

}  // namespace

runtime::Task<std::optional<Response>> socket_get(const WebRouterState& state, beast::tcp_stream& stream,
                                                  BeastRequest& raw, Request& request) {
  auto params = parse_form(request.query.value_or(""));
  bool repeated = false;
  auto token = single_param(params, "token", repeated);
  if (repeated) co_return empty_response(400);
  if (!upgrade_header_ok(raw)) co_return empty_response(400);
  {
    auto v = raw.find(http::field::sec_websocket_version);
    if (v == raw.end() || v->value() != "13") {
      Response r = empty_response(426);
      r.headers.emplace_back("sec-websocket-version", "13");
      co_return r;
    }
  }
  Verdict verdict = co_await authorize_request(*state.app, request.headers, request.peer);
  if (!verdict.pass) co_return std::move(verdict.page);
  if (!token_ok(request.headers, request.peer, token.value_or(""), *state.token))
    co_return empty_response(403);
  if (state.counters->sessions.fetch_add(1) >= kMaxSessions) {
    state.counters->sessions.fetch_sub(1);
    co_return empty_response(503);
  }
  // The reader counts for the stop that waits for it from here on; it leaves after the reader's
  // remote-session guard has announced the session's end.
  state.counters->readers.enter();
  const CountedPlace reader(state.counters, [](ServerCounters& c) { c.readers.leave(); });
  const bool relayed = is_relayed_loopback(request.headers, request.peer);
  stream.expires_never();
  auto s = std::make_shared<Session>(stream.release_socket(), state, relayed, verdict.device_id);
  // Beast limits whole messages only; a frame cannot be larger than its message.
  s->ws.read_message_max(kMaxMessageBytes);
  beast::error_code ec;
  co_await s->ws.async_accept(raw, redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;
  s->ws.next_layer().hold(&s->writer_wake);
  co_await run_socket_session(std::move(s));
  co_return std::nullopt;
}

}  // namespace detail
}  // namespace quilm::web

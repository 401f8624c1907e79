#include "platform/host/ipc_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/json.h"
#include "core/kept_buffer.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/runtime_asio.h"
#include "platform/host/ipc_request.h"
#include "platform/host/timers.h"

namespace quilm::host {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Json = nlohmann::ordered_json;

namespace {
// Everything the socket carries is written by core's compact writer: one text for each value
// whatever path it takes (answers, events, heads), and a string that is not UTF-8 gets U+FFFD.
void append_dump(std::string& out, const Json& j) { json::dump_to(out, j); }

// The bytes of {"id": id, "ok": ..., "payload"|"error": ...} as one object's dump, written part by
// part so that the payload is not copied into an object first. A payload given as JSON text is
// written as it stands.
void append_answer(std::string& out, const Json& id, const Answer& result) {
  out += R"({"id":)";
  append_dump(out, id);
  out += result ? R"(,"ok":true,"payload":)" : R"(,"ok":false,"error":)";
  if (const auto* text = result ? json_text_of(*result) : nullptr) {
    out.append(reinterpret_cast<const char*>(text->data()), text->size());
  } else {
    append_dump(out, result ? *result : result.error().value());
  }
  out += '}';
}

// The answer lines a thread writes are built in a buffer of its own, so that an answer costs no
// allocation beyond its payload.
struct AnswerWriter {
  std::string text;

  // The answer line with its line break, as append_answer writes it. Valid until the next call.
  std::string_view line(const Json& id, const Answer& result) {
    if (text.capacity() > kKeptBytes) {
      text.clear();
      text.shrink_to_fit();
    }
    text.clear();
    append_answer(text, id, result);
    text += '\n';
    return text;
  }
  static constexpr size_t kKeptBytes = size_t(1) << 20;
};
thread_local AnswerWriter t_answer_writer;

// Every server of the process is served by one thread of its own, running a single-threaded event
// loop: a request is read, parsed and (for the commands that may run anywhere) answered there, the
// way a small epoll server does it, without waking a second thread for each request as a shared
// pool does. Long request lines are parsed on the runtime's threads instead (see Connection::pump),
// and everything else a command does runs where its dispatcher sends it. The loop lives as long as
// the process.
asio::io_context& serving_context() {
  static asio::io_context* const io = [] {
    auto* ctx = new asio::io_context(1);
    std::thread([ctx] {
      set_thread_name("ipc");
      auto work = asio::make_work_guard(*ctx);
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          log::line("ipc", fmt::format("a handler threw: {}", e.what()));
        } catch (...) {
          log::line("ipc", "a handler threw a non-standard exception");
        }
      }
    }).detach();
    return ctx;
  }();
  return *io;
}

// The kept buffer of JSON text payloads (one beyond 64 MiB, an index of a few hundred thousand
// sessions, goes back to the allocator). Never destroyed: the serving thread may give one back
// while the process exits.
util::KeptBuffer<std::vector<std::uint8_t>>& text_buffers() {
  static auto* const b = new util::KeptBuffer<std::vector<std::uint8_t>>(size_t(64) << 20);
  return *b;
}
}  // namespace

std::vector<std::uint8_t> take_text_buffer() { return text_buffers().take(); }

void give_back_text_buffer(std::vector<std::uint8_t>&& bytes) { text_buffers().give_back(std::move(bytes)); }

std::string answer_line(const Json& id, const Answer& result) {
  std::string out;
  append_answer(out, id, result);
  return out;
}

std::string event_line(std::string_view name, std::string_view payload_json) {
  std::string line;
  line.reserve(payload_json.size() + name.size() + 24);
  line += R"({"event":)";
  json::append_quoted(line, name);
  line += R"(,"payload":)";
  line += payload_json;
  line += '}';
  return line;
}

Result<std::string> socket_address(const std::filesystem::path& path, int& dir_fd) {
  dir_fd = -1;
  const std::string s = path.string();
  if (s.size() < sizeof(sockaddr_un::sun_path)) return s;
  // Too long for sun_path: go through the folder's descriptor instead of its name.
  int fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.parent_path().string(), fs::errno_text(errno)));
  std::string alt = fmt::format("/proc/self/fd/{}/{}", fd, path.filename().string());
  if (alt.size() >= sizeof(sockaddr_un::sun_path)) {
    ::close(fd);
    return fail(fmt::format("socket path too long: {}", s));
  }
  dir_fd = fd;
  return alt;
}

struct Connection;

namespace {
// How many handler calls of any server the calling thread is inside: a handler that stops its own
// server must not wait for itself.
thread_local int t_inside_calls = 0;
}  // namespace

// The server runs on the serving thread (serving_context): the accepts, each connection's reads,
// request parsing and handler calls take turns there, so one connection's requests reach the
// handlers in the order they were written. A long line is parsed and handed to the handler on the
// runtime's threads while its connection dispatches nothing else, which keeps that order and lets
// the other connections go on meanwhile.
struct IpcServer::Impl : std::enable_shared_from_this<IpcServer::Impl> {
  IpcServerOptions opts;
  InvokeHandler on_invoke;
  HostRequestHandler on_host;
  asio::io_context* io = nullptr;
  std::optional<local::acceptor> acceptor;
  std::mutex conns_mu;
  std::set<std::shared_ptr<Connection>> conns;  // under conns_mu
  std::atomic<size_t> pending_bytes{0};         // unfinished lines of all connections
  std::atomic<size_t> client_count{0};
  std::atomic<bool> running{false};
  std::atomic<bool> socket_created{false};
  // Host requests were always served one at a time; they keep that (they are rare and short).
  std::mutex host_mu;
  // Handler calls in progress; once `calls_open` is false no new one starts, and stop waits for
  // the running ones, so that nothing calls into the owner after stop returns.
  std::mutex calls_mu;
  std::condition_variable calls_cv;
  int calls_running = 0;
  bool calls_open = true;

  bool enter_call() {
    std::lock_guard lk(calls_mu);
    if (!calls_open) return false;
    ++calls_running;
    ++t_inside_calls;
    return true;
  }
  void leave_call() {
    std::lock_guard lk(calls_mu);
    --calls_running;
    --t_inside_calls;
    calls_cv.notify_all();
  }

  void accept_next();
  void dispatch_line(const std::shared_ptr<Connection>& c, std::string_view line);
  // On the serving thread.
  void close(const std::shared_ptr<Connection>& c);
};

// A connection's reading side (the pending bytes, the reads, the dispatch of lines) belongs to the
// serving thread. Its writing side is shared: whoever has a line for the client (the thread that answers,
// the one that emits an event) writes it at once under `wmu` when nothing is queued before it, so
// an answer leaves without a hop to another thread; what the socket cannot take yet is queued and
// written by the serving thread when the socket is writable again.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(local::socket s) : sock(std::move(s)), fd(sock.native_handle()) {}
  local::socket sock;
  const int fd;  // written to directly under wmu; closed (under wmu) only by close()
  // Bytes read: from `head` on, the ones not dispatched yet (whole lines waiting for in-flight
  // room, then the start of an unfinished line). The dispatched ones before `head` are dropped
  // before the next read, so that a read of many lines moves the rest only once.
  std::string pending;
  size_t head = 0;
  size_t scanned = 0;     // `pending` holds no line break between `head` and this
  size_t line_start = 0;  // where the unfinished line in `pending` starts (after its last break)
  std::array<char, 65536> chunk{};
  bool reading = false;
  bool closing = false;     // a last error is being written; nothing more is read
  bool closed = false;      // serving thread: the connection is over
  bool handed_off = false;  // a long line is being dispatched on the runtime; the next ones wait
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  // This connection's calls waiting for the main thread (the dispatcher counts them).
  std::shared_ptr<std::atomic<size_t>> queued_on_main = std::make_shared<std::atomic<size_t>>(0);
  // Dispatched requests whose answer is not written yet; answers settle them from any thread.
  std::atomic<size_t> in_flight{0};
  // Dispatching stopped at the in-flight limit: the next settle asks the serving thread to go on.
  std::atomic<bool> paused{false};

  // A part of a line to write: its bytes and what keeps them alive (none: bytes that are copied if
  // they have to wait).
  struct Piece {
    std::string_view bytes;
    std::shared_ptr<const void> owner;
  };
  struct Out {
    std::shared_ptr<const void> owner;
    std::string_view bytes;  // kept alive by `owner`
    bool answer = false;     // the last part of an answer line
  };
  std::mutex wmu;  // the writing side and every use of the descriptor off the serving thread
  std::deque<Out> outq;
  size_t out_offset = 0;  // bytes of outq.front() already written
  size_t out_bytes = 0;
  bool waiting_writable = false;
  bool close_when_written = false;
  bool wclosed = false;  // set (under wmu) when the socket closes: nothing is written any more

  // Dispatches the whole lines already read while there is in-flight room, then reads more.
  void pump(const std::shared_ptr<IpcServer::Impl>& srv) {
    while (!closed && !closing && !handed_off) {
      if (in_flight.load() >= srv->opts.max_in_flight) {
        // At the limit until answers drain: a settle after this point sees `paused` and calls us
        // again (if one came between the two loads, we simply go on).
        paused.store(true);
        if (in_flight.load() >= srv->opts.max_in_flight) break;
        paused.store(false);
        continue;
      }
      auto nl = pending.find('\n', std::max(scanned, head));
      if (nl == std::string::npos) {
        // Only the start of a line is left; it must stay within the limit.
        scanned = pending.size();
        if (pending.size() - head > srv->opts.max_line_bytes) return refuse_long_line(srv);
        return read_next(srv);
      }
      const size_t length = nl - head;
      if (length > srv->opts.max_line_bytes) return refuse_long_line(srv);
      std::string_view line(pending.data() + head, length);
      head = nl + 1;
      srv->pending_bytes.fetch_sub(length + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      in_flight.fetch_add(1);
      if (line.size() >= kInlineLineBytes) {
        hand_off(srv, std::string(line));
        break;
      }
      // The view stays valid: nothing touches `pending` until the handler has returned.
      srv->dispatch_line(shared_from_this(), line);
    }
    // At the in-flight limit no line is dispatched until answers drain (settle calls us again).
    // Reading goes on for a little while, so that a client that leaves is noticed and its queued
    // calls are dropped; past that, the socket is left unread and the client's writes block.
    if (pending.size() - head < kPausedReadBytes) read_next(srv);
  }

  // Lines at least this long are parsed off the serving thread, so that a big request does not hold
  // up the other connections.
  static constexpr size_t kInlineLineBytes = size_t(64) << 10;

  // Parses and dispatches `line` on the runtime; this connection's next line waits for it.
  void hand_off(const std::shared_ptr<IpcServer::Impl>& srv, std::string line) {
    handed_off = true;
    runtime::post([self = shared_from_this(), srv, line = std::move(line)] {
      srv->dispatch_line(self, line);
      asio::post(self->sock.get_executor(), [self, srv] {
        self->handed_off = false;
        if (!self->closed) self->pump(srv);
      });
    });
  }

  // Drops the dispatched bytes at the front of `pending`.
  void compact() {
    if (head == 0) return;
    pending.erase(0, head);
    scanned = scanned > head ? scanned - head : 0;
    line_start = line_start > head ? line_start - head : 0;
    head = 0;
  }

  static constexpr size_t kPausedReadBytes = size_t(1) << 20;

  void read_next(const std::shared_ptr<IpcServer::Impl>& srv) {
    if (reading || closed || closing) return;
    compact();
    reading = true;
    auto self = shared_from_this();
    sock.async_read_some(asio::buffer(chunk), [self, srv](boost::system::error_code ec, size_t n) {
      self->reading = false;
      if (self->closed) return;
      if (ec) {
        srv->close(self);
        return;
      }
      const size_t before = self->pending.size();
      self->pending.append(self->chunk.data(), n);
      const size_t all_pending = srv->pending_bytes.fetch_add(n) + n;
      if (const void* last = ::memrchr(self->chunk.data(), '\n', n))
        self->line_start = before + size_t(static_cast<const char*>(last) - self->chunk.data()) + 1;
      if (self->pending.size() - self->line_start > srv->opts.max_line_bytes ||
          all_pending > srv->opts.max_pending_bytes) {
        self->refuse_long_line(srv);
        return;
      }
      self->pump(srv);
    });
  }

  // Answers once with the line-length error, then closes when that answer is written.
  void refuse_long_line(const std::shared_ptr<IpcServer::Impl>& srv) {
    log::line("ipc", "closed a client whose request line exceeded the size limit");
    srv->pending_bytes.fetch_sub(pending.size() - head);
    pending.clear();
    pending.shrink_to_fit();
    head = 0;
    scanned = 0;
    line_start = 0;
    closing = true;
    std::string text = answer_line(Json(), fail(line_too_long_text(srv->opts.max_line_bytes)));
    text += '\n';
    enqueue(srv, text, nullptr, false, true);
  }

  // Writes what the socket takes now, front first; returns the answers that left completely. A
  // write error empties the queue and sets `failed`. Under wmu.
  size_t flush_locked(bool& failed) {
    size_t answers = 0;
    while (!outq.empty()) {
      const std::string_view line = outq.front().bytes;
      ssize_t n = ::send(fd, line.data() + out_offset, line.size() - out_offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        failed = true;
        outq.clear();
        out_bytes = 0;
        out_offset = 0;
        break;
      }
      out_offset += size_t(n);
      if (out_offset < line.size()) continue;
      out_bytes -= line.size();
      if (outq.front().answer) ++answers;
      outq.pop_front();
      out_offset = 0;
    }
    return answers;
  }

  // Writes what the socket takes of the pieces now, in one call where it takes them all; returns the
  // bytes written, or sets `failed`. Under wmu, with nothing queued before it.
  size_t write_now(std::span<const Piece> pieces, size_t total, bool& failed) {
    size_t done = 0;
    while (done < total) {
      std::array<iovec, 3> iov{};
      size_t n = 0, skip = done;
      for (const Piece& p : pieces) {
        if (skip >= p.bytes.size()) {
          skip -= p.bytes.size();
          continue;
        }
        if (n == iov.size()) break;
        iov[n++] = {const_cast<char*>(p.bytes.data() + skip), p.bytes.size() - skip};
        skip = 0;
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      ssize_t w = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
        break;
      }
      done += size_t(w);
    }
    return done;
  }

  // From any thread: writes the line `text` (with its line break). It goes to the socket at once
  // when nothing is queued before it; what the socket does not take is queued, as `owner` when
  // given (it holds the same bytes as `text`, so events shared by every connection are not
  // copied), else as a copy. `last`: the connection closes once this line is written.
  void enqueue(const std::shared_ptr<IpcServer::Impl>& srv, std::string_view text,
               std::shared_ptr<const std::string> owner, bool answer, bool last = false) {
    const Piece piece{text, std::move(owner)};
    enqueue(srv, std::span<const Piece>(&piece, 1), answer, last);
  }

  // The same for a line given in pieces (at most three): the socket takes them in one call, and a
  // piece with an owner waits in the queue without a copy.
  void enqueue(const std::shared_ptr<IpcServer::Impl>& srv, std::span<const Piece> pieces, bool answer,
               bool last = false) {
    size_t total = 0;
    for (const Piece& p : pieces) total += p.bytes.size();
    size_t settled = 0;
    bool failed = false, dropped = false, wait = false, close_now = false;
    {
      std::lock_guard lk(wmu);
      if (wclosed) return;
      if (out_bytes + total > srv->opts.max_backlog_bytes) {
        dropped = true;
      } else {
        if (last) close_when_written = true;
        size_t written = 0;
        if (!waiting_writable) {
          written = write_now(pieces, total, failed);
          if (!failed && written == total && answer) ++settled;
        }
        if (failed) {
          outq.clear();
          out_bytes = 0;
          out_offset = 0;
        } else if (written < total) {
          // What the socket did not take waits, each piece from where the write stopped.
          size_t skip = written;
          for (const Piece& p : pieces) {
            if (skip >= p.bytes.size()) {
              skip -= p.bytes.size();
              continue;
            }
            std::string_view rest = p.bytes.substr(skip);
            skip = 0;
            std::shared_ptr<const void> keep = p.owner;
            if (!keep) {
              auto copy = std::make_shared<const std::string>(rest);
              rest = *copy;
              keep = std::move(copy);
            }
            out_bytes += rest.size();
            outq.push_back({std::move(keep), rest, false});
          }
          outq.back().answer = answer;
          if (!waiting_writable) waiting_writable = wait = true;
        }
        close_now = !failed && outq.empty() && close_when_written;
      }
    }
    if (dropped) log::line("ipc", "dropped a client that stopped reading");
    if (settled) settle(srv, settled);
    if (wait)
      asio::dispatch(sock.get_executor(), [self = shared_from_this(), srv] { self->wait_writable(srv); });
    if (dropped || failed || close_now)
      asio::post(sock.get_executor(), [self = shared_from_this(), srv] { srv->close(self); });
  }

  // Serving thread: the socket took only part of the queue; the rest goes when it can take more.
  void wait_writable(const std::shared_ptr<IpcServer::Impl>& srv) {
    if (closed) return;
    auto self = shared_from_this();
    sock.async_wait(local::socket::wait_write, [self, srv](boost::system::error_code ec) {
      if (self->closed) return;
      if (ec) {
        srv->close(self);
        return;
      }
      size_t settled = 0;
      bool failed = false, again = false, close_now = false;
      {
        std::lock_guard lk(self->wmu);
        if (self->wclosed) return;
        settled = self->flush_locked(failed);
        again = !failed && !self->outq.empty();
        self->waiting_writable = again;
        close_now = !failed && self->outq.empty() && self->close_when_written;
      }
      if (settled) self->settle(srv, settled);
      if (failed || close_now) {
        srv->close(self);
        return;
      }
      if (again) self->wait_writable(srv);
    });
  }

  // Requests are done (their answers were written, or their replies dropped unanswered), from any
  // thread. A connection that waits at the in-flight limit goes on.
  void settle(const std::shared_ptr<IpcServer::Impl>& srv, size_t n = 1) {
    size_t now = in_flight.load();
    while (now > 0 && !in_flight.compare_exchange_weak(now, now - std::min(now, n))) {
    }
    if (paused.exchange(false))
      asio::post(sock.get_executor(), [self = shared_from_this(), srv] {
        if (!self->closed) self->pump(srv);
      });
  }
};

void IpcServer::Impl::close(const std::shared_ptr<Connection>& c) {
  if (c->closed) return;
  c->closed = true;
  c->gone->store(true);
  {
    // Nobody writes to the descriptor while it closes.
    std::lock_guard lk(c->wmu);
    c->wclosed = true;
    c->outq.clear();
    c->out_bytes = 0;
    boost::system::error_code ec;
    c->sock.shutdown(local::socket::shutdown_both, ec);
    c->sock.close(ec);
  }
  pending_bytes.fetch_sub(c->pending.size() - c->head);
  c->pending.clear();
  c->head = 0;
  std::lock_guard lk(conns_mu);
  if (conns.erase(c)) client_count.fetch_sub(1);
}

void IpcServer::Impl::accept_next() {
  auto self = shared_from_this();
  acceptor->async_accept(io->get_executor(), [self](boost::system::error_code ec, local::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor || !self->acceptor->is_open()) return;
      self->accept_next();
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      log::line("ipc", fmt::format("refused a client of uid {}", cred.uid));
      boost::system::error_code ignored;
      sock.close(ignored);
    } else {
      // A send buffer of megabytes (as far as the system allows): a long answer (a list of a
      // thousand bots is 20 MB) then crosses in a few writes instead of a hundred, each of which
      // waited for the client to drain the default 200 KB.
      const int send_buffer = 4 << 20;
      (void)::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      auto c = std::make_shared<Connection>(std::move(sock));
      bool taken = false;
      {
        std::lock_guard lk(self->conns_mu);
        if (self->running) {
          self->conns.insert(c);
          self->client_count.fetch_add(1);
          taken = true;
        }
      }
      if (!taken) return;  // stopping: the socket closes with `c`
      asio::dispatch(c->sock.get_executor(), [c, self] { c->read_next(self); });
    }
    self->accept_next();
  });
}

namespace {
// One request's answer: given at most once, and when its reply is dropped unanswered the
// connection gets its in-flight slot back. Answers may come from any thread, even after the server
// stopped: the state holds the server weakly so a late one neither keeps it alive nor lands in a
// queue that nobody runs.
struct IpcAnswerState {
  std::weak_ptr<IpcServer::Impl> srv;
  std::weak_ptr<Connection> conn;
  Json id;
  std::atomic<bool> answered{false};

  // Written out at once from the thread that answers, when the socket takes it.
  void answer(Answer r) {
    if (answered.exchange(true)) return;
    auto s = srv.lock();
    auto c = conn.lock();
    if (!s || !s->running || !c) return;
    if (r && json_text_of(*r)) {
      // A payload given as JSON text (megabytes for a long list) is written from where it lies
      // between the answer's head and its closing brace, and waits in the queue without a copy.
      std::string head = R"({"id":)";
      append_dump(head, id);
      head += R"(,"ok":true,"payload":)";
      std::shared_ptr<const std::vector<std::uint8_t>> text(
          new std::vector<std::uint8_t>(std::move(r->get_binary())), [](const std::vector<std::uint8_t>* p) {
            auto* bytes = const_cast<std::vector<std::uint8_t>*>(p);
            give_back_text_buffer(std::move(*bytes));
            delete bytes;
          });
      const std::string_view bytes(reinterpret_cast<const char*>(text->data()), text->size());
      const Connection::Piece line[] = {{head, nullptr}, {bytes, std::move(text)}, {"}\n", nullptr}};
      c->enqueue(s, line, true);
      return;
    }
    c->enqueue(s, t_answer_writer.line(id, r), nullptr, true);
  }
  ~IpcAnswerState() {
    if (answered.load()) return;
    auto s = srv.lock();
    auto c = conn.lock();
    if (s && c && s->running) c->settle(s);
  }
};

}  // namespace

std::string line_too_long_text(size_t limit) {
  return fmt::format("invalid request: the request line is longer than {} bytes", limit);
}

void IpcServer::Impl::dispatch_line(const std::shared_ptr<Connection>& c, std::string_view line) {
  auto state = std::make_shared<IpcAnswerState>();
  state->srv = shared_from_this();
  state->conn = c;
  auto request = read_request(line);
  if (!request) {
    state->id = std::move(request.error().id);
    state->answer(fail(std::move(request.error().text)));
    return;
  }
  Request& req = *request;
  state->id = std::move(req.id);
  Reply reply = [state](Answer r) { state->answer(std::move(r)); };
  if (!enter_call()) return;  // stopping: the owner's handlers are not called any more
  try {
    if (req.cmd) {
      on_invoke(Invocation{std::move(*req.cmd), std::move(req.args), std::move(req.window), c->gone,
                           c->queued_on_main},
                std::move(reply));
    } else {
      std::lock_guard lk(host_mu);
      on_host(std::move(*req.host), std::move(req.args), std::move(reply));
    }
  } catch (const std::exception& e) {
    // A handler must not take the server down with it.
    state->answer(fail(fmt::format("internal error: {}", e.what())));
  }
  leave_call();
}

IpcServer::IpcServer() = default;

IpcServer::~IpcServer() { stop(); }

Result<void> IpcServer::start(IpcServerOptions opts, InvokeHandler on_invoke, HostRequestHandler on_host) {
  if (impl_) return fail("IPC server already started");
  auto impl = std::make_shared<Impl>();
  impl->io = &serving_context();
  impl->opts = std::move(opts);
  impl->on_invoke = std::move(on_invoke);
  impl->on_host = std::move(on_host);
  const auto& path = impl->opts.socket_path;

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", path.string()));
    ::unlink(path.c_str());
  }
  // The socket is bound, tightened and listening under a staging name, and only then renamed into
  // place: a client that sees the socket file can always connect (a client that waits for the file
  // and connects at once would otherwise meet a socket that is not listening yet).
  const std::filesystem::path staging =
      path.parent_path() / fmt::format(".{}.new-{}", path.filename().string(), ::getpid());
  ::unlink(staging.c_str());
  int dir_fd = -1;
  auto addr = socket_address(staging, dir_fd);
  if (!addr) return fail(addr.error());
  UniqueFd dir_guard(dir_fd);
  boost::system::error_code ec;
  local::acceptor acc(*impl->io);
  acc.open(local(), ec);
  if (!ec) acc.bind(local::endpoint(*addr), ec);
  if (ec) return fail(fmt::format("bind {}: {}", path.string(), ec.message()));
  // Before listen: nobody can connect until the mode is tightened. SO_PEERCRED still checks.
  if (::chmod(staging.c_str(), 0600) != 0) {
    auto err = fs::errno_text(errno);
    ::unlink(staging.c_str());
    return fail(fmt::format("chmod {}: {}", path.string(), err));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(staging.c_str());
    return fail(fmt::format("listen {}: {}", path.string(), ec.message()));
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    auto err = fs::errno_text(errno);
    ::unlink(staging.c_str());
    return fail(fmt::format("rename {}: {}", path.string(), err));
  }
  impl->socket_created = true;
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  impl->acceptor.emplace(std::move(acc));
  impl->running = true;
  asio::dispatch(impl->acceptor->get_executor(), [impl] { impl->accept_next(); });
  impl_ = std::move(impl);
  return {};
}

void IpcServer::stop() {
  auto impl = impl_;
  if (!impl || !impl->running.exchange(false)) return;
  {
    // No handler starts from now on; the ones running finish first (a handler that stops the
    // server from inside does not wait for itself).
    std::unique_lock lk(impl->calls_mu);
    impl->calls_open = false;
    impl->calls_cv.wait(lk, [&] { return impl->calls_running <= t_inside_calls; });
  }
  asio::post(impl->acceptor->get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
  });
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(impl->conns_mu);
    conns.assign(impl->conns.begin(), impl->conns.end());
  }
  // Each connection is closed on the serving thread; the aborted operations still run their handlers.
  for (auto& c : conns) asio::post(c->sock.get_executor(), [impl, c] { impl->close(c); });
  unlink_socket();
}

void IpcServer::unlink_socket() {
  if (impl_ && impl_->socket_created.exchange(false)) ::unlink(impl_->opts.socket_path.c_str());
}

void IpcServer::broadcast_event(std::string_view name, std::string_view payload_json) {
  auto impl = impl_;
  if (!impl || !impl->running) return;
  auto line = std::make_shared<std::string>(event_line(name, payload_json));
  *line += '\n';
  std::shared_ptr<const std::string> shared = std::move(line);
  const std::string_view text = *shared;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(impl->conns_mu);
    conns.assign(impl->conns.begin(), impl->conns.end());
  }
  // Written from this thread, so the events of one caller keep their order, also against the
  // answers it gives after them.
  for (auto& c : conns) c->enqueue(impl, text, shared, false);
}

size_t IpcServer::client_count() const { return impl_ ? impl_->client_count.load() : 0; }

const std::filesystem::path& IpcServer::socket_path() const {
  static const std::filesystem::path none;
  return impl_ ? impl_->opts.socket_path : none;
}

}  // namespace quilm::host

#include "platform/host/ipc_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "core/fs.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/runtime_asio.h"
#include "platform/host/ipc_request.h"

namespace quilm::host {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Json = nlohmann::ordered_json;

namespace {
std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends the compact text of `j` as dump_line writes it.
void append_dump(std::string& out, const Json& j) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       Json::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

// The bytes of {"id": id, "ok": ..., "payload"|"error": ...} as one object's dump, written part by
// part so that the payload is not copied into an object first.
void append_answer(std::string& out, const Json& id, const Answer& result) {
  out += R"({"id":)";
  append_dump(out, id);
  out += result ? R"(,"ok":true,"payload":)" : R"(,"ok":false,"error":)";
  append_dump(out, result ? *result : result.error().value());
  out += '}';
}
}  // namespace

std::string answer_line(const Json& id, const Answer& result) {
  std::string out;
  append_answer(out, id, result);
  return out;
}

std::string event_line(std::string_view name, std::string_view payload_json) {
  std::string line;
  line.reserve(payload_json.size() + name.size() + 24);
  line += R"({"event":)";
  line += dump_line(Json(std::string(name)));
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

// The server runs on the runtime's threads. Each connection has a strand of its own (its socket's
// executor): its reads, request parsing, handler calls and writes take turns there, so one
// connection's requests reach the handlers in the order they were written while other
// connections are served at the same time. The acceptor has a strand too.
struct IpcServer::Impl : std::enable_shared_from_this<IpcServer::Impl> {
  IpcServerOptions opts;
  InvokeHandler on_invoke;
  HostRequestHandler on_host;
  asio::io_context* io = nullptr;
  std::optional<local::acceptor> acceptor;  // on its own strand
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
  // On the connection's strand.
  void close(const std::shared_ptr<Connection>& c);
};

// A connection's reading side (the pending bytes, the reads, the dispatch of lines) belongs to its
// strand. Its writing side is shared: whoever has a line for the client (the thread that answers,
// the one that emits an event) writes it at once under `wmu` when nothing is queued before it, so
// an answer leaves without a hop to another thread; what the socket cannot take yet is queued and
// written by the strand when the socket is writable again.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(local::socket s) : sock(std::move(s)), fd(sock.native_handle()) {}
  local::socket sock;
  const int fd;  // written to directly under wmu; closed (under wmu) only by close()
  // Bytes read and not yet dispatched: whole lines waiting for in-flight room, then the start of an
  // unfinished line.
  std::string pending;
  size_t scanned = 0;     // bytes of `pending` known to hold no line break
  size_t line_start = 0;  // where the unfinished line in `pending` starts (after its last break)
  std::array<char, 65536> chunk{};
  bool reading = false;
  bool closing = false;  // a last error is being written; nothing more is read
  bool closed = false;   // strand: the connection is over
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  // This connection's calls waiting for the main thread (the dispatcher counts them).
  std::shared_ptr<std::atomic<size_t>> queued_on_main = std::make_shared<std::atomic<size_t>>(0);
  // Dispatched requests whose answer is not written yet; answers settle them from any thread.
  std::atomic<size_t> in_flight{0};
  // The strand stopped dispatching at the in-flight limit: the next settle asks it to go on.
  std::atomic<bool> paused{false};

  struct Out {
    std::shared_ptr<const std::string> line;
    bool answer = false;
  };
  std::mutex wmu;  // the writing side and every use of the descriptor outside the strand
  std::deque<Out> outq;
  size_t out_offset = 0;  // bytes of outq.front() already written
  size_t out_bytes = 0;
  bool waiting_writable = false;
  bool close_when_written = false;
  bool wclosed = false;  // set (under wmu) when the socket closes: nothing is written any more

  // Dispatches the whole lines already read while there is in-flight room, then reads more.
  void pump(const std::shared_ptr<IpcServer::Impl>& srv) {
    while (!closed && !closing) {
      if (in_flight.load() >= srv->opts.max_in_flight) {
        // At the limit until answers drain: a settle after this point sees `paused` and calls us
        // again (if one came between the two loads, we simply go on).
        paused.store(true);
        if (in_flight.load() >= srv->opts.max_in_flight) break;
        paused.store(false);
        continue;
      }
      auto nl = pending.find('\n', scanned);
      if (nl == std::string::npos) {
        // Only the start of a line is left; it must stay within the limit.
        scanned = pending.size();
        if (pending.size() > srv->opts.max_line_bytes) return refuse_long_line(srv);
        return read_next(srv);
      }
      if (nl > srv->opts.max_line_bytes) return refuse_long_line(srv);
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      srv->pending_bytes.fetch_sub(nl + 1);
      line_start = line_start > nl + 1 ? line_start - (nl + 1) : 0;
      scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      in_flight.fetch_add(1);
      srv->dispatch_line(shared_from_this(), line);
    }
    // At the in-flight limit no line is dispatched until answers drain (settle calls us again).
    // Reading goes on for a little while, so that a client that leaves is noticed and its queued
    // calls are dropped; past that, the socket is left unread and the client's writes block.
    if (pending.size() < kPausedReadBytes) read_next(srv);
  }

  static constexpr size_t kPausedReadBytes = size_t(1) << 20;

  void read_next(const std::shared_ptr<IpcServer::Impl>& srv) {
    if (reading || closed || closing) return;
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
    srv->pending_bytes.fetch_sub(pending.size());
    pending.clear();
    pending.shrink_to_fit();
    scanned = 0;
    line_start = 0;
    closing = true;
    auto text = std::make_shared<std::string>(
        answer_line(Json(), fail(line_too_long_text(srv->opts.max_line_bytes))));
    *text += '\n';
    enqueue(srv, std::move(text), false, true);
  }

  // Writes what the socket takes now, front first; returns the answers that left completely. A
  // write error empties the queue and sets `failed`. Under wmu.
  size_t flush_locked(bool& failed) {
    size_t answers = 0;
    while (!outq.empty()) {
      const std::string& line = *outq.front().line;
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

  // From any thread. `last`: the connection closes once this line is written.
  void enqueue(const std::shared_ptr<IpcServer::Impl>& srv, std::shared_ptr<const std::string> line,
               bool answer, bool last = false) {
    size_t settled = 0;
    bool failed = false, dropped = false, wait = false, close_now = false;
    {
      std::lock_guard lk(wmu);
      if (wclosed) return;
      out_bytes += line->size();
      if (out_bytes > srv->opts.max_backlog_bytes) {
        dropped = true;
      } else {
        if (last) close_when_written = true;
        outq.push_back({std::move(line), answer});
        if (!waiting_writable) {
          settled = flush_locked(failed);
          if (!failed && !outq.empty()) waiting_writable = wait = true;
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

  // Strand: the socket took only part of the queue; the rest goes when it can take more.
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
  // thread. A strand that waits at the in-flight limit goes on.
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
  pending_bytes.fetch_sub(c->pending.size());
  c->pending.clear();
  std::lock_guard lk(conns_mu);
  if (conns.erase(c)) client_count.fetch_sub(1);
}

void IpcServer::Impl::accept_next() {
  auto self = shared_from_this();
  // Every accepted socket gets a strand of its own as its executor.
  acceptor->async_accept(asio::make_strand(*io), [self](boost::system::error_code ec, local::socket sock) {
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
// One request's answer state: answered at most once, and when its reply is dropped unanswered the
// connection gets its in-flight slot back.
struct IpcAnswerState {
  std::weak_ptr<IpcServer::Impl> srv;
  std::weak_ptr<Connection> conn;
  std::atomic<bool> answered{false};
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
  // Answers may come from any thread, even after the server stopped: they hold the server weakly
  // so a late one neither keeps it alive nor lands in a queue that nobody runs.
  auto state = std::make_shared<IpcAnswerState>();
  state->srv = shared_from_this();
  state->conn = c;
  // Written out at once from the thread that answers, when the socket takes it.
  auto send = [state](const Json& id, const Answer& r) {
    if (state->answered.exchange(true)) return;
    auto srv = state->srv.lock();
    auto conn = state->conn.lock();
    if (!srv || !srv->running || !conn) return;
    auto text = std::make_shared<std::string>();
    append_answer(*text, id, r);
    *text += '\n';
    conn->enqueue(srv, std::move(text), true);
  };

  auto request = read_request(line);
  if (!request) {
    send(request.error().id, fail(request.error().text));
    return;
  }
  Request& req = *request;
  Json id = req.id;
  Reply reply = [send, id](Answer r) { send(id, r); };
  if (!enter_call()) return;  // stopping: the owner's handlers are not called any more
  try {
    if (req.cmd) {
      on_invoke(Invocation{std::move(*req.cmd), std::move(req.args), std::move(req.window), c->gone,
                           c->queued_on_main},
                reply);
    } else {
      std::lock_guard lk(host_mu);
      on_host(std::move(*req.host), std::move(req.args), reply);
    }
  } catch (const std::exception& e) {
    // A handler must not take the server down with it.
    reply(fail(fmt::format("internal error: {}", e.what())));
  }
  leave_call();
}

IpcServer::IpcServer() = default;

IpcServer::~IpcServer() { stop(); }

Result<void> IpcServer::start(IpcServerOptions opts, InvokeHandler on_invoke, HostRequestHandler on_host) {
  if (impl_) return fail("IPC server already started");
  auto impl = std::make_shared<Impl>();
  impl->io = &runtime::context();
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
  local::acceptor acc(asio::make_strand(*impl->io));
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
  // Each connection is closed on its own strand; the aborted operations still run their handlers.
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
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(impl->conns_mu);
    conns.assign(impl->conns.begin(), impl->conns.end());
  }
  // Written from this thread, so the events of one caller keep their order, also against the
  // answers it gives after them.
  for (auto& c : conns) c->enqueue(impl, shared, false);
}

size_t IpcServer::client_count() const { return impl_ ? impl_->client_count.load() : 0; }

const std::filesystem::path& IpcServer::socket_path() const {
  static const std::filesystem::path none;
  return impl_ ? impl_->opts.socket_path : none;
}

}  // namespace quilm::host

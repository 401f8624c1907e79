#include "platform/host/ipc_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "platform/host/timers.h"

namespace quilm::host {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Json = nlohmann::ordered_json;

namespace {
std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

std::string answer_line(const Json& id, const Result<Json>& result) {
  Json out;
  out["id"] = id;
  out["ok"] = result.has_value();
  if (result)
    out["payload"] = *result;
  else
    out["error"] = result.error();
  return dump_line(out);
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

struct IpcServer::Impl : std::enable_shared_from_this<IpcServer::Impl> {
  IpcServerOptions opts;
  InvokeHandler on_invoke;
  HostRequestHandler on_host;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<local::acceptor> acceptor;
  std::set<std::shared_ptr<Connection>> conns;  // io thread only
  std::atomic<size_t> client_count{0};
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> socket_created{false};

  void accept_next();
  void dispatch_line(const std::shared_ptr<Connection>& c, std::string_view line);
  void close(const std::shared_ptr<Connection>& c);
};

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(local::socket s, size_t max_line) : sock(std::move(s)), buf(max_line) {}
  local::socket sock;
  asio::streambuf buf;
  std::deque<std::shared_ptr<const std::string>> outq;
  size_t out_bytes = 0;
  bool writing = false;
  bool closed = false;

  void read_next(std::shared_ptr<IpcServer::Impl> srv) {
    auto self = shared_from_this();
    asio::async_read_until(sock, buf, '\n', [self, srv](boost::system::error_code ec, size_t n) {
      if (ec) {
        if (ec == asio::error::not_found) log::line("ipc", "closed a client whose line exceeded the size limit");
        srv->close(self);
        return;
      }
      std::string line(asio::buffers_begin(self->buf.data()), asio::buffers_begin(self->buf.data()) + n);
      self->buf.consume(n);
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      srv->dispatch_line(self, line);
      if (!self->closed) self->read_next(srv);
    });
  }

  void enqueue(const std::shared_ptr<IpcServer::Impl>& srv, std::shared_ptr<const std::string> line) {
    if (closed) return;
    out_bytes += line->size();
    if (out_bytes > srv->opts.max_backlog_bytes) {
      log::line("ipc", "dropped a client that stopped reading");
      srv->close(shared_from_this());
      return;
    }
    outq.push_back(std::move(line));
    if (!writing) write_next(srv);
  }

  void write_next(std::shared_ptr<IpcServer::Impl> srv) {
    if (outq.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    auto line = outq.front();
    asio::async_write(sock, asio::buffer(*line), [self, srv, line](boost::system::error_code ec, size_t) {
      // A write that completed just before the connection was closed finds the queue emptied.
      if (self->closed) return;
      if (ec) {
        srv->close(self);
        return;
      }
      self->out_bytes -= line->size();
      self->outq.pop_front();
      self->write_next(srv);
    });
  }
};

void IpcServer::Impl::close(const std::shared_ptr<Connection>& c) {
  if (c->closed) return;
  c->closed = true;
  boost::system::error_code ec;
  c->sock.shutdown(local::socket::shutdown_both, ec);
  c->sock.close(ec);
  c->outq.clear();
  if (conns.erase(c)) client_count.fetch_sub(1);
}

void IpcServer::Impl::accept_next() {
  auto self = shared_from_this();
  acceptor->async_accept([self](boost::system::error_code ec, local::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor || !self->acceptor->is_open()) return;
      self->accept_next();
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      log::line("ipc", fmt::format("refused a client of uid {}", cred.uid));
      boost::system::error_code ignored;
      sock.close(ignored);
    } else {
      auto c = std::make_shared<Connection>(std::move(sock), self->opts.max_line_bytes);
      self->conns.insert(c);
      self->client_count.fetch_add(1);
      c->read_next(self);
    }
    self->accept_next();
  });
}

void IpcServer::Impl::dispatch_line(const std::shared_ptr<Connection>& c, std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  // Answers may come from any thread, even after the server stopped: they hold the server weakly
  // so a late one neither keeps it alive nor lands in a queue that nobody runs.
  std::weak_ptr<Impl> weak_srv = shared_from_this();
  std::weak_ptr<Connection> weak = c;
  auto send = [weak_srv, weak](const Json& id, const Result<Json>& r) {
    auto srv = weak_srv.lock();
    if (!srv || !srv->running) return;
    auto text = std::make_shared<std::string>(answer_line(id, r));
    *text += '\n';
    asio::post(srv->io, [weak_srv, weak, text] {
      auto s = weak_srv.lock();
      auto conn = weak.lock();
      if (s && conn) conn->enqueue(s, text);
    });
  };

  Json msg = Json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    send(Json(), fail("invalid request: expected one JSON object per line"));
    return;
  }
  Json id = msg.contains("id") ? msg["id"] : Json();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply reply = [send, id, answered](Result<Json> r) {
    if (answered->exchange(true)) return;
    send(id, r);
  };

  auto cmd = msg.find("cmd");
  auto host_name = msg.find("host");
  Json args = Json::object();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) args = std::move(*a);
  try {
    if (cmd != msg.end() && cmd->is_string()) {
      std::string window = "main";
      if (auto w = msg.find("window"); w != msg.end() && w->is_string()) window = w->get<std::string>();
      on_invoke(Invocation{cmd->get<std::string>(), std::move(args), std::move(window)}, reply);
    } else if (host_name != msg.end() && host_name->is_string()) {
      on_host(host_name->get<std::string>(), std::move(args), reply);
    } else {
      reply(fail("invalid request: missing \"cmd\""));
    }
  } catch (const std::exception& e) {
    // A handler must not take the server down with it.
    reply(fail(fmt::format("internal error: {}", e.what())));
  }
}

IpcServer::IpcServer() = default;

IpcServer::~IpcServer() { stop(); }

Result<void> IpcServer::start(IpcServerOptions opts, InvokeHandler on_invoke, HostRequestHandler on_host) {
  if (impl_) return fail("IPC server already started");
  auto impl = std::make_shared<Impl>();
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
  local::acceptor acc(impl->io);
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
  impl->work.emplace(asio::make_work_guard(impl->io));
  impl->running = true;
  impl->accept_next();
  impl->thread = std::thread([impl] {
    set_thread_name("ipc-server");
    impl->io.run();
  });
  impl_ = std::move(impl);
  return {};
}

void IpcServer::stop() {
  auto impl = impl_;
  if (!impl || !impl->running.exchange(false)) return;
  asio::post(impl->io, [impl] {
    boost::system::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    auto conns = impl->conns;
    for (auto& c : conns) impl->close(c);
    // The aborted operations still run their handlers; then run() returns by itself.
    impl->work.reset();
  });
  if (impl->thread.joinable()) {
    if (impl->thread.get_id() == std::this_thread::get_id())
      impl->thread.detach();
    else
      impl->thread.join();
  }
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
  std::weak_ptr<Impl> weak = impl;
  asio::post(impl->io, [weak, line] {
    auto impl = weak.lock();
    if (!impl) return;
    std::shared_ptr<const std::string> shared = line;
    auto conns = impl->conns;  // enqueue may drop a client and so change the set
    for (auto& c : conns) c->enqueue(impl, shared);
  });
}

size_t IpcServer::client_count() const { return impl_ ? impl_->client_count.load() : 0; }

const std::filesystem::path& IpcServer::socket_path() const {
  static const std::filesystem::path none;
  return impl_ ? impl_->opts.socket_path : none;
}

}  // namespace quilm::host

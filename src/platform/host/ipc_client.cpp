#include "platform/host/ipc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/json_fast.h"
#include "platform/host/ipc_server.h"

namespace quilm::host {
using Json = nlohmann::ordered_json;

Result<IpcClient> IpcClient::connect(const std::filesystem::path& socket_path) {
  int dir_fd = -1;
  auto addr_text = QTRY(socket_address(socket_path, dir_fd));
  UniqueFd dir_guard(dir_fd);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(fmt::format("socket: {}", fs::errno_text(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, addr_text.data(), addr_text.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(fmt::format("connect {}: {}", socket_path.string(), fs::errno_text(errno)));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(fmt::format("SO_PEERCRED: {}", fs::errno_text(errno)));
  // The server checks us; we check the server, so nobody else's socket gets our requests.
  if (cred.uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", socket_path.string()));
  IpcClient c;
  c.fd_ = std::move(fd);
  c.peer_pid_ = cred.pid;
  return c;
}

Result<void> IpcClient::send(const Json& message) {
  std::string line = json::dump(message);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd_.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write: {}", fs::errno_text(errno)));
    }
    off += size_t(n);
  }
  return {};
}

Result<std::optional<Json>> IpcClient::read_message(std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  for (;;) {
    // Only the bytes that arrived since the last look are searched: a large answer comes in many
    // pieces, and searching it whole after each one took time growing with the square of its size.
    if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      // Core's fast road to the same value: a long answer (megabytes of a list) is read several
      // times faster than by the general reader, and where it lies: the padding the fast reader
      // needs after the text goes behind the buffer's bytes for the moment, instead of a copy of
      // the whole line into fresh memory.
      std::optional<Json> j = Json();
      if (nl > 0) {
        const std::size_t had = buf_.size();
        buf_.append(json::kFastPadding, ' ');
        const std::string_view line(buf_.data(), nl);
        auto view = json::parse_view(line, true);
        j = view ? json::value_of(*view, line) : json::parse_fast(line);
        buf_.resize(had);
      }
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (nl == 0) continue;
      if (!j) return fail("the server sent a line that is not JSON");
      return j;
    }
    scanned_ = buf_.size();
    int wait_ms = -1;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("timed out");
      wait_ms = int(left.count());
    }
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("poll: {}", fs::errno_text(errno)));
    }
    if (r == 0) continue;  // the deadline check above reports the timeout
    // Up to 1 MiB at a time: a large answer arrives in few reads.
    constexpr size_t kChunk = 1 << 20;
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
    const ssize_t n = ::recv(fd_.get(), chunk_.get(), kChunk, 0);
    const int err = errno;
    if (n > 0) buf_.append(chunk_.get(), static_cast<size_t>(n));
    if (n < 0) {
      if (err == EINTR) continue;
      if (err == ECONNRESET) return std::optional<Json>();
      return fail(fmt::format("read: {}", fs::errno_text(err)));
    }
    if (n == 0) return std::optional<Json>();
  }
}

Result<std::optional<IpcAnswer>> IpcClient::call(
    std::string_view key, std::string_view name, const Json& args,
    std::optional<std::chrono::milliseconds> timeout,
    const std::function<void(const std::string&, const Json&)>& on_event) {
  const uint64_t id = next_id_++;
  QTRY_VOID(send(Json{{"id", id}, {std::string(key), std::string(name)}, {"args", args}}));
  auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline)
      left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        *deadline - std::chrono::steady_clock::now()));
    auto msg = QTRY(read_message(left));
    if (!msg) return std::optional<IpcAnswer>();
    if (msg->contains("event")) {
      if (on_event && (*msg)["event"].is_string())
        on_event((*msg)["event"].get<std::string>(), msg->value("payload", Json()));
      continue;
    }
    if (msg->value("id", Json()) != Json(id)) continue;
    IpcAnswer a;
    auto ok = msg->find("ok");
    a.ok = ok != msg->end() && ok->is_boolean() && ok->get<bool>();
    if (a.ok) {
      if (auto p = msg->find("payload"); p != msg->end()) a.payload = std::move(*p);
    } else {
      auto err = msg->find("error");
      if (err == msg->end() || err->is_null()) {
        a.error = "(no error text)";
      } else {
        a.error_value = *err;
        a.error = err->is_string() ? err->get<std::string>() : err->dump();
      }
    }
    return std::optional<IpcAnswer>(std::move(a));
  }
}

}  // namespace quilm::host

// Blocking pipe helpers for the blocking pool.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/process_internal.h"

namespace quilm::platform {
namespace {

// Collects output from pipes up to a byte cap, either from one descriptor until its end or from a
// spawned child whose three standard streams are served together. The child's run is a single poll
// loop over its output pipes, its input pipe and its pidfd, so neither side stalls on a full pipe
// while the other waits. Both paths go on reading past the cap and drop the excess, which keeps
// the writer from blocking. The child is reaped only after the loop has ended and the pipes are
// closed.
constexpr std::size_t kChunk = 64 * 1024;

// Appends what fits under the cap; the rest only marks the output as truncated.
void keep(Output& out, const char* data, std::size_t n, std::size_t cap) {
  // The comparison keeps the unsigned subtraction from wrapping. With a cap of 100 and 90 bytes
  // held, a read of 30 has room for 10: ten are appended and the output is marked truncated.
  std::size_t room = out.data.size() < cap ? cap - out.data.size() : 0;
  if (n > room) out.truncated = true;
  out.data.append(data, std::min(n, room));
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// After the child has exited, a pipe may still be held open by a descendant that it left running in
// the background; its output is read only until it has been quiet this long.
constexpr int kQuietAfterExitMs = 200;

}  // namespace

Result<Output> read_all(int fd, std::size_t cap) {
  Output out;
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      keep(out, buf.data(), static_cast<std::size_t>(n), cap);
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    // A descriptor in non-blocking mode works too: the wait has no time limit, then the read is
    // tried again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      detail::wait_readable(fd, -1);
      continue;
    }
    return fail("read: " + detail::errno_text(errno));
  }
}

std::expected<Captured, std::string> run_captured(SpawnOptions options, const RunOptions& run) {
  options.in = Stdio::pipe();
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(spawned.error().text());
  Child child = std::move(*spawned);

  UniqueFd in = child.take_stdin();
  // Index 0 is stdout and 1 is stderr, here as in `outputs` and `stream_slot`.
  UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
  Captured result;
  Output* outputs[2] = {&result.out, &result.err};
  // A blocking write of a large input could hang here while the child itself hangs on a full
  // output pipe.
  for (auto& s : streams) set_nonblocking(s.get());
  set_nonblocking(in.get());
  std::size_t written = 0;
  if (run.input.empty()) in.reset();

  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (run.timeout) deadline = clock::now() + *run.timeout;
  bool exited = false;
  std::string buf(kChunk, '\0');

  while (streams[0] || streams[1]) {
    std::vector<pollfd> fds;
    int stream_slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i]) continue;
      stream_slot[i] = static_cast<int>(fds.size());
      fds.push_back({.fd = streams[i].get(), .events = POLLIN, .revents = 0});
    }
    int in_slot = -1;
    if (in) {
      in_slot = static_cast<int>(fds.size());
      fds.push_back({.fd = in.get(), .events = POLLOUT, .revents = 0});
    }
    int pid_slot = -1;
    if (!exited) {
      pid_slot = static_cast<int>(fds.size());
      fds.push_back({.fd = child.pidfd(), .events = POLLIN, .revents = 0});
    }

    // Without a deadline a running child is waited for indefinitely. With 80 ms left, an exited
    // child's pipes get min(200, 80) = 80 ms of quiet.
    int wait = exited ? kQuietAfterExitMs : -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
      left = std::max<long>(left, 0);
      wait = wait < 0 ? static_cast<int>(std::min<long>(left, 1 << 30))
                      : std::min<int>(wait, static_cast<int>(left));
    }
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("poll: " + detail::errno_text(errno));
    }
    if (deadline && clock::now() >= *deadline) {
      if (!exited) {
        result.timed_out = true;
        (void)tree_kill(child.pid());
      }
      break;
    }
    if (n == 0) {
      if (exited) break;  // quiet since the exit: a leftover descendant holds the pipe
      continue;
    }
    // Exit does not end the loop: output still buffered in the pipes is read first.
    if (pid_slot >= 0 && fds[pid_slot].revents) exited = true;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, hang-up included, since the read then returns 0 and closes the stream.
      if (stream_slot[i] < 0 || !fds[stream_slot[i]].revents) continue;
      ssize_t r = ::read(streams[i].get(), buf.data(), buf.size());
      if (r > 0)
        keep(*outputs[i], buf.data(), static_cast<std::size_t>(r), run.cap);
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        streams[i].reset();
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      ssize_t w = ::write(in.get(), run.input.data() + written, run.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that does not read its input (EPIPE) is not an error of ours.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == run.input.size()) in.reset();
    }
  }
  in.reset();
  streams[0].reset();
  streams[1].reset();

  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace quilm::platform

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/codex_app/stdout_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/text.h"

namespace quilm::engine::codex_app {

namespace asio = boost::asio;
using Status = reader::LineOutcome::Status;

namespace {
constexpr std::size_t kChunk = 256 * 1024;
// The pipe's buffer, asked for once: a reader that falls behind then takes many lines per read.
constexpr int kPipeBytes = 1024 * 1024;
// A line buffer grown past this is given back once its line is done.
constexpr std::size_t kKeptLineBytes = 1024 * 1024;
// Without an eventfd the thread looks at its stop flag, a new wait and an abort this often.
constexpr int kNoKickPollMs = 20;

int timeout_ms(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}
}  // namespace

struct StdoutLines::Reading {
  std::vector<char> buf = std::vector<char>(kChunk);
  std::string partial;    // the start of a line that the next read goes on with
  bool skipping = false;  // inside a line that was already reported too long
  bool ended = false;     // the end or a read error was queued: nothing more is read
};

StdoutLines::StdoutLines(UniqueFd fd, std::size_t max_line)
    : fd_(std::move(fd)), kick_(::eventfd(0, EFD_CLOEXEC)), max_line_(max_line) {
  if (fd_) (void)::fcntl(fd_.get(), F_SETPIPE_SZ, kPipeBytes);  // best effort; the system may cap it
  thread_ = std::thread([this] { thread_main(); });
  (void)::pthread_setname_np(thread_.native_handle(), "codex-stdout");
}

StdoutLines::~StdoutLines() {
  // No wait is running: the owner that would be resumed by it owns this object.
  stopping_.store(true);
  kick();
  if (thread_.joinable()) thread_.join();
}

void StdoutLines::kick() {
  if (!kick_) return;
  const std::uint64_t one = 1;
  (void)!::write(kick_.get(), &one, sizeof one);
}

void StdoutLines::abort_wait() {
  {
    std::lock_guard lk(mu_);
    if (job_) job_->aborted = true;
  }
  kick();
}

runtime::Task<void> StdoutLines::run(Wait& wait) {
  auto start = [this, &wait](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { abort_wait(); });
    Job job;
    job.wait = &wait;
    job.done = [ex, slot, h = std::move(handler)](std::exception_ptr error) mutable {
      if (!runtime::running()) {
        // The runtime was stopped under a running wait: its executor is gone with it, and the
        // owner's frame, which this handler owns, must not be destroyed on this thread (its
        // destruction joins this thread). Left to the end of the process.
        (void)new decltype(h)(std::move(h));
        return;
      }
      asio::post(ex, [slot, h = std::move(h), error]() mutable {
        // On the owner's executor, where an abort is emitted too: the slot is free before the
        // owner goes on (and may drop this object).
        if (slot.is_connected()) slot.clear();
        std::move(h)(error);
      });
    };
    {
      std::lock_guard lk(mu_);
      job_ = std::move(job);
    }
    kick();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      start, asio::use_awaitable);
}

void StdoutLines::thread_main() {
  Reading r;
  while (!stopping_.load()) {
    try {
      bool waiting = false;
      {
        std::lock_guard lk(mu_);
        waiting = job_.has_value();
      }
      // The job stays in place until serve ends it; only an abort changes it meanwhile.
      if (waiting)
        serve(*job_, r);
      else
        read_some(r, -1);
    } catch (const std::exception& e) {
      // Out of memory and the like: the waits get it as a read error, and nothing more is read.
      items_.push_back(StdoutItem{Status::error, e.what(), Json()});
      r.ended = true;
    }
  }
}

void StdoutLines::serve(Job& job, Reading& r) {
  auto finish = [this](std::exception_ptr error) {
    std::move_only_function<void(std::exception_ptr)> done;
    {
      std::lock_guard lk(mu_);
      done = std::move(job_->done);
      job_.reset();
    }
    done(error);
  };
  for (;;) {
    bool aborted = false;
    {
      std::lock_guard lk(mu_);
      aborted = job.aborted;
    }
    if (aborted)
      return finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    std::optional<std::chrono::steady_clock::duration> slice;
    try {
      slice = job.wait->before_item();
    } catch (...) {
      return finish(std::current_exception());
    }
    if (!slice) return finish(nullptr);
    if (items_.empty()) {
      read_some(r, timeout_ms(*slice));
      continue;  // the abort, the cancel flag and the deadline are looked at again
    }
    StdoutItem item = std::move(items_.front());
    items_.pop_front();
    try {
      if (job.wait->on_item(item)) return finish(nullptr);
    } catch (...) {
      return finish(std::current_exception());
    }
  }
}

void StdoutLines::read_some(Reading& r, int timeout) {
  pollfd fds[2] = {{kick_ ? kick_.get() : -1, POLLIN, 0}, {r.ended ? -1 : fd_.get(), POLLIN, 0}};
  if (!kick_ && (timeout < 0 || timeout > kNoKickPollMs)) timeout = kNoKickPollMs;
  const int polled = ::poll(fds, 2, timeout);
  if (polled < 0 && errno != EINTR) {
    items_.push_back(StdoutItem{Status::error, std::system_category().message(errno), Json()});
    r.ended = true;
    return;
  }
  if (polled <= 0) return;
  if (fds[0].revents) {
    std::uint64_t count = 0;
    (void)!::read(kick_.get(), &count, sizeof count);
  }
  if (r.ended || !fds[1].revents) return;

  const ssize_t n = ::read(fd_.get(), r.buf.data(), r.buf.size());
  auto whole_line = [this](std::string_view raw) {
    std::string_view line = !raw.empty() && raw.front() == '{' && raw.back() == '}' ? raw : text::trim(raw);
    if (line.empty()) return;
    Result<Json> parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return;
    items_.push_back(StdoutItem{Status::line, {}, std::move(*parsed)});
  };
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    items_.push_back(StdoutItem{Status::error, std::system_category().message(errno), Json()});
    r.ended = true;
    return;
  }
  if (n == 0) {
    // At the end a line without its newline still counts.
    if (!r.partial.empty() && !r.skipping) whole_line(r.partial);
    items_.push_back(StdoutItem{Status::end, {}, Json()});
    r.ended = true;
    return;
  }
  const char* from = r.buf.data();
  std::size_t avail = static_cast<std::size_t>(n);
  while (avail > 0) {
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', avail));
    const std::size_t len = nl ? static_cast<std::size_t>(nl - from) : avail;
    const std::size_t used = nl ? len + 1 : len;
    if (r.skipping) {
      r.skipping = !nl;
    } else if (r.partial.size() + len > max_line_) {
      // Over the limit: reported now, without waiting for the newline, and skipped up to it.
      r.skipping = !nl;
      r.partial.clear();
      items_.push_back(StdoutItem{Status::too_long, {}, Json()});
    } else if (!nl) {
      r.partial.append(from, len);
    } else if (r.partial.empty()) {
      whole_line(std::string_view(from, len));
    } else {
      r.partial.append(from, len);
      whole_line(r.partial);
      r.partial.clear();
    }
    if (r.partial.empty() && r.partial.capacity() > kKeptLineBytes) std::string().swap(r.partial);
    from += used;
    avail -= used;
  }
}

}  // namespace quilm::engine::codex_app

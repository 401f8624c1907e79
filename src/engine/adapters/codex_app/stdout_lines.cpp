#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/codex_app/stdout_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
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
// Without an eventfd the thread looks at its stop flag this often.
constexpr int kStopPollMs = 100;
}  // namespace

StdoutLines::StdoutLines(const asio::any_io_executor& owner, UniqueFd fd, std::size_t max_line)
    : fd_(std::move(fd)), stop_(::eventfd(0, EFD_CLOEXEC)), max_line_(max_line), wake_(owner) {
  if (fd_) (void)::fcntl(fd_.get(), F_SETPIPE_SZ, kPipeBytes);  // best effort; the system may cap it
  thread_ = std::thread([this] { run(); });
  (void)::pthread_setname_np(thread_.native_handle(), "codex-stdout");
}

StdoutLines::~StdoutLines() {
  stopping_.store(true);
  if (stop_) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<StdoutItem> StdoutLines::take() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  StdoutItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

runtime::Task<std::optional<StdoutItem>> StdoutLines::next(std::chrono::steady_clock::duration slice) {
  if (auto item = take()) co_return item;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Armed under the lock the thread cancels it under; what arrived since the look above ends the
  // park at once.
  auto park = [this, slice](auto handler) {
    std::lock_guard lk(mu_);
    if (items_.empty())
      wake_.expires_after(slice);
    else
      wake_.expires_at(std::chrono::steady_clock::time_point::min());
    parked_ = true;
    wake_.async_wait(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(park, token);
  {
    std::lock_guard lk(mu_);
    parked_ = false;
  }
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return take();
}

void StdoutLines::hand_over(std::deque<StdoutItem>& batch) {
  std::lock_guard lk(mu_);
  if (items_.empty())
    items_.swap(batch);
  else
    for (StdoutItem& item : batch) items_.push_back(std::move(item));
  batch.clear();
  if (parked_) {
    parked_ = false;
    wake_.cancel();
  }
}

void StdoutLines::run() {
  std::vector<char> buf(kChunk);
  std::string partial;    // the start of a line that the next read goes on with
  bool skipping = false;  // inside a line that was already reported too long
  std::deque<StdoutItem> batch;
  auto whole_line = [&batch](std::string_view raw) {
    std::string_view line = text::trim(raw);
    if (line.empty()) return;
    Result<Json> parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return;
    batch.push_back(StdoutItem{Status::line, {}, std::move(*parsed)});
  };
  auto read_error = [&](int err) {
    batch.push_back(StdoutItem{Status::error, std::system_category().message(err), Json()});
    hand_over(batch);
  };
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_ ? stop_.get() : -1, POLLIN, 0}};
    const int polled = ::poll(fds, 2, stop_ ? -1 : kStopPollMs);
    if (stopping_.load()) return;
    if (polled < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (polled == 0) continue;
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return read_error(errno);
    }
    if (n == 0) {
      // At the end a line without its newline still counts.
      if (!partial.empty() && !skipping) whole_line(partial);
      batch.push_back(StdoutItem{Status::end, {}, Json()});
      hand_over(batch);
      return;
    }
    const char* from = buf.data();
    std::size_t avail = static_cast<std::size_t>(n);
    while (avail > 0) {
      const char* nl = static_cast<const char*>(std::memchr(from, '\n', avail));
      const std::size_t len = nl ? static_cast<std::size_t>(nl - from) : avail;
      const std::size_t used = nl ? len + 1 : len;
      if (skipping) {
        skipping = !nl;
      } else if (partial.size() + len > max_line_) {
        // Over the limit: reported now, without waiting for the newline, and skipped up to it.
        skipping = !nl;
        partial.clear();
        batch.push_back(StdoutItem{Status::too_long, {}, Json()});
      } else if (!nl) {
        partial.append(from, len);
      } else if (partial.empty()) {
        whole_line(std::string_view(from, len));
      } else {
        partial.append(from, len);
        whole_line(partial);
        partial.clear();
      }
      if (partial.empty() && partial.capacity() > kKeptLineBytes) std::string().swap(partial);
      from += used;
      avail -= used;
    }
    if (!batch.empty()) hand_over(batch);
  }
}

}  // namespace quilm::engine::codex_app

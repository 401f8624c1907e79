#include "platform/process_asio.h"

#include <fcntl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "platform/process_internal.h"

namespace quilm::platform {

namespace asio = boost::asio;
using boost::system::error_code;

PipeStream attach(UniqueFd fd, const asio::any_io_executor& ex) {
  PipeStream stream(ex);
  if (!fd) return stream;
  error_code ec;
  int raw = fd.get();
  stream.assign(raw, ec);
  if (ec)
    log::info("process", "cannot watch descriptor {}: {}", raw, ec.message());
  else
    fd.release();
  return stream;
}

runtime::Task<Result<Output>> async_read_all(PipeStream& stream, std::size_t cap) {
  Output out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::size_t room = out.data.size() < cap ? cap - out.data.size() : 0;
      if (n > room) out.truncated = true;
      out.data.append(buf.data(), std::min(n, room));
    }
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return fail("read: " + ec.message());
  }
}

runtime::Task<Result<void>> async_write_all(PipeStream& stream, std::string_view data) {
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("write: " + ec.message());
  co_return Result<void>{};
}

namespace {

// Waits until `fd` (a pidfd) is readable, i.e. the process has exited.
//
// The reactor is edge-triggered and a pidfd turns readable exactly once, so an exit that happens
// between registering the descriptor and queueing the wait would be missed. The initiation therefore
// looks at the pidfd itself once the wait is queued, and cancels the wait when the exit already
// happened; the result is decided by looking again at the end.
runtime::Task<Result<void>> wait_pidfd(UniqueFd fd) {
  auto ex = co_await asio::this_coro::executor;
  PipeStream watch = attach(std::move(fd), ex);
  if (!watch.is_open()) co_return fail("cannot watch the process for its exit");
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&watch](auto handler) {
        watch.async_wait(PipeStream::wait_read, std::move(handler));
        if (detail::wait_readable(watch.native_handle(), 0)) watch.cancel();
      },
      token);
  if (detail::wait_readable(watch.native_handle(), 0)) co_return Result<void>{};
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task was aborted
  co_return fail("waiting for the process to exit: " + (ec ? ec.message() : std::string("spurious wake-up")));
}

UniqueFd dup_pidfd(const Child& child) {
  if (child.pidfd() < 0) return {};
  return UniqueFd(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace

runtime::Task<Result<ExitStatus>> async_wait(Child& child) {
  for (;;) {
    auto now = child.try_wait();
    if (!now) co_return fail(now.error());
    if (*now) co_return **now;
    UniqueFd fd = dup_pidfd(child);
    if (!fd) co_return fail("waiting for process " + std::to_string(child.pid()) + ": no pidfd");
    auto exited = co_await wait_pidfd(std::move(fd));
    if (!exited) co_return fail(exited.error());
  }
}

runtime::Task<Result<void>> until_exited(const Child& child) {
  // Duplicated now, before the first suspension, so the Child may go away while we wait.
  UniqueFd fd = dup_pidfd(child);
  if (!fd) {
    return [](bool reaped) -> runtime::Task<Result<void>> {
      if (reaped) co_return Result<void>{};
      co_return fail("no child process to wait for");
    }(child.status().has_value());
  }
  return wait_pidfd(std::move(fd));
}

}  // namespace quilm::platform

#include "engine/timed_child.h"

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224); Asio allocates and frees them through the same
// frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "platform/process_asio.h"

namespace quilm::engine {

namespace asio = boost::asio;
using platform::PipeStream;
using platform::Stdio;

namespace {

// Shared with the deadline's handler, which may run after the task is gone.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : in(ex), out(ex), err(ex) {}
  platform::ProcessGroup group;
  // Our ends of the pipes. At the deadline they are closed as well as the process killed: a
  // process may have handed its descriptors on (an ssh connection-sharing client gives them to
  // its master), so its death alone does not end the reads.
  PipeStream in, out, err;
  bool timed_out = false;

  void expire() {
    timed_out = true;
    group.kill();
    boost::system::error_code ec;
    in.close(ec);
    out.close(ec);
    err.close(ec);
  }
};

// Stops the deadline when the run ends on any path.
struct TimerGuard {
  std::shared_ptr<asio::steady_timer> timer;
  ~TimerGuard() { timer->cancel(); }
};

runtime::Task<Result<platform::Output>> drain(PipeStream& stream, std::size_t cap) {
  if (!stream.is_open()) co_return platform::Output{};
  co_return co_await platform::async_read_all(stream, cap);
}

runtime::Task<Result<void>> feed(PipeStream& stream, const std::optional<std::string>& input) {
  if (!stream.is_open()) co_return Result<void>{};
  Result<void> r{};
  if (input && !input->empty()) r = co_await platform::async_write_all(stream, *input);
  boost::system::error_code ec;
  stream.close(ec);  // end of input for the child
  co_return r;
}

}  // namespace

runtime::Task<std::expected<TimedFinished, TimedFailure>> run_timed(TimedRun run) {
  using Fail = std::unexpected<TimedFailure>;
  auto ex = co_await asio::this_coro::executor;
  run.spawn.in = run.input ? Stdio::pipe() : Stdio::null();
  run.spawn.out = run.capture_out ? Stdio::pipe() : Stdio::null();
  run.spawn.err = run.capture_err ? Stdio::pipe() : Stdio::null();
  auto child = platform::spawn(run.spawn);
  if (!child) co_return Fail(TimedFailure{TimedFailure::Kind::start, child.error().text()});

  // The deadline's handler runs on this coroutine's strand, so it never races the reads.
  auto watch = std::make_shared<Watch>(ex);
  watch->group = child->group();
  watch->in = platform::attach(child->take_stdin(), ex);
  watch->out = platform::attach(child->take_stdout(), ex);
  watch->err = platform::attach(child->take_stderr(), ex);
  auto timer = std::make_shared<asio::steady_timer>(ex, run.timeout);
  timer->async_wait([watch](const boost::system::error_code& ec) {
    if (!ec) watch->expire();
  });
  TimerGuard guard{timer};

  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, feed(watch->in, run.input), asio::deferred),
      asio::co_spawn(ex, drain(watch->out, run.cap), asio::deferred),
      asio::co_spawn(ex, drain(watch->err, run.cap), asio::deferred));
  auto [order, e_in, r_in, e_out, r_out, e_err, r_err] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& e : {e_in, e_out, e_err}) {
    if (e) std::rethrow_exception(e);  // the task was aborted
  }

  auto status = co_await platform::async_wait(*child);
  if (watch->timed_out) co_return Fail(TimedFailure{TimedFailure::Kind::timeout, {}});
  // A child that failed before it read all its input closes the pipe under our write: its exit
  // status is the real outcome, not the broken pipe.
  const bool failed_first = status && !status->success();
  if (!r_in && !failed_first) co_return Fail(TimedFailure{TimedFailure::Kind::write, r_in.error()});
  if (!r_out) co_return Fail(TimedFailure{TimedFailure::Kind::read, r_out.error()});
  if (!r_err) co_return Fail(TimedFailure{TimedFailure::Kind::read, r_err.error()});
  if (!status) co_return Fail(TimedFailure{TimedFailure::Kind::wait, status.error()});
  co_return TimedFinished{*status, std::move(r_out->data), std::move(r_err->data)};
}

}  // namespace quilm::engine

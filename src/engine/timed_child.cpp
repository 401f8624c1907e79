#include "engine/timed_child.h"

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224); Asio allocates and frees them through the same
// frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
    abort();
  }
  void abort() {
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

struct Drained {
  platform::Output out;
  std::optional<std::string> sink_error;
};

// Standard output handed to the sink as it arrives; a sink failure stops the process, so that it
// cannot block on a pipe nobody reads any more.
runtime::Task<Result<Drained>> drain_to(PipeStream& stream, std::size_t cap,
                                        const std::function<Result<void>(std::string_view)>& sink,
                                        std::shared_ptr<Watch> watch) {
  Drained d;
  if (!stream.is_open()) co_return d;
  std::string buf(256 * 1024, '\0');
  std::size_t given = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && !d.sink_error) {
      std::size_t room = given < cap ? cap - given : 0;
      if (n > room) d.out.truncated = true;
      std::size_t take = std::min(n, room);
      if (take > 0) {
        given += take;
        if (auto r = sink(std::string_view(buf.data(), take)); !r) {
          d.sink_error = r.error();
          watch->abort();
          co_return d;
        }
      }
    }
    if (ec == asio::error::eof) co_return d;
    if (ec) {
      if (watch->timed_out) co_return d;
      co_return fail("read: " + ec.message());
    }
  }
}

runtime::Task<Result<Drained>> drain_out(PipeStream& stream, std::size_t cap,
                                         const std::function<Result<void>(std::string_view)>& sink,
                                         std::shared_ptr<Watch> watch) {
  if (sink) co_return co_await drain_to(stream, cap, sink, std::move(watch));
  QCO_ASSIGN_OR_RETURN(auto all, co_await drain(stream, cap));
  co_return Drained{std::move(all), std::nullopt};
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
      asio::co_spawn(ex, drain_out(watch->out, run.cap, run.out_sink, watch), asio::deferred),
      asio::co_spawn(ex, drain(watch->err, run.cap), asio::deferred));
  auto [order, e_in, r_in, e_out, r_out, e_err, r_err] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& e : {e_in, e_out, e_err}) {
    if (e) std::rethrow_exception(e);  // the task was aborted
  }

  auto status = co_await platform::async_wait(*child);
  if (watch->timed_out) co_return Fail(TimedFailure{TimedFailure::Kind::timeout, {}});
  if (r_out && r_out->sink_error) co_return Fail(TimedFailure{TimedFailure::Kind::sink, *r_out->sink_error});
  // A child that failed before it read all its input closes the pipe under our write: its exit
  // status is the real outcome, not the broken pipe.
  const bool failed_first = status && !status->success();
  if (!r_in && !failed_first) co_return Fail(TimedFailure{TimedFailure::Kind::write, r_in.error()});
  if (!r_out) co_return Fail(TimedFailure{TimedFailure::Kind::read, r_out.error()});
  if (!r_err) co_return Fail(TimedFailure{TimedFailure::Kind::read, r_err.error()});
  if (!status) co_return Fail(TimedFailure{TimedFailure::Kind::wait, status.error()});
  co_return TimedFinished{*status, std::move(r_out->out.data), std::move(r_err->data), r_out->out.truncated};
}

}  // namespace quilm::engine

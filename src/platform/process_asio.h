// Child processes on the runtime: pipes as Asio stream descriptors and exit notification through the
// child's pidfd, so that no thread blocks on a read or in waitpid. Include only in .cpp files that
// use Asio.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime_asio.h"
#include "platform/process.h"

namespace quilm::platform {

using PipeStream = boost::asio::posix::stream_descriptor;

// Wraps a pipe end (taken from a Child) for asynchronous use on `ex`. Typical:
//   auto out = platform::attach(child.take_stdout(), co_await asio::this_coro::executor);
PipeStream attach(UniqueFd fd, const boost::asio::any_io_executor& ex);

// Reads the stream to its end, keeping at most `cap` bytes (the rest is read and dropped).
runtime::Task<Result<Output>> async_read_all(PipeStream& stream, std::size_t cap);

// Writes all of `data`. A reader that went away gives "Broken pipe" (SIGPIPE is ignored process-wide
// once the first child has been spawned).
runtime::Task<Result<void>> async_write_all(PipeStream& stream, std::string_view data);

// Suspends until the child has exited and reaps it. The Child must stay alive and unmoved meanwhile.
runtime::Task<Result<ExitStatus>> async_wait(Child& child);

// Suspends until the child has exited, without reaping it or touching the Child afterwards: it watches
// its own duplicate of the pidfd, so the Child may be moved, locked by others or dropped meanwhile
// (dropping it ends the wait, since a dropped child is killed unless detached).
runtime::Task<Result<void>> until_exited(const Child& child);

}  // namespace quilm::platform

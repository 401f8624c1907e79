// The app-server's standard output, read on a thread of its own.
//
// The thread blocks on the pipe, splits what it reads into lines (at most 16 MiB each), parses
// each line and queues the JSON objects; blank lines and lines that are not a JSON object are
// dropped there. The owner task takes the queued items one at a time. When the queue is empty the
// owner parks on a timer for at most one slice; the thread ends the park as soon as it has queued
// something, once per read, so that a burst of lines costs one hand-over instead of one per line,
// and nothing is lost when a park runs out.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "core/unique_fd.h"
#include "engine/stream/line_reader.h"

namespace quilm::engine::codex_app {

// One item of the app-server's output, in the order read.
struct StdoutItem {
  reader::LineOutcome::Status status = reader::LineOutcome::Status::line;
  std::string error;  // error: the read error's text
  Json message;       // line: a JSON object
};

class StdoutLines {
 public:
  // Starts reading `fd` (the read end of the app-server's standard output); the owner's waits run
  // on `owner`.
  StdoutLines(const boost::asio::any_io_executor& owner, UniqueFd fd,
              std::size_t max_line = reader::kMaxLineBytes);
  // Stops the thread (at once, also while it waits for the pipe) and closes the pipe.
  ~StdoutLines();
  StdoutLines(const StdoutLines&) = delete;
  StdoutLines& operator=(const StdoutLines&) = delete;

  // The next item, waiting at most `slice`; none when the slice ran out. After the end or a read
  // error no further items come. An abort of the owner's task unwinds here (operation_aborted).
  // Only the owner calls this, one call at a time.
  runtime::Task<std::optional<StdoutItem>> next(std::chrono::steady_clock::duration slice);

 private:
  void run();
  // Queues what one read gave and ends the owner's park, if it is parked.
  void hand_over(std::deque<StdoutItem>& batch);
  std::optional<StdoutItem> take();

  UniqueFd fd_;
  UniqueFd stop_;  // an eventfd: written once to end the thread
  std::atomic<bool> stopping_{false};
  std::size_t max_line_;
  std::mutex mu_;
  // Guarded by mu_: the queue, the timer (armed by the owner, cancelled by the thread) and whether
  // the owner is parked on it.
  std::deque<StdoutItem> items_;
  boost::asio::steady_timer wake_;
  bool parked_ = false;
  std::thread thread_;
};

}  // namespace quilm::engine::codex_app

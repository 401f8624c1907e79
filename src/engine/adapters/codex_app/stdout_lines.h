// The app-server's standard output, read on a thread of its own.
//
// The thread blocks on the pipe, splits what it reads into lines (at most 16 MiB each), parses
// each line and keeps the JSON objects; blank lines and lines that are not a JSON object are
// dropped there. The owner's waits run on that thread too: the owner hands a wait over and is
// resumed once, when the wait is over, so a stream of notifications costs no hand-over between
// threads per line or per read. Between waits the thread goes on reading and keeps what it read
// for the next wait, so the app-server never blocks on a full pipe.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/task.h"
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
  // One wait of the owner. Its calls come from the reading thread, one at a time, while the owner
  // is suspended in run(); they may use what the owner's frame holds.
  class Wait {
   public:
    virtual ~Wait() = default;
    // Before each item: how long to wait for it, or none when the wait is over.
    virtual std::optional<std::chrono::steady_clock::duration> before_item() = 0;
    // One item; true when the wait is over.
    virtual bool on_item(StdoutItem& item) = 0;
  };

  // Starts reading `fd` (the read end of the app-server's standard output).
  explicit StdoutLines(UniqueFd fd, std::size_t max_line = reader::kMaxLineBytes);
  // Stops the thread (at once, also while it waits for the pipe) and closes the pipe.
  ~StdoutLines();
  StdoutLines(const StdoutLines&) = delete;
  StdoutLines& operator=(const StdoutLines&) = delete;

  // Runs `wait` on the reading thread, with the items read before it first, until it is over;
  // when a slice passes without an item, before_item is asked again. After the end of the output
  // or a read error no further items come. An exception thrown by the wait is rethrown here; an
  // abort of the owner's task ends the wait between two calls and unwinds here
  // (operation_aborted). One wait at a time.
  runtime::Task<void> run(Wait& wait);

 private:
  struct Job {
    Wait* wait = nullptr;
    std::move_only_function<void(std::exception_ptr)> done;  // resumes the owner on its executor
    bool aborted = false;
  };
  struct Reading;

  void thread_main();
  void serve(Job& job, Reading& r);
  // Waits for the pipe, a job, an abort or the stop for at most `timeout_ms` (-1: no limit), and
  // reads once when the pipe has something.
  void read_some(Reading& r, int timeout_ms);
  void kick();
  void abort_wait();

  UniqueFd fd_;
  UniqueFd kick_;  // an eventfd: a new job, an abort or the stop
  std::size_t max_line_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::optional<Job> job_;        // guarded by mu_
  std::deque<StdoutItem> items_;  // the reading thread's own: read and not yet handed to a wait
  std::thread thread_;
};

}  // namespace quilm::engine::codex_app

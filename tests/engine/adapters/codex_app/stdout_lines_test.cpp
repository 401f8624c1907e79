// The app-server's standard output read on its own thread: how pieces of a pipe become items, and
// how a parked wait ends.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/codex_app/stdout_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "support/wait.h"

namespace quilm::engine::codex_app {
namespace {

using namespace std::chrono_literals;
using Status = reader::LineOutcome::Status;

struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  // Writes `text` and waits until the reading thread has taken all of it from the pipe, so that
  // the next piece arrives in a read of its own.
  void write_and_drain(const std::string& text) const {
    ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_TRUE(quilm::testing::wait_until([&] {
      int queued = 0;
      return ::ioctl(write_end.get(), FIONREAD, &queued) == 0 && queued == 0;
    }));
  }
};

std::string shown(const StdoutItem& item) {
  switch (item.status) {
    case Status::line:
      return "line " + json::dump(item.message);
    case Status::too_long:
      return "too_long";
    case Status::end:
      return "end";
    case Status::error:
      return "error " + item.error;
  }
  return "?";
}

// Every item up to the end, with the pieces written one read at a time and the pipe then closed.
std::vector<std::string> items_of(const std::vector<std::string>& pieces, std::size_t max_line) {
  Pipe pipe;
  return runtime::block_on([](Pipe& p, const std::vector<std::string>& pieces,
                              std::size_t max_line) -> runtime::Task<std::vector<std::string>> {
    StdoutLines lines(co_await boost::asio::this_coro::executor, std::move(p.read_end), max_line);
    for (const std::string& piece : pieces) p.write_and_drain(piece);
    p.write_end.reset();
    std::vector<std::string> out;
    for (;;) {
      std::optional<StdoutItem> item = co_await lines.next(30s);
      if (!item) continue;
      out.push_back(shown(*item));
      if (item->status == Status::end) co_return out;
    }
  }(pipe, pieces, max_line));
}

TEST(CodexStdoutLines, PiecesOfThePipeBecomeItemsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t max_line;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"lines split across reads", {"{\"a\":1}\n{\"b\"", ":2}\n{\"c\"", ":", "3}\n"}, 64,
       {"line {\"a\":1}", "line {\"b\":2}", "line {\"c\":3}", "end"}},
      {"blank lines and lines that are not an object are dropped",
       {"\n   \n[1]\nnot json\n\"text\"\n {\"d\":4} \r\n"}, 64, {"line {\"d\":4}", "end"}},
      {"a last line without its newline still counts", {"{\"e\":5}\n{\"f\"", ":6}"}, 64,
       {"line {\"e\":5}", "line {\"f\":6}", "end"}},
      {"a line of exactly the limit is taken", {"{\"g\":7}\n"}, 7, {"line {\"g\":7}", "end"}},
      {"an over-long line is reported before its end and skipped up to its newline",
       {"{\"x\":\"01234", "56789\"", "}\n{\"h\":8}\n"}, 10, {"too_long", "line {\"h\":8}", "end"}},
      {"an over-long line met at once in one read", {"{\"x\":\"0123456789\"}\n{\"i\":9}\n"}, 10,
       {"too_long", "line {\"i\":9}", "end"}},
      {"an over-long last line without its newline", {"{\"j\":1}\n{\"x\":\"0123456789"}, 10,
       {"line {\"j\":1}", "too_long", "end"}},
      {"nothing at all", {}, 64, {"end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(items_of(c.pieces, c.max_line), c.items) << c.name;
}

TEST(CodexStdoutLines, AParkedWaitEndsWithItsSliceOrWithTheNextRead) {
  Pipe pipe;
  auto got = runtime::block_on([](Pipe& p) -> runtime::Task<std::vector<std::string>> {
    StdoutLines lines(co_await boost::asio::this_coro::executor, std::move(p.read_end));
    std::vector<std::string> out;
    // Nothing written: the slice runs out and the wait gives nothing.
    std::optional<StdoutItem> none = co_await lines.next(1ms);
    out.push_back(none ? shown(*none) : "none");
    // A wait far longer than the test is ended by what the thread reads meanwhile.
    std::thread writer([&p] {
      std::this_thread::sleep_for(20ms);
      p.write_and_drain("{\"k\":1}\n");
    });
    std::optional<StdoutItem> item = co_await lines.next(1h);
    writer.join();
    out.push_back(item ? shown(*item) : "none");
    co_return out;
  }(pipe));
  EXPECT_EQ(got, (std::vector<std::string>{"none", "line {\"k\":1}"}));
  // The pipe stays open: dropping the reader ended its thread all the same (the test returned).
}

TEST(CodexStdoutLines, AnAbortedTaskUnwindsFromAParkedWait) {
  Pipe pipe;
  std::promise<std::string> ended;
  std::atomic<bool> waiting{false};
  runtime::TaskHandle h = runtime::spawn([](Pipe& p, std::promise<std::string>& ended,
                                            std::atomic<bool>& waiting) -> runtime::Task<void> {
    StdoutLines lines(co_await boost::asio::this_coro::executor, std::move(p.read_end));
    waiting = true;
    try {
      (void)co_await lines.next(1h);
      ended.set_value("returned");
    } catch (const boost::system::system_error& e) {
      ended.set_value(e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what());
      throw;
    }
  }(pipe, ended, waiting));
  // The abort runs on the task's strand, so it meets the wait parked.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return waiting.load(); }));
  h.abort();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "aborted");
  EXPECT_TRUE(quilm::testing::wait_until([&] { return h.finished(); }));
}

}  // namespace
}  // namespace quilm::engine::codex_app

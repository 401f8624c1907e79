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
#include <stdexcept>
#include <string>
#include <thread>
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

// A wait that takes items until the end (or `limit` of them), asking for long slices.
struct Taking final : StdoutLines::Wait {
  std::size_t limit = SIZE_MAX;
  std::vector<std::string> items;
  std::atomic<std::size_t> taken{0};  // items.size(), for another thread
  std::optional<std::chrono::steady_clock::duration> before_item() override { return 1h; }
  bool on_item(StdoutItem& item) override {
    items.push_back(shown(item));
    taken = items.size();
    return item.status == Status::end || items.size() >= limit;
  }
};

// Every item up to the end, with the pieces written one read at a time (before any wait runs) and
// the pipe then closed.
std::vector<std::string> items_of(const std::vector<std::string>& pieces, std::size_t max_line) {
  Pipe pipe;
  StdoutLines lines(std::move(pipe.read_end), max_line);
  for (const std::string& piece : pieces) pipe.write_and_drain(piece);
  pipe.write_end.reset();
  Taking wait;
  runtime::block_on(lines.run(wait));
  return wait.items;
}

TEST(CodexStdoutLines, PiecesOfThePipeBecomeItemsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t max_line;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"lines split across reads",
       {"{\"a\":1}\n{\"b\"", ":2}\n{\"c\"", ":", "3}\n"},
       64,
       {"line {\"a\":1}", "line {\"b\":2}", "line {\"c\":3}", "end"}},
      {"blank lines and lines that are not an object are dropped",
       {"\n   \n[1]\nnot json\n\"text\"\n {\"d\":4} \r\n{\"d\":5}\r\n"},
       64,
       {"line {\"d\":4}", "line {\"d\":5}", "end"}},
      {"a last line without its newline still counts",
       {"{\"e\":5}\n{\"f\"", ":6}"},
       64,
       {"line {\"e\":5}", "line {\"f\":6}", "end"}},
      {"a line of exactly the limit is taken", {"{\"g\":7}\n"}, 7, {"line {\"g\":7}", "end"}},
      {"an over-long line is reported before its end and skipped up to its newline",
       {"{\"x\":\"01234", "56789\"", "}\n{\"h\":8}\n"},
       10,
       {"too_long", "line {\"h\":8}", "end"}},
      {"an over-long line met at once in one read",
       {"{\"x\":\"0123456789\"}\n{\"i\":9}\n"},
       10,
       {"too_long", "line {\"i\":9}", "end"}},
      {"an over-long last line without its newline",
       {"{\"j\":1}\n{\"x\":\"0123456789"},
       10,
       {"line {\"j\":1}", "too_long", "end"}},
      {"nothing at all", {}, 64, {"end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(items_of(c.pieces, c.max_line), c.items) << c.name;
}

TEST(CodexStdoutLines, AWaitTakesWhatTheOneBeforeLeftAndWhatComesWhileItRuns) {
  Pipe pipe;
  StdoutLines lines(std::move(pipe.read_end));
  pipe.write_and_drain("{\"a\":1}\n{\"b\":2}\n");
  Taking first;
  first.limit = 1;
  runtime::block_on(lines.run(first));
  // The second wait asks for slices far longer than the test: the line written while it runs (once
  // it has taken the one left over from the first read) ends it.
  Taking second;
  std::thread writer([&pipe, &second] {
    EXPECT_TRUE(quilm::testing::wait_until([&] { return second.taken.load() == 1; }));
    pipe.write_and_drain("{\"c\":3}\n");
  });
  second.limit = 2;
  runtime::block_on(lines.run(second));
  writer.join();
  EXPECT_EQ(first.items, std::vector<std::string>{"line {\"a\":1}"});
  EXPECT_EQ(second.items, (std::vector<std::string>{"line {\"b\":2}", "line {\"c\":3}"}));
  // The pipe stays open: dropping the reader ends its thread all the same (the test returns).
}

TEST(CodexStdoutLines, ASliceWithoutAnItemAsksTheWaitAgain) {
  struct Counting final : StdoutLines::Wait {
    int asked = 0;
    std::optional<std::chrono::steady_clock::duration> before_item() override {
      if (++asked == 3) return std::nullopt;
      return 1ms;
    }
    bool on_item(StdoutItem&) override { return true; }
  };
  Pipe pipe;
  StdoutLines lines(std::move(pipe.read_end));
  Counting wait;
  runtime::block_on(lines.run(wait));
  EXPECT_EQ(wait.asked, 3);
}

TEST(CodexStdoutLines, WhatTheWaitThrowsReachesTheOwner) {
  struct Throwing final : StdoutLines::Wait {
    std::optional<std::chrono::steady_clock::duration> before_item() override { return 1h; }
    bool on_item(StdoutItem&) override { throw std::runtime_error("handler failed"); }
  };
  Pipe pipe;
  StdoutLines lines(std::move(pipe.read_end));
  pipe.write_and_drain("{\"a\":1}\n");
  Throwing wait;
  try {
    runtime::block_on(lines.run(wait));
    ADD_FAILURE() << "the wait's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler failed");
  }
}

TEST(CodexStdoutLines, AnAbortedTaskUnwindsFromARunningWait) {
  Pipe pipe;
  std::promise<std::string> ended;
  std::atomic<bool> waiting{false};
  runtime::TaskHandle h = runtime::spawn(
      [](Pipe& p, std::promise<std::string>& ended, std::atomic<bool>& waiting) -> runtime::Task<void> {
        StdoutLines lines(std::move(p.read_end));
        Taking wait;
        waiting = true;
        try {
          co_await lines.run(wait);
          ended.set_value("returned");
        } catch (const boost::system::system_error& e) {
          ended.set_value(e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what());
          throw;
        }
      }(pipe, ended, waiting));
  // The abort runs on the task's strand, so it meets the wait running.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return waiting.load(); }));
  h.abort();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "aborted");
  EXPECT_TRUE(quilm::testing::wait_until([&] { return h.finished(); }));
}

}  // namespace
}  // namespace quilm::engine::codex_app

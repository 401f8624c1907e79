// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Launching pi-family runs: the variables their models file names come from the login shell (once
// per process and models file), and the served-models file lives exactly as long as the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <fstream>

#include "engine/adapters/fixtures.h"
#include "engine/adapters/pi/pi_family.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/run_launch.h"
#include "engine/shared_child.h"
#include "engine/support.h"
#include "platform/process_asio.h"
#include "settings/config.h"
#include "settings/paths.h"
#include "support/wait.h"

namespace quilm::engine::launch {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::wait_until;
using quilm::testing::write_file;
using quilm::testing::write_script;
using testing::CollectingSink;

// Reads the agent's output to its end and keeps the lines.
struct LineReader {
  // Counts the reads that have ended. It is not reset between runs, so tests compare it with an
  // earlier value.
  std::atomic<int> finished{0};
  // Guards lines, which the reading coroutine appends to while the test thread polls value().
  std::mutex mu;
  std::vector<std::string> lines;

  // Takes the run by value, so the coroutine frame owns it, and with it the child, until the read
  // ends.
  runtime::Task<void> read(CliRun run) {
    // Counting in a destructor covers each way out of the coroutine, exceptions included. Because
    // it is declared first it is destroyed last, after the pipe and the buffer are gone.
    struct Finished {
      std::atomic<int>* n;
      ~Finished() { ++*n; }
    } mark{&finished};
    auto ex = co_await asio::this_coro::executor;
    // Only the descriptor is moved out of run. The child is still needed at the end, to wait for
    // its exit.
    platform::PipeStream out = platform::attach(std::move(run.stdout_fd), ex);
    asio::streambuf buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n =
          co_await asio::async_read_until(out, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
      // On an error async_read_until reports zero bytes, so end of file leaves the loop. Text
      // after the last newline is dropped, which is fine for a program that ends its lines.
      if (ec && n == 0) break;
      // n counts the newline as well, so n - 1 characters make the line: "PID=7\n" gives n = 6 and
      // a line of 5.
      std::string line(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<long>(n - 1));
      // The buffer may already hold part of the following lines, so exactly this line is removed.
      // Without this the next read would find the same newline again.
      buf.consume(n);
      // The lock is released at the end of each pass, so it is never held across a co_await.
      std::lock_guard lk(mu);
      lines.push_back(line);
    }
    (void)co_await platform::until_exited(run.child->child);
  }
  // Answers with the rest of the first line that has the prefix, as a copy that stays valid after
  // the lock is released.
  std::optional<std::string> value(std::string_view prefix) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return std::nullopt;
  }
  // Needed between runs: value() takes the first match, so an old "PID=" line would hide the new
  // one.
  void clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
};

class PiLaunch : public ::testing::Test {
 protected:
  // Must stay the first member, since ws and starts are built from its root.
  PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  stdfs::path starts = home.root() / "shell-starts";
  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<LineReader> reader = std::make_shared<LineReader>();

  void SetUp() override {
    stdfs::create_directories(ws);
    services.runs = RunRegistry::create(RunRegistry::Options{.grace = std::chrono::milliseconds(200)});
    services.engine_events = sink;
    // The lambda holds its own reference to the reader, because the coroutine made by read() has
    // only a plain this pointer.
    services.output_reader = std::make_shared<const launch::OutputReader>(
        [r = reader](CliRun run) { return r->read(std::move(run)); });
    // Provider file syncing is replaced by a step that succeeds and does nothing.
    services.hooks.sync_provider_files = [](std::string_view, const config::ProviderSection&) {
      return Result<void>{};
    };
    home.env().set("PI_CODING_AGENT_DIR", std::nullopt);
    // With the keys unset here, a value seen by the agent can only have come from the login shell.
    home.env().set("PI_RELAY_KEY", std::nullopt);
    home.env().set("PI_OTHER_KEY", std::nullopt);
    // The login shell: the real bash, whose profile counts its starts and exports the keys.
    home.env().set("SHELL", "/bin/bash");
    // bash reads this file when it starts as a login shell, so each start appends one line for
    // shell_starts() to count.
    write_file(home.home() / ".bash_profile",
               "echo started >> '" + starts.string() +
                   "'\nexport PI_RELAY_KEY=sk-from-login\nexport PI_OTHER_KEY=other\n");
    // Unique per test, so that no other test's cached answers apply.
    write_file(home.home() / ".pi/agent/models.json",
               "// " + home.root().string() +
                   "\n{\"providers\":{\"r\":{\"apiKey\":\"$PI_RELAY_KEY\",\"headers\":{\"x\":\"${PI_OTHER_"
                   "KEY}\"}}}}\n");
    // The "pi" program: reports what it got, then waits for its input to end.
    write_script(home.sys_bin() / "pi",
                 "echo \"PID=$$\"\n"
                 "echo \"KEY=$PI_RELAY_KEY\"\n"
                 "echo \"OTHER=$PI_OTHER_KEY\"\n"
                 "echo \"SERVED=$QUILM_SERVED_MODEL_FILE\"\n"
                 "[ -f \"$QUILM_SERVED_MODEL_FILE\" ] && echo 'EXISTS=yes'\n"
                 "exec cat > /dev/null\n");
  }
  // The agent waits on its input, so a test that stops at a failed ASSERT would otherwise leave it
  // running.
  void TearDown() override { services.runs->kill_all_runs(); }

  // Before the first start the file does not exist, the loop reads nothing and the count is 0.
  int shell_starts() {
    std::ifstream in(starts);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  // Blocks until the launch task completes, not until the run ends: the agent is still waiting for
  // its input to close.
  Result<SendResult> send(const std::string& run_id) {
    SendMessageArgs args;
    args.engine = "pi";
    args.workspace_path = ws.string();
    args.prompt = "hello";
    args.run_id = run_id;
    return runtime::block_on(send_message_task(services, args));
  }
};

TEST_F(PiLaunch, LoginShellVariablesAndServedModelsFile) {
  enum class End { finishes, crashes, interrupted };
  int run_no = 0;
  // One run for each way of ending, because the served-models file and the registry entry have to
  // go in all three.
  for (End end : {End::finishes, End::crashes, End::interrupted}) {
    SCOPED_TRACE(static_cast<int>(end));
    reader->clear();
    const int finished_before = reader->finished.load();
    const std::string run_id = "pi-run-" + std::to_string(run_no++);
    auto r = send(run_id);
    ASSERT_TRUE(r) << r.error();
    // "EXISTS=" is the last line the script prints, so once it is there the other values are too.
    // The second condition ends the wait early if the program exits without printing it.
    ASSERT_TRUE(wait_until(
        [&] { return reader->value("EXISTS=").has_value() || reader->finished > finished_before; }));
    EXPECT_EQ(reader->value("KEY="), "sk-from-login");
    EXPECT_EQ(reader->value("OTHER="), "other");
    const stdfs::path served = paths::app_home() / "served-models" / (run_id + ".tsv");
    EXPECT_EQ(reader->value("SERVED="), served.string());
    EXPECT_EQ(reader->value("EXISTS="), "yes");
    EXPECT_TRUE(stdfs::exists(served));
    // Only the first run asks the login shell.
    EXPECT_EQ(shell_starts(), 1);
    // The script prints its own process id and then uses exec, so cat keeps that id and a signal
    // sent to it reaches the process holding the input.
    const pid_t pid = std::stoi(*reader->value("PID="));
    switch (end) {
      case End::finishes: {
        // Closing the session input gives cat an end of file, so the process leaves by itself with
        // no signal.
        auto entry = services.runs->get_run(run_id);
        ASSERT_TRUE(entry && entry->input);
        registry::close_session_input(entry->input);
        break;
      }
      case End::crashes:
        ::kill(pid, SIGKILL);
        break;
      case End::interrupted:
        EXPECT_TRUE(services.runs->interrupt_session(run_id));
        break;
    }
    EXPECT_TRUE(wait_until([&] { return reader->finished.load() == finished_before + 1; }));
    // Polled, since the cleanup need not be done at the moment the reader finishes.
    EXPECT_TRUE(wait_until([&] { return !stdfs::exists(served) && !services.runs->get_run(run_id); }));
    EXPECT_TRUE(quilm::testing::wait_gone(pid));
  }
  // A changed models file is a new cache key: the shell is asked again.
  write_file(home.home() / ".pi/agent/models.json",
             "{\"providers\":{\"r\":{\"apiKey\":\"$PI_RELAY_KEY\"}}}\n");
  reader->clear();
  ASSERT_TRUE(send("pi-run-changed"));
  ASSERT_TRUE(wait_until([&] { return reader->value("EXISTS=").has_value(); }));
  EXPECT_EQ(reader->value("KEY="), "sk-from-login");
  EXPECT_EQ(shell_starts(), 2);
  services.runs->interrupt_session("pi-run-changed");
  // Four finished reads: three from the loop and this one.
  EXPECT_TRUE(
      wait_until([&] { return reader->finished.load() == 4 && !services.runs->get_run("pi-run-changed"); }));
}

TEST_F(PiLaunch, TheCommandsOwnValueWins) {
  EngineCommand command;
  // Set before the login variables are added, so the profile's sk-from-login has an existing value
  // to compete with.
  command.set_env("PI_RELAY_KEY", "sk-from-provider");
  runtime::block_on(pi_family_login_env(services.adapters, "pi", command));
  EXPECT_EQ(command.env_change("PI_RELAY_KEY"),
            std::optional<std::optional<std::string>>(std::string("sk-from-provider")));
  EXPECT_EQ(command.env_change("PI_OTHER_KEY"),
            std::optional<std::optional<std::string>>(std::string("other")));
  // One start of the shell supplies all the names the models file mentions.
  EXPECT_EQ(shell_starts(), 1);
  // Without a login shell nothing is asked and nothing set.
  home.env().set("SHELL", "/bin/fish");
  // A fresh command, so the values added to the first one cannot be mistaken for new ones.
  EngineCommand none;
  runtime::block_on(pi_family_login_env(services.adapters, "omp", none));
  // The shell path is part of the cache key, so what was captured under /bin/bash a moment ago is
  // not reused for /bin/fish.
  runtime::block_on(pi_family_login_env(services.adapters, "pi", none));
  EXPECT_TRUE(none.env.empty());
  EXPECT_EQ(shell_starts(), 1);
}

}  // namespace
}  // namespace quilm::engine::launch

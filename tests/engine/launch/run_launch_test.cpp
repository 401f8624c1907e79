// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/launch/run_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "core/env.h"
#include "engine/adapters/engines.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/launch/staging.h"
#include "engine/shared_child.h"
#include "engine/stream/mcp_runtime.h"
#include "engine/support.h"
#include "platform/process_asio.h"
#include "settings/config.h"
#include "settings/paths.h"
#include "support/files.h"
#include "support/wait.h"

namespace quilm::engine::launch {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::wait_until;
using quilm::testing::write_file;
using testing::CollectingSink;

using quilm::testing::mode_of;

// A small stand-in for the output reader: reads the agent's output to its end, notes every line,
// waits for the child and then lets the run go. With `hang` it never ends by itself, like a reader
// stuck on a stream that an escaped grandchild keeps open.
struct TestReader {
  // Read only after the child has exited, in the reader's coroutine, while the test's own thread
  // sets it. It has to be set before the run starts to be sure of taking effect.
  std::atomic<bool> hang{false};
  std::atomic<int> finished{0};
  // Guards lines, which the reader's coroutine fills while the test may already be looking.
  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, std::string> seen_env;

  // Takes the run by value, so the coroutine's frame owns it together with its guard. The run is
  // therefore cleaned up when the frame is destroyed, not when the last line has been read.
  runtime::Task<void> read(CliRun run) {
    // Counts from a destructor so that a reader destroyed in the middle of a wait is counted too;
    // an increment at the end of the body would miss the aborted run. Locals go before parameters,
    // so the count rises shortly before the run's guard is released.
    struct Finished {
      std::atomic<int>* n;
      ~Finished() { ++*n; }
    } finished_mark{&finished};
    auto ex = co_await asio::this_coro::executor;
    platform::PipeStream out = platform::attach(std::move(run.stdout_fd), ex);
    asio::streambuf buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n =
          co_await asio::async_read_until(out, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
      // async_read_until reports 0 bytes together with an error, so the end of the output leaves
      // the loop here.
      if (ec && n == 0) break;
      // The buffer may hold more than one line, so only the first n bytes are copied and consumed.
      // They include the newline, which is why the tests compare with "go\n".
      std::string line(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<long>(n));
      buf.consume(n);
      // Lives until the end of the loop's body and is thus released before the next co_await; the
      // lock is never held while the coroutine is suspended.
      std::lock_guard lk(mu);
      lines.push_back(line);
    }
    (void)co_await platform::until_exited(run.child->child);
    if (hang) {
      // An hour is longer than any wait in these tests, so a hanging reader ends only when
      // something outside destroys or cancels it.
      asio::steady_timer forever(ex, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
  }
};

// Runs real child processes against a real registry, with TestReader in place of the stream reader
// and a sink that collects events. The tests either hand a prepared command to start_cli_run or go
// the whole way through send_message_task.
class RunLaunchTest : public ::testing::Test {
 protected:
  PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<TestReader> reader = std::make_shared<TestReader>();

  void SetUp() override {
    stdfs::create_directories(ws);
    // The hanging reader in the aborted case does not end by itself, so the test relies on the
    // registry to end that run; the grace is set to 200 ms for this.
    services.runs = RunRegistry::create(RunRegistry::Options{.grace = std::chrono::milliseconds(200)});
    services.engine_events = sink;
    // The lambda keeps a shared pointer to the reader. The coroutine it starts holds only a plain
    // this pointer, so the stored function has to keep the reader alive.
    services.output_reader =
        std::make_shared<const OutputReader>([r = reader](CliRun run) { return r->read(std::move(run)); });
    // The provider layer keeps the agents' own files in line; none here.
    services.hooks.sync_provider_files = [](std::string_view, const config::ProviderSection&) {
      return Result<void>{};
    };
  }
  // Ends whatever a failed assertion has left running, before the members, and with them the
  // private home, are destroyed.
  void TearDown() override { services.runs->kill_all_runs(); }

  LaunchInput input(std::string run_id) {
    LaunchInput in;
    in.request.engine = "agy";
    in.request.workspace_path = ws.string();
    in.request.services = &services;
    in.request.sink = sink;
    in.run_id = std::move(run_id);
    // The cancel flag and the task slot are made new for each input, so runs started one after
    // another in a test share neither.
    in.cancelled = std::make_shared<std::atomic<bool>>(false);
    in.task = std::make_shared<TaskSlot>();
    return in;
  }

  // A prepared run of the fake agent with a real Claude channel file staged for it.
  PreparedLaunch prepared(const std::string& script_text) {
    // The counter gives each call its own script file, because one test may prepare several runs
    // in the same home.
    const stdfs::path script = home.root() / ("script-" + std::to_string(counter_++));
    write_file(script, script_text);
    PreparedLaunch p;
    p.spec.cwd = ws;
    p.command.program = QUILM_FAKE_AGENT;
    // Without an open stdin the script's "@stdin" step could not receive the line that
    // write_session_stdin sends later.
    p.command.keep_stdin_open = true;
    p.adapter = registry::engine_for("agy");
    // Uses Claude's channel although the run is agy's, because it leaves one private file in
    // staging_paths; the tests take that path with at(0).
    auto staged = stage_channel(services.hooks, "claude", Json::object(), {{"ANTHROPIC_API_KEY", "sk-run"}},
                                p.spec, p.command);
    // EXPECT and not ASSERT, since gtest's fatal macros cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(staged);
    // The fake agent does not take Claude's "--settings"; the file is what this test is about.
    p.command.args = {"--script", script.string(), "--pidfile", (home.root() / "pids").string()};
    return p;
  }

  // Blocks only until the start has succeeded or failed. The agent and its reader go on in the
  // background, so the tests wait for their results with wait_until.
  Result<SendResult> start(const LaunchInput& in, PreparedLaunch p) {
    return runtime::block_on(start_cli_run(in, std::move(p), std::nullopt));
  }

  int counter_ = 0;
};

// The staged key file lives exactly as long as the run, whichever way the run ends.
TEST_F(RunLaunchTest, StagingLivesAsLongAsTheRun) {
  enum class End { finishes, crashes, interrupted, aborted };
  for (End end : {End::finishes, End::crashes, End::interrupted, End::aborted}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Otherwise the wait below would be satisfied at once by the pid of the previous round's
    // agent.
    stdfs::remove(home.root() / "pids");
    reader->hang = end == End::aborted;
    // The counter runs on over all four rounds, so each one waits for the old value plus 1.
    const int finished_before = reader->finished.load();
    const std::string run_id = "run-" + std::to_string(static_cast<int>(end));
    LaunchInput in = input(run_id);
    // The agent stops at "@stdin" until a line arrives, which keeps it alive while the staged file
    // and the registry entry are checked.
    PreparedLaunch p = prepared("@stdin\n{\"after\":1}\n");
    // Copied out now, because p is moved into start on the next line.
    const stdfs::path staged = p.command.staging_paths.at(0);
    auto r = start(in, std::move(p));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->run_id, run_id);

    ASSERT_TRUE(stdfs::exists(staged));
    EXPECT_EQ(mode_of(staged), 0600u);
    EXPECT_EQ(mode_of(staged.parent_path()), 0700u);
    auto entry = services.runs->get_run(run_id);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->child);
    ASSERT_TRUE(entry->input);
    // The start may return before the agent has written its pid file, so the pid has to be waited
    // for.
    ASSERT_TRUE(wait_until([&] { return !testing::pids_in(home.root() / "pids").empty(); }));
    const pid_t pid = testing::pids_in(home.root() / "pids").front();
    EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(pid));

    switch (end) {
      case End::finishes:
        ASSERT_TRUE(runtime::block_on(write_session_stdin(services.runs, run_id, "go")));
        break;
      case End::crashes:
        ::kill(pid, SIGKILL);
        break;
      case End::interrupted:
      case End::aborted:
        // Both cases make the same call. The difference is reader->hang: with it set, the reader
        // does not return even after the child has exited, and the run has to be ended from
        // outside.
        EXPECT_TRUE(services.runs->interrupt_session(run_id));
        break;
    }
    EXPECT_TRUE(wait_until([&] { return reader->finished.load() == finished_before + 1; }));
    // The guard goes with the reader's frame, just after the reader's own locals.
    EXPECT_TRUE(wait_until([&] { return !stdfs::exists(staged) && !services.runs->get_run(run_id); }));
    // The child itself must be gone as well, not just its registry entry.
    EXPECT_TRUE(quilm::testing::wait_gone(pid));
  }
  std::lock_guard lk(reader->mu);
  // Lines pile up over all rounds and only the finishing round sends "go", so the test searches
  // for the line instead of expecting it at a fixed place.
  EXPECT_NE(std::find(reader->lines.begin(), reader->lines.end(), "go\n"), reader->lines.end());
}

// The file is staged before start_cli_run is called, so a start that fails for whichever of these
// three reasons has to remove it. No reader ever takes over such a run.
TEST_F(RunLaunchTest, FailuresUndoTheStaging) {
  {
    PreparedLaunch p = prepared("");
    p.command.program = (home.root() / "no-such-agent").string();
    const stdfs::path staged = p.command.staging_paths.at(0);
    auto r = start(input("run-spawn"), std::move(p));
    ASSERT_FALSE(r);
    // The text joins the program's path, the system's message and its number; 2 is ENOENT, for a
    // program that does not exist.
    EXPECT_EQ(r.error(), "failed to spawn " + (home.root() / "no-such-agent").string() +
                             ": No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(staged));
    // A run id that stayed registered would block the next run under the same id.
    EXPECT_FALSE(services.runs->get_run("run-spawn"));
  }
  // A remote run can use neither local files nor local MCP programs.
  RemoteTransport remote{.host = "h", .user = "u", .distro = "d"};
  {
    PreparedLaunch p = prepared("");
    const stdfs::path staged = p.command.staging_paths.at(0);
    // Called directly because the start helper passes no remote transport.
    auto r = runtime::block_on(start_cli_run(input("run-remote-files"), std::move(p), remote));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "引擎 agy 不支持远程工作区(WSL):依赖本机临时文件");
    EXPECT_FALSE(stdfs::exists(staged));
  }
  {
    std::vector<WorkspaceInjection> released;
    // Captures the block's local vector by reference, so the hooks are reset before the block
    // ends; a later release would otherwise write to a destroyed vector.
    services.hooks.release_injections = [&](const std::vector<WorkspaceInjection>& l) {
      released.insert(released.end(), l.begin(), l.end());
    };
    PreparedLaunch p = prepared("");
    // The command now has both a staged file and an injection. The error expected below speaks of
    // the injection, so that check comes before the one for local files.
    p.command.computer_use_injections = {
        WorkspaceInjection{.path = (ws / ".omp/mcp.json").string(), .server = "cu"}};
    const stdfs::path staged = p.command.staging_paths.at(0);
    auto r = runtime::block_on(start_cli_run(input("run-remote-cu"), std::move(p), remote));
    services.hooks = {};
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "操作电脑/记忆工具不支持远程工作区(WSL):注入的是本机程序");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].server, "cu");
    EXPECT_FALSE(stdfs::exists(staged));
  }
}

// The whole road from send_message: preparation finds the agent on PATH, which it also hands on.
TEST_F(RunLaunchTest, SendMessageLaunchesTheAgent) {
  // No agent program yet: the spawn fails and the run id is free again.
  SendMessageArgs args;
  args.engine = "agy";
  args.workspace_path = ws.string();
  args.prompt = "hello";
  args.run_id = "run-agy";
  // The same arguments, run id included, are sent again further down. That second start can
  // succeed only if this failure leaves no entry behind.
  auto missing = runtime::block_on(send_message_task(services, args));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to spawn agy: ")) << missing.error();
  EXPECT_FALSE(services.runs->get_run("run-agy"));

  const stdfs::path script = home.root() / "agy-script";
  write_file(script, "{\"hello\":1}\n");
  // The adapter builds agy's command line itself, so the fake agent and its script reach the
  // wrapper through environment variables.
  home.env().set("QUILM_T_FAKE", QUILM_FAKE_AGENT);
  home.env().set("QUILM_T_SCRIPT", script.string());
  // The wrapper prints its PATH as the first line and ignores the arguments the adapter passes.
  // With exec the fake agent replaces the shell, so the child's pid stays the agent's.
  quilm::testing::write_script(home.sys_bin() / "agy",
                               "echo \"PATH=$PATH\"\nexec \"$QUILM_T_FAKE\" --script \"$QUILM_T_SCRIPT\"\n");
  auto r = runtime::block_on(send_message_task(services, args));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->run_id, "run-agy");
  EXPECT_EQ(r->session_id, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return reader->finished.load() == 1; }));
  // The run's entry goes when the reader's run (and its cleanup) is destroyed, just after it finished.
  EXPECT_TRUE(wait_until([&] { return !services.runs->get_run("run-agy"); }));
  std::lock_guard lk(reader->mu);
  // Exactly two lines: the PATH printed by the wrapper and the one line of the script.
  ASSERT_EQ(reader->lines.size(), 2u);
  EXPECT_EQ(reader->lines[0], "PATH=" + resolve::default_child_path() + "\n");
  EXPECT_EQ(reader->lines[1], "{\"hello\":1}\n");
}

// No driver is registered in this test, so a kimi message has to fail with a plain error and leave
// no run behind in the registry.
TEST_F(RunLaunchTest, SessionTransportEnginesAnswerHonestly) {
  SendMessageArgs args;
  args.engine = "kimi";
  args.workspace_path = ws.string();
  args.prompt = "hello";
  auto r = runtime::block_on(send_message_task(services, args));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the kimi session driver is not available in this build");
  EXPECT_EQ(services.runs->active_run_count(), 0u);
}

// A registered driver receives the registered run; runs without a child draw consecutive
// generations, and dropping the driver's guard frees the run.
TEST_F(RunLaunchTest, SessionDriversRunTheRunUnderItsGeneration) {
  // Held by a shared pointer, which the driver's lambda copies, so it exists as long as the
  // registered driver does.
  struct Seen {
    std::mutex mu;
    std::vector<SessionRun> runs;
  };
  auto seen = std::make_shared<Seen>();
  auto drivers = std::make_shared<SessionDrivers>();
  // The coroutine returns at once, but moving the run into seen keeps its guard alive. The run
  // therefore stays registered until the vector is cleared at the end of the test.
  drivers->add("kimi", [seen](SessionRun run) -> runtime::Task<void> {
    std::lock_guard lk(seen->mu);
    seen->runs.push_back(std::move(run));
    co_return;
  });
  services.session_drivers = drivers;

  std::vector<std::uint32_t> generations;
  for (const char* id : {"run-k1", "run-k2"}) {
    SendMessageArgs args;
    args.engine = "kimi";
    args.workspace_path = ws.string();
    args.prompt = "hello";
    args.run_id = id;
    auto r = runtime::block_on(send_message_task(services, args));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->run_id, id);
    // send_message_task may return before the driver has run. The expected size is one more than
    // the generations noted so far: 1 in the first round, 2 in the second.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lk(seen->mu);
      return seen->runs.size() == generations.size() + 1;
    }));
    std::lock_guard lk(seen->mu);
    // A reference into the vector, valid only while the lock keeps the driver from adding another
    // run.
    const SessionRun& run = seen->runs.back();
    EXPECT_EQ(run.ctx.run_id, id);
    EXPECT_EQ(run.ctx.engine, "kimi");
    EXPECT_EQ(run.workspace_path, ws.string());
    auto entry = services.runs->get_run(id);
    ASSERT_TRUE(entry);
    // A run without a child has no process id, so its entry carries the generation in the same
    // field.
    EXPECT_EQ(entry->pid, run.generation);
    generations.push_back(run.generation);
  }
  EXPECT_EQ(generations[1], generations[0] + 1);
  {
    std::lock_guard lk(seen->mu);
    // The guards are destroyed right here on the test's thread, which is why the checks below need
    // no wait.
    seen->runs.clear();  // drops the guards
  }
  EXPECT_FALSE(services.runs->get_run("run-k1"));
  EXPECT_FALSE(services.runs->get_run("run-k2"));
}

}  // namespace
}  // namespace quilm::engine::launch

namespace quilm::engine::launch {
namespace {

// With the stream reader, the run's first event is "launch", ahead of the agent's first text.
TEST_F(RunLaunchTest, TheStreamReaderReportsTheLaunchFirst) {
  // Without a reader in the services the launch uses its own stream reader, which turns the
  // agent's lines into events for the sink.
  services.output_reader = nullptr;
  const stdfs::path script = home.root() / "agy-stream";
  write_file(script, R"({"type":"step_update","step_update":{"text_delta":"Hel"}})"
                     "\n"
                     R"({"type":"step_update","step_update":{"text_delta":"lo"}})"
                     "\n");
  home.env().set("QUILM_T_FAKE", QUILM_FAKE_AGENT);
  home.env().set("QUILM_T_SCRIPT", script.string());
  quilm::testing::write_script(home.sys_bin() / "agy",
                               "exec \"$QUILM_T_FAKE\" --script \"$QUILM_T_SCRIPT\"\n");
  SendMessageArgs args;
  args.engine = "agy";
  args.workspace_path = ws.string();
  args.prompt = "hello";
  args.run_id = "run-stream";
  args.model = "agy-model";
  auto r = runtime::block_on(send_message_task(services, args));
  ASSERT_TRUE(r) << r.error();
  // The list of events is complete only after the terminal one, so it is read after this wait.
  ASSERT_TRUE(sink->wait_terminal("run-stream"));
  std::vector<std::string> kinds;
  for (const Json& e : sink->of_run("run-stream")) kinds.push_back(e.at("kind").get<std::string>());
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "launch");
  auto first_delta = std::find(kinds.begin(), kinds.end(), "delta");
  // Finding a "delta" is enough to prove the order, since the first entry has just been checked to
  // be "launch".
  ASSERT_NE(first_delta, kinds.end()) << ::testing::PrintToString(kinds);
  EXPECT_EQ(sink->of_run("run-stream").front().at("data").at("model"), "agy-model");
  // The run id still leads to its workspace here, although the terminal event has already been
  // seen.
  EXPECT_EQ(mcp_runtime::key_for("run-stream"), ws.string());
  EXPECT_TRUE(wait_until([&] { return !services.runs->get_run("run-stream"); }));
}

}  // namespace
}  // namespace quilm::engine::launch

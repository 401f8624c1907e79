/*
 * Follows a chat message or mission request from its arguments to a running engine. The run id is
 * checked and claimed in the run registry, a parked Claude process takes the message if it fits,
 * and otherwise the launcher is called. A recording launcher replaces the real process start, so
 * tests can look at what the launch received and at what the registry holds afterwards. Its runs
 * never finish, so each keeps its id and its place in the run limit. The closing tests cover
 * interrupts, writes to a session's input and waiting for replies.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/support.h"
#include "engine/tasks.h"

namespace quilm::engine {
namespace {

using testing::CollectingSink;

// Stands in for the launch: records what it was given and, unless told to fail, registers the run the
// way a session driver's road does (a generation in place of the process id).
class RecordingLauncher final : public Launcher {
 public:
  // While set, each launch fails with this text and registers nothing; reset it to let launches
  // succeed again.
  std::optional<std::string> failure;
  // Filled by failed and successful launches alike, so an empty list proves that a request was
  // turned away or reused a process before reaching the launch. A reference into it is good only
  // until the next launch or clear.
  std::vector<LaunchInput> calls;

  runtime::Task<Result<SendResult>> launch(LaunchInput input) override {
    if (failure) {
      calls.push_back(std::move(input));
      co_return fail(*failure);
    }
    // The entry shares the input's cancellation flag and task slot instead of getting new ones, so
    // an interrupt through the registry reaches the launch that holds the same flag.
    RunEntry e = RunEntry::fresh(input.run_id, input.cancelled, input.task);
    e.pid = registry::next_run_generation();
    input.request.services->runs->update_run(input.run_id, e);
    // Built before input is moved into calls, because the run id and session id are read from it.
    SendResult r{.run_id = input.run_id, .session_id = input.request.session_id};
    calls.push_back(std::move(input));
    co_return r;
  }
};

// GoogleTest builds a new fixture for each test, so every test begins with its own services and
// its own launcher.
class RunStart : public ::testing::Test {
 protected:
  RunStart() {
    // Chat and mission events get separate sink objects, which lets a test tell by pointer which
    // one a request was given.
    services.engine_events = std::make_shared<CollectingSink>();
    services.mission_agent_events = std::make_shared<CollectingSink>(std::string(kMissionAgentEvent));
    // The same object is kept twice: as the services' launcher, and with its concrete type so that
    // tests can set failure and read calls.
    launcher = std::make_shared<RecordingLauncher>();
    services.launcher = launcher;
  }

  Result<SendResult> send(SendMessageArgs args) {
    return runtime::block_on(send_message_task(services, std::move(args)));
  }

  // Leaves the session id, model and effort unset; tests that depend on them fill them in.
  static SendMessageArgs args(std::optional<std::string> run_id, std::string engine = "codex") {
    SendMessageArgs a;
    a.run_id = std::move(run_id);
    a.engine = std::move(engine);
    a.workspace_path = "/w";
    a.prompt = "hi";
    return a;
  }

  // A parked Claude process for session "sess" started with `key`; returns the read end of its stdin.
  UniqueFd park(const LaunchKey& key) {
    // The pipe plays the process's stdin: fds[1] is the write end, which the input channel takes
    // over, and fds[0] is the read end, which the caller owns.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    RunEntry e = RunEntry::fresh("parked-run", std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<TaskSlot>());
    e.pid = registry::next_run_generation();
    e.input = std::make_shared<InputChannel>(UniqueFd(fds[1]));
    // The entry is stored under the run id and under the session id. Both copies share the
    // cancellation flag and the input channel through their pointers, so a change made through one
    // is seen through the other.
    services.runs->update_run("parked-run", e);
    services.runs->insert_run_if_absent("sess", e);
    services.runs->park_live_session("sess", LiveSession{.run_id = "parked-run", .key = key});
    // The caller should keep this open while messages are sent, since writing to a pipe with no
    // reader fails.
    return UniqueFd(fds[0]);
  }

  // Does a single read of up to 4096 bytes and returns an empty string at end of file or on error.
  // On an empty pipe whose write end is open it blocks, so call it only after a send has
  // succeeded.
  static std::string read_some(const UniqueFd& fd) {
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<RecordingLauncher> launcher;
};

TEST_F(RunStart, RunIdCheck) {
  const std::string longest(128, 'a');
  // Covers an empty id, one character too many, and characters outside letters, digits, "-" and
  // "_". The "\xc3\xa9" entry is a non-ASCII letter in UTF-8, so being a letter is not enough.
  const std::vector<std::string> refused = {"", std::string(129, 'b'), "a b", "a.b", "\xc3\xa9", "a/b", " "};
  for (const std::string& id : refused) {
    auto r = send(args(id));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "invalid run id") << id;
  }
  EXPECT_TRUE(launcher->calls.empty());
  // 100 + 4 + 24 characters make exactly 128, the longest id accepted, and the middle part brings
  // in both allowed punctuation marks, a capital and a digit.
  auto ok = send(args(longest.substr(0, 100) + "-_Z9" + std::string(24, 'x')));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->run_id.size(), 128u);
  EXPECT_EQ(ok->session_id, std::nullopt);
}

TEST_F(RunStart, AbsentRunIdGetsAFreshUuid) {
  auto a = send(args(std::nullopt));
  auto b = send(args(std::nullopt));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->run_id, b->run_id);
  // The usual text form of a UUID has 36 characters with a dash at index 8; index 14 holds the
  // version digit, 4 for a random one.
  ASSERT_EQ(a->run_id.size(), 36u);
  EXPECT_EQ(a->run_id[14], '4');
  EXPECT_EQ(a->run_id[8], '-');
  EXPECT_EQ(a->run_id, text::ascii_lower(a->run_id));
}

TEST_F(RunStart, DuplicateAndSixtyFifthRunAreRefused) {
  // Runs r0 to r63 fill the limit of 64 and stay active, because the launcher registers them and
  // nothing ends them.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(send(args("r" + std::to_string(i)))) << i;
  const RunEntry before = *services.runs->get_run("r5");
  // The limit is already reached here, yet the answer is about the duplicate, so that check comes
  // first. The refused send must also leave the running entry alone: same pid, same flag object,
  // not cancelled.
  auto dup = send(args("r5"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "run id already active");
  const RunEntry after = *services.runs->get_run("r5");
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(after.cancelled, before.cancelled);
  EXPECT_FALSE(after.cancelled->load());

  auto over = send(args("r64"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "too many concurrent runs (64); wait for one to finish");
  EXPECT_EQ(launcher->calls.size(), 64u);
}

TEST_F(RunStart, FailedLaunchFreesTheRunIdAndTheSessionKey) {
  launcher->failure = "failed to spawn /nope: No such file or directory";
  auto a = args("again");
  a.session_id = "s";
  auto r = send(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to spawn /nope: No such file or directory");
  EXPECT_FALSE(services.runs->get_run("again"));
  EXPECT_FALSE(services.runs->get_run("s"));
  launcher->failure.reset();
  // Sending the same arguments again succeeds only if the failed launch gave back both the run id
  // and the session key.
  EXPECT_TRUE(send(a));
}

TEST_F(RunStart, WithoutALauncherTheEngineLaunchRunsAndItsFailureFreesTheRun) {
  // With no launcher set, the send goes on to the engine's own launch, which rejects the unknown
  // name; the run claimed for it must be gone afterwards.
  services.launcher.reset();
  auto r = send(args("x", "no-such-engine"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown engine: no-such-engine");
  EXPECT_EQ(services.runs->active_run_count(), 0u);
}

TEST_F(RunStart, SendMessageHandsTheLaunchAChatRunRequest) {
  auto a = args("r1", "claude");
  a.native_compact = true;
  a.computer_use = false;
  a.prompt_contributions = {PromptContribution{.id = "i",
                                               .content = "c",
                                               .placement = Placement::SystemTail,
                                               .visibility = "internal",
                                               .persistence = "p"}};
  a.model = "m";
  ASSERT_TRUE(send(a));
  ASSERT_EQ(launcher->calls.size(), 1u);
  const LaunchInput& in = launcher->calls[0];
  EXPECT_EQ(in.run_id, "r1");
  EXPECT_TRUE(in.native_compact);
  EXPECT_FALSE(in.computer_use);
  EXPECT_EQ(in.request.sink, services.engine_events);
  EXPECT_FALSE(in.request.allowed_tools);
  EXPECT_EQ(in.request.prompt, "hi");  // contributions are applied by the launch preparation
  EXPECT_EQ(in.request.prompt_contributions.size(), 1u);
  EXPECT_EQ(in.request.model, "m");
  // Compares pointers, not values: the registry and the launch must hold the same flag and task
  // slot for cancelling to work.
  EXPECT_EQ(services.runs->get_run("r1")->cancelled, in.cancelled);
  EXPECT_EQ(services.runs->get_run("r1")->task, in.task);
}

TEST_F(RunStart, ParkedClaudeSessionWithTheSameKeyTakesTheMessage) {
  UniqueFd stdin_of_parked = park(LaunchKey{.model = "m", .effort = "high"});
  auto a = args("new-run", "claude");
  a.session_id = "sess";
  a.model = "m";
  a.effort = "high";
  a.prompt_contributions = {PromptContribution{.id = "i",
                                               .content = "tail",
                                               .placement = Placement::RequestTail,
                                               .visibility = "internal",
                                               .persistence = "p"}};
  auto r = send(a);
  ASSERT_TRUE(r) << r.error();
  // The caller gets the parked run's id, not the "new-run" it asked for, because the events will
  // come from the process already running. The requested id must not stay in the registry.
  EXPECT_EQ(*r, (SendResult{.run_id = "parked-run", .session_id = "sess"}));
  EXPECT_TRUE(launcher->calls.empty());
  EXPECT_FALSE(services.runs->get_run("new-run"));
  // The message is one line of JSON ended by a newline. With no launch to apply them, the
  // request-tail contribution is added to the prompt here, after a blank line and a marker.
  EXPECT_EQ(
      read_some(stdin_of_parked),
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi\n\n[QUILM internal request-tail]\ntail"}]}})"
      "\n");
}

TEST_F(RunStart, ParkedSessionThatCannotTakeTheMessageIsInterruptedAndAFreshRunStarts) {
  struct Case {
    const char* name;
    LaunchKey parked;
    std::optional<std::string> model;  // of the request
    bool close_input = false;
  };
  const Case cases[] = {
      {"different model", LaunchKey{.model = "m"}, std::string("other")},
      {"request without the settings default the process was started with",
       LaunchKey{.model = "default-model"}, std::nullopt},
      {"equal key but the input is closed", LaunchKey{.model = "m"}, std::string("m"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new registry, since the runs of the case before would still be active
    // under "sess".
    services.runs = RunRegistry::create();
    launcher->calls.clear();
    UniqueFd read_end = park(c.parked);
    // This copy shares the flag with the registry's entry, so the cancellation can still be
    // checked after the fresh run has taken over the session key.
    const RunEntry parked = *services.runs->get_run("parked-run");
    if (c.close_input) parked.input->close();
    auto a = args(std::nullopt, "claude");
    a.session_id = "sess";
    a.model = c.model;
    auto r = send(a);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->run_id, "parked-run");
    EXPECT_EQ(r->session_id, "sess");
    EXPECT_TRUE(parked.cancelled->load());
    ASSERT_EQ(launcher->calls.size(), 1u);
  }
}

TEST_F(RunStart, MissionRunsAndComputerUseNeverReuseAParkedProcess) {
  // The parked key is empty and neither request names a model or effort, so a differing model or
  // effort is not what keeps the process from being reused.
  UniqueFd read_end = park(LaunchKey{});
  RunRequest mission;
  mission.engine = "claude";
  mission.workspace_path = "/w";
  mission.prompt = "p";
  mission.session_id = "sess";
  mission.run_id = "mission-1";
  mission.services = &services;
  mission.sink = services.mission_agent_events;
  // Missions enter through start_run with a request built by hand, where chat messages go through
  // send_message_task.
  auto r = runtime::block_on(start_run(mission));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->run_id, "mission-1");

  auto cu = args("cu-run", "claude");
  cu.session_id = "sess";
  cu.computer_use = true;
  auto r2 = send(cu);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r2->run_id, "cu-run");
  // The parked process is passed over but not interrupted, unlike one whose key does not match a
  // chat message.
  EXPECT_FALSE(services.runs->get_run("parked-run")->cancelled->load());
  EXPECT_EQ(launcher->calls.size(), 2u);
}

TEST_F(RunStart, NoRunStartsWhileTheSessionsTranscriptIsSaved) {
  // The guard is kept in a variable so that the edit is still open when the send is tried.
  auto guard = services.runs->begin_native_edit("sess");
  ASSERT_TRUE(guard);
  auto a = args("r", "codex");
  a.session_id = "sess";
  auto r = send(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "native session is being saved; wait for the save to finish");
}

TEST_F(RunStart, CommandsThatAreNotInThisBuildSaySo) {
  quilm::testing::PrivateHome home;  // the engine list reads the settings and searches programs
  auto engines = runtime::block_on(list_engines_task(services));
  ASSERT_TRUE(engines) << engines.error();
  ASSERT_EQ(engines->size(), 2u);  // what each record holds is tested with the engine list
  EXPECT_EQ((*engines)[0]["id"], "api");
  EXPECT_EQ((*engines)[1]["id"], "hermes");
  auto answer = runtime::block_on(answer_question_task(services, "s", "q", std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no running session for this answer");
  EXPECT_EQ(list_plan_reviews(services, "claude", "s").error(), "the app database is not available");
}

TEST_F(RunStart, LiveRunsAndInterruptOfUnknownIds) {
  ASSERT_TRUE(send(args("b")));
  // The result keeps just those of the given ids that are active, so "a" drops out.
  EXPECT_EQ(live_runs_task(services, {"a", "b"}), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(live_runs_task(services, {}).empty());
  auto r = runtime::block_on(interrupt_session_task(services, "no-such-session"));
  ASSERT_TRUE(r);
  // An unknown session is not an error: the call succeeds with false, and the unrelated run "b" is
  // not cancelled.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(services.runs->get_run("b")->cancelled->load());
}

TEST_F(RunStart, WriteSessionStdinTexts) {
  auto none = runtime::block_on(write_session_stdin(services.runs, "missing", "x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the session is no longer accepting input");
  // This run is active, but the recording launcher gave it no input channel; it must be answered
  // with the same text as an id that does not exist.
  ASSERT_TRUE(send(args("no-input")));
  EXPECT_EQ(runtime::block_on(write_session_stdin(services.runs, "no-input", "x")).error(),
            "the session is no longer accepting input");
}

TEST(PendingReplyWait, ReceivesClosesAndTimesOut) {
  auto reg = RunRegistry::create();
  auto waiter = reg->register_pending_reply("s", "1").value();
  // Answers from a second thread after a short delay, so that the wait below has normally begun by
  // then. The 60 second limit is only a bound for a reply that fails to arrive.
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reg->resolve_pending_reply("s", "1", Json::parse(R"({"turnId":"t"})"));
  });
  auto got = runtime::block_on(await_reply(waiter, std::chrono::seconds(60)));
  // The thread uses reg by reference and must be joined before it is destroyed, as destroying a
  // joinable std::thread ends the program.
  answer.join();
  EXPECT_EQ(got.status, ReplyOutcome::Status::received);
  EXPECT_EQ(got.reply.value()["turnId"], "t");

  auto dropped = reg->register_pending_reply("s", "2").value();
  // Cancelling before the wait starts must still be noticed: the result is closed at once, not a
  // timeout after 60 seconds.
  reg->cancel_pending_reply("s", "2");
  EXPECT_EQ(runtime::block_on(await_reply(dropped, std::chrono::seconds(60))).status,
            ReplyOutcome::Status::closed);

  // Nobody resolves or cancels this one, so the 1 millisecond limit decides the outcome.
  auto silent = reg->register_pending_reply("s", "3").value();
  EXPECT_EQ(runtime::block_on(await_reply(silent, std::chrono::milliseconds(1))).status,
            ReplyOutcome::Status::timed_out);
}

}  // namespace
}  // namespace quilm::engine

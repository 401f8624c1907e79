/*
 * Checks the table that tracks agent runs, from reservation through launch to removal or
 * interruption. A run is filed under its run id and often also under a session id; the copies
 * share their cancel flag, question store and task slot, so a change made through one key shows
 * under the other. A fresh entry counts as merely reserved until its pid field is set to a process
 * id or a made-up generation, and from then on that number decides who may remove it. The
 * remaining tests cover the session edit guard, replies awaited per request, the stdin channel and
 * the one-shot task slot that an interrupt uses to abort a driver.
 */
#include "engine/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "engine/shared_child.h"
#include "engine/support.h"
#include "platform/process.h"
#include "support/wait.h"

namespace quilm::engine {
namespace {

// Each call creates its own cancel flag and task slot. Copying the returned entry copies the
// shared pointers, which is why a test can keep a local entry and watch the registry act on it.
RunEntry fresh(const std::string& run_id) {
  return RunEntry::fresh(run_id, std::make_shared<std::atomic<bool>>(false), std::make_shared<TaskSlot>());
}

TEST(RunTable, ReservationRefusesDuplicatesAndTheSixtyFifthRun) {
  auto reg = RunRegistry::create();
  for (int i = 0; i < 64; ++i) {
    // Every other run also has a session copy: it must count once.
    std::optional<std::string> sid;
    // Half of the runs own two keys, so the table holds 96 keys for 64 runs.
    if (i % 2 == 0) sid = "session-" + std::to_string(i);
    ASSERT_TRUE(reg->reserve(fresh("run-" + std::to_string(i)), sid)) << i;
  }
  EXPECT_EQ(reg->active_run_count(), 64u);
  // The table is already full at this point, so this also fixes the order of the checks: a
  // duplicate id is reported before the limit is.
  auto dup = reg->reserve(fresh("run-3"), std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "run id already active");
  auto over = reg->reserve(fresh("run-64"), std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "too many concurrent runs (64); wait for one to finish");

  // Withdrawing frees a place: the count drops to 63, and the run that was refused above now fits.
  reg->withdraw_reservation("run-0");
  EXPECT_FALSE(reg->get_run("session-0"));  // the session copy went with it
  EXPECT_TRUE(reg->reserve(fresh("run-64"), std::nullopt));
  EXPECT_EQ(reg->active_run_count(), 64u);
}

TEST(RunTable, SessionKeyKeepsPointingAtTheFirstRun) {
  auto reg = RunRegistry::create();
  ASSERT_TRUE(reg->reserve(fresh("a"), std::string("s")));
  // A second run for the same session is accepted and filed under its own id, but the taken
  // session key is left alone.
  ASSERT_TRUE(reg->reserve(fresh("b"), std::string("s")));
  EXPECT_EQ(reg->get_run("s")->run_id, "a");
  EXPECT_EQ(reg->active_run_count(), 2u);
}

TEST(RunTable, WithdrawOnlyTouchesUnlaunchedEntries) {
  auto reg = RunRegistry::create();
  RunEntry e = fresh("r");
  ASSERT_TRUE(reg->reserve(e, std::string("s")));
  e.pid = registry::next_run_generation();
  reg->update_run("r", e);  // launched: every copy now carries the generation
  EXPECT_EQ(reg->get_run("s")->pid, e.pid);
  // The entry now carries a generation, so withdrawing must leave it in place. A launched run goes
  // out through the removals that name its generation.
  reg->withdraw_reservation("r");
  EXPECT_TRUE(reg->get_run("r"));
  EXPECT_TRUE(reg->get_run("s"));
}

TEST(RunTable, RemovalNeedsTheEntrysGeneration) {
  auto reg = RunRegistry::create();
  RunEntry old_run = fresh("r1");
  old_run.pid = 100;
  reg->update_run("r1", old_run);
  // The old run now sits under two keys, "r1" and "s", both with generation 100.
  reg->insert_run_if_absent("s", old_run);
  RunEntry newer = fresh("r2");
  newer.pid = 200;
  reg->update_run("s", newer);  // a newer run took the session key

  // This is the late clean-up of the old run. The key "s" now holds generation 200, so removing by
  // key alone would drop the newer run from the table.
  reg->remove_run_if_generation("s", 100);
  EXPECT_EQ(reg->get_run("s")->run_id, "r2");
  reg->remove_run_if_generation("r1", 100);
  EXPECT_FALSE(reg->get_run("r1"));

  reg->insert_run_if_absent("s2", newer);
  // The run id matches but the generation does not, so nothing goes. The next call, with 200,
  // clears every key that holds r2; the run was filed under "s" and "s2" and not under its own id.
  reg->remove_run_entries("r2", 999);
  EXPECT_TRUE(reg->get_run("s2"));
  reg->remove_run_entries("r2", 200);
  EXPECT_FALSE(reg->get_run("s"));
  EXPECT_FALSE(reg->get_run("s2"));
  EXPECT_EQ(reg->active_run_count(), 0u);
}

TEST(RunTable, CopiesShareHandlesAndInputReachesEveryCopy) {
  auto reg = RunRegistry::create();
  RunEntry e = fresh("r");
  ASSERT_TRUE(reg->reserve(e, std::nullopt));
  EXPECT_TRUE(reg->file_copy_under("r", "sess"));
  // The key is taken by now, so no second copy is filed; an unknown run id also gives false.
  EXPECT_FALSE(reg->file_copy_under("r", "sess"));
  EXPECT_FALSE(reg->file_copy_under("missing", "other"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto input = std::make_shared<InputChannel>(UniqueFd(fds[1]));
  // The copy under "sess" was made before a channel existed, so attaching through one key has to
  // update the other copy as well.
  reg->attach_input("sess", input);
  EXPECT_EQ(reg->get_run("r")->input, input);

  // One question goes in through each key. Taking them through "sess" must return both, the
  // earlier one first, and leave the shared store empty for "r" too.
  reg->get_run("sess")->questions->put("q1", Json("ask"));
  reg->get_run("r")->questions->put("q2", Json::object());
  auto taken = reg->take_pending_requests("sess");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].first, "q1");
  EXPECT_EQ(reg->get_run("r")->questions->size(), 0u);
  EXPECT_TRUE(reg->take_pending_requests("nope").empty());
}

TEST(RunTable, LiveRunIdsFollowTheQuestionAndSkipParkedRuns) {
  auto reg = RunRegistry::create();
  ASSERT_TRUE(reg->reserve(fresh("b"), std::nullopt));
  ASSERT_TRUE(reg->reserve(fresh("c"), std::string("sc")));
  // An empty question gets an empty answer, not a list of everything that runs.
  EXPECT_TRUE(reg->live_run_ids({}).empty());
  // The answer keeps the order asked for, c before b, although b was reserved first; the unknown
  // id "a" drops out.
  EXPECT_EQ(reg->live_run_ids({"a", "c", "b"}), (std::vector<std::string>{"c", "b"}));
  // A parked session is idle, so its run stays in the table but no longer counts as live.
  reg->park_live_session("sc", LiveSession{.run_id = "c", .key = {}});
  EXPECT_EQ(reg->live_run_ids({"a", "c", "b"}), (std::vector<std::string>{"b"}));
  EXPECT_EQ(reg->get_live_session("sc")->run_id, "c");
  // Removal takes the run id, whereas parking and lookup take the session key. Once unparked, the
  // run is reported as live again.
  reg->remove_live_session("c");
  EXPECT_FALSE(reg->get_live_session("sc"));
  EXPECT_EQ(reg->live_run_ids({"c"}), (std::vector<std::string>{"c"}));
}

TEST(NativeEdits, GuardAgainstTurnsAndSecondSaves) {
  auto reg = RunRegistry::create();
  // The run is only reserved, not launched, and that is already enough to block an edit of its
  // session.
  ASSERT_TRUE(reg->reserve(fresh("r"), std::string("busy")));
  auto busy = reg->begin_native_edit("busy");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "native session cannot be edited while a turn is running or launching");

  {
    // The hold lasts as long as the guard, so the block around it decides when the session becomes
    // free.
    auto guard = reg->begin_native_edit("s");
    ASSERT_TRUE(guard) << guard.error();
    auto second = reg->begin_native_edit("s");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "native session save is already in progress");
    // The refused reservation must leave no entry behind; otherwise reserving r2 after the block
    // would fail as a duplicate.
    auto send = reg->reserve(fresh("r2"), std::string("s"));
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error(), "native session is being saved; wait for the save to finish");
    EXPECT_EQ(reg->check_not_saving(std::string("s")).error(),
              "native session is being saved; wait for the save to finish");
    // A run without a session id has no session that could be in the middle of a save.
    EXPECT_TRUE(reg->check_not_saving(std::nullopt));
    // Moving hands the hold over, and the session is free after the block, where both guard
    // objects are destroyed.
    NativeEditGuard moved = std::move(*guard);
    EXPECT_EQ(moved.session_id(), "s");
  }
  EXPECT_TRUE(reg->check_not_saving(std::string("s")));
  EXPECT_TRUE(reg->reserve(fresh("r2"), std::string("s")));
}

TEST(PendingReplies, OneWaiterPerRequestAndTurnEndAnswersAll) {
  auto reg = RunRegistry::create();
  auto a = reg->register_pending_reply("s", "1");
  ASSERT_TRUE(a);
  auto again = reg->register_pending_reply("s", "1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a reply is already pending for this RPC request");
  auto b = reg->register_pending_reply("s", "2");
  // Waiters are keyed by session and request id together, so request "1" of another session is a
  // separate one.
  auto c = reg->register_pending_reply("other", "1");
  auto d = reg->register_pending_reply("other", "2");
  ASSERT_TRUE(b && c && d);

  // The end of a turn answers every waiter of its own session with an error; those of "other" go
  // on waiting.
  reg->fail_pending_replies("s");
  ASSERT_TRUE((*a)->value && (*b)->value);
  EXPECT_EQ((*a)->value->error(), "Codex turn ended before the answer was acknowledged");
  EXPECT_FALSE((*c)->value);

  EXPECT_TRUE(reg->resolve_pending_reply("other", "1", Json("ack")));
  EXPECT_EQ(*(*c)->value, Json("ack"));
  // The first answer used up the waiter, so a second one finds nobody and reports false.
  EXPECT_FALSE(reg->resolve_pending_reply("other", "1", Json("twice")));
  // Cancelling closes the waiter without a value, which sets it apart from a failed one that holds
  // an error.
  reg->cancel_pending_reply("other", "2");
  EXPECT_TRUE((*d)->closed);
  EXPECT_FALSE((*d)->value);
  EXPECT_TRUE(reg->register_pending_reply("s", "1"));  // free again
}

TEST(InputChannel, WritesWholeLinesUntilClosed) {
  ::signal(SIGPIPE, SIG_IGN);  // as the process layer does once a child has been spawned
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  InputChannel input{UniqueFd(fds[1])};
  ASSERT_TRUE(input.write_line(R"({"type":"user"})"));
  char buf[64] = {};
  ssize_t n = ::read(read_end.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"type\":\"user\"}\n");
  // With the sole read end closed, the next write fails with EPIPE. SIGPIPE has to be ignored by
  // then, because its default action would end the test process.
  read_end.reset();
  auto broken = input.write_line("x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "write to the session's stdin: Broken pipe");
  input.close();
  EXPECT_TRUE(input.closed());
  // A channel that was closed on purpose gives its own message, so it can be told from one whose
  // reader went away.
  EXPECT_EQ(input.write_line("x").error(), "the session's stdin is already closed");
}

TEST(Registry, BinSettingKey) {
  // Dashes are dropped and the letter after them is capitalised before "Bin" is added: "qoder-cn"
  // becomes "qoderCn" and then "qoderCnBin". Doubled and trailing dashes add nothing.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"qoder-cn", "qoderCnBin"}, {"claude", "claudeBin"}, {"a--b", "aBBin"}, {"x-", "xBin"}};
  for (const auto& [id, key] : names) EXPECT_EQ(registry::bin_setting_key_name(id), key);
  const Json extras = json::parse(R"({"qoderCnBin":"  /opt/q  ","claudeBin":3})").value();
  // The text comes back untrimmed. A value that is not a string, like the 3 above, counts as
  // absent, just as a missing key does.
  EXPECT_EQ(registry::bin_setting_key(extras, "qoder-cn"), "  /opt/q  ");
  EXPECT_FALSE(registry::bin_setting_key(extras, "claude"));
  EXPECT_FALSE(registry::bin_setting_key(extras, "codex"));
}

TEST(Registry, GenerationsAreConsecutiveAndNeverProcessIds) {
  const std::uint32_t a = registry::next_run_generation();
  const std::uint32_t b = registry::next_run_generation();
  // 0x7FFFFFFF is the largest signed 32-bit value, so a generation cannot be mistaken for the id
  // of a real process.
  EXPECT_GE(a, 0x7FFFFFFFu);
  EXPECT_EQ(b, a + 1);
  // Neither a bare reservation nor a generation is ever signalled: we are still here afterwards.
  registry::kill_process_tree(0);
  registry::kill_process_tree(a);
  SUCCEED();
}

TEST(TaskSlot, FillsOnce) {
  TaskSlot slot;
  int which = 0;
  // An empty result means the slot took the handle. A full slot keeps what it has and hands the
  // new handle back to the caller, so it is not lost silently.
  EXPECT_FALSE(registry::store_task_handle(slot, [&] { which = 1; }));
  auto leftover = registry::store_task_handle(slot, [&] { which = 2; });
  ASSERT_TRUE(leftover);
  (*slot.get())();
  EXPECT_EQ(which, 1);
}

// What the front end is told: true whenever a live run was found and is being stopped, whether its
// agent is a child of ours (killed here) or a session its driver ends on seeing the flag (the
// Codex app-server and the OpenCode server run without a child of their own); false only when
// nothing was running. Each run is filed under its run id and its session id, as runs are.
TEST(Interrupt, AnswersWhetherALiveRunWasFoundAndStopsEachKind) {
  struct Case {
    std::string what;
    bool child;                                                // the agent is a child process of ours
    std::optional<std::pair<std::string, std::string>> filed;  // run id, session id; none: no run
    std::string interrupt;                                     // the id the front end names
    bool answer;
  };
  const std::vector<Case> cases = {
      {"agent process, by its session", true, std::pair{"run-child", "sess-child"}, "sess-child", true},
      {"codex app-server run, by its thread", false, std::pair{"run-codex", "thread-1"}, "thread-1", true},
      {"opencode server run, by its run id", false, std::pair{"run-opencode", "ses_1"}, "run-opencode", true},
      {"no run", false, std::nullopt, "nothing-here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The short grace keeps the wait for the abort below brief.
    auto reg = RunRegistry::create(RunRegistry::Options{.grace = std::chrono::milliseconds(20)});
    // In the row without a run, the entry is built but not filed, so its flag and abort counter
    // show that the interrupt left it alone.
    const std::string run_id = c.filed ? c.filed->first : "elsewhere";
    RunEntry e = fresh(run_id);
    std::optional<pid_t> agent;
    if (c.child) {
      platform::SpawnOptions o;
      o.argv = {"/bin/sleep", "600"};
      auto child = platform::spawn(o);
      ASSERT_TRUE(child) << child.error().text();
      agent = child->pid();
      // A run with a child uses the real process id as its generation; a run without one gets a
      // made-up number that is not signalled.
      e.pid = static_cast<std::uint32_t>(*agent);
      e.child = std::make_shared<SharedChild>(std::move(*child));
    } else {
      e.pid = registry::next_run_generation();
    }
    std::atomic<int> aborted{0};
    // The handle captures the counter by reference and may run on another thread once the grace is
    // over. The wait at the end of the loop body therefore also keeps the counter alive until the
    // abort has happened.
    ASSERT_FALSE(registry::store_task_handle(*e.task, [&] { ++aborted; }));
    if (c.filed) {
      reg->update_run(run_id, e);
      reg->insert_run_if_absent(c.filed->second, e);
    }

    EXPECT_EQ(reg->interrupt_session(c.interrupt), c.answer);
    // The flag is read without waiting, so it must be set before the interrupt returns. It is
    // visible through the local entry because the copies share it.
    EXPECT_EQ(e.cancelled->load(), c.answer);
    if (agent) {
      // The agent sleeps for 600 seconds, so its prompt end can only come from the kill.
      EXPECT_TRUE(quilm::testing::wait_until([&] { return !testing::process_running(*agent); }));
    }
    if (c.answer) {
      // The driver task is aborted and the entries go after the grace, when the run has not ended
      // by itself meanwhile.
      EXPECT_TRUE(
          quilm::testing::wait_until([&] { return aborted.load() == 1 && reg->active_run_count() == 0; }));
    } else {
      EXPECT_EQ(aborted.load(), 0);
    }
  }
}

// The mission workbench stops runs by run id only: a run filed under a session key that equals the
// id asked for is someone else's run and goes on, and a parked (idle) session has nothing to stop.
TEST(Interrupt, ByRunIdMatchesOnlyThatRunsId) {
  struct Case {
    std::string what;
    std::string run_id, session_key;
    bool parked;
    std::string interrupt;
    bool answer;
  };
  // In the second row the id asked for is a session key. Interrupting by session would have
  // matched it, but matching by run id must not.
  const std::vector<Case> cases = {
      {"by its run id", "mission-a", "sess-a", false, "mission-a", true},
      {"a chat run whose session key is the id", "chat-1", "mission-b", false, "mission-b", false},
      {"a parked session of that run", "mission-c", "sess-c", true, "mission-c", false},
      {"no run", "mission-d", "sess-d", false, "mission-zzz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reg = RunRegistry::create(RunRegistry::Options{.grace = std::chrono::milliseconds(20)});
    RunEntry e = fresh(c.run_id);
    e.pid = registry::next_run_generation();
    std::atomic<int> aborted{0};
    ASSERT_FALSE(registry::store_task_handle(*e.task, [&] { ++aborted; }));
    reg->update_run(c.run_id, e);
    reg->insert_run_if_absent(c.session_key, e);
    // Parking leaves the run's entries in the table, so the count of 1 checked below holds for
    // this row too.
    if (c.parked) reg->park_live_session(c.session_key, LiveSession{.run_id = c.run_id, .key = {}});

    EXPECT_EQ(reg->interrupt_run(c.interrupt), c.answer);
    // A refused interrupt must not raise the flag either, since a driver that sees it ends its
    // session.
    EXPECT_EQ(e.cancelled->load(), c.answer);
    if (c.answer) {
      EXPECT_TRUE(quilm::testing::wait_until([&] { return aborted.load() == 1; }));
    } else {
      EXPECT_EQ(aborted.load(), 0);
      EXPECT_EQ(reg->active_run_count(), 1u);
    }
  }
}

}  // namespace
}  // namespace quilm::engine

// The checks before a plugin's agent run starts, and the DSH host stop's wait for its port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch/glue.h"
#include "core/runtime_asio.h"

namespace quilm::app::dispatch::glue {
namespace {

// Checks two pieces of logic without a host or a network. The plan for a plugin's agent run is
// tested with tables that pair inputs with the expected run id, tools, model and permission, or
// with an error text. The wait for the DSH port takes its probe and its sleep as parameters, so a
// Recorder can decide when the port becomes free and note every wait without real time passing.
// This id of 32 hexadecimal characters is the valid one the planning tests share.
const std::string k32(32, 'a');

TEST(PluginAgentRun, RequestIdMustBeExactly32HexCharacters) {
  const std::string bad_text = "requestId must contain exactly 32 ASCII hexadecimal characters";
  struct Case {
    std::string request_id;
    bool ok;
  };
  // Lengths 31 and 33 surround the only valid one. The last row is 29 letters plus one character
  // of three bytes, 32 bytes in all, so a length check on bytes would pass it and only the check
  // of the characters refuses it.
  const Case cases[] = {
      {k32, true},
      {"0123456789abcdefABCDEF0123456789", true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {std::string(31, 'a') + "-", false},
      {"", false},
      // Fullwidth digits are not ASCII hexadecimal, whatever their count of characters.
      {std::string(29, 'a') + "\xef\xbc\x91", false},
  };
  for (const Case& c : cases) {
    auto r = agent_run_id("notes", c.request_id);
    EXPECT_EQ(r.has_value(), c.ok) << c.request_id;
    if (c.ok) {
      // The mixed-case row shows that letters are not lowered.
      EXPECT_EQ(*r, "pa-notes-" + c.request_id) << "used unchanged";
    } else {
      EXPECT_EQ(r.error(), bad_text);
    }
  }
}

TEST(PluginAgentRun, AbsentRequestIdGetsAFreshUuid) {
  auto a = agent_run_id("notes", std::nullopt);
  auto b = agent_run_id("notes", std::nullopt);
  ASSERT_TRUE(a && b);
  auto shaped = [](const std::string& id) {
    const std::string prefix = "pa-notes-";
    // The length must be 9 + 32 = 41, so a UUID with hyphens would fail. Checking it first also
    // keeps the iterator below within the string.
    if (id.size() != prefix.size() + 32 || id.rfind(prefix, 0) != 0) return false;
    return std::all_of(id.begin() + prefix.size(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  EXPECT_TRUE(shaped(*a)) << *a;
  EXPECT_TRUE(shaped(*b)) << *b;
  EXPECT_NE(*a, *b);
}

TEST(PluginAgentRun, ReadOnlyDecidesToolsModelAndPermission) {
  using Tools = std::optional<std::vector<std::string>>;
  struct Case {
    const char* engine;
    std::optional<bool> read_only;
    Tools tools;
    std::optional<std::string> model;
    std::optional<std::string> permission;
    const char* error;
  };
  const std::vector<std::string> pi_tools{"read", "grep", "find", "ls"};
  // Read-only Pi keeps the model and gets the tool list; read-only Codex loses the model and gets
  // a permission instead. With read_only false or unset the model passes through and neither tools
  // nor permission are set.
  const Case cases[] = {
      {"pi", true, pi_tools, "m", std::nullopt, nullptr},
      {"codex", true, std::nullopt, std::nullopt, "plugin-read-only", nullptr},
      {"claude", true, std::nullopt, std::nullopt, std::nullopt,
       "engine claude does not support isolated plugin read-only runs; only Pi and audited local Codex "
       "planning are "
       "supported"},
      // Exact comparison: neither case nor blanks are forgiven.
      {"Codex", true, std::nullopt, std::nullopt, std::nullopt,
       "engine Codex does not support isolated plugin read-only runs; only Pi and audited local Codex "
       "planning are "
       "supported"},
      {" pi", true, std::nullopt, std::nullopt, std::nullopt,
       "engine  pi does not support isolated plugin read-only runs; only Pi and audited local Codex planning "
       "are "
       "supported"},
      {"claude", false, std::nullopt, "m", std::nullopt, nullptr},
      {"codex", false, std::nullopt, "m", std::nullopt, nullptr},
      {"claude", std::nullopt, std::nullopt, "m", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) +
                 (c.read_only ? (*c.read_only ? " read-only" : " writable") : " unset"));
    // The model given is "m" in each row, so an expected nullopt means the plan dropped it.
    auto plan = plan_plugin_agent_run("notes", c.engine, "m", c.read_only, k32);
    if (c.error) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->run_id, "pa-notes-" + k32);
    EXPECT_EQ(plan->allowed_tools, c.tools);
    EXPECT_EQ(plan->model, c.model);
    EXPECT_EQ(plan->permission, c.permission);
  }
}

TEST(PluginAgentRun, RunIdIsCheckedBeforeTheReadOnlyTools) {
  // Both the id and the engine are unacceptable here, so the error that comes back shows which
  // check runs first.
  auto plan = plan_plugin_agent_run("notes", "claude", std::nullopt, true, std::string("short"));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "requestId must contain exactly 32 ASCII hexadecimal characters");
}

// ---- dsh_host_stop ----

struct Recorder {
  int answers_before_free;  // how many probes still get an HTTP answer
  int probes = 0;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  std::vector<std::string> origins;
};

Result<void> stop(Recorder& rec, bool ended_own_host) {
  DshProbe probe = [&rec](const std::string& origin) -> runtime::Task<bool> {
    rec.origins.push_back(origin);
    // Counts first, then compares: with answers_before_free = 3, probes 1 to 3 report an answer
    // and probe 4 finds the port free.
    co_return ++rec.probes <= rec.answers_before_free;
  };
  Sleep sleep = [&rec](std::chrono::steady_clock::duration d) -> runtime::Task<void> {
    rec.sleeps.push_back(d);
    co_return;
  };
  // The lambdas refer to rec, which is sound because block_on returns only when the wait has
  // finished.
  return runtime::block_on(wait_for_dsh_port(3080, "http://127.0.0.1:3080", ended_own_host, probe, sleep));
}

TEST(DshHostStop, FreePortAnswersAtTheFirstProbe) {
  // On a free port it makes no difference who started the host.
  for (bool own : {true, false}) {
    Recorder rec{.answers_before_free = 0};
    EXPECT_TRUE(stop(rec, own));
    EXPECT_EQ(rec.probes, 1);
    EXPECT_TRUE(rec.sleeps.empty());
    EXPECT_EQ(rec.origins, std::vector<std::string>{"http://127.0.0.1:3080"});
  }
}

TEST(DshHostStop, PortThatFreesUpLaterEndsTheWait) {
  Recorder rec{.answers_before_free = 3};
  EXPECT_TRUE(stop(rec, true));
  EXPECT_EQ(rec.probes, 4);
  // One wait follows each of the three answered probes, and none follows the fourth.
  EXPECT_EQ(rec.sleeps.size(), 3u);
}

TEST(DshHostStop, HostThatKeepsAnsweringFailsAfterEightProbes) {
  // Any number from eight up would do: the wait gives up before the port becomes free.
  Recorder own{.answers_before_free = 100};
  auto r = stop(own, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "已结束 Velamor 启动的 dsh web，但端口 3080 仍有程序在应答。Velamor "
            "不会结束不是它启动的进程，请手动关闭占用该端口的程序。");
  EXPECT_EQ(own.probes, 8);
  // Eight waits of 250 ms make two seconds in real use before the stop reports failure.
  EXPECT_EQ(own.sleeps, std::vector<std::chrono::steady_clock::duration>(8, std::chrono::milliseconds(250)))
      << "every probe that got an answer, the eighth included, is followed by its wait";

  // The same wait fails with another text: ended_own_host decides whether the message says that a
  // host was ended.
  Recorder foreign{.answers_before_free = 100};
  auto f = stop(foreign, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(
      f.error(),
      "端口 3080 上的 DSH host 不是由 Velamor 启动的，Velamor 不会结束它。请在启动它的终端或程序里关闭。");
}

}  // namespace
}  // namespace quilm::app::dispatch::glue

/*
 * Tests the engine adapters that engine_for hands out: which ids exist, what each one says it can
 * do, how permission and plan requests are settled, and what engines without a child process give
 * as a command. The tables hold exact values, so a changed answer in an adapter needs the matching
 * change here. The EngineList tests then work out availability and the enabled flag, first from
 * inputs passed in by the fixture and last through engine_list_json, which reads the stored files.
 * Their answers depend on the programs and files placed in a private home.
 */
#include "engine/adapter.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/engines.h"
#include "engine/adapters/fixtures.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using registry::engine_for;

// The order counts, because the list is compared element by element with FACTORY_ENGINE_IDS.
const std::vector<std::string> kIds = {"api",       "hermes", "claude",   "kimi",  "minimax",
                                       "codebuddy", "grok",   "codex",    "pi",    "omp",
                                       "dsh",       "agy",    "opencode", "qoder", "qoder-cn"};

TEST(Adapter, FactoryKnowsExactlyTheFifteenIds) {
  for (const auto& id : kIds) {
    auto a = engine_for(id);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(a->id(), id);
  }
  // The lookup is exact: other letter case, an underscore for the hyphen or a trailing space makes
  // the id unknown, and the result then tests false.
  for (const char* unknown : {"Qoder-cn", "qoder_cn", "QODER", "", "codex ", "cursor"})
    EXPECT_FALSE(engine_for(unknown)) << unknown;
  // The list that walks every agent's files (the MCP inventory) is the factory's, in its order.
  EXPECT_EQ(
      std::vector<std::string>(registry::FACTORY_ENGINE_IDS.begin(), registry::FACTORY_ENGINE_IDS.end()),
      kIds);
  // Every call builds a fresh value: state set on one is not seen by the next.
  auto first = engine_for("pi");
  first->set_served_model_file("/tmp/served.json");
  EXPECT_FALSE(engine_for("pi")->reports_served_model());
}

TEST(Adapter, CapabilityAnswers) {
  // id, reports served, native session, own transport (local, remote), images, computer use,
  // memory, effort, tool constraints, permission modes
  struct Row {
    // The flags follow the order given in the comment above. modes is compared as a list, so its
    // order counts as well: omp has bypass before plan, agy has plan before bypass.
    const char* id;
    bool served, native, local, remote, images, cu, memory, effort, tools;
    std::vector<std::string> modes;
  };
  const std::vector<Row> rows = {
      {"qoder", 0, 1, 1, 1, 1, 0, 0, 1, 0, {"bypass"}},
      {"qoder-cn", 0, 1, 1, 1, 1, 0, 0, 1, 0, {"bypass"}},
      {"opencode", 0, 1, 1, 1, 1, 0, 0, 1, 0, {"auto", "plan", "bypass"}},
      {"agy", 0, 0, 0, 0, 0, 0, 0, 1, 0, {"auto", "plan", "bypass"}},
      {"dsh", 0, 1, 1, 1, 1, 0, 0, 1, 0, {"auto", "plan"}},
      {"pi", 0, 0, 0, 0, 1, 0, 0, 1, 1, {"auto"}},
      {"omp", 0, 0, 0, 0, 1, 1, 1, 1, 0, {"auto", "bypass", "plan"}},
      {"codex", 0, 1, 1, 0, 1, 1, 1, 1, 0, {"auto", "manual", "bypass", "plan"}},
      {"grok", 0, 1, 1, 0, 1, 0, 0, 1, 0, {"bypass"}},
      {"codebuddy", 0, 0, 0, 0, 1, 1, 1, 1, 1, {"auto", "plan", "bypass"}},
      {"minimax", 0, 1, 1, 0, 1, 0, 0, 1, 0, {"auto", "manual", "plan", "bypass"}},
      {"kimi", 0, 1, 1, 0, 1, 0, 0, 1, 0, {"auto", "plan", "bypass"}},
      {"claude", 1, 0, 0, 0, 1, 1, 1, 1, 1, {"auto", "manual", "plan", "bypass"}},
      {"hermes", 0, 0, 0, 0, 0, 0, 0, 0, 0, {"auto", "bypass"}},
      {"api", 0, 1, 1, 1, 1, 0, 0, 0, 0, {"auto", "manual", "plan", "bypass"}},
  };
  // Without this check an id added to kIds but not to the table would go untested, since the loop
  // walks the rows.
  ASSERT_EQ(rows.size(), kIds.size());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto a = engine_for(r.id);
    EXPECT_EQ(a->reports_served_model(), r.served);
    EXPECT_EQ(a->runs_native_session(), r.native);
    // The argument says whether the run is remote. Codex, for example, drives its own transport
    // locally but not remotely.
    EXPECT_EQ(a->drives_own_transport(false), r.local);
    EXPECT_EQ(a->drives_own_transport(true), r.remote);
    EXPECT_EQ(a->supports_images(), r.images);
    EXPECT_EQ(a->supports_computer_use(), r.cu);
    EXPECT_EQ(a->supports_memory(), r.memory);
    EXPECT_EQ(a->supports_effort(), r.effort);
    EXPECT_EQ(a->supports_tool_constraints(), r.tools);
    EXPECT_EQ(a->permission_modes(), r.modes);
  }
}

TEST(Adapter, ResolvePermission) {
  struct Case {
    const char* engine;
    std::optional<std::string> requested;
    const char* expect;
  };
  // A request is honoured only if it matches one of the engine's modes letter for letter, so
  // "Plan" and " plan" do not count as plan for claude. Otherwise, or without a request, these
  // cases fall back to the first mode in the engine's capability row: "auto" on grok becomes
  // "bypass", the one mode it offers.
  const std::vector<Case> cases = {
      {"grok", "auto", "bypass"},      {"codex", "plan", "plan"},
      {"codex", std::nullopt, "auto"}, {"pi", "bypass", "auto"},
      {"omp", "plan", "plan"},         {"claude", "Plan", "auto"},
      {"claude", " plan", "auto"},     {"dsh", "bypass", "auto"},
      {"hermes", "bypass", "bypass"},  {"qoder-cn", std::nullopt, "bypass"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_for(c.engine)->resolve_permission(c.requested), c.expect)
        << c.engine << " " << c.requested.value_or("(none)");
  }
}

TEST(Adapter, PlanApprovals) {
  EXPECT_EQ(plan_approval_json(engine_for("claude")->plan_approval()), Json::parse(R"({"kind":"legacy"})"));
  // The dumped text is compared, so the key order and the wording are fixed along with the values.
  EXPECT_EQ(
      json::dump(plan_approval_json(engine_for("codex")->plan_approval())),
      R"({"kind":"typed","reviewKind":"next_turn","evidence":"0.154.0 experimental schema )"
      R"(TurnStartParams.collaborationMode + item/completed plan item","limitations":"全部相关字段 EXPERIMENTAL；)"
      R"(审批点=客户端仲裁；跨重启恢复需重取 plan item 比对"})");
  auto dsh = engine_for("dsh")->plan_approval();
  EXPECT_EQ(dsh.kind, PlanApproval::Kind::typed);
  EXPECT_EQ(dsh.review_kind, PlanReviewKind::NativeRequest);
  auto omp = plan_approval_json(engine_for("omp")->plan_approval());
  EXPECT_EQ(omp["reviewKind"], "native_request");
  auto pi = plan_approval_json(engine_for("pi")->plan_approval());
  EXPECT_EQ(
      pi,
      Json::parse(
          R"({"kind":"unavailable","reason":"pi exposes no plan mode; a plan request would silently degrade to auto"})"));
  auto grok = engine_for("grok")->plan_approval();
  EXPECT_EQ(grok.kind, PlanApproval::Kind::unavailable);
  // Only the length in bytes of this long reason is pinned, so an edit to the text has to update
  // the number.
  EXPECT_EQ(grok.reason.size(), 497u);
  EXPECT_TRUE(
      engine_for("qoder")->plan_approval().reason.starts_with("Qoder (international) CLI is not installed"));
  EXPECT_TRUE(
      engine_for("qoder-cn")->plan_approval().reason.starts_with("Qoder CN plan approval is evidenced"));
  for (const char* legacy : {"opencode", "agy", "codebuddy", "minimax", "kimi", "hermes", "api"})
    EXPECT_EQ(engine_for(legacy)->plan_approval().kind, PlanApproval::Kind::legacy) << legacy;
}

TEST(Adapter, CommandsOfEnginesThatDriveTheirOwnSessions) {
  RunSpec spec;
  spec.cwd = "/w";
  spec.prompt = "hi";
  struct Case {
    const char* engine;
    std::optional<std::string> cli_error;  // none: the placeholder
  };
  // qoder-cn shares the message of qoder, which names only "qoder". api is the one case without an
  // error and gets the placeholder command instead.
  const std::vector<Case> cases = {
      {"qoder", "qoder runs as an ACP host session; no child command to build"},
      {"qoder-cn", "qoder runs as an ACP host session; no child command to build"},
      {"opencode", "opencode runs as a server session; no child process to build"},
      {"dsh", "dsh runs as a host session; no child process to build"},
      {"api", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto a = engine_for(c.engine);
    auto cli = a->build_cli_command(spec, "/bin/x");
    if (c.cli_error) {
      ASSERT_FALSE(cli);
      EXPECT_EQ(cli.error(), *c.cli_error);
    } else {
      ASSERT_TRUE(cli);
      EXPECT_EQ(*cli, placeholder_command());
    }
    // Unlike build_cli_command, this call succeeds for all five engines, with a placeholder that
    // carries over nothing from the spec: the cwd "/w" set above does not appear in it.
    auto session = a->build_session_command(spec, "/bin/x");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->program, "unused-virtual-engine");
    EXPECT_TRUE(session->args.empty());
    EXPECT_TRUE(session->env.empty());
    EXPECT_FALSE(session->cwd);
  }
}

TEST(Adapter, ServedModelFileKeepsTheFirstPath) {
  auto pi = PiFamilyEngine::new_pi();
  EXPECT_FALSE(pi->reports_served_model());
  // Giving a path is what makes reports_served_model true. The first path stays: the second call
  // with /run/b.json is dropped without an error.
  pi->set_served_model_file("/run/a.json");
  EXPECT_TRUE(pi->reports_served_model());
  pi->set_served_model_file("/run/b.json");
  EXPECT_EQ(pi->served_model_file(), "/run/a.json");
  EXPECT_EQ(pi->home_dir_name(), ".pi");
  EXPECT_EQ(PiFamilyEngine::new_omp()->home_dir_name(), ".omp");
  // Engines without the slot ignore the path.
  auto codex = engine_for("codex");
  codex->set_served_model_file("/run/a.json");
  EXPECT_FALSE(codex->reports_served_model());
}

// Fixture for the engine list. A test changes `extra` (the settings) or `current` (the provider
// chosen per engine) and then calls inputs() anew; programs are put into the private home `h`.
class EngineList : public ::testing::Test {
 protected:
  EngineListInputs inputs() {
    EngineListInputs in;
    in.settings_extra = extra;
    // Three outcomes after trimming: a relative path fails, an absolute path that does not exist
    // fails, and an existing one is returned. A blank string would fail too, as an empty path is
    // not absolute.
    in.validate_binary = [](std::string_view t) -> Result<stdfs::path> {
      stdfs::path p(text::trim(t));
      if (!p.is_absolute()) return fail(fmt::format("{}: not an absolute path", text::trim(t)));
      if (!stdfs::exists(p)) return fail(fmt::format("{}: cannot resolve", text::trim(t)));
      return p;
    };
    // The lambda holds `this`, so the inputs must not outlive the fixture. An engine without an
    // entry gives nullopt, which is different from the value "__disabled__".
    in.current_provider = [this](std::string_view engine) -> std::optional<std::string> {
      auto it = current.find(std::string(engine));
      if (it == current.end()) return std::nullopt;
      return it->second;
    };
    return in;
  }
  quilm::testing::PrivateHome h;
  Json extra = Json::object();
  std::map<std::string, std::string> current;
};

TEST_F(EngineList, ListsApiThenHermes) {
  auto list = list_engine_infos(inputs());
  // The list has two of the fifteen ids the factory knows; engine_info_for also answers for one
  // outside it, as the qoder-cn checks below show.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "api");
  EXPECT_EQ(list[1].id, "hermes");
  EXPECT_EQ(
      json::dump(engine_info_json(list[0])),
      R"({"id":"api","available":true,"enabled":true,"supportsImages":true,"supportsComputerUse":false,)"
      R"("supportsMemory":false,"supportsEffort":false,"supportsToolConstraints":false,)"
      R"("permissions":["auto","manual","plan","bypass"],"plan":{"kind":"legacy"}})");
  EXPECT_FALSE(list[1].available);  // no hermes program anywhere in this home
}

TEST_F(EngineList, AvailabilityAndEnabled) {
  // "__disabled__" in place of a provider name switches the section off. It touches only the
  // enabled flag: api stays available.
  current["api"] = "__disabled__";
  auto api = engine_info_for("api", inputs());
  EXPECT_FALSE(api.enabled);
  EXPECT_TRUE(api.available);

  // With this script in place the search succeeds, as the blank override shows, so the false for
  // "bin/hermes" further down means that a failing override is not followed by a search.
  quilm::testing::write_script(h.sys_bin() / "hermes", "echo hermes\n");
  extra["hermesBin"] = "   ";
  EXPECT_TRUE(engine_info_for("hermes", inputs()).available) << "a blank override leaves it to the search";
  extra["hermesBin"] = "bin/hermes";
  EXPECT_FALSE(engine_info_for("hermes", inputs()).available) << "an invalid override decides alone";
  quilm::testing::write_script(h.root() / "opt/hermes", "echo hermes\n");
  extra["hermesBin"] = (h.root() / "opt/hermes").string();
  // PATH now names a directory this test does not create, so that the absolute override has to
  // supply the answer and not a lookup in PATH.
  h.env().set("PATH", (h.root() / "empty").string());
  EXPECT_TRUE(engine_info_for("hermes", inputs()).available);
  EXPECT_TRUE(engine_info_for("hermes", inputs()).enabled) << "hermes has no provider section";

  // The override key of a hyphenated id, and the program name of qoder-cn.
  extra = Json::object();
  // The key for qoder-cn drops the hyphen and raises the next letter: qoderCnBin.
  extra["qoderCnBin"] = "relative";
  EXPECT_FALSE(engine_info_for("qoder-cn", inputs()).available);
  extra = Json::object();
  quilm::testing::write_script(h.home() / ".local/bin/qoderclicn", "echo q\n");
  // The search keeps its directories in a cache; without the reset the .local/bin made just now
  // could be missed.
  resolve::reset_search_dirs_cache_for_tests();
  EXPECT_TRUE(engine_info_for("qoder-cn", inputs()).available);
}

TEST_F(EngineList, FromTheStoredSettingsAndProviders) {
  // The application home of this private home: settings.json with a program override, config.json
  // with the "api" section switched off.
  quilm::testing::write_script(h.root() / "opt/hermes", "echo hermes\n");
  quilm::testing::write_file(h.home() / ".quilm-next/settings.json",
                             json::dump(Json::object({{"hermesBin", (h.root() / "opt/hermes").string()}})));
  quilm::testing::write_file(h.home() / ".quilm-next/config.json",
                             R"({"api":{"providers":{},"current":"__disabled__"}})");
  // Takes no inputs and reads both files on each call: the second call below, after they were
  // overwritten, gives different answers.
  Json list = engine_list_json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "api");
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[0]["available"], true);
  EXPECT_EQ(list[1]["id"], "hermes");
  EXPECT_EQ(list[1]["available"], true);
  EXPECT_EQ(list[1]["enabled"], true);
  EXPECT_EQ(list[1]["permissions"], Json::array({"auto", "bypass"}));

  // Unreadable files count as their defaults.
  quilm::testing::write_file(h.home() / ".quilm-next/settings.json", "{not json");
  quilm::testing::write_file(h.home() / ".quilm-next/config.json", "[");
  Json fallback = engine_list_json();
  // With config.json unreadable the "__disabled__" mark is lost and api is enabled again. With
  // settings.json unreadable the override is lost, and the search does not find opt/hermes.
  EXPECT_EQ(fallback[0]["enabled"], true);
  EXPECT_EQ(fallback[1]["available"], false);
}

}  // namespace
}  // namespace quilm::engine

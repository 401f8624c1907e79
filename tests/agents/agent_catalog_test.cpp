/*
 * Checks the catalogue of built-in agents, from path rules and loading up to the commands that
 * switch agents on and off. `Fixture` builds a valid catalogue in memory; a test changes one part
 * of it, writes it to a temporary folder and loads it from there. Loading checks the manifest and
 * the entries, while a prompt file is read and verified against its hash only when it is asked
 * for. The command tests add a settings store, which holds the list of enabled ids between calls.
 */
#include "agents/agent_catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/ids.h"
#include "core/text.h"
#include "settings/settings_fixture.h"
#include "support/files.h"

namespace quilm::agent_catalog {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;

// A valid catalogue of `n` agents in divisions "eng" (even) and "ops" (odd), as plain JSON to mutate.
struct Fixture {
  // The members are open so that a test can break them after construction. Nothing reaches the
  // disk before `write_to`, so changes must come first.
  Json manifest;
  Json agents;
  // The hash of each prompt is stored in `agents` when the fixture is built. Changing a text here
  // does not update it, which is how a test makes a mismatch.
  std::map<std::string, std::string> prompts;  // promptPath -> text

  // `agentCount` follows `n`, so the counts agree for any size. The first division claims 99
  // agents on purpose, far from the real number, to show that this value is passed on and not
  // checked. The third division has no agents.
  explicit Fixture(int n = 3) {
    manifest = {{"schemaVersion", 1},
                {"providerId", "agency-agents"},
                {"displayName", "Agency Agents"},
                {"sourceUrl", std::string(expected_source_url())},
                {"sourceRevision", std::string(expected_source_revision())},
                {"license", "MIT"},
                {"divisionCount", 3},
                {"agentCount", n},
                {"divisions", Json::array({{{"id", "eng"},
                                            {"order", 1},
                                            {"count", 99},
                                            {"icon", "e"},
                                            {"label", {{"en", "Engineering"}, {"zh-CN", "工程"}}}},
                                           {{"id", "ops"},
                                            {"order", 2},
                                            {"count", 0},
                                            {"color", nullptr},
                                            {"label", {{"en", "Ops"}, {"zh-CN", "运维"}}}},
                                           {{"id", "empty"},
                                            {"order", 3},
                                            {"count", 0},
                                            {"label", {{"en", "Empty"}, {"zh-CN", "空"}}}}})}};
    agents = {{"schemaVersion", 1}, {"agents", Json::array()}};
    // Even numbers go to "eng" and odd ones to "ops": agent 3 gets the path `ops/a3.md` and the id
    // `agency-agents:ops/a3`. The final newline of the prompt is part of the hashed text.
    for (int k = 0; k < n; ++k) {
      const std::string div = k % 2 ? "ops" : "eng";
      const std::string path = div + "/a" + std::to_string(k) + ".md";
      const std::string prompt = "You are agent " + std::to_string(k) + ".\n";
      prompts[path] = prompt;
      agents["agents"].push_back(
          {{"id", "agency-agents:" + div + "/a" + std::to_string(k)},
           {"providerId", "agency-agents"},
           {"divisionId", div},
           {"sourceRevision", std::string(expected_source_revision())},
           {"promptPath", path},
           {"promptHash", ids::sha256_hex(prompt)},
           {"name", {{"en", "Agent " + std::to_string(k)}, {"zh-CN", "助手" + std::to_string(k)}}},
           {"description", {{"en", "Does " + std::to_string(k)}, {"zh-CN", "做" + std::to_string(k)}}},
           {"emoji", "🤖"}});
    }
  }
  void write_to(const stdfs::path& root) const {
    write(root / "manifest.json", manifest.dump());
    write(root / "agents.json", agents.dump());
    for (const auto& [p, t] : prompts) write(root / p, t);
  }
};

std::string upper(std::string s) {
  // The cast to unsigned char is needed because `toupper` is not defined for negative values,
  // which a plain char can have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(AgentCatalog, SafeRelativePaths) {
  // A dot segment, a doubled slash or a trailing slash inside the path is accepted, while a
  // leading "./" is not.
  for (const char* ok : {"engineering/x.md", "a/./b.md", "a//b.md", "a/b/"})
    EXPECT_TRUE(validate_relative_path(ok, "agent prompt path")) << ok;
  // What is refused: climbing up at any place, an absolute path, a colon, a backslash, a space at
  // the start, a control character and the empty path. The error repeats the path as given.
  for (const char* bad : {"../x.md", "./x.md", "/x.md", "c:x.md", " x.md", "a\\b.md", "", "a/../b", "x.md\n"})
    EXPECT_EQ(validate_relative_path(bad, "agent prompt path").error(),
              fmt::format("unsafe agent prompt path `{}`", bad));
  // The part after the prefix must pass the same path rules, and the error shows only that part,
  // which is why it is empty here. The prefix itself must match in exact case.
  EXPECT_EQ(validate_agent_id("agency-agents:").error(), "unsafe built-in agent id ``");
  EXPECT_EQ(validate_agent_id("Agency-Agents:x").error(),
            "built-in agent id must start with `agency-agents:`");
  EXPECT_EQ(validate_agent_id("agency-agents:../x").error(), "unsafe built-in agent id `../x`");

  // Chinese is chosen for "zh" alone or followed by a hyphen, in any case and with spaces around
  // it. An underscore does not count, so "zh_CN" gives English, as does an empty language.
  const LocalizedText t{"en", "zh"};
  for (const char* zh : {"zh", "zh-CN", "ZH-tw", "  zh-Hans "}) EXPECT_EQ(t.pick(zh), "zh") << zh;
  for (const char* en : {"en", "zh_CN", "fr", ""}) EXPECT_EQ(t.pick(en), "en") << en;
}

TEST(AgentCatalog, LoadingRules) {
  // `change` breaks a fresh valid fixture. `error` is compared as a prefix, because some messages
  // go on with details from the parser.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"valid, an extra key and a division count that differs from its agents",
       [](Fixture& f) { f.manifest["extra"] = 1; }, ""},
      {"manifest without license", [](Fixture& f) { f.manifest.erase("license"); },
       "invalid agent catalog manifest: "},
      {"schema 2", [](Fixture& f) { f.agents["schemaVersion"] = 2; },
       "unsupported agent catalog schema version"},
      {"other revision", [](Fixture& f) { f.manifest["sourceRevision"] = std::string(40, '0'); },
       "unsupported agent catalog identity or license"},
      {"other license", [](Fixture& f) { f.manifest["license"] = "GPL"; },
       "unsupported agent catalog identity or license"},
      {"division count", [](Fixture& f) { f.manifest["divisionCount"] = 4; },
       "agent catalog manifest count mismatch"},
      {"agent count", [](Fixture& f) { f.manifest["agentCount"] = 2; },
       "agent catalog manifest count mismatch"},
      {"two divisions of one id",
       [](Fixture& f) {
         // The division count is raised along with the copy; otherwise the count check would
         // refuse the catalogue first. Repeated division ids are accepted, unlike the repeated
         // agent ids in the next case.
         f.manifest["divisions"].push_back(f.manifest["divisions"][0]);
         f.manifest["divisionCount"] = 4;
       },
       ""},
      {"repeated agent id", [](Fixture& f) { f.agents["agents"][2]["id"] = f.agents["agents"][0]["id"]; },
       "invalid agent catalog entry `agency-agents:eng/a0`"},
      {"agent revision", [](Fixture& f) { f.agents["agents"][1]["sourceRevision"] = "x"; },
       "invalid agent catalog entry `agency-agents:ops/a1`"},
      {"unknown division", [](Fixture& f) { f.agents["agents"][1]["divisionId"] = "nope"; },
       "invalid agent catalog entry `agency-agents:ops/a1`"},
      {"unsafe prompt path", [](Fixture& f) { f.agents["agents"][0]["promptPath"] = "../../etc/passwd"; },
       "unsafe agent prompt path `../../etc/passwd`"},
      {"id without prefix", [](Fixture& f) { f.agents["agents"][0]["id"] = "x:y"; },
       "built-in agent id must start with `agency-agents:`"},
      {"negative order", [](Fixture& f) { f.manifest["divisions"][0]["order"] = -1; },
       "invalid agent catalog manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so files from one case cannot help or harm the next.
    quilm::testing::TempDir dir;
    Fixture f;
    c.change(f);
    f.write_to(dir.path());
    auto loaded = load_catalog_from({dir.path()});
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      // The count of 99 from the manifest survives loading, although the division has only two
      // agents here.
      EXPECT_EQ(loaded->manifest.divisions[0].count, 99u);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
    }
  }

  // Candidates: a manifest.json that is a folder is passed over; the first real one is chosen even
  // when its agents.json is missing.
  quilm::testing::TempDir dir;
  stdfs::create_directories(dir.path() / "one" / "manifest.json");
  write(dir.path() / "two" / "manifest.json", Fixture().manifest.dump());
  // This candidate is complete. If the loader moved on after the failure in "two", it would
  // succeed here and the test would notice.
  Fixture().write_to(dir.path() / "three");
  auto chosen = load_catalog_from(
      {dir.path() / "missing", dir.path() / "one", dir.path() / "two", dir.path() / "three"});
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(chosen.error().starts_with("failed to read agent catalog entries: ")) << chosen.error();
  EXPECT_EQ(load_catalog_from({dir.path() / "one"}).error(), "Agency Agents catalog resource is unavailable");
}

TEST(AgentCatalog, PromptChecks) {
  quilm::testing::TempDir dir;
  Fixture f;
  // The hash may be written in capitals: the comparison ignores case.
  f.agents["agents"][0]["promptHash"] = upper(ids::sha256_hex(f.prompts["eng/a0.md"]));
  // The hash is renewed to match the blank text, so the only reason left for refusing this prompt
  // is that it is empty after trimming.
  f.prompts["ops/a1.md"] = " \n\t\n";
  f.agents["agents"][1]["promptHash"] = ids::sha256_hex(" \n\t\n");
  f.prompts["eng/a2.md"] = "changed after hashing\n";
  f.write_to(dir.path());
  // Loading succeeds although two of the prompts are bad, because their content is checked only by
  // `read_agent_prompt`. One bad prompt therefore does not make the other agents unusable.
  auto c = load_catalog_from({dir.path()});
  ASSERT_TRUE(c) << c.error();
  auto upper = read_agent_prompt(*c, "agency-agents:eng/a0");
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(upper->second, "You are agent 0.\n");
  EXPECT_EQ(read_agent_prompt(*c, "agency-agents:ops/a1").error(),
            "built-in agent prompt `agency-agents:ops/a1` is empty");
  EXPECT_EQ(read_agent_prompt(*c, "agency-agents:eng/a2").error(),
            "built-in agent prompt hash mismatch for `agency-agents:eng/a2`");
  EXPECT_EQ(read_agent_prompt(*c, "agency-agents:eng/none").error(),
            "unknown built-in agent id `agency-agents:eng/none`");
  // The file is changed after loading, so the failure shows that the text is read from disk again
  // at each call. These bytes are not valid UTF-8, and that is reported as a read failure before
  // any hash mismatch.
  write(dir.path() / "eng/a0.md", "\xff\xfe");
  EXPECT_TRUE(read_agent_prompt(*c, "agency-agents:eng/a0")
                  .error()
                  .starts_with("failed to read built-in agent prompt: "));
}

TEST(AgentCatalog, TheShippedCatalogueLoadsAndVerifies) {
  // The variable must be set in the test environment, since a path cannot be built from a null
  // pointer.
  auto c = load_catalog_from(
      {stdfs::path(std::getenv("QUILM_SOURCE_DIR")) / "resources" / "agent-catalogs" / "agency-agents"});
  ASSERT_TRUE(c) << c.error();
  // Only a lower limit, so agents can be added to the catalogue without touching this test.
  EXPECT_GE(c->agents.size(), 12u);
  for (const auto& a : c->agents) {
    auto p = read_agent_prompt(*c, a.id);
    // The message after << is evaluated only when the check fails, so `p.error()` is not called on
    // a prompt that was read.
    EXPECT_TRUE(p) << a.id << ": " << p.error();
    EXPECT_FALSE(a.name.en.empty() || a.name.zh_cn.empty() || a.description.en.empty() ||
                 a.description.zh_cn.empty());
  }
}

class BuiltInAgentCommands : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    // The base class must run first, as it sets up the settings store that the commands use.
    SettingsTest::SetUp();
    // Twenty agents make ten in each of the first two divisions. The commands are given the
    // resource root and find the catalogue in this subfolder by themselves.
    Fixture(20).write_to(resources.path() / "agent-catalogs" / "agency-agents");
  }
  std::optional<stdfs::path> res() const { return resources.path(); }
  // The marker keeps a failed load from looking like an empty list of agents.
  std::vector<std::string> stored() {
    auto s = settings::load_settings();
    return s ? s->enabledBuiltinAgentIds : std::vector<std::string>{"<unreadable>"};
  }
  quilm::testing::TempDir resources;
};

TEST_F(BuiltInAgentCommands, EnableDisableAndNormalise) {
  auto s = *settings::load_settings();
  // The list holds five flaws or oddities for the next save to settle: spaces, wrong order, a
  // duplicate, an id without the prefix and an id the catalogue does not have.
  s.enabledBuiltinAgentIds = {" agency-agents:ops/a3 ", "agency-agents:eng/a0", "agency-agents:eng/a0",
                              "no-prefix", "agency-agents:gone/x"};
  ASSERT_TRUE(settings::save_settings_locked(s));
  int announced = 0;
  const auto announce = [&] { ++announced; };
  ASSERT_TRUE(set_built_in_agent_enabled_in(res(), " agency-agents:eng/a2 ", true, announce));
  EXPECT_EQ(announced, 1) << "a saved change is announced";
  // Five entries become three once the duplicate and the id without a prefix are dropped, and the
  // new one makes four, trimmed and sorted. The id missing from the catalogue stays, so a choice
  // is not lost when an agent disappears for a while.
  EXPECT_EQ(stored(), (std::vector<std::string>{"agency-agents:eng/a0", "agency-agents:eng/a2",
                                                "agency-agents:gone/x", "agency-agents:ops/a3"}));

  // Unknown ids change nothing on disk.
  const std::string before = slurp(settings_file());
  EXPECT_EQ(set_built_in_agent_enabled_in(res(), "agency-agents:eng/zz", true, announce).error(),
            "unknown built-in agent id `agency-agents:eng/zz`");
  EXPECT_EQ(set_built_in_agent_division_enabled_in(res(), "nope", true, announce).error(),
            "unknown built-in agent division `nope`");
  EXPECT_EQ(slurp(settings_file()), before);
  EXPECT_EQ(announced, 1) << "a refused change is not announced";

  // The callback is optional and is left out here. Agent `ops/a3` is already enabled and must not
  // be added a second time, so the division ends at ten.
  ASSERT_TRUE(set_built_in_agent_division_enabled_in(res(), "ops", true));
  auto view = list_built_in_agents_in(res(), "en");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->divisions[0].label, "Engineering");
  // `enabledCount` is worked out from the enabled ids, a0 and a2 here, while `count` is still the
  // 99 of the manifest.
  EXPECT_EQ(view->divisions[0].enabledCount, 2u);
  EXPECT_EQ(view->divisions[1].enabledCount, 10u);
  EXPECT_EQ(view->divisions[0].count, 99u);
  // Switching a division off also removes `ops/a3`, which had been enabled on its own before the
  // division was.
  ASSERT_TRUE(set_built_in_agent_division_enabled_in(res(), "ops", false));
  // A known division without agents is accepted and adds nothing, in contrast to the unknown one
  // refused above.
  ASSERT_TRUE(set_built_in_agent_division_enabled_in(res(), "empty", true));
  EXPECT_EQ(stored(), (std::vector<std::string>{"agency-agents:eng/a0", "agency-agents:eng/a2",
                                                "agency-agents:gone/x"}));
  auto zh = list_built_in_agents_in(res(), "zh-CN");
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->agents[0].name, "助手0");
  EXPECT_TRUE(zh->agents[0].enabled);
  EXPECT_FALSE(zh->agents[1].enabled);

  // Resolving: disabled, enabled (the settings' language), gone from the catalogue, the own agent.
  EXPECT_EQ(resolve_enabled_built_in_agent_in(res(), "agency-agents:ops/a1").error(),
            "built-in agent `agency-agents:ops/a1` is disabled");
  auto resolved = resolve_enabled_built_in_agent_in(res(), "agency-agents:eng/a2");
  ASSERT_TRUE(resolved) << resolved.error();
  // The call takes no language; the name comes out in Chinese because of the language in the
  // settings.
  EXPECT_EQ(resolved->name, "助手2");
  // This id is still in the enabled list, so being enabled is not enough: the agent must also
  // exist in the catalogue.
  EXPECT_EQ(resolve_enabled_built_in_agent_in(res(), "agency-agents:gone/x").error(),
            "unknown built-in agent id `agency-agents:gone/x`");
  // Looking at a prompt works for a disabled agent too; only resolving one for use requires it to
  // be enabled.
  auto prompt = get_built_in_agent_prompt_in(res(), "agency-agents:ops/a1");
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(prompt->prompt, "You are agent 1.\n");
  EXPECT_EQ(get_built_in_agent_prompt_in(res(), "norv:velamor").error(),
            "built-in agent id must start with `agency-agents:`");
}

TEST_F(BuiltInAgentCommands, TheOwnAgentNeedsNoCatalogueNorSettings) {
  // With settings that cannot be parsed and no resource folder, a result can only come from the
  // program itself. The id is trimmed here as well.
  write_settings_text("{ not json");
  auto own = resolve_enabled_built_in_agent_in(std::nullopt, "  norv:velamor ");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->name, "Velamor");
  EXPECT_EQ(own->icon, "🤖");
  EXPECT_TRUE(own->prompt.starts_with("# Velamor\n\n你是「Velamor」"));
  EXPECT_FALSE(own->prompt.ends_with("\n"));
  // Without a newline at the end, 22 line breaks mean 23 lines. The hash below covers exactly the
  // text that is returned.
  EXPECT_EQ(std::count(own->prompt.begin(), own->prompt.end(), '\n'), 22);
  EXPECT_EQ(own->promptHash, ids::sha256_hex(own->prompt));
}

// Twenty enables at once: the settings lock applies them one after another, none is lost.
TEST_F(BuiltInAgentCommands, ConcurrentEnablesKeepEveryEntry) {
  std::vector<std::thread> threads;
  // The vector has its full size from the start and each thread writes only its own element, so no
  // lock is needed. The index `k` is captured by value because the loop goes on while the threads
  // run.
  std::vector<std::string> errors(20);
  for (int k = 0; k < 20; ++k)
    threads.emplace_back([&, k] {
      const std::string id =
          std::string("agency-agents:") + (k % 2 ? "ops" : "eng") + "/a" + std::to_string(k);
      if (auto r = set_built_in_agent_enabled_in(res(), id, true); !r) errors[k] = r.error();
    });
  // All threads must be joined before the errors and the stored list are read.
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // The ids are all different. If two threads read the same old list, the later save would erase
  // the other's entry and fewer than 20 would remain.
  EXPECT_EQ(stored().size(), 20u);
}

}  // namespace
}  // namespace quilm::agent_catalog

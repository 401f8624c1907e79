#include "agents/prompts.h"

#include <gtest/gtest.h>

#include "settings/db.h"
#include "settings/legacy_import.h"
#include "settings/settings_fixture.h"
#include "support/app_home.h"
#include "support/files.h"

namespace quilm::prompts {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;

TEST(PromptFile, ParseAndRender) {
  struct Case {
    const char* text;
    ParsedPrompt want;
  };
  const Case cases[] = {
      {"", {std::nullopt, std::nullopt, ""}},
      {"plain\n---\n", {std::nullopt, std::nullopt, "plain\n---\n"}},
      {" --- \ndescription: \"a \\\"q\\\" b\"\nargumentHint: 'x'\n---", {"a \"q\" b", "x", ""}},
      {"----\ndescription: no\n---\n", {std::nullopt, std::nullopt, "----\ndescription: no\n---\n"}},
      {"---\ndescription: first\ndescription:\ndescription: ''\n---\n\nbody",
       {"first", std::nullopt, "\nbody"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prompt_file(c.text), c.want) << c.text;

  // What is written reads back as it was given, quotes included.
  const std::string text = render_prompt_file(" say \"hi\" ", "<a>", "---\nbody");
  EXPECT_EQ(text, "---\ndescription: \"say \\\"hi\\\"\"\nargument-hint: \"<a>\"\n---\n---\nbody");
  EXPECT_EQ(parse_prompt_file(text), (ParsedPrompt{"say \"hi\"", "<a>", "---\nbody"}));
  EXPECT_EQ(render_prompt_file(" ", std::nullopt, "only"), "only");
  EXPECT_EQ(validate_prompt_name("\u3000x").value(), "x");
  EXPECT_EQ(validate_prompt_name("a\u00a0b").error(), "Prompt name cannot include whitespace.");
  EXPECT_EQ(validate_prompt_name(" \t").error(), "Prompt name is required.");
  EXPECT_EQ(validate_prompt_name("a\\b").error(), "Prompt name cannot include path separators.");
}

class LegacyPromptImport : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    env::set("XDG_CONFIG_HOME", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(quilm::testing::open_app_db(db));
    base = stdfs::canonical(home.path());
  }
  bool marker() {
    auto w = db->writer();
    return db::marker_set(*w, "legacy_prompts_import_v1");
  }
  db::DbHandle db;
  stdfs::path base;
};

TEST_F(LegacyPromptImport, CopiesOnceAndNeverOverwrites) {
  const stdfs::path codex = base / ".codex" / "prompts";
  const stdfs::path legacy = paths::legacy_bundle_data_dir();
  const stdfs::path ws1 = base / "ws1", ws2 = base / "ws2", wt = base / "wt", ws3 = base / "ws3";
  for (const auto& p : {ws1, ws2, wt, ws3}) stdfs::create_directories(p);
  write(codex / "notes.MD", "codex notes");
  write(codex / "notes.txt", "not markdown");
  write(codex / "sub" / "deep.md", "not entered");
  write(codex / "keep.md", "theirs");
  write(global_prompts_dir() / "keep.md", "mine");
  write(legacy / "workspaces" / "w1" / "prompts" / "old.md", "w1 old");
  write(legacy / "workspaces" / "gone" / "prompts" / "lost.md", "lost");
  write(base / "alt" / "prompts" / "alt.md", "from ~/alt");
  write(ws2 / "rel" / "prompts" / "rel.md", "from ws2/rel");
  Json list = Json::array({
      {{"id", "w1"}, {"path", " " + ws1.string() + " "}, {"settings", {{"codexHome", "~/alt"}}}},
      {{"id", "w2"}, {"path", ws2.string()}, {"settings", {{"codexHome", "rel"}}}},
      {{"id", "wt"}, {"path", wt.string()}, {"parentId", "w2"}},
      {{"id", "w3"}, {"path", ws3.string()}, {"settings", {{"codexHome", "~/.codex"}}}},
      {{"id", "gone"}, {"path", (base / "missing").string()}},
      "not an object",
  });
  write(paths::legacy_workspaces_json_path(), list.dump());

  ASSERT_TRUE(import_legacy_prompts(*db));
  EXPECT_TRUE(marker());
  struct Expect {
    stdfs::path file;
    std::optional<std::string> content;
  };
  const Expect expected[] = {
      {global_prompts_dir() / "notes.MD", "codex notes"},
      {global_prompts_dir() / "notes.txt", std::nullopt},
      {global_prompts_dir() / "deep.md", std::nullopt},
      {global_prompts_dir() / "keep.md", "mine"},
      {workspace_prompts_dir(ws1) / "old.md", "w1 old"},
      {workspace_prompts_dir(ws1) / "alt.md", "from ~/alt"},
      {workspace_prompts_dir(ws2) / "rel.md", "from ws2/rel"},
      {workspace_prompts_dir(wt) / "rel.md", "from ws2/rel"},
      {workspace_prompts_dir(ws3) / "notes.MD", std::nullopt},
      {workspace_prompts_dir(base / "missing") / "lost.md", std::nullopt},
  };
  for (const auto& e : expected) {
    if (e.content)
      EXPECT_EQ(slurp(e.file), *e.content) << e.file;
    else
      EXPECT_FALSE(stdfs::exists(e.file)) << e.file;
  }

  // Once the marker is there nothing is copied again.
  write(codex / "later.md", "later");
  ASSERT_TRUE(import_legacy_prompts(*db));
  EXPECT_FALSE(stdfs::exists(global_prompts_dir() / "later.md"));
}

TEST_F(LegacyPromptImport, AListThatIsNotAnArrayIsRetriedAtTheNextStart) {
  write(base / ".codex" / "prompts" / "a.md", "a");
  write(paths::legacy_workspaces_json_path(), "{\"id\": 1}");
  auto r = import_legacy_prompts(*db);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("parse " + paths::legacy_workspaces_json_path().string() + ": "))
      << r.error();
  EXPECT_FALSE(marker());
  EXPECT_EQ(slurp(global_prompts_dir() / "a.md"), "a");

  stdfs::remove(paths::legacy_workspaces_json_path());
  ASSERT_TRUE(import_legacy_prompts(*db));
  EXPECT_TRUE(marker());
}

}  // namespace
}  // namespace quilm::prompts

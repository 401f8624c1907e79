/*
 * Checks how command and skill files on disk become one sorted list of slash commands. The fixture
 * opens an app database and a workspace folder under a test home; a test writes files there,
 * registers the workspace and compares what collect_slash_commands returns. The front matter
 * parser and its unquoting are also tested directly on text, without the fixture.
 */
#include "agents/slash_commands.h"

#include <gtest/gtest.h>

#include "core/record.h"
#include "settings/db.h"
#include "settings/settings_fixture.h"
#include "support/app_home.h"
#include "support/files.h"

namespace quilm::slash_commands {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;

class SlashCommandsTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    env::set("CLAUDE_CONFIG_DIR", std::nullopt);
    // A fatal failure inside a helper returns only from that helper; the macro makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(quilm::testing::open_app_db(db));
    base = stdfs::canonical(home.path());
    ws = base / "ws";
    stdfs::create_directories(ws);
  }
  // Uses the path as the id too, so several workspaces can be added without clashing. It returns
  // void because ASSERT_TRUE requires that.
  void add_workspace(const stdfs::path& path) {
    auto w = db->writer();
    ASSERT_TRUE(w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES (?1, ?2, 'w', NULL)",
                           path.string(), path.string()));
  }
  db::DbHandle db;
  stdfs::path base, ws;
};

using E = SlashCommandEntry;
const std::nullopt_t none = std::nullopt;

TEST_F(SlashCommandsTest, OneTreeOfCommandsSkillsAndPlugins) {
  const stdfs::path cmds = ws / ".claude" / "commands";
  write(cmds / "README.md", "# not a command");
  write(cmds / "sub" / "readme.MD", "# nor this");
  // The extension matches in either case, and the body text does not become a description.
  write(cmds / "Review.MD", "Review the change.");
  write(cmds / "git" / "commit.md", "---\ndescription: Commit staged work\n---\nbody");
  // A name in the front matter replaces the one built from the path: this is "ship" without slash
  // or blanks, while commit.md beside it becomes "git:commit".
  write(cmds / "git" / "ship.md", "---\nname:  /ship \nargument-hint: [branch]\n---\n");
  // Without a closing line the front matter counts for nothing, so the command is listed with no
  // description or hint.
  write(cmds / "open.md", "---\ndescription: never closed\nargument_hint: x\n");
  write(cmds / "folded.md",
        "---\ndescription: >\n  first line\n\n  second line\nargument_hint: \"<file>\"\n---\n");
  write(cmds / "literal.md", "---\r\ndescription: |\r\n  one\r\n\ttwo\r\n---\r\n");
  write(cmds / "quotes.md", "---\nargumentHint: ''\nDescription: 'single'\n---\n");
  write(cmds / "deploy.md", "---\ndescription: ours\n---\n");
  write(cmds / "notes.txt", "not markdown");
  // Bytes that are not valid UTF-8 drop this one file; the collection still succeeds.
  write(cmds / "bad.md", "\xff\xfe not text");
  // A link back up the tree: walked once, not for ever.
  stdfs::create_directory_symlink(cmds, cmds / "git" / "loop");
  write(ws / "commands" / "plain.md", "");
  // The same name in a global folder loses to the workspace's.
  write(base / ".claude" / "commands" / "Deploy.md", "---\ndescription: theirs\n---\n");
  write(base / ".agents" / "commands" / "agents-global.md", "");

  const stdfs::path skills = ws / ".claude" / "skills";
  // A skill four folders below the root is found; the next one, five down, is not.
  write(skills / "a" / "b" / "c" / "deep4" / "SKILL.md", "---\nname: deep4\n---\n");
  write(skills / "a" / "b" / "c" / "d" / "deep5" / "SKILL.md", "---\nname: deep5\n---\n");
  write(skills / ".hidden" / "h" / "SKILL.md", "");
  // Of the dot folders here, .system is searched and .hidden is not.
  write(skills / ".system" / "sys" / "skill.md", "---\ndescription: from .system\n---\n");
  write(skills / "node_modules" / "n" / "SKILL.md", "");
  write(skills / "target" / "t" / "SKILL.md", "");
  write(skills / "deploy" / "SKILL.md", "---\ndescription: a skill\nargument-hint: dropped\n---\n");
  // The search stops at a folder that is itself a skill, so this one is not listed.
  write(skills / "deploy" / "inner" / "SKILL.md", "---\nname: below-a-skill\n---\n");
  write(base / ".codex" / "plugins" / "cache" / "vendor" / "p" / "1.0" / "skills" / "plug" / "SKILL.md",
        "---\ndescription: from a plugin\n---\n");
  add_workspace(ws);

  auto got = collect_slash_commands(*db, ws.string());
  ASSERT_TRUE(got) << got.error();
  // Commands come before skills, each sorted by name with capitals first. A command and a skill
  // may share a name: "deploy" appears as both.
  const std::vector<E> want = {
      {"Review", none, none, "workspace", "command"},
      {"agents-global", none, none, "global", "command"},
      {"deploy", "ours", none, "workspace", "command"},
      {"folded", "first line second line", "<file>", "workspace", "command"},
      {"git:commit", "Commit staged work", none, "workspace", "command"},
      {"literal", "one\ntwo", none, "workspace", "command"},
      {"open", none, none, "workspace", "command"},
      {"plain", none, none, "workspace", "command"},
      {"quotes", "single", none, "workspace", "command"},
      {"ship", none, "[branch]", "workspace", "command"},
      {"deep4", none, none, "workspace", "skill"},
      {"deploy", "a skill", none, "workspace", "skill"},
      {"plug", "from a plugin", none, "plugin", "skill"},
      {"sys", "from .system", none, "workspace", "skill"},
  };
  EXPECT_EQ(json::to_value(*got).dump(1), json::to_value(want).dump(1));

  EXPECT_EQ(collect_slash_commands(*db, "").error(), "empty path");
}

TEST_F(SlashCommandsTest, TheHomeAsWorkspaceScansItsFoldersOnce) {
  add_workspace(ws);
  auto empty = collect_slash_commands(*db, ws.string());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // This folder is both the workspace's and the global one; the file must appear once, as the
  // workspace's.
  write(base / ".claude" / "commands" / "mine.md", "");
  add_workspace(base);
  auto got = collect_slash_commands(*db, base.string());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (E{"mine", none, none, "workspace", "command"}));
}

TEST(SlashFrontMatter, Lines) {
  struct Case {
    const char* text;
    SlashCommandFrontMatter want;
  };
  // Empty values and empty blocks do not erase an earlier value: "a" and "early" survive. A block
  // marker followed by an unindented line takes nothing, so that line is still read as a key.
  // Values split at the first colon only, which keeps "x: y" whole.
  const Case cases[] = {
      {"no front matter\n---\nname: x\n---", {}},
      {"  ---  \nname: 'a'\nname:\nname: \"\"\n# comment\n---", {"a", none, none}},
      {"---\ndescription: |-\nname: after\n---", {"after", none, none}},
      {"---\ndescription: early\ndescription: >\n---", {none, "early", none}},
      {"---\nDESCRIPTION : \"x: y\"\nArgument_Hint: a\"\n---", {none, "x: y", "a\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_front_matter(c.text), c.want) << c.text;
  EXPECT_EQ(unquote_value(" ' inner ' "), "inner");
  EXPECT_EQ(unquote_value("'mixed\""), "'mixed\"");
  // A lone quote is not a pair, so it stays; blank input gives no value rather than an empty
  // string.
  EXPECT_EQ(unquote_value("\""), "\"");
  EXPECT_EQ(unquote_value("  "), std::nullopt);
}

}  // namespace
}  // namespace quilm::slash_commands

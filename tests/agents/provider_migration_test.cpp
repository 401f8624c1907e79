#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/provider_files.h"
#include "engine/adapters/fixtures.h"
#include "settings/paths.h"

namespace quilm::provider_files {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using quilm::testing::write_file;

class MigrationTest : public ::testing::Test {
 protected:
  PrivateHome home;
  ProviderFileTarget claude = file_targets("claude").at(0);

  static config::ProviderSection section(Json providers, std::optional<std::string> current) {
    config::ProviderSection s;
    s.providers = std::move(providers);
    s.current = std::move(current);
    return s;
  }
  static stdfs::path with_ext(const ProviderFileTarget& t, const char* ext) {
    stdfs::path p = t.backup;
    return p.replace_extension(ext);
  }
};

const Json kProvider = {{"name", "team"},
                        {"baseUrl", "https://gw.example"},
                        {"apiKey", "sk-team"},
                        {"settingsConfig", {{"theme", "dark"}}}};

// The legacy writer's file is restored once; the text it held is kept beside the backup, privately,
// and a second call changes nothing even when the file changes again.
TEST_F(MigrationTest, RestoresTheLegacyFileOnceAndKeepsWhatItHeld) {
  const std::string backup =
      R"({"permissions": {"allow": ["Bash"]}, "env": {"ANTHROPIC_MODEL": "old", "MINE": "1"}})";
  write_file(claude.backup, backup);
  // What the writer made of it, with members in another order.
  const std::string written =
      R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-team", "MINE": "1", "ANTHROPIC_BASE_URL": "https://gw.example"},
          "theme": "dark", "permissions": {"allow": ["Bash"]}})";
  write_file(claude.path, written, 0600);
  const auto s = section({{"p1", {{"name", "other"}}}, {"p2", kProvider}}, "p2");

  ASSERT_TRUE(migrate_legacy_provider_files("claude", s));
  EXPECT_EQ(slurp(claude.path), backup);
  EXPECT_EQ(slurp(with_ext(claude, "pre-migration")), written);
  struct ::stat st {};
  ASSERT_EQ(::stat(with_ext(claude, "pre-migration").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(claude.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the restored file keeps its mode";
  EXPECT_EQ(slurp(with_ext(claude, "migrated")), claude.path.string());

  // The user's later edit is theirs: the marker stops every further look.
  write_file(claude.path, R"({"mine": true})");
  ASSERT_TRUE(migrate_legacy_provider_files("claude", s));
  EXPECT_EQ(slurp(claude.path), R"({"mine": true})");
}

// A FIFO where the agent's settings file should be (something another program made) fails the
// migration with the read's text; opening it for reading must not wait for a writer that never
// comes, and nothing is restored.
TEST_F(MigrationTest, AFifoInPlaceOfTheAgentsFileFailsInsteadOfWaiting) {
  write_file(claude.backup, R"({"env": {"MINE": "1"}})");
  stdfs::create_directories(claude.path.parent_path());
  ASSERT_EQ(::mkfifo(claude.path.c_str(), 0600), 0);
  const auto s = section({{"p2", kProvider}}, "p2");

  auto r = migrate_legacy_provider_files("claude", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + claude.path.string() + ": not a regular file");
  EXPECT_FALSE(stdfs::exists(with_ext(claude, "migrated")));
}

// The folders made for markers and saved copies are private, so are the files in them; the
// restored file keeps its own 0644, and a folder that was there keeps its mode.
TEST_F(MigrationTest, ModesOfFoldersMarkersAndSavedCopies) {
  auto mode = [](const stdfs::path& p) {
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  const std::string backup = R"({"env": {"MINE": "1"}})";
  // The backup comes from the former writer, in a folder it made.
  write_file(claude.backup, backup);
  ::chmod(claude.backup.parent_path().c_str(), 0755);
  write_file(
      claude.path,
      R"({"env": {"MINE": "1", "ANTHROPIC_AUTH_TOKEN": "sk-team", "ANTHROPIC_BASE_URL": "https://gw.example"}, "theme": "dark"})",
      0644);
  auto migrated = migrate_legacy_provider_files("claude", section({{"p", kProvider}}, "p"));
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(slurp(claude.path), backup);
  EXPECT_EQ(mode(claude.path), 0644u) << "a replaced file keeps its mode";
  EXPECT_EQ(mode(with_ext(claude, "pre-migration")), 0600u);
  EXPECT_EQ(mode(with_ext(claude, "migrated")), 0600u);
  EXPECT_EQ(mode(claude.backup.parent_path()), 0755u) << "an existing folder keeps its mode";

  // The folders made for key files: every missing one 0700, an existing one untouched.
  const stdfs::path made = home.home() / "made" / "a" / "b";
  stdfs::create_directories(home.home() / "made");
  ::chmod((home.home() / "made").c_str(), 0751);
  ASSERT_TRUE(paths::create_private_dirs(made));
  EXPECT_EQ(mode(made), 0700u);
  EXPECT_EQ(mode(made.parent_path()), 0700u);
  EXPECT_EQ(mode(home.home() / "made"), 0751u);
  ASSERT_TRUE(paths::create_private_dirs(made));
  write_file(home.home() / "file", "x");
  EXPECT_FALSE(paths::create_private_dirs(home.home() / "file" / "sub"));
}

TEST_F(MigrationTest, UserEditsConflictOnlyWhileAProviderIsSelected) {
  write_file(claude.backup, "{}");
  write_file(claude.path, R"({"edited": 1})");
  const Json providers = {{"p", kProvider}};

  for (std::optional<std::string> current : {std::optional<std::string>("p")}) {
    auto r = migrate_legacy_provider_files("claude", section(providers, current));
    ASSERT_FALSE(r);
    Json expect = {{"path", claude.path.string()}, {"backup", claude.backup.string()}};
    EXPECT_EQ(r.error(), std::string(kMigrationConflict) + expect.dump());
  }
  // Disabled: judged by the provider that was current.
  auto disabled = section(providers, "__disabled__");
  disabled.disabled_from = "p";
  EXPECT_FALSE(migrate_legacy_provider_files("claude", disabled));
  EXPECT_FALSE(stdfs::exists(with_ext(claude, "migrated")));
  EXPECT_EQ(slurp(claude.path), R"({"edited": 1})");

  // Without a provider the user's file simply stays.
  for (const char* current : {"", "__local_settings_json__"}) {
    stdfs::remove(with_ext(claude, "migrated"));
    ASSERT_TRUE(migrate_legacy_provider_files("claude", section(providers, current))) << current;
    EXPECT_EQ(slurp(claude.path), R"({"edited": 1})");
    EXPECT_TRUE(stdfs::exists(with_ext(claude, "migrated")));
  }
}

TEST_F(MigrationTest, FilesWithoutBackupOrEqualToIt) {
  // Neither backup nor "absent" marker: nothing planned, nothing written.
  write_file(claude.path, R"({"a": 1})");
  ASSERT_TRUE(migrate_legacy_provider_files("claude", section({{"p", kProvider}}, "p")));
  EXPECT_FALSE(stdfs::exists(with_ext(claude, "migrated")));

  // Equal to its backup: only the marker.
  write_file(claude.backup, R"({"a": 1})");
  ASSERT_TRUE(migrate_legacy_provider_files("claude", section({{"p", kProvider}}, "p")));
  EXPECT_TRUE(stdfs::exists(with_ext(claude, "migrated")));
  EXPECT_FALSE(stdfs::exists(with_ext(claude, "pre-migration")));
  EXPECT_EQ(slurp(claude.path), R"({"a": 1})");
}

// A file the writer created from nothing goes away again.
TEST_F(MigrationTest, AbsentMarkerDeletesTheWritersFile) {
  auto render = legacy_render("claude", claude, std::nullopt, kProvider);
  ASSERT_TRUE(render) << render.error();
  write_file(claude.path, *render);
  write_file(with_ext(claude, "absent"), "");
  ASSERT_TRUE(migrate_legacy_provider_files("claude", section({{"p", kProvider}}, "p")));
  EXPECT_FALSE(stdfs::exists(claude.path));
  EXPECT_TRUE(stdfs::exists(with_ext(claude, "migrated")));
}

// The two Codex files are judged apart, and a conflict in one stops both.
TEST_F(MigrationTest, CodexFiles) {
  auto targets = file_targets("codex");
  const ProviderFileTarget& config = targets[0];
  const ProviderFileTarget& auth = targets[1];
  const Json entry = {{"baseUrl", "https://c.example/v1"}, {"model", "gpt-9"}, {"apiKey", "sk-c"}};
  write_file(config.backup, "model = \"base\"\n");
  write_file(auth.backup, R"({"tokens": null})");
  write_file(config.path, *legacy_render("codex", config, "model = \"base\"\n", entry));
  write_file(auth.path, R"({"tokens": null, "OPENAI_API_KEY": "sk-c"})");
  const std::string rendered = slurp(config.path);
  EXPECT_EQ(rendered,
            "model = \"gpt-9\"\nmodel_provider = \"quilm\"\n\n[model_providers.quilm]\nname = \"Velamor\"\n"
            "base_url = \"https://c.example/v1\"\nenv_key = \"OPENAI_API_KEY\"\n");

  write_file(auth.path, R"({"changed": 1})");
  ASSERT_FALSE(migrate_legacy_provider_files("codex", section({{"c", entry}}, "c")));
  EXPECT_EQ(slurp(config.path), rendered) << "nothing is written before every file is judged";

  write_file(auth.path, R"({"tokens": null, "OPENAI_API_KEY": "sk-c"})");
  ASSERT_TRUE(migrate_legacy_provider_files("codex", section({{"c", entry}}, "c")));
  EXPECT_EQ(slurp(config.path), "model = \"base\"\n");
  EXPECT_EQ(slurp(auth.path), R"({"tokens": null})");
  EXPECT_TRUE(stdfs::exists(config.backup.parent_path() / "config.migrated"));
  EXPECT_TRUE(stdfs::exists(auth.backup.parent_path() / "auth.migrated"));
}

TEST_F(MigrationTest, KimiRenderAndEnginesWithoutRender) {
  const auto kimi = file_targets("kimi").at(0);
  auto r =
      legacy_render("kimi", kimi, std::nullopt, {{"baseUrl", "https://k"}, {"apiKey", "kk"}, {"model", "m"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "default_model = \"quilm\"\n\n[providers.quilm]\ntype = \"openai\"\nbase_url = \"https://k\"\n"
            "api_key = \"kk\"\n\n[models.quilm]\nprovider = \"quilm\"\nmodel = \"m\"\n");
  auto model_only = legacy_render("kimi", kimi, std::nullopt, {{"model", "m"}});
  EXPECT_EQ(*model_only, "default_model = \"m\"\n");

  // CodeBuddy has no render: a changed file conflicts while a provider is selected.
  const auto cb = file_targets("codebuddy").at(0);
  write_file(cb.backup, "{}");
  write_file(cb.path, "{}\n ");
  EXPECT_FALSE(migrate_legacy_provider_files("codebuddy", section({{"p", kProvider}}, "p")));
  EXPECT_TRUE(migrate_legacy_provider_files("opencode", section({{"p", kProvider}}, "p")));
}

// A config.toml the user keeps by hand, as the former provider writer left it after selecting a
// provider: it edited values where they stood and added what was missing, keeping comments, order
// and quoting. The file is recognised and the user's own text comes back.
TEST_F(MigrationTest, HandWrittenCodexConfigIsRestoredNotRefused) {
  const ProviderFileTarget config = file_targets("codex").at(0);
  const std::string mine =
      "# Codex, kept by hand\n"
      "model = 'o4'   # the usual one\n"
      "approval_policy = \"never\"\n"
      "\n"
      "[model_providers.quilm]\n"
      "# our gateway\n"
      "name = 'Old'\n"
      "base_url = 'https://old'\n"
      "\n"
      "[mcp_servers.docs]\n"
      "command = \"npx\"\n"
      "args = [\n  \"-y\", # fetch it\n  \"docs-server\",\n]\n";
  const std::string written =
      "# Codex, kept by hand\n"
      "model = \"gpt-9\"   # the usual one\n"
      "approval_policy = \"never\"\n"
      "model_provider = \"quilm\"\n"
      "\n"
      "[model_providers.quilm]\n"
      "# our gateway\n"
      "name = \"team\"\n"
      "base_url = \"https://c.example/v1\"\n"
      "env_key = \"OPENAI_API_KEY\"\n"
      "\n"
      "[mcp_servers.docs]\n"
      "command = \"npx\"\n"
      "args = [\n  \"-y\", # fetch it\n  \"docs-server\",\n]\n";
  const Json entry = {{"name", "team"}, {"baseUrl", "https://c.example/v1"}, {"model", "gpt-9"}};
  write_file(config.backup, mine);
  write_file(config.path, written);
  ASSERT_TRUE(migrate_legacy_provider_files("codex", section({{"c", entry}}, "c")));
  EXPECT_EQ(slurp(config.path), mine);
  EXPECT_EQ(slurp(with_ext(config, "pre-migration")), written);
}

}  // namespace
}  // namespace quilm::provider_files

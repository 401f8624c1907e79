/*
 * Runs the provider configuration commands against a real config.json and checks both what they
 * return and what the file then holds. The fixture's ConfigStore calls back into the test before a
 * save, so a test can record the section as it was, refuse the change or throw. Reading goes two
 * ways: file() shows the raw JSON on disk, while load_cli_config() gives the parsed view with
 * credentials put back. Comparing the two shows which values are kept out of the file. Many tests
 * build on earlier steps, so the order of statements within a test matters.
 */
#include "settings/config.h"

#include <thread>

#include "core/json.h"
#include "platform/credentials.h"
#include "settings_fixture.h"

namespace quilm::config {
namespace {
namespace stdfs = std::filesystem;

class ConfigTest : public settings::testing::SettingsTest {
 protected:
  // The file as it is on disk, with credentials still blanked. Gives null when the text does not
  // parse.
  Json file() const {
    auto j = json::parse(slurp(paths::config_json_path()));
    return j ? *j : Json();
  }
  // The ids in stored order, which the reorder and delete tests depend on. The engine has to be a
  // known one, since the section is used unchecked; a config that does not load gives an empty
  // list.
  std::vector<std::string> provider_ids(std::string_view engine) {
    auto c = load_cli_config();
    std::vector<std::string> ids;
    if (!c) return ids;
    for (const auto& [k, v] : c->section(engine)->providers.items()) ids.push_back(k);
    return ids;
  }
  // Each entry is just {"name": id}. A failed assertion leaves this helper only, not the test that
  // called it.
  void add(std::string_view engine, std::initializer_list<const char*> ids) {
    for (const char* id : ids) ASSERT_TRUE(upsert_provider(store, engine, id, Json{{"name", id}}));
  }

  // Guards `synced`, because the test with two threads drives the callback from both.
  std::mutex mu;
  // One entry per callback call, oldest first: the engine and the section handed over. It is
  // filled before the failure switches are looked at, so refused calls are recorded too.
  std::vector<std::pair<std::string, ProviderSection>> synced;
  // When set, the callback returns this error. It is tested before sync_throws and so wins if both
  // are set.
  std::optional<std::string> sync_error;
  bool sync_throws = false;
  // Declared after the members its callback uses, so they exist before it and are destroyed after
  // it.
  ConfigStore store{[this](std::string_view engine, const ProviderSection& before) -> Result<void> {
    std::lock_guard lk(mu);
    synced.emplace_back(std::string(engine), before);
    if (sync_error) return fail(*sync_error);
    if (sync_throws) throw std::runtime_error("provider files exploded");
    return {};
  }};
};

TEST_F(ConfigTest, MissingOrBlankFileIsFourteenEmptySections) {
  // The first round writes nothing and tests an absent file; the second writes whitespace only.
  // Both have to load as the default configuration and not as an error.
  for (const char* body : {static_cast<const char*>(nullptr), " \n "}) {
    if (body) {
      ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(), body));
    }
    auto c = load_cli_config();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, CliConfig{});
  }
  ASSERT_TRUE(upsert_provider(store, "kimi", "p", Json{{"name", "P"}}));
  const Json j = file();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // A single edit writes out a section for every engine, in the order of kEngineIds and not in the
  // order of edits.
  EXPECT_EQ(keys, std::vector<std::string>(kEngineIds.begin(), kEngineIds.end()));
  // An untouched section has an empty provider map and a null `current`. It has no disabled_from
  // member, which would fail this comparison.
  EXPECT_EQ(file()["api"], Json({{"providers", Json::object()}, {"current", nullptr}}));
  EXPECT_EQ(file()["kimi"]["providers"], Json({{"p", {{"name", "P"}}}}));
}

TEST_F(ConfigTest, ReadErrors) {
  ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(), R"({"claude": {"current": 5}})"));
  auto c = load_cli_config();
  ASSERT_FALSE(c);
  // The 5 is the 24th character of the file's only line, which is where the column comes from.
  EXPECT_EQ(c.error(), "parse " + paths::config_json_path().string() +
                           ": invalid type: integer `5`, expected a string at line 1 column 24");
  ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(), R"({"claude": {"providers": []}})"));
  EXPECT_NE(load_cli_config().error().find("invalid type: sequence, expected a map"), std::string::npos);
  // An edit on an unreadable file fails and leaves it alone.
  EXPECT_FALSE(upsert_provider(store, "claude", "x", Json::object()));
  // Saving over a file that failed to parse would lose its content, so the edit has to stop before
  // writing.
  EXPECT_EQ(slurp(paths::config_json_path()), R"({"claude": {"providers": []}})");
  // A directory in the file's place makes the read itself fail. Unlike an absent file, that is an
  // error and not an empty configuration.
  stdfs::remove(paths::config_json_path());
  stdfs::create_directories(paths::config_json_path());
  EXPECT_TRUE(load_cli_config().error().starts_with("read " + paths::config_json_path().string() + ": "));
}

TEST_F(ConfigTest, ExtraKeysAndSectionDetails) {
  ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(), R"({
    "zz": {"kept": true},
    "claude": {"providers": {"b": 1, "a": 2}, "current": "b", "disabled_from": "a", "junk": 1},
    "aa": [1]
  })"));
  // Edits another engine, so whatever happens to the claude section comes from the whole file
  // being read and written again.
  ASSERT_TRUE(upsert_provider(store, "codex", "c", Json{{"name", "c"}}));
  Json j = file();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Fourteen engine sections plus the two unknown members. Those follow the engines in their old
  // order, "zz" before "aa", so they are not sorted.
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys[14], "zz");
  EXPECT_EQ(keys[15], "aa");
  EXPECT_EQ(j["zz"], Json({{"kept", true}}));
  // Compared as text so that member order counts too. Unknown members of a section, such as
  // "junk", are dropped, while provider values are kept even when they are not objects.
  EXPECT_EQ(j["claude"].dump(), R"({"providers":{"b":1,"a":2},"current":"b","disabled_from":"a"})");
}

TEST_F(ConfigTest, UpsertDeleteReorder) {
  add("claude", {"a", "b", "c"});
  ASSERT_TRUE(upsert_provider(store, "claude", "a", Json{{"name", "A2"}}));
  // Writing an existing id replaces the entry where it stands: a stays first.
  EXPECT_EQ(provider_ids("claude"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(load_cli_config()->section("claude")->providers["a"]["name"], "A2");

  ASSERT_TRUE(set_current_provider(store, "claude", "a"));
  ASSERT_TRUE(delete_provider(store, "claude", "a"));
  // The last entry takes the place of the deleted one: a, b, c without a becomes c, b and not b,
  // c.
  EXPECT_EQ(provider_ids("claude"), (std::vector<std::string>{"c", "b"}));
  // Deleting the chosen provider clears the choice, so `current` does not name an entry that is
  // gone.
  EXPECT_FALSE(load_cli_config()->section("claude")->current);
  // Deleting an id that does not exist counts as success.
  ASSERT_TRUE(delete_provider(store, "claude", "missing"));
  ASSERT_TRUE(delete_provider(store, "claude", "b"));
  EXPECT_EQ(provider_ids("claude"), (std::vector<std::string>{"c"}));

  add("grok", {"a", "b", "c"});
  // The unknown x is skipped, the second c is ignored, and b, which the list does not name, is
  // kept at the end. A stale list from the caller therefore cannot lose a provider.
  ASSERT_TRUE(reorder_providers(store, "grok", {"c", "x", "a", "c"}));
  EXPECT_EQ(provider_ids("grok"), (std::vector<std::string>{"c", "a", "b"}));

  EXPECT_EQ(upsert_provider(store, "hermes", "a", Json::object()).error(), "unknown engine: hermes");
  // Engine ids are case-sensitive: "Claude" is not "claude".
  EXPECT_EQ(delete_provider(store, "Claude", "a").error(), "unknown engine: Claude");
}

TEST_F(ConfigTest, CurrentProviderLookup) {
  // Two ids share the ending "alpha" and one does not, to set up the loose matching below.
  add("pi", {"team_alpha", "x_alpha", "beta"});
  EXPECT_EQ(set_current_provider(store, "pi", "alpha").error(),
            "provider id alpha is ambiguous: matches team_alpha and x_alpha");
  EXPECT_EQ(set_current_provider(store, "pi", "gamma").error(), "provider gamma not found for pi");
  // Matching also works the other way round: the longer "org_beta" finds the stored "beta". The
  // stored id is what gets saved, so later lookups are exact.
  ASSERT_TRUE(set_current_provider(store, "pi", "org_beta"));
  EXPECT_EQ(load_cli_config()->section("pi")->current, "beta");
  // This special id is accepted and stored as it is, although no provider of that name exists.
  ASSERT_TRUE(set_current_provider(store, "pi", "__local_config_toml__"));
  EXPECT_EQ(load_cli_config()->section("pi")->current, "__local_config_toml__");
}

TEST_F(ConfigTest, EnableDisableRestoresOrFallsBack) {
  add("kimi", {"p1", "p2"});
  ASSERT_TRUE(set_current_provider(store, "kimi", "p2"));
  ASSERT_TRUE(set_engine_enabled(store, "kimi", false));
  // Copies the section out, because the loaded configuration is a temporary that ends with this
  // statement.
  auto s = *load_cli_config()->section("kimi");
  // Switching off puts a marker into `current` and moves the old choice to disabled_from, from
  // where switching on takes it back.
  EXPECT_EQ(s.current, "__disabled__");
  EXPECT_EQ(s.disabled_from, "p2");
  EXPECT_EQ(ensure_engine_enabled("kimi").error(), "engine kimi is disabled");
  EXPECT_EQ(resolve_provider(store.sync(), "kimi", std::nullopt).error(), "engine kimi is disabled");
  ASSERT_TRUE(set_engine_enabled(store, "kimi", false));  // twice: no change
  // The second switch-off finds the marker already in `current`. Remembering that marker would
  // overwrite p2 and lose the choice.
  EXPECT_EQ(load_cli_config()->section("kimi")->disabled_from, "p2");
  ASSERT_TRUE(set_engine_enabled(store, "kimi", true));
  s = *load_cli_config()->section("kimi");
  EXPECT_EQ(s.current, "p2");
  EXPECT_FALSE(s.disabled_from);
  EXPECT_TRUE(ensure_engine_enabled("kimi"));

  ASSERT_TRUE(set_engine_enabled(store, "kimi", false));
  ASSERT_TRUE(delete_provider(store, "kimi", "p2"));
  ASSERT_TRUE(set_engine_enabled(store, "kimi", true));
  // The remembered p2 was deleted while the engine was off, so the fallback is the local settings.
  // The remaining p1 is not picked in its place.
  EXPECT_EQ(load_cli_config()->section("kimi")->current, "__local_settings_json__");

  // Off with no provider chosen: nothing to remember.
  ASSERT_TRUE(set_engine_enabled(store, "dsh", false));
  EXPECT_FALSE(load_cli_config()->section("dsh")->disabled_from);
  ASSERT_TRUE(set_engine_enabled(store, "dsh", true));
  EXPECT_EQ(load_cli_config()->section("dsh")->current, "__local_settings_json__");
  EXPECT_EQ(ensure_engine_enabled("hermes").error(), "unknown engine: hermes");
}

TEST_F(ConfigTest, ResolveProvider) {
  add("codex", {"team_one", "two"});
  // Success with an empty value: nothing is chosen, which is not an error. That is why the tests
  // check the result first and the optional inside it second.
  auto none = resolve_provider(store.sync(), "codex", std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(set_current_provider(store, "codex", "two"));
  // An id of blanks counts as no id, so the current provider "two" is used.
  EXPECT_EQ(resolve_provider(store.sync(), "codex", "  ")->value(), Json({{"name", "two"}}));
  // A given id goes before the current one, and the short form "one" finds "team_one".
  EXPECT_EQ(resolve_provider(store.sync(), "codex", "one")->value(), Json({{"name", "team_one"}}));
  ASSERT_TRUE(delete_provider(store, "codex", "two"));
  // Written by hand, because deleting through the command would have cleared `current`. Here it
  // names a provider that does not exist.
  ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(),
                                    R"({"codex": {"providers": {"a": {}}, "current": "gone"}})"));
  ::testing::internal::CaptureStderr();
  auto r = resolve_provider(store.sync(), "codex", std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // A stale `current` falls back to no provider with a line on stderr, while the same id asked for
  // by name is an error, as checked next.
  EXPECT_FALSE(*r);
  EXPECT_EQ(err, "[config] current provider gone not found for codex, falling back to official config\n");
  EXPECT_EQ(resolve_provider(store.sync(), "codex", "gone").error(),
            "provider gone not found for engine codex");
  EXPECT_EQ(resolve_provider(store.sync(), "nope", std::nullopt).error(), "unknown engine: nope");
  // The engine's files are brought in line before the answer, with the section as stored.
  ASSERT_FALSE(synced.empty());
  // The unknown engine "nope" was asked for last, yet codex is still the last one recorded: an
  // unknown engine is refused before the callback runs.
  EXPECT_EQ(synced.back().first, "codex");
  sync_error = "cannot write ~/.codex/config.toml";
  // Provider "a" exists, so this error can only come from the callback, and it is passed on
  // unchanged.
  EXPECT_EQ(resolve_provider(store.sync(), "codex", "a").error(), "cannot write ~/.codex/config.toml");
}

TEST_F(ConfigTest, SyncSeesTheSectionBeforeTheChangeAndItsFailureStopsTheSave) {
  add("claude", {"a"});
  // Drops the call recorded by add(), so that exactly one is expected for the edit below.
  synced.clear();
  ASSERT_TRUE(upsert_provider(store, "claude", "b", Json::object()));
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].first, "claude");
  // Only "a" is there: the callback gets the section as it was before "b" went in.
  EXPECT_EQ(synced[0].second.providers, Json({{"a", {{"name", "a"}}}}));

  const std::string before = slurp(paths::config_json_path());
  sync_error = "backup failed";
  EXPECT_EQ(upsert_provider(store, "claude", "c", Json::object()).error(), "backup failed");
  // The callback runs before the write, so its refusal leaves the file as it was, byte for byte.
  EXPECT_EQ(slurp(paths::config_json_path()), before);
}

TEST_F(ConfigTest, AFailureInsideTheLockDoesNotWedgeLaterCommands) {
  sync_throws = true;
  auto r = upsert_provider(store, "claude", "a", Json::object());
  ASSERT_FALSE(r);
  // The exception is turned into an ordinary error with a "config: " prefix and does not reach the
  // caller.
  EXPECT_EQ(r.error(), "config: provider files exploded");
  EXPECT_EQ(resolve_provider(store.sync(), "claude", std::nullopt).error(),
            "config: provider files exploded");
  sync_throws = false;
  // Would not return if the throw had left the lock held.
  EXPECT_TRUE(upsert_provider(store, "claude", "a", Json::object()));
  EXPECT_TRUE(set_current_provider(store, "claude", "a"));
}

TEST_F(ConfigTest, WithoutTheProviderLayerCommandsSayWhy) {
  // A store made without a callback stands for a build that lacks the provider layer.
  ConfigStore bare;
  EXPECT_EQ(upsert_provider(bare, "claude", "a", Json::object()).error(),
            "provider file sync is not available in this build");
  EXPECT_FALSE(stdfs::exists(paths::config_json_path()));
  // A run on the agent's own configuration needs no provider layer.
  auto own = resolve_provider(bare.sync(), "claude", std::nullopt);
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(*own);
  // Provider "a" was not saved above, yet the error names the sync: it is tried before the id is
  // looked up.
  EXPECT_EQ(resolve_provider(bare.sync(), "claude", "a").error(),
            "provider file sync is not available in this build");
}

TEST_F(ConfigTest, TwoThreadsEditingLoseNothing) {
  // Each edit reads, changes and writes the whole file. The threads touch different engines but
  // the same file, so without a lock around all three steps one would write over the other's
  // entry.
  auto worker = [&](std::string engine) {
    for (int i = 0; i < 25; ++i)
      ASSERT_TRUE(upsert_provider(store, engine, "p" + std::to_string(i), Json{{"i", i}}));
  };
  std::thread a(worker, "claude"), b(worker, "codex");
  a.join();
  b.join();
  // All 25 ids of each thread have to be there; a single lost update makes a count fall short.
  EXPECT_EQ(provider_ids("claude").size(), 25u);
  EXPECT_EQ(provider_ids("codex").size(), 25u);
}

TEST_F(ConfigTest, CredentialFields) {
  // Paths are JSON pointers to a field. The negative cases guard against loose matching:
  // MAX_OUTPUT_TOKENS and x-max-tokens contain "token" but are limits, and MONKEY merely ends in
  // "KEY".
  const std::pair<const char*, bool> cases[] = {
      {"/apiKey", true},
      {"/settingsConfig/env/ANTHROPIC_AUTH_TOKEN", true},
      {"/settingsConfig/env/OPENAI_API_KEY", true},
      {"/env/HF_TOKEN", true},
      {"/env/AWS_BEARER_TOKEN_BEDROCK", true},
      {"/env/my_secret", true},
      {"/env/DB_PASSWORD", true},
      {"/settingsConfig/auth/OPENAI_API_KEY", true},
      {"/settingsConfig/auth/refresh_token", true},
      {"/headers/Authorization", true},
      {"/headers/x-api-key", true},
      {"/headers/X-Auth-Token", true},
      {"/headers/Cookie", true},
      {"/headers/Content-Type", false},
      {"/headers/x-max-tokens", false},
      {"/env/CLAUDE_CODE_MAX_OUTPUT_TOKENS", false},
      {"/env/ANTHROPIC_BASE_URL", false},
      {"/env/MONKEY", false},
      {"/settingsConfig/model", false},
      {"/baseUrl", false},
      {"/name", false},
  };
  for (auto [ptr, want] : cases) EXPECT_EQ(is_credential_field(ptr), want) << ptr;
}

TEST_F(ConfigTest, CredentialsStayOutOfTheFile) {
  // Each secret value contains "SECRET", so one search of the file finds a leak from any place.
  // MAX_TOKENS is a plain number whose name resembles a credential's.
  const Json entry = {
      {"name", "relay"},
      {"baseUrl", "https://relay.example/v1"},
      {"apiKey", "SECRET-top"},
      {"env", {{"HF_TOKEN", "SECRET-hf"}, {"MAX_TOKENS", 8192}, {"REGION", "eu"}}},
      {"headers",
       {{"Authorization", "Bearer SECRET-header"}, {"x-api-key", "SECRET-x"}, {"Accept", "text/plain"}}},
      {"settingsConfig",
       {{"env", {{"ANTHROPIC_AUTH_TOKEN", "SECRET-anth"}, {"ANTHROPIC_MODEL", "m"}}},
        {"auth", {{"OPENAI_API_KEY", "SECRET-openai"}}}}},
  };
  // The slash in the id also tests that an id containing a path separator finds its own secrets
  // again, here and when the entry is deleted.
  ASSERT_TRUE(upsert_provider(store, "claude", "team/one", entry));
  const std::string text = slurp(paths::config_json_path());
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  Json j = file();
  const Json& e = j["claude"]["providers"]["team/one"];
  // The field stays in the file with an empty value, so the shape of the entry is kept while the
  // secret lives in the credential store.
  EXPECT_EQ(e["apiKey"], "");
  EXPECT_EQ(e["env"]["HF_TOKEN"], "");
  EXPECT_EQ(e["env"]["REGION"], "eu");
  EXPECT_EQ(e["settingsConfig"]["env"]["ANTHROPIC_MODEL"], "m");
  EXPECT_EQ(e["settingsConfig"]["auth"]["OPENAI_API_KEY"], "");
  EXPECT_EQ(e["headers"]["Authorization"], "");
  EXPECT_EQ(e["headers"]["Accept"], "text/plain");
  // Loading puts the secrets back in their places, so callers see the entry exactly as it was
  // saved.
  EXPECT_EQ(load_cli_config()->section("claude")->providers["team/one"], entry);
  EXPECT_EQ(resolve_provider(store.sync(), "claude", "team/one")->value(), entry);

  // Removing the provider removes its secrets from the store.
  ASSERT_TRUE(delete_provider(store, "claude", "team/one"));
  EXPECT_TRUE(settings::credentials().entries("/config/").empty());

  // A file that still holds a key in clear is read, and the key moves at the next save.
  ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(),
                                    R"({"kimi": {"providers": {"k": {"apiKey": "CLEAR-kimi"}}}})"));
  EXPECT_EQ(load_cli_config()->section("kimi")->providers["k"]["apiKey"], "CLEAR-kimi");
  // This command changes only the choice of provider, which shows that any save moves a key held
  // in clear.
  ASSERT_TRUE(set_current_provider(store, "kimi", "k"));
  EXPECT_EQ(slurp(paths::config_json_path()).find("CLEAR-kimi"), std::string::npos);
  EXPECT_EQ(load_cli_config()->section("kimi")->providers["k"]["apiKey"], "CLEAR-kimi");

  // Top-level keys of the file move too, and the other top-level members stay as they were.
  ASSERT_TRUE(fs::write_file_atomic(paths::config_json_path(),
                                    R"({"api_key": "CLEAR-top", "token": "CLEAR-token", "note": "kept"})"));
  ASSERT_TRUE(upsert_provider(store, "kimi", "k2", Json{{"name", "two"}}));
  const std::string moved = slurp(paths::config_json_path());
  EXPECT_EQ(moved.find("CLEAR"), std::string::npos) << moved;
  auto back = load_cli_config();
  ASSERT_TRUE(back) << back.error();
  // Members that are no engine's section are found under `extra`, with their secrets put back as
  // for a provider.
  EXPECT_EQ(back->extra["api_key"], "CLEAR-top");
  EXPECT_EQ(back->extra["token"], "CLEAR-token");
  EXPECT_EQ(file()["note"], "kept");
}

TEST_F(ConfigTest, AnEntryTooDeepToReadBackIsRefusedBeforeAnythingIsStored) {
  // Builds arrays inside one another: nested(1) is [], nested(3) is [[[]]].
  auto nested = [](int levels) {
    Json v = Json::array();
    for (int k = 1; k < levels; ++k) v = Json::array({v});
    return v;
  };
  ASSERT_TRUE(upsert_provider(store, "claude", "ok", Json{{"name", "fine"}}));
  const std::string before = slurp(paths::config_json_path());
  // The file puts an entry three levels down: 124 levels of its own are the most that reads back.
  auto deep = upsert_provider(store, "claude", "deep", nested(125));
  ASSERT_FALSE(deep);
  // The root object, the engine's section and its provider map take three levels, so 125 of the
  // entry's own make 128, one over the limit.
  EXPECT_EQ(deep.error(), "the value nests deeper than 127 levels");
  EXPECT_EQ(slurp(paths::config_json_path()), before) << "nothing was written";
  // The largest entry that fits: 3 + 124 = 127 levels.
  ASSERT_TRUE(upsert_provider(store, "claude", "deepest", nested(124)));
  auto back = load_cli_config();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->section("claude")->providers["deepest"], nested(124));
}

TEST_F(ConfigTest, LegacyMigration) {
  const stdfs::path legacy = paths::legacy_app_home() / "config.json";
  stdfs::create_directories(legacy.parent_path());
  ASSERT_TRUE(fs::write_file_atomic(
      legacy,
      R"({"api": {"providers": {"x": {"name": "X"}}, "current": "x"}, "claude": {"providers": {"y": 1}}})"));
  // Runs with a legacy file present and no config.json yet, the one state in which it takes
  // anything over.
  migrate_legacy_config();
  auto c = load_cli_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->section("api")->providers, Json({{"x", {{"name", "X"}}}}));
  EXPECT_EQ(c->section("api")->current, "x");
  // Only the "api" section is carried over; the legacy claude provider "y" is left behind.
  EXPECT_EQ(c->section("claude")->providers, Json::object());
  // Only when config.json does not exist yet.
  ASSERT_TRUE(fs::write_file_atomic(legacy, R"({"api": {"current": "other"}})"));
  migrate_legacy_config();
  // The legacy file now says "other", but config.json exists, so the second run must not touch it.
  EXPECT_EQ(load_cli_config()->section("api")->current, "x");
  stdfs::remove(paths::config_json_path());
  ASSERT_TRUE(fs::write_file_atomic(legacy, "{oops"));
  migrate_legacy_config();
  // A legacy file that does not parse is passed over: no error reaches the caller and no
  // config.json is made from it.
  EXPECT_FALSE(stdfs::exists(paths::config_json_path()));
}

}  // namespace
}  // namespace quilm::config

// The model catalogues' parsers, orderings and settings merges, each from the outputs and files
// the engines' programs give.
#include "agents/engine_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/fs.h"
#include "settings/settings.h"
#include "settings/settings_fixture.h"
#include "support/files.h"

namespace quilm::models {
namespace {

namespace stdfs = std::filesystem;
using engine::launch::ClaudeChannelSettings;
using engine::launch::ClaudeModelTable;
using engine::launch::launch_channel_model;
using engine::launch::read_channel_settings;
using engine::launch::resolve_launch_model;
using engine::launch::resolve_model_keep_1m;

// Builds an expected record without a description; tests that need one spell out the whole
// EngineModel.
EngineModel M(std::string id, std::string provider, std::optional<std::string> name = std::nullopt,
              std::optional<std::uint64_t> window = std::nullopt) {
  return EngineModel{.id = std::move(id),
                     .name = std::move(name),
                     .provider = std::move(provider),
                     .context_window = window};
}

std::vector<std::string> ids_of(const std::vector<EngineModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// ---- records and orderings ----

TEST(EngineModels, JsonShapeLeavesOutAMissingDescriptionButWritesNullNames) {
  EngineCatalog c{
      .models = {M("a", "p"),
                 EngineModel{
                     .id = "b", .name = "B", .description = "d", .provider = "q", .context_window = 7}},
      .authoritative = true,
      .remote = false};
  // The dumped text is compared, so the order of the keys matters too. A missing name or context
  // window is written as null, while a missing description drops its key.
  EXPECT_EQ(
      json::dump(to_json(c)),
      R"({"models":[{"id":"a","name":null,"provider":"p","contextWindow":null},)"
      R"({"id":"b","name":"B","description":"d","provider":"q","contextWindow":7}],"authoritative":true,"remote":false})");
}

TEST(EngineModels, PutFirstAndPutOrInsertFirst) {
  const std::vector<EngineModel> base = {M("a", "p", "A"), M("b", "p", "B", 5), M("c", "p")};
  struct Case {
    const char* name;
    std::optional<EngineModel> model;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"none leaves the list", std::nullopt, {"a", "b", "c"}},
      {"already first", M("a", "x"), {"a", "b", "c"}},
      {"moved to the front", M("c", "x"), {"c", "a", "b"}},
      {"inserted when missing", M("z", "x"), {"z", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function edits its argument in place, so each case starts from a fresh copy.
    auto list = base;
    put_or_insert_first(list, c.model);
    EXPECT_EQ(ids_of(list), c.expect);
  }
  // The list's own entry stays, with its name and context window; the given record is dropped.
  auto list = base;
  put_or_insert_first(list, M("b", "other"));
  EXPECT_EQ(list.front(), M("b", "p", "B", 5));
  // An unknown id changes nothing: b stays in front from the call above, unlike
  // put_or_insert_first, which would add the record.
  put_first(list, "missing");
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(EngineModels, RemoteProgramAndFolder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> paths;
    std::optional<std::string> expect;
  };
  // A path is either passed on exactly as written, with the tilde unexpanded, or refused as a
  // whole. One space or semicolon is enough to refuse it, while letters outside ASCII are
  // accepted.
  const std::vector<Case> cases = {
      {"no entry", {}, std::nullopt},
      {"plain path", {{"codex", "~/.local/bin/codex"}}, "~/.local/bin/codex"},
      {"letters of any alphabet", {{"codex", "/opt/код/codex_1.2-x"}}, "/opt/код/codex_1.2-x"},
      {"a space", {{"codex", "/opt/my tools/codex"}}, std::nullopt},
      {"a semicolon", {{"codex", "codex;rm"}}, std::nullopt},
      {"empty", {{"codex", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::RemoteTransport t;
    t.engine_paths = c.paths;
    EXPECT_EQ(wsl::remote_program(t, "codex"), c.expect);
  }
  engine::RemoteTransport t;
  // With no workspace the folder falls back to the home directory, but a workspace that holds a
  // space yields nothing instead of that fallback.
  EXPECT_EQ(wsl::remote_folder(t), "~");
  t.workspace = "/home/u/proj";
  EXPECT_EQ(wsl::remote_folder(t), "/home/u/proj");
  t.workspace = "/home/u/my proj";
  EXPECT_EQ(wsl::remote_folder(t), std::nullopt);
}

TEST(EngineModels, ApiIdsSkipBlanksAndRepeats) {
  // Blankness is judged after trimming, but ids are kept and compared untrimmed. So " a " and "a"
  // are two models, and only the second " a " is dropped as a repeat.
  const auto models = api_models({" a ", "", "a", " a ", "  "});
  EXPECT_EQ(models, (std::vector<EngineModel>{M(" a ", "norv"), M("a", "norv")}));
}

// ---- claude ----

TEST(ClaudeSettings, MergesWithTheTrimmedBlankRule) {
  struct Case {
    const char* name;
    std::vector<const char*> documents;
    ClaudeChannelSettings expect;
    std::optional<std::string> current;
  };
  // The last column is the model that results from the merged settings. In the first case
  // ANTHROPIC_MODEL gives sonnet[1m], the sonnet override turns that into X, and the suffix is put
  // back, giving X[1m].
  const std::vector<Case> cases = {
      {"local file wins and ANTHROPIC_MODEL wins over model",
       {R"({"model": "opus"})",
        R"({"env": {"ANTHROPIC_MODEL": "sonnet[1m]", "ANTHROPIC_DEFAULT_SONNET_MODEL": "X"}})"},
       {.anthropic_model = "sonnet[1m]", .model = "opus", .alias_overrides = {{"sonnet", "X"}}},
       "X[1m]"},
      {"blank and non-string values are ignored, later blanks erase nothing",
       {R"({"model": " m1 ", "env": {"ANTHROPIC_MODEL": 5, "CLAUDE_CODE_USE_VERTEX": " 1 "}})",
        R"({"model": "   ", "env": {"ANTHROPIC_MODEL": "", "CLAUDE_CODE_USE_VERTEX": ""}})"},
       {.model = "m1", .channel_switches = {{"CLAUDE_CODE_USE_VERTEX", "1"}}},
       "m1"},
      {"an override of the named alias keeps the [1m] of the choice",
       {R"({"model": "opus[1m]", "env": {"ANTHROPIC_DEFAULT_OPUS_MODEL": "claude-opus-x[1m]"}})"},
       {.model = "opus[1m]", .alias_overrides = {{"opus", "claude-opus-x[1m]"}}},
       "claude-opus-x[1m]"},
      {"not JSON changes nothing", {"{", "[]"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeChannelSettings s;
    // The documents are read in order into the same settings object, so a later one overrides an
    // earlier one only where it has a usable value.
    for (auto d : c.documents) read_channel_settings(s, d);
    EXPECT_EQ(s, c.expect);
    EXPECT_EQ(resolve_model_keep_1m(s), c.current);
  }
}

TEST(ClaudeSettings, LaunchChannelModel) {
  ClaudeModelTable table;
  // The best model differs from what the default alias points at, so the first case shows which
  // one is used: default becomes opus and then claude-opus-9, not claude-sonnet-9.
  table.best = "opus";
  table.aliases = {{"opus", "claude-opus-9"}, {"sonnet", "claude-sonnet-9"}, {"default", "claude-sonnet-9"}};
  // The key is an alias and a channel. There is no entry for vertex, so opus on that channel gives
  // nothing instead of falling back on the plain alias.
  table.channel_models = {{{"opus", "bedrock"}, "bedrock-opus-9"},
                          {{"sonnet", "foundry"}, "foundry-sonnet-9"}};
  const ClaudeChannelSettings none;
  const ClaudeChannelSettings bedrock{.channel_switches = {{"CLAUDE_CODE_USE_BEDROCK", "1"}}};
  // The value of a switch is compared with case: "1" and "true" turn a channel on, "True" does
  // not.
  const ClaudeChannelSettings capital_true{.channel_switches = {{"CLAUDE_CODE_USE_BEDROCK", "True"}}};
  const ClaudeChannelSettings vertex{.channel_switches = {{"CLAUDE_CODE_USE_VERTEX", "true"}}};
  const ClaudeChannelSettings override_{.model = "sonnet[1m]", .alias_overrides = {{"sonnet", "my-sonnet"}}};
  struct Case {
    const char* name;
    const char* model;
    const ClaudeChannelSettings* settings;
    bool with_table;
    std::optional<std::string> expect;
  };
  // Unlike resolve_model_keep_1m, this lookup returns ids without the [1m] suffix, even for a
  // concrete id: claude-x-1[1m] becomes claude-x-1. An alias that nothing can resolve gives no
  // model.
  const std::vector<Case> cases = {
      {"default without settings takes the table's best", "default", &none, true, "claude-opus-9"},
      {"default without settings or table", "default", &none, false, std::nullopt},
      {"default through the settings' override, suffix not restored", "default", &override_, true,
       "my-sonnet"},
      {"alias through the table", "sonnet[1m]", &none, true, "claude-sonnet-9"},
      {"alias without a table", "opus", &none, false, std::nullopt},
      {"bedrock channel", "opus", &bedrock, true, "bedrock-opus-9"},
      {"a capitalised True is not on", "opus", &capital_true, true, "claude-opus-9"},
      {"a channel without the alias's entry", "opus", &vertex, true, std::nullopt},
      {"fable is an alias the table lacks", "fable", &none, true, std::nullopt},
      {"a concrete id passes", "claude-x-1[1m]", &none, false, "claude-x-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ClaudeModelTable> t;
    if (c.with_table) t = table;
    EXPECT_EQ(launch_channel_model(c.model, *c.settings, t), c.expect);
  }
}

// Points CLAUDE_CONFIG_DIR at a folder in the test home, so that the settings readers work on the
// files each test writes there.
class ClaudeFiles : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    dir = home.path() / "claude-config";
    stdfs::create_directories(dir);
    env::set("CLAUDE_CONFIG_DIR", dir.string());
  }
  // Writes both files each time, so nothing from an earlier case is left to leak into the next.
  void settings_files(const std::string& main, const std::string& local) {
    quilm::testing::write(dir / "settings.json", main);
    quilm::testing::write(dir / "settings.local.json", local);
  }
  stdfs::path dir;
};

TEST_F(ClaudeFiles, ResolveLaunchModel) {
  struct Case {
    const char* name;
    std::string local;
    const char* model;
    std::optional<std::string> expect;
  };
  // A name without an override comes back as it was given, suffix included. An override gains [1m]
  // only when the request had it and the override lacks it, so O and O[1m] both end as O[1m]. A
  // blank name gives no model.
  const std::vector<Case> cases = {
      {"nothing configured: default stays default", "{}", "default", "default"},
      {"default from the settings", R"({"model": "sonnet", "env": {"ANTHROPIC_DEFAULT_SONNET_MODEL": "S"}})",
       "default", "S"},
      {"override with the suffix already", R"({"env": {"ANTHROPIC_DEFAULT_OPUS_MODEL": "O[1m]"}})",
       "opus[1m]", "O[1m]"},
      {"override gains the suffix", R"({"env": {"ANTHROPIC_DEFAULT_OPUS_MODEL": "O"}})", "opus[1m]", "O[1m]"},
      {"no override keeps the name", "{}", "opus[1m]", "opus[1m]"},
      {"blank name", "{}", "  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_files("{}", c.local);
    EXPECT_EQ(resolve_launch_model(c.model), c.expect);
  }
}

TEST_F(ClaudeFiles, AliasCatalogWithAndWithoutTheProgramTable) {
  // The model comes from the main file and the haiku override from the local one, so the catalogue
  // below needs both to have been merged.
  settings_files(R"({"model": "opus"})", R"({"env": {"ANTHROPIC_DEFAULT_HAIKU_MODEL": "my-haiku"}})");
  const ClaudeChannelSettings s = claude::read_settings();
  const auto without = claude::alias_catalog(s, std::nullopt);
  // The order of the aliases is fixed. Only haiku has an override, so only it shows the overriding
  // name and a description of its own; default names the alias from the settings.
  const std::vector<EngineModel> expect_without = {
      EngineModel{.id = "default",
                  .name = "Default",
                  .description = "Use the default model (currently opus)",
                  .provider = "claude"},
      EngineModel{.id = "opus", .name = "Opus", .provider = "claude"},
      EngineModel{.id = "fable", .name = "Fable", .provider = "claude"},
      EngineModel{.id = "sonnet", .name = "Sonnet", .provider = "claude"},
      EngineModel{
          .id = "haiku", .name = "my-haiku", .description = "Custom Haiku model", .provider = "claude"},
  };
  EXPECT_EQ(without, expect_without);

  ClaudeModelTable table;
  table.aliases = {{"opus", "claude-opus-9"}, {"sonnet", "claude-sonnet-9"}};
  table.display_names = {{"claude-opus-9", "Opus 9"}};
  const auto with = claude::alias_catalog(s, table);
  // With a table the alias is resolved to its id, and the display name goes in front when there is
  // one. Sonnet has no display name here, so its description below is the bare id.
  EXPECT_EQ(with[0].description, "Use the default model (currently Opus 9 \u00b7 claude-opus-9)");
  EXPECT_EQ(with[1].description, "Opus 9 \u00b7 claude-opus-9");
  EXPECT_EQ(with[2].description, std::nullopt);  // fable: not in the table
  EXPECT_EQ(with[3].description, "claude-sonnet-9");
  // The suffix is ignored for the lookup, so opus[1m] is described like opus.
  EXPECT_EQ(claude::describe_model(table, "opus[1m]"), "Opus 9 \u00b7 claude-opus-9");
}

// The scan has to find the table among arbitrary bytes. The explicit length of 8 keeps the leading
// zero byte, at which a plain C string would end. The 3000 filler bytes put the second block well
// away from the first.
TEST(ClaudeScan, ReadsAliasesProvidersBestAndDisplayNames) {
  // Shaped as the program's bundled script writes its table; the second block has no
  // per_provider part and a best of its own that must not replace the first.
  const std::string bytes =
      std::string("\x00\xff junk ", 8) +
      R"(id:"claude-opus-9",family:"opus",display_name:"Claude Opus 9",)"
      R"(id:"claude-sonnet-9",family:"sonnet",display_name:"Claude Sonnet 9")"
      R"( x aliases:{opus:{default:"claude-opus-9",per_provider:{bedrock:"b-opus",vertex:"v-opus"}},)"
      R"(sonnet:{default:"claude-sonnet-9"}},best:"opus" )" +
      std::string(3000, 'z') + R"(aliases:{haiku:{default:"claude-haiku-9"}},best:"haiku")";
  auto table = claude::scan_model_table_bytes(bytes);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->best, "opus");
  // Aliases are gathered across blocks, so haiku from the second block joins the two from the
  // first, even though best stays with the first.
  EXPECT_EQ(table->aliases,
            (std::map<std::string, std::string>{
                {"opus", "claude-opus-9"}, {"sonnet", "claude-sonnet-9"}, {"haiku", "claude-haiku-9"}}));
  // Sonnet has no per_provider part and so adds no channel entry; its default is not copied to the
  // channels.
  EXPECT_EQ(table->channel_models, (std::map<std::pair<std::string, std::string>, std::string>{
                                       {{"opus", "bedrock"}, "b-opus"}, {{"opus", "vertex"}, "v-opus"}}));
  EXPECT_EQ(table->display_names.at("claude-sonnet-9"), "Claude Sonnet 9");
  // The alias entries lie within 2,048 bytes of their block's start.
  const std::string far = "aliases:{" + std::string(2100, ' ') + R"(opus:{default:"x"})";
  // The block is found, but its only alias starts after 2100 spaces, and a scan that reads no
  // alias gives no table.
  EXPECT_FALSE(claude::scan_model_table_bytes(far));
  EXPECT_FALSE(claude::scan_model_table_bytes("no table here"));
}

TEST(ClaudeScan, OneCacheEntryBySizeAndTime) {
  quilm::testing::TempDir dir;
  const stdfs::path file = dir / "claude";
  quilm::testing::write(file, R"(aliases:{opus:{default:"o1"}})");
  // The counter may already have moved through earlier scans in the same process, so the test
  // compares against its starting value instead of zero.
  const auto reads = claude::scan_reads_for_tests();
  auto first = claude::scan_program_model_table(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->aliases.at("opus"), "o1");
  // The repeated call must give the same table without another read, which the counter below
  // confirms.
  EXPECT_EQ(claude::scan_program_model_table(file), first);
  EXPECT_EQ(claude::scan_reads_for_tests(), reads + 1);
  // Another size is another file.
  quilm::testing::write(file, R"(aliases:{opus:{default:"o22"}})");
  // The new text is one byte longer, o22 instead of o1, so the cached entry no longer matches even
  // if both writes fall within the same clock tick.
  EXPECT_EQ(claude::scan_program_model_table(file)->aliases.at("opus"), "o22");
  EXPECT_EQ(claude::scan_reads_for_tests(), reads + 2);
  EXPECT_FALSE(claude::scan_program_model_table(dir / "missing"));
}

TEST(ClaudeRemote, OutputSplitAtTheSeparator) {
  const std::string sep = "=QUILM_SEP_x=";
  // The separator is echoed between the two files, so that one output can carry both. Errors from
  // cat are discarded, so a missing file leaves its part empty.
  const std::string script = claude::remote_script(sep);
  EXPECT_EQ(script,
            "d=\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}\"; cat \"$d/settings.json\" 2>/dev/null; echo "
            "\"=QUILM_SEP_x=\"; "
            "cat \"$d/settings.local.json\" 2>/dev/null");
  auto both = claude::remote_catalog_from_output(R"({"model":"opus"})"
                                                 "\n=QUILM_SEP_x=\n"
                                                 R"({"env":{"ANTHROPIC_DEFAULT_OPUS_MODEL":"O"}})",
                                                 sep);
  // The main part names opus and the local part overrides it with O, so this text needs both
  // halves read in the right order.
  EXPECT_EQ(both[0].description, "Use the default model (currently O)");
  EXPECT_EQ(both[1].name, "O");
  // Without the separator the whole output is taken as the main settings.
  auto no_separator = claude::remote_catalog_from_output(R"({"model":"m"})", sep);
  EXPECT_EQ(no_separator[0].description, "Use the default model (currently m)");
}

// ---- codex, kimi, grok ----

TEST(TomlModels, TopLevelStringByLineScan) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> expect;
  };
  // The scan goes line by line and stops at the first table header. A value counts only if it is
  // quoted, with nothing but blanks after it, so a trailing comment makes the line unusable. An
  // empty value does not end the search: the later model = "b" is still found.
  const std::vector<Case> cases = {
      {"double quotes", "model = \"gpt-9\"\n", "gpt-9"},
      {"single quotes, trimmed inside", "  model='  m  '  \n", "m"},
      {"a comment after the value", "model = \"gpt-9\" # mine\n", std::nullopt},
      {"unquoted", "model = gpt-9\n", std::nullopt},
      {"empty value passed over for a later line", "model = \"\"\nmodel = \"b\"\n", "b"},
      {"other keys", "models = \"x\"\nmodel_x = \"y\"\n", std::nullopt},
      {"a header first", "[profile]\nmodel = \"gpt-9\"\n", std::nullopt},
      {"before the first header only", "model = \"a\"\n[t]\nmodel = \"b\"\n", "a"},
      {"CRLF lines", "model = \"c\"\r\n", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toml_top_level_string(c.text, "model"), c.expect);
  }
}

TEST(TomlModels, CodexDebugModelsAndConfig) {
  // Only entries marked "list" are kept, so gpt-hidden and gpt-novis go. The first gpt-a wins over
  // its repeat, the empty slug is dropped, and a negative window leaves gpt-b without one.
  const char* listed = R"({"models":[
    {"slug":"gpt-a","display_name":"GPT A","context_window":272000,"visibility":"list"},
    {"slug":"gpt-hidden","visibility":"hide"},
    {"slug":"gpt-novis"},
    {"slug":"gpt-a","display_name":"second","visibility":"list"},
    {"slug":"","visibility":"list"},
    {"slug":"gpt-b","context_window":-1,"visibility":"list"}]})";
  auto parsed = codex::parse_debug_models(listed);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, (std::vector<EngineModel>{M("gpt-a", "codex", "GPT A", 272000), M("gpt-b", "codex")}));
  // Text that is not JSON, or a models value that is not an array, is an error and not an empty
  // list.
  EXPECT_FALSE(codex::parse_debug_models("not json"));
  EXPECT_FALSE(codex::parse_debug_models(R"({"models":{}})"));

  struct Case {
    const char* name;
    const char* config;
    std::vector<EngineModel> expect;
  };
  // The configured model moves to the front, or is inserted there trimmed if it is not listed. A
  // positive window then replaces the window of every entry: 400000 overrides the 272000 of gpt-a
  // and also fills in gpt-b.
  const std::vector<Case> cases = {
      {"a window of 0 is not applied",
       "model = \"gpt-b\"\nmodel_context_window = 0\n",
       {M("gpt-b", "codex"), M("gpt-a", "codex", "GPT A", 272000)}},
      {"a window is applied to every listed model",
       "model = \"gpt-a\"\nmodel_context_window = 400000\n",
       {M("gpt-a", "codex", "GPT A", 400000), M("gpt-b", "codex", std::nullopt, 400000)}},
      {"an unlisted model goes first without a name",
       "model = \" gpt-z \"\n",
       {M("gpt-z", "codex"), M("gpt-a", "codex", "GPT A", 272000), M("gpt-b", "codex")}},
      {"broken TOML is no model", "model = \n", {M("gpt-a", "codex", "GPT A", 272000), M("gpt-b", "codex")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex::combine(*parsed, codex::config_model_of(c.config)), c.expect);
  }
  // Without a listed model the configured one alone.
  EXPECT_EQ(codex::combine(fail(std::string("x")),
                           codex::config_model_of("model = \"m\"\nmodel_context_window = 9\n")),
            (std::vector<EngineModel>{M("m", "codex", std::nullopt, 9)}));
}

TEST(TomlModels, KimiProviderListAndConfigTable) {
  // Here models is an object keyed by id, and its order is kept, k2 before k1. An entry without a
  // provider gets kimi.
  EXPECT_EQ(
      kimi::parse_provider_list(
          R"({"models":{"k2":{"displayName":"K2","provider":"moon","maxContextSize":131072},"k1":{}}})"),
      (std::vector<EngineModel>{M("k2", "moon", "K2", 131072), M("k1", "kimi")}));
  // An array under models gives an empty list, as does text that is not JSON; this parser reports
  // no error.
  EXPECT_TRUE(kimi::parse_provider_list(R"({"models":[{"id":"k"}]})").empty());
  EXPECT_TRUE(kimi::parse_provider_list("nope").empty());

  const char* config = R"(default_model = "b-model"
[models.a-model]
display_name = "a-model"
max_context_size = -1
context_window = 5
[models.b-model]
model = "  B  "
provider = "moon"
context_window = 8000
[models.c-model]
display_name = 7
model = "C"
)";
  // The default model comes first. The name falls back from display_name to the trimmed model
  // value, so c-model is C because 7 is no string, and a-model has no name because it equals the
  // id. A negative max_context_size leaves no window, even with context_window = 5 beside it.
  EXPECT_EQ(kimi::config_models_of(config),
            (std::vector<EngineModel>{M("b-model", "moon", "B", 8000), M("a-model", "kimi"),
                                      M("c-model", "kimi", "C")}));
  // Only the id is taken from default_model; the name, provider and window in the b-model table
  // are not looked up.
  EXPECT_EQ(kimi::default_model_of(config), M("b-model", "kimi"));
}

TEST(TomlModels, GrokConfig) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<EngineModel> expect;
  };
  // Tables under model come out sorted by id, with the default in front if it is among them. The
  // top-level model string serves when there are no such tables.
  const std::vector<Case> cases = {
      {"the model string alone", "model = \"grok-9\"\n", {M("grok-9", "grok")}},
      {"a default the table lacks keeps the order by id",
       "[models]\ndefault = \"zzz\"\n[model.b]\nname = \"B\"\n[model.a]\ncontext_window = 100\n",
       {M("a", "grok", std::nullopt, 100), M("b", "grok", "B")}},
      {"the table's default first",
       "[models]\ndefault = \"b\"\n[model.b]\n[model.a]\nname = \"a\"\n",
       {M("b", "grok"), M("a", "grok")}},  // a name equal to its id is no name
      {"a default that is no string falls back on the model string",
       "model = \"m\"\n[models]\ndefault = 5\n",
       {M("m", "grok")}},
      {"broken", "[model\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grok_models_of(c.config), c.expect);
  }
}

// ---- pi, omp, opencode, agy ----

TEST(CliModels, PiModelsJsonAndConfiguredMerge) {
  auto listed = pi::parse_models_json(R"({"models":[
    {"provider":"anthropic","id":"claude-x","selector":"anthropic/claude-x@fast","name":"X","contextWindow":200000},
    {"id":"bare"},
    {"provider":"openai","id":"gpt-9"},
    {"provider":"openai","selector":"openai/gpt-9"},
    {"provider":"none"}]})");
  ASSERT_TRUE(listed);
  // The id is the selector if there is one, otherwise provider/id, or the bare id without a
  // provider. The last two openai entries therefore both become openai/gpt-9 and only one stays.
  // The entry with neither id nor selector is dropped.
  EXPECT_EQ(*listed, (std::vector<EngineModel>{M("anthropic/claude-x@fast", "anthropic", "X", 200000),
                                               M("bare", ""), M("openai/gpt-9", "openai")}));
  EXPECT_FALSE(pi::parse_models_json(R"({"data":[]})"));

  const auto configured = pi::configured_models_of(
      "pi",
      R"({"providers":{"openai":{"models":[{"id":" gpt-9 ","name":"mine"},{"id":"gpt-10","contextWindow":5}]},
                            "local":{"models":[{"id":""},{"id":"llama","name":"  "}]}}})");
  // Ids are trimmed and joined to the provider's key, so " gpt-9 " becomes openai/gpt-9. A blank
  // id drops the entry, while a blank name drops only the name.
  EXPECT_EQ(configured, (std::vector<EngineModel>{M("openai/gpt-9", "openai", "mine"),
                                                  M("openai/gpt-10", "openai", std::nullopt, 5),
                                                  M("local/llama", "local")}));
  // A configured model that is already listed adds no second entry; the others follow in their
  // configured order.
  EXPECT_EQ(ids_of(pi::merge_configured(*listed, configured)),
            (std::vector<std::string>{"anthropic/claude-x@fast", "bare", "openai/gpt-9", "openai/gpt-10",
                                      "local/llama"}));
  EXPECT_TRUE(pi::configured_models_of("pi", "   ").empty());
  EXPECT_TRUE(pi::configured_models_of("pi", "{").empty());
  EXPECT_TRUE(pi::configured_models_of("pi", R"({"providers":[]})").empty());
}

TEST(CliModels, PiListModelsTable) {
  const std::string table =
      "provider   model              context\n"
      "anthropic  claude-sonnet-4-5  200K\n"
      "\x1b[1mopenai\x1b[0m     \x1b[32mgpt-9\x1b[0m  1.5M\n"
      "local      llama              N/A\n"
      "neg        x                  -5K\n"
      "my.host    y                  1K\n"
      "anthropic  claude-sonnet-4-5  1K\n"
      "lonely\n";
  // The heading, the one-column row, the repeated model and the provider with a dot in it are left
  // out. Colour codes are stripped before the columns are read. An unreadable context such as N/A
  // or -5K costs only the window, not the model.
  EXPECT_EQ(pi::parse_list_models_table(table),
            (std::vector<EngineModel>{M("anthropic/claude-sonnet-4-5", "anthropic", std::nullopt, 200000),
                                      M("openai/gpt-9", "openai", std::nullopt, 1500000),
                                      M("local/llama", "local"), M("neg/x", "neg")}));
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expect;
  };
  // K and M multiply by 1000 and 1000000 in either case, so 1.5m is 1500000. Fractions are cut
  // off, 2.9 giving 2, and a number too large for the type stops at its maximum instead of
  // wrapping.
  for (const Case& c : std::vector<Case>{{"200K", 200000},
                                         {"1.5m", 1500000},
                                         {"42", 42},
                                         {"2.9", 2},
                                         {"N/A", std::nullopt},
                                         {"-5K", std::nullopt},
                                         {"K", std::nullopt},
                                         {"1e400", std::nullopt},
                                         {"99999999999999999999999M", UINT64_MAX}}) {
    EXPECT_EQ(pi::parse_context_column(c.text), c.expect) << c.text;
  }
}

TEST(CliModels, OpenCodeModels) {
  const auto models = opencode::parse_models(
      "\x1b[2m• anthropic/claude-opus-4-5  ready\x1b[0m\n"
      "  no model here\n"
      "• opencode/big-pickle ✓\n"
      "openai/gpt-5-mini\n"
      "openai/gpt-5-mini\n");
  // The preferred model moves to the front, but only its first occurrence: this parser keeps
  // repeats, so the second openai/gpt-5-mini stays last. Bullets, colours and words after the id
  // are ignored.
  EXPECT_EQ(ids_of(models), (std::vector<std::string>{"openai/gpt-5-mini", "anthropic/claude-opus-4-5",
                                                      "opencode/big-pickle", "openai/gpt-5-mini"}));
  EXPECT_EQ(models[0].name, "OpenAI/Gpt-5-Mini");
  EXPECT_EQ(models[2].name, "OpenCode/Big-Pickle");
  EXPECT_EQ(models[1].provider, "anthropic");
  const auto codex_first = opencode::parse_models("openai/gpt-5\nopenai/gpt-5.3-codex\nx/2024-01\n");
  // The codex model is preferred over the gpt-5 listed before it; the remaining models keep their
  // order.
  EXPECT_EQ(ids_of(codex_first),
            (std::vector<std::string>{"openai/gpt-5.3-codex", "openai/gpt-5", "x/2024-01"}));
  EXPECT_EQ(codex_first[0].name, "OpenAI/Gpt-5.3-Codex");
  EXPECT_EQ(codex_first[2].name, "x/2024-01");
  EXPECT_EQ(opencode::fixed_models().size(), 17u);
  EXPECT_EQ(opencode::fixed_models()[7], M("anthropic/claude-fable-5", "anthropic", "Claude Fable 5"));
}

TEST(CliModels, AgyModels) {
  // Each line is an id, a tab and a name. Lines without a tab or with a space in the id are
  // skipped, and the first gemini-x wins. A name equal to the id is dropped. The provider follows
  // from the start of the id, so O3-mini, with its capital, still belongs to openai.
  EXPECT_EQ(agy::parse_models("gemini-x\tGemini X\nno tab here\nO3-mini\tO3-mini\nbad id\tName\n"
                              "claude-y\tclaude-y\ngemini-x\tagain\n"),
            (std::vector<EngineModel>{M("gemini-x", "google", "Gemini X"), M("O3-mini", "openai"),
                                      M("claude-y", "anthropic")}));
  EXPECT_EQ(agy::fixed_models().size(), 8u);
  EXPECT_EQ(agy::fixed_models()[7].provider, "openai");
}

// ---- dsh, qoder, minimax, codebuddy ----

TEST(ProbeModels, DshCatalog) {
  const Json answer = json::parse(R"({
    "default": {"provider": " deepseek ", "model": "v4"},
    "groups": [
      {"id": "other", "models": [{"id": "m1", "default": true, "name": "m1", "description": " d "}, {"id": " "}]},
      {"models": [{"id": "x", "name": " X "}]},
      {"id": "deepseek", "models": [{"id": "v4", "description": ""}]}]})")
                          .value();
  // The catalogue default goes first and outranks the default flag on m1. Its provider is trimmed,
  // so " deepseek " matches the group deepseek. A group without an id is called unknown, blank ids
  // are dropped, and an empty description counts as none.
  EXPECT_EQ(dsh_catalog(answer),
            (std::vector<EngineModel>{M("deepseek/v4", "deepseek"),
                                      EngineModel{.id = "other/m1", .description = "d", .provider = "other"},
                                      M("unknown/x", "unknown", "X")}));
  // Without a catalogue default the first flagged model goes first.
  const Json flagged =
      json::parse(
          R"({"groups":[{"id":"g","models":[{"id":"a"},{"id":"b","default":true},{"id":"c","default":true}]}]})")
          .value();
  // Only the first flagged model moves; c is flagged too but keeps its place.
  EXPECT_EQ(ids_of(dsh_catalog(flagged)), (std::vector<std::string>{"g/b", "g/a", "g/c"}));
}

TEST(ProbeModels, QoderRepliesAndMiniMaxEntries) {
  const Json reply = json::parse(R"({"sessionId":"s","models":{"currentModelId":"b","availableModels":[
      {"modelId":"a","name":"A"},{"modelId":"b","name":"B"}]}})")
                         .value();
  // The current model b is moved ahead of a, and the engine name passed in becomes the provider.
  EXPECT_EQ(qoder_models("qoder-cn", reply),
            (std::vector<EngineModel>{M("b", "qoder-cn", "B"), M("a", "qoder-cn", "A")}));
  EXPECT_EQ(minimax::probe_model_entry("minimax/M3", "M3"), M("minimax/M3", "minimax", "M3"));
  // Without a slash there is no provider prefix to take, so the whole id serves as the provider.
  EXPECT_EQ(minimax::probe_model_entry("bare", std::nullopt), M("bare", "bare"));
}

TEST(ProbeModels, CodeBuddyHelpAndEntries) {
  const auto models = codebuddy::parse_help(
      "Usage: codebuddy [options]\n  --model <m>  Currently supported: (hy3 | default, custom:team/x1, "
      "glm-5.3, , hy3)\n");
  // Entries are split at both bars and commas. The word default, the empty entry and the repeated
  // hy3 are dropped, and the custom entry moves behind the built-in ones, though the text has it
  // before glm-5.3.
  EXPECT_EQ(ids_of(models), (std::vector<std::string>{"hy3", "glm-5.3", "custom:team/x1"}));
  EXPECT_EQ(models[2], M("custom:team/x1", "enterprise", "team/x1"));
  // The list must be closed by a bracket; a cut-off help text gives no models instead of a partial
  // list.
  EXPECT_TRUE(codebuddy::parse_help("Currently supported: (hy3").empty());
  EXPECT_TRUE(codebuddy::parse_help("nothing").empty());
  struct Case {
    const char* id;
    const char* name;
    const char* provider;
  };
  // Name and provider are derived from the id alone. The family is recognised without regard to
  // case and after a vendor prefix, so vendor/kimi-k3 belongs to kimi while its name keeps the
  // prefix. An id of no known family falls to codebuddy.
  for (const Case& c : std::vector<Case>{{"hy4-preview", "Hunyuan 4 Preview", "hunyuan"},
                                         {"GLM-5.3-FLASHX", "GLM-5.3-FLASHX", "chatglm"},
                                         {"vendor/kimi-k3", "vendor/Kimi K3", "kimi"},
                                         {"step-5-preview", "Step 5 Preview", "stepfun"},
                                         {"space-bunny", "Space Bunny", "codebuddy"},
                                         {"minimax-m2.7", "MiniMax M2.7", "minimax"}}) {
    EXPECT_EQ(codebuddy::model_entry(c.id), M(c.id, c.provider, std::string(c.name))) << c.id;
  }
  auto list = codebuddy::fixed_models();
  codebuddy::put_current_first(list, "glm-5.3");
  EXPECT_EQ(list.front().id, "glm-5.3");
  codebuddy::put_current_first(list, "deepseek-v4.1-flash");
  // The new front entry carries a derived name and provider, not just the id it was asked for.
  EXPECT_EQ(list.front(), M("deepseek-v4.1-flash", "deepseek", "DeepSeek V4.1 Flash"));
  EXPECT_EQ(list.size(), 5u);
}

class CodeBuddyFiles : public settings::testing::SettingsTest {};

TEST_F(CodeBuddyFiles, CurrentModelFromTheLocalFileThenTheMainOne) {
  const stdfs::path dir = home.path() / "cb";
  stdfs::create_directories(dir);
  env::set("CODEBUDDY_CONFIG_DIR", dir.string());
  EXPECT_EQ(codebuddy::current_model(), std::nullopt);
  quilm::testing::write(dir / "settings.local.json", R"({"model": "  "})");
  quilm::testing::write(dir / "settings.json", R"({"env": {"CODEBUDDY_MODEL": " hy3 "}})");
  // A blank model in the local file does not hide the main file, and the value found there is
  // trimmed.
  EXPECT_EQ(codebuddy::current_model(), "hy3");
  quilm::testing::write(dir / "settings.local.json",
                        R"({"env": {"CODEBUDDY_MODEL": "glm-5.3"}, "model": "kimi-k3"})");
  // Within one file model wins over the environment entry, the reverse of the rule for the Claude
  // settings.
  EXPECT_EQ(codebuddy::current_model(), "kimi-k3");
  quilm::testing::write(dir / "settings.local.json", "not json");
  // A local file that cannot be parsed is passed over, so the main file's model returns.
  EXPECT_EQ(codebuddy::current_model(), "hy3");
}

}  // namespace
}  // namespace quilm::models

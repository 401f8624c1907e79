// The settings record's JSON form: keys, order, defaults, strict reading.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/record.h"
#include "settings/settings.h"

namespace quilm::settings {
namespace {

// Every named key with the value it takes when absent, in the order the file lists them.
const std::vector<std::pair<std::string, Json>>& key_table() {
  static const std::vector<std::pair<std::string, Json>> t = {
      {"theme", "light"},
      {"contextLength", "1m"},
      {"norvAccount", nullptr},
      {"workspaceGroups", Json::array()},
      {"workspaceAliases", Json::object()},
      {"archivedWorkspaces", Json::array()},
      {"enabledBuiltinAgentIds", Json::array()},
      {"language", "zh"},
      {"defaultModels", Json::object()},
      {"customModels", Json::object()},
      {"defaultEfforts", Json::object()},
      {"ompOpenaiServiceTier", nullptr},
      {"codexServiceTier", nullptr},
      {"codexHome", nullptr},
      {"webAuthEnabled", false},
      {"webAuthKey", nullptr},
      {"webRelayUrl", nullptr},
      {"webRelayKey", nullptr},
      {"webRelayUnattended", nullptr},
      {"agentMemoryEnabled", true},
      {"agentMemoryAutoExtract", true},
      {"agentMemoryRecall", true},
      {"agentMemoryConsolidate", true},
      {"webAccessAutoStart", nullptr},
      {"webAccessPort", nullptr},
      {"webAccessToken", nullptr},
      {"analyticsEnabled", nullptr},
      {"sidebarThreadLimit", 5},
      {"fontFamily", ""},
      {"fontFile", ""},
      {"uiFontSize", 16},
      {"contentFontSize", 14},
      {"codeFontSize", 13},
      {"uiFontWeight", "standard"},
      {"codeFontFamily", ""},
      {"codeFontFile", ""},
      {"composerSendShortcut", "enter"},
      {"newSessionShortcut", "cmd+n"},
      {"interruptShortcut", nullptr},
      {"commandPaletteShortcut", "cmd+k"},
      {"sidebarSearchShortcut", "cmd+l"},
      {"chatSearchShortcut", "cmd+f"},
      {"closeTabShortcut", "cmd+w"},
      {"toggleTerminalShortcut", "cmd+j"},
      {"toggleSidebarShortcut", "cmd+b"},
      {"toggleSidePanelShortcut", "cmd+shift+e"},
      {"saveFileShortcut", "cmd+s"},
      {"openSettingsShortcut", "cmd+,"},
      {"increaseUiScaleShortcut", "cmd+="},
      {"decreaseUiScaleShortcut", "cmd+-"},
      {"resetUiScaleShortcut", "cmd+0"},
      {"thinkingAutoCollapse", nullptr},
      {"notificationsEnabled", nullptr},
      {"notifyOnCompletion", nullptr},
      {"notifyOnQuestion", nullptr},
      {"notifyOnInterrupted", nullptr},
      {"notifyOnError", nullptr},
      {"notifyWhenUnfocusedOnly", nullptr},
      {"chatWideLayout", nullptr},
      {"fileTreeHideIgnored", nullptr},
      {"betaFeatures", Json::object()},
      {"mcpLaunchModes", Json::object()},
      {"terminalShellPath", nullptr},
      {"dshHost", nullptr},
      {"dshPort", nullptr},
      {"dshAutoStart", nullptr},
      {"systemProxyEnabled", false},
      {"systemProxyUrl", nullptr},
      {"petEnabled", false},
      {"petId", ""},
      {"petScale", 1.0},
      {"petPosition", nullptr},
  };
  return t;
}

TEST(SettingsRecord, EmptyObjectGivesEveryKeyItsDefaultInOrder) {
  ASSERT_EQ(key_table().size(), 72u);
  auto s = app_settings_from_text("{}");
  ASSERT_TRUE(s) << s.error();
  Json j = to_json(*s);
  ASSERT_EQ(j.size(), 72u);
  size_t i = 0;
  for (const auto& [k, v] : j.items()) {
    ASSERT_EQ(k, key_table()[i].first) << "position " << i;
    EXPECT_EQ(v, key_table()[i].second) << k;
    ++i;
  }
  // The record of a missing file differs in one key only.
  Json d = to_json(AppSettings::default_record());
  EXPECT_EQ(d["defaultEfforts"].size(), 13u);
  EXPECT_EQ(d["defaultEfforts"]["qoder-cn"], "medium");
  d["defaultEfforts"] = Json::object();
  EXPECT_EQ(d, j);
}

TEST(SettingsRecord, PrettyFileFormIsTwoSpaceIndentedFromThemeToPetPosition) {
  AppSettings s;
  s.extra["zzUnknown"] = 1;
  const std::string text = json::write_pretty(s);
  EXPECT_TRUE(text.starts_with("{\n  \"theme\": \"light\",\n  \"contextLength\": \"1m\",\n")) << text;
  EXPECT_NE(text.find("\n  \"petScale\": 1.0,\n  \"petPosition\": null,\n  \"zzUnknown\": 1\n}"),
            std::string::npos)
      << text;
}

TEST(SettingsRecord, ValuesReadAsTheirKeysSay) {
  struct Case {
    const char* text;
    const char* key;
    Json want;
  };
  const Case cases[] = {
      {R"({"newSessionShortcut": null})", "newSessionShortcut", nullptr},
      {R"({"newSessionShortcut": "ctrl+t"})", "newSessionShortcut", "ctrl+t"},
      {R"({"interruptShortcut": "esc"})", "interruptShortcut", "esc"},
      {R"({"codexHome": null})", "codexHome", nullptr},
      {R"({"webAccessPort": null})", "webAccessPort", nullptr},
      {R"({"webAccessPort": 65535})", "webAccessPort", 65535},
      {R"({"uiFontSize": 4294967295})", "uiFontSize", 4294967295u},
      {R"({"petScale": 2})", "petScale", 2.0},
      {R"({"petPosition": [10.5, 20]})", "petPosition", Json({{"x", 10.5}, {"y", 20.0}})},
      {R"({"petPosition": {"y": 2, "x": 1, "z": 3}})", "petPosition", Json({{"x", 1.0}, {"y", 2.0}})},
      {R"({"workspaceGroups": [["g1", "Group"]]})", "workspaceGroups",
       Json::array({{{"id", "g1"}, {"name", "Group"}, {"sortOrder", nullptr}, {"copiesFolder", nullptr}}})},
      {R"({"workspaceGroups": [{"id": "g", "name": "n", "sortOrder": -3, "extra": 1}]})", "workspaceGroups",
       Json::array({{{"id", "g"}, {"name", "n"}, {"sortOrder", -3}, {"copiesFolder", nullptr}}})},
      {R"({"betaFeatures": {"a": true}})", "betaFeatures", Json({{"a", true}})},
      {R"({"customModels": {"claude": ["m1", "m2"]}})", "customModels", Json({{"claude", {"m1", "m2"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = app_settings_from_text(c.text);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(to_json(*s)[c.key], c.want);
  }
}

TEST(SettingsRecord, BadValuesMakeTheWholeRecordUnreadable) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"theme": "dark", "theme": "light"})", "duplicate field `theme` at line 1 column 25"},
      {R"({"theme": null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"uiFontSize": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {R"({"uiFontSize": 16.5})", "invalid type: floating point `16.5`, expected u32 at line 1 column 19"},
      {R"({"uiFontSize": 16.0})", "invalid type: floating point `16.0`, expected u32 at line 1 column 19"},
      {R"({"uiFontSize": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {R"({"webAccessPort": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"webAuthEnabled": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {R"({"archivedWorkspaces": "a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 26"},
      {R"({"workspaceGroups": [{"id": "g"}]})", "missing field `name` at line 1 column 32"},
      {R"({"workspaceGroups": [["g"]]})",
       "invalid length 1, expected struct WorkspaceGroup with 4 elements at line 1 column 26"},
      {R"({"petPosition": [1]})",
       "invalid length 1, expected struct PetPosition with 2 elements at line 1 column 19"},
      {R"({"petPosition": {"x": null, "y": 1}})", "invalid type: null, expected f64 at line 1 column 26"},
      {R"({"petPosition": {"x": 1}})", "missing field `y` at line 1 column 24"},
      {"[]", "invalid type: sequence, expected struct AppSettings at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = app_settings_from_text(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(SettingsRecord, UnknownKeysAreKeptAndWrittenLast) {
  auto s = app_settings_from_text(
      R"({"zeta": {"deep": [1, 2]}, "theme": "dark", "claudeBin": "/usr/bin/env", "alpha": null})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->theme, "dark");
  Json j = to_json(*s);
  std::vector<std::string> tail;
  size_t i = 0;
  for (const auto& [k, v] : j.items())
    if (i++ >= 72) tail.push_back(k);
  EXPECT_EQ(tail, (std::vector<std::string>{"zeta", "claudeBin", "alpha"}));
  EXPECT_EQ(j["zeta"], Json({{"deep", {1, 2}}}));
  // Reading the written text gives the same record.
  auto again = app_settings_from_text(json::write_pretty(*s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *s);
}

TEST(SettingsRecord, FromParsedValueRefusesAnArray) {
  auto r = app_settings_from_json(Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: sequence, expected struct AppSettings");
  auto ok = app_settings_from_json(Json{{"theme", "dark"}, {"x", 1}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->extra, Json({{"x", 1}}));
}

TEST(AccountRecords, ReadingRules) {
  const Json six = {{"token", "t"},    {"userId", 7},  {"phone", "p"},
                    {"nickname", "n"}, {"balance", 3}, {"loginAt", "l"}};
  auto a = json::read_value<NorvAccount>(six);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->keys.empty());
  EXPECT_EQ(a->selectedKey, 0u);
  EXPECT_EQ(a->apiKey, "");
  EXPECT_EQ(a->balance, 3.0);
  EXPECT_FALSE(a->tenantName || a->tenantBalance || a->keyError);
  // keyError is left out of the written form when there is none.
  EXPECT_FALSE(json::to_value(*a).contains("keyError"));

  struct Case {
    Json value;
    const char* error;  // "": reads
  };
  auto with = [&](const char* k, Json v) {
    Json j = six;
    j[k] = std::move(v);
    return j;
  };
  const Case cases[] = {
      {with("userId", 1.0), "invalid type: floating point `1.0`, expected i64"},
      {with("keys", nullptr), "invalid type: null, expected a sequence"},
      {with("selectedKey", nullptr), "invalid type: null, expected u64"},
      {with("apiKey", nullptr), "invalid type: null, expected a string"},
      {with("apiKeyPrefix", nullptr), "invalid type: null, expected a string"},
      {with("keyError", nullptr), ""},
      {with("keys", Json::array({{{"name", "k"}, {"key", "sk"}}})), "missing field `prefix`"},
      {Json::array({"t", 1, "p", "n", 1.5, nullptr, nullptr, Json::array(), 0, "", "", nullptr}),
       "invalid length 12, expected struct NorvAccount with 13 elements"},
      {Json::array({"t", 1, "p", "n", 1.5, nullptr, nullptr, Json::array(), 0, "", "", nullptr, "l"}), ""},
      {"x", "invalid type: string \"x\", expected struct NorvAccount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = json::read_value<NorvAccount>(c.value);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SettingsRecord, ContextLengthTokens) {
  const std::pair<const char*, uint64_t> cases[] = {{"200k", 200000}, {" 400K ", 400000}, {"600k", 600000},
                                                    {"800k", 800000}, {"1m", 1000000},    {"2m", 1000000},
                                                    {"", 1000000},    {"200", 1000000}};
  for (auto [text, want] : cases) EXPECT_EQ(context_length_tokens(text), want) << text;
}

TEST(SettingsRecord, HostAppVersion) { EXPECT_EQ(host_app_version(), "1.3.23"); }

}  // namespace
}  // namespace quilm::settings

// The argument records of remote invocations, against a transcription typed from the record tables
// (tests/data/web/records.json: each record's name, element-count text, keys in order with kind and
// presence, and the commands that read it). The cases are generated from the transcription, so each
// record is checked as a remote client meets it: through `RemoteRecord::read` only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatch/table.h"
#include "core/record.h"
#include "web/dispatch/records.h"

namespace quilm::web::dispatch {
namespace {

struct Key {
  std::string key;
  std::string kind;      // "text", "boolean", "16-bit unsigned", "list of text", "record BotCreate", ...
  std::string presence;  // "required", "optional", "defaulted"
  Json default_value;    // defaulted keys only
};

struct Transcribed {
  std::string name;
  std::string count_text;
  std::vector<Key> keys;
  std::vector<std::string> commands;
};

struct Transcription {
  std::vector<Transcribed> records;
  std::vector<std::string> no_record;
};

const Transcription& transcription() {
  static const Transcription t = [] {
    std::ifstream in(std::string(std::getenv("QUILM_TEST_DATA")) + "/web/records.json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = json::parse(text.str());
    EXPECT_TRUE(doc.has_value()) << doc.error();
    Transcription out;
    if (!doc) return out;
    for (const Json& r : (*doc)["records"]) {
      Transcribed rec{r["name"], r["count_text"], {}, r["commands"].get<std::vector<std::string>>()};
      for (const Json& k : r["keys"])
        rec.keys.push_back(
            {k["key"], k["kind"], k["presence"], k.contains("default") ? k["default"] : Json()});
      out.records.push_back(std::move(rec));
    }
    out.no_record = (*doc)["no_record"].get<std::vector<std::string>>();
    return out;
  }();
  return t;
}

const RemoteRecord* record_named(std::string_view name) {
  for (const RemoteRecord* r : all_records())
    if (r->name == name) return r;
  return nullptr;
}

Result<Json> read(const Transcribed& t, Json args) {
  const RemoteRecord* r = record_named(t.name);
  if (r == nullptr) return fail("no record " + t.name);
  return r->read(std::move(args));
}

// "record X" -> "X", "list of X" -> "X".
std::string nested_name(const std::string& kind) {
  for (std::string_view prefix : {"record ", "list of "})
    if (kind.starts_with(prefix)) return kind.substr(prefix.size());
  return "";
}

bool is_list(const std::string& kind) { return kind.starts_with("list of "); }

// A value that the nested record's own reader accepts.
Json nested_sample(const std::string& name) {
  if (name == "PromptUpdates") return json::to_value(prompts::PromptUpdates{.name = "renamed"});
  if (name == "BotCreate") return json::to_value(bots::BotCreate{.name = "helper"});
  if (name == "BotPatch") return json::to_value(bots::BotPatch{.title = "new title"});
  if (name == "SessionMeta")
    return json::to_value(
        history::SessionMeta{.engine = "claude", .session_id = "s1", .workspace_path = "/w"});
  if (name == "ForkAnchor") return json::to_value(history::ForkAnchor{.user_text_sha256 = "ab12"});
  if (name == "QueryRequest")
    return json::to_value(usage_stats::QueryRequest{.from = "2026-01-01", .to = "2026-01-31"});
  if (name == "AppSettings") return settings::to_json(settings::AppSettings::default_record());
  if (name == "PromptContribution")
    return json::to_value(
        engine::PromptContribution{.id = "c1", .content = "be brief", .visibility = "internal"});
  if (name == "GitTreeLevel") return json::to_value(git::GitTreeLevel{.path = "src", .files = {"a.cpp"}});
  if (name == "OfficialConfigDraft")
    return json::to_value(official_config::OfficialConfigDraft{.path = "p", .content = "{}"});
  ADD_FAILURE() << "no sample for the nested record " << name;
  return Json();
}

// A valid value of the key's kind that differs from any default.
Json sample(const Key& k) {
  if (k.kind == "text") return "v-" + k.key;
  if (k.kind == "boolean") return true;
  if (k.kind == "16-bit unsigned") return 80;
  if (k.kind == "32-bit unsigned") return 7;
  if (k.kind == "count") return 9;
  if (k.kind == "64-bit signed") return -3;
  if (k.kind == "list of text") return Json::array({"a", "b"});
  if (k.kind == "JSON value") return Json::parse(R"({"any":[1,null]})");
  if (is_list(k.kind)) return Json::array({nested_sample(nested_name(k.kind))});
  if (k.kind.starts_with("record ")) return nested_sample(nested_name(k.kind));
  ADD_FAILURE() << "unknown kind " << k.kind;
  return Json();
}

// How reading errors name the key's kind.
std::string type_text(const Key& k) {
  if (k.kind == "text") return "a string";
  if (k.kind == "boolean") return "a boolean";
  if (k.kind == "16-bit unsigned") return "u16";
  if (k.kind == "32-bit unsigned") return "u32";
  if (k.kind == "count") return "u64";
  if (k.kind == "64-bit signed") return "i64";
  if (is_list(k.kind)) return "a sequence";
  if (k.kind.starts_with("record ")) return "struct " + nested_name(k.kind);
  return "";
}

// Values of the wrong kind for a key and the error each gives.
std::vector<std::pair<Json, std::string>> wrong_kinds(const Key& k) {
  std::vector<std::pair<Json, std::string>> out;
  const std::string t = type_text(k);
  if (k.kind == "text") {
    out.push_back({5, "invalid type: integer `5`, expected a string"});
    out.push_back({Json::array(), "invalid type: sequence, expected a string"});
  } else if (k.kind == "boolean") {
    out.push_back({"true", "invalid type: string \"true\", expected a boolean"});
    out.push_back({1, "invalid type: integer `1`, expected a boolean"});
  } else if (k.kind == "16-bit unsigned") {
    out.push_back({70000, "invalid value: integer `70000`, expected u16"});
    out.push_back({-1, "invalid value: integer `-1`, expected u16"});
    out.push_back({80.0, "invalid type: floating point `80.0`, expected u16"});
    out.push_back({"80", "invalid type: string \"80\", expected u16"});
  } else if (k.kind == "32-bit unsigned") {
    out.push_back({std::uint64_t{4294967296}, "invalid value: integer `4294967296`, expected u32"});
    out.push_back({-1, "invalid value: integer `-1`, expected u32"});
    out.push_back({1.5, "invalid type: floating point `1.5`, expected u32"});
  } else if (k.kind == "count") {
    out.push_back({-1, "invalid value: integer `-1`, expected u64"});
    out.push_back({3.0, "invalid type: floating point `3.0`, expected u64"});
  } else if (k.kind == "64-bit signed") {
    out.push_back(
        {std::uint64_t{9223372036854775808u}, "invalid value: integer `9223372036854775808`, expected i64"});
    out.push_back({"1", "invalid type: string \"1\", expected i64"});
  } else if (k.kind == "list of text") {
    out.push_back({"a", "invalid type: string \"a\", expected a sequence"});
    out.push_back({Json::array({"a", 1}), "invalid type: integer `1`, expected a string"});
  } else if (is_list(k.kind)) {
    out.push_back({Json::object(), "invalid type: map, expected a sequence"});
    out.push_back({Json::array({5}), "invalid type: integer `5`, expected struct " + nested_name(k.kind)});
  } else if (k.kind == "record AppSettings") {
    out.push_back({Json::array(), "invalid type: sequence, expected struct AppSettings"});
    out.push_back({"s", "invalid type: string \"s\", expected struct AppSettings"});
  } else if (k.kind.starts_with("record ")) {
    out.push_back({5, "invalid type: integer `5`, expected " + t});
    out.push_back({false, "invalid type: boolean `false`, expected " + t});
  }
  // Null is a value like any other for a required key and for a default that is a value; it is no
  // value for an optional key or a default of no value. A JSON value takes it as it is.
  bool null_is_no_value = k.presence == "optional" ||
                          (k.presence == "defaulted" && k.default_value.is_null()) || k.kind == "JSON value";
  if (!null_is_no_value) out.push_back({nullptr, "invalid type: null, expected " + t});
  return out;
}

Json full_object(const Transcribed& t) {
  Json o = Json::object();
  for (const Key& k : t.keys) o[k.key] = sample(k);
  return o;
}

Json full_array(const Transcribed& t) {
  Json a = Json::array();
  for (const Key& k : t.keys) a.push_back(sample(k));
  return a;
}

// What the line gets when `sent` (an object) read: the object as sent, then every defaulted key it
// lacks with its default, in declared order.
Json with_defaults(const Transcribed& t, Json sent) {
  for (const Key& k : t.keys)
    if (k.presence == "defaulted" && !sent.contains(k.key)) sent[k.key] = k.default_value;
  return sent;
}

TEST(RemoteRecords, TheTranscriptionTheRecordsAndTheTableAgree) {
  const Transcription& tr = transcription();
  ASSERT_EQ(tr.records.size(), 85u) << "the transcription lost records";
  ASSERT_EQ(tr.no_record.size(), 24u);

  std::set<std::string> built, transcribed;
  for (const RemoteRecord* r : all_records()) {
    EXPECT_TRUE(built.emplace(r->name).second) << "listed twice: " << r->name;
    EXPECT_NE(r->read, nullptr) << r->name;
  }
  std::map<std::string, std::string> record_of;  // command -> record
  for (const Transcribed& t : tr.records) {
    transcribed.insert(t.name);
    for (const std::string& c : t.commands) EXPECT_TRUE(record_of.emplace(c, t.name).second) << c;
  }
  EXPECT_EQ(built, transcribed);
  EXPECT_EQ(record_of.size(), 125u);

  // Every web line names the transcribed record, the 24 name none, desktop lines none.
  const std::set<std::string> no_record(tr.no_record.begin(), tr.no_record.end());
  int web_rows = 0;
  for (const app::dispatch::Entry& e : app::dispatch::commands()) {
    const std::string name(e.name);
    SCOPED_TRACE(name);
    if (e.reach != app::dispatch::Reach::web) {
      EXPECT_EQ(e.record, nullptr);
      EXPECT_FALSE(record_of.contains(name) || no_record.contains(name));
      continue;
    }
    ++web_rows;
    if (auto it = record_of.find(name); it != record_of.end()) {
      ASSERT_NE(e.record, nullptr);
      EXPECT_EQ(e.record->name, it->second);
      EXPECT_EQ(e.record, record_named(it->second)) << "the line must name the listed object";
    } else {
      EXPECT_TRUE(no_record.contains(name)) << "a web line that is in neither list";
      EXPECT_EQ(e.record, nullptr);
    }
  }
  EXPECT_EQ(web_rows, 149);
}

// How the command table names the kind of an argument it reads.
std::string line_kind(const Key& k) {
  if (k.kind == "16-bit unsigned") return "u16";
  if (k.kind == "32-bit unsigned") return "u32";
  if (k.kind == "count") return "u64";
  if (k.kind == "64-bit signed") return "integer";
  if (k.kind == "record AppSettings") return "value";
  if (k.kind.starts_with("record ")) return nested_name(k.kind);
  return k.kind;
}

// What passes the record must be what the line reads: every argument the line reads is a key of the
// record, of the same kind, and one the line needs is one the record needs too (or fills with its
// default). Otherwise a call the record let through would fail in the line with a desktop's error.
TEST(RemoteRecords, EveryArgumentALineReadsIsAKeyOfItsRecord) {
  std::map<std::string, const Transcribed*> record_of;
  for (const Transcribed& t : transcription().records)
    for (const std::string& c : t.commands) record_of[c] = &t;
  // The one line that needs a key its record leaves open: the remote dispatcher gives it false.
  const std::set<std::pair<std::string, std::string>> filled_by_the_dispatcher = {
      {"list_file_index", "includeIgnored"}};
  int checked = 0;
  for (const app::dispatch::Entry& e : app::dispatch::commands()) {
    auto it = record_of.find(std::string(e.name));
    if (it == record_of.end()) continue;
    const Transcribed& t = *it->second;
    for (const app::dispatch::ArgInfo& a : e.body.args) {
      const std::string kind = a.kind();
      if (kind == "injected") continue;
      SCOPED_TRACE(std::string(e.name) + "." + std::string(a.key));
      auto k = std::find_if(t.keys.begin(), t.keys.end(), [&](const Key& x) { return x.key == a.key; });
      ASSERT_NE(k, t.keys.end()) << "the line reads a key that " << t.name << " does not have";
      EXPECT_EQ(kind, line_kind(*k));
      if (!a.optional && k->presence == "optional")
        ADD_FAILURE() << "the line needs a key the record leaves optional";
      if (!a.optional && k->presence == "defaulted" && k->default_value.is_null() &&
          !filled_by_the_dispatcher.contains({std::string(e.name), std::string(a.key)}))
        ADD_FAILURE() << "the line needs a key whose default is no value";
      ++checked;
    }
  }
  EXPECT_GT(checked, 200);
}

TEST(RemoteRecords, FullObjectAndFullArrayGiveTheSameObjectInDeclaredOrder) {
  for (const Transcribed& t : transcription().records) {
    SCOPED_TRACE(t.name);
    const Json object = full_object(t);
    auto from_object = read(t, object);
    ASSERT_TRUE(from_object.has_value()) << from_object.error();
    EXPECT_EQ(json::dump(*from_object), json::dump(object)) << "an object goes to the line as sent";

    auto from_array = read(t, full_array(t));
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    // dump compares the key order too: the array's elements are the keys in declared order.
    EXPECT_EQ(json::dump(*from_array), json::dump(object));
  }
}

TEST(RemoteRecords, AValueThatIsNoObjectOrArrayIsRefusedNamingTheRecord) {
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "null"},     {true, "boolean `true`"},
      {7, "integer `7`"},    {2.5, "floating point `2.5`"},
      {"s", "string \"s\""}, {"a\"b\n", "string \"a\\\"b\\n\""},  // quotes and control characters escaped
  };
  for (const Transcribed& t : transcription().records) {
    SCOPED_TRACE(t.name);
    for (const auto& [value, met] : cases) {
      auto r = read(t, value);
      ASSERT_FALSE(r.has_value()) << json::dump(value);
      EXPECT_EQ(r.error(), "invalid type: " + met + ", expected struct " + t.name);
    }
  }
}

TEST(RemoteRecords, EachKeyLeftOutOfTheObject) {
  for (const Transcribed& t : transcription().records) {
    for (const Key& k : t.keys) {
      SCOPED_TRACE(t.name + "." + k.key + " (" + k.presence + ")");
      Json sent = full_object(t);
      sent.erase(k.key);
      auto r = read(t, sent);
      if (k.presence == "required") {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "missing field `" + k.key + "`");
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error();
      // An optional key stays absent (the line takes that as no value); a defaulted one is added
      // with its default, so that a line reading it as required gets what the record got.
      EXPECT_EQ(json::dump(*r), json::dump(with_defaults(t, sent)));
      EXPECT_EQ(r->contains(k.key), k.presence == "defaulted");
    }
  }
}

TEST(RemoteRecords, EachKeyGivenAValueOfTheWrongKind) {
  for (const Transcribed& t : transcription().records) {
    for (const Key& k : t.keys) {
      SCOPED_TRACE(t.name + "." + k.key);
      for (const auto& [value, error] : wrong_kinds(k)) {
        Json sent = full_object(t);
        sent[k.key] = value;
        auto r = read(t, sent);
        ASSERT_FALSE(r.has_value()) << json::dump(value);
        EXPECT_EQ(r.error(), error);
        // The array form reports the same.
        Json elems = full_array(t);
        for (std::size_t i = 0; i < t.keys.size(); ++i)
          if (t.keys[i].key == k.key) elems[i] = value;
        auto ra = read(t, elems);
        ASSERT_FALSE(ra.has_value()) << json::dump(value);
        EXPECT_EQ(ra.error(), error);
      }
      if (k.kind != "JSON value" &&
          (k.presence == "optional" || (k.presence == "defaulted" && k.default_value.is_null()))) {
        // Null reads as no value and reaches the line as sent.
        Json sent = full_object(t);
        sent[k.key] = nullptr;
        auto r = read(t, sent);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(json::dump(*r), json::dump(sent));
      }
    }
  }
}

TEST(RemoteRecords, TheArrayCutAtEveryLength) {
  for (const Transcribed& t : transcription().records) {
    const Json all = full_array(t);
    for (std::size_t len = 0; len < t.keys.size(); ++len) {
      SCOPED_TRACE(t.name + " with " + std::to_string(len) + " elements");
      Json elems = Json::array();
      Json sent = Json::object();
      for (std::size_t i = 0; i < len; ++i) {
        elems.push_back(all[i]);
        sent[t.keys[i].key] = all[i];
      }
      // Only defaulted keys may be left off; the first other key past the end fails at its place.
      std::optional<std::size_t> fails_at;
      for (std::size_t i = len; i < t.keys.size() && !fails_at; ++i)
        if (t.keys[i].presence != "defaulted") fails_at = i;
      auto r = read(t, elems);
      if (fails_at) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "invalid length " + std::to_string(*fails_at) + ", expected " + t.count_text);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(json::dump(*r), json::dump(with_defaults(t, sent)));
      }
    }
  }
}

TEST(RemoteRecords, OneElementMoreThanTheKeys) {
  for (const Transcribed& t : transcription().records) {
    SCOPED_TRACE(t.name);
    Json elems = full_array(t);
    elems.push_back("extra");
    auto r = read(t, elems);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid length " + std::to_string(t.keys.size() + 1) + ", expected fewer elements in array");
  }
}

// The cases a front end is likely to hit, with their exact texts.
TEST(RemoteRecords, CasesWithTheirExactTexts) {
  struct Case {
    const RemoteRecord& record;
    std::string args;                    // JSON text (a repeated key keeps its last value)
    std::optional<std::string> error;    // none: reads
    std::optional<std::string> gives{};  // what the line gets, when it reads
  };
  const Case cases[] = {
      {kPathArgs, R"({"path":"p","extra":[1,{"x":2}]})", std::nullopt, R"({"path":"p","extra":[1,{"x":2}]})"},
      {kPathArgs, R"({"Path":"p"})", "missing field `path`"},
      {kPathArgs, R"({"path":"p","kind":5})", "invalid type: integer `5`, expected a string"},
      {kPathArgs, R"({"kind":5})", "invalid type: integer `5`, expected a string"},  // before the absent path
      {kPathArgs, R"({"path":"a","path":"b"})", std::nullopt, R"({"path":"b"})"},
      {kPathArgs, R"(["p"])", "invalid length 1, expected struct PathArgs with 4 elements"},
      {kPathArgs, R"(["p",null,null,null])", std::nullopt,
       R"({"path":"p","meta":null,"kind":null,"parentId":null})"},
      {kGitDiffArgs, "null", "invalid type: null, expected struct GitDiffArgs"},
      {kGitDiffArgs, R"(["r","f"])", "invalid length 2, expected struct GitDiffArgs with 3 elements"},
      {kGitDiffArgs, R"(["r","f",true,1])", "invalid length 4, expected fewer elements in array"},
      {kGitDiffArgs, R"(["r","f",true])", std::nullopt, R"({"path":"r","file":"f","staged":true})"},
      {kGitDiffArgs, R"({"path":"r","file":"f"})", "missing field `staged`"},
      {kFetchProviderModelsArgs, R"(["u"])", std::nullopt, R"({"baseUrl":"u","apiKey":""})"},
      {kFetchProviderModelsArgs, R"({"baseUrl":"u"})", std::nullopt, R"({"baseUrl":"u","apiKey":""})"},
      {kFetchProviderModelsArgs, R"({"baseUrl":"u","apiKey":null})", "invalid type: null, expected a string"},
      {kSearchMessagesArgs, R"(["q"])",
       "invalid length 1, expected struct SearchMessagesArgs with 3 elements"},
      {kTerminalResizeArgs, R"({"id":"t","cols":80,"rows":70000})",
       "invalid value: integer `70000`, expected u16"},
      {kTerminalResizeArgs, R"({"id":"t","cols":-1,"rows":24})", "invalid value: integer `-1`, expected u16"},
      {kTerminalResizeArgs, R"({"id":"t","cols":80.0,"rows":24})",
       "invalid type: floating point `80.0`, expected u16"},
      {kTerminalResizeArgs, R"({"id":"t","cols":"80","rows":24})",
       "invalid type: string \"80\", expected u16"},
      {kTerminalResizeArgs, R"({"id":"t","cols":80})", "missing field `rows`"},
      {kTerminalOpenArgs, R"({"id":"t","cwd":"/"})", "missing field `cols`"},
      {kLoadSessionPageArgs, R"({"engine":"claude","sessionId":"s","limit":null})", std::nullopt,
       R"({"engine":"claude","sessionId":"s","limit":null,"beforeSeq":null,"forceReload":null})"},
      {kLoadSessionPageArgs, R"(["claude","s"])", std::nullopt,
       R"({"engine":"claude","sessionId":"s","limit":null,"beforeSeq":null,"forceReload":null})"},
      {kLoadRemoteSessionPageArgs, R"(["/w","claude","s","/r"])",
       "invalid length 4, expected struct LoadRemoteSessionPageArgs with 7 elements"},
      {kOpenWorkspaceArgs, R"({"path":"/w"})", std::nullopt, R"({"path":"/w","args":[]})"},
      {kOpenWorkspaceArgs, R"({"path":"/w","args":null})", "invalid type: null, expected a sequence"},
      {kPluginAddWorkspaceArgs, R"({"pluginId":"p","path":"/w","meta":null})", std::nullopt,
       R"({"pluginId":"p","path":"/w","meta":null})"},
      {kPluginStorageSetArgs, R"({"id":"p","key":"k","value":null})", std::nullopt,
       R"({"id":"p","key":"k","value":null})"},
      {kPluginStorageSetArgs, R"({"id":"p","key":"k"})", "missing field `value`"},
      {kMemoryListArgs, "{}", std::nullopt, "{}"},
      {kMemoryListArgs, R"({"botId":null})", std::nullopt, R"({"botId":null})"},
      {kDeleteRemoteSessionArgs, R"({"engine":"claude","sessionId":"s"})", "missing field `workspacePath`"},
      {kSessionFileArgs, R"({"engine":"claude","sessionId":"s"})", std::nullopt,
       R"({"engine":"claude","sessionId":"s"})"},
      {kUpdateSettingsArgs, R"({"settings":[]})", "invalid type: sequence, expected struct AppSettings"},
      // A nested record's failure names its own key, with no path to it.
      {kBotCreateArgs, R"({"input":{}})", "missing field `name`"},
      {kBotCreateArgs, R"([["helper"]])", "invalid length 1, expected struct BotCreate with 9 elements"},
      {kGitTreeArgs, R"({"levels":[{"path":"."}]})", "missing field `files`"},
      // Twelve elements of send_message read (the two trailing defaulted keys left off), five do not.
      {kSendMessageArgs, R"([null,"claude","/w",null,"hi",[],null,null,null,null,null,null])", std::nullopt,
       R"({"runId":null,"engine":"claude","workspacePath":"/w","sessionId":null,"prompt":"hi","promptContributions":[],)"
       R"("nativeCompact":null,"imagePaths":null,"model":null,"effort":null,"permission":null,"providerId":null,)"
       R"("computerUse":null,"memoryBot":null})"},
      {kSendMessageArgs, R"([null,"claude","/w",null,"hi"])",
       "invalid length 7, expected struct SendMessageArgs with 14 elements"},
      {kSendMessageArgs, R"({"engine":"claude","workspacePath":"/w","prompt":"hi"})", std::nullopt,
       R"({"engine":"claude","workspacePath":"/w","prompt":"hi","promptContributions":[],"nativeCompact":null,)"
       R"("computerUse":null,"memoryBot":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record.name) + " " + c.args);
    auto args = json::parse(c.args);
    ASSERT_TRUE(args.has_value()) << args.error();
    auto r = c.record.read(std::move(*args));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << json::dump(*r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(json::dump(*r), *c.gives);
    }
  }
}

// A large content goes to the line without a second copy: the check reads its own copy, and the
// value itself, object or array, is moved on.
TEST(RemoteRecords, TheValueIsMovedOnNotCopied) {
  const std::string content(1 << 20, 'x');
  for (bool as_array : {false, true}) {
    SCOPED_TRACE(as_array ? "array" : "object");
    Json args = as_array ? Json::array({"/w/f", content}) : Json{{"path", "/w/f"}, {"content", content}};
    const char* bytes = (as_array ? args[1] : args["content"]).get_ref<const std::string&>().data();
    auto r = kWriteFileArgs.read(std::move(args));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["content"].get_ref<const std::string&>().data(), bytes);
  }
}

}  // namespace
}  // namespace quilm::web::dispatch

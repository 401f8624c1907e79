// The pi-family agents' files: models file parsing and the variables it names, the credential
// file writes, and the login-shell cache key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "engine/adapters/fixtures.h"
#include "engine/adapters/pi/pi_family_env.h"
#include "engine/shell_env.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using quilm::testing::write_file;

using quilm::testing::mode_of;

// Vectors computed independently (python3, FNV-1a 64 over each text and a 0xFF byte).
TEST(PiFamilyEnv, FingerprintAndCacheKey) {
  // Pairs a list of texts with the expected 64-bit hash, written as 16 lowercase hex digits.
  struct Case {
    std::vector<std::string_view> texts;
    const char* hex;
  };
  // With no texts nothing is mixed in, so the result is the bare FNV-1a offset basis. One empty
  // text still adds its 0xFF byte, which is why {} and {""} differ and why three empty texts
  // differ from one. The same byte keeps {"ab", ""} apart from {"a", "b"}, although both join to
  // "ab".
  const Case cases[] = {
      {{}, "cbf29ce484222325"},
      {{""}, "af64724c8602eb6e"},
      {{"", "", ""}, "f998341be47bae14"},
      {{"ab", ""}, "fdf42483ef9ca070"},
      {{"a", "b"}, "d2b371819297f98a"},
      {{"pi", "", "/bin/bash"}, "983ec4d9c7021fce"},
      {{"omp", "providers: {}\n", "/usr/bin/zsh"}, "e0f396767d3d70fb"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_env::fingerprint(c.texts), c.hex);
  // The key depends on the engine, the whole models text and the shell path. The exact digits are
  // pinned here, so reordering or re-encoding those parts shows up as a failure.
  EXPECT_EQ(shell_env_cache_key("pi", R"({"providers":{"r":{"apiKey":"$K"}}})", "/bin/bash"),
            "c2df26754d51db24");
}

TEST(PiFamilyEnv, CacheKeepsValuesOfOneKey) {
  ShellEnvCache cache;
  shell_env_cache_store(cache, "k1", {{"A", "1"}, {"EMPTY", ""}});
  EXPECT_EQ(shell_env_cache_lookup(cache, "k1", "A"), "1");
  // A variable captured with an empty value reads the same as one that was not captured.
  EXPECT_EQ(shell_env_cache_lookup(cache, "k1", "EMPTY"), std::nullopt);
  // The key must match as well as the name: "A" is stored, but under k1.
  EXPECT_EQ(shell_env_cache_lookup(cache, "k2", "A"), std::nullopt);
  // Names captured later for the same key join the earlier ones.
  shell_env_cache_store(cache, "k1", {{"B", "2"}});
  EXPECT_EQ(shell_env_cache_lookup(cache, "k1", "A"), "1");
  EXPECT_EQ(shell_env_cache_lookup(cache, "k1", "B"), "2");
  // Another key starts afresh.
  shell_env_cache_store(cache, "k2", {{"C", "3"}});
  // Storing under k2 drops what k1 held, so neither key can answer with the older values. A lookup
  // with the right key but an old name fails just as one with the old key does.
  EXPECT_EQ(shell_env_cache_lookup(cache, "k2", "A"), std::nullopt);
  EXPECT_EQ(shell_env_cache_lookup(cache, "k1", "B"), std::nullopt);
  EXPECT_EQ(shell_env_cache_lookup(cache, "k2", "C"), "3");
}

TEST(PiFamilyEnv, ReferencedNames) {
  struct Case {
    const char* engine;
    const char* text;
    // A set, so the order in which names appear in the text and any repeats do not matter.
    std::set<std::string> names;
  };
  // For pi, string values are searched at any depth, including inside arrays and longer strings,
  // but member names are not. A name runs as far as letters, digits and underscores go, so
  // "x$DEEP_1y" gives DEEP_1y. "$$" and "$!" start no reference, a value beginning with "!" is a
  // command whose $CMD is left alone, and malformed braces give nothing. In the omp case the bare
  // MY_KEY counts while $REF does not. Unparsable text and other engines give an empty set, not an
  // error.
  const Case cases[] = {
      {"pi",
       R"({"providers":{"a":{"apiKey":"$KEY_A","baseUrl":"https://${HOST_B}/v1?x=$TAIL_C","headers":{"h":"Bearer ${TOKEN}"}}}})",
       {"HOST_B", "KEY_A", "TAIL_C", "TOKEN"}},
      {"pi",
       R"({"providers":{"a":{"apiKey":"$$NOT","x":"$!NOT2","c":"!echo $CMD","d":"${bad-name}","e":"${UNCLOSED"}}})",
       {}},
      {"pi",
       R"({"providers":{"a":{"list":["$IN_LIST",1,null,{"deep":"x$DEEP_1y"}]}}, "$KEY_NAME_IS_NOT_READ": 1})",
       {"DEEP_1y", "IN_LIST"}},
      {"pi", "// a comment\n{\"providers\":{\"a\":{\"apiKey\":\"$K\"}} /* $NOT_IN_COMMENT */}", {"K"}},
      {"pi", "{not json", {}},
      // A bare name is read from the environment by pi as by omp; literal keys and commands are not names.
      {"pi",
       R"({"providers":{"a":{"apiKey":"BARE_KEY"},"b":{"apiKey":"sk-literal-1"},"c":{"apiKey":"!pass show k"}}})",
       {"BARE_KEY"}},
      {"omp",
       "providers:\n  a:\n    apiKey: MY_KEY\n  b:\n    apiKey: literal-key-1\n  c:\n    apiKey: $REF\n",
       {"MY_KEY"}},
      {"omp", "providers: [1, 2]\n", {}},
      {"claude", R"({"providers":{"a":{"apiKey":"$K"}}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The engine is passed along with the text because the same text can name different variables:
    // "$K" is a name for pi, and nothing for claude.
    EXPECT_EQ(pi_family_env::referenced_env_names(c.engine, c.text), c.names);
  }
}

TEST(PiFamilyEnv, ModelsFileShape) {
  struct Case {
    const char* engine;
    const char* text;
    const char* error;  // null: valid
  };
  // A missing providers member is valid, one of the wrong kind is not. Model positions in the
  // messages count from zero: the second entry, which has only a name, is reported as models[1].
  // In YAML the quotes decide the type, so id '7' is a string and passes, while a plain 7 is a
  // number and is refused.
  const Case cases[] = {
      {"pi", "{}", nullptr},
      {"pi", "{\"a\": \"// not a comment\", /* block */ \"providers\": {}} // end", nullptr},
      {"pi", "[]", "[PI_FAMILY_MODELS_SHAPE] root must be a mapping"},
      {"pi", R"({"providers":[]})",
       "[PI_FAMILY_MODELS_SHAPE] providers must be a mapping (providerId \u2192 config)"},
      {"pi", R"({"providers":{"r":1}})", "[PI_FAMILY_MODELS_SHAPE] providers.r must be a mapping"},
      {"pi", R"({"providers":{"r":{"models":{}}}})",
       "[PI_FAMILY_MODELS_SHAPE] providers.r.models must be a list"},
      {"pi", R"({"providers":{"r":{"models":[{"id":"a"},{"name":"b"}]}}})",
       "[PI_FAMILY_MODELS_SHAPE] providers.r.models[1] needs a string id"},
      {"omp", "providers:\n  r:\n    models:\n      - id: '7'\n", nullptr},
      {"omp", "providers:\n  r:\n    models:\n      - id: 7\n",
       "[PI_FAMILY_MODELS_SHAPE] providers.r.models[0] needs a string id"},
      {"omp", "- a\n", "[PI_FAMILY_MODELS_SHAPE] root must be a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = pi_family_auth::parse_models_config(c.engine, c.text);
    if (c.error) {
      // This has to stop the test case on an unexpected success, because the next line reads the
      // error, which exists only in a failed result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(r) << r.error();
    }
  }
  auto bad_json = pi_family_auth::parse_models_config("pi", "{,}");
  ASSERT_FALSE(bad_json);
  // Only the fixed start of the message is compared, which leaves the parser's own wording after
  // the colon free to change.
  EXPECT_TRUE(bad_json.error().starts_with("[PI_FAMILY_MODELS_INVALID] models.json is not valid JSON: "))
      << bad_json.error();
  auto bad_yaml = pi_family_auth::parse_models_config("omp", "a: [1, 2\n");
  ASSERT_FALSE(bad_yaml);
  EXPECT_TRUE(bad_yaml.error().starts_with("[PI_FAMILY_MODELS_INVALID] models.yml is not valid YAML: "))
      << bad_yaml.error();
  // The kept "//" inside a string.
  auto kept = pi_family_auth::parse_models_config("pi", "{\"u\": \"https://x//y\" // c\n}");
  ASSERT_TRUE(kept);
  // Cutting the line at the first "//" would end the string after "https:". Here both pairs of
  // slashes survive and only the trailing "// c" goes.
  EXPECT_EQ((*kept)["u"], "https://x//y");
  // Both templates are valid models files.
  for (const char* e : {"pi", "omp"}) {
    SCOPED_TRACE(e);
    auto t = pi_family_auth::parse_models_config(e, pi_family_auth::models_template(e));
    ASSERT_TRUE(t) << t.error();
    // Ties the templates to this provider name and first model id, so a change to either in a
    // template must be made here too.
    EXPECT_EQ((*t)["providers"]["my-relay"]["models"][0]["id"], "grok-4.6");
  }
}

TEST(PiFamilyEnv, AgentDirAndModelsFile) {
  PrivateHome h;
  // A value inherited from the environment of the test run would replace the default folders
  // checked next.
  h.env().set("PI_CODING_AGENT_DIR", std::nullopt);
  EXPECT_EQ(pi_family_env::models_file("pi"), h.home() / ".pi/agent/models.json");
  EXPECT_EQ(pi_family_env::models_file("omp"), h.home() / ".omp/agent/models.yml");
  // The two functions treat an unsupported engine differently: models_file answers with no value,
  // agent_dir with an error that names the engine.
  EXPECT_EQ(pi_family_env::models_file("codex"), std::nullopt);
  auto other = pi_family_auth::agent_dir("codex");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "[PI_FAMILY_AUTH_ENGINE] unsupported engine: codex");
  // The variable replaces the whole agent folder for both engines, so they then share one folder
  // and differ only in the file name.
  h.env().set("PI_CODING_AGENT_DIR", (h.root() / "agent").string());
  EXPECT_EQ(pi_family_env::models_file("pi"), h.root() / "agent/models.json");
  EXPECT_EQ(pi_family_env::models_file("omp"), h.root() / "agent/models.yml");
}

TEST(PiFamilyEnv, KeyDisplay) {
  struct Case {
    const char* value;
    const char* masked;
    const char* source;
  };
  // The eight dots are a fixed count and do not reveal the length. A literal of 11 characters
  // shows its first six and last four: "sk-abcdefgh" becomes "sk-abc", dots, "efgh". At 10
  // characters those two pieces would cover the whole key, so nothing is shown. References and
  // commands are displayed in full, and an empty value is masked like a short literal.
  const Case cases[] = {
      {"0123456789", "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7", "literal"},
      {"sk-abcdefgh", "sk-abc\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7efgh", "literal"},
      {"$MY_KEY", "$MY_KEY", "envRef"},
      {"!op read x", "!op read x", "command"},
      {"", "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7", "literal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pi_family_auth::mask_key(c.value), c.masked);
    EXPECT_EQ(pi_family_auth::key_source(c.value), c.source);
  }
}

TEST(PiFamilyEnv, CredentialFileWritesKeepDataAndAreOwnerOnly) {
  PrivateHome h;
  const stdfs::path auth = h.root() / "agent" / "auth.json";
  // A file that does not exist is a successful read without a value. The outer result is kept for
  // failures, the inner optional for absence.
  EXPECT_EQ(*pi_family_auth::read_auth_json(auth), std::nullopt);
  // Members we do not know stay as they are, in their order.
  write_file(
      auth,
      R"({"anthropic":{"type":"oauth","refresh":"r"},"zz":{"custom":[1,2]},"openai":{"type":"api_key","key":"old"}})",
      0644);
  auto read = pi_family_auth::read_auth_json(auth);
  // Both layers are checked before the double dereference below.
  ASSERT_TRUE(read && *read);
  Json obj = **read;
  obj["openai"]["key"] = "sk-new";
  ASSERT_TRUE(pi_family_auth::write_auth_json(auth, obj));
  // The exact text pins a two-space indent, a final newline and the member order: "zz" stays ahead
  // of "openai", so a Json type that sorts its members would fail here.
  EXPECT_EQ(slurp(auth),
            "{\n  \"anthropic\": {\n    \"type\": \"oauth\",\n    \"refresh\": \"r\"\n  },\n  \"zz\": {\n    "
            "\"custom\": [\n"
            "      1,\n      2\n    ]\n  },\n  \"openai\": {\n    \"type\": \"api_key\",\n    \"key\": "
            "\"sk-new\"\n  }\n}\n");
  // The file was created with mode 0644, so the write has to narrow the mode and cannot just keep
  // the existing one.
  EXPECT_EQ(mode_of(auth), 0600u);
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : stdfs::directory_iterator(auth.parent_path())) (void)e, ++files;
  EXPECT_EQ(files, 1);

  write_file(auth, "{oops", 0600);
  auto corrupt = pi_family_auth::read_auth_json(auth);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(
      corrupt.error().starts_with("[PI_FAMILY_AUTH_CORRUPTED] " + auth.string() + " is not valid JSON: "));
  // Valid JSON of the wrong kind carries the same error code as a syntax error, but its own
  // message.
  write_file(auth, "[1]", 0600);
  EXPECT_EQ(pi_family_auth::read_auth_json(auth).error(),
            "[PI_FAMILY_AUTH_CORRUPTED] " + auth.string() + " root must be a JSON object");
  // A bare file name has an empty parent path, and it is refused instead of being written to the
  // current directory.
  EXPECT_EQ(pi_family_auth::write_file_atomic("auth.json", "x").error(),
            "[PI_FAMILY_AUTH_WRITE] path has no parent dir");
  // A file in the way of the parent folder.
  write_file(h.root() / "blocker", "x");
  // "blocker" is a regular file, so no folder can be created at that path and the failure comes
  // from the create step, before any content is written.
  EXPECT_TRUE(pi_family_auth::write_file_atomic(h.root() / "blocker" / "auth.json", "x")
                  .error()
                  .starts_with("[PI_FAMILY_AUTH_WRITE] create "));
}

TEST(PiFamilyEnv, ModelsConfigReadAndWrite) {
  PrivateHome h;
  h.env().set("PI_CODING_AGENT_DIR", (h.root() / "agent").string());
  // A missing models file is not an error. The answer says exists is false, leaves the text null
  // and offers the template.
  auto missing = pi_family_auth::models_config_read("pi");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["file"], Json::parse(R"({"path":")" + (h.root() / "agent/models.json").string() +
                                            R"(","format":"json","exists":false})"));
  EXPECT_TRUE((*missing)["text"].is_null());
  EXPECT_EQ((*missing)["template"], std::string(pi_family_auth::models_template("pi")));
  EXPECT_EQ((*missing)["providers"], Json::array());

  // A refused text writes nothing.
  auto refused = pi_family_auth::models_config_write("pi", R"({"providers":{"r":{"models":{}}}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "[PI_FAMILY_MODELS_SHAPE] providers.r.models must be a list");
  // The shape is checked before anything touches the disk.
  EXPECT_FALSE(stdfs::exists(h.root() / "agent/models.json"));

  // Built to exercise the summary below: providers out of alphabetical order, a blank key, a
  // number where api expects a string, and a comment that must survive the write.
  const std::string text =
      "{\n  // mine\n  \"providers\": {\n    \"z\": {\"apiKey\": \"  \", \"models\": [{\"id\": \"m\"}]},\n"
      "    \"a\": {\"name\": \"A\", \"baseUrl\": \"https://a\", \"api\": 3, \"apiKey\": \"$A_KEY\"}\n  "
      "}\n}\n";
  auto written = pi_family_auth::models_config_write("pi", text);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(h.root() / "agent/models.json"), text);  // comments kept
  EXPECT_EQ(mode_of(h.root() / "agent/models.json"), 0600u);
  auto read = pi_family_auth::models_config_read("pi");
  ASSERT_TRUE(read);
  EXPECT_EQ(*written, *read) << "the write answers the file as read back";
  EXPECT_EQ((*read)["text"], text);
  // Providers come back sorted by id, although the file lists z first. The numeric api reads as
  // null, the blank apiKey does not count as a key while the reference $A_KEY does, and a provider
  // without a models list has modelCount 0.
  EXPECT_EQ((*read)["providers"], Json::parse(R"([
    {"id":"a","name":"A","baseUrl":"https://a","api":null,"modelCount":0,"hasApiKey":true},
    {"id":"z","name":null,"baseUrl":null,"api":null,"modelCount":1,"hasApiKey":false}])"));
  EXPECT_TRUE((*read)["parseError"].is_null());

  write_file(h.root() / "agent/models.yml", "providers: [\n");
  auto broken = pi_family_auth::models_config_read("omp");
  // Broken text still gives a successful read: the failure travels in parseError and the provider
  // list is empty.
  ASSERT_TRUE(broken);
  EXPECT_EQ((*broken)["file"]["format"], "yaml");
  EXPECT_TRUE((*broken)["parseError"].get<std::string>().starts_with("[PI_FAMILY_MODELS_INVALID]"));
  EXPECT_EQ((*broken)["providers"], Json::array());
}

}  // namespace
}  // namespace quilm::engine

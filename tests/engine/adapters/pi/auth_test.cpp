// The pi-family credential commands against real stores: pi's auth.json and an omp agent.db made
// here with the agent's table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/sqlite.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/pi/pi_family_auth.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using pi_family_auth::auth_delete_credential;
using pi_family_auth::auth_list;
using pi_family_auth::auth_set_api_key;
using pi_family_auth::AuthListResult;
using pi_family_auth::KnownProvider;
using pi_family_auth::open_agent_db;
using pi_family_auth::snapshot_from_auth_json;
using quilm::testing::J;
using quilm::testing::mode_of;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using quilm::testing::write_file;

// The order matters: the tests read openai as providers[1] and compare whole lists in this order.
// A provider without a variable is listed with envVar null and refuses auth_set_api_key as
// OAuth-only, which is why github-copilot has std::nullopt.
const KnownProvider kProviders[] = {
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"github-copilot", std::nullopt},
};

// Eight middle dots, the hidden part of a masked key. A literal key shows its first six and last
// four characters around them; the number of dots is the same whatever the key's length.
const std::string kDots = "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7";

// An agent directory of its own for the test.
class PiFamilyAuth : public ::testing::Test {
 protected:
  // Only names the directory and does not create it. The first steps of the store tests depend on
  // that, because they check that listing and deleting leave nothing behind.
  void SetUp() override { home_.env().set("PI_CODING_AGENT_DIR", dir().string()); }
  stdfs::path dir() const { return home_.root() / "agent"; }
  // A failed listing is reported without ending the test and yields a null Json, so the caller's
  // comparison fails as well instead of reading a result that is not there.
  Json list(const char* engine) {
    auto r = auth_list(engine, kProviders);
    EXPECT_TRUE(r) << r.error();
    return r ? to_json(*r) : Json();
  }
  PrivateHome home_;
};

// The agent's own table, with the columns the commands touch and a few of its own.
void make_agent_db(const stdfs::path& path, std::string_view rows_sql = "") {
  // SQLite creates a missing database file but not its folder, so the caller makes the directory
  // first. The ASSERT macros need a void function and return only from this helper, not from the
  // test that called it.
  auto db = sqlite::Connection::open(path.string());
  ASSERT_TRUE(db) << db.error().message;
  // id is SQLite's row id and grows with each insert here, so ordering by it gives insertion
  // order. disabled_cause stays NULL for a live credential; a text in it marks the row as
  // disabled.
  ASSERT_TRUE(
      db->exec("CREATE TABLE auth_credentials (id INTEGER PRIMARY KEY, provider TEXT NOT NULL, "
               "credential_type TEXT NOT NULL, data TEXT, identity_key TEXT, disabled_cause TEXT, "
               "created_at INTEGER DEFAULT 0)"));
  // The text may hold several statements: one test passes two INSERTs, another an INSERT followed
  // by a CREATE TRIGGER.
  if (!rows_sql.empty()) {
    ASSERT_TRUE(db->exec(rows_sql));
  }
}

// (provider, credential_type, data, identity_key) of every row, in row order.
std::vector<std::string> db_rows(const stdfs::path& path) {
  // Read-only, so looking at the rows can neither create the database nor change what the command
  // under test left in it.
  auto db = sqlite::Connection::open(path.string(), sqlite::open_flags::read_only);
  EXPECT_TRUE(db);
  if (!db) return {};
  // In SQL, joining NULL to a text gives NULL, so one empty column would blank the whole row.
  // coalesce puts the word NULL in its place, as in openai|api_key|{"key":"sk-third-5678"}|NULL.
  auto st = db->prepare(
      "SELECT provider || '|' || credential_type || '|' || coalesce(data, 'NULL') || '|' || "
      "coalesce(identity_key, 'NULL') FROM auth_credentials ORDER BY id");
  EXPECT_TRUE(st);
  auto rows = st->map([](const sqlite::Row& r) { return r.text(0); });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

TEST_F(PiFamilyAuth, PiStoreListSetAndDelete) {
  const stdfs::path auth = dir() / "auth.json";
  // No file: every provider unconfigured, and deleting creates nothing.
  EXPECT_EQ(list("pi"), J(R"({"store":{"path":")" + auth.string() + R"(","kind":"authJson","exists":false},
    "providers":[{"id":"anthropic","envVar":"ANTHROPIC_API_KEY","state":"none"},
                 {"id":"openai","envVar":"OPENAI_API_KEY","state":"none"},
                 {"id":"github-copilot","envVar":null,"state":"none"}],
    "oauthProviders":[]})"));
  ASSERT_TRUE(auth_delete_credential("pi", kProviders, "openai"));
  // The directory itself is checked, not just auth.json: a delete that prepared the folder before
  // finding nothing to remove would fail here.
  EXPECT_FALSE(stdfs::exists(dir()));

  // Setting creates the file owner-only and stores the key trimmed.
  auto set = auth_set_api_key("pi", kProviders, "openai", "  sk-abcdefgh \n");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(mode_of(auth), 0600u);
  // Parsed before comparing, so only the content counts here. The exact layout of the file is
  // checked further down, after the second set.
  EXPECT_EQ(J(slurp(auth)), J(R"({"openai":{"type":"api_key","key":"sk-abcdefgh"}})"));
  EXPECT_EQ(to_json(*set), list("pi")) << "the set answers the list as it is afterwards";
  // The trimmed key sk-abcdefgh has 11 characters: sk-abc and efgh are shown and only the d
  // between them is hidden.
  EXPECT_EQ(to_json(set->providers[1]), J(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"configured",
    "maskedKey":"sk-abc)" + kDots + R"(efgh","keySource":"literal"})"));
  EXPECT_TRUE(set->store.exists);

  // Members of other kinds stay, in their order; the provider's member is replaced whole.
  write_file(
      auth,
      R"({"anthropic":{"type":"oauth","refresh":"r"},"zz":{"custom":[1]},"openai":{"type":"api_key","key":"old","extra":1}})",
      0644);
  ASSERT_TRUE(auth_set_api_key("pi", kProviders, "openai", "$OPENAI_KEY"));
  // Compared as bytes, because a parsed comparison would miss the two-space indentation and the
  // final newline. The old member's extra field is gone, which shows that the member was replaced
  // and not merged, and $OPENAI_KEY is stored as written, not expanded.
  EXPECT_EQ(slurp(auth),
            "{\n  \"anthropic\": {\n    \"type\": \"oauth\",\n    \"refresh\": \"r\"\n  },\n"
            "  \"zz\": {\n    \"custom\": [\n      1\n    ]\n  },\n"
            "  \"openai\": {\n    \"type\": \"api_key\",\n    \"key\": \"$OPENAI_KEY\"\n  }\n}\n");
  EXPECT_EQ(mode_of(auth), 0600u) << "a rewrite makes a world-readable store owner-only";
  Json listed = list("pi");
  // zz is not listed: its member has no oauth type, and it is kept in the file without appearing
  // in the answer.
  EXPECT_EQ(listed["oauthProviders"], J(R"(["anthropic"])"));
  EXPECT_EQ(listed["providers"][0]["state"], "none") << "an OAuth login is no API key";
  // A reference to an environment variable is shown in full, since it holds the variable's name
  // and not the key. keySource tells the two apart.
  EXPECT_EQ(listed["providers"][1]["maskedKey"], "$OPENAI_KEY");
  EXPECT_EQ(listed["providers"][1]["keySource"], "envRef");

  // Deleting: an OAuth login is refused, a provider without a member is fine, a key goes.
  auto oauth = auth_delete_credential("pi", kProviders, "anthropic");
  ASSERT_FALSE(oauth);
  EXPECT_EQ(oauth.error(),
            "[PI_FAMILY_AUTH_OAUTH_MANAGED] anthropic is an OAuth credential managed by pi itself; run `pi "
            "/logout` in "
            "a terminal");
  // github-copilot refuses a key in auth_set_api_key, yet deleting succeeds here. The refusal to
  // delete depends on an OAuth member in the file, not on the provider lacking a variable.
  ASSERT_TRUE(auth_delete_credential("pi", kProviders, "github-copilot"));
  auto deleted = auth_delete_credential("pi", kProviders, "openai");
  ASSERT_TRUE(deleted) << deleted.error();
  // Only the openai member is removed. The OAuth login and the unknown zz member survive the
  // rewrite with their contents.
  EXPECT_EQ(J(slurp(auth)), J(R"({"anthropic":{"type":"oauth","refresh":"r"},"zz":{"custom":[1]}})"));
  EXPECT_EQ(deleted->providers[1].state, "none");
  EXPECT_EQ(deleted->oauth_providers, std::vector<std::string>{"anthropic"});
}

TEST_F(PiFamilyAuth, RefusedRequestsWriteNothing) {
  const stdfs::path auth = dir() / "auth.json";
  const std::string before = R"({"openai":{"type":"api_key","key":"keep-me-please"}})";
  // The store already holds a key, so a command that wrote before checking its request would
  // change these bytes. It also means the agent directory exists, so a missing agent.db below is
  // not due to a missing folder.
  write_file(auth, before, 0600);
  struct Case {
    const char* provider;
    const char* key;
    std::string error;
  };
  // The key is trimmed before it is judged. Blanks around a newline therefore count as empty, not
  // as a key with a newline, while a \n or \r between other characters survives trimming and is
  // refused.
  const Case cases[] = {
      {"nobody", "k", "[PI_FAMILY_AUTH_UNKNOWN_PROVIDER] unknown provider: nobody"},
      {"github-copilot", "k",
       "[PI_FAMILY_AUTH_OAUTH_ONLY] github-copilot is OAuth-only; log in from the CLI instead"},
      {"openai", " \t\n ", "[PI_FAMILY_AUTH_EMPTY_KEY] API key must not be empty"},
      {"openai", "sk-a\nsk-b", "[PI_FAMILY_AUTH_INVALID_KEY] API key must not contain newlines"},
      {"openai", "sk-a\rsk-b", "[PI_FAMILY_AUTH_INVALID_KEY] API key must not contain newlines"},
  };
  // Both engines must give the same texts, although one keeps its keys in JSON and the other in
  // SQLite: these checks concern the request, not the store.
  for (const char* engine : {"pi", "omp"}) {
    for (const Case& c : cases) {
      auto r = auth_set_api_key(engine, kProviders, c.provider, c.key);
      ASSERT_FALSE(r) << engine << " " << c.provider;
      EXPECT_EQ(r.error(), c.error) << engine;
    }
    auto unknown = auth_delete_credential(engine, kProviders, "nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "[PI_FAMILY_AUTH_UNKNOWN_PROVIDER] unknown provider: nobody");
  }
  EXPECT_EQ(slurp(auth), before);
  EXPECT_FALSE(stdfs::exists(dir() / "agent.db")) << "a refused key never opens the omp store";
  // The engine name is checked too. codex is an engine elsewhere in the program but has no
  // pi-family store, so even listing is refused.
  EXPECT_EQ(auth_list("codex", kProviders).error(), "[PI_FAMILY_AUTH_ENGINE] unsupported engine: codex");
}

TEST_F(PiFamilyAuth, CorruptedAuthFileFailsEveryCommandAndStaysAsItIs) {
  const stdfs::path auth = dir() / "auth.json";
  struct Case {
    const char* text;
    std::string error_prefix;
  };
  // The first text is cut off and does not parse; the other two are valid JSON with the wrong
  // root. The parser's own message follows the first prefix, so only the start of the error is
  // compared.
  const Case cases[] = {
      {"{\"openai\": ", "[PI_FAMILY_AUTH_CORRUPTED] " + auth.string() + " is not valid JSON: "},
      {"[1, 2]", "[PI_FAMILY_AUTH_CORRUPTED] " + auth.string() + " root must be a JSON object"},
      {"\"text\"", "[PI_FAMILY_AUTH_CORRUPTED] " + auth.string() + " root must be a JSON object"},
  };
  for (const Case& c : cases) {
    write_file(auth, c.text, 0600);
    // The three commands run in this order on the same file before any answer is checked. If the
    // set replaced the broken file with a good one, the delete after it would succeed and the loop
    // below would notice.
    const Result<AuthListResult> answers[] = {
        auth_list("pi", kProviders),
        auth_set_api_key("pi", kProviders, "openai", "sk-new-key-123"),
        auth_delete_credential("pi", kProviders, "openai"),
    };
    for (const auto& r : answers) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
    // Read after all three commands, so neither the set nor the delete may repair, empty or
    // reformat a file it could not understand.
    EXPECT_EQ(slurp(auth), c.text);
  }
}

TEST_F(PiFamilyAuth, AuthFileMembersThatAreNoKey) {
  struct Case {
    const char* member;
    Json snapshot;
  };
  // A member counts as a key only if it is an object of type api_key with a text key: an oauth
  // member with a key field, a numeric key and a bare string all leave the provider at none. The
  // last two keys both have ten characters. The command is shown whole, but first six plus last
  // four would reveal all of 0123456789, so that literal becomes dots alone.
  const Case cases[] = {
      {R"({"type":"oauth","key":"x"})", J(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"none"})")},
      {R"({"type":"api_key"})", J(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"none"})")},
      {R"({"type":"api_key","key":42})", J(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"none"})")},
      {R"("sk-bare-string")", J(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"none"})")},
      {R"({"type":"api_key","key":"!op read x"})",
       J(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"configured","maskedKey":"!op read x","keySource":"command"})")},
      {R"({"type":"api_key","key":"0123456789"})",
       J(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"configured","maskedKey":")" + kDots +
         R"(","keySource":"literal"})")},
  };
  for (const Case& c : cases) {
    // Takes parsed JSON directly, so these cases need no file in the agent directory.
    const auto snaps = snapshot_from_auth_json(kProviders, J(std::string(R"({"openai":)") + c.member + "}"));
    // The answer has one entry for each known provider, including the two the JSON does not
    // mention. ASSERT stops the test before an index past the end.
    ASSERT_EQ(snaps.size(), 3u);
    EXPECT_EQ(to_json(snaps[1]), c.snapshot) << c.member;
  }
}

TEST_F(PiFamilyAuth, OmpStoreListSetAndDelete) {
  const stdfs::path db = dir() / "agent.db";
  // No database: listed as missing, deleting is fine, and nothing is created.
  Json none = list("omp");
  EXPECT_EQ(none["store"], J(R"({"path":")" + db.string() + R"(","kind":"sqlite","exists":false})"));
  EXPECT_EQ(none["providers"][1], J(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"none"})"));
  // Succeeds because there is no credential to remove. The next check makes sure that opening the
  // store did not create an empty database along the way.
  ASSERT_TRUE(auth_delete_credential("omp", kProviders, "openai"));
  EXPECT_FALSE(stdfs::exists(db));

  // Needed before make_agent_db, as SQLite does not create the folder of a new database.
  stdfs::create_directories(dir());
  // Ten rows: openai has two usable keys, and anthropic has two OAuth logins, three API-key rows
  // whose data holds no usable key, and one good key that is disabled. xai is not a known provider
  // and its only login is disabled.
  make_agent_db(db, R"(
    INSERT INTO auth_credentials (provider, credential_type, data) VALUES
      ('openai', 'api_key', '{"key":"sk-first-000000"}'),
      ('anthropic', 'oauth', '{"access":"a"}'),
      ('openai', 'api_key', '{"key":"sk-second-1234"}'),
      ('github-copilot', 'oauth', '{}'),
      ('anthropic', 'oauth', '{"access":"b"}'),
      ('anthropic', 'api_key', 'not json'),
      ('anthropic', 'api_key', '{"key":7}'),
      ('anthropic', 'api_key', NULL);
    INSERT INTO auth_credentials (provider, credential_type, data, disabled_cause) VALUES
      ('anthropic', 'api_key', '{"key":"sk-disabled-99"}', 'revoked'),
      ('xai', 'oauth', '{}', 'expired');
  )");
  Json listed = list("omp");
  // The later openai row wins, so sk-second-1234 is masked as sk-sec and 1234. Bad or disabled key
  // rows leave anthropic at none without failing the list. Two OAuth rows give anthropic one entry
  // in oauthProviders, and the disabled xai login gives none.
  EXPECT_EQ(listed, J(R"({"store":{"path":")" + db.string() + R"(","kind":"sqlite","exists":true},
    "providers":[{"id":"anthropic","envVar":"ANTHROPIC_API_KEY","state":"none"},
                 {"id":"openai","envVar":"OPENAI_API_KEY","state":"configured","maskedKey":"sk-sec)" +
                      kDots + R"(1234","keySource":"literal"},
                 {"id":"github-copilot","envVar":null,"state":"none"}],
    "oauthProviders":["anthropic","github-copilot"]})"));

  // Setting replaces every API-key row of the provider with one; other rows stay.
  auto set = auth_set_api_key("omp", kProviders, "openai", " sk-third-5678 ");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(to_json(*set), list("omp"));
  EXPECT_EQ(*set->providers[1].masked_key, "sk-thi" + kDots + "5678");
  const std::vector<std::string> after_set = db_rows(db);
  EXPECT_EQ(std::count_if(after_set.begin(), after_set.end(),
                          [](const std::string& r) { return r.starts_with("openai|"); }),
            1);
  // The new row got the highest id and so comes last. It holds the trimmed key and no
  // identity_key.
  EXPECT_EQ(after_set.back(), R"(openai|api_key|{"key":"sk-third-5678"}|NULL)");
  // Ten rows less the two old openai keys, plus the new one.
  EXPECT_EQ(after_set.size(), 9u);

  // Deleting: API-key rows go (OAuth rows of the provider stay); an OAuth-only provider is refused.
  ASSERT_TRUE(auth_delete_credential("omp", kProviders, "anthropic"));
  const std::vector<std::string> after_delete = db_rows(db);
  EXPECT_EQ(std::count_if(after_delete.begin(), after_delete.end(),
                          [](const std::string& r) { return r.starts_with("anthropic|api_key"); }),
            0);
  // Four anthropic key rows are gone from the nine, the unreadable and the disabled ones included.
  // Left are two anthropic logins, one each for github-copilot and xai, and the openai key.
  EXPECT_EQ(after_delete.size(), 5u);
  // The same call succeeded a moment ago, when there were key rows to remove. Now only OAuth rows
  // remain for anthropic, and that is what turns the delete into a refusal.
  auto oauth = auth_delete_credential("omp", kProviders, "anthropic");
  ASSERT_FALSE(oauth);
  EXPECT_EQ(oauth.error(),
            "[PI_FAMILY_AUTH_OAUTH_MANAGED] anthropic is an OAuth credential managed by omp itself; run `omp "
            "auth-broker logout anthropic` in a terminal");
  auto deleted = auth_delete_credential("omp", kProviders, "openai");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->providers[1].state, "none");
  ASSERT_TRUE(auth_delete_credential("omp", kProviders, "openai")) << "nothing left to delete is fine";
  // The four OAuth rows remain; neither openai delete touched another provider.
  EXPECT_EQ(db_rows(db).size(), 4u);
}

// A failing INSERT (here a trigger of the agent's own) must not cost the stored key: the sqlite3
// program, as a second process, still reads the old row.
TEST_F(PiFamilyAuth, OmpSetThatFailsKeepsTheStoredKey) {
  const stdfs::path db = dir() / "agent.db";
  stdfs::create_directories(dir());
  // The trigger is created after the first row, so it does not stop that INSERT. RAISE(ABORT)
  // undoes only the statement that failed: a DELETE run before it in the same transaction would
  // still stand unless the whole transaction is rolled back.
  make_agent_db(db, R"(
    INSERT INTO auth_credentials (provider, credential_type, data) VALUES ('openai', 'api_key', '{"key":"sk-kept-0000"}');
    CREATE TRIGGER refuse BEFORE INSERT ON auth_credentials BEGIN SELECT RAISE(ABORT, 'store is read-only'); END;
  )");
  auto set = auth_set_api_key("omp", kProviders, "openai", "sk-new-1111");
  ASSERT_FALSE(set);
  // The trigger's text must reach the caller, so the database's own reason is not lost behind a
  // general message.
  EXPECT_NE(set.error().find("store is read-only"), std::string::npos) << set.error();
  // A second process has its own connection and sees only what was committed, so a change still
  // pending in this process cannot pass for a stored one. The sqlite3 program must be on the PATH.
  const std::string command =
      "sqlite3 '" + db.string() + "' \"SELECT data FROM auth_credentials WHERE provider = 'openai'\"";
  std::string out;
  // If the command cannot be started, out stays empty and the comparison below fails, so a missing
  // program is not mistaken for a pass.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  // sqlite3 ends each row with a newline, so this also shows that there is exactly one openai row.
  EXPECT_EQ(out, "{\"key\":\"sk-kept-0000\"}\n");
}

TEST_F(PiFamilyAuth, OmpStoreWithoutTheAgentsTable) {
  const stdfs::path db = dir() / "agent.db";
  const std::string schema =
      "[PI_FAMILY_AUTH_DB_SCHEMA] auth_credentials table missing \u2014 run omp once to initialize its store";
  // A key set before omp ever ran cannot be stored: the table is the agent's to make.
  stdfs::create_directories(dir());
  // The folder exists but agent.db does not, and the answer is still the schema error that tells
  // the user to run omp, not the missing-database one.
  auto early = auth_set_api_key("omp", kProviders, "openai", "sk-abc");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), schema);
  {
    // A database that exists but lacks the credentials table. The inner block ends this connection
    // before the commands open the file themselves.
    auto other = sqlite::Connection::open(db.string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("CREATE TABLE settings (k TEXT)"));
  }
  // With no database at all, listing answers exists false and deleting succeeds. A database
  // without the table is an error for both, since its credentials cannot be read.
  EXPECT_EQ(auth_list("omp", kProviders).error(), schema);
  EXPECT_EQ(auth_delete_credential("omp", kProviders, "openai").error(), schema);
  // Opening the store in a folder that does not exist reports the missing database and must not
  // create the folder, as the next line checks.
  EXPECT_EQ(open_agent_db(home_.root() / "elsewhere", true).error(),
            "[PI_FAMILY_AUTH_DB_MISSING] agent.db does not exist yet");
  EXPECT_FALSE(stdfs::exists(home_.root() / "elsewhere"));
}

}  // namespace
}  // namespace quilm::engine

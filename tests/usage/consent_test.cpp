// The consent to read the CLI logins, where the logins are, and how they are read.
#include "usage/consent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/temp_dir.h"
#include "usage/credentials.h"

namespace quilm::usage_limits {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// The tests put files under the fixture's home and call the consent functions, the source listing
// and the two login readers on them. Consent is a small JSON file: granting writes it, withdrawing
// removes it, and require_consent turns the same answer into an error. The readers are called
// directly, with no consent granted, so asking for consent first is the caller's part. A reader
// reports one of three kinds (read, missing, unreadable), and its value is checked only after
// read.
class Consent : public quilm::testing::AgentsHomeTest {
 protected:
  // Replaces earlier content, so a test can call it again on one path. The stream is a temporary,
  // closed at the end of its statement, so the text is complete on disk before a reader opens it.
  void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

TEST_F(Consent, IsGivenByAFileAndWithdrawnByRemovingIt) {
  const stdfs::path file = consent_path();
  EXPECT_EQ(file, home_.path() / ".quilm-next" / "cli-credential-consent.json");
  EXPECT_FALSE(cli_credential_consent_get()) << "missing file";
  ASSERT_TRUE(cli_credential_consent_set(false)) << "withdrawing without a file succeeds";

  ASSERT_TRUE(cli_credential_consent_set(true));
  EXPECT_TRUE(cli_credential_consent_get());
  const std::string text = *fs::read_file(file);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one compact line";
  auto written = json::parse(text);
  ASSERT_TRUE(written && written->is_object());
  ASSERT_EQ(written->size(), 2u);
  // Sorted keys would put "at" first, so this fixes the order in which the record is written.
  EXPECT_EQ(written->begin().key(), "granted");
  EXPECT_EQ((*written)["granted"], true);
  EXPECT_TRUE((*written)["at"].is_number_integer());
  // The bound tells milliseconds from seconds: a present-day time in seconds is near 1.7 billion
  // and would fail here.
  EXPECT_GT((*written)["at"].get<int64_t>(), 1'600'000'000'000);

  ASSERT_TRUE(cli_credential_consent_set(false));
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_FALSE(cli_credential_consent_get());
  ASSERT_TRUE(cli_credential_consent_set(false)) << "withdrawing twice succeeds";
}

TEST_F(Consent, ReadsFalseForAnythingButAGrantedRecord) {
  stdfs::create_directories(home_.path() / ".quilm-next");
  const stdfs::path file = consent_path();
  // Unparsable text, a refusal, a missing "at", a non-object and a "granted" that is not a boolean
  // are all refused alike. A true "granted" without its time is not enough.
  for (const char* content : {"", "{", R"({"granted":false,"at":1})", R"({"granted":true})", R"([true])",
                              R"({"granted":"yes","at":1})"}) {
    ASSERT_TRUE(fs::write_file_atomic(file, content));
    EXPECT_FALSE(cli_credential_consent_get()) << content;
    EXPECT_FALSE(require_consent()) << content;
  }
  // An "at" of 5 passes, so the age of the record is not judged.
  ASSERT_TRUE(fs::write_file_atomic(file, R"({"at":5,"granted":true,"extra":0})"));
  EXPECT_TRUE(cli_credential_consent_get()) << "key order and unknown keys do not matter";
  EXPECT_TRUE(require_consent());
}

TEST_F(Consent, FailuresCarryTheirTexts) {
  // The application home cannot be created below a regular file.
  const stdfs::path file_home = home_ / "not-a-dir";
  std::ofstream(file_home) << "x";
  env::set("HOME", file_home.string());
  // Comes after HOME changes and before the next call, whose error has to name the new home.
  paths::reset_for_tests();
  auto r = cli_credential_consent_set(true);
  ASSERT_FALSE(r);
  // The text gives the step, the path and the system's reason; 20 is ENOTDIR on Linux.
  EXPECT_EQ(r.error(), "create " + (file_home / ".quilm-next").string() + ": Not a directory (os error 20)");
}

TEST_F(Consent, WithdrawalThatCannotRemoveTheFileFails) {
  // A folder where the file should be cannot be removed as a file.
  stdfs::create_directories(consent_path() / "child");
  // The child matters: an empty folder could still be removed by a plain remove call, while one
  // with content cannot.
  auto r = cli_credential_consent_set(false);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest is the reason for the failed removal.
  EXPECT_EQ(r.error().rfind("revoke credential consent: ", 0), 0u) << r.error();
}

TEST_F(Consent, RequiredConsentHasItsCodedText) {
  auto r = require_consent();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CredentialConsentRequired: Velamor has not been allowed to read local CLI logins");
}

TEST_F(Consent, SourcesNameBothLoginFilesWhetherOrNotTheyExist) {
  env::set("CLAUDE_CONFIG_DIR", "/nowhere/claude-config");
  env::set("CODEX_HOME", "/nowhere/codex");
  // Comparing the dumped text fixes the key order and the provider order too, Claude first and
  // then Codex.
  EXPECT_EQ(
      json::dump(Json(cli_credential_sources())),
      R"([{"provider":"claude","kind":"file","location":"/nowhere/claude-config/.credentials.json","host":"api.anthropic.com"},)"
      R"({"provider":"codex","kind":"file","location":"/nowhere/codex/auth.json","host":"chatgpt.com"}])");

  // The second listing follows the new values with no reset of the paths, so the variables are
  // read at each call.
  env::set("CLAUDE_CONFIG_DIR", "~/elsewhere");
  env::set("CODEX_HOME", "   ");
  auto d = cli_credential_sources();
  EXPECT_EQ(d[0].location, (home_.path() / "elsewhere" / ".credentials.json").string())
      << "a leading ~ is the home";
  EXPECT_EQ(d[1].location, (home_.path() / ".codex" / "auth.json").string()) << "blank counts as unset";
}

// A FIFO in place of the login file: opening it for reading would block until a writer comes.
TEST_F(Consent, ReadingALoginNeverWaitsOnAFifo) {
  const stdfs::path p = home_.path() / ".claude" / ".credentials.json";
  stdfs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // The read runs on its own thread so that the wait can time out. The future's destructor joins
  // that thread, so a reader still blocked would hang the test even after a failure.
  auto done = std::async(std::launch::async, [&] { return credentials::read_claude().kind; });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Free the reader before failing, so the test program can end.
    int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening the write end releases a blocked reader, and closing it gives that reader end of
    // file. With O_NONBLOCK the open fails instead of blocking when no reader is there, hence the
    // check.
    if (fd >= 0) ::close(fd);
    FAIL() << "the read blocked on the FIFO";
  }
  // Something does exist at the path, so the answer is unreadable and not missing.
  EXPECT_EQ(done.get(), CredentialRead<ClaudeCredentials>::Kind::unreadable);
}

// Joins header, claims and signature with dots. The signature is fixed text, as these tests use
// only the claims in the middle part.
std::string jwt(const Json& claims) {
  return ids::base64url_encode(R"({"alg":"none"})") + "." + ids::base64url_encode(json::dump(claims)) +
         ".sig";
}

TEST_F(Consent, ClaudeLoginForms) {
  const stdfs::path p = home_.path() / ".claude" / ".credentials.json";
  using K = CredentialRead<ClaudeCredentials>::Kind;
  // One text covers four conversions: the token is trimmed, seconds become milliseconds, the
  // number 5 becomes the text "5", and a blank tier becomes no value.
  const std::string plain =
      R"({"claudeAiOauth":{"accessToken":" tok-claude-1 ","expiresAt":1700000000,"subscriptionType":5,"rateLimitTier":"  "}})";
  struct Case {
    std::string text;
    K kind;
    const char* why;
  };
  // Hexadecimal needs two digits a byte, so the added "a" fails on length and "zz" on its digits.
  // JSON that parses but holds no login object counts as missing, not unreadable.
  const Case cases[] = {
      {plain, K::read, "plain JSON"},
      {ids::hex(plain), K::read, "its hexadecimal form"},
      {ids::hex(plain) + "a", K::unreadable, "odd length, not JSON"},
      {"zz", K::unreadable, "even length but not hexadecimal"},
      {"   \n", K::missing, "blank"},
      {R"({"other":{}})", K::missing, "no claudeAiOauth object"},
      {R"({"claudeAiOauth":"x"})", K::missing, "claudeAiOauth not an object"},
  };
  for (const auto& c : cases) {
    write(p, c.text);
    auto r = credentials::read_claude();
    EXPECT_EQ(r.kind, c.kind) << c.why;
    if (r.kind == K::read) {
      EXPECT_EQ(r.value.accessToken, "tok-claude-1");
      EXPECT_EQ(r.value.expiresAt, 1'700'000'000'000) << "seconds";
      EXPECT_EQ(r.value.subscriptionType, "5");
      EXPECT_EQ(r.value.rateLimitTier, std::nullopt) << "blank";
    }
  }
  stdfs::remove(p);
  EXPECT_EQ(credentials::read_claude().kind, K::missing);
}

TEST_F(Consent, TimestampForms) {
  struct Case {
    Json v;
    std::optional<int64_t> want;
  };
  // Small numbers are seconds and large ones already milliseconds, so the first two cases agree.
  // The fraction .9 survives as 900 ms, so scaling comes before rounding to an integer. Strings
  // may hold digits or an ISO time; zero and negatives give no value, and 1e300 is held at the
  // largest int64.
  const Case cases[] = {
      {Json(1700000000), 1'700'000'000'000},
      {Json(1700000000000), 1'700'000'000'000},
      {Json(1700000000.9), 1'700'000'000'900},
      {Json(0), std::nullopt},
      {Json(-5), std::nullopt},
      {Json("1700000000"), 1'700'000'000'000},
      {Json("2023-11-14T22:13:20Z"), 1'700'000'000'000},
      {Json("soon"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(1e300), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_ms(c.v), c.want) << json::dump(c.v);
}

TEST_F(Consent, CodexLoginTakesTheAccountFromTheFileThenTheAccessThenTheIdentityClaims) {
  const stdfs::path p = home_.path() / ".codex" / "auth.json";
  const std::string ns(credentials::kOpenAiAuthClaim);
  // Each source carries a different account id, so the result shows which one was used. Only the
  // access token has an expiry and only the identity token a plan.
  const std::string access = jwt({{"exp", 1700000000}, {ns, {{"chatgpt_account_id", "acc-from-access"}}}});
  const std::string identity =
      jwt({{ns, {{"chatgpt_account_id", "acc-from-id"}, {"chatgpt_plan_type", "plus"}}}});
  using K = CredentialRead<CodexCredentials>::Kind;

  write(p, json::dump(Json{
               {"tokens", {{"access_token", access}, {"id_token", identity}, {"account_id", "acc-file"}}}}));
  auto r = credentials::read_codex_auth();
  ASSERT_EQ(r.kind, K::read);
  EXPECT_EQ(r.value.accountId, "acc-file");
  EXPECT_EQ(r.value.planType, "plus") << "from the identity claims";
  EXPECT_EQ(r.value.exp, 1'700'000'000'000);

  write(p, json::dump(Json{{"tokens", {{"access_token", access}, {"id_token", identity}}}}));
  EXPECT_EQ(credentials::read_codex_auth().value.accountId, "acc-from-access");

  // These access claims lack the account entry, so the search goes on to the identity token.
  const std::string bare = jwt({{"exp", 1}});
  write(p, json::dump(Json{{"tokens", {{"access_token", bare}, {"id_token", identity}}}}));
  EXPECT_EQ(credentials::read_codex_auth().value.accountId, "acc-from-id");

  write(p, json::dump(Json{{"tokens", {{"access_token", "not-a-token"}}}}));
  r = credentials::read_codex_auth();
  ASSERT_EQ(r.kind, K::read) << "a malformed token is still a login";
  EXPECT_EQ(r.value.exp, std::nullopt);
  EXPECT_EQ(r.value.accountId, std::nullopt);

  // The access token is what makes a login; an identity token alone does not count.
  write(p, json::dump(Json{{"tokens", {{"id_token", identity}}}}));
  EXPECT_EQ(credentials::read_codex_auth().kind, K::missing);
  write(p, "{not json");
  EXPECT_EQ(credentials::read_codex_auth().kind, K::unreadable);
  write(p, ids::hex(R"({"tokens":{"access_token":"x"}})"));
  EXPECT_EQ(credentials::read_codex_auth().kind, K::unreadable) << "no hexadecimal form for Codex";
}

}  // namespace
}  // namespace quilm::usage_limits

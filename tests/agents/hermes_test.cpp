/*
 * Checks the Hermes adapter from three sides: the command built for a run, the clearing of
 * leftover prompt files, and the reading of output lines into timeline events. The command tests
 * go through stored state: they save an account and a gateway address first, and
 * build_hermes_command then finds both without being handed either. That is why the save has to
 * come before the build and why the fixture works in a private home. The sweep and parser tests
 * need no settings and stand apart from the fixture.
 */
#include "engine/adapters/hermes/hermes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account/account.h"
#include "engine/adapters/fixtures.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;

class HermesTest : public ::testing::Test {
 protected:
  PrivateHome home;

  // The home member is constructed before SetUp runs, so the app folder is made inside it.
  // Credentials are reset here and again in TearDown, which keeps an account saved by one test
  // from reaching the next.
  void SetUp() override {
    settings::reset_credentials_for_tests(true);
    ASSERT_TRUE(paths::ensure_app_home());
  }
  void TearDown() override { settings::reset_credentials_for_tests(true); }

  static constexpr const char* kGateway = "http://127.0.0.1:9/v1";
  // Writes a whole new record from the defaults instead of changing the stored one, so earlier
  // settings do not survive a call. The lock lives to the end of the function and so covers the
  // save. A failed ASSERT leaves this helper but not the test that called it.
  static void save_account(std::optional<settings::NorvAccount> a) {
    auto lock = settings::lock_settings();
    settings::AppSettings s = settings::AppSettings::default_record();
    s.norvAccount = std::move(a);
    s.extra["gatewayBaseUrl"] = kGateway;
    ASSERT_TRUE(settings::save_settings(s));
  }
  static settings::NorvAccount account() {
    settings::NorvAccount a;
    a.token = "tok";
    a.userId = 7;
    a.keys = {{"k", "orv-0123456789abcdefgh", "orv-0123"}};
    a.loginAt = "2026-01-01 00:00";
    return a;
  }
};

TEST_F(HermesTest, CommandLines) {
  save_account(account());
  const std::vector<std::string> head = {"chat",       "--oneshot", "--format",  "stream-json",
                                         "--base-url", kGateway,    "--api-key", "orv-0123456789abcdefgh"};
  // Puts front before the shared head and tail after it, because the remote form needs its "-p
  // norv-7" pair ahead of "chat". The 7 there is the same number as the account's userId.
  auto with = [&](std::vector<std::string> front, std::vector<std::string> tail) {
    std::vector<std::string> v = std::move(front);
    v.insert(v.end(), head.begin(), head.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* what;
    std::optional<std::string> model, session, permission;
    bool stdin_form;
    std::vector<std::string> args;  // "FILE" stands for the prompt file
  };
  // Values are trimmed before use: " m1 " gives "-m m1", while "  " and "" leave the flag out
  // altogether. Of the permissions tried here, bypass alone adds --yolo.
  const std::vector<Case> cases = {
      {"plain", {}, {}, {}, false, with({}, {"--query-file", "FILE"})},
      {"model, resume, bypass", " m1 ", " s1 ", "bypass", false,
       with({}, {"-m", "m1", "--resume", "s1", "--yolo", "--query-file", "FILE"})},
      {"blank model and resume; plan is auto", "  ", "", "plan", false, with({}, {"--query-file", "FILE"})},
      {"manual is auto", {}, {}, "manual", false, with({}, {"--query-file", "FILE"})},
      {"remote",
       "m2",
       {},
       "bypass",
       true,
       with({"-p", "norv-7"}, {"-m", "m2", "--yolo", "--query-file", "-"})},
  };
  for (const auto& c : cases) {
    RunSpec spec;
    spec.prompt = "the prompt";
    spec.model = c.model;
    spec.session_id = c.session;
    spec.permission = c.permission;
    auto cmd = hermes::build_hermes_command(spec, "/opt/hermes", c.stdin_form);
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ(cmd->program, "/opt/hermes") << c.what;
    EXPECT_FALSE(cmd->keep_stdin_open);
    std::vector<std::string> expect = c.args;
    // The prompt travels in one of two ways: as stdin text with "-" as the query file and nothing
    // staged, or in one staged file with no stdin text.
    if (c.stdin_form) {
      EXPECT_EQ(cmd->stdin_text, "the prompt") << c.what;
      EXPECT_TRUE(cmd->staging_paths.empty()) << c.what;
    } else {
      ASSERT_EQ(cmd->staging_paths.size(), 1u) << c.what;
      const stdfs::path file = cmd->staging_paths[0];
      EXPECT_EQ(slurp(file), "the prompt");
      // The process id in the name is what lets the start-up sweep tell a leftover file from one
      // still in use.
      EXPECT_TRUE(file.filename().string().starts_with("quilm-hermes-" + std::to_string(::getpid()) + "-"));
      EXPECT_EQ(cmd->stdin_text, std::nullopt);
      // The file's path is known only after the build, so the placeholder is filled in here,
      // before the exact comparison of the arguments.
      std::replace(expect.begin(), expect.end(), std::string("FILE"), file.string());
      // No command is run in this test, so the prompt file has to be removed by hand.
      stdfs::remove(file);
    }
    EXPECT_EQ(cmd->args, expect) << c.what;
  }
}

TEST_F(HermesTest, KeyChoiceAndRefusals) {
  RunSpec spec;
  // Nothing has been saved yet, so this is the refusal for a missing login. The later build, with
  // a saved account but no usable key, must give a different message.
  EXPECT_EQ(hermes::build_hermes_command(spec, "hermes", false).error(),
            "尚未登录Orvane账号：请先在登录页登录后再使用 Hermes 引擎");
  settings::NorvAccount a = account();
  a.keys[0].key = "   ";
  a.apiKey = "old-key";
  // A blank selected key falls back to the older single key, never to another key of the list.
  EXPECT_EQ(account::selected_api_key(a), "old-key");
  a.keys.push_back({"other", "orv-other-key-000000000", "orv-othe"});
  a.apiKey = " ";
  EXPECT_EQ(account::selected_api_key(a), std::nullopt);
  save_account(a);
  EXPECT_EQ(hermes::build_hermes_command(spec, "hermes", false).error(),
            "Orvane账号已登录，但没有可用密钥：请到账号面板「＋ 添加」粘贴已有密钥（orv- "
            "开头），或点「刷新」自动创建");
}

// Prompt files of processes that are gone go at start; those of live processes, of other names and
// links stay.
TEST(HermesQueryFiles, StaleOnesAreSweptAtStart) {
  quilm::testing::TempDir dir;
  // A pid that surely no longer exists: a child that has been reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  // Until it is waited for, the exited child stays a zombie and its pid still counts as existing,
  // so the sweep could take it for a live process.
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const std::string dead = fmt::format("quilm-hermes-{}-1765800000000000000.txt", gone);
  const std::string mine = fmt::format("quilm-hermes-{}-1765800000000000001.txt", ::getpid());
  const std::string live = "quilm-hermes-1-1765800000000000002.txt";  // init lives as long as we do
  // Has the dead pid but lacks the second number, so the name does not match the pattern and the
  // file must stay.
  const std::string other = fmt::format("quilm-hermes-{}.txt", gone);
  const std::string link = fmt::format("quilm-hermes-{}-1765800000000000003.txt", gone);
  for (const auto& name : {dead, mine, live, other}) quilm::testing::write(dir / name, "prompt");
  stdfs::create_symlink(dir / mine, dir / link);
  // Five entries are present and one goes: the regular file with a full name and a dead pid. The
  // link has such a name too, but is not a regular file.
  EXPECT_EQ(hermes::sweep_stale_query_files(dir.path()), 1u);
  EXPECT_FALSE(stdfs::exists(dir / dead));
  for (const auto& name : {mine, live, other}) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
  EXPECT_TRUE(stdfs::is_symlink(dir / link));
}

TEST(HermesParse, Lines) {
  HermesEngine e;
  std::vector<TimelineEvent> ev;
  e.parse_line(R"({"type":"text","text":""})", ev);
  e.parse_line("not json", ev);
  e.parse_line(R"({"type":"other"})", ev);
  EXPECT_TRUE(ev.empty());

  e.parse_line(R"({"type":"text","text":"hi"})", ev);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<timeline::Delta>(ev[0]).text, "hi");

  ev.clear();
  // A result without tokens gives no usage event: the session id comes first, then Done carrying
  // the same id.
  e.parse_line(R"({"type":"result","session_id":"s1"})", ev);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<timeline::SessionId>(ev[0]).id, "s1");
  EXPECT_EQ(std::get<timeline::Done>(ev[1]).session_id, "s1");
  EXPECT_EQ(std::get<timeline::Done>(ev[1]).usage, std::nullopt);

  ev.clear();
  e.parse_line(R"({"type":"result","tokens":{"input":10,"output":5,"total":15}})", ev);
  ASSERT_EQ(ev.size(), 2u);
  const Json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  EXPECT_EQ(std::get<timeline::Usage>(ev[0]).value, usage);
  EXPECT_EQ(std::get<timeline::Done>(ev[1]).usage, usage);
  EXPECT_EQ(std::get<timeline::Done>(ev[1]).session_id, std::nullopt);

  ev.clear();
  // A negative count, a string and a missing total each read as 0, and the usage event is still
  // sent.
  e.parse_line(R"({"type":"result","tokens":{"input":-3,"output":"5"}})", ev);
  const Json zeros = {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}};
  EXPECT_EQ(std::get<timeline::Usage>(ev.at(0)).value, zeros);

  EXPECT_EQ(e.resolve_permission("plan"), "auto");
  EXPECT_EQ(e.resolve_permission("bypass"), "bypass");
  EXPECT_FALSE(e.drives_own_transport(true));
}

}  // namespace
}  // namespace quilm::engine

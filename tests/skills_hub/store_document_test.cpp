/*
 * Runs the store document's install and status calls against a local HTTP server and compares the
 * results with the file on disk. A test sets the server's reply, calls install_from with its URL,
 * then checks the returned JSON or error and the saved bytes. The reply is shared with the
 * server's handler, so both sides touch it under one mutex.
 */
#include "skills_hub/store_document.h"

#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "hub_fixture.h"
#include "hub_http.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;
using testing::Answer;
using testing::HubHttp;
using testing::HubTest;

class StoreDocumentTest : public HubTest {
 protected:
  // The mutex and the reply are declared ahead of the server, so they exist before its handler can
  // run and outlive it.
  std::mutex mu;
  Answer reply{200, "\n\n---\nname: skillhub\n---\nbody\n"};
  HubHttp server{[this](const HubHttp::Request&) {
    std::lock_guard lk(mu);
    return reply;
  }};
  std::string url() { return server.base() + "/install/skillhub.md"; }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu);
    reply = {status, std::move(body)};
  }
};

TEST_F(StoreDocumentTest, InstallKeepsTheTextAndFailuresKeepTheOldCopy) {
  EXPECT_EQ(skillhub_store::status().dump(), "{\"installed\":false}");
  // Under the application home, whatever the hub home is.
  EXPECT_EQ(skillhub_store::skill_md_path(),
            home / ".quilm-next" / "skills-hub" / "skillhub-store" / "SKILL.md");
  auto r = skillhub_store::install_from(url());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["installed"], true);
  // 2 + 4 + 15 + 4 + 5 bytes: the size counts the two leading newlines as well.
  EXPECT_EQ((*r)["size"], 30);
  EXPECT_EQ(slurp(skillhub_store::skill_md_path()),
            "\n\n---\nname: skillhub\n---\nbody\n");  // leading blank lines kept

  // These replies run against the good copy installed above. The last body is 1048577 bytes, one
  // over the limit.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, " \n\t\n", "安装文档内容为空"},
      {404, "missing", "127.0.0.1 返回 HTTP 404"},
      {200, std::string((1u << 20) + 1, 'x'), "读取安装文档失败: larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto failed = skillhub_store::install_from(url());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(slurp(skillhub_store::skill_md_path()), "\n\n---\nname: skillhub\n---\nbody\n");
  }
  for (auto& e : stdfs::directory_iterator(skillhub_store::store_dir()))
    EXPECT_EQ(e.path().filename(), "SKILL.md");  // no temporary left behind
}

TEST_F(StoreDocumentTest, TwoInstallsAtOnceLeaveOneWholeFile) {
  // Half the size limit; a truncated or doubled write would show as a different length.
  const std::string big(512 * 1024, 'a');
  answer(200, big);
  std::thread a([&] { EXPECT_TRUE(skillhub_store::install_from(url())); });
  std::thread b([&] { EXPECT_TRUE(skillhub_store::install_from(url())); });
  a.join();
  b.join();
  EXPECT_EQ(slurp(skillhub_store::skill_md_path()), big);
}

TEST_F(StoreDocumentTest, StatusReportsLocalMinutes) {
  write(skillhub_store::skill_md_path(), "x");
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 59;
  // -1 lets mktime work out daylight saving, so 14:05:59 is wall-clock time in any zone. The
  // expected 14:05 drops the seconds instead of rounding up.
  local.tm_isdst = -1;
  const time_t t = std::mktime(&local);
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(skillhub_store::skill_md_path().c_str(), &times), 0);
  auto s = skillhub_store::status();
  EXPECT_EQ(s["updatedAt"], "2025-03-01 14:05");
  EXPECT_EQ(s["size"], 1);
  stdfs::remove(skillhub_store::skill_md_path());
  stdfs::create_directories(skillhub_store::skill_md_path());  // a folder of that name does not count
  EXPECT_EQ(skillhub_store::status().dump(), "{\"installed\":false}");
}

}  // namespace
}  // namespace quilm::skills_hub

// A temp home with the file credential store, a private runtime folder for the debug log, and the
// scripted gateway as the developer platform.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "account/account.h"
#include "account/client.h"
#include "account/gateway.h"
#include "core/env.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "settings/settings_fixture.h"
#include "support/temp_dir.h"

namespace quilm::account::testing {

// A loopback port with nothing listening on it.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

class AccountTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing (run scripts/setup)";
    env::set("XDG_RUNTIME_DIR", runtime.path().string());
    gw = std::make_unique<ScriptedService>(home.path() / "gateway");
    ASSERT_FALSE(gw->url().empty()) << "the scripted gateway did not start";
    set_platform_url(gw->url());
  }
  void TearDown() override {
    gw.reset();
    SettingsTest::TearDown();
  }

  void edit_settings(const std::function<void(settings::AppSettings&)>& f) {
    auto lock = settings::lock_settings();
    auto s = settings::load_settings();
    ASSERT_TRUE(s) << s.error();
    f(*s);
    auto saved = settings::save_settings(*s);
    ASSERT_TRUE(saved) << saved.error();
  }
  void set_platform_url(std::optional<std::string> url) {
    edit_settings([&](settings::AppSettings& s) {
      if (url)
        s.extra["devPlatformUrl"] = *url;
      else
        s.extra.erase("devPlatformUrl");
    });
  }
  void store(const NorvAccount& a) {
    edit_settings([&](settings::AppSettings& s) { s.norvAccount = a; });
  }
  std::optional<NorvAccount> stored() { return load_account(); }
  std::filesystem::path log_path() const { return runtime.path() / "norv-debug.log"; }

  // A signed-in account with the given keys.
  static NorvAccount signed_in(std::vector<NorvKey> keys = {}, uint64_t selected = 0) {
    NorvAccount a;
    a.token = "tok-PLANTED-secret-0001";
    a.userId = 42;
    a.phone = "13800001234";
    a.nickname = "nick";
    a.keys = std::move(keys);
    a.selectedKey = selected;
    a.loginAt = "2026-01-01 10:00";
    return a;
  }

  quilm::testing::TempDir runtime;
  std::unique_ptr<ScriptedService> gw;
};

}  // namespace quilm::account::testing

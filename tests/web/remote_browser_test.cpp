// A browser as the web client: headless Chromium opens the fixture front end with the token and
// drives the desktop's commands over the page's own socket.
#include <mutex>
#include <regex>

#include "platform/process.h"
#include "platform/webview/webviews.h"
#include "support/browser_page.h"
#include "support/child.h"
#include "support/files.h"
#include "web/dispatch/policy.h"
#include "web/remote_support.h"

namespace quilm::web::testing {
namespace {

namespace stdfs = std::filesystem;

class WebBrowserRemote : public RemoteAppTest {
 protected:
  WebBrowserRemote() { with_frontend_ = true; }
};

// Terminal output gathered in `out`; "terminal said ok" in the title once the command's own "ok"
// line follows the echoed "echo ok" line, after its line break (the shell may put a carriage return
// of its own before it). The output is kept as JSON text.
constexpr const char* kTerminalWatch = R"JS(
function (name, payload) {
  if (name !== "terminal://output") return;
  window.out = (window.out || "") + JSON.stringify(payload);
  if (/(\\n|\\r|")ok\\r\\n/.test(window.out)) document.title = "terminal said ok";
}
)JS";

// One page of headless Chromium whose title the test reads, driving the page's second socket.
class Page : public quilm::testing::BrowserPage {
 public:
  using BrowserPage::BrowserPage;
  bool drive() { return run("window.out = '';") && BrowserPage::drive(kTerminalWatch); }
};

TEST_F(WebBrowserRemote, TheFrontEndRunsTheDesktopsCommands) {
  const stdfs::path repo = home_.path() / "repo";
  quilm::testing::write(repo / "a.txt", "one\n");
  platform::SpawnOptions init;
  init.argv = {"/bin/sh", "-c",
               "cd '" + repo.string() +
                   "' && git init -q -b main && git add -A && git -c user.name=t -c user.email=t@example.com "
                   "commit -q -m first"};
  init.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  ASSERT_TRUE(platform::run_captured(std::move(init)));

  Page page(home_.path() / "browser-profile");
  auto opened = page.open("http://127.0.0.1:" + std::to_string(info_.port) + "/?token=" + info_.token);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(page.title_is("hello 1.3.23"), "hello 1.3.23");
  ASSERT_TRUE(page.drive());
  EXPECT_TRUE(page.call("add_workspace", Json{{"path", repo.string()}}).starts_with("ok:{"));
  EXPECT_NE(page.call("list_workspaces", Json::object()).find(repo.string()), std::string::npos);
  EXPECT_NE(page.call("read_file", Json{{"path", (repo / "a.txt").string()}}).find("one\\n"),
            std::string::npos);
  EXPECT_EQ(page.call("write_file", Json{{"path", (repo / "a.txt").string()}, {"content", "two\n"}}),
            "ok:null");
  EXPECT_EQ(quilm::testing::slurp(repo / "a.txt"), "two\n");
  EXPECT_NE(page.call("git_status", Json{{"path", repo.string()}}).find("a.txt"), std::string::npos);
  EXPECT_EQ(page.call("git_diff", Json(nullptr)),
            "err:invalid args: invalid type: null, expected struct GitDiffArgs");
  EXPECT_EQ(
      page.call("terminal_open", Json{{"id", "t1"}, {"cwd", repo.string()}, {"cols", 80}, {"rows", 24}}),
      "ok:null");
  EXPECT_EQ(page.call("terminal_write", Json{{"id", "t1"}, {"data", "echo ok\n"}}), "ok:null");
  if (page.title_is("terminal said ok") != "terminal said ok") {
    ADD_FAILURE() << "no \"ok\" line in the terminal's output";
    ASSERT_TRUE(page.run("document.title = 'out:' + window.out.slice(-400)"));
    ADD_FAILURE() << page.title_when([](const std::string& t) { return t.starts_with("out:"); });
  }
  EXPECT_EQ(page.call("terminal_close", Json{{"id", "t1"}}), "ok:null");
}

// A phone through the relay stand-in: paired and approved, it sees masked settings and device
// handles; revoking its own handle ends its session, and the next load is the pairing page again.
TEST_F(WebBrowserRemote, ARelayedPhoneSeesMasksAndCanRevokeItself) {
  settings::AppSettings s = settings::load_settings().value_or(settings::AppSettings{});
  s.webAuthEnabled = true;
  s.webAuthKey = "BCDF2345";
  s.webRelayKey = "secret-relay-key";
  ASSERT_TRUE(settings::save_settings(s));
  const std::string script = std::string(std::getenv("QUILM_SOURCE_DIR")) + "/tests/web/relay_standin.py";
  quilm::testing::PipedChild relay({"/usr/bin/python3", script, std::to_string(info_.port)},
                                   {{"PATH", "/usr/bin:/bin"}});
  auto relay_port = relay.read_line();
  ASSERT_TRUE(relay_port);
  {
    Page page(home_.path() / "browser-profile");
    // "localhost" is the relay, 127.0.0.1 the server: cookies ignore ports, the host names differ.
    ASSERT_TRUE(page.open("http://localhost:" + *relay_port + "/"));
    ASSERT_EQ(page.title_is("Velamor 需要配对密钥"), "Velamor 需要配对密钥");
    ASSERT_TRUE(
        page.run("document.querySelector('input[name=key]').value='bcdf2345';"
                 "document.querySelector('form').submit();"));
    ASSERT_EQ(page.title_is("Velamor 等待授权"), "Velamor 等待授权");
    auto devices = db_->list_web_devices();
    ASSERT_TRUE(devices && devices->size() == 1);
    const std::string device_id = devices->front().id;
    ASSERT_TRUE(*runtime::block_on(web_device_approve(*slots_, device_id)));
    ASSERT_EQ(page.title_is("hello 1.3.23"), "hello 1.3.23");
    ASSERT_TRUE(page.drive());

    const std::string settings_seen = page.call("get_app_settings", Json::object());
    EXPECT_TRUE(settings_seen.starts_with("ok:{")) << settings_seen;
    EXPECT_NE(settings_seen.find(R"("webRelayKey":"********")"), std::string::npos) << settings_seen;
    EXPECT_EQ(settings_seen.find("secret-relay-key"), std::string::npos);
    EXPECT_EQ(settings_seen.find(*settings::load_settings()->webAuthKey), std::string::npos);
    EXPECT_EQ(settings_seen.find(info_.token), std::string::npos);
    const std::string handle = dispatch::device_handle(device_id);
    const std::string listed = page.call("web_devices", Json::object());
    EXPECT_NE(listed.find("\"id\":\"" + handle + "\""), std::string::npos) << listed;
    EXPECT_EQ(listed.find(device_id), std::string::npos) << listed;
    const std::string status = page.call("web_access_status", Json::object());
    EXPECT_EQ(status.find(info_.token), std::string::npos) << "the LAN token stays with the desktop";

    EXPECT_EQ(page.call("web_device_revoke", Json{{"id", handle}}), "ok:true");
    EXPECT_TRUE(db_->list_web_devices()->empty());
    ASSERT_TRUE(page.run("location.reload()"));
    EXPECT_EQ(page.title_is("Velamor 需要配对密钥"), "Velamor 需要配对密钥");
  }
  relay.close_stdin();
  relay.finish();
}

}  // namespace
}  // namespace quilm::web::testing

// A phone's way in, played by headless Chromium through a relay stand-in: the pairing page, the key,
// the waiting page, the desktop's approval, then the front end, whose socket's hello reaches the
// page title.
#include "platform/webview/webviews.h"
#include "support/child.h"
#include "web/support.h"

namespace quilm::web::testing {
namespace {

class WebBrowser : public WebServerTest {};

TEST_F(WebBrowser, PairWaitApproveAndUseTheFrontEnd) {
  settings::AppSettings s = settings::load_settings().value_or(settings::AppSettings{});
  s.webAuthEnabled = true;
  s.webAuthKey = "BCDF2345";
  (void)settings::save_settings(s);
  services_->frontend = folder_frontend(std::string(std::getenv("QUILM_TEST_DATA")) + "/web/frontend");
  info_ = start();

  const std::string script = std::string(std::getenv("QUILM_SOURCE_DIR")) + "/tests/web/relay_standin.py";
  quilm::testing::PipedChild relay({"/usr/bin/python3", script, std::to_string(port())},
                                   {{"PATH", "/usr/bin:/bin"}});
  auto relay_port = relay.read_line();
  ASSERT_TRUE(relay_port);

  webview::WebViews views(
      webview::Options{.profile_dir = home_.path() / "browser-profile", .extra_args = {"--no-sandbox"}});
  std::mutex mu;
  std::string title;
  auto seen = [&](const std::string& want) {
    return quilm::testing::wait_until([&] {
      std::lock_guard lk(mu);
      return title == want;
    });
  };
  // "localhost" is the relay, 127.0.0.1 the server: cookies ignore ports, the host names differ.
  auto created = views.create(webview::CreateSpec{.label = "phone",
                                                  .parent = "main",
                                                  .url = "http://localhost:" + *relay_port + "/",
                                                  .on_title = [&](const std::string& t) {
                                                    std::lock_guard lk(mu);
                                                    title = t;
                                                  }});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(seen("Velamor 需要配对密钥"));
  ASSERT_TRUE(views.evaluate("phone",
                             "document.querySelector('input[name=key]').value='bcdf2345';"
                             "document.querySelector('form').submit();"));
  ASSERT_TRUE(seen("Velamor 等待授权")) << title;
  auto devices = db_->list_web_devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  EXPECT_TRUE(devices->front().user_agent.find("Chrome") != std::string::npos) << devices->front().user_agent;
  auto approved = runtime::block_on(web_device_approve(*slots_, devices->front().id));
  ASSERT_TRUE(approved && *approved);
  // The waiting page reloads on its own and now gets the front end.
  EXPECT_TRUE(seen("hello 1.3.23")) << title;
  views.shutdown();
  relay.close_stdin();
  relay.finish();
}

}  // namespace
}  // namespace quilm::web::testing

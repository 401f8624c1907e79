// A browser as the web client: headless Chromium opens the fixture front end with the token and
// drives the desktop's commands over the page's own socket.
#include <mutex>
#include <regex>

#include "platform/process.h"
#include "platform/webview/webviews.h"
#include "web/remote_support.h"

namespace quilm::web::testing {
namespace {

namespace stdfs = std::filesystem;

class WebBrowserRemote : public RemoteAppTest {
 protected:
  WebBrowserRemote() { with_frontend_ = true; }
};

// The page's second socket, opened by the test: each answer goes into the title as
// "r<id>:ok:<payload>" or "r<id>:err:<error>", and terminal output is gathered in `out`.
constexpr const char* kDriver = R"JS(
(function () {
  var token = new URLSearchParams(location.search).get("token");
  var ws = new WebSocket("ws://" + location.host + "/ws" + (token ? "?token=" + encodeURIComponent(token) : ""));
  window.out = "";
  window.call = function (id, cmd, args) {
    ws.send(JSON.stringify({ type: "invoke", id: id, cmd: cmd, args: args }));
  };
  ws.onmessage = function (e) {
    var f = JSON.parse(e.data);
    if (f.type === "hello") document.title = "driver ready";
    if (f.type === "response")
      document.title = "r" + f.id + ":" + (f.ok ? "ok:" + JSON.stringify(f.payload) : "err:" + f.error);
    if (f.type === "event" && f.name === "terminal://output") {
      // The output as JSON text: the command's own "ok" line follows the echoed "echo ok" line,
      // after its line break (the shell may put a carriage return of its own before it).
      window.out += JSON.stringify(f.payload);
      if (/(\\n|\\r|")ok\\r\\n/.test(window.out)) document.title = "terminal said ok";
    }
  };
})();
)JS";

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

  webview::WebViews views(
      webview::Options{.profile_dir = home_.path() / "browser-profile", .extra_args = {"--no-sandbox"}});
  std::mutex mu;
  std::string title;
  auto title_is = [&](const std::function<bool(const std::string&)>& want) {
    std::string seen;
    const bool ok = quilm::testing::wait_until([&] {
      std::lock_guard lk(mu);
      seen = title;
      return want(title);
    });
    return ok ? seen : "(waited for another title; last: " + seen + ")";
  };
  auto created = views.create(
      webview::CreateSpec{.label = "lan",
                          .parent = "main",
                          .url = "http://127.0.0.1:" + std::to_string(info_.port) + "/?token=" + info_.token,
                          .on_title = [&](const std::string& t) {
                            std::lock_guard lk(mu);
                            title = t;
                          }});
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(title_is([](const std::string& t) { return t == "hello 1.3.23"; }), "hello 1.3.23");
  ASSERT_TRUE(views.evaluate("lan", kDriver));
  ASSERT_EQ(title_is([](const std::string& t) { return t == "driver ready"; }), "driver ready");

  int id = 0;
  // One invocation from the page; its answer as the title shows it.
  auto call = [&](const std::string& cmd, const Json& args) {
    const std::string prefix = "r" + std::to_string(++id) + ":";
    EXPECT_TRUE(views.evaluate(
        "lan", "call(" + std::to_string(id) + "," + json::dump(Json(cmd)) + "," + json::dump(args) + ")"));
    std::string t = title_is([&](const std::string& s) { return s.starts_with(prefix); });
    return t.starts_with(prefix) ? t.substr(prefix.size()) : t;
  };
  EXPECT_TRUE(call("add_workspace", Json{{"path", repo.string()}}).starts_with("ok:{"));
  EXPECT_NE(call("list_workspaces", Json::object()).find(repo.string()), std::string::npos);
  EXPECT_NE(call("read_file", Json{{"path", (repo / "a.txt").string()}}).find("one\\n"), std::string::npos);
  EXPECT_EQ(call("write_file", Json{{"path", (repo / "a.txt").string()}, {"content", "two\n"}}), "ok:null");
  EXPECT_EQ(quilm::testing::slurp(repo / "a.txt"), "two\n");
  EXPECT_NE(call("git_status", Json{{"path", repo.string()}}).find("a.txt"), std::string::npos);
  EXPECT_EQ(call("git_diff", Json(nullptr)),
            "err:invalid args: invalid type: null, expected struct GitDiffArgs");
  EXPECT_EQ(call("terminal_open", Json{{"id", "t1"}, {"cwd", repo.string()}, {"cols", 80}, {"rows", 24}}),
            "ok:null");
  EXPECT_EQ(call("terminal_write", Json{{"id", "t1"}, {"data", "echo ok\n"}}), "ok:null");
  if (title_is([](const std::string& t) { return t == "terminal said ok"; }) != "terminal said ok") {
    ADD_FAILURE() << "no \"ok\" line in the terminal's output";
    ASSERT_TRUE(views.evaluate("lan", "document.title = 'out:' + window.out.slice(-400)"));
    ADD_FAILURE() << title_is([](const std::string& t) { return t.starts_with("out:"); });
  }
  EXPECT_EQ(call("terminal_close", Json{{"id", "t1"}}), "ok:null");
  views.shutdown();
}

}  // namespace
}  // namespace quilm::web::testing

// The asset scheme's answers as a browser treats them: a loopback server answers each request with
// exactly what the scheme's handler gives (status, headers, body), and headless Chromium prints the
// page's DOM after loading it. A script that runs marks the root element, so the DOM shows which
// pages ran their scripts: the plugin's own package does; the same files from document storage or
// a granted folder never do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/env.h"
#include "platform/process.h"
#include "plugin_fixture.h"
#include "plugins/asset_protocol.h"
#include "plugins/assets.h"
#include "support/loopback_http.h"

namespace quilm::plugins::asset_protocol {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using quilm::testing::write;

constexpr std::string_view kMark = R"(data-ran="yes")";
const std::string kScript = "<script>document.documentElement.setAttribute('data-ran','yes')</script>";
const std::string kPage = "<html><body>" + kScript + "<p>page</p></body></html>";
const std::string kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>" + kScript + "</svg>";
const std::string kNote = kScript + "plain words";

std::optional<std::string> chromium_program() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return std::nullopt;
}

class AssetBrowser : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    const auto pkg = home_ / "pkg-art";
    write(pkg / "index.html", kPage);
    write(pkg / "pic.svg", kSvg);
    write(pkg / "main.js", "export default 1;");
    write(pkg / "manifest.json",
          Json{{"id", "p.x"},
               {"name", "N"},
               {"version", "1.0.0"},
               {"tier", "js"},
               {"permissions", {"assets:bundle", "plugin.storage", "assets:directory"}}}
              .dump());
    auto r = plugins::plugin_install_from_path(pkg.string(), nullptr);
    ASSERT_TRUE(r) << r.error();
    const auto docs = paths::app_home() / "plugin-data" / "p.x";
    const auto granted = home_ / "work" / "shared";
    for (const auto& dir : {docs, granted}) {
      write(dir / "index.html", kPage);
      write(dir / "pic.svg", kSvg);
      write(dir / "note.txt", kNote);
    }
    auto g = assets::grant_directory(registry_path(), "p.x", granted);
    ASSERT_TRUE(g) << g.error();
    grant_ = g->grant_id;
  }

  // The DOM Chromium shows for the URL (empty when it showed no page, as for a download). Its
  // --timeout stops a page that never finishes loading; it is generous because a loaded machine
  // can take seconds to deliver even a small answer, and a stop before that shows an empty page.
  std::string dom(const std::string& url, const stdfs::path& profile,
                  std::chrono::seconds bound = std::chrono::minutes(2)) {
    platform::SpawnOptions spawn;
    // The browser's temporary folders (its singleton socket among them) go beside the profile, in
    // the test's own folder, not into /tmp where each start would leave one.
    const stdfs::path temp = profile.string() + "-tmp";
    stdfs::create_directories(temp);
    auto env = env::snapshot();
    env["TMPDIR"] = temp.string();
    spawn.env = std::move(env);
    spawn.argv = {*chromium_program(), "--headless",     "--no-sandbox",
                  "--disable-gpu",     "--no-first-run", "--user-data-dir=" + profile.string(),
                  "--timeout=30000",   "--dump-dom",     url};
    platform::RunOptions run;
    run.timeout = bound;  // a bound for a stuck browser, not a measurement
    auto r = platform::run_captured(spawn, run);
    if (!r) return "<spawn failed: " + r.error() + ">";
    if (r->timed_out) return "<timed out>";
    return r->out.data;
  }

  std::string grant_;
};

TEST_F(AssetBrowser, OnlyThePackagesOwnPagesRunScripts) {
  ASSERT_TRUE(chromium_program()) << "headless Chromium is installed by scripts/setup";
  const stdfs::path registry = registry_path(), plugins = plugins_dir();
  LoopbackHttp server([&](const SeenRequest& req, LoopbackHttp::Reply& reply) {
    const auto q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    const std::optional<std::string> query =
        q == std::string::npos ? std::nullopt : std::optional<std::string>(req.target.substr(q + 1));
    auto answer = handle_request(req.method, path, query, "", registry, plugins);
    reply.respond(answer.status, answer.body, answer.headers);
  });

  struct Case {
    std::string path;
    bool runs;
    std::string shown;  // text the DOM must hold ("" for none)
  };
  const std::string dir = "/p.x/dir/" + grant_;
  const Case cases[] = {
      {"/p.x/bundle/index.html", true, "<p>page</p>"},
      {"/p.x/bundle/pic.svg", true, "<svg"},
      {"/p.x/doc/index.html", false, ""},
      {"/p.x/doc/note.txt", false, "&lt;script&gt;"},
      {dir + "/pic.svg", false, ""},
      {dir + "/note.txt", false, "plain words"},
  };
  // The browsers run side by side (starting one is most of the time a case takes). A case that
  // must show nothing passes also when the browser never ends (headless Chromium given a download
  // sometimes ignores its own --timeout), so its bound is shorter.
  std::vector<std::future<std::string>> running;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    running.push_back(std::async(std::launch::async, [this, &server, &cases, i] {
      const bool shows_nothing = !cases[i].runs && cases[i].shown.empty();
      return dom(server.base() + cases[i].path, home_ / ("profile-" + std::to_string(i)),
                 shows_nothing ? std::chrono::seconds(45) : std::chrono::minutes(2));
    }));
  std::vector<std::string> doms;
  for (auto& r : running) doms.push_back(r.get());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string& d = doms[i];
    EXPECT_EQ(d.find(kMark) != std::string::npos, c.runs) << c.path << ":\n" << d;
    if (!c.shown.empty()) {
      EXPECT_NE(d.find(c.shown), std::string::npos) << c.path << ":\n" << d;
    }
  }
  // Every answer was asked for by the browser itself.
  for (const auto& c : cases) {
    auto seen = server.requests();
    EXPECT_TRUE(std::ranges::any_of(seen, [&](const SeenRequest& r) { return r.target == c.path; }))
        << c.path;
  }
}

}  // namespace
}  // namespace quilm::plugins::asset_protocol

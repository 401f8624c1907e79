// "/file", "/plugin-asset/…" and the front end, against a running server over a temporary home.
#include "web/routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "plugins/plugins.h"
#include "support/files.h"
#include "web/support.h"

namespace quilm::web::testing {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;

class WebRoutes : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    info_ = start();
  }
  Reply file(const std::string& path, const std::string& method = "GET") {
    return http_call(port(), method, "/file?token=" + tok() + "&path=" + encode(path));
  }
  static std::string encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_')
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  }
  stdfs::path home() const { return home_.path(); }
};

TEST_F(WebRoutes, FileServesOnlyWhatMayLeaveTheMachine) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0') + "end";
  write(home() / "pics" / "a.png", png);
  write(home() / "pics" / "B.PNG", png);
  write(home() / "pics" / "page.html", "<script>alert(1)</script>");
  write(home() / "pics" / "pic.svg", "<svg/>");
  write(home() / "pics" / "notes.md", "# hi");
  for (const char* secret : {".ssh/id_rsa", ".aws/credentials", ".gnupg/key", ".quilm-next/x.txt",
                             ".local/share/keyrings/login.keyring", ".config/gh/hosts.yml", ".netrc",
                             ".git-credentials", ".claude/.credentials.json", "work/.codex/auth.json"})
    write(home() / secret, "secret");
  write(home() / ".sshfoo" / "ok.txt", "fine");
  stdfs::create_symlink(home() / ".ssh" / "id_rsa", home() / "pics" / "key.png");
  stdfs::create_symlink("/etc/hostname", home() / "pics" / "out.txt");
  ASSERT_EQ(::mkfifo((home() / "pics" / "fifo").c_str(), 0600), 0);
  const std::string outside = (home().parent_path() / (home().filename().string() + "-outside.txt")).string();
  write(outside, "outside");
  // It stands beside the home, whose removal does not take it.
  struct Gone {
    std::string path;
    ~Gone() { ::unlink(path.c_str()); }
  } gone{outside};
  // Sparse files at the limit and one byte past it.
  for (auto [name, size] :
       {std::pair{"exact.bin", kMaxFileBytes}, std::pair{"over.bin", kMaxFileBytes + 1}}) {
    std::ofstream(home() / name).close();
    stdfs::resize_file(home() / name, size);
  }
  const stdfs::path cwd = stdfs::current_path();
  ASSERT_EQ(::chdir(home().c_str()), 0);

  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {(home() / "pics/a.png").string(), 200, "image/png"},
      {(home() / "pics/B.PNG").string(), 200, "image/png"},
      {"pics/a.png", 200, "image/png"},
      {(home() / "pics/notes.md").string(), 200, "text/plain; charset=utf-8"},
      {(home() / ".sshfoo/ok.txt").string(), 200, "text/plain; charset=utf-8"},
      {(home() / "exact.bin").string(), 200, "application/octet-stream"},
      {(home() / "over.bin").string(), 404, ""},
      {(home() / "pics").string(), 404, ""},
      {(home() / "pics/fifo").string(), 404, ""},
      {(home() / "pics/key.png").string(), 404, ""},
      {(home() / "pics/out.txt").string(), 404, ""},
      {(home() / "pics/../.ssh/id_rsa").string(), 404, ""},
      {".ssh/id_rsa", 404, ""},
      {"pics/../.aws/credentials", 404, ""},
      {outside, 404, ""},
      {"/etc/hostname", 404, ""},
      {(home() / "missing.png").string(), 404, ""},
      {(home() / ".gnupg/key").string(), 404, ""},
      {(home() / ".quilm-next/x.txt").string(), 404, ""},
      {(home() / ".local/share/keyrings/login.keyring").string(), 404, ""},
      {(home() / ".config/gh/hosts.yml").string(), 404, ""},
      {(home() / ".netrc").string(), 404, ""},
      {(home() / ".git-credentials").string(), 404, ""},
      {(home() / ".claude/.credentials.json").string(), 404, ""},
      {(home() / "work/.codex/auth.json").string(), 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = file(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.path;
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
      EXPECT_FALSE(r.has("content-security-policy")) << c.path;
    } else {
      EXPECT_EQ(r.body, "") << c.path;
    }
  }
  EXPECT_EQ(file((home() / "pics/a.png").string()).body, png);
  EXPECT_EQ(file((home() / "exact.bin").string()).body.size(), kMaxFileBytes);
  for (const char* doc : {"pics/page.html", "pics/pic.svg"}) {
    Reply r = file((home() / doc).string());
    EXPECT_EQ(r.status, 200) << doc;
    EXPECT_EQ(r.header("content-security-policy"), "sandbox") << doc;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << doc;
  }
  Reply head = file((home() / "pics/a.png").string(), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(png.size()));
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(http_call(port(), "GET", "/file?token=" + tok()).status, 400) << "no path";
  EXPECT_EQ(http_call(port(), "GET", "/file?token=" + tok() + "&path=a&path=b").status, 400);
  EXPECT_EQ(http_call(port(), "GET", "/file?token=wrong&path=/missing").status, 403);
  EXPECT_EQ(http_call(port(), "POST", "/file?token=" + tok() + "&path=a").status, 405);
  stdfs::current_path(cwd);
}

TEST_F(WebRoutes, WithoutAHomeVariableThePasswordDatabaseDecides) {
  write(home() / "a.txt", "x");
  EXPECT_EQ(file((home() / "a.txt").string()).status, 200);
  env::set("HOME", std::nullopt);
  // Without HOME the password database names the real home, which this file is not in.
  EXPECT_EQ(file((home() / "a.txt").string()).status, 404);
}

TEST_F(WebRoutes, ASwappedLinkNeverServesTheKey) {
  write(home() / "pub.txt", "public");
  write(home() / ".ssh" / "key", "SECRET");
  const stdfs::path link = home() / "link.txt";
  stdfs::create_symlink(home() / "pub.txt", link);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const stdfs::path tmp = home() / "link.tmp";
    bool to_key = true;
    while (!done) {
      std::error_code ec;
      stdfs::remove(tmp, ec);
      stdfs::create_symlink(to_key ? home() / ".ssh" / "key" : home() / "pub.txt", tmp, ec);
      stdfs::rename(tmp, link, ec);
      to_key = !to_key;
    }
  });
  int served = 0;
  for (int i = 0; i < 1000; ++i) {
    Reply r = file(link.string());
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    served += r.status == 200;
  }
  done = true;
  swapper.join();
  EXPECT_GT(served, 0);
}

TEST_F(WebRoutes, PluginAssets) {
  const stdfs::path pkg = home() / "pkg";
  write(pkg / "index.html", "<p>hi</p>");
  write(pkg / "app.js", "export default 1;");
  write(pkg / "main.js", "export default 1;");
  write(pkg / "manifest.json", Json({{"id", "p.x"},
                                     {"name", "N"},
                                     {"version", "1.0.0"},
                                     {"tier", "js"},
                                     {"permissions", {"assets:bundle"}}})
                                   .dump());
  auto installed = plugins::plugin_install_from_path(pkg.string(), nullptr);
  ASSERT_TRUE(installed) << installed.error();

  Reply ok = http_call(port(), "GET", "/plugin-asset/" + tok() + "/p.x/bundle/app.js");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "export default 1;");
  // The protocol types the plugin's own package itself.
  EXPECT_EQ(ok.header("content-type"), "text/javascript");
  Reply other = http_call(port(), "GET", "/plugin-asset/other/p.x/bundle/app.js");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "Forbidden");
  EXPECT_EQ(other.header("x-content-type-options"), "nosniff");
  Reply one = http_call(port(), "GET", "/plugin-asset/" + tok());
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(one.body, "Bad Request");
  device("phone", true);
  EXPECT_EQ(http_call(port(), "GET", "/plugin-asset/anything/p.x/bundle/app.js", relayed("phone")).status,
            200);
  EXPECT_EQ(http_call(port(), "GET", "/plugin-asset//p.x/bundle/app.js", relayed("phone")).status, 200);
  Reply options = http_call(port(), "OPTIONS", "/plugin-asset/" + tok() + "/p.x/bundle/app.js");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.header("access-control-allow-origin"), "*");
  EXPECT_EQ(http_call(port(), "POST", "/plugin-asset/" + tok() + "/p.x/bundle/app.js").status, 405);
  Reply head = http_call(port(), "HEAD", "/plugin-asset/" + tok() + "/p.x/bundle/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(WebRoutes, FrontEndFallback) {
  Reply none = http_call(port(), "GET", "/");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "frontend not built — run `pnpm build` first");
  EXPECT_EQ(none.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(http_call(port(), "GET", "/some/route").status, 503);

  const std::string dist = std::string(std::getenv("QUILM_TEST_DATA")) + "/web/frontend";
  services_->frontend = folder_frontend(dist);
  std::string index;
  {
    std::ifstream in(dist + "/index.html", std::ios::binary);
    index.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  struct Case {
    std::string target;
    std::string type;
    bool index;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", true},
      {"/sessions/42", "text/html; charset=utf-8", true},
      {"/assets/../index.html", "text/html; charset=utf-8", true},
      {"/a/../assets/app.js", "text/html; charset=utf-8", true},
      {"//assets/app.js", "text/javascript; charset=utf-8", false},
      {"/assets/app.js?v=1", "text/javascript; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    Reply r = http_call(port(), "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    if (c.index) {
      EXPECT_EQ(r.body, index) << c.target;
    }
  }
  EXPECT_EQ(http_call(port(), "DELETE", "/").status, 405);
  EXPECT_EQ(embedded_frontend()("index.html"), std::nullopt) << "this build embeds no front end";
}

}  // namespace
}  // namespace quilm::web::testing

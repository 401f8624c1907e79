// "/file", "/plugin-asset/…" and the front end, against a running server over a temporary home.
#include "web/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "plugins/asset_protocol.h"
#include "plugins/plugins.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "web/support.h"

namespace quilm::web::testing {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;

// Fixture for tests that speak HTTP to a running server. SetUp starts it, and the helpers write
// files or a plugin package under the temporary home and build requests that carry the server's
// token. The tests then change the disk, HOME or services_->frontend while the server runs, and
// check that the next answer follows the change.
class WebRoutes : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    info_ = start();
  }
  // The path is percent-encoded so that it stays one query value whatever it holds; the method is
  // a parameter so that the same request can be sent as HEAD.
  Reply file(const std::string& path, const std::string& method = "GET") {
    return http_call(port(), method, "/file?token=" + tok() + "&path=" + encode(path));
  }
  // Keeps letters, digits and "/.-_", and writes each other byte as two hex digits: a space
  // becomes "%20" and "&" becomes "%26", so it cannot begin a new query parameter. The loop
  // variable is an unsigned char because std::isalnum is undefined for negative values, which a
  // plain char may give for bytes above 0x7F.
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
  // The fixture plugin "p.x" with one permission; its bundle holds app.js.
  void install_plugin(const std::string& permission) {
    const stdfs::path pkg = home() / "pkg";
    write(pkg / "index.html", "<p>hi</p>");
    write(pkg / "app.js", "export default 1;");
    write(pkg / "main.js", "export default 1;");
    write(pkg / "manifest.json", Json({{"id", "p.x"},
                                       {"name", "N"},
                                       {"version", "1.0.0"},
                                       {"tier", "js"},
                                       {"permissions", {permission}}})
                                     .dump());
    auto installed = plugins::plugin_install_from_path(pkg.string(), nullptr);
    // A fatal assertion only returns from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(installed) << installed.error();
  }
};

TEST_F(WebRoutes, FileServesOnlyWhatMayLeaveTheMachine) {
  // 8 signature bytes, 100 zero bytes and "end" make 111 bytes. The text after the zeros shows
  // that a body is not cut at the first zero byte, and the HEAD check below expects the same 111
  // as its length.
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
  // Begins with the same characters as ".ssh" but is another folder. It is expected to be served,
  // so a secret place must be matched by whole path components and not as a string prefix.
  write(home() / ".sshfoo" / "ok.txt", "fine");
  // The link's own name is a harmless image inside the home, while its target is a secret. The 404
  // expected below means that the target decides, not the name asked for.
  stdfs::create_symlink(home() / ".ssh" / "id_rsa", home() / "pics" / "key.png");
  stdfs::create_symlink("/etc/hostname", home() / "pics" / "out.txt");
  // A plain open of a FIFO for reading blocks until a writer comes, and none ever does here. The
  // request must still be answered, with 404.
  ASSERT_EQ(::mkfifo((home() / "pics" / "fifo").c_str(), 0600), 0);
  // The name continues the home's own path: a home "/tmp/h" gives "/tmp/h-outside.txt". A check
  // that only compared leading characters would take this file for one inside the home.
  const std::string outside = (home().parent_path() / (home().filename().string() + "-outside.txt")).string();
  write(outside, "outside");
  // It stands beside the home, whose removal does not take it.
  struct Gone {
    std::string path;
    // Runs on every way out of the test, including the early return of a failed ASSERT.
    ~Gone() { ::unlink(path.c_str()); }
  } gone{outside};
  // Sparse files at the limit and one byte past it.
  for (auto [name, size] :
       {std::pair{"exact.bin", kMaxFileBytes}, std::pair{"over.bin", kMaxFileBytes + 1}}) {
    // resize_file needs a file that exists, so an empty one is created first.
    std::ofstream(home() / name).close();
    stdfs::resize_file(home() / name, size);
  }
  // The working directory belongs to the whole process, so it is put back at the end. Between the
  // chdir and that line only EXPECT checks are used, because a failed ASSERT would return early
  // and leave later tests in the temporary home.
  const stdfs::path cwd = stdfs::current_path();
  ASSERT_EQ(::chdir(home().c_str()), 0);

  struct Case {
    std::string path;
    int status;
    // Left empty for refusals, where the loop checks for an empty body instead of a type.
    std::string type;
  };
  // Refusals all look alike: a missing file, a folder, a secret, a file over the limit and a path
  // outside the home each give 404 with an empty body, so the answer does not tell which secrets
  // exist. The relative paths name files in the home because it is the working directory by now.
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
      // These types are expected without a policy; the HTML and SVG documents, which can carry
      // scripts, are checked separately below.
      EXPECT_FALSE(r.has("content-security-policy")) << c.path;
    } else {
      EXPECT_EQ(r.body, "") << c.path;
    }
  }
  EXPECT_EQ(file((home() / "pics/a.png").string()).body, png);
  EXPECT_EQ(file((home() / "exact.bin").string()).body.size(), kMaxFileBytes);
  // A "sandbox" policy without further allowances makes the browser run no scripts in the document
  // and gives it an origin of its own, so a page from the disk cannot act as part of the
  // application.
  for (const char* doc : {"pics/page.html", "pics/pic.svg"}) {
    Reply r = file((home() / doc).string());
    EXPECT_EQ(r.status, 200) << doc;
    EXPECT_EQ(r.header("content-security-policy"), "sandbox") << doc;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << doc;
  }
  // HEAD must announce the length that GET would send, 111 here, while sending no body.
  Reply head = file((home() / "pics/a.png").string(), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(png.size()));
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(http_call(port(), "GET", "/file?token=" + tok()).status, 400) << "no path";
  EXPECT_EQ(http_call(port(), "GET", "/file?token=" + tok() + "&path=a&path=b").status, 400);
  // The token is wrong and the file is missing too. Expecting 403 and not 404 fixes the order: the
  // token is checked before the path is looked at.
  EXPECT_EQ(http_call(port(), "GET", "/file?token=wrong&path=/missing").status, 403);
  EXPECT_EQ(http_call(port(), "POST", "/file?token=" + tok() + "&path=a").status, 405);
  stdfs::current_path(cwd);
}

TEST_F(WebRoutes, WithoutAHomeVariableThePasswordDatabaseDecides) {
  write(home() / "a.txt", "x");
  // The same request succeeds while HOME is set, so the 404 further down can only come from
  // unsetting it. It also shows that the running server does not hold on to the home it saw first.
  EXPECT_EQ(file((home() / "a.txt").string()).status, 200);
  env::set("HOME", std::nullopt);
  // Without HOME the password database names the real home, which this file is not in.
  EXPECT_EQ(file((home() / "a.txt").string()).status, 404);
}

// Races requests against a thread that keeps pointing one link at a public file and then at a key.
// A server that checked the path and then opened it by name again could check one target and send
// the other. A 404 is a fair answer in any round; the key's text is not.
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
      // create_symlink fails when the name is taken, so a leftover is removed first. Errors go
      // into ec and are ignored: a round that fails leaves the link as it was, and the next one
      // tries again.
      stdfs::remove(tmp, ec);
      stdfs::create_symlink(to_key ? home() / ".ssh" / "key" : home() / "pub.txt", tmp, ec);
      // A rename replaces the old link in one step, so the name never goes missing between two
      // targets and the requests keep meeting a link.
      stdfs::rename(tmp, link, ec);
      to_key = !to_key;
    }
  });
  int served = 0;
  for (int i = 0; i < 1000; ++i) {
    Reply r = file(link.string());
    // Only EXPECT is used while the thread runs: leaving the test early would destroy a
    // std::thread that was not joined, which ends the process.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    served += r.status == 200;
  }
  // Must come before the join, as the swapper loops until it sees this flag.
  done = true;
  swapper.join();
  // Without this the test would also pass if each request were refused and the race never took
  // place.
  EXPECT_GT(served, 0);
}

// The secret places are named once but looked up on disk for every file: a place that appears or
// moves after the first requests guards its files from the next request on.
TEST_F(WebRoutes, SecretPlacesChangedOnDiskCountAtOnce) {
  write(home() / "pub.txt", "public");
  write(home() / "keys" / "id_rsa", "SECRET");
  write(home() / "dotfiles" / "config" / "gh" / "hosts.yml", "SECRET");
  write(home() / ".local" / "share" / "keyrings" / "login.keyring", "SECRET");
  write(home() / ".netrc", "SECRET");
  // Every blocking thread that serves "/file" has seen the places as they were.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(file((home() / "pub.txt").string()).status, 200);
  // Both files are public at the start, so a later 404 for them comes from the step that was just
  // applied and not from where they lie.
  ASSERT_EQ(file((home() / "keys/id_rsa").string()).status, 200);
  ASSERT_EQ(file((home() / "dotfiles/config/gh/hosts.yml").string()).status, 200);

  // One change to the disk and the answer expected right after it. The path is relative to the
  // home.
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string path;
    int status;
  };
  // The steps build on each other and must stay in this order. "keys/id_rsa" is 200 before them,
  // 404 once ~/.ssh links to its folder, and 200 again when that link is removed; the second step
  // relies on the link the first one made.
  const Step steps[] = {
      {"~/.ssh made a link to a public folder",
       [&] { stdfs::create_symlink(home() / "keys", home() / ".ssh"); }, "keys/id_rsa", 404},
      {"the same file through the new link", [] {}, ".ssh/id_rsa", 404},
      {"the link gone again", [&] { stdfs::remove(home() / ".ssh"); }, "keys/id_rsa", 200},
      {"~/.config made later, as a link",
       [&] { stdfs::create_symlink(home() / "dotfiles/config", home() / ".config"); },
       "dotfiles/config/gh/hosts.yml", 404},
      {"a parent of the keyrings renamed and linked back",
       [&] {
         // The rename comes first because the link takes over the folder's old name. The file is
         // then asked for under "share-real", a path that names no secret place, so it is
         // recognised only if ~/.local/share/keyrings is resolved through the new link.
         stdfs::rename(home() / ".local/share", home() / ".local/share-real");
         stdfs::create_symlink(home() / ".local/share-real", home() / ".local/share");
       },
       ".local/share-real/keyrings/login.keyring", 404},
      {"a hard link to ~/.netrc", [&] { stdfs::create_hard_link(home() / ".netrc", home() / "netrc.txt"); },
       "netrc.txt", 404},
      {"a public file still served", [] {}, "pub.txt", 200},
  };
  for (const auto& step : steps) {
    step.change();
    Reply r = file((home() / step.path).string());
    EXPECT_EQ(r.status, step.status) << step.what;
    if (step.status == 404) {
      EXPECT_EQ(r.body, "") << step.what;
    }
  }

  // Another profile folder: the old one's files are outside it, and its own secret places count.
  quilm::testing::TempDir other;
  write(other.path() / ".ssh" / "id_rsa", "SECRET");
  write(other.path() / "pub.txt", "public");
  // The server is not restarted, so the next requests show that the home is looked up again for
  // each of them.
  env::set("HOME", other.path().string());
  EXPECT_EQ(file((home() / "pub.txt").string()).status, 404);
  EXPECT_EQ(file((other.path() / ".ssh/id_rsa").string()).status, 404);
  EXPECT_EQ(file((other.path() / "pub.txt").string()).status, 200);
  env::set("HOME", home().string());
  // With HOME put back the first home's file is served again, so nothing from the other profile
  // has stuck.
  EXPECT_EQ(file((home() / "pub.txt").string()).status, 200);
}

TEST_F(WebRoutes, PluginAssets) {
  ASSERT_NO_FATAL_FAILURE(install_plugin("assets:bundle"));

  // Here the token is a path segment directly after "/plugin-asset/", not a query value as with
  // "/file". The plugin's id and the place inside it follow.
  Reply ok = http_call(port(), "GET", "/plugin-asset/" + tok() + "/p.x/bundle/app.js");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "export default 1;");
  // The protocol types the plugin's own package itself.
  EXPECT_EQ(ok.header("content-type"), "text/javascript");
  Reply other = http_call(port(), "GET", "/plugin-asset/other/p.x/bundle/app.js");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "Forbidden");
  EXPECT_EQ(other.header("x-content-type-options"), "nosniff");
  // The token is right but nothing follows it, so the request fails for its shape with 400 and not
  // for its token with 403.
  Reply one = http_call(port(), "GET", "/plugin-asset/" + tok());
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(one.body, "Bad Request");
  device("phone", true);
  EXPECT_EQ(http_call(port(), "GET", "/plugin-asset/anything/p.x/bundle/app.js", relayed("phone")).status,
            200);
  // An empty segment leaves two slashes in a row. They must not be merged, or "p.x" would be taken
  // for the segment and "bundle" for the plugin.
  EXPECT_EQ(http_call(port(), "GET", "/plugin-asset//p.x/bundle/app.js", relayed("phone")).status, 200);
  Reply options = http_call(port(), "OPTIONS", "/plugin-asset/" + tok() + "/p.x/bundle/app.js");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.header("access-control-allow-origin"), "*");
  EXPECT_EQ(http_call(port(), "POST", "/plugin-asset/" + tok() + "/p.x/bundle/app.js").status, 405);
  Reply head = http_call(port(), "HEAD", "/plugin-asset/" + tok() + "/p.x/bundle/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// A remote asset that moves: the protocol answers with a link into its own asset space, which must
// carry the segment the request came in under, so that the browser's next request passes the token
// rule again (a link without it would be refused, one with another token would leak nothing but
// fail).
TEST_F(WebRoutes, PluginAssetRedirectsKeepTheTokenSegment) {
  // Plays the remote site. "/moved" redirects to a relative place with a query, and any other
  // target is echoed in the body, so that the test can see exactly which request arrived, query
  // included.
  quilm::testing::LoopbackHttp origin(
      [](const quilm::testing::SeenRequest& req, quilm::testing::LoopbackHttp::Reply& reply) {
        if (req.target == "/moved") return reply.respond(302, "", {{"Location", "/next?x=1"}});
        reply.respond(200, "arrived at " + req.target, {{"Content-Type", "text/plain"}});
      });
  // The permission names the origin's port, so the origin has to be running before the plugin is
  // installed.
  ASSERT_NO_FATAL_FAILURE(install_plugin("network:127.0.0.1:" + std::to_string(origin.port())));
  const std::string remote = "/p.x/remote/" + *plugins::asset_protocol::origin_token(origin.base());
  device("phone", true);

  // The same headers go with both requests of a case, the first and the one that follows the link,
  // as they must pass the same rule twice.
  struct Case {
    std::string segment;
    Headers headers;
  };
  const Case cases[] = {
      {tok(), {}},                // direct, with the token
      {"any", relayed("phone")},  // relayed: the segment is not compared, and kept
      {"", relayed("phone")},     // relayed with an empty segment
  };
  for (const auto& c : cases) {
    const std::string prefix = "/plugin-asset/" + c.segment;
    Reply moved = http_call(port(), "GET", prefix + remote + "/moved", c.headers);
    // The origin's 302 reaches the client as a 307 with a rewritten link. For the segment "any",
    // "/next?x=1" becomes "/plugin-asset/any", then the remote part, then "/next?x=1".
    EXPECT_EQ(moved.status, 307) << c.segment;
    const std::string location = moved.header("location");
    EXPECT_EQ(location, prefix + remote + "/next?x=1") << c.segment;
    // The link is one this server serves: following it reaches the origin's new place.
    Reply next = http_call(port(), "GET", location, c.headers);
    EXPECT_EQ(next.status, 200) << location;
    EXPECT_EQ(next.body, "arrived at /next?x=1") << location;
  }
  // A direct request under another segment is refused before the origin is asked.
  const size_t asked = origin.requests().size();
  EXPECT_EQ(http_call(port(), "GET", "/plugin-asset/other" + remote + "/moved").status, 403);
  EXPECT_EQ(origin.requests().size(), asked);
}

TEST_F(WebRoutes, FrontEndFallback) {
  Reply none = http_call(port(), "GET", "/");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "frontend not built — run `pnpm build` first");
  EXPECT_EQ(none.header("content-type"), "text/plain; charset=utf-8");
  // With no front end there is no index page to fall back on either, so a route of the application
  // gets the same 503 as "/".
  EXPECT_EQ(http_call(port(), "GET", "/some/route").status, 503);

  const std::string dist = std::string(std::getenv("QUILM_TEST_DATA")) + "/web/frontend";
  // Set while the server is running; the requests below must see it without a restart.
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
  // A path with ".." is not resolved: "/a/../assets/app.js" would name the script if it were, yet
  // it gets the index page like any unknown route. An extra leading slash and a query, on the
  // other hand, do not keep the script from being found.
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

namespace quilm::web::testing {
namespace {

// One keep-alive connection and the answers read off it in turn: each answer's length must be
// exactly what was sent, or the next answer would be read from the middle of a body.
class Connection {
 public:
  // Connects at once; a failure throws, so a constructed object is a connected one.
  explicit Connection(uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // Writes the bytes as they are, so one call can hold several requests and the server finds them
  // all waiting.
  void send(std::string_view raw) { boost::asio::write(sock_, boost::asio::buffer(raw)); }
  // Reads one answer. Set head for the answer to a HEAD request: it carries a Content-Length but
  // no body, and a parser that was not told would take the next answer's bytes for the body.
  Reply read(bool head = false) {
    http::response_parser<http::string_body> p;
    // Raises the parser's limit to 128 MiB, as Beast otherwise refuses large response bodies.
    p.body_limit(128ull << 20);
    if (head) p.skip(true);
    beast::error_code ec;
    http::read(sock_, buf_, p, ec);
    Reply r;
    if (ec) return r;
    r.status = p.get().result_int();
    for (const auto& f : p.get())
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = p.get().body();
    return r;
  }
  // True when the server closed its side and sent nothing more.
  bool closed() {
    char c;
    beast::error_code ec;
    // Waits until a byte or the end of the stream arrives; a byte gives no error and so false.
    // This reads the socket and not buf_, so call it only after the last expected answer has been
    // read.
    sock_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof;
  }

 private:
  // Declared before the socket, which is built from it and must be destroyed first.
  boost::asio::io_context io_;
  tcp::socket sock_;
  // Kept from one read to the next: a single receive may bring the start of the following answer,
  // and those bytes would be lost with a local buffer.
  beast::flat_buffer buf_;
};

TEST_F(WebRoutes, AnswersFollowEachOtherOnOneConnection) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200'000, 'p');
  write(home() / "a.png", png);
  write(home() / "dist" / "index.html", "<p>index</p>");
  write(home() / "dist" / "app.js", std::string(300'000, 'j'));
  services_->frontend = folder_frontend((home() / "dist").string());
  const std::string file = "/file?token=" + tok() + "&path=" + encode((home() / "a.png").string());
  Connection c(port());
  // Six requests leave in one write, before any answer is read, and the answers must come back in
  // the same order. Only the last one asks to close, so each of the first five must leave the
  // connection usable.
  c.send("GET " + file + " HTTP/1.1\r\nHost: x\r\n\r\n" + "HEAD " + file + " HTTP/1.1\r\nHost: x\r\n\r\n" +
         "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n" + "GET /file?token=" + tok() +
         "&path=/missing HTTP/1.1\r\nHost: x\r\n\r\n" + "OPTIONS /plugin-asset/" + tok() +
         "/p.x/bundle/a.js HTTP/1.1\r\nHost: x\r\n\r\n" + "GET /file?token=" + tok() + "&path=" +
         encode((home() / "a.png").string()) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Reply sent = c.read();
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, png);
  EXPECT_EQ(sent.header("content-type"), "image/png");
  Reply head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(png.size()));
  Reply script = c.read();
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, std::string(300'000, 'j'));
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  Reply missing = c.read();
  EXPECT_EQ(missing.status, 404);
  // On a connection that stays open an empty answer has to state its zero length, or the client
  // could not tell where it ends.
  EXPECT_EQ(missing.header("content-length"), "0");
  Reply options = c.read();
  EXPECT_EQ(options.status, 204);
  // An answer that never has a body carries no length (the protocol's own header is not repeated).
  EXPECT_FALSE(options.has("content-length"));
  Reply last = c.read();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, png);
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_TRUE(c.closed());

  // HTTP/1.0 closes after the answer unless it asks to stay.
  Connection old(port());
  // The first request asks to stay and the second does not, so the server must answer both and
  // then close. "/missing.js" is not in the folder and therefore gets the index page.
  old.send("GET /app.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /missing.js HTTP/1.0\r\n\r\n");
  Reply kept = old.read();
  EXPECT_EQ(kept.header("connection"), "keep-alive");
  EXPECT_EQ(kept.body.size(), 300'000u);
  Reply index = old.read();
  EXPECT_EQ(index.body, "<p>index</p>");
  EXPECT_FALSE(index.has("connection"));
  EXPECT_TRUE(old.closed());
}

// Every answer tells the file's present bytes: "/file" opens it for each request, and the front
// end's store keeps a copy only while the file's metadata says it is unchanged.
TEST_F(WebRoutes, AChangedFileIsNeverAnsweredFromBefore) {
  const stdfs::path dist = home() / "dist";
  write(dist / "index.html", "index");
  write(dist / "a.js", "one");
  write(home() / "f.txt", "one");
  services_->frontend = folder_frontend(dist.string());
  // These first requests give the server the chance to keep what it read; without them the later
  // checks could not catch an old copy.
  EXPECT_EQ(http_call(port(), "GET", "/a.js").body, "one");
  EXPECT_EQ(file((home() / "f.txt").string()).body, "one");
  // Same size, at once: file times could not tell these writes apart.
  write(dist / "a.js", "two");
  write(home() / "f.txt", "two");
  EXPECT_EQ(http_call(port(), "GET", "/a.js").body, "two");
  EXPECT_EQ(file((home() / "f.txt").string()).body, "two");
  stdfs::remove(dist / "a.js");
  EXPECT_EQ(http_call(port(), "GET", "/a.js").body, "index") << "a file gone is not served from a copy";
}

// Calls the store directly, without a server, to see what an answer's body alone cannot show:
// whether two answers share one copy in memory.
TEST(WebFrontendStore, KeepsOneCopyWhileTheFileStaysTheSame) {
  quilm::testing::TempDir dir;
  const stdfs::path js = dir / "a.js";
  write(js, "first");
  // A file this old is kept at once (the default waits until a second has passed since its change).
  FrontendStore store = folder_frontend(dir.path().string(), std::chrono::nanoseconds(0));
  auto a = store("a.js"), b = store("a.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes.bytes, "first");
  EXPECT_EQ(a->content_type, "text/javascript; charset=utf-8");
  // Equal owners mean that the second call did not read the file into new memory.
  EXPECT_EQ(a->bytes.owner, b->bytes.owner) << "the second answer shares the first one's bytes";

  struct Change {
    const char* what;
    std::function<void()> apply;
    std::string want;
  };
  // Each change leaves a different trace in the metadata. "second!" has 7 bytes where "first" had
  // 5; "third!!" also has 7 but arrives as another file through the rename; "fourth!" keeps both
  // the size and the file, so only its time differs.
  const Change changes[] = {
      {"longer", [&] { write(js, "second!"); }, "second!"},
      {"replaced by another file",
       [&] {
         write(dir / "b.tmp", "third!!");
         stdfs::rename(dir / "b.tmp", js);
       },
       "third!!"},
      {"same size, other time",
       [&] {
         write(js, "fourth!");
         const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
         // Sets a time far in the past by hand, because two writes in quick succession could end
         // up with the same timestamp and leave nothing to tell them apart.
         ASSERT_EQ(::utimensat(AT_FDCWD, js.c_str(), times, 0), 0);
       },
       "fourth!"},
  };
  for (const auto& c : changes) {
    c.apply();
    auto got = store("a.js");
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->bytes.bytes, c.want) << c.what;
  }
  stdfs::remove(js);
  EXPECT_EQ(store("a.js"), std::nullopt);
  EXPECT_EQ(store("../a.js"), std::nullopt);
  EXPECT_EQ(store(""), std::nullopt);

  // Files changed just now are read for every request: two quick writes of one size are both seen.
  FrontendStore careful = folder_frontend(dir.path().string());
  // This store uses the default waiting time, unlike the one above. Both texts are 4 bytes long
  // and are written to the same file, so size and identity cannot reveal the second write.
  write(js, "aaaa");
  EXPECT_EQ(careful("a.js")->bytes.bytes, "aaaa");
  write(js, "bbbb");
  EXPECT_EQ(careful("a.js")->bytes.bytes, "bbbb");
}

}  // namespace
}  // namespace quilm::web::testing

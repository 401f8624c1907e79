// The asset scheme end to end on real files and a scripted origin: the request grammar, the headers
// that confine non-bundle answers, methods, origin tokens, and the remote fetch with its redirect
// answer, size cap, status mapping, time-out and a grant revoked while the body arrives.
#include "plugins/asset_protocol.h"

#include <gtest/gtest.h>

#include "core/ids.h"
#include "plugin_fixture.h"
#include "support/loopback_http.h"

namespace quilm::plugins::asset_protocol {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using quilm::testing::write;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The token is base64url without padding. RequestGrammar refuses the padded form of the same
// origin, so the second argument has to stay false for the paths built here to parse.
std::string token(std::string_view origin) { return ids::base64url_encode(origin, false); }

// Gives the first value stored under exactly this name. The compare is case-sensitive, so callers
// pass names in lower case, as the handler writes them. A header that is not there gives
// "<absent>", which a test can tell from a header with an empty value.
std::string header(const host::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

// Installs one small package as p.x and puts requests straight to handle_request against the
// test's own registry and plugins folder, with no browser or server in between. Tests change what
// p.x may do by reinstalling it through regrant.
class AssetScheme : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    package_ = home_ / "pkg-art";
    write(package_ / "index.html", "<script>1</script>");
    write(package_ / "img" / "a.png", "0123456789");
    write(package_ / "main.js", "export default 1;");
    // These two permissions open the bundle and the document folder. There is no assets:directory
    // and no network permission, so dir and remote requests start out refused.
    write(package_ / "manifest.json", manifest({"assets:bundle", "plugin.storage"}).dump());
    auto r = plugins::plugin_install_from_path(package_.string(), nullptr);
    ASSERT_TRUE(r) << r.error();
  }
  static Json manifest(const std::vector<std::string>& permissions) {
    // Starting from an explicit array keeps the field an array even for an empty permission list,
    // where a default value would be written as null.
    Json perms = Json::array();
    for (const auto& p : permissions) perms.push_back(p);
    return {{"id", "p.x"}, {"name", "N"}, {"version", "1.0.0"}, {"tier", "js"}, {"permissions", perms}};
  }
  // Reinstalls the same package with other permissions.
  void regrant(const std::vector<std::string>& permissions) {
    // The manifest in the source package is rewritten first. The reinstall then puts the new
    // permissions in force, replacing the earlier set rather than adding to it.
    write(package_ / "manifest.json", manifest(permissions).dump());
    auto r = plugins::plugin_install_from_path(package_.string(), nullptr);
    ASSERT_TRUE(r) << r.error();
  }
  host::SchemeResponse get(std::string_view path, std::optional<std::string> query = std::nullopt,
                           std::string_view method = "GET", std::string_view prefix = "") {
    return handle_request(method, path, query, prefix, registry_path(), plugins_dir());
  }
  stdfs::path package_;
};

TEST_F(AssetScheme, RequestGrammar) {
  // This token is valid by itself. Its entry at the end of the list is refused because no path
  // follows it.
  const auto ok = token("https://example.com");
  // The local paths fail on a missing or empty path, an unknown kind, an upper-case id, an encoded
  // slash or backslash, a broken escape, a device name, a byte that is not UTF-8, a malformed
  // grant id or a missing leading slash. The remote ones fail because the origin is not in its one
  // accepted spelling: lower-case host, no trailing slash, no default port, no user part, http or
  // https, no padding.
  const std::string bad_paths[] = {
      "/p.x/bundle",
      "/p.x/other/a.png",
      "/P.X/bundle/a.png",
      "/p.x/bundle/a%2Fb.png",
      "/p.x/bundle/..%5Cx",
      "/p.x/bundle/%zz.png",
      "/p.x/bundle/%6",
      "/p.x/bundle/a//b.png",
      "/p.x/bundle/",
      "/p.x/bundle/con.txt",
      "/p.x/bundle/%ff.png",
      "/p.x/dir/not-a-uuid/a.png",
      "/p.x/dir/00000000-0000-4000-8000-000000000000",
      "p.x/bundle/a.png",
      "/p.x/remote/" + token("https://Example.com") + "/x",
      "/p.x/remote/" + token("https://example.com/") + "/x",
      "/p.x/remote/" + token("https://example.com:443") + "/x",
      "/p.x/remote/" + token("http://example.com:80") + "/x",
      "/p.x/remote/" + token("ftp://example.com") + "/x",
      "/p.x/remote/" + token("https://u@example.com") + "/x",
      "/p.x/remote/" + ids::base64url_encode("https://example.com", true) + "/x",
      "/p.x/remote/" + ok,
  };
  for (const auto& p : bad_paths) EXPECT_FALSE(parse_asset_url(p, std::nullopt)) << p;

  // %61 is the letter a, so the stored relative path is the decoded "img/a.png".
  auto png = parse_asset_url("/p.x/bundle/img/%61.png", std::nullopt);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->kind.relative_path, "img/a.png");
  // A grant id may be 32 bare hex digits, stand in braces, carry the urn prefix or mix letter
  // case.
  for (std::string id :
       {"0123456789abcdef0123456789abcdef", "{01234567-89ab-cdef-0123-456789abcdef}",
        "urn:uuid:01234567-89ab-cdef-0123-456789abcdef", "01234567-89AB-cdef-0123-456789abcdef"})
    EXPECT_TRUE(parse_asset_url("/p.x/dir/" + id + "/a.png", std::nullopt)) << id;
  // Unlike a local path, the remote path keeps its escapes: %20 reaches the origin as written.
  // Port 8443 stays because it is not the default for https, and the query is joined again with a
  // question mark.
  auto remote =
      parse_asset_url("/p.x/remote/" + token("https://example.com:8443") + "/a%20b/c", std::string("q=1"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->kind.url, "https://example.com:8443/a%20b/c?q=1");
  EXPECT_EQ(get("/p.x/bundle").status, 400);
  EXPECT_EQ(get("/p.x/bundle").body, "Bad Request");
}

TEST_F(AssetScheme, BundleAnswersRunAsPagesNothingElseDoes) {
  auto page = get("/p.x/bundle/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<script>1</script>");
  // The whole list is compared, so an extra header or another order fails too. The length 18 is 8
  // for the opening tag, 1 for the digit and 9 for the closing tag.
  const Headers bundle_headers = {
      {"content-type", "text/html"},
      {"content-length", "18"},
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "GET, HEAD, OPTIONS"},
      {"access-control-allow-headers", "Accept, Content-Type"},
  };
  EXPECT_EQ(page.headers, bundle_headers);

  write(paths::app_home() / "plugin-data" / "p.x" / "index.html", "<script>1</script>");
  auto doc = get("/p.x/doc/index.html");
  EXPECT_EQ(doc.status, 200);
  // A document answer differs in two places: its type is replaced and a sandbox policy is
  // appended. Index 0 relies on content-type being first in the list above.
  Headers doc_headers = bundle_headers;
  doc_headers[0].second = "application/octet-stream";
  doc_headers.emplace_back("content-security-policy",
                           "sandbox; default-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(doc.headers, doc_headers);

  struct Case {
    std::string type;
    bool bundle;
    std::string answered;
  };
  // Parameters after the semicolon are dropped. Outside the bundle, types such as SVG and CSS
  // become plain bytes, and so does IMAGE/PNG, since the match is case-sensitive. With the bundle
  // flag set, text/html survives.
  const Case types[] = {
      {"image/png", false, "image/png"},
      {"text/plain; charset=utf-8", false, "text/plain"},
      {" image/svg+xml ", false, "application/octet-stream"},
      {"text/css", false, "application/octet-stream"},
      {"IMAGE/PNG", false, "application/octet-stream"},
      {"text/html; charset=utf-8", true, "text/html"},
  };
  for (const auto& c : types)
    EXPECT_EQ(header(build_response(200, "", c.type, c.bundle), "content-type"), c.answered) << c.type;
}

TEST_F(AssetScheme, MethodsAndErrors) {
  // HEAD reports the length GET would have, here the 10 bytes of a.png, but carries no body.
  auto head = get("/p.x/bundle/img/a.png", std::nullopt, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "content-length"), "10");
  EXPECT_TRUE(head.body.empty());
  // This path would not parse, yet OPTIONS gets 204: the method is handled before the path can be
  // refused.
  auto options = get("/anything at all", std::nullopt, "OPTIONS");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(header(options, "access-control-allow-methods"), "GET, HEAD, OPTIONS");
  auto del = get("/p.x/bundle/img/a.png", std::nullopt, "DELETE");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(header(del, "allow"), "GET, HEAD, OPTIONS");
  auto missing = get("/p.x/bundle/none.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not Found");
  // A grant id that is well formed but unknown, and a plugin that is not installed, both give 403.
  // The 404 above is for a missing file under a root the plugin may read.
  EXPECT_EQ(get("/p.x/dir/00000000-0000-4000-8000-000000000000/a.png").status, 403);
  EXPECT_EQ(get("/q.y/bundle/a.png").status, 403);
  EXPECT_EQ(error_response(599).body, "Asset error");
}

// Adds a loopback origin to the fixture and gives p.x a network permission for just that host and
// port. The order matters: the port is known once the server runs, and the permission names it.
// The regrant also takes away the bundle and storage permissions.
class RemoteAssets : public AssetScheme {
 protected:
  void SetUp() override {
    AssetScheme::SetUp();
    server_ = std::make_unique<LoopbackHttp>(
        [this](const SeenRequest& req, LoopbackHttp::Reply& reply) { serve(req, reply); });
    origin_ = server_->base();
    regrant({"network:127.0.0.1:" + std::to_string(server_->port())});
  }
  void serve(const SeenRequest& req, LoopbackHttp::Reply& reply) {
    if (req.target == "/moved") return reply.respond(302, "", {{"Location", "/next?x=1"}});
    if (req.target == "/away") return reply.respond(302, "", {{"Location", "http://127.0.0.1:1/x"}});
    if (req.target == "/exact")
      return reply.respond(200, std::string(kMaxRemoteBytes, 'e'), {{"Content-Type", "image/png"}});
    if (req.target == "/over") return reply.respond(200, std::string(kMaxRemoteBytes + 1, 'o'));
    // This answer declares no length and its body runs until the connection closes, so the cap has
    // to be found while the bytes arrive.
    if (req.target == "/over-chunked") {
      reply.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      reply.send(std::string(kMaxRemoteBytes + 1, 'o'));
      return;
    }
    if (req.target == "/gone") return reply.respond(404, "x");
    if (req.target == "/broken") return reply.respond(500, "x");
    if (req.target == "/stall") return reply.stall();
    // The permission is taken away before the answer is sent, so the fetch is still waiting when
    // it loses its grant.
    if (req.target == "/revoke") {
      regrant({"assets:bundle"});
      return reply.respond(200, "late", {{"Content-Type", "image/png"}});
    }
    // Any other target echoes three request headers, which lets a test read from the body what the
    // fetch sent.
    reply.respond(
        200, req.header("accept-encoding") + "|" + req.header("cookie") + "|" + req.header("authorization"),
        {{"Content-Type", "text/plain; charset=utf-8"}});
  }
  std::string remote(std::string_view path) { return "/p.x/remote/" + token(origin_) + std::string(path); }
  std::unique_ptr<LoopbackHttp> server_;
  std::string origin_;
};

TEST_F(RemoteAssets, FetchAnswersAndRedirects) {
  auto plain = get(remote("/hello"));
  EXPECT_EQ(plain.status, 200);
  // "identity||" means the fetch asked for an uncompressed body and sent neither cookie nor
  // authorization.
  EXPECT_EQ(plain.body, "identity||");
  EXPECT_EQ(header(plain, "content-type"), "text/plain");
  EXPECT_NE(header(plain, "content-security-policy"), "<absent>");

  // The origin's 302 comes back as 307, with the target rewritten to a path of the scheme, so
  // following it passes through the handler and its checks again.
  auto moved = get(remote("/moved"));
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(header(moved, "location"), "/p.x/remote/" + token(origin_) + "/next?x=1");
  // A caller's prefix goes in front of the rewritten location, so the redirect stays below the
  // place where the scheme is served.
  auto via_web = get(remote("/moved"), std::nullopt, "GET", "/plugin-asset/seg");
  EXPECT_EQ(header(via_web, "location"), "/plugin-asset/seg/p.x/remote/" + token(origin_) + "/next?x=1");

  struct Case {
    std::string path;
    int status;
  };
  // /away redirects to port 1, which the permission does not cover, hence 403. A 404 is passed on,
  // while a 500 from the origin becomes 502.
  const Case cases[] = {
      {"/away", 403}, {"/over", 413}, {"/over-chunked", 413}, {"/gone", 404}, {"/broken", 502},
  };
  for (const auto& c : cases) EXPECT_EQ(get(remote(c.path)).status, c.status) << c.path;
  // The cap is inclusive: a body of exactly kMaxRemoteBytes is served, one byte more is 413.
  auto exact = get(remote("/exact"));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), kMaxRemoteBytes);

  // A port no grant names, and a dead origin.
  EXPECT_EQ(get("/p.x/remote/" + token("http://127.0.0.1:1") + "/x").status, 403);
  // With port 1 now permitted, the same request gets past the permission check and fails at the
  // connection, so 403 turns into 502.
  regrant({"network:127.0.0.1:1"});
  EXPECT_EQ(get("/p.x/remote/" + token("http://127.0.0.1:1") + "/x").status, 502);
}

TEST_F(RemoteAssets, AStalledOriginTimesOutAndARevokeMidFetchRefuses) {
  // Calling fetch_remote directly allows a limit of 300 ms, so the test need not wait out the
  // handler's own.
  auto stalled = fetch_remote(registry_path(), "p.x", origin_ + "/stall", std::chrono::milliseconds(300));
  ASSERT_TRUE(std::holds_alternative<AssetError>(stalled));
  EXPECT_EQ(std::get<AssetError>(stalled), AssetError::gateway_timeout);

  // The origin answered 200, so the 403 shows that the permission is checked again after the body
  // has arrived.
  EXPECT_EQ(get(remote("/revoke")).status, 403);
  EXPECT_EQ(server_->requests().back().target, "/revoke") << "the fetch was made, its answer refused";
}

}  // namespace
}  // namespace quilm::plugins::asset_protocol

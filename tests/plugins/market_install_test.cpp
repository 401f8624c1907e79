// Installing from the market against two scripted servers: the code host answers release assets
// with a redirect to a download host that holds the bytes, as real code hosts do. Digests, the
// manifest checks, the icon, the refusals before any download, and the download folder that never
// stays behind.
#include "plugins/market_install.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/ids.h"
#include "plugin_fixture.h"
#include "support/loopback_http.h"

namespace quilm::plugins::market {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;

// publish fills the scripted servers and install runs the real installer against them. Index,
// details and icon come from repo_server_, while the assets go through code_host_, which redirects
// to download_host_.
class MarketInstall : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The folder has to exist before an install: is_empty throws on a missing path, and some
    // refusals come before anything is downloaded.
    stdfs::create_directories(temp_);
    MarketConfig c;
    c.base_url = repo_server_.base() + "/market";
    c.raw_base = repo_server_.base() + "/raw";
    c.release_base = code_host_.base();
    // Plain http is admitted because the loopback servers speak it, for the first address as well
    // as for the redirect.
    c.asset_protocols = "http,https";
    market_ = std::make_unique<Market>(c);
  }
  // Publishes a plugin: its index row, detail with the pins of `assets` (unless `pins` is given)
  // and the assets on the download host.
  void publish(const std::string& id, const std::string& version,
               const std::map<std::string, std::string>& assets,
               std::optional<std::map<std::string, std::string>> pins = std::nullopt,
               std::optional<std::string> icon = {}) {
    std::map<std::string, std::string> digests;
    for (const auto& [name, bytes] : assets) {
      digests[name] = ids::sha256_hex(bytes);
      // This path must match the one code_host_ builds in its redirect: /dl/, then id, version and
      // asset name.
      downloads_.put("/dl/" + id + "/" + version + "/" + name, bytes);
    }
    // Rows add up over calls, and the whole index is written again each time, so plugins published
    // earlier stay listed. A second call with the same id would list it twice.
    rows_.push_back({{"id", id}, {"repo", "owner/" + id}, {"name", "N"}});
    // Given pins replace the computed digests entirely, which lets a test pin a wrong digest or a
    // name that has no asset.
    Json detail = {
        {"id", id}, {"version", version}, {"tier", "declarative"}, {"sha256", pins ? *pins : digests}};
    // This is the index's own icon entry, separate from the icon named inside the manifest; a test
    // can set one without the other.
    if (icon) detail["icon"] = *icon;
    repo_.put("/market/plugins/" + id + ".json", detail.dump());
    repo_.put("/market/community-plugins.json", rows_.dump());
  }
  // `extra` is raw JSON text placed after the tier, so it must begin with a comma, as in
  // ,"icon":"icon.png".
  static std::string manifest(const std::string& id, const std::string& version,
                              const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":"N","version":")" + version + R"(","tier":"declarative")" + extra +
           "}";
  }
  Result<PluginInfo> install(const std::string& id) {
    return install_from_marketplace(*market_, plugins_dir(), registry_path(), id, nullptr, temp_);
  }
  // Throws if temp_ itself is gone, so an install has to remove what it put there and leave the
  // folder standing.
  bool temp_is_empty() { return stdfs::is_empty(temp_); }

  // Declared ahead of the servers whose handlers read them. Members are destroyed in reverse
  // order, so the files and rows outlive the servers.
  quilm::testing::ServedFiles repo_, downloads_;
  Json rows_ = Json::array();
  LoopbackHttp repo_server_{[this](const SeenRequest& r, LoopbackHttp::Reply& reply) {
    // Raw requests are answered here and never reach repo_: a path ending in /icon.png gets fixed
    // bytes, any other 404.
    if (r.target.starts_with("/raw/")) {
      if (r.target.ends_with("/icon.png")) return reply.respond(200, "PNGDATA");
      return reply.respond(404, "");
    }
    repo_.serve(r, reply);
  }};
  LoopbackHttp download_host_{
      [this](const SeenRequest& r, LoopbackHttp::Reply& reply) { downloads_.serve(r, reply); }};
  // /{owner}/{repo}/releases/download/{tag}/{name} -> 302 to the download host.
  LoopbackHttp code_host_{[this](const SeenRequest& r, LoopbackHttp::Reply& reply) {
    // For "/owner/good.one/releases/download/1.2.0/main.js" repo_end is 14, the id is the 8
    // characters from 6, "good.one", and rest is "1.2.0/main.js". The redirect then goes to
    // /dl/good.one/1.2.0/main.js.
    const auto parts = r.target.substr(1);
    const auto repo_end = parts.find("/releases/download/");
    if (repo_end == std::string::npos) return reply.respond(404, "");
    const auto id = parts.substr(parts.find('/') + 1, repo_end - parts.find('/') - 1);
    const auto rest = parts.substr(repo_end + std::string("/releases/download/").size());
    reply.respond(302, "", {{"Location", download_host_.base() + "/dl/" + id + "/" + rest}});
  }};
  // Initialised while the fixture is being built, before SetUp runs, so home_ must already be set
  // when the base class has been constructed.
  stdfs::path temp_ = home_ / "tmp";
  std::unique_ptr<Market> market_;
};

TEST_F(MarketInstall, PinnedAssetsAreInstalledWithTheIcon) {
  publish(
      "good.one", "1.2.0",
      {{"manifest.json", manifest("good.one", "1.2.0", R"(,"icon":"assets/icon.png")")}, {"main.js", "x"}},
      std::nullopt, "assets/icon.png");
  auto r = install("good.one");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->source, "marketplace");
  EXPECT_EQ(r->version, "1.2.0");
  EXPECT_EQ(quilm::testing::slurp(plugins_dir() / "good.one" / "assets" / "icon.png"), "PNGDATA")
      << "the icon is written though no pin names it";
  EXPECT_EQ(quilm::testing::slurp(plugins_dir() / "good.one" / "main.js"), "x");
  EXPECT_TRUE(temp_is_empty());
  // The assets were asked for in sorted order, each from the tag equal to the index version.
  auto asked = code_host_.requests();
  // Two requests for two pinned assets: the icon came from the raw address and did not pass
  // through the code host.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/owner/good.one/releases/download/1.2.0/main.js");
  EXPECT_EQ(asked[1].target, "/owner/good.one/releases/download/1.2.0/manifest.json");
}

TEST_F(MarketInstall, RefusalsBeforeAndAfterTheDownloads) {
  const auto m = [](const std::string& id, const std::string& v) { return manifest(id, v); };
  publish("bad.version", "1.2", {{"manifest.json", m("bad.version", "1.2")}});
  publish("no.manifest", "1.0.0", {{"main.js", "x"}});
  // Both digests have a valid form but the manifest's is wrong too, so the expected message shows
  // that asset names are checked before any bytes are compared.
  publish("bad.name", "1.0.0", {{"manifest.json", m("bad.name", "1.0.0")}},
          std::map<std::string, std::string>{{"manifest.json", std::string(64, 'a')},
                                             {"../main.js", std::string(64, 'a')}});
  const std::string good_manifest = m("upper.pin", "1.0.0");
  std::string upper = ids::sha256_hex(good_manifest);
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is right except for its letter case; pins are compared exactly, so upper case
  // counts as a mismatch.
  publish("upper.pin", "1.0.0", {{"manifest.json", good_manifest}},
          std::map<std::string, std::string>{{"manifest.json", upper}});
  // The digest is computed from these bytes and therefore matches. The refusal has to come from
  // reading the manifest, whose absent id appears as Null.
  publish("other.id", "1.0.0", {{"manifest.json", R"({"name":"N","version":"1.0.0","tier":"declarative"})"}});
  publish("other.ver", "1.2.0", {{"manifest.json", m("other.ver", "1.2.1")}});

  struct Case {
    std::string id, error;
  };
  // The first four rows are refused on the index alone, the last three only once their manifest
  // has been downloaded.
  const Case cases[] = {
      {"not.listed", "not.listed: not in the marketplace index"},
      {"bad.version", "bad.version: index version \"1.2\" is not x.y.z"},
      {"no.manifest", "no.manifest: index pins no manifest.json hash"},
      {"bad.name", "bad.name: invalid asset name \"../main.js\" in index"},
      {"upper.pin", "manifest.json: SHA-256 mismatch (index pins " + upper + ", got " +
                        ids::sha256_hex(good_manifest) + ") — refusing to install"},
      {"other.id", "other.id: downloaded manifest id Null disagrees with the index"},
      {"other.ver", "other.ver: downloaded manifest version String(\"1.2.1\") != index version \"1.2.0\""},
  };
  for (const auto& c : cases) {
    auto r = install(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(temp_is_empty()) << c.id;
    EXPECT_FALSE(stdfs::exists(plugins_dir() / c.id)) << c.id;
  }
  // upper.pin, other.id and other.ver each pin a single asset, hence one request apiece.
  EXPECT_TRUE(code_host_.requests().size() == 3u) << "only the three that passed the index checks downloaded";
}

TEST_F(MarketInstall, AWrongDigestOnTheSecondAssetInstallsNothing) {
  const std::string mf = manifest("two.assets", "1.0.0");
  // "main.js" sorts before "manifest.json", so the good asset is already on disk when the second
  // one fails.
  publish("two.assets", "1.0.0", {{"main.js", "code"}, {"manifest.json", mf}},
          std::map<std::string, std::string>{{"main.js", ids::sha256_hex("code")},
                                             {"manifest.json", std::string(64, '0')}});
  ::testing::internal::CaptureStderr();
  auto r = install("two.assets");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("manifest.json: SHA-256 mismatch")) << r.error();
  EXPECT_TRUE(temp_is_empty()) << "the first asset went with the download folder";
  EXPECT_FALSE(stdfs::exists(plugins_dir() / "two.assets"));
  // A failed install leaves no registry record, just as it leaves no plugin folder.
  EXPECT_FALSE(read_json_file(registry_path())->plugins.contains("two.assets"));
}

TEST_F(MarketInstall, AnIconWithoutAnAddressIsOnlyReported) {
  publish("no.art", "1.0.0", {{"manifest.json", manifest("no.art", "1.0.0", R"(,"icon":"icon.png")")}});
  ::testing::internal::CaptureStderr();
  auto r = install("no.art");
  // Collected before the first ASSERT, since a failing ASSERT returns at once and would leave
  // stderr captured for the tests that follow.
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(log.find("[market] no.art: manifest declares \"icon.png\" but the index carries no artwork\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quilm::plugins::market

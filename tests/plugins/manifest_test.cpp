// Manifests, ids, versions, artwork paths and the grant rules, held to the examples of the embedded
// permission document.
#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "plugins/caps.h"
#include "plugins/plugins.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::plugins {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

using quilm::testing::write;

// A URL's scheme, host and port, enough for the document's examples.
struct Url {
  // Both are kept as spelled in the URL; nothing here lower-cases them. The scheme is later
  // compared as it stands, and the case of the host is left to the grant check.
  std::string scheme, host;
  // Empty when the URL names no port; url_admitted then fills in the default of the scheme.
  std::optional<std::uint16_t> port;
};
std::optional<Url> parse_url(std::string_view u) {
  const auto sep = u.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Url out{std::string(u.substr(0, sep)), "", std::nullopt};
  auto rest = u.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.find(':');
  out.host = std::string(rest.substr(0, colon));
  if (colon != std::string_view::npos) out.port = plugin_caps::parse_port(rest.substr(colon + 1));
  return out;
}
bool url_admitted(const std::vector<std::string>& grants, std::string_view url) {
  auto u = parse_url(url);
  // The comparison is exact, so "HTTP" is refused along with every scheme but these two. That lets
  // the next line treat whatever is not https as http.
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  const std::uint16_t port = u->port.value_or(u->scheme == "https" ? 443 : 80);
  return plugin_caps::network_grant_covers(grants, u->host, port);
}

// The loops take their cases from the document itself, so an example added there is tested with no
// change here. The rules in code and the document's examples have to move together.
TEST(PermissionDocument, ExamplesHoldOfTheRules) {
  const Json& doc = manifest::permission_document();
  // The count and both ends are written out, so adding a permission, or moving the first or last
  // one, means changing these lines too.
  EXPECT_EQ(manifest::known_permissions_list().size(), 40u);
  EXPECT_EQ(manifest::known_permissions_list().front(), "storage");
  EXPECT_EQ(manifest::known_permissions_list().back(), "assets:directory");
  for (const auto& id : doc["pluginIdShapes"]["valid"]) EXPECT_TRUE(is_valid_id(id.get<std::string>())) << id;
  for (const auto& id : doc["pluginIdShapes"]["invalid"])
    EXPECT_FALSE(is_valid_id(id.get<std::string>())) << id;
  for (const auto& g : doc["networkGrantShapes"]["valid"])
    EXPECT_TRUE(plugin_caps::parse_network_grant(g.get<std::string>())) << g;
  for (const auto& g : doc["networkGrantShapes"]["invalid"])
    EXPECT_FALSE(plugin_caps::parse_network_grant(g.get<std::string>())) << g;
  // Each row holds a grant list, a URL and the expected answer. It runs through url_admitted, so
  // the default ports count as well, and the whole row is printed on a mismatch.
  for (const auto& c : doc["networkAllow"])
    EXPECT_EQ(url_admitted(c["grants"].get<std::vector<std::string>>(), c["url"].get<std::string>()),
              c["allowed"].get<bool>())
        << c.dump();
  // substr(5) drops the prefix "exec:", leaving "git" of "exec:git". An entry shorter than five
  // characters would throw out_of_range instead of failing an expectation.
  for (const auto& g : doc["execGrantShapes"]["valid"])
    EXPECT_TRUE(manifest::is_bare_program_name(g.get<std::string>().substr(5))) << g;
  for (const auto& g : doc["execGrantShapes"]["invalid"])
    EXPECT_FALSE(manifest::is_bare_program_name(g.get<std::string>().substr(5))) << g;
}

TEST(NetworkGrants, PortsAndHosts) {
  EXPECT_EQ(plugin_caps::parse_port("+8080"), 8080);
  // 65536 is one more than a 16-bit port can hold, and zero is refused too. The single plus
  // accepted above does not extend to a bare "+" or a doubled one.
  for (const char* bad : {"", "0", "65536", "-1", "8 0", "+", "++1"})
    EXPECT_FALSE(plugin_caps::parse_port(bad)) << bad;
  // Host letters match in any case, on the grant's side and the caller's. The range includes both
  // ends: 8000 and 8010 are covered, 8011 is not.
  const std::vector<std::string> g{"network:Api.Example.com:8000-8010"};
  EXPECT_TRUE(plugin_caps::network_grant_covers(g, "api.example.COM", 8000));
  EXPECT_TRUE(plugin_caps::network_grant_covers(g, "api.example.com", 8010));
  EXPECT_FALSE(plugin_caps::network_grant_covers(g, "api.example.com", 8011));
  // A grant limited to ports does not cover a request whose port is unknown.
  EXPECT_FALSE(plugin_caps::network_grant_covers(g, "api.example.com", std::nullopt));
  EXPECT_FALSE(plugin_caps::parse_network_grant("network:a_b"));
}

TEST(Manifest, VersionsAndArtworkPaths) {
  // The parts are compared as numbers, so a leading zero or a leading plus makes no difference to
  // the result.
  EXPECT_EQ(manifest::parse_version("01.2.3"), (manifest::Version{1, 2, 3}));
  EXPECT_EQ(manifest::parse_version("+1.2.3"), (manifest::Version{1, 2, 3}));
  for (const char* bad : {"1.2", "1.2.3.4", " 1.2.3", "1..3", "1.2.x", "1.2.-3"})
    EXPECT_FALSE(manifest::parse_version(bad)) << bad;

  // The result is the path with the outer blanks gone. The extension is matched without regard to
  // case, but the path keeps its own spelling.
  EXPECT_EQ(is_safe_artwork_path(" icons/logo.PNG "), "icons/logo.PNG");
  EXPECT_EQ(is_safe_artwork_path("https://cdn.example.com/a.png?x=1"), "https://cdn.example.com/a.png?x=1");
  EXPECT_EQ(is_safe_artwork_path("logo.svg#frag"), "logo.svg#frag");
  // "a/../x.png" is refused although it would end up inside the folder: a parent step is enough.
  // In "a\x01.png" the escape ends at the dot, which is no hex digit, so the name holds one
  // control character.
  for (const char* bad :
       {"http://x/a.png", "/abs.png", "../x.png", "a/../x.png", "a\\b.png", "logo.bmp", "", "a\x01.png"})
    EXPECT_FALSE(is_safe_artwork_path(bad)) << bad;
}

TEST(Manifest, ValidationRefusesEachFaultWithItsText) {
  TempDir dir;
  const auto pkg = dir / "pkg";
  struct Case {
    const char* what;
    std::string manifest;
    // Compared as a prefix, so a row may stop where the JSON parser's own wording begins, as "bad
    // json" does.
    std::string error;  // empty: accepted
  };
  // Leaves out the braces and the version so that each row can add its own. The declarative tier
  // matters: tier "js" would also ask for a main.js, which these packages do not have.
  const std::string head = R"("id":"ab","name":"N","tier":"declarative")";
  // Two rows depend on the app's version being 1.3.23: a minimum equal to it passes, 1.3.24 is
  // refused. They have to change whenever that version does. The blanks around " 1.3.24 " are gone
  // from the message.
  const Case cases[] = {
      {"good",
       "{" + head + R"(,"version":"1.0.0","permissions":["network:none","network:h:8443","exec:git"]})", ""},
      {"bad json", "{", "parse " + (pkg / "manifest.json").string() + ": "},
      {"duplicate key", "{" + head + R"(,"version":"1.0.0","version":"2.0.0"})",
       "parse " + (pkg / "manifest.json").string() + ": duplicate field `version`"},
      {"missing name", R"({"id":"ab","tier":"js","version":"1.0.0"})",
       "parse " + (pkg / "manifest.json").string() + ": missing field `name`"},
      {"bad id", R"({"id":"../x","name":"N","tier":"declarative","version":"1.0.0"})",
       "../x: invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)"},
      {"blank name", R"({"id":"ab","name":"  ","tier":"declarative","version":"1.0.0"})",
       "ab: manifest name must not be empty"},
      {"bad version", "{" + head + R"(,"version":"1.2"})",
       R"(ab: invalid version "1.2" (want ^\d+\.\d+\.\d+))"},
      {"tier JS", R"({"id":"ab","name":"N","tier":"JS","version":"1.0.0"})",
       R"(ab: invalid tier "JS" (want declarative|js))"},
      {"js without main.js", R"({"id":"ab","name":"N","tier":"js","version":"1.0.0"})",
       R"(ab: tier "js" requires main.js)"},
      {"unknown permission", "{" + head + R"(,"version":"1.0.0","permissions":["storage","exec:a/b"]})",
       R"(ab: unknown permission "exec:a/b")"},
      {"bare network", "{" + head + R"(,"version":"1.0.0","permissions":["network:"]})",
       R"(ab: unknown permission "network:")"},
      {"newer app", "{" + head + R"(,"version":"1.0.0","minAppVersion":" 1.3.24 "})",
       "ab: requires app >= 1.3.24, this is 1.3.23"},
      {"same app", "{" + head + R"(,"version":"1.0.0","minAppVersion":"1.3.23"})", ""},
      {"bad minAppVersion", "{" + head + R"(,"version":"1.0.0","minAppVersion":"1.3"})",
       R"(ab: invalid minAppVersion "1.3" (want ^\d+\.\d+\.\d+))"},
  };
  for (const auto& c : cases) {
    // Each case starts without the folder, so no file of the case before can influence it; write
    // is relied on to create the folder again.
    stdfs::remove_all(pkg);
    write(pkg / "manifest.json", c.manifest);
    auto m = load_manifest(pkg, {});
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(m) << c.what << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_TRUE(m.error().starts_with(c.error)) << c.what << ": " << m.error();
    }
  }
  // A folder named manifest.json is no manifest: quilm.plugin.json is used.
  stdfs::remove_all(pkg);
  // A check for mere existence would pick this folder; the search has to ask for a regular file.
  stdfs::create_directories(pkg / "manifest.json");
  write(pkg / "quilm.plugin.json", "{" + head + R"(,"version":"1.0.0"})");
  EXPECT_EQ(find_manifest_file(pkg), pkg / "quilm.plugin.json");
  // Nothing at all.
  stdfs::remove_all(pkg);
  stdfs::create_directories(pkg);
  auto none = load_manifest(pkg, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), pkg.string() + ": missing manifest.json");
  // A package file over 16 MiB.
  write(pkg / "manifest.json", "{" + head + R"(,"version":"1.0.0"})");
  // 16u << 20 is 16777216, so this size is one byte over and appears as 16777217 in the message.
  // No such file is on disk: the size comes from the list passed in. Exactly 16777216 is accepted
  // below.
  auto big = load_manifest(pkg, {PackageFile{"a/big.bin", (16u << 20) + 1}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "a/big.bin: file exceeds the 16MB limit (16777217 bytes)");
  EXPECT_TRUE(load_manifest(pkg, {PackageFile{"a/big.bin", 16u << 20}}));
}

TEST(AgentRunIds, OwnershipAndDottedIds) {
  const std::string hex(32, 'a');
  // The dot of the plugin id becomes an underscore in the run id, so the ownership check has to
  // apply the same change before it compares.
  auto id = plugin_caps::agent_run_id("vendor.notes", hex);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "pa-vendor_notes-" + hex) << "the run id keeps to the engine's run id alphabet";
  EXPECT_TRUE(plugin_caps::run_owned_by_plugin("vendor.notes", *id));
  EXPECT_TRUE(plugin_caps::run_owned_by_plugin("ab", "pa-ab-" + std::string(32, 'F')));
  // A plugin whose id is another's followed by "-" and more owns none of the other's runs, nor the
  // other way round.
  EXPECT_FALSE(plugin_caps::run_owned_by_plugin("ab", "pa-ab-c-" + hex));
  EXPECT_FALSE(plugin_caps::run_owned_by_plugin("ab-c", "pa-ab-" + hex));
  EXPECT_FALSE(plugin_caps::run_owned_by_plugin("ab", "pa-ab-" + hex + "0"));
  EXPECT_FALSE(plugin_caps::run_owned_by_plugin("ab", "pa-ab-" + std::string(31, 'a') + "g"));
}

// A request id is exactly 32 hexadecimal characters: one more or one less, or any other
// character, is refused before a run id exists; without one a fresh id is made.
TEST(AgentRunIds, RequestIdsOfOtherLengthsAreRefused) {
  const std::string refusal = "requestId must contain exactly 32 ASCII hexadecimal characters";
  for (const std::string& bad : {std::string(33, 'a'), std::string(31, 'a'), std::string(31, 'a') + "g",
                                 std::string(31, 'a') + "-", std::string(), std::string(32, ' ')}) {
    auto id = plugin_caps::agent_run_id("ab", bad);
    ASSERT_FALSE(id) << bad.size();
    EXPECT_EQ(id.error(), refusal) << "[" << bad << "]";
  }
  // nullopt is what asks for a fresh id. An empty string, as in the list above, counts as a given
  // id of the wrong length and is refused.
  auto a = plugin_caps::agent_run_id("ab", std::nullopt), b = plugin_caps::agent_run_id("ab", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(plugin_caps::run_owned_by_plugin("ab", *a)) << *a;
}

TEST(WorkspaceGrants, RemoteNeedsItsOwnPermission) {
  const std::vector<std::string> local{"host:workspace"};
  EXPECT_TRUE(plugin_caps::check_workspace_permission("ab", local, std::nullopt));
  EXPECT_TRUE(plugin_caps::check_workspace_permission("ab", local, Json{{"label", "x"}}));
  // The presence of the key decides, not its value: wsl set to false still needs the remote
  // permission, while a meta object with only other keys does not.
  auto wsl = plugin_caps::check_workspace_permission("ab", local, Json{{"wsl", false}});
  ASSERT_FALSE(wsl);
  EXPECT_EQ(wsl.error(), "ab: meta.wsl requires permission host:workspace:remote");
  auto none = plugin_caps::check_workspace_permission("ab", {}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "ab: missing permission host:workspace");
}

}  // namespace
}  // namespace quilm::plugins

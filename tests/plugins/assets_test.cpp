// Asset grants on real folders and the local reader behind the asset scheme: reuse and the limit,
// the sensitive folders, the path texts, revoking, what a read may reach, and a FIFO that must not
// hold the reader.
#include "plugins/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/record.h"
#include "plugin_fixture.h"

namespace quilm::plugins::assets {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;

// Installs one plugin, art, that may use its bundle, its documents and granted folders. The
// helpers fix the registry and the plugin id, so a test names just the folder or the asset it is
// about.
class Assets : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The reader tests need all three permissions, one for each kind of local root. Reinstalling
    // with fewer is how a test takes one away.
    install("art", {"assets:directory", "assets:bundle", "plugin.storage"});
    stdfs::create_directories(work());
  }
  stdfs::path work() { return home_ / "work"; }
  Result<AssetDirectoryGrant> grant(const stdfs::path& p) {
    return grant_directory(registry_path(), "art", p);
  }
  AssetResult<AssetPayload> read(AssetKind kind) {
    return read_local_asset(registry_path(), plugins_dir(), "art", kind);
  }
  // The fields are the kind, the path below the root, the grant id and the remote URL, which stays
  // empty for a local asset.
  static AssetKind dir_kind(const std::string& grant, const std::string& rel) {
    return AssetKind{AssetKind::Type::dir, rel, grant, ""};
  }
};

TEST_F(Assets, GrantsAreReusedAndLimited) {
  stdfs::create_directories(work() / "a");
  auto first = grant(work() / "a");
  ASSERT_TRUE(first) << first.error();
  // The grant stores the canonical path, so later spellings of the same folder can be matched to
  // it.
  EXPECT_EQ(first->path, stdfs::canonical(work() / "a").string());
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(first->grant_id.size(), 36u);
  // "a/." is another spelling of the same folder. It gets the existing grant id back and takes no
  // second place towards the limit.
  auto again = grant(work() / "a" / ".");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->grant_id, first->grant_id);

  write(work() / "a" / "pic.png", "png");
  // Granting a file grants the folder that holds it and returns the file's name relative to that
  // folder. Since the folder is already granted, its id is reused and the list stays at one entry.
  auto file = grant_file(registry_path(), "art", work() / "a" / "pic.png");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(json::to_value(*file),
            Json({{"grantId", first->grant_id}, {"path", first->path}, {"relativePath", "pic.png"}}));
  EXPECT_EQ(list_directories(registry_path(), "art")->size(), 1u);

  // Together with the grant for "a", these 15 fill the limit of 16.
  for (int i = 1; i < 16; ++i) {
    stdfs::create_directories(work() / std::to_string(i));
    ASSERT_TRUE(grant(work() / std::to_string(i)));
  }
  // The folder exists and could otherwise be granted, so the limit is the one reason for this
  // refusal.
  stdfs::create_directories(work() / "17th");
  EXPECT_EQ(grant(work() / "17th").error(), "art: at most 16 asset directories may be granted");
  EXPECT_TRUE(grant(work() / "a")) << "an existing grant is still answered at the limit";
  EXPECT_EQ(list_directories(registry_path(), "art")->size(), 16u);

  // Revoking an unknown id changes nothing; a known one removes its grant.
  const auto before = slurp(registry_path());
  ASSERT_TRUE(revoke_directory(registry_path(), "art", "no-such-grant"));
  EXPECT_EQ(slurp(registry_path()), before);
  ASSERT_TRUE(revoke_directory(registry_path(), "art", first->grant_id));
  EXPECT_EQ(list_directories(registry_path(), "art")->size(), 15u);
}

TEST_F(Assets, RefusalsAndTheirTexts) {
  write(work() / "file.txt", "x");
  stdfs::create_directories(work() / "dir");
  struct Case {
    stdfs::path path;
    std::string error;
  };
  const auto app = paths::app_home();
  stdfs::create_directories(app);
  // The folder has to exist here, or the refusal would come from the missing path and not from
  // .ssh.
  stdfs::create_directories(home_ / ".ssh" / "x");
  // The texts also show the order of the checks. "work/../work" leads back to a valid folder but
  // is refused for its spelling, and "con" is refused for its name although no such folder exists.
  // The sensitive cases cover the root, the home folder and its parent, a key folder and the
  // application home with what lies in it.
  const Case cases[] = {
      {"relative/dir", "an absolute existing path is required"},
      {work() / ".." / "work", "parent traversal is forbidden"},
      {work() / "con", "unsafe relative path: \"con\""},
      {work() / "missing", "canonicalize " + (work() / "missing").string() + ": "},
      {work() / "file.txt", "asset directory must be an existing directory"},
      {"/", "refusing to grant a sensitive directory: /"},
      {home_.path(), "refusing to grant a sensitive directory: " + stdfs::canonical(home_.path()).string()},
      {home_.path().parent_path(),
       "refusing to grant a sensitive directory: " + stdfs::canonical(home_.path().parent_path()).string()},
      {home_ / ".ssh" / "x",
       "refusing to grant a sensitive directory: " + stdfs::canonical(home_ / ".ssh" / "x").string()},
      {app, "refusing to grant a sensitive directory: " + stdfs::canonical(app).string()},
      {app / "plugins",
       "refusing to grant a sensitive directory: " + stdfs::canonical(app / "plugins").string()},
  };
  const auto registry_before = slurp(registry_path());
  for (const auto& c : cases) {
    auto r = grant(c.path);
    ASSERT_FALSE(r) << c.path;
    // Only the start is compared, because the text for a missing path goes on with the system's
    // own message.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.path << ": " << r.error();
  }
  EXPECT_EQ(slurp(registry_path()), registry_before) << "a refusal writes nothing";
  EXPECT_EQ(grant_file(registry_path(), "art", work() / "dir").error(),
            "asset file must be an existing regular file");

  // A link on the way is refused even when it leads to a grantable folder.
  stdfs::create_symlink(work() / "dir", work() / "via");
  EXPECT_EQ(grant(work() / "via").error(), "path crosses a reparse point: " + (work() / "via").string());

  install("plain", {"assets:bundle"});
  EXPECT_EQ(grant_directory(registry_path(), "plain", work() / "dir").error(),
            "plain: missing assets:directory permission");
  EXPECT_EQ(list_directories(registry_path(), "plain").error(), "plain: missing assets:directory permission");
  // The permission is still in the manifest, but a disabled plugin gets no new grant.
  ASSERT_TRUE(plugins::plugin_set_enabled("art", false));
  EXPECT_EQ(grant(work() / "dir").error(), "art: plugin is disabled or quarantined");
}

TEST(AssetSensitive, KeyFoldersAndTheApplicationHomeWithWhatTheyHold) {
  quilm::testing::TempDir tmp;
  // This test runs without the fixture, so it points HOME at its own folder. The paths are reset
  // afterwards so that the application home follows the new value.
  env::set("HOME", (tmp / "home").string());
  stdfs::create_directories(tmp / "home");
  paths::reset_for_tests();
  // The application home in use (also a portable one, which need not lie below the home).
  const auto app = paths::app_home();
  EXPECT_TRUE(is_sensitive_dir(app));
  EXPECT_TRUE(is_sensitive_dir(app / "plugin-data"));
  // The key folders are never made here, so they are recognised by path alone, whether or not they
  // exist.
  EXPECT_TRUE(is_sensitive_dir(tmp / "home" / ".aws"));
  EXPECT_TRUE(is_sensitive_dir(tmp / "home" / ".gnupg" / "deep"));
  EXPECT_FALSE(is_sensitive_dir(tmp / "home" / "projects"));
  // The folder name has to match as a whole: .sshx merely begins like .ssh and stays grantable.
  EXPECT_FALSE(is_sensitive_dir(tmp / "home" / ".sshx"));
  // Both resets are needed, or later tests in this process would go on with a home folder that has
  // been deleted.
  env::reset_overlay_for_tests();
  paths::reset_for_tests();
}

TEST_F(Assets, TheLocalReaderReachesOnlyItsRoots) {
  stdfs::create_directories(work() / "g" / "img");
  write(work() / "g" / "img" / "a.png", "PNG");
  write(home_ / "outside.txt", "secret");
  stdfs::create_symlink(home_ / "outside.txt", work() / "g" / "link.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The .png name keeps the file type from being the reason for a refusal.
  ASSERT_EQ(::mkfifo((work() / "g" / "pipe.png").c_str(), 0600), 0);
  // Folder links on the way, one staying inside the grant and one leading out of it.
  stdfs::create_directory_symlink(work() / "g" / "img", work() / "g" / "inside");
  stdfs::create_directories(home_ / "elsewhere");
  write(home_ / "elsewhere" / "a.png", "OUT");
  stdfs::create_directory_symlink(home_ / "elsewhere", work() / "g" / "out");
  // The grant is accepted although links lie inside the folder. They are judged one by one when a
  // read meets them.
  auto g = grant(work() / "g");
  ASSERT_TRUE(g) << g.error();

  auto ok = read(dir_kind(g->grant_id, "img/a.png"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "PNG");
  EXPECT_EQ(ok->content_type, "image/png");
  EXPECT_FALSE(ok->bundle);
  struct Case {
    AssetKind kind;
    AssetError error;
  };
  // Missing files, folders, the FIFO and a path that runs through a file give not_found. Links
  // give forbidden even when they stay inside the grant, as does an unknown grant id. A parent
  // step, or a remote asset given to this local reader, is a bad_request.
  const Case cases[] = {
      {dir_kind(g->grant_id, "img/missing.png"), AssetError::not_found},
      {dir_kind(g->grant_id, "img"), AssetError::not_found},
      {dir_kind(g->grant_id, "pipe.png"), AssetError::not_found},  // answered at once, not blocked
      {dir_kind(g->grant_id, "link.txt"), AssetError::forbidden},
      {dir_kind(g->grant_id, "inside/a.png"), AssetError::forbidden},
      {dir_kind(g->grant_id, "out/a.png"), AssetError::forbidden},
      {dir_kind(g->grant_id, "img/a.png/x"), AssetError::not_found},
      {dir_kind(g->grant_id, "../outside.txt"), AssetError::bad_request},
      {dir_kind("00000000-0000-4000-8000-000000000000", "img/a.png"), AssetError::forbidden},
      {AssetKind{AssetKind::Type::remote, "", "", "http://x/"}, AssetError::bad_request},
      {AssetKind{AssetKind::Type::bundle, "missing.js", "", ""}, AssetError::not_found},
  };
  for (const auto& c : cases) {
    auto r = read(c.kind);
    ASSERT_FALSE(r) << c.kind.relative_path;
    EXPECT_EQ(r.error(), c.error) << c.kind.relative_path;
  }

  // The bundle and the document folder are roots of their own.
  const auto manifest = read(AssetKind{AssetKind::Type::bundle, "manifest.json", "", ""});
  ASSERT_TRUE(manifest);
  // This flag sets package files apart from the granted file above, where it was false.
  EXPECT_TRUE(manifest->bundle);
  EXPECT_EQ(manifest->content_type, "application/json");
  write(paths::app_home() / "plugin-data" / "art" / "n.md", "note");
  auto doc = read(AssetKind{AssetKind::Type::doc, "n.md", "", ""});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->body, "note");

  // A root reached through a link above it (a home folder that is a link) is served; below the
  // root a link is still refused.
  stdfs::create_directory_symlink(plugins_dir().parent_path(), work() / "home-link");
  stdfs::create_symlink("manifest.json", plugins_dir() / "art" / "manifest-link.json");
  // This names the same plugins folder, but by way of a link that stands above the root.
  const auto linked = work() / "home-link" / "plugins";
  auto through = read_local_asset(registry_path(), linked, "art",
                                  AssetKind{AssetKind::Type::bundle, "manifest.json", "", ""});
  ASSERT_TRUE(through);
  EXPECT_EQ(through->body, manifest->body);
  EXPECT_EQ(read_local_asset(registry_path(), linked, "art",
                             AssetKind{AssetKind::Type::bundle, "manifest-link.json", "", ""})
                .error(),
            AssetError::forbidden);
  // The link leads to a file in its own folder and is refused all the same, also when the root is
  // reached without a link.
  EXPECT_EQ(read(AssetKind{AssetKind::Type::bundle, "manifest-link.json", "", ""}).error(),
            AssetError::forbidden);

  ASSERT_TRUE(revoke_directory(registry_path(), "art", g->grant_id));
  // The same read succeeded earlier in this test, so a revoked grant stops working at the next
  // read.
  EXPECT_EQ(read(dir_kind(g->grant_id, "img/a.png")).error(), AssetError::forbidden);
  // The reinstall drops plugin.storage. The document is still on disk, but the permission is
  // looked up at the read, so it is forbidden.
  install("art", {"assets:bundle"});
  EXPECT_EQ(read(AssetKind{AssetKind::Type::doc, "n.md", "", ""}).error(), AssetError::forbidden);
}

TEST_F(Assets, RevealStaysInsideStorageAndGrants) {
  stdfs::create_directories(work() / "g");
  write(work() / "g" / "x.txt", "x");
  write(work() / "other.txt", "o");
  write(paths::app_home() / "plugin-data" / "art" / "d.md", "d");
  auto g = grant(work() / "g");
  ASSERT_TRUE(g);
  auto inside = reveal_path(registry_path(), "art", work() / "g" / "x.txt");
  ASSERT_TRUE(inside) << inside.error();
  // The answer is the canonical path, not the spelling the caller gave.
  EXPECT_EQ(*inside, stdfs::canonical(work() / "g" / "x.txt"));
  auto doc = reveal_path(registry_path(), "art", paths::app_home() / "plugin-data" / "art" / "d.md");
  ASSERT_TRUE(doc) << doc.error();
  const auto outside = "art: path is outside plugin.storage and granted asset directories";
  EXPECT_EQ(reveal_path(registry_path(), "art", work() / "other.txt").error(), outside);
  // A missing file gets the same text as one outside, so the plugin cannot learn from the answer
  // whether the file exists.
  EXPECT_EQ(reveal_path(registry_path(), "art", work() / "missing.txt").error(), outside);
  // This plugin has neither storage nor grants. The folder granted to art does not count for it.
  install("bare", {"assets:bundle"});
  EXPECT_EQ(reveal_path(registry_path(), "bare", work() / "g" / "x.txt").error(),
            "bare: path is outside plugin.storage and granted asset directories");
}

}  // namespace
}  // namespace quilm::plugins::assets

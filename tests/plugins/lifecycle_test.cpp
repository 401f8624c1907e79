// Installing, listing, enabling, quarantining and uninstalling plugins, their bundle files and
// their key-value store, in a temporary application home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/env.h"
#include "core/record.h"
#include "plugins/plugins.h"
#include "plugins/storage.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::plugins {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

using quilm::testing::slurp;
using quilm::testing::write;

// Each test gets its own application home with a database file in it. Calls that touch key-value
// rows are handed *db_, while the registry and the plugins folder are found through the home's
// paths, so a test can inspect or alter the files and rows behind the functions it calls.
class PluginHome : public quilm::testing::HomeTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp returns only from that function, so the macro is needed
    // to stop here before the home is used.
    ASSERT_NO_FATAL_FAILURE(HomeTest::SetUp());
    auto db = db::Db::open(home_ / "app.db");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
  }

  // A package folder with a manifest and the given extra files.
  stdfs::path package(const std::string& id, const std::string& permissions = "[\"storage\"]",
                      const std::string& version = "1.0.0") {
    // The folder depends only on the id, so a second call for the same id writes over the first
    // package.
    const auto dir = home_ / ("src-" + id);
    // The permissions go in as raw JSON text, so callers pass a whole array. The "../x.png"
    // screenshot is there to be dropped, while "s/1.png" must be kept although no such file is
    // written.
    write(
        dir / "manifest.json",
        R"({"id":")" + id + R"(","name":"Notes","version":")" + version +
            R"(","tier":"js","description":"d","author":"me","icon":"icon.svg","screenshots":["../x.png","s/1.png"],"permissions":)" +
            permissions + "}");
    write(dir / "main.js", "export default 1;\n");
    write(dir / "icon.svg", "<svg/>");
    return dir;
  }

  Result<PluginInfo> install(const stdfs::path& pkg, std::vector<InstallProgress>* events = nullptr) {
    // The spaces and the newline around the path make each install through this helper depend on
    // the path being trimmed.
    return plugin_install_from_path("  " + pkg.string() + "\n", [events](const InstallProgress& p) {
      if (events) events->push_back(p);
    });
  }
};

TEST_F(PluginHome, InstallCopiesThePackageWithoutLinksAndRecordsIt) {
  const auto pkg = package("vendor.notes");
  // The first two folders must be skipped by name. "target" looks like build output too, but it
  // has to be copied.
  write(pkg / "node_modules" / "dep" / "index.js", "x");
  write(pkg / ".git" / "HEAD", "x");
  write(pkg / "target" / "kept.txt", "kept");
  TempDir outside;
  write(outside / "secret.txt", "secret");
  // One link to a file and one to a folder, both leading out of the package, since a copy could
  // follow either kind.
  stdfs::create_symlink(outside / "secret.txt", pkg / "secret-link.txt");
  stdfs::create_directory_symlink(outside.path(), pkg / "outside-dir");

  std::vector<InstallProgress> events;
  auto info = install(pkg, &events);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->id, "vendor.notes");
  EXPECT_EQ(info->source, "local");
  EXPECT_TRUE(info->enabled);
  EXPECT_EQ(info->permissions, std::vector<std::string>{"storage"});
  EXPECT_EQ(info->icon, "icon.svg");
  EXPECT_EQ(info->screenshots, std::vector<std::string>{"s/1.png"}) << "the unsafe screenshot is left out";

  const auto target = plugins_dir() / "vendor.notes";
  EXPECT_EQ(slurp(target / "main.js"), "export default 1;\n");
  EXPECT_EQ(slurp(target / "target" / "kept.txt"), "kept");
  // symlink_status looks at the link itself. A plain exists() follows it and would report a copied
  // but dangling link as absent.
  for (const char* absent : {"node_modules", ".git", "secret-link.txt", "outside-dir"})
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target / absent))) << absent;
  // The new version is staged and the old one set aside under these names, so neither may remain
  // after a successful install.
  EXPECT_FALSE(stdfs::exists(plugins_dir() / ".staging-vendor.notes"));
  EXPECT_FALSE(stdfs::exists(plugins_dir() / ".backup-vendor.notes"));

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().done, 0u);
  EXPECT_TRUE(events.back().finished);
  EXPECT_EQ(events.back().done, events.back().total);

  // A reinstall keeps enabled and installedAt and lifts a quarantine.
  ASSERT_TRUE(plugin_quarantine("vendor.notes", "bad"));
  // A first install starts enabled, so the plugin has to be off here for the kept flag to be told
  // from a default.
  ASSERT_TRUE(plugin_set_enabled("vendor.notes", false));
  // Both slurps run before write touches the file, so the position found in one copy fits the
  // other. The same replacement would throw if the old version text were not found.
  write(pkg / "manifest.json",
        slurp(pkg / "manifest.json").replace(slurp(pkg / "manifest.json").find("1.0.0"), 5, "2.0.0"));
  auto again = install(pkg);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->version, "2.0.0");
  EXPECT_FALSE(again->enabled);
  EXPECT_FALSE(again->quarantined);
  EXPECT_EQ(again->installed_at, info->installed_at);

  // The new version replaces the folder whole: a file the package no longer has is gone, and
  // nothing of the swap is left beside it.
  stdfs::remove_all(pkg / "target");
  // With "target" gone from the source, an install that merely copied over the old folder would
  // leave the stale file in place.
  write(pkg / "main.js", "export default 3;\n");
  write(pkg / "manifest.json",
        slurp(pkg / "manifest.json").replace(slurp(pkg / "manifest.json").find("2.0.0"), 5, "3.0.0"));
  ASSERT_TRUE(install(pkg));
  EXPECT_EQ(slurp(target / "main.js"), "export default 3;\n");
  EXPECT_FALSE(stdfs::exists(target / "target"));
  std::vector<std::string> names;
  // Listing the folder, hidden names included, catches leftovers under names the test doesn't
  // know.
  for (const auto& e : stdfs::directory_iterator(plugins_dir()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"vendor.notes"});
}

TEST_F(PluginHome, ProgressIsReportedInByteSteps) {
  const auto pkg = home_ / "sized";
  // One file: the first event, one step after it, the finished event.
  write(pkg / "manifest.json", R"({"id":"sized","name":"S","version":"1.0.0","tier":"declarative"})");
  std::vector<InstallProgress> events;
  ASSERT_TRUE(install(pkg, &events));
  // The manifest is the only file in the package, so its size is the whole total.
  const auto total = stdfs::file_size(pkg / "manifest.json");
  // The single file is far larger than one step, so it is reported once when copied. The finished
  // event follows with the same byte count and differs only in its flag.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (InstallProgress{0, total, false}));
  EXPECT_EQ(events[1], (InstallProgress{total, total, false}));
  EXPECT_EQ(events[2], (InstallProgress{total, total, true}));
}

TEST(InstallMeter, FilesOfTenTenFiveHundredAndFourHundredEightyBytes) {
  std::vector<InstallProgress> events;
  const ProgressSink sink = [&](const InstallProgress& p) { events.push_back(p); };
  // The step is a fiftieth of the total: 1000 / 50 = 20, which puts the first threshold at 20.
  InstallMeter meter(1000, sink);  // a step of 20
  meter.start();
  // Traced: 10 is below 20, so nothing is sent. 20 reaches it and the next threshold is 20 + 20 =
  // 40. 520 passes 40 and sets 540, then 1000 passes 540 and sets 1020. The 500-byte file spans
  // many steps but gives one event, because the threshold moves on from the bytes done and not
  // from the old threshold.
  for (const std::uint64_t size : {10, 10, 500, 480}) meter.copied(size);
  // The finished event is sent whatever the threshold is, here 1020 with 1000 bytes done.
  meter.finish();
  const std::vector<InstallProgress> expected = {
      {0, 1000, false}, {20, 1000, false}, {520, 1000, false}, {1000, 1000, false}, {1000, 1000, true}};
  EXPECT_EQ(events, expected) << "nothing after the first file, then thresholds 40, 540 and 1020";

  // An empty package reports nothing; a package below 50 bytes steps by one byte.
  events.clear();
  // With a total of zero even the start and finished events are left out, so a listener can't
  // count on receiving a last event.
  InstallMeter empty(0, sink);
  empty.start();
  empty.finish();
  EXPECT_TRUE(events.empty());
  // 3 / 50 is 0 in whole numbers, so the step is raised to 1. The copies then bring the count to 1
  // and to 3, and both are reported.
  InstallMeter small(3, sink);
  small.start();
  small.copied(1);
  small.copied(2);
  small.finish();
  EXPECT_EQ(events,
            (std::vector<InstallProgress>{{0, 3, false}, {1, 3, false}, {3, 3, false}, {3, 3, true}}));
}

TEST_F(PluginHome, AnInterruptedInstallIsRecoveredFromItsBackup) {
  const auto pkg = package("ab");
  ASSERT_TRUE(install(pkg));
  // An earlier install died after moving the old version aside.
  stdfs::rename(plugins_dir() / "ab", plugins_dir() / ".backup-ab");
  // A half-filled staging folder is left as well. Its half.js must not stop the next install.
  write(plugins_dir() / ".staging-ab" / "half.js", "x");
  // The changed text shows that the folder ends up with the new package and not with the restored
  // backup.
  write(pkg / "main.js", "2");
  ASSERT_TRUE(install(pkg));
  EXPECT_EQ(slurp(plugins_dir() / "ab" / "main.js"), "2");
  EXPECT_FALSE(stdfs::exists(plugins_dir() / ".staging-ab"));
  EXPECT_FALSE(stdfs::exists(plugins_dir() / ".backup-ab"));
}

TEST_F(PluginHome, RefusedInstallsChangeNothing) {
  auto missing = install(home_ / "nope");
  ASSERT_FALSE(missing);
  // The message holds the trimmed path, without the whitespace that install() puts around it.
  EXPECT_EQ(missing.error(), (home_ / "nope").string() + ": not a directory");
  const auto pkg = package("ab", R"(["filesystem"])");
  auto bad = install(pkg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), R"(ab: unknown permission "filesystem")");
  // The permission is refused before a plugin folder appears, and the empty listing below shows
  // that no record was made either.
  EXPECT_FALSE(stdfs::exists(plugins_dir() / "ab"));
  auto listed = plugin_list(*db_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST_F(PluginHome, EnableDisableQuarantineAndListing) {
  ASSERT_TRUE(install(package("ab")));
  // An id without a record becomes a builtin record, listed by its id.
  auto builtin = plugin_set_enabled("zz", true);
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_EQ(builtin->source, "builtin");
  EXPECT_EQ(builtin->name, "zz");
  EXPECT_EQ(builtin->version, "");

  auto q = plugin_quarantine("ab", "it crashed");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->quarantined);
  // Quarantine is a flag of its own beside enabled, so the user's choice survives a crash.
  EXPECT_TRUE(q->enabled);
  EXPECT_EQ(q->last_error, "it crashed");
  // The plugin is already enabled, so the call must clear the quarantine and its error even when
  // the enabled flag doesn't change.
  auto on = plugin_set_enabled("ab", true);
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->quarantined);
  EXPECT_EQ(on->last_error, std::nullopt);

  auto listed = plugin_list(*db_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "ab");
  EXPECT_EQ((*listed)[0].name, "Notes");
  EXPECT_EQ((*listed)[1].id, "zz");
  // The fields must keep their declared order. With keys sorted by name, "enabled" would come
  // before "id".
  EXPECT_EQ(json::to_value((*listed)[0]).begin().key(), "id");
}

TEST_F(PluginHome, UninstallKeepsDataBehindATombstoneOrDeletesIt) {
  ASSERT_TRUE(install(package("ab")));
  ASSERT_TRUE(plugin_storage_set(*db_, "ab", "k", Json{{"n", 1}}));
  // A plugin's data lives in two places, the rows in the database and this document folder.
  // Deleting the data has to clear both.
  auto docs = storage::plugin_data_root(paths::app_home(), "ab");
  write(docs / "note.md", "hello");

  ASSERT_TRUE(plugin_uninstall(*db_, "ab", false));
  EXPECT_FALSE(stdfs::exists(plugins_dir() / "ab"));
  auto state = read_json_file(registry_path());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->plugins.contains("ab"));
  EXPECT_TRUE(state->kv_tombstones.contains("ab"));
  // The plugin's own read needs a record in the registry and fails without one. The direct
  // database read below goes round that gate to show that the rows are still there.
  auto gone = plugin_storage_get(*db_, "ab", "k");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "ab: plugin is not installed");
  EXPECT_EQ(db_->plugin_kv_get("ab", "k").value(), (Json{{"n", 1}})) << "the rows stay";

  // A reinstall finds its data again and drops the tombstone.
  ASSERT_TRUE(install(package("ab")));
  EXPECT_EQ(plugin_storage_get(*db_, "ab", "k").value(), (Json{{"n", 1}}));
  // A tombstone left in place would let a later listing purge the rows of a plugin that is
  // installed again.
  EXPECT_FALSE(read_json_file(registry_path())->kv_tombstones.contains("ab"));

  ASSERT_TRUE(plugin_uninstall(*db_, "ab", true));
  EXPECT_FALSE(stdfs::exists(docs));
  EXPECT_EQ(db_->plugin_kv_get("ab", "k").value(), std::nullopt);
  EXPECT_FALSE(read_json_file(registry_path())->kv_tombstones.contains("ab"));

  // The earlier uninstall removed the record, so a repeated one is an error and not a silent
  // success.
  auto again = plugin_uninstall(*db_, "ab", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "ab: plugin not installed");
}

TEST_F(PluginHome, UninstallRemovesLinksInThePackageAsLinks) {
  ASSERT_TRUE(install(package("ab")));
  TempDir outside;
  write(outside / "precious.txt", "keep");
  const auto pkg = plugins_dir() / "ab";
  // The links sit at three depths, because a removal may treat the top level and nested folders
  // differently. Following any one of them would delete precious.txt.
  stdfs::create_directories(pkg / "a" / "b");
  stdfs::create_directory_symlink(outside.path(), pkg / "top");
  stdfs::create_directory_symlink(outside.path(), pkg / "a" / "mid");
  stdfs::create_directory_symlink(outside.path(), pkg / "a" / "b" / "deep");
  ASSERT_TRUE(plugin_uninstall(*db_, "ab", false));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(pkg)));
  EXPECT_EQ(slurp(outside / "precious.txt"), "keep");
}

TEST_F(PluginHome, UninstallWithDataRefusesALinkInTheDocumentFolder) {
  ASSERT_TRUE(install(package("ab")));
  TempDir outside;
  write(outside / "precious.txt", "keep");
  auto docs = storage::plugin_data_root(paths::app_home(), "ab");
  stdfs::create_directories(docs);
  stdfs::create_directory_symlink(outside.path(), docs / "link");
  // The link is found before anything is removed. Otherwise the refusal would leave a plugin with
  // its package gone and its data half deleted.
  auto r = plugin_uninstall(*db_, "ab", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to delete " + (docs / "link").string() + ": it is a reparse point");
  EXPECT_TRUE(stdfs::exists(plugins_dir() / "ab")) << "nothing was removed";
  EXPECT_EQ(slurp(outside / "precious.txt"), "keep");
}

TEST_F(PluginHome, ExpiredTombstonesArePurgedByTheListing) {
  // plugin_list takes no time argument, so the ages are set against the real clock. The margins of
  // 5 and 100 seconds keep the result steady however long the test runs.
  const auto now = static_cast<std::int64_t>(unix_now_secs());
  PluginsState s;
  // 30 days * 86400 seconds = 2592000, so this tombstone is five seconds past its limit.
  s.kv_tombstones["old"] = now - 2592000 - 5;
  s.kv_tombstones["young"] = now - 100;
  ASSERT_TRUE(write_registry(registry_path(), s));
  // The rows are written straight to the database, since neither id has a plugin record that would
  // let plugin_storage_set through.
  ASSERT_TRUE(db_->plugin_kv_set("old", "k", 1));
  ASSERT_TRUE(db_->plugin_kv_set("young", "k", 2));
  ASSERT_TRUE(plugin_list(*db_));
  auto after = read_json_file(registry_path());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->kv_tombstones.contains("old"));
  EXPECT_TRUE(after->kv_tombstones.contains("young"));
  EXPECT_EQ(db_->plugin_kv_get("old", "k").value(), std::nullopt);
  EXPECT_EQ(db_->plugin_kv_get("young", "k").value(), Json(2));
}

// Thirty days to the second: a tombstone exactly that old survives, one a second older is purged
// with its rows, and a listing that purges nothing leaves plugins.json as it was.
TEST_F(PluginHome, TombstonesLiveExactlyThirtyDays) {
  // list_installed takes the current time as an argument, so the limit can be tested to the second
  // with a fixed clock.
  constexpr std::int64_t kNow = 1'800'000'000;
  PluginsState s;
  // The age is exactly 2592000 and the tombstone stays. The next one is 2592001 seconds old and
  // goes, so the comparison has to be strictly greater.
  s.kv_tombstones["at.limit"] = kNow - 2592000;
  s.kv_tombstones["past.limit"] = kNow - 2592001;
  // A stamp ahead of the clock has an age of -10, which must count as young. An unsigned
  // subtraction would turn it into a huge age.
  s.kv_tombstones["future"] = kNow + 10;
  ASSERT_TRUE(write_registry(registry_path(), s));
  for (const char* id : {"at.limit", "past.limit", "future"}) ASSERT_TRUE(db_->plugin_kv_set(id, "k", 1));

  ASSERT_TRUE(list_installed(*db_, plugins_dir(), registry_path(), kNow));
  auto after = read_json_file(registry_path());
  ASSERT_TRUE(after);
  std::vector<std::string> kept;
  for (const auto& [id, at] : after->kv_tombstones) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"at.limit", "future"}));
  EXPECT_EQ(db_->plugin_kv_get("past.limit", "k").value(), std::nullopt);
  EXPECT_EQ(db_->plugin_kv_get("at.limit", "k").value(), Json(1));

  struct stat before {};
  ASSERT_EQ(::stat(registry_path().c_str(), &before), 0);
  // The inode reveals a rewrite that swaps in a new file even if the text is the same, and the
  // text reveals a change made in place.
  const std::string text = slurp(registry_path());
  ASSERT_TRUE(list_installed(*db_, plugins_dir(), registry_path(), kNow));
  struct stat again {};
  ASSERT_EQ(::stat(registry_path().c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, before.st_ino) << "nothing expired: no rewrite";
  EXPECT_EQ(slurp(registry_path()), text);
  // One second later the tombstone at the limit has an age of 2592001 and is purged.
  ASSERT_TRUE(list_installed(*db_, plugins_dir(), registry_path(), kNow + 1));
  EXPECT_FALSE(read_json_file(registry_path())->kv_tombstones.contains("at.limit")) << "one second more";
}

TEST_F(PluginHome, KeyValueGatesReadAndWrite) {
  ASSERT_TRUE(install(package("ab")));
  ASSERT_TRUE(install(package("cd", R"(["agent"])")));
  // A key that was never set reads as JSON null and not as an error.
  EXPECT_EQ(plugin_storage_get(*db_, "ab", "missing").value(), Json(nullptr));
  ASSERT_TRUE(plugin_storage_set(*db_, "ab", "k", Json::array({1, "two"})));
  EXPECT_EQ(plugin_storage_get(*db_, "ab", "k").value(), Json::array({1, "two"}));
  ASSERT_TRUE(plugin_storage_delete(*db_, "ab", "k"));
  ASSERT_TRUE(plugin_storage_delete(*db_, "ab", "k")) << "deleting a missing key succeeds";

  ASSERT_TRUE(plugin_storage_set(*db_, "ab", "k", 1));
  ASSERT_TRUE(plugin_quarantine("ab", "x"));
  // The helper takes the error straight from the result, so it fits only writes that are expected
  // to be refused.
  auto write_error = [&](const std::string& id) { return plugin_storage_set(*db_, id, "k", 2).error(); };
  EXPECT_EQ(write_error("ab"), "ab: plugin is quarantined");
  ASSERT_TRUE(plugin_set_enabled("ab", false));
  // Quarantining again after the switch makes sure both states hold at once, which the check of
  // their order needs.
  ASSERT_TRUE(plugin_quarantine("ab", "x"));
  EXPECT_EQ(write_error("ab"), "ab: plugin is disabled") << "disabled wins over quarantined";
  EXPECT_EQ(plugin_storage_get(*db_, "ab", "k").value(), Json(1)) << "reading ignores both";
  // "cd" is enabled and not quarantined, so the lack of permission is the only reason left to
  // refuse. It blocks reading as well, unlike the two states above.
  EXPECT_EQ(write_error("cd"), "cd: missing storage permission");
  EXPECT_EQ(plugin_storage_get(*db_, "cd", "k").error(), "cd: missing storage permission");
  EXPECT_EQ(write_error("zz"), "zz: plugin is not installed");
}

TEST_F(PluginHome, BundleFilesAndArtwork) {
  const auto pkg = package("ab");
  ASSERT_TRUE(install(pkg));
  EXPECT_EQ(plugin_read_file("ab", "main.js").value(), "export default 1;\n");
  // The name must match the list exactly, letter case included, so "Main.js" is refused in the
  // same way as a path with "..".
  EXPECT_EQ(plugin_read_file("ab", "Main.js").error(),
            "Main.js: not readable (want one of main.js, styles.css, manifest.json)");
  EXPECT_EQ(plugin_read_file("ab", "../main.js").error(),
            "../main.js: not readable (want one of main.js, styles.css, manifest.json)");
  // PHN2Zy8+ is the base64 form of "<svg/>": six bytes make eight characters with no padding.
  EXPECT_EQ(plugin_read_artwork("ab", "icon.svg").value(), "data:image/svg+xml;base64,PHN2Zy8+");
  EXPECT_EQ(plugin_read_artwork("ab", "https://x.example/a.png").error(),
            "https://x.example/a.png: remote artwork is loaded directly, not through the host");
  EXPECT_EQ(plugin_read_artwork("ab", "../x.png").error(), R"("../x.png": not a safe artwork path)");
  // A safe-looking path that is a link out of the package.
  TempDir outside;
  write(outside / "x.png", "png");
  // The name itself passes the path check, so only resolving the link shows that it leads outside.
  stdfs::create_symlink(outside / "x.png", plugins_dir() / "ab" / "out.png");
  EXPECT_EQ(plugin_read_artwork("ab", "out.png").error(), "out.png: escapes the plugin directory");

  // The type comes from the shared content-type table (only image names are artwork).
  struct TypeCase {
    std::string file, type;
  };
  const TypeCase types[] = {
      {"a.PNG", "image/png"},     {"b.jpeg", "image/jpeg"}, {"c.Jpg", "image/jpeg"},
      {"d.webp", "image/webp"},   {"e.avif", "image/avif"}, {"f.gif", "image/gif"},
      {"g.SVG", "image/svg+xml"},
  };
  // The single byte "x" encodes to eA==, so the cases differ only in the type. The mixed-case
  // names show that the extension is matched without regard to case.
  for (const auto& c : types) {
    write(plugins_dir() / "ab" / c.file, "x");
    EXPECT_EQ(plugin_read_artwork("ab", c.file).value(), "data:" + c.type + ";base64,eA==") << c.file;
  }
}

// Ids and names from outside never form a path outside the plugins folder.
TEST_F(PluginHome, HostileIdsAndPathsAreRefused) {
  ASSERT_TRUE(install(package("ab")));
  // The file really exists, so an id that climbed out to it would return its text instead of a
  // missing-file error.
  write(home_ / "victim" / "main.js", "secret");
  const std::string invalid =
      ": invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)";
  // The last id needs its length given, because a plain literal would end at the NUL and become
  // the valid id "ab".
  const std::vector<std::string> ids{"..", "../victim", "/etc",  "a/b", "ab/../../victim",
                                     ".",  "AB",        "ab\\x", "",    std::string("ab\0x", 4)};
  // Each function must answer with the invalid-id message and not with "not installed", which
  // shows that the id is checked before it is looked up.
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(plugin_read_file(id, "main.js").error(), id + invalid);
    EXPECT_EQ(plugin_read_artwork(id, "icon.svg").error(), id + invalid);
    EXPECT_EQ(plugin_set_enabled(id, true).error(), id + invalid);
    EXPECT_EQ(plugin_quarantine(id, "x").error(), id + invalid);
    EXPECT_EQ(plugin_uninstall(*db_, id, true).error(), id + invalid);
    EXPECT_EQ(plugin_storage_get(*db_, id, "k").error(), id + invalid);
  }
  // A manifest whose id climbs out is refused before anything is copied.
  const auto pkg = home_ / "climb";
  write(pkg / "manifest.json", R"({"id":"../victim","name":"N","version":"1.0.0","tier":"declarative"})");
  auto r = install(pkg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "../victim" + invalid);
  EXPECT_EQ(slurp(home_ / "victim" / "main.js"), "secret");
  // The registry never gained a record for any of them.
  auto state = read_json_file(registry_path());
  ASSERT_TRUE(state);
  // The one record is "ab". Enabling an unknown but valid id creates a builtin record, so an id
  // let through by plugin_set_enabled would raise this count.
  EXPECT_EQ(state->plugins.size(), 1u);
}

TEST_F(PluginHome, ExecKillNeedsOnlyAnInstalledPlugin) {
  ASSERT_TRUE(install(package("ab")));
  // The plugin is switched off to show that killing, unlike a storage write, doesn't need it
  // enabled.
  ASSERT_TRUE(plugin_set_enabled("ab", false));
  auto killed = plugin_caps::plugin_exec_kill("ab");
  ASSERT_TRUE(killed) << killed.error();
  // Nothing was started, so the call succeeds with a count of zero, while an id without a record
  // is an error.
  EXPECT_EQ(killed->killed, 0u);
  EXPECT_EQ(plugin_caps::plugin_exec_kill("zz").error(), "zz: plugin is not installed");
}

}  // namespace
}  // namespace quilm::plugins

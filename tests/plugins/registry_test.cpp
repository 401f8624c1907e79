// The registry file and its lock: round trips, damaged files, lock refusals and the per-path queue.
#include "plugins/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/record.h"
#include "platform/process.h"
#include "plugins/fsutil.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::plugins {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

using quilm::testing::slurp;
using quilm::testing::write;

TEST(PluginRegistry, RoundTripKeepsEveryMapAndWritesAllFourKeys) {
  TempDir dir;
  const auto file = dir / "plugins.json";
  PluginsState s;
  s.plugins["a.b"] = PluginRecord{"1.2.3", false, "local", {"storage", "agent"}, true, "boom", 17};
  s.plugins["cd"] = PluginRecord{"", true, "builtin", {}, false, std::nullopt, 18};
  s.kv_tombstones["gone"] = -5;
  s.document_storage["a.b"] = DocumentStorageSelection{"custom", "/x"};
  s.asset_directories["a.b"] = {AssetDirectoryGrant{"g1", "/d"}};
  ASSERT_TRUE(write_registry(file, s));
  auto back = read_json_file(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  // An empty registry still writes its four keys; the text is two-space pretty with no newline.
  ASSERT_TRUE(write_registry(file, PluginsState{}));
  EXPECT_EQ(slurp(file),
            "{\n  \"plugins\": {},\n  \"kvTombstones\": {},\n  \"documentStorage\": {},\n  "
            "\"assetDirectories\": {}\n}");
}

TEST(PluginRegistry, MissingBlankAndPartialFilesRead) {
  TempDir dir;
  const auto file = dir / "plugins.json";
  struct Case {
    const char* what;
    std::optional<std::string> text;
    size_t plugins;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"empty", "", 0},
      {"white space", " \n\t ", 0},
      {"only plugins, no lastError",
       R"({"plugins":{"ab":{"version":"1","enabled":true,"source":"local","permissions":[],"quarantined":false,"installedAt":3,"extra":1}}})",
       1},
  };
  for (const auto& c : cases) {
    stdfs::remove(file);
    if (c.text) write(file, *c.text);
    auto s = read_json_file(file);
    ASSERT_TRUE(s) << c.what << ": " << s.error();
    EXPECT_EQ(s->plugins.size(), c.plugins) << c.what;
  }
}

// The kernel's answer for a real path is the one std::filesystem::canonical gives: through links
// to folders and files, relative links, "..", a relative path; a missing path or a dangling link
// fails with the same error.
TEST(PluginRegistry, ASnapshotTellsWhetherTheFileChangedSince) {
  TempDir dir;
  const auto file = dir / "plugins.json";
  // No file: an empty registry, unchanged until one appears.
  auto none = read_registry_snapshot(file);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->state->plugins.empty());
  EXPECT_TRUE(registry_unchanged(file, *none));
  PluginsState s;
  s.plugins["a.b"] = PluginRecord{"1.0.0", true, "local", {"plugin.storage"}, false, std::nullopt, 1};
  ASSERT_TRUE(write_registry(file, s));
  EXPECT_FALSE(registry_unchanged(file, *none));

  auto snap = read_registry_snapshot(file);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(*snap->state, s);
  EXPECT_TRUE(registry_unchanged(file, *snap));
  // Replaced with the very same bytes is still a change (a writer was there); so is an edit in
  // place and a removal.
  ASSERT_TRUE(write_registry(file, s));
  EXPECT_FALSE(registry_unchanged(file, *snap));
  snap = read_registry_snapshot(file);
  ASSERT_TRUE(snap);
  std::ofstream(file, std::ios::app) << "\n";
  EXPECT_FALSE(registry_unchanged(file, *snap));
  snap = read_registry_snapshot(file);
  ASSERT_TRUE(snap);
  stdfs::remove(file);
  EXPECT_FALSE(registry_unchanged(file, *snap));

  write(file, "{ not json");
  auto bad = read_registry_snapshot(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("parse " + file.string() + ": ", 0), 0u) << bad.error();
}

// Readers share one parse of a registry that has not changed, and see every change at once: an edit
// in place of the same size, one whose modification time is put back, a replacement with the same
// bytes, a removal. A file written a moment ago is read again each time, so that a second edit in
// the same tick of the file system's clock (same size, same times) is seen too.
TEST(PluginRegistry, AnUnchangedRegistryIsParsedOnceAndEveryChangeIsSeen) {
  TempDir dir;
  const auto file = dir / "plugins.json";
  PluginsState s;
  s.plugins["a.b"] = PluginRecord{"1.0.0", true, "local", {"plugin.storage"}, false, std::nullopt, 1};
  ASSERT_TRUE(write_registry(file, s));
  auto version_of = [&] {
    auto snap = read_registry_snapshot(file);
    EXPECT_TRUE(snap) << snap.error();
    return snap ? snap->state->plugins.at("a.b").version : std::string();
  };
  auto edit_in_place = [&](const std::string& from, const std::string& to) {
    auto text = slurp(file);
    text.replace(text.find(from), from.size(), to);
    std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << text;  // same inode, same size
  };
  // Just written: an edit right after the read is seen.
  EXPECT_EQ(version_of(), "1.0.0");
  edit_in_place("1.0.0", "1.0.1");
  EXPECT_EQ(version_of(), "1.0.1");

  auto settled = [&] {
    struct stat st {};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ::stat(file.c_str(), &st) == 0 && now.tv_sec > st.st_ctim.tv_sec + 1;
  };
  ASSERT_TRUE(quilm::testing::wait_until(settled));
  auto a = read_registry_snapshot(file);
  auto b = read_registry_snapshot(file);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state, b->state) << "one parse shared";
  EXPECT_TRUE(registry_unchanged(file, *a));

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  edit_in_place("1.0.1", "1.0.2");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(version_of(), "1.0.2") << "the change time still moved";
  ASSERT_TRUE(quilm::testing::wait_until(settled));
  EXPECT_EQ(version_of(), "1.0.2");
  a = read_registry_snapshot(file);
  ASSERT_TRUE(write_registry(file, *a->state));
  b = read_registry_snapshot(file);
  ASSERT_TRUE(b);
  EXPECT_NE(a->state, b->state) << "replaced, even with the same bytes";
  EXPECT_EQ(*a->state, *b->state);
  stdfs::remove(file);
  auto none = read_registry_snapshot(file);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->state->plugins.empty());
}

TEST(PluginRealPath, AnswersAsCanonicalDoes) {
  TempDir dir;
  const auto base = dir / "base dir";
  write(base / "real" / "inner" / "f.txt", "x");
  stdfs::create_directory_symlink(base / "real", base / "to-real");
  stdfs::create_symlink("inner/f.txt", base / "real" / "rel-link");
  stdfs::create_symlink(base / "nowhere", base / "dangling");
  const stdfs::path cases[] = {base / "to-real" / "inner",
                               base / "to-real" / "rel-link",
                               base / "real" / "inner" / ".." / "inner" / "f.txt",
                               base / "to-real" / ".",
                               base / "missing",
                               base / "dangling"};
  for (const auto& p : cases) {
    std::error_code want_ec, got_ec;
    const auto want = stdfs::canonical(p, want_ec);
    const auto got = fsutil::real_path(p, got_ec);
    EXPECT_EQ(got_ec, want_ec) << p;
    if (!want_ec) {
      EXPECT_EQ(got, want) << p;
    }
  }
  const auto cwd = stdfs::current_path();
  stdfs::current_path(base);
  std::error_code ec;
  EXPECT_EQ(fsutil::real_path("to-real/inner/f.txt", ec),
            stdfs::canonical(base / "real" / "inner" / "f.txt"));
  EXPECT_FALSE(ec);
  stdfs::current_path(cwd);
}

TEST(PluginRegistry, DamagedFileFailsEveryWriterAndIsNeverReplaced) {
  TempDir dir;
  const auto file = dir / "plugins.json";
  const struct {
    const char* what;
    std::string text;
    std::string error_start;
  } cases[] = {
      {"record without installedAt",
       R"({"plugins":{"ab":{"version":"1","enabled":true,"source":"local","permissions":[],"quarantined":false}}})",
       "parse " + file.string() + ": missing field `installedAt`"},
      {"record with a repeated key",
       R"({"plugins":{"ab":{"version":"1","enabled":true,"enabled":false,"source":"local","permissions":[],)"
       R"("quarantined":false,"installedAt":1}}})",
       "parse " + file.string() + ": duplicate field `enabled`"},
      {"repeated top-level key", R"({"plugins":{},"plugins":{}})",
       "parse " + file.string() + ": duplicate field `plugins`"},
      {"text after the closing brace", R"({"plugins":{}} {})", "parse " + file.string() + ": "},
      {"cut short", R"({"plugins":{"ab":)", "parse " + file.string() + ": "},
      {"not UTF-8", "{\"plugins\":{\"\xff\":1}}", "read " + file.string() + ": "},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    auto s = read_json_file(file);
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().starts_with(c.error_start)) << c.what << ": " << s.error();
    auto changed = update_record(file, "ab", set_enabled_change(false));
    ASSERT_FALSE(changed) << c.what;
    EXPECT_EQ(changed.error(), s.error()) << c.what;
    EXPECT_EQ(slurp(file), c.text) << c.what << ": the damaged file stays as it was";
  }
}

TEST(PluginRegistry, UpdateRecordCreatesBuiltinRecordsAndLiftsQuarantineOnEnable) {
  TempDir dir;
  const auto file = dir / "sub" / "plugins.json";
  auto q = update_record(file, "ab", quarantine_change("crashed"));
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->source, "builtin");
  EXPECT_TRUE(q->enabled);
  EXPECT_TRUE(q->quarantined);
  EXPECT_EQ(q->last_error, "crashed");
  EXPECT_GT(q->installed_at, 0u);

  auto off = update_record(file, "ab", set_enabled_change(false));
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->quarantined) << "disabling keeps the quarantine";
  auto on = update_record(file, "ab", set_enabled_change(true));
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->quarantined);
  EXPECT_EQ(on->last_error, std::nullopt);
  EXPECT_EQ(on->installed_at, q->installed_at);

  auto flags = load_plugin_record(file, "ab");
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->enabled);
  auto none = load_plugin_record(file, "zz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "zz: plugin is not installed");
}

TEST(PluginLockFile, LinksAndFoldersAtTheLockPathAreRefused) {
  TempDir dir;
  const auto target = dir / "elsewhere";
  write(target, "keep");
  stdfs::create_symlink(target, dir / "linked.json.lock");
  stdfs::create_directory(dir / "folder.json.lock");
  auto linked = lock_state_file(dir / "linked.json");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "lock is a reparse point: " + (dir / "linked.json.lock").string());
  EXPECT_EQ(slurp(target), "keep");
  auto folder = lock_state_file(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "lock is not a regular file: " + (dir / "folder.json.lock").string());
  auto root = lock_state_file("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "state has no filename: /");
  // A failed attempt gives its claim back: the same path can be locked once the folder is gone.
  stdfs::remove(dir / "folder.json.lock");
  EXPECT_TRUE(lock_state_file(dir / "folder.json"));
}

TEST(PluginLockFile, ThreadsOfOneProcessTakeTurns) {
  TempDir dir;
  const auto state = dir / "plugins.json";
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto lock = lock_state_file(state);
        ASSERT_TRUE(lock) << lock.error();
        const int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::yield();
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // The lock file stays: it is never removed.
  EXPECT_TRUE(stdfs::exists(dir / "plugins.json.lock"));
}

// A lock file replaced while our locker waits: the lock taken on the old file excludes nobody, so
// the locker must take it again on the file now at the path.
TEST(PluginLockFile, ALockFileReplacedWhileWaitingIsLockedAgain) {
  TempDir dir;
  const auto state = dir / "plugins.json";
  const auto lock_path = dir / "plugins.json.lock";
  write(lock_path, "");
  // A holder in another process: flock(1) keeps the lock until its release file appears.
  auto hold = [&](const std::string& name) {
    const std::string script = "touch '" + (dir / (name + ".held")).string() + "'; while [ ! -e '" +
                               (dir / (name + ".release")).string() + "' ]; do sleep 0.02; done";
    platform::SpawnOptions o;
    o.argv = {"flock", lock_path.string(), "sh", "-c", script};
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << child.error().text();
    quilm::testing::wait_until([&] { return stdfs::exists(dir / (name + ".held")); });
    return std::move(*child);
  };
  platform::Child second = hold("second");

  std::atomic<bool> third_alive_when_locked{false};
  std::atomic<bool> locked{false};
  std::atomic<bool> third_started{false};
  std::thread ours([&] {
    auto lock = lock_state_file(state);
    ASSERT_TRUE(lock) << lock.error();
    while (!third_started) std::this_thread::yield();
    third_alive_when_locked = !stdfs::exists(dir / "third.done");
    locked = true;
  });
  // Our locker waits on the old file (the kernel lists it as a waiter on that inode); a fresh file
  // is renamed over the path and a third locker takes the lock on it.
  struct stat old_file {};
  ASSERT_EQ(::stat(lock_path.c_str(), &old_file), 0);
  auto waiting_on_old = [&] {
    std::ifstream locks("/proc/locks");
    const std::string ino = ":" + std::to_string(old_file.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(ino) != std::string::npos) return true;
    return false;
  };
  quilm::testing::wait_until(waiting_on_old);
  ASSERT_TRUE(waiting_on_old());
  write(dir / "fresh.lock", "");
  stdfs::rename(dir / "fresh.lock", lock_path);
  platform::SpawnOptions o;
  o.argv = {"sh", "-c",
            "flock '" + lock_path.string() + "' sh -c \"touch '" + (dir / "third.held").string() +
                "'; while [ ! -e '" + (dir / "third.release").string() + "' ]; do sleep 0.02; done; touch '" +
                (dir / "third.done").string() + "'\""};
  auto third = platform::spawn(o);
  ASSERT_TRUE(third) << third.error().text();
  quilm::testing::wait_until([&] { return stdfs::exists(dir / "third.held"); });
  third_started = true;
  // The second process lets go: with the old file locked again our locker would get in now.
  write(dir / "second.release", "");
  (void)second.wait();
  // What this checks is that our locker does NOT get in while the third holds the lock, and an
  // absence has no event to wait for: this window is where a locker on the old inode would enter.
  // A faulty locker may slip past a short window on a slow machine (the test then passes), never
  // the other way round, so the window cannot make a sound locker fail.
  for (int i = 0; i < 20 && !locked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  write(dir / "third.release", "");
  (void)third->wait();
  ours.join();
  EXPECT_FALSE(third_alive_when_locked.load()) << "our locker got in while the third held the lock";
}

}  // namespace
}  // namespace quilm::plugins

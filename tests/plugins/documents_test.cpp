// A plugin's documents on real files: the relative-path rules, containment against links, versions
// and conflicts, the backup, listing, the documents lock shared with another process, concurrent
// writers, and a writer killed at random points.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "plugin_fixture.h"
#include "plugins/fsutil.h"
#include "plugins/storage.h"
#include "support/child.h"
#include "support/wait.h"

namespace quilm::plugins::storage {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::wait_until;
using quilm::testing::write;

// Installs one plugin with plugin.storage and wraps the storage calls that take an explicit
// registry and roots. The usual path through the tests is put, get for the version, then put again
// with that version.
class Documents : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    install("docs", {"plugin.storage"});
  }
  stdfs::path folder() { return paths::app_home() / "plugin-data" / "docs"; }
  // There are three outcomes: an error, a write, or a conflict. A conflict is a successful result
  // whose written flag is false, so checking the result alone does not show that the text was
  // stored.
  Result<WriteResult> put(std::string_view rel, std::string_view content,
                          std::optional<std::string> expected = std::nullopt) {
    return write_text_atomic(registry_path(), *storage_roots(), "docs", rel, content, expected);
  }
  // The outer result carries errors, the inner optional is empty when the document does not exist.
  Result<std::optional<StoredText>> get(std::string_view rel) {
    return read_text(registry_path(), *storage_roots(), "docs", rel);
  }
  Result<std::vector<std::string>> list(std::optional<std::string> prefix = std::nullopt) {
    return list_documents(registry_path(), *storage_roots(), "docs", prefix);
  }
};

// Takes the digest from the system's own tool, so the versions are checked against something other
// than the code under test. The path stands in single quotes and so must not contain one. If the
// tool fails the result is empty, which matches no version.
std::string sha256sum(const stdfs::path& file) {
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out;
  // The tool prints the digest first and the file name after it. The first 64 characters are the
  // SHA-256 in hex.
  if (p && std::fgets(buf, sizeof buf, p)) out = std::string(buf).substr(0, 64);
  if (p) ::pclose(p);
  return out;
}

TEST(DocumentPaths, RelativePathRules) {
  // These come close to reserved names without being one: a longer word such as "conx" or "con-1",
  // COM and LPT without a digit, and com0, since the reserved numbers start at 1.
  for (std::string ok :
       {"notes/con-1.md", "com0.txt", "COM", "a/b/c.txt", ".hidden", "LPT", "comx.txt", "conx"})
    EXPECT_TRUE(validate_relative_path(ok)) << ok;
  // The reserved names match in any letter case and with any extension, so "NUL.tar.gz" is
  // refused, and so is "com1x", where more text follows the digit. A trailing dot or space is
  // refused in a folder name too, as "dir./x" shows. The explicit length 3 keeps the null byte
  // inside the string.
  const std::string refused[] = {"",        "/a",     "a/",       "a//b",      "..",
                                 ".",       "a/../b", "a\\b",     "a:b",       std::string("a\0b", 3),
                                 "con.txt", "Aux",    "lpt1.log", "COM9",      "com1x",
                                 "a.",      "a ",     "dir./x",   "NUL.tar.gz"};
  for (const auto& bad : refused) {
    auto r = validate_relative_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "unsafe relative path: " + fsutil::quoted(bad));
  }
  // The name is quoted with escapes, so one backslash in the path appears as two in the message.
  EXPECT_EQ(validate_relative_path("a\\b").error(), R"(unsafe relative path: "a\\b")");
}

TEST(DocumentPaths, ContainmentAgainstLinks) {
  quilm::testing::TempDir tmp;
  const auto base = tmp / "base";
  const auto outside = tmp / "outside";
  stdfs::create_directories(base / "real");
  stdfs::create_directories(outside);
  // One link leads out of the base, the other stays inside it. Both have to be refused, with the
  // link named in the error.
  stdfs::create_symlink(outside, base / "out");
  stdfs::create_symlink(base / "real", base / "in");

  EXPECT_TRUE(ensure_inside_storage(base, base / "real" / "x.md"));
  EXPECT_TRUE(ensure_inside_storage(base, base / "missing" / "deeper" / "x.md")) << "a missing tail passes";
  EXPECT_EQ(ensure_inside_storage(base, base / "out" / "x.md").error(),
            "path crosses a reparse point: " + (base / "out").string());
  EXPECT_EQ(ensure_inside_storage(base, base / "in" / "x.md").error(),
            "path crosses a reparse point: " + (base / "in").string())
      << "a link is refused even when it points inside";
  // No link is involved here. The path simply does not lie below the base, which has its own text.
  EXPECT_EQ(ensure_inside_storage(base, outside / "x.md").error(),
            "path escapes plugin storage: " + (outside / "x.md").string());
  // A base reached through a link is refused where the link is.
  EXPECT_EQ(ensure_inside_storage(base / "in", base / "in" / "x").error(),
            "path crosses a reparse point: " + (base / "in").string());
  // A missing tail is accepted, but the base itself has to exist because it is resolved first. The
  // system's message follows the prefix, so only the start is compared.
  auto missing = ensure_inside_storage(tmp / "nobase", tmp / "nobase");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("canonicalize " + (tmp / "nobase").string() + ": "))
      << missing.error();
  // The base counts as inside itself.
  EXPECT_TRUE(ensure_inside_storage(base, base));
}

TEST_F(Documents, WriteReadVersionsConflictsAndBackup) {
  auto first = put("notes/today.md", "one");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->written);
  const auto doc = folder() / "notes" / "today.md";
  // The version is the lower-case SHA-256 of the file's bytes, so it can be worked out from the
  // file alone.
  EXPECT_EQ(first->version, sha256sum(doc));
  EXPECT_EQ(to_json(*first), Json({{"status", "written"}, {"version", sha256sum(doc)}}));

  // Without a version, only a new document is written.
  auto again = put("notes/today.md", "two");
  // The refused write is not an error. It returns the current version, which a caller needs to try
  // again, and leaves the text alone.
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->written);
  EXPECT_EQ(to_json(*again), Json({{"status", "conflict"}, {"currentVersion", *first->version}}));
  EXPECT_EQ(slurp(doc), "one");
  // A version for a document that does not exist conflicts with null.
  auto ghost = put("notes/ghost.md", "x", *first->version);
  ASSERT_TRUE(ghost);
  EXPECT_EQ(to_json(*ghost), Json({{"status", "conflict"}, {"currentVersion", nullptr}}));
  EXPECT_FALSE(stdfs::exists(folder() / "notes" / "ghost.md"));
  // The version compare is exact: an upper-case digest is another version.
  std::string upper = *first->version;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(put("notes/today.md", "two", upper)->written);

  auto read = get("notes/today.md");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->content, "one");
  // The version that came with the read is the one the write expects, so the write goes through if
  // nobody changed the document in between.
  auto second = put("notes/today.md", "two", (*read)->version);
  ASSERT_TRUE(second && second->written);
  EXPECT_EQ(slurp(doc), "two");
  // The backup holds the text that was just replaced. The next write replaces it in turn, so one
  // earlier state is kept: after "three" it holds "two" and "one" is gone.
  EXPECT_EQ(slurp(folder() / "notes" / "today.md.bak"), "one");
  auto third = put("notes/today.md", "three", second->version);
  ASSERT_TRUE(third && third->written);
  EXPECT_EQ(slurp(folder() / "notes" / "today.md.bak"), "two");

  // A document that does not exist is an empty answer and not an error, also when its folder is
  // missing.
  auto none = get("notes/none.md");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*get("elsewhere/none.md"));

  // The byte 0xff cannot occur in UTF-8. The file is written directly, past the storage code, as
  // another program might do it.
  write(folder() / "bad.txt", "ok\xff");
  auto bad = get("bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with((folder() / "bad.txt").string() + " is not UTF-8: ")) << bad.error();
}

// Writes through a link inside the plugin's folder, or onto one, are refused with the name of the
// link and write nothing outside; a file where a folder should be is refused; plain new folders on
// the way are made.
TEST_F(Documents, WritesNeverGoThroughALinkBelowTheFolder) {
  // The plugin's folder appears with the first write, and it has to be there before links can be
  // placed in it.
  ASSERT_TRUE(put("seed.md", "s"));
  const auto outside = paths::home_dir() / "outside";
  write(outside / "target.md", "theirs");
  stdfs::create_directory_symlink(outside, folder() / "linked");
  stdfs::create_symlink(outside / "target.md", folder() / "doc-link.md");
  stdfs::create_directories(folder() / "deep");
  stdfs::create_directory_symlink(outside, folder() / "deep" / "inner");
  write(folder() / "plain-file", "f");
  struct Case {
    const char* rel;
    std::string error_start;  // empty: written
  };
  // The error names the link and not the document, also when the link is the second step, as in
  // "deep/inner". The target of "linked/target.md" exists, so this would be an overwrite outside
  // the folder. "plain-file/x.md" fails when the folder is to be made, since a file has that name.
  const Case cases[] = {
      {"linked/new.md", "path crosses a reparse point: " + (folder() / "linked").string()},
      {"linked/target.md", "path crosses a reparse point: " + (folder() / "linked").string()},
      {"doc-link.md", "path crosses a reparse point: " + (folder() / "doc-link.md").string()},
      {"deep/inner/x.md", "path crosses a reparse point: " + (folder() / "deep" / "inner").string()},
      {"plain-file/x.md", "mkdir " + (folder() / "plain-file").string()},
      {"a/b/c/new.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto w = put(c.rel, "ours");
    if (c.error_start.empty()) {
      // The error text may be read only from a failed result, so a successful one that was not
      // written prints nothing.
      ASSERT_TRUE(w && w->written) << (w ? "" : w.error());
      EXPECT_EQ(slurp(folder() / c.rel), "ours");
      continue;
    }
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with(c.error_start)) << w.error();
  }
  EXPECT_EQ(slurp(outside / "target.md"), "theirs");
  // One entry means target.md alone: the refused writes left no new document and no temporary file
  // outside.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
}

TEST_F(Documents, RemoveAndList) {
  ASSERT_TRUE(put("a/x.md", "x")->written);
  ASSERT_TRUE(put("a/sub/y.md", "y")->written);
  auto x = get("a/x.md");
  // The second write is what creates x.md.bak, which the listings below expect to see.
  ASSERT_TRUE(put("a/x.md", "x2", (*x)->version)->written);
  // Both names end in .tmp and neither may be listed, whether it looks like an unfinished write or
  // like a file somebody made.
  write(folder() / "a" / ".x.md.0000.tmp", "left over");
  write(folder() / "a" / "notes.tmp", "skipped");
  ASSERT_TRUE(put("b.md", "b")->written);

  auto listed = list(std::string("a"));
  ASSERT_TRUE(listed) << listed.error();
  // Names are relative to the plugin's folder, not to the prefix, and come in sorted order:
  // "a/sub" stands before "a/x.md" because s sorts before x. Backups are listed like documents.
  EXPECT_EQ(*listed, (std::vector<std::string>{"a/sub/y.md", "a/x.md", "a/x.md.bak"}));
  EXPECT_EQ(*list(), (std::vector<std::string>{"a/sub/y.md", "a/x.md", "a/x.md.bak", "b.md"}));
  EXPECT_EQ(*list(std::string("")), *list());
  // A prefix that does not exist gives an empty list, while one that breaks the path rules gives
  // an error.
  EXPECT_TRUE(list(std::string("nothing/here"))->empty());
  EXPECT_EQ(list(std::string("../x")).error(), R"(unsafe relative path: "../x")");

  // This version is well formed but not the current one, so the removal is refused and the
  // document stays.
  auto stale = remove_document(registry_path(), *storage_roots(), "docs", "a/x.md", std::string(64, '0'));
  ASSERT_TRUE(stale);
  EXPECT_EQ(to_json(*stale), Json({{"status", "conflict"}, {"currentVersion", (*get("a/x.md"))->version}}));
  EXPECT_TRUE(stdfs::exists(folder() / "a" / "x.md"));

  // No version means the opposite of what it means for a write: the document is removed whatever
  // it holds. Its backup goes with it.
  auto removed = remove_document(registry_path(), *storage_roots(), "docs", "a/x.md", std::nullopt);
  ASSERT_TRUE(removed && removed->removed);
  EXPECT_FALSE(stdfs::exists(folder() / "a" / "x.md"));
  EXPECT_FALSE(stdfs::exists(folder() / "a" / "x.md.bak"));
  // Removing a document that never existed reports "removed", so a repeated removal does no harm.
  auto missing = remove_document(registry_path(), *storage_roots(), "docs", "never/was.md", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(to_json(*missing), Json({{"status", "removed"}}));

  // A folder linked out of the storage is refused by every operation.
  quilm::testing::TempDir outside;
  write(outside / "secret.md", "s");
  stdfs::create_symlink(outside.path(), folder() / "link");
  const auto crosses = "path crosses a reparse point: " + (folder() / "link").string();
  EXPECT_EQ(get("link/secret.md").error(), crosses);
  EXPECT_EQ(put("link/new.md", "n").error(), crosses);
  EXPECT_EQ(list(std::string("link")).error(), crosses);
  // The link is not skipped: a single one below the folder makes the whole listing fail, even
  // without a prefix.
  EXPECT_EQ(list().error(), crosses);
  EXPECT_FALSE(stdfs::exists(outside / "new.md"));
}

TEST_F(Documents, GateAndLocation) {
  // These calls take just the plugin id and find the registry and the folders themselves, unlike
  // the fixture's helpers.
  auto loc = plugin_document_storage_get_location("docs");
  ASSERT_TRUE(loc) << loc.error();
  EXPECT_EQ(loc->kind, "data");
  EXPECT_EQ(loc->display_path, folder().string());
  EXPECT_FALSE(loc->writable) << "no folder yet";
  EXPECT_FALSE(stdfs::exists(folder())) << "the query creates nothing";
  ASSERT_TRUE(put("a.md", "a")->written);
  loc = plugin_document_storage_get_location("docs");
  EXPECT_TRUE(loc->writable);
  // The single entry is a.md. Asking whether the folder is writable leaves no file of its own
  // behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(folder()), stdfs::directory_iterator()), 1)
      << "the probe is gone";

  // "storage" is a different permission and does not open the documents.
  install("plain", {"storage"});
  EXPECT_EQ(plugin_document_storage_get_location("plain").error(),
            "plain: missing plugin.storage permission");
  EXPECT_EQ(plugin_document_storage_read_text("nobody", "a.md").error(), "nobody: plugin is not installed");
  ASSERT_TRUE(plugins::plugin_quarantine("docs", "misbehaved"));
  EXPECT_EQ(plugin_document_storage_write_text_atomic("docs", "a.md", "x", std::nullopt).error(),
            "docs: plugin is quarantined");
  // The plugin was quarantined a step earlier, yet once it is disabled the answer names the
  // disabled state.
  ASSERT_TRUE(plugins::plugin_set_enabled("docs", false));
  EXPECT_EQ(plugin_document_storage_list("docs", std::nullopt).error(), "docs: plugin is disabled");
}

// A home folder that is itself a link is the user's own setup: documents below it work.
TEST(DocumentHome, ALocationBelowALinkedHomeWorks) {
  quilm::testing::TempDir tmp;
  stdfs::create_directories(tmp / "real-home");
  // The link stands above the storage folder. The containment tests refuse links at the base or
  // below it, so this case needs its own check.
  stdfs::create_symlink(tmp / "real-home", tmp / "home");
  env::set("HOME", (tmp / "home").string());
  // The new HOME has to be set before the paths are reset, and both before the install, so that
  // registry, package and documents end up below the link.
  paths::reset_for_tests();
  Json manifest = {{"id", "docs"},
                   {"name", "N"},
                   {"version", "1.0.0"},
                   {"tier", "declarative"},
                   {"permissions", {"plugin.storage"}}};
  write(tmp / "pkg" / "manifest.json", manifest.dump());
  ASSERT_TRUE(plugins::plugin_install_from_path((tmp / "pkg").string(), nullptr));
  auto w = plugin_document_storage_write_text_atomic("docs", "n.md", "hi", std::nullopt);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)["status"], "written");
  auto r = plugin_document_storage_read_text("docs", "n.md");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->content, "hi");
  EXPECT_EQ(*plugin_document_storage_list("docs", std::nullopt), std::vector<std::string>{"n.md"});
  // Puts the environment and the paths back, since the temporary home goes away with this test.
  env::reset_overlay_for_tests();
  paths::reset_for_tests();
}

TEST_F(Documents, AnotherProcessHoldingTheLockDelaysOurWrite) {
  ASSERT_TRUE(put("seed.md", "s")->written);  // makes the lock file
  // The lock file stands beside the plugin's folder and not in it, so it never shows up among the
  // documents.
  const auto lock = paths::app_home() / "plugin-data" / ".docs.documents.lock";
  ASSERT_TRUE(stdfs::exists(lock));
  // The other process opens the existing lock file, takes an exclusive flock, reports it and then
  // waits for a line on its input. It keeps the lock until that line comes.
  quilm::testing::PipedChild holder(
      {"/usr/bin/python3", "-c",
       "import fcntl,sys\nf=open(sys.argv[1],'r+')\nfcntl.flock(f,fcntl.LOCK_EX)\nprint('held',flush=True)\n"
       "sys.stdin.readline()\n",
       lock.string()},
      {{"PATH", env::get("PATH").value_or("/usr/bin:/bin")}});
  // Waiting for this word makes sure the lock is held before our writer starts. Without it the
  // write could win the race and the test would prove nothing.
  ASSERT_EQ(holder.read_line(), "held");
  std::atomic<bool> done{false};
  // The write blocks on the lock, so it runs on its own thread while this one looks on.
  std::thread writer([&] {
    auto r = put("late.md", "late");
    EXPECT_TRUE(r && r->written);
    done = true;
  });
  // Our write is queued behind the other process's lock (a blocked flock shows as "->" in
  // /proc/locks) and has not written.
  EXPECT_TRUE(wait_until([] { return slurp("/proc/locks").find("->") != std::string::npos; }));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(stdfs::exists(folder() / "late.md"));
  // This lets the holder's readline return. The process then ends, the lock goes with it, and the
  // queued write can finish.
  holder.send("");
  writer.join();
  EXPECT_EQ(slurp(folder() / "late.md"), "late");
}

TEST_F(Documents, OfEightWritersWithOneVersionExactlyOneWrites) {
  ASSERT_TRUE(put("shared.md", "base")->written);
  // All eight writers expect this same version. The first to get the lock changes the text and
  // with it the version, so the other seven no longer match.
  const auto version = (*get("shared.md"))->version;
  std::atomic<int> written{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = put("shared.md", "writer " + std::to_string(i), version);
      // An error would raise neither counter, so 1 and 7 also show that none of the eight calls
      // failed.
      if (r && r->written) ++written;
      if (r && !r->written) ++conflicts;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
  // The backup still holds the starting text. A second write would have put one writer's text
  // there.
  EXPECT_EQ(slurp(folder() / "shared.md.bak"), "base");
}

TEST_F(Documents, AWriterKilledAtAnyPointLeavesAWholeDocument) {
  // Both texts have the same length and share no character, so a cut or mixed file equals neither
  // of them.
  const std::string a(4096, 'a'), b(4096, 'b');
  ASSERT_TRUE(put("doc.md", a)->written);
  const auto doc = folder() / "doc.md";
  for (int round = 0; round < 20; ++round) {
    // A separate process is needed because the writer is to die without any cleanup, which a
    // thread could not do.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child writes until it is killed, first b and then a in turn, and so never returns into
      // the test framework. It reads the current version before each write, because the write
      // would otherwise end in a conflict.
      for (unsigned i = 0;; ++i) {
        auto cur = current_version(doc);
        if (cur && *cur)
          (void)write_text_atomic(registry_path(), *storage_roots(), "docs", "doc.md", (i % 2) ? a : b,
                                  **cur);
      }
    }
    // Let it write a few times, then kill it wherever it is.
    const auto before = slurp(folder() / "doc.md.bak");
    (void)wait_until([&] { return slurp(folder() / "doc.md.bak") != before; });
    ::kill(pid, SIGKILL);
    // Once the child has been waited for, it can no longer write and the kernel has dropped its
    // lock, so the document is at rest when it is read and the next round can start.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A kill before the new text is in place leaves the old one, a later kill leaves the new one.
    // Either is fine, so the check accepts both.
    const auto content = slurp(doc);
    ASSERT_TRUE(content == a || content == b)
        << "round " << round << ": document holds " << content.size() << " bytes";
  }
}

}  // namespace
}  // namespace quilm::plugins::storage

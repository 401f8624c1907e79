/*
 * Exercises the file operations on real folders: create, write, rename, duplicate, paste and
 * trash. Tests compare exact error texts and then look at the disk, since a refused or failed
 * operation must leave the old content in place and no staging entry behind. Listing a whole
 * folder with names_in is how such leftovers are caught. Two tests depend on the machine and skip
 * themselves where a mount or folder is not available.
 */
#include "workspace/file_ops.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "workspace_fixture.h"

namespace quilm::files {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::mode_of;
using quilm::testing::slurp;
using quilm::testing::write;
using Fixture = testing::WorkspaceTest;

// The names in a folder, staging entries included.
std::set<std::string> names_in(const stdfs::path& dir) {
  // directory_iterator also returns names that start with a dot, so hidden leftovers show up; the
  // set makes the comparison independent of the order on disk.
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Candidate 0 adds " copy" and candidate n adds " copy n". For a file the suffix goes before the
// last extension, so a.tar.gz gives "a.tar copy.gz", and the leading dot of .env does not start an
// extension. A folder loses its extension: my.lib gives "my copy".
TEST(CopyNames, CandidatesByKindAndExtension) {
  struct Case {
    const char* name;
    bool is_dir;
    int n;
    const char* want;
  };
  const Case cases[] = {
      {"notes.txt", false, 0, "notes copy.txt"},
      {"notes.txt", false, 1, "notes copy 1.txt"},
      {"notes.txt", false, 999, "notes copy 999.txt"},
      {"my.lib", true, 0, "my copy"},
      {"src", true, 2, "src copy 2"},
      {".env", false, 0, ".env copy"},
      {"a.tar.gz", false, 0, "a.tar copy.gz"},
      {"Makefile", false, 3, "Makefile copy 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(*duplicate_name(stdfs::path("/w") / c.name, c.is_dir, c.n), c.want) << c.name;
  // Both names are refused for want of a usable file name: the byte 0xff is not valid UTF-8, and
  // "/" has no last component.
  EXPECT_EQ(duplicate_name("/w/bad\xff", false, 0).error(), "invalid source name /w/bad\xff");
  EXPECT_EQ(duplicate_name("/", true, 0).error(), "invalid source name /");
}

class FileChanges : public Fixture {};

TEST_F(FileChanges, CreateWriteAndRename) {
  ASSERT_TRUE(create_dir(*db_, (ws / "a" / "b").string()));
  ASSERT_TRUE(create_dir(*db_, (ws / "a" / "b").string()));  // an existing folder is fine
  ASSERT_TRUE(create_file(*db_, (ws / "a" / "new.txt").string()));
  EXPECT_EQ(stdfs::file_size(ws / "a" / "new.txt"), 0u);
  write(ws / "keep.txt", "kept");
  // Creating must fail on an existing file, not truncate it; the content check after it proves
  // that.
  EXPECT_EQ(create_file(*db_, (ws / "keep.txt").string()).error(),
            "create " + (ws / "keep.txt").string() + ": File exists (os error 17)");
  EXPECT_EQ(slurp(ws / "keep.txt"), "kept");

  // Writing keeps the mode and leaves no temporary file; a missing folder is not created.
  write(ws / "w.txt", "old");
  ::chmod((ws / "w.txt").c_str(), 0640);
  ASSERT_TRUE(write_file(*db_, (ws / "w.txt").string(), "new text"));
  EXPECT_EQ(slurp(ws / "w.txt"), "new text");
  EXPECT_EQ(mode_of(ws / "w.txt"), 0640u);
  EXPECT_EQ(write_file(*db_, (ws / "nope" / "x.txt").string(), "x").error(),
            "write " + (ws / "nope" / "x.txt").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(ws / "nope"));
  // A file with a second name keeps both names on the same content.
  ASSERT_EQ(::link((ws / "w.txt").c_str(), (ws / "w2.txt").c_str()), 0);
  // Written through one name and read through the other. Renaming a new file over w2.txt would
  // split the pair and leave "new text" in w.txt.
  ASSERT_TRUE(write_file(*db_, (ws / "w2.txt").string(), "shared"));
  EXPECT_EQ(slurp(ws / "w.txt"), "shared");
  // The full listing covers the writes above, the failed one included: a leftover temporary file
  // would appear as an extra name.
  std::set<std::string> want = {"a", "keep.txt", "w.txt", "w2.txt"};
  EXPECT_EQ(names_in(ws), want);

  // Renaming out of the workspaces is refused before anything moves; inside, it replaces.
  EXPECT_EQ(rename_item(*db_, (ws / "keep.txt").string(), (outside / "k.txt").string()).error(),
            outside_text(outside / "k.txt"));
  EXPECT_TRUE(stdfs::exists(ws / "keep.txt"));
  ASSERT_TRUE(rename_item(*db_, (ws / "keep.txt").string(), (ws / "w.txt").string()));
  EXPECT_EQ(slurp(ws / "w.txt"), "kept");
  EXPECT_EQ(rename_item(*db_, (ws / "gone").string(), (ws / "x").string()).error(),
            "rename " + (ws / "gone").string() + " -> " + (ws / "x").string() +
                ": No such file or directory (os error 2)");

  // Through a link that leads out, nothing is created or written.
  stdfs::create_directory_symlink(outside, ws / "out");
  // The path reads as if it were inside the workspace, so only resolving the link shows that it
  // leaves. The error names the path as it was given.
  EXPECT_EQ(create_file(*db_, (ws / "out" / "planted").string()).error(),
            outside_text(ws / "out" / "planted"));
  EXPECT_EQ(write_file(*db_, (ws / "out" / "planted").string(), "x").error(),
            outside_text(ws / "out" / "planted"));
  EXPECT_EQ(create_dir(*db_, (ws / "out" / "d").string()).error(), outside_text(ws / "out" / "d"));
  EXPECT_TRUE(stdfs::is_empty(outside));
}

TEST_F(FileChanges, DuplicateAndPasteNames) {
  write(ws / "notes.txt", "n");
  write(ws / "notes copy.txt", "older copy");
  ::chmod((ws / "notes.txt").c_str(), 0640);
  // Candidate 0, "notes copy.txt", is taken, so the copy gets candidate 1 and the older copy is
  // left alone.
  auto dup = duplicate_item(*db_, (ws / "notes.txt").string());
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ(Json(*dup).dump(), R"({"path":")" + (ws / "notes copy 1.txt").string() + R"(","isDir":false})");
  EXPECT_EQ(slurp(ws / "notes copy 1.txt"), "n");
  EXPECT_EQ(mode_of(ws / "notes copy 1.txt"), 0640u);
  EXPECT_EQ(slurp(ws / "notes copy.txt"), "older copy");

  write(ws / "my.lib" / "inner" / "f.c", "c");
  auto lib = duplicate_item(*db_, (ws / "my.lib").string());
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ(lib->path, (ws / "my copy").string());
  EXPECT_TRUE(lib->is_dir);
  EXPECT_EQ(slurp(ws / "my copy" / "inner" / "f.c"), "c");

  write(ws / "src" / "a.txt", "a");
  stdfs::create_directories(ws / "src" / "sub");
  stdfs::create_directories(ws / "dst");
  // A paste tries the source's own name first and turns to the copy names only when that is taken,
  // as the second paste shows.
  EXPECT_EQ(paste_item(*db_, (ws / "src" / "a.txt").string(), (ws / "dst").string())->path,
            (ws / "dst" / "a.txt").string());
  EXPECT_EQ(paste_item(*db_, (ws / "src" / "a.txt").string(), (ws / "dst").string())->path,
            (ws / "dst" / "a copy.txt").string());
  // Copying a folder to somewhere below itself would make the copy part of its own source.
  EXPECT_EQ(paste_item(*db_, (ws / "src").string(), (ws / "src" / "sub").string()).error(),
            "cannot paste a folder into itself or its descendant");
  EXPECT_EQ(paste_item(*db_, (ws / "src").string(), (ws / "src").string()).error(),
            "cannot paste a folder into itself or its descendant");
  // Pasting into the source's parent is allowed, since that is not inside the source; the name
  // "src" is taken there, so it becomes "src copy".
  EXPECT_EQ(paste_item(*db_, (ws / "src").string(), ws.string())->path, (ws / "src copy").string());
  EXPECT_EQ(paste_item(*db_, (ws / "src").string(), (ws / "notes.txt").string()).error(),
            (ws / "notes.txt").string() + " is not a directory");
  EXPECT_EQ(paste_item(*db_, (outside).string(), ws.string()).error(), outside_text(outside));

  // Every candidate name taken.
  stdfs::create_directories(ws / "full");
  write(ws / "full" / "f.txt", "");
  // Takes candidates 0 to kCopyNameCandidates - 1, using the same function that names the copies,
  // so the test follows a change of the limit.
  for (int n = 0; n < kCopyNameCandidates; ++n)
    write(ws / "full" / *duplicate_name(ws / "full" / "f.txt", false, n), "");
  EXPECT_EQ(duplicate_item(*db_, (ws / "full" / "f.txt").string()).error(), "too many copies exist");
}

TEST_F(FileChanges, LinksAndSpecialFilesAreNeverCopiedAndLeaveNoStaging) {
  write(outside / "secret", "s");
  write(ws / "tree" / "a.txt", "a");
  stdfs::create_symlink(outside / "secret", ws / "tree" / "link");
  stdfs::create_directories(ws / "target");
  // The tree also holds a plain file that could be copied before the link is met, so the empty
  // target shows that a partial copy does not stay.
  EXPECT_EQ(paste_item(*db_, (ws / "tree").string(), (ws / "target").string()).error(),
            "cannot copy symlink " + (ws / "tree" / "link").string());
  EXPECT_TRUE(stdfs::is_empty(ws / "target"));
  stdfs::remove(ws / "tree" / "link");

  // A FIFO opened for reading normally blocks until a writer comes, so a copy that opened it first
  // would hang here.
  ASSERT_EQ(::mkfifo((ws / "tree" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(paste_item(*db_, (ws / "tree").string(), (ws / "target").string()).error(),
            "cannot copy special file " + (ws / "tree" / "fifo").string());
  EXPECT_EQ(duplicate_item(*db_, (ws / "tree" / "fifo").string()).error(),
            "cannot copy special file " + (ws / "tree" / "fifo").string());
  EXPECT_TRUE(stdfs::is_empty(ws / "target"));
  // Duplicating works in the source's own folder, so leftovers from that failure would be in
  // "tree", not in "target".
  EXPECT_EQ(names_in(ws / "tree"), (std::set<std::string>{"a.txt", "fifo"}));
}

// Two pastes race for the same name. "a.txt" is taken, so both may settle on "a copy.txt". Either
// the later one sees it and moves on to another name, or it loses at the final rename and reports
// that the file exists. Both results are accepted; overwriting is not. The rounds give the threads
// many chances to interleave differently.
TEST_F(FileChanges, ConcurrentPastesNeverOverwrite) {
  write(ws / "src" / "a.txt", "source");
  for (int round = 0; round < 100; ++round) {
    const stdfs::path target = ws / ("t" + std::to_string(round));
    stdfs::create_directories(target);
    write(target / "a.txt", "theirs");
    Result<FileOpResult> r1, r2;
    std::thread t1([&] { r1 = paste_item(*db_, (ws / "src" / "a.txt").string(), target.string()); });
    std::thread t2([&] { r2 = paste_item(*db_, (ws / "src" / "a.txt").string(), target.string()); });
    // Both threads must be joined before the results are read, as each writes its own without a
    // lock.
    t1.join();
    t2.join();
    SCOPED_TRACE(round);
    EXPECT_EQ(slurp(target / "a.txt"), "theirs");
    std::set<std::string> made;
    for (auto* r : {&r1, &r2}) {
      if (*r) {
        EXPECT_TRUE(made.insert((*r)->path).second) << "two pastes answered one path";
        EXPECT_EQ(slurp((*r)->path), "source");
      } else {
        EXPECT_EQ(r->error(), "rename " + (target / "a copy.txt").string() + ": File exists (os error 17)");
      }
    }
    // One entry is "theirs" and the rest are the successful pastes: three in all when both
    // succeed, two when one loses.
    EXPECT_EQ(names_in(target).size(), 1 + made.size());  // no staging entry left
  }
}

TEST_F(FileChanges, AWriteThatFailsHalfWayKeepsTheOldFile) {
  // A small file system of our own, in a mount namespace of this test process only.
  const stdfs::path small = ws / "small";
  stdfs::create_directories(small);
  // Needs the right to mount, hence the skip. Making every mount private first keeps the tmpfs
  // from spreading to the namespace the process came from.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // The mount holds 64 KiB, 65536 bytes: the old 20000 bytes fit, while the new 100000 would not
  // fit even if it were empty, so the write must run out of space.
  const std::string old(20000, 'o');
  write(small / "f.txt", old);
  ::chmod((small / "f.txt").c_str(), 0640);
  auto r = write_file(*db_, (small / "f.txt").string(), std::string(100000, 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + (small / "f.txt").string() + ": No space left on device (os error 28)");
  // Truncating the file in place would already have lost this content by the time the space ran
  // out.
  EXPECT_EQ(slurp(small / "f.txt"), old);
  EXPECT_EQ(mode_of(small / "f.txt"), 0640u);
  EXPECT_EQ(names_in(small), (std::set<std::string>{"f.txt"}));
  ::umount(small.c_str());
}

TEST_F(FileChanges, TrashKeepsTheEntryWhenTheDesktopCannotTrashIt) {
  // GIO reads the data folder from the process environment once; this test runs in its own process.
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ::setenv("HOME", base.c_str(), 1);
  write(ws / "old.txt", "o");
  ASSERT_TRUE(trash_item(*db_, (ws / "old.txt").string()));
  EXPECT_FALSE(stdfs::exists(ws / "old.txt"));
  EXPECT_EQ(slurp(base / "data" / "Trash" / "files" / "old.txt"), "o");
  EXPECT_TRUE(stdfs::exists(base / "data" / "Trash" / "info" / "old.txt.trashinfo"));

  // A system mount GIO does not trash on: the file stays.
  const stdfs::path shm = "/dev/shm/quilm-trash-" + std::to_string(::getpid());
  // By this point the first half has run, so a skip here leaves out only the failing case.
  if (!stdfs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  write(shm / "f.txt", "f");
  // With the folder granted, trash_item gets past the workspace check, and the error comes from
  // the trashing itself.
  ASSERT_TRUE(db_->insert_granted_root(shm.string()));
  auto r = trash_item(*db_, (shm / "f.txt").string());
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the rest of the text is not fixed by this test; it is
  // printed on a mismatch.
  EXPECT_TRUE(r.error().starts_with("trash " + (shm / "f.txt").string() + ": ")) << r.error();
  EXPECT_EQ(slurp(shm / "f.txt"), "f");
  stdfs::remove_all(shm);
}

}  // namespace
}  // namespace quilm::files

#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quilm::fs {
namespace {
namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

size_t entries(const stdfs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, ReplacesContentAndLeavesNoTemporary) {
  TempDir d;
  auto p = d / "settings.json";
  ASSERT_TRUE(write_file_atomic(p, "one"));
  ASSERT_TRUE(write_file_atomic(p, "two"));
  EXPECT_EQ(*read_file(p), "two");
  EXPECT_EQ(entries(d.path()), 1u);
}

TEST(WriteFileAtomic, FollowsSymlinkAndKeepsIt) {
  TempDir d;
  stdfs::create_directory(d / "real");
  auto target = d / "real" / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  stdfs::create_symlink("real/config.json", d / "link.json");
  ASSERT_TRUE(write_file_atomic(d / "link.json", "new"));
  EXPECT_TRUE(stdfs::is_symlink(d / "link.json"));
  EXPECT_EQ(*read_file(target), "new");
  // A dangling link is written through to where it points.
  stdfs::create_symlink("real/missing.json", d / "dangling.json");
  ASSERT_TRUE(write_file_atomic(d / "dangling.json", "x"));
  EXPECT_EQ(*read_file(d / "real" / "missing.json"), "x");
}

TEST(WriteFileAtomic, ModesSecretAndKept) {
  TempDir d;
  auto secret = d / "credentials.json";
  ASSERT_TRUE(write_file_atomic(secret, "k", {.mode = 0600}));
  EXPECT_EQ(mode_of(secret), 0600u);
  // Replacing without a mode keeps the existing file's mode.
  ASSERT_TRUE(write_file_atomic(secret, "k2"));
  EXPECT_EQ(mode_of(secret), 0600u);
}

TEST(WriteFileAtomic, ErrorsNameThePathAndCleanUp) {
  TempDir d;
  auto r = write_file_atomic(d / "missing-dir" / "f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("write " + (d / "missing-dir").string() + "/.f.json.", 0), 0u) << r.error();
  // Rename over a non-empty directory fails; the temporary file is removed.
  stdfs::create_directories(d / "dir" / "child");
  r = write_file_atomic(d / "dir", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("rename " + (d / "dir").string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(entries(d.path()), 1u);
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeContent) {
  TempDir d;
  auto p = d / "state.json";
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(write_file_atomic(p, std::string(1000, char('a' + i))));
    });
  for (auto& t : ts) t.join();
  auto got = *read_file(p);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got, std::string(1000, got[0]));
  EXPECT_EQ(entries(d.path()), 1u);
}

TEST(Fs, OpenNoFollowRefusesLinksAndReadFileCaps) {
  TempDir d;
  ASSERT_TRUE(write_file_atomic(d / "a", "12345"));
  stdfs::create_symlink("a", d / "l");
  EXPECT_TRUE(open_nofollow(d / "a", O_RDONLY));
  EXPECT_FALSE(open_nofollow(d / "l", O_RDONLY));
  EXPECT_FALSE(read_file(d / "a", 4));
  EXPECT_EQ(*read_file(d / "a", 5), "12345");
}

TEST(Fs, ReadFileRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir d;
  const auto fifo = d / "pet.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens the FIFO: a blocking open would hang here.
  auto r = read_file(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fifo.string() + ": not a regular file");
  auto dev = read_file("/dev/zero", 16);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error(), "/dev/zero: not a regular file");
  auto dir = read_file(d.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), d.path().string() + ": " + errno_text(EISDIR));
  // A link to a regular file still reads.
  ASSERT_TRUE(write_file_atomic(d / "real", "x"));
  stdfs::create_symlink(d / "real", d / "link");
  EXPECT_EQ(read_file(d / "link").value_or(""), "x");
}

TEST(Fs, ContainmentIsComponentWise) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a/b/c"));
  EXPECT_TRUE(is_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a/b/../c"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
}

}  // namespace
}  // namespace quilm::fs

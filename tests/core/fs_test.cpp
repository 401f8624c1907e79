/*
 * Tests the file helpers against real files, links, FIFOs and sockets. Writes are judged by what
 * they leave behind: the content, the mode and the number of entries, which gives away a forgotten
 * temporary file. Opening, reading and copying are judged also by what they refuse and by the
 * error that comes with it. The Tree fixture puts links to an outside folder into a root, so that
 * tests can check that the outside kept its files. One test changes the umask and the private
 * root, which outlive the calls that set them, and has to put both back.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quilm::fs {
namespace {
namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// Follows links, so a link answers its target's mode. The mask drops the file type and keeps the
// permission bits; when stat fails, the zeroed struct makes the answer 0, which matches none of
// the modes expected here.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts direct children only, hidden names included, so a leftover temporary whose name starts
// with a dot raises the count.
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
  // `rfind(prefix, 0) == 0` means "starts with". The expected text shows that the temporary file
  // is made in the target's own folder, which the later rename needs, as it cannot cross file
  // systems.
  EXPECT_EQ(r.error().rfind("write " + (d / "missing-dir").string() + "/.f.json.", 0), 0u) << r.error();
  // Rename over a non-empty directory fails; the temporary file is removed.
  stdfs::create_directories(d / "dir" / "child");
  r = write_file_atomic(d / "dir", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("rename " + (d / "dir").string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(entries(d.path()), 1u);

  // The detailed form gives the same texts and the errno behind each, so callers never read it back
  // out of the text.
  struct Case {
    stdfs::path target;
    int error_number;
    PathError::Kind kind;
  };
  for (const Case& c : {Case{d / "missing-dir" / "f.json", ENOENT, PathError::Kind::not_found},
                        Case{d / "dir", EISDIR, PathError::Kind::other}}) {
    SCOPED_TRACE(c.target.string());
    auto detailed = write_file_atomic_detailed(c.target, "x");
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().error_number, c.error_number);
    EXPECT_EQ(detailed.error().kind, c.kind);
    EXPECT_EQ(cause_text(detailed.error()), errno_text(c.error_number));
    auto plain = write_file_atomic(c.target, "x");
    ASSERT_FALSE(plain);
    // Only the temporary name differs between two writes.
    const std::string& t = detailed.error().text;
    // Both texts are cut at `/.`, where the temporary name starts, because the rest of that name
    // varies. Where a text has no `/.`, find answers npos and the whole text is compared.
    EXPECT_EQ(t.substr(0, t.find("/.")), plain.error().substr(0, plain.error().find("/.")));
    EXPECT_TRUE(t.ends_with(": " + errno_text(c.error_number))) << t;
  }
  EXPECT_EQ(entries(d.path()), 1u);
}

// Each thread writes 1000 copies of its own letter, `a` to `h`, so a file mixed from two writers
// shows differing letters and a cut one a smaller size. The single entry at the end means that the
// 160 writes left no temporary behind either.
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
  // A cap below the size is an error, not a cut: 4 fails on these five bytes, while 5 reads them
  // whole.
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

// A bound Unix socket at `path`; the descriptor keeps it listening.
UniqueFd bound_socket(const stdfs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // On failure the descriptor closes with `fd` and the caller gets an empty one, which it has to
  // check for.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  ::listen(fd.get(), 1);
  return fd;
}

TEST(Fs, OpenPlacedRefusesEverythingButARegularFileWithoutBlockingOrReading) {
  TempDir d;
  ASSERT_TRUE(write_file_atomic(d / "file", "bytes"));
  stdfs::create_symlink(d / "file", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", d / "zero");
  UniqueFd listening = bound_socket(d / "sock");
  ASSERT_TRUE(listening);
  stdfs::create_directory(d / "folder");

  // `refused` holds the words expected in brackets after the path. The kind keeps its default in
  // each row, so a link that is not followed counts as not_regular too.
  struct Case {
    const char* name;
    stdfs::path path;
    bool follow_links;
    std::optional<std::string> refused;  // none: opened
    PathError::Kind kind = PathError::Kind::not_regular;
  };
  const Case cases[] = {
      {"regular file", d / "file", true, std::nullopt},
      {"link followed", d / "link", true, std::nullopt},
      {"link refused", d / "link", false, "a symbolic link"},
      {"FIFO without a writer", d / "fifo", true, "a FIFO"},
      {"device linked in", d / "zero", true, "a character device"},
      {"device link not followed", d / "zero", false, "a symbolic link"},
      {"socket", d / "sock", true, "a socket"},
      {"folder", d / "folder", true, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status {};
    auto fd = open_placed(c.path, {.follow_links = c.follow_links, .status = &status});
    if (!c.refused) {
      ASSERT_TRUE(fd) << fd.error().text;
      // The status handed back is the file's, the link's target where one is followed.
      struct stat by_path {};
      ASSERT_EQ(::stat((d / "file").c_str(), &by_path), 0);
      EXPECT_EQ(status.st_ino, by_path.st_ino);
      // Five is the length of `bytes`; a status taken from the link itself would give the length
      // of its target's path.
      EXPECT_EQ(status.st_size, 5);
      // Handed back blocking, so that callers read as from any file.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
      char buf[8];
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5);
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, c.kind);
    EXPECT_EQ(fd.error().text, c.path.string() + ": not a regular file (" + *c.refused + ")");
  }
  // Nobody kept the FIFO's reading end: a writer finds no reader.
  EXPECT_LT(::open((d / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
  // ENXIO is what a non-blocking, write-only open gets when a FIFO has no reader. Had a refused
  // open kept its descriptor, this one would have succeeded; without O_NONBLOCK it would wait for
  // a reader.
  EXPECT_EQ(errno, ENXIO);

  auto missing = open_placed(d / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PathError::Kind::not_found);
  EXPECT_EQ(missing.error().text, (d / "absent").string() + ": " + errno_text(ENOENT));
  EXPECT_EQ(cause_text(missing.error()), errno_text(ENOENT));

  // Relative to an open folder, named in errors as the caller shows it.
  UniqueFd dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(open_placed_at(dir.get(), "file", "shown/file"));
  auto at = open_placed_at(dir.get(), "fifo", "shown/fifo");
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().text, "shown/fifo: not a regular file (a FIFO)");
}

TEST(Fs, UnderThePrivateRootWhatIsCreatedIsPrivateWhateverTheUmask) {
  TempDir d;
  const auto root = d / "home";
  stdfs::create_directory(root);
  ASSERT_TRUE(write_file_atomic(d / "outside-before", "x"));
  set_private_root(root);
  // A umask of 0 takes no bits away, so the private modes in the table must come from the helpers.
  // Below the root the bits for group and others go: 0755 becomes 0700 and 0644 becomes 0600. The
  // umask and the root are put back before the modes are checked, or tests that run later in this
  // process would inherit them.
  const mode_t old_mask = ::umask(0);
  std::error_code ec;
  EXPECT_TRUE(create_dirs(root / "a" / "b", ec)) << ec.message();
  EXPECT_TRUE(create_dirs(d / "open" / "c", ec)) << ec.message();
  ASSERT_TRUE(write_file_atomic(root / "a" / "new", "x"));
  ASSERT_TRUE(write_file_atomic(root / "a" / "asked-0644", "x", {.mode = 0644}));
  ASSERT_TRUE(write_file_atomic(root / "a" / "tool", "x", {.mode = 0755}));
  ASSERT_TRUE(write_file_atomic(d / "open" / "new", "x"));
  auto made = open_nofollow(root / "a" / "lock", O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(made);
  // The source lies outside the root and keeps ordinary modes, so the table shows that the
  // destination decides: `f` is 0644 here and 0600 in the copy.
  stdfs::create_directories(d / "tree");
  ASSERT_TRUE(write_file_atomic(d / "tree" / "f", "x", {.mode = 0644}));
  stdfs::create_directory(d / "tree" / "sub");
  ASSERT_TRUE(copy_tree(d / "tree", root / "copy"));
  ::umask(old_mask);
  set_private_root({});

  struct Case {
    stdfs::path path;
    mode_t mode;
  };
  const Case cases[] = {
      {root / "a", 0700},
      {root / "a" / "b", 0700},
      {root / "a" / "new", 0600},
      {root / "a" / "asked-0644", 0600},
      {root / "a" / "tool", 0700},
      {root / "a" / "lock", 0600},
      {root / "copy", 0700},
      {root / "copy" / "f", 0600},
      {root / "copy" / "sub", 0700},
      // Outside the root nothing changes: the umask of 0 leaves the usual modes whole.
      {d / "open", 0777},
      {d / "open" / "c", 0777},
      {d / "open" / "new", 0644},
  };
  for (const Case& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
}

TEST(Fs, ReadFileIfPresentTellsAMissingFileFromAnEmptyOneAndKeepsEveryOtherFailure) {
  TempDir d;
  ASSERT_TRUE(write_file_atomic(d / "empty", ""));
  ASSERT_TRUE(write_file_atomic(d / "full", "12345"));
  ASSERT_TRUE(write_file_atomic(d / "file", "x"));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(d / "gone", d / "dangling");

  struct Case {
    const char* name;
    stdfs::path path;
    size_t max_bytes;
    // Two levels: the outer optional is empty when the read has to fail, the inner one when the
    // file is missing. A row with `std::optional<std::string>()` thus expects success without
    // content, which is not the same as the empty string of an empty file.
    std::optional<std::optional<std::string>> content;  // none: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"missing", d / "absent", 64, std::optional<std::string>(), ""},
      {"link to nothing", d / "dangling", 64, std::optional<std::string>(), ""},
      {"empty", d / "empty", 64, std::optional<std::string>(""), ""},
      {"whole", d / "full", 5, std::optional<std::string>("12345"), ""},
      {"too large", d / "full", 4, std::nullopt, (d / "full").string() + ": file larger than 4 bytes"},
      {"fifo", d / "fifo", 64, std::nullopt, (d / "fifo").string() + ": not a regular file"},
      {"folder", d.path(), 64, std::nullopt, d.path().string() + ": " + errno_text(EISDIR)},
      // Only a missing file counts as missing: a file where a folder should be is a failure.
      {"under a file", d / "file" / "x", 64, std::nullopt,
       (d / "file" / "x").string() + ": " + errno_text(ENOTDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_file_if_present(c.path, c.max_bytes);
    if (c.content) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Whole names are compared: `/a/bc` starts with the text `/a/b` but differs in its second name.
// `/a/b/../c` leads out although its first names match, and the trailing slash of `/a/b/` gives
// the path an empty last component, which must not count.
TEST(Fs, ContainmentIsComponentWise) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a/b/c"));
  EXPECT_TRUE(is_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a/b/../c"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
}

// A workspace with a file, a subfolder, an outside folder and links in and out.
struct Tree {
  TempDir d;
  stdfs::path root = d / "root";
  stdfs::path outside = d / "outside";
  Tree() {
    stdfs::create_directories(root / "sub");
    stdfs::create_directories(outside);
    // ASSERT_* returns from the function and so cannot be used in a constructor; a failed set-up
    // is recorded here and the test runs on.
    EXPECT_TRUE(write_file_atomic(root / "sub" / "in.txt", "inside"));
    EXPECT_TRUE(write_file_atomic(outside / "secret.txt", "outside"));
    stdfs::create_directory_symlink(outside, root / "out_dir");
    stdfs::create_symlink(outside / "secret.txt", root / "out_file");
    stdfs::create_symlink("sub/in.txt", root / "in_file");
  }
};

TEST(OpenWithin, JudgesWhatWasOpened) {
  Tree t;
  // The flags passed below have no O_NONBLOCK, and a plain read-only open of a FIFO waits for a
  // writer. None comes here, so the `pipe` row would hang if open_within used the flags as they
  // are.
  ASSERT_EQ(::mkfifo((t.root / "pipe").c_str(), 0600), 0);
  using K = PathError::Kind;
  // A link on the way and a link in last place fail differently: `out_dir/secret.txt` is reported
  // as escaping, while `out_file` and even `in_file`, whose target lies inside, get `other`.
  struct Case {
    std::string path;
    std::optional<K> error;  // unset: opens
  } cases[] = {
      {"sub/in.txt", std::nullopt},
      {(t.root / "sub" / "in.txt").string(), std::nullopt},
      {"pipe", std::nullopt},  // opens at once; read_regular refuses it
      {"out_dir/secret.txt", K::escapes},
      {"sub/../../outside/secret.txt", K::escapes},
      {(t.outside / "secret.txt").string(), K::escapes},
      {"out_file", K::other},  // a link at the last component is never followed
      {"in_file", K::other},
      {"missing.txt", K::not_found},
      {"missing/deeper.txt", K::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = open_within(t.root, c.path, O_RDONLY);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error) << r.error().text;
    }
  }
}

TEST(ReadRegular, RefusesOtherKindsAndBoundsTheRead) {
  Tree t;
  ASSERT_EQ(::mkfifo((t.root / "pipe").c_str(), 0600), 0);
  auto fifo = open_within(t.root, "pipe", O_RDONLY);
  ASSERT_TRUE(fifo);
  auto r = read_regular(fifo->get(), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PathError::Kind::not_regular);
  EXPECT_EQ(r.error().text, "not a regular file");
  auto dir = open_within(t.root, "sub", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(read_regular(dir->get(), 10));

  // A sparse file far larger than the limit: its size from fstat, only the limit read.
  {
    UniqueFd big(::open((t.root / "big").c_str(), O_WRONLY | O_CREAT, 0644));
    // ftruncate sets the size without writing data, so the 4 GiB take next to no disk space. The
    // size also needs more than 32 bits: cut to that width it would read as 0.
    ASSERT_EQ(::ftruncate(big.get(), off_t(1) << 32), 0);
  }
  auto big = open_within(t.root, "big", O_RDONLY);
  ASSERT_TRUE(big);
  auto b = read_regular(big->get(), 4097);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, uint64_t(1) << 32);
  EXPECT_EQ(b->bytes, std::string(4097, '\0'));

  // One below, at and above the six bytes of `inside`: the size stays 6 while the bytes are cut,
  // giving `insid` for 5 and the whole word for 6 and 7. A size larger than the bytes returned is
  // how a caller can tell a cut read.
  for (size_t limit : {5u, 6u, 7u}) {
    auto f = open_within(t.root, "sub/in.txt", O_RDONLY);
    auto got = read_regular(f->get(), limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 6u);
    EXPECT_EQ(got->bytes, std::string("inside").substr(0, limit));
  }
}

TEST(ReplaceWithin, WritesThroughDescriptorsOnly) {
  Tree t;
  ASSERT_TRUE(replace_within(t.root, "new/deeper/file.txt", "hello"));
  EXPECT_EQ(*read_file(t.root / "new" / "deeper" / "file.txt"), "hello");
  EXPECT_EQ(mode_of(t.root / "new" / "deeper" / "file.txt"), 0644u);

  // The mode of the replaced file stays; an absolute path inside the root works too.
  ::chmod((t.root / "sub" / "in.txt").c_str(), 0600);
  // The 0644 passed here loses to the 0600 already on the file, so replacing a private file does
  // not open it to others.
  ASSERT_TRUE(replace_within(t.root, t.root / "sub" / "in.txt", "changed", 0644));
  EXPECT_EQ(*read_file(t.root / "sub" / "in.txt"), "changed");
  EXPECT_EQ(mode_of(t.root / "sub" / "in.txt"), 0600u);

  // A link at the target is replaced as a link: the outside file keeps its bytes.
  ASSERT_TRUE(replace_within(t.root, "out_file", "replaced"));
  EXPECT_FALSE(stdfs::is_symlink(t.root / "out_file"));
  EXPECT_EQ(*read_file(t.root / "out_file"), "replaced");
  EXPECT_EQ(*read_file(t.outside / "secret.txt"), "outside");

  // A linked folder on the way, `..` and outside absolute paths write nothing anywhere.
  using K = PathError::Kind;
  // Unlike open_within, which reports `out_dir` as escaping, a write stops at the linked folder
  // with `other`; `escapes` is for `..` and outside absolute paths. The second row also asks for a
  // new folder, which must not appear behind the link, hence the count of entries in `outside`
  // afterwards.
  struct Case {
    stdfs::path path;
    K kind;
  } refused[] = {
      {"out_dir/x.txt", K::other},
      {"out_dir/new/x.txt", K::other},
      {"sub/../../outside/x.txt", K::escapes},
      {t.outside / "x.txt", K::escapes},
      {"", K::other},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path.string());
    auto r = replace_within(t.root, c.path, "bad");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
  }
  EXPECT_EQ(entries(t.outside), 1u);

  // A failed rename (a folder at the target) leaves no temporary file behind.
  stdfs::create_directories(t.root / "sub" / "dir_target" / "x");
  EXPECT_FALSE(replace_within(t.root, "sub/dir_target", "bytes"));
  EXPECT_EQ(entries(t.root / "sub"), 2u);
}

// The links sit at the top, in the middle and at the deepest level, so a removal that followed a
// folder link at just one depth would still be noticed.
TEST(RemoveTree, RemovesLinksAsLinks) {
  Tree t;
  auto pkg = t.d / "pkg";
  stdfs::create_directories(pkg / "a" / "b" / "c");
  ASSERT_TRUE(write_file_atomic(pkg / "a" / "b" / "c" / "f", "x"));
  stdfs::create_directory_symlink(t.outside, pkg / "top_link");
  stdfs::create_directory_symlink(t.outside, pkg / "a" / "mid_link");
  stdfs::create_directory_symlink(t.outside, pkg / "a" / "b" / "c" / "deep_link");
  stdfs::create_symlink(t.outside / "secret.txt", pkg / "a" / "file_link");
  stdfs::create_symlink(t.d / "nowhere", pkg / "dangling");
  ASSERT_EQ(::mkfifo((pkg / "a" / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(remove_tree(pkg));
  // symlink_status looks at the name itself; plain exists would follow a dangling link and take it
  // for gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(pkg)));
  EXPECT_EQ(*read_file(t.outside / "secret.txt"), "outside");

  EXPECT_TRUE(remove_tree(t.d / "missing"));
  EXPECT_TRUE(remove_tree(t.d / "missing" / "deeper"));
  // The path itself being a link to a folder: the link goes, the folder stays.
  ASSERT_TRUE(remove_tree(t.root / "out_dir"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.root / "out_dir")));
  EXPECT_TRUE(stdfs::exists(t.outside / "secret.txt"));
}

TEST(RemoveTree, AFolderSwappedForALinkNeverCostsTheOutside) {
  TempDir d;
  auto outside = d / "outside";
  stdfs::create_directories(outside);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(outside / std::to_string(i), "keep"));
  for (int round = 0; round < 20; ++round) {
    auto pkg = d / "pkg";
    stdfs::create_directories(pkg / "sub");
    for (int i = 0; i < 50; ++i)
      UniqueFd(::open((pkg / "sub" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) {
        std::error_code ec;
        // Moves the real folder away and puts a link to `outside` in its place. The held name
        // differs per round, since a folder cannot be renamed onto one that has files in it.
        // Within a round the swap succeeds at most once: a link cannot be renamed onto the held
        // folder, so later tries just set `ec`.
        stdfs::rename(pkg / "sub", d / ("held" + std::to_string(round)), ec);
        if (!ec) stdfs::create_directory_symlink(outside, pkg / "sub", ec);
      }
    });
    auto r = remove_tree(pkg);
    // Stopped and joined before the clean-up, or the swapper could still put a link in place after
    // it.
    stop = true;
    swapper.join();
    (void)r;  // may report a concurrent change; what matters is the outside folder
    std::error_code ec;
    // Takes away a link the race may have left, without following it. If it stayed,
    // create_directories would accept it as a folder in the next round, and the 50 files would be
    // created in `outside`, breaking the final count of 20.
    stdfs::remove(pkg / "sub", ec);
  }
  EXPECT_EQ(entries(outside), 20u);
}

}  // namespace
}  // namespace quilm::fs

namespace quilm::fs {
namespace {

// Gives sorted relative names, as the order of iteration is unspecified, with `@` after a link and
// `/` after a folder. Links are tested first because is_directory follows them and would mark a
// link to a folder with `/`. The iterator itself does not descend into linked folders by default.
std::vector<std::string> tree_listing(const stdfs::path& root) {
  std::vector<std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator();
       ++it) {
    auto rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink())
      rel += "@";
    else if (it->is_directory())
      rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CopyTree, CopiesFilesAndFoldersButNoLinkBelowTheRoot) {
  Tree t;
  auto pkg = t.d / "pkg";
  stdfs::create_directories(pkg / "a" / "b");
  // The length is given because the bytes hold a NUL; without it the string would end after 8 of
  // the 11 bytes.
  const std::string binary("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);
  ASSERT_TRUE(write_file_atomic(pkg / "a" / "b" / "img.png", binary));
  ASSERT_TRUE(write_file_atomic(pkg / "run.sh", "#!/bin/sh\n", {.mode = 0755}));
  stdfs::create_directory_symlink(t.outside, pkg / "ssh");           // a private folder
  stdfs::create_directory_symlink("..", pkg / "a" / "loop");         // a loop
  stdfs::create_symlink(t.outside / "secret.txt", pkg / "a" / "f");  // a file elsewhere
  stdfs::create_symlink("run.sh", pkg / "inner");                    // a file inside
  ASSERT_EQ(::mkfifo((pkg / "pipe").c_str(), 0600), 0);

  // The root itself may be reached through a link.
  stdfs::create_directory_symlink(pkg, t.d / "pkg_link");
  auto out = t.d / "out" / "deeper";
  auto r = copy_tree(t.d / "pkg_link", out);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->files, 2u);
  // 11 bytes of image and 10 of script make 21. The five skipped entries are the links `ssh`,
  // `loop`, `f` and `inner` and the FIFO; skipping them does not fail the copy.
  EXPECT_EQ(r->bytes, binary.size() + 10);
  EXPECT_EQ(r->skipped, 5u);
  EXPECT_EQ(tree_listing(out), (std::vector<std::string>{"a/", "a/b/", "a/b/img.png", "run.sh"}));
  EXPECT_EQ(*read_file(out / "a" / "b" / "img.png"), binary);
  EXPECT_EQ(mode_of(out / "run.sh"), 0755u);

  // Into an existing copy: files are overwritten, nothing else is touched.
  ASSERT_TRUE(write_file_atomic(out / "run.sh", "changed"));
  ASSERT_TRUE(write_file_atomic(out / "mine", "kept"));
  ASSERT_TRUE(copy_tree(pkg, out));
  EXPECT_EQ(*read_file(out / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(*read_file(out / "mine"), "kept");
  EXPECT_EQ(*read_file(t.outside / "secret.txt"), "outside");
}

TEST(CopyTree, LimitsAndRefusals) {
  TempDir d;
  auto pkg = d / "pkg";
  stdfs::create_directories(pkg / "sub");
  ASSERT_TRUE(write_file_atomic(pkg / "a", std::string(10, 'a')));
  ASSERT_TRUE(write_file_atomic(pkg / "sub" / "b", std::string(10, 'b')));
  // The source holds two files of 10 bytes each. Limits are inclusive, so 2 files and 20 bytes
  // pass, while with 19 the second file goes over. With 9 the first one already does, and as the
  // expected text names `pkg/a`, that row relies on `a` being copied before `sub`.
  struct Case {
    CopyLimits limits;
    bool ok;
    std::string error_end;
  } cases[] = {
      {{.max_files = 2, .max_bytes = 20}, true, ""},
      {{.max_files = 1}, false, ": more than 1 files"},
      {{.max_bytes = 19}, false, ": more than 19 bytes"},
      {{.max_bytes = 9}, false, "pkg/a: more than 9 bytes"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto out = d / ("out" + std::to_string(i++));
    auto r = copy_tree(pkg, out, c.limits);
    ASSERT_EQ(bool(r), c.ok) << i;
    if (!c.ok) {
      EXPECT_TRUE(r.error().text.ends_with(c.error_end)) << r.error().text;
    }
  }
  auto missing = copy_tree(d / "nothing", d / "o");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PathError::Kind::not_found);
  // Into itself: refused before anything is made.
  auto inside = copy_tree(pkg, pkg / "sub" / "copy");
  ASSERT_FALSE(inside);
  EXPECT_FALSE(stdfs::exists(pkg / "sub" / "copy"));
}

TEST(ReplaceDir, SwapsTheStagedFolderIn) {
  Tree t;
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> make_target;
  } cases[] = {
      {"missing", [](const stdfs::path&) {}},
      {"folder",
       [](const stdfs::path& p) {
         stdfs::create_directories(p / "old" / "deep");
         ASSERT_TRUE(write_file_atomic(p / "old" / "deep" / "x", "old"));
       }},
      {"link", [&](const stdfs::path& p) { stdfs::create_directory_symlink(t.outside, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = t.d / c.name;
    stdfs::create_directories(parent / "staged");
    ASSERT_TRUE(write_file_atomic(parent / "staged" / "new", "new"));
    c.make_target(parent / "target");
    ASSERT_TRUE(replace_dir(parent / "staged", parent / "target"));
    // The whole parent is listed, so this also shows that the staged folder was moved, not copied,
    // and that nothing of the old target stays beside it. In the link case, `target/` instead of
    // `target@` means that a real folder took the link's place.
    EXPECT_EQ(tree_listing(parent), (std::vector<std::string>{"target/", "target/new"}));
  }
  EXPECT_EQ(*read_file(t.outside / "secret.txt"), "outside");

  // Nothing staged: the target stays as it was.
  auto parent = t.d / "folder";
  // The loop already moved this parent's staged folder, so none is left, and the target holds
  // `new` from that swap.
  auto r = replace_dir(parent / "staged", parent / "target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PathError::Kind::not_found);
  EXPECT_EQ(*read_file(parent / "target" / "new"), "new");
}

}  // namespace
}  // namespace quilm::fs

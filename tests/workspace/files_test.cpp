/*
 * Checks granting and revoking folders, listing a directory and reading a file, using real files,
 * links, FIFOs and git repositories together with the database of the shared fixture. A test
 * builds its tree, calls a function with the database, and compares the answer or the whole error
 * text, so the wording of errors is part of what is fixed here. The listing tests ask git itself
 * which names are ignored and hold the marks of list_dir against that. Grants and workspace rows
 * stored in the database decide which paths the later calls accept.
 */
#include "workspace/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "core/ids.h"
#include "settings/workspace_guard.h"
#include "workspace_fixture.h"

namespace quilm::files {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;
using Fixture = testing::WorkspaceTest;

// Adds nothing to the fixture; a class of its own gives these tests their own suite name, as
// ListDir and ReadFile do further down.
class GrantedRoots : public Fixture {};

TEST_F(GrantedRoots, GrantScopeRevokeAndList) {
  write(base / "a" / "b.txt", "x");
  // A file or a name that does not exist yet answers with its parent, an existing folder with
  // itself.
  EXPECT_EQ(*grant_scope((base / "a" / "b.txt").string()), (base / "a").string());
  EXPECT_EQ(*grant_scope((base / "a" / "new").string()), (base / "a").string());
  EXPECT_EQ(*grant_scope((base / "a").string()), (base / "a").string());
  // Asking for the scope must leave the disk as it was; creating folders is left to grant_root.
  EXPECT_FALSE(stdfs::exists(base / "a" / "new"));

  // Granting a missing path creates and grants the folder it would live in.
  ASSERT_TRUE(grant_root(*db_, (base / "x" / "y" / "z").string()));
  EXPECT_TRUE(stdfs::is_directory(base / "x" / "y"));
  EXPECT_FALSE(stdfs::exists(base / "x" / "y" / "z"));
  ASSERT_TRUE(grant_root(*db_, (base / "a" / "b.txt").string()));
  // The order is that of granting, not of the alphabet: x/y was granted first and stays ahead of
  // a.
  EXPECT_EQ(*list_granted_roots(*db_),
            (std::vector<std::string>{(base / "x" / "y").string(), (base / "a").string()}));
  // The file f does not exist, yet its path resolves, so a grant also covers names that are still
  // to be created.
  EXPECT_TRUE(resolve_workspace_path((base / "x" / "y" / "f").string(), *db_));

  // The stored text, blanks around it removed, is compared exactly; an unknown one is fine.
  ASSERT_TRUE(revoke_granted_root(*db_, "  " + (base / "x" / "y").string() + "\t"));
  // This names the folder a in another spelling. As the text differs from what is stored, the call
  // succeeds but removes nothing, and a is still in the list below.
  ASSERT_TRUE(revoke_granted_root(*db_, (base / "a" / ".").string()));
  ASSERT_TRUE(revoke_granted_root(*db_, "/never/granted"));
  EXPECT_EQ(*list_granted_roots(*db_), (std::vector<std::string>{(base / "a").string()}));
  // Revoking takes effect on the next resolve, though the folder itself is still on the disk.
  EXPECT_EQ(resolve_workspace_path((base / "x" / "y" / "f").string(), *db_).error(),
            outside_text(base / "x" / "y" / "f"));

  // Below a file nothing can be granted, and nothing is stored.
  write(base / "file", "x");
  // The component "file" is a regular file, so the system answers "Not a directory" instead of "No
  // such file", and grant_root cannot create the missing parent as it did for x/y.
  auto r = grant_root(*db_, (base / "file" / "sub" / "new").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "cannot resolve " + (base / "file" / "sub" / "new").string() + ": Not a directory (os error 20)");
  // The one root left is a from the first part, so the failed grant added no row.
  EXPECT_EQ(list_granted_roots(*db_)->size(), 1u);
}

class ListDir : public Fixture {};

TEST_F(ListDir, FoldersFirstThenNamesAsBytesWithListingMetadata) {
  write(ws / "b.txt", "bbb");
  write(ws / "A.txt", "a");
  write(ws / ".hidden", "");
  stdfs::create_directories(ws / "src");
  stdfs::create_directories(ws / "Docs");
  stdfs::create_directories(ws / ".git");
  stdfs::create_directory_symlink(ws / "src", ws / "link-to-src");
  ::truncate((ws / "A.txt").c_str(), 5);
  // The first slot is the access time, left alone by UTIME_OMIT; the second is the modification
  // time. Its 123456789 nanoseconds are cut to 123 milliseconds, which gives the mtimeMs of
  // 1700000000123 expected below.
  struct ::timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ::utimensat(AT_FDCWD, (ws / "b.txt").c_str(), times, 0);

  auto listed = list_dir(*db_, ws.string(), std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  // Two groups, each sorted by itself: three folders, then everything else, with the link among
  // the files. The checks below use positions in this order: 4 is A.txt, 5 is b.txt and 6 is the
  // link.
  EXPECT_EQ(names,
            (std::vector<std::string>{".git", "Docs", "src", ".hidden", "A.txt", "b.txt", "link-to-src"}));
  const Json b = listed->at(5);
  // Comparing the dumped text fixes the key names and their order as well as the values.
  EXPECT_EQ(b.dump(), R"({"name":"b.txt","isDir":false,"size":3,"mtimeMs":1700000000123})");
  // One byte was written and truncate then extended the file to five, so the size is the one the
  // file system reports.
  EXPECT_EQ(listed->at(4).size, 5u);
  // A link to a folder is not a folder, and no entry carries "ignored" without an ignore root.
  EXPECT_FALSE(listed->at(6).is_dir);
  // The key must be left out altogether, not sent as false.
  for (const auto& e : *listed) EXPECT_FALSE(Json(e).contains("ignored"));

  // With an ignore root the root is guarded too.
  EXPECT_EQ(list_dir(*db_, ws.string(), std::string("")).error(), "empty path");
  // The listed folder is the same one that was accepted above, so this refusal can only come from
  // the ignore root.
  EXPECT_EQ(list_dir(*db_, ws.string(), outside.string()).error(), outside_text(outside));
  EXPECT_TRUE(list_dir(*db_, ws.string(), ws.string()));
}

TEST_F(ListDir, RefusedAndUnreadableFolders) {
  EXPECT_EQ(list_dir(*db_, outside.string(), std::nullopt).error(), outside_text(outside));
  stdfs::create_directory_symlink(outside, ws / "out");
  // The target of the link decides about access, but the error names the link, as the caller wrote
  // it.
  EXPECT_EQ(list_dir(*db_, (ws / "out").string(), std::nullopt).error(), outside_text(ws / "out"));
  write(ws / "f.txt", "x");
  // This path and the missing one below pass the guard, so the error comes from reading the folder
  // and carries the system's own reason.
  EXPECT_EQ(list_dir(*db_, (ws / "f.txt").string(), std::nullopt).error(),
            "read " + (ws / "f.txt").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(list_dir(*db_, (ws / "missing").string(), std::nullopt).error(),
            "read " + (ws / "missing").string() + ": No such file or directory (os error 2)");
}

// The names a listing marks.
std::set<std::string> marked(const std::vector<DirEntry>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries)
    if (e.ignored) out.insert(e.name);
  return out;
}

// Compares the marks with git's own answers for a tree where patterns, the index and nested
// repositories pull in different directions.
TEST_F(ListDir, IgnoreMarksAgreeWithGit) {
  auto git = [&](std::vector<std::string> args, const stdfs::path& cwd) {
    args.insert(args.begin(), "git");
    return testing::run_capture(args, cwd);
  };
  ASSERT_TRUE(git({"init", "-q"}, ws));
  // The later !keep.log takes back what *.log matched, build has no slash and so matches files and
  // folders alike, and the leading slash ties /sub/inner.tmp to the top of the repository.
  write(ws / ".gitignore", "vendor/\n*.log\n!keep.log\nbuild\ndeps/\n/sub/inner.tmp\n");
  for (const char* f :
       {"a.txt", "x.log", "keep.log", "tracked.log", "vendor/lib.c", "vendor/more/m.c", "build/out.o",
        "deps/.git/HEAD", "vendor/repo/.git/HEAD", "vendor/repo/r.c", "sub/inner.tmp", "sub/keep.c"})
    write(ws / f, "x");
  // Without -f git refuses to add the file, as *.log matches it.
  ASSERT_TRUE(git({"add", "-f", "tracked.log"}, ws));  // tracked: never ignored

  // Every entry as git check-ignore sees it, ".git" itself, and not the nested repository.
  auto expected = [&](const stdfs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name == ".git") {
        out.insert(name);
        continue;
      }
      // check-ignore prints the path when it is ignored (a tracked path never is).
      auto v =
          git({"check-ignore", stdfs::relative(e.path(), ws).string() + (e.is_directory() ? "/" : "")}, ws);
      // No answer and an empty answer both mean not ignored. The test for an inner .git leaves out
      // deps, which the pattern deps/ would otherwise mark.
      if (v && !v->empty() && !stdfs::exists(e.path() / ".git")) out.insert(name);
    }
    return out;
  };
  auto at_root = list_dir(*db_, ws.string(), ws.string());
  ASSERT_TRUE(at_root) << at_root.error();
  EXPECT_EQ(marked(*at_root), expected(ws));
  // The names are also written out, so that the comparison above cannot pass merely because both
  // sides are empty. Left unmarked are keep.log by its negation, tracked.log by the index and deps
  // as a repository.
  EXPECT_EQ(marked(*at_root), (std::set<std::string>{".git", "build", "vendor", "x.log"}));
  // The pattern is anchored at the ignore root, so it must still match when only the subfolder is
  // listed.
  EXPECT_EQ(marked(*list_dir(*db_, (ws / "sub").string(), ws.string())),
            (std::set<std::string>{"inner.tmp"}));

  // Inside an ignored folder: every file and folder, except a repository of its own.
  EXPECT_EQ(marked(*list_dir(*db_, (ws / "vendor").string(), ws.string())),
            (std::set<std::string>{"lib.c", "more"}));
  // Inside .git every entry is git's.
  auto in_git = list_dir(*db_, (ws / ".git").string(), ws.string());
  ASSERT_TRUE(in_git);
  EXPECT_FALSE(in_git->empty());
  // Names in one folder are unique, so equal counts mean that each entry is marked; the check
  // before rules out zero equal to zero.
  EXPECT_EQ(marked(*in_git).size(), in_git->size());
  // Without an ignore root nothing is marked.
  EXPECT_TRUE(marked(*list_dir(*db_, ws.string(), std::nullopt)).empty());
}

TEST_F(ListDir, AWorkspaceThatAnEnclosingRepositoryIgnoresHasNoMarks) {
  const stdfs::path outer = base / "outer", inner = outer / "ws2";
  ASSERT_TRUE(testing::run_capture({"git", "init", "-q", outer.string()}, base));
  // Both patterns matter: ws2/ ignores the whole inner folder, while *.log would match x.log even
  // without it.
  write(outer / ".gitignore", "ws2/\n*.log\n");
  write(inner / "x.log", "x");
  write(inner / "a.txt", "x");
  auto w = db_->writer();
  // The row makes the inner folder one that list_dir accepts. The outer one gets its row only
  // before the second listing, where it serves as the ignore root and is guarded too.
  ASSERT_TRUE(w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES ('2', ?1, 'ws2', NULL)",
                         inner.string()));
  auto listed = list_dir(*db_, inner.string(), inner.string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(marked(*listed).empty());
  // The same folder seen from the repository's root is ignored content.
  ASSERT_TRUE(w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES ('3', ?1, 'outer', NULL)",
                         outer.string()));
  // No pattern matches a.txt itself; it is marked because the folder above it is ignored.
  EXPECT_EQ(marked(*list_dir(*db_, inner.string(), outer.string())),
            (std::set<std::string>{"a.txt", "x.log"}));
}

class ReadFile : public Fixture {};

TEST_F(ReadFile, TextBinaryAndImageLimits) {
  const std::string mib(kMaxTextBytes, 'a');
  struct Case {
    std::string name, content;
    std::string kind;
    bool truncated = false;
  };
  // Index 8191 is the last of the first 8192 bytes and index 8192 the first one after them. Only
  // the former zero byte makes a file binary, so the search for it covers just that start of the
  // file.
  std::string zero_at_8191(9000, 'x'), zero_at_8192(9000, 'x');
  zero_at_8191[8191] = '\0';
  zero_at_8192[8192] = '\0';
  // A two-byte character cut by the 1 MiB boundary becomes U+FFFD.
  std::string cut(kMaxTextBytes - 1, 'a');
  // The content is now one byte over the limit: \xc3 is the last byte kept and \xa9 is dropped, so
  // the file counts as truncated too.
  cut += "\xc3\xa9";
  // The name ".png" has no extension, only a stem, and is therefore read as text. In bad.txt the
  // literal is split because the hex escape would otherwise take the following b as another digit.
  const std::vector<Case> cases = {
      {"exact.txt", mib, "text", false},
      {"over.txt", mib + "b", "text", true},
      {"z8191.bin", zero_at_8191, "binary"},
      {"z8192.txt", zero_at_8192, "text"},
      {"cut.txt", cut, "text", true},
      {".png", "plain", "text"},
      {"bad.txt",
       "a\xff"
       "b",
       "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(ws / c.name, c.content);
    auto r = read_file(*db_, (ws / c.name).string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_FALSE(r->data_url);
    if (c.kind == "binary") {
      EXPECT_FALSE(r->text);
    }
  }
  EXPECT_EQ(read_file(*db_, (ws / "over.txt").string())->text, mib);
  // The replacement character takes three bytes in place of one, so the returned text may be
  // longer than kMaxTextBytes, here by two.
  EXPECT_EQ(read_file(*db_, (ws / "cut.txt").string())->text,
            std::string(kMaxTextBytes - 1, 'a') + "\xef\xbf\xbd");
  EXPECT_EQ(read_file(*db_, (ws / "bad.txt").string())->text,
            "a\xef\xbf\xbd"
            "b");

  // The extension counts in any case and the content is not examined, as a run of the letter p
  // passes for a PNG. A file of exactly the limit is accepted; one byte more is refused, not cut
  // as text is.
  write(ws / "photo.PNG", std::string(kMaxImageBytes, 'p'));
  auto image = read_file(*db_, (ws / "photo.PNG").string());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->kind, "image");
  EXPECT_EQ(image->data_url, "data:image/png;base64," + ids::base64_encode(std::string(kMaxImageBytes, 'p')));
  write(ws / "photo.PNG", std::string(kMaxImageBytes + 1, 'p'));
  EXPECT_EQ(read_file(*db_, (ws / "photo.PNG").string()).error(), "image exceeds 5MB preview limit");
  write(ws / "logo.svg", "<svg/>");
  // Fields without a value are written as null here, unlike "ignored" in a listing, which is left
  // out.
  EXPECT_EQ(
      Json(*read_file(*db_, (ws / "logo.svg").string())).dump(),
      R"({"kind":"image","text":null,"dataUrl":"data:image/svg+xml;base64,PHN2Zy8+","truncated":false})");
  EXPECT_EQ(Json(*read_file(*db_, (ws / "z8191.bin").string())).dump(),
            R"({"kind":"binary","text":null,"dataUrl":null,"truncated":false})");
}

TEST_F(ReadFile, OnlyRegularFilesAreReadAndNothingWaits) {
  stdfs::create_directories(ws / "dir");
  EXPECT_EQ(read_file(*db_, (ws / "dir").string()).error(),
            "open " + (ws / "dir").string() + ": Is a directory (os error 21)");
  // A FIFO with no writer would block an ordinary open forever; both names are refused at once.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((ws / "pipe.png").c_str(), 0600), 0);
  // The two names take different ways: pipe would be read as text, pipe.png as an image, and each
  // must notice the FIFO.
  auto answer = std::async(std::launch::async, [&] {
    return std::pair{read_file(*db_, (ws / "pipe").string()), read_file(*db_, (ws / "pipe.png").string())};
  });
  auto [text, image] = answer.get();
  EXPECT_EQ(text.error(), "open " + (ws / "pipe").string() + ": not a regular file");
  EXPECT_EQ(image.error(), "open " + (ws / "pipe.png").string() + ": not a regular file");

  // The first word tells which step failed: a missing file already fails at "stat", a folder or a
  // FIFO only at "open".
  EXPECT_EQ(read_file(*db_, (ws / "missing.txt").string()).error(),
            "stat " + (ws / "missing.txt").string() + ": No such file or directory (os error 2)");
  write(outside / "secret.txt", "s");
  stdfs::create_symlink(outside / "secret.txt", ws / "secret.txt");
  EXPECT_EQ(read_file(*db_, (ws / "secret.txt").string()).error(), outside_text(ws / "secret.txt"));
  // Blanks alone count as an empty path, before any file is looked for.
  EXPECT_EQ(read_file(*db_, "  ").error(), "empty path");
}

}  // namespace
}  // namespace quilm::files

// Staging: what stage_files writes is what the library's own add-by-path writes, byte for byte, and
// what `git add` records, in repositories with and without attribute rules and converting settings.
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/record.h"
#include "git/git.h"
#include "git/git_support.h"
#include "git/handles.h"
#include "git/plain_stage.h"

namespace quilm::git_test {
namespace {

// The reference: the library adds each existing path by path and removes the others, as staging
// did before plain files took their own way. Answers the library error text of the first failure.
std::string stage_by_library(const sfs::path& repo, const std::vector<std::string>& files) {
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, repo.c_str()); rc != 0) return git::library_error_text(rc);
  git::RepoPtr r(raw);
  git_index* idx_raw = nullptr;
  if (int rc = git_repository_index(&idx_raw, r.get()); rc != 0) return git::library_error_text(rc);
  git::IndexPtr index(idx_raw);
  for (const auto& f : files) {
    struct ::stat st {};
    const bool present = ::lstat((repo / f).c_str(), &st) == 0;
    const int rc = present ? git_index_add_bypath(index.get(), f.c_str())
                           : git_index_remove_bypath(index.get(), f.c_str());
    if (rc != 0) return git::library_error_text(rc);
  }
  if (int rc = git_index_write(index.get()); rc != 0) return git::library_error_text(rc);
  return {};
}

// Which of `files` the plain way takes itself, tried on a copy (objects written there are harmless).
std::vector<std::string> taken_plainly(const sfs::path& repo, const std::vector<std::string>& files) {
  std::vector<std::string> out;
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, repo.c_str()) != 0) return {"(no repository)"};
  git::RepoPtr r(raw);
  git_index* idx_raw = nullptr;
  if (git_repository_index(&idx_raw, r.get()) != 0) return {"(no index)"};
  git::IndexPtr index(idx_raw);
  git::PlainStager plain(r.get(), index.get(), repo.string() + "/");
  for (const auto& f : files) {
    struct ::stat st {};
    if (::lstat((repo / f).c_str(), &st) == 0 && plain.stage(f, st)) out.push_back(f);
  }
  return out;
}

struct Case {
  const char* name;
  std::string setup;  // a shell script run in a fresh repository holding a committed a.txt
  std::vector<std::string> files;
  std::vector<std::string> plain;  // the files the plain way takes
  bool git_twin = true;            // whether `git add` takes these paths too
};

TEST(StageFiles, PlainFilesAreStoredAsTheLibraryAndGitStoreThem) {
  const std::string crlf = "printf 'one\\r\\ntwo\\r\\n' > ";
  const std::vector<Case> cases = {
      {"plain files, modes and contents already stored",
       "mkdir -p d/e && printf 'x\\r\\n' > d/e/x.txt && printf y > y.sh && chmod 744 y.sh && "
       "printf z > z.txt && chmod 655 z.txt && printf 'one\\ntwo\\n' > same.txt && : > empty && "
       "printf 'big %0100000d\\n' 0 > big.txt && printf 'x\\n' > 'x~1.txt' && printf i > .gitignore && "
       "ln -s a.txt link && rm a.txt",
       {"d/e/x.txt", "y.sh", "z.txt", "same.txt", "empty", "big.txt", "x~1.txt", ".gitignore", "link",
        "a.txt"},
       {"d/e/x.txt", "y.sh", "z.txt", "same.txt", "empty", "big.txt"}},
      {"a root attribute file with text, eol, ident and crlf rules",
       "printf '*.txt text\\n*.w eol=crlf\\n*.id ident\\n*.old crlf\\n' > .gitattributes && " + crlf +
           "t.txt && " + crlf + "t.w && printf '$Id$\\n' > t.id && " + crlf + "t.old && " + crlf + "t.bin",
       {"t.txt", "t.w", "t.id", "t.old", "t.bin", ".gitattributes"},
       {}},
      {"an attribute file in one folder only",
       "mkdir -p sub/deeper && printf '*.txt text\\n' > sub/.gitattributes && " + crlf +
           "sub/deeper/s.txt && " + crlf + "top.txt && mkdir other && " + crlf + "other/o.txt",
       {"sub/deeper/s.txt", "top.txt", "other/o.txt"},
       {"top.txt", "other/o.txt"}},
      {"an attribute file in the index only",
       "printf '*.txt text\\n' > .gitattributes && git add .gitattributes && rm .gitattributes && " + crlf +
           "t.txt",
       {"t.txt"},
       {}},
      {"the repository's own attribute file",
       "printf '*.txt text\\n' > .git/info/attributes && " + crlf + "t.txt",
       {"t.txt"},
       {}},
      {"core.autocrlf true", "git config core.autocrlf true && " + crlf + "t.txt", {"t.txt"}, {}},
      {"core.autocrlf input", "git config core.autocrlf input && " + crlf + "t.txt", {"t.txt"}, {}},
      {"core.autocrlf false and core.eol crlf",
       "git config core.autocrlf false && git config core.eol crlf && " + crlf + "t.txt",
       {"t.txt"},
       {"t.txt"}},
      {"core.filemode false",
       "git config core.filemode false && printf x > x.sh && chmod 755 x.sh",
       {"x.sh"},
       {}},
      {"a conflict resolved by staging",
       "git checkout -q -b other && printf 'o\\n' > a.txt && git commit -qam o && git checkout -q main && "
       "printf 'm\\n' > a.txt && git commit -qam m && (git merge -q other >/dev/null 2>&1; true) && "
       "printf 'r\\n' > a.txt && printf p > p.txt",
       {"a.txt", "p.txt"},
       {}},
      {"a file below a linked folder",
       "mkdir real && printf r > real/r.txt && ln -s real ld",
       {"ld/r.txt"},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const auto base = make_repo(t / "base");
    ASSERT_EQ(sh(base, c.setup).code, 0);
    for (const char* copy : {"ours", "theirs", "probe"})
      ASSERT_EQ(sh(t.path(), std::string("cp -a base ") + copy).code, 0);
    const auto ours = t / "ours", theirs = t / "theirs";
    EXPECT_EQ(taken_plainly(t / "probe", c.files), c.plain);

    // Ours, then the library's own add from the same index (written afresh before each, so that no
    // entry counts as racily clean in one run and not the other): the same bytes.
    const std::string before = slurp(ours / ".git" / "index");
    write(ours / ".git" / "index", before);
    auto r = git::stage_files(ours.string(), c.files);
    ASSERT_TRUE(r) << r.error();
    const std::string staged = slurp(ours / ".git" / "index");
    write(ours / ".git" / "index", before);
    ASSERT_EQ(stage_by_library(ours, c.files), "");
    EXPECT_TRUE(staged == slurp(ours / ".git" / "index")) << "the index differs from the library's own";
    write(ours / ".git" / "index", staged);
    EXPECT_EQ(git_in(ours, {"fsck", "--no-dangling"}).code, 0);

    if (!c.git_twin) continue;
    std::vector<std::string> add = {"add", "-A", "--"};
    add.insert(add.end(), c.files.begin(), c.files.end());
    git_ok(theirs, add);
    EXPECT_EQ(git_ok(ours, {"ls-files", "-s"}), git_ok(theirs, {"ls-files", "-s"}));
    EXPECT_EQ(git_ok(ours, {"status", "--porcelain=v2", "-uall"}),
              git_ok(theirs, {"status", "--porcelain=v2", "-uall"}));
  }
}

// A failure reaches the caller in the library's words, and nothing is written.
TEST(StageFiles, FailuresAreTheLibrarysAndLeaveTheIndex) {
  TempDir t;
  const auto repo = make_repo(t / "r");
  write(repo / "dir" / "f.txt", "f");
  write(repo / "ok.txt", "ok");
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{"ok.txt", "dir"}, std::vector<std::string>{"ok.txt", ".git/config"}}) {
    SCOPED_TRACE(files.back());
    const std::string before = slurp(repo / ".git" / "index");
    auto r = git::stage_files(repo.string(), files);
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(repo / ".git" / "index"), before);
    EXPECT_EQ(r.error(), stage_by_library(repo, files));
    EXPECT_EQ(slurp(repo / ".git" / "index"), before);
  }
}

}  // namespace
}  // namespace quilm::git_test

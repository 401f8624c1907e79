// Stage, unstage, discard, commit, branches and the file tree's colours, against the git program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "core/json.h"
#include "core/record.h"
#include "git/git.h"
#include "git/git_support.h"

namespace quilm::git_test {
namespace {

// Colour objects are unordered.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }
// nlohmann::json keeps its keys sorted, so objects passed through either overload compare equal
// whatever order their keys were written in. Malformed text throws here, which fails the test.
nlohmann::json unordered(const char* text) { return nlohmann::json::parse(text); }

// The v2 format gives modes and object ids beside the status letters, and -uall names the files
// inside an untracked folder instead of the folder alone, so two clones that differ in either do
// not give the same text.
std::string porcelain(const sfs::path& repo) { return git_ok(repo, {"status", "--porcelain=v2", "-uall"}); }

// One table of operations applied by us to one clone and by the git program to its twin; after
// every step both have the same status and the same index tree.
TEST(IndexTwins, OurOperationsMatchGitsOwn) {
  TempDir t;
  auto origin = make_repo(t / "origin");
  write(origin / "b.txt", "b\n");
  write(origin / "d" / "c.txt", "c\n");
  git_ok(origin, {"add", "."});
  git_ok(origin, {"commit", "-q", "-m", "more"});
  // Both clones start from the same commit, so a later difference in status or index tree can come
  // only from the operations applied to them.
  git_ok(t.path(), {"clone", "-q", origin.string(), (t / "ours").string()});
  git_ok(t.path(), {"clone", "-q", origin.string(), (t / "theirs").string()});
  const auto ours = t / "ours", theirs = t / "theirs";
  // Enough plain files at once for the parallel hashing, beside a link and a deletion, with
  // executable bits and a line-ending rule that changes what is stored.
  std::vector<std::string> many = {".gitattributes", "mlink", "d/c.txt"};
  // With the three names above this makes 153 paths for a single call. The table's lambda holds
  // the list by reference, so it must outlive the steps.
  for (int i = 1; i <= 150; ++i) many.push_back("m" + std::to_string(i) + ".txt");
  struct Step {
    const char* name;
    const char* prepare;  // run in both clones first
    std::function<Result<void>(const std::string&)> us;
    std::vector<std::string> git;  // one git command, or a shell script when it starts with "sh"
  };
  // The steps build on one another and must keep this order; ":" is the shell's no-op, for a step
  // that works on what earlier ones left. The edit of a.txt, for instance, is staged, unstaged and
  // then discarded: discarding restores from the index, so without the unstaging before it the
  // file would keep "A". The deletion of b.txt and the link stay staged until the commit at the
  // end.
  const std::vector<Step> steps = {
      {"stage an edit",
       "printf 'A\\n' > a.txt",
       [](auto& p) { return git::stage_files(p, {"a.txt"}); },
       {"add", "--", "a.txt"}},
      {"stage a deletion",
       "rm b.txt",
       [](auto& p) { return git::stage_files(p, {"b.txt"}); },
       {"add", "--", "b.txt"}},
      {"stage a new file",
       "printf 'n\\n' > n.txt",
       [](auto& p) { return git::stage_files(p, {"n.txt"}); },
       {"add", "--", "n.txt"}},
      {"stage a dangling link",
       "ln -s missing link",
       [](auto& p) { return git::stage_files(p, {"link"}); },
       {"add", "--", "link"}},
      {"unstage the edit",
       ":",
       [](auto& p) { return git::unstage_files(p, {"a.txt"}); },
       {"restore", "--staged", "--", "a.txt"}},
      {"unstage the new file",
       ":",
       [](auto& p) { return git::unstage_files(p, {"n.txt"}); },
       {"restore", "--staged", "--", "n.txt"}},
      {"discard the edit",
       ":",
       [](auto& p) { return git::discard_files(p, {"a.txt"}); },
       {"restore", "--", "a.txt"}},
      {"discard the untracked file",
       ":",
       [](auto& p) { return git::discard_files(p, {"n.txt"}); },
       {"clean", "-fq", "--", "n.txt"}},
      {"stage nothing", ":", [](auto& p) { return git::stage_files(p, {}); }, {"add", "--", ":(exclude)*"}},
      {"stage many files at once",
       "printf '*.txt text=auto\\n' > .gitattributes; for i in $(seq 1 150); do printf 'line %s\\r\\n' $i > "
       "m$i.txt; "
       "done; chmod +x m7.txt m8.txt; ln -s m1.txt mlink; rm d/c.txt",
       [&](auto& p) { return git::stage_files(p, many); },
       [&] {
         std::vector<std::string> add = {"add", "--"};
         add.insert(add.end(), many.begin(), many.end());
         return add;
       }()},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(sh(ours, s.prepare).code, 0);
    ASSERT_EQ(sh(theirs, s.prepare).code, 0);
    auto r = s.us(ours.string());
    ASSERT_TRUE(r) << r.error();
    // For an empty list the twin simply stays as it is, so the comparison below shows that our
    // call changed nothing.
    if (std::string(s.name) != "stage nothing") git_ok(theirs, s.git);
    EXPECT_EQ(porcelain(ours), porcelain(theirs));
    // A tree id is a hash over names, modes and blob ids, so equal ids mean the same staged
    // content, executable bits and links included.
    EXPECT_EQ(git_ok(ours, {"write-tree"}), git_ok(theirs, {"write-tree"}));
  }
  // What a parallel add records of each file is what the file is now: the index's own size, inode
  // and modification time agree with the file's, so git trusts the entry without hashing again.
  for (const char* f : {"m5.txt", "m7.txt"}) {
    // The debug listing prints the stat data held in the index entry. For m5.txt the size must be
    // the 8 bytes of the file on disk, not the 7 of the stored blob; m7.txt adds the executable
    // case. The character after each number below makes it match whole: "size: 8" followed by a
    // tab is not found in "size: 80".
    const std::string debug = git_ok(ours, {"ls-files", "--debug", "--", f});
    std::istringstream st(sh(ours, std::string("stat -c '%Y %i %s' ") + f).out);
    std::string mtime, ino, size;
    st >> mtime >> ino >> size;
    for (const std::string& part : {"mtime: " + mtime + ":", "ino: " + ino + "\n", "size: " + size + "\t"})
      EXPECT_NE(debug.find(part), std::string::npos) << f << " lacks " << part << " in " << debug;
  }
  auto id = git::commit_index(ours.string(), "\n  the change \n\n");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, git_ok(ours, {"rev-parse", "HEAD"}));
  // Read with git_in because git_ok trims its output, which would hide whitespace left around the
  // message. The one line feed expected here is the one git log itself adds.
  EXPECT_EQ(git_in(ours, {"log", "-1", "--format=%B"}).out, "the change\n");
}

TEST(Discard, StaysInsideTheWorkingTree) {
  TempDir t;
  auto repo = make_repo(t / "r");
  write(t / "outside" / "keep.txt", "keep");
  // "sub/keep.txt" now looks like a path inside the repository but leads to a file outside it.
  ASSERT_EQ(::symlink((t / "outside").c_str(), (repo / "sub").c_str()), 0);
  write(repo / "a[1].txt", "literal");
  // git takes brackets in a path as a pattern, and "a[1].txt" also matches "a1.txt". That file is
  // therefore written only after this commit, so that it stays untracked.
  git_ok(repo, {"add", "a[1].txt"});
  git_ok(repo, {"commit", "-q", "-m", "brackets"});
  write(repo / "a1.txt", "untouched");
  write(repo / "a[1].txt", "changed");

  // Pattern characters are literal: only "a[1].txt" is restored, "a1.txt" stays.
  ASSERT_TRUE(git::discard_files(repo.string(), {"a[1].txt"}));
  EXPECT_EQ(slurp(repo / "a[1].txt"), "literal");
  EXPECT_EQ(slurp(repo / "a1.txt"), "untouched");

  // Three ways out of the working tree: an absolute path, a climb through "..", and a path through
  // a link. Each must be refused with an error that names the path, and the file outside must keep
  // its text.
  for (const std::string& bad :
       std::vector<std::string>{(t / "outside" / "keep.txt").string(), std::string("../outside/keep.txt"),
                                std::string("sub/keep.txt")}) {
    auto r = git::discard_files(repo.string(), {bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find(bad), std::string::npos) << r.error();
    EXPECT_EQ(slurp(t / "outside" / "keep.txt"), "keep");
  }
  // The link itself is removed, never its target.
  ASSERT_TRUE(git::discard_files(repo.string(), {"sub"}));
  // symlink_status looks at the entry itself without following it, so a link left dangling would
  // still count as present.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(repo / "sub")));
  EXPECT_EQ(slurp(t / "outside" / "keep.txt"), "keep");
  // An untracked folder goes with its contents; a path that is nowhere is no error.
  write(repo / "u" / "v" / "w", "x");
  ASSERT_TRUE(git::discard_files(repo.string(), {"u", "nowhere"}));
  EXPECT_FALSE(sfs::exists(repo / "u"));

  git_ok(t.path(), {"init", "-q", "--bare", (t / "bare").string()});
  // A missing path alone is no error, as shown just above, so this refusal comes from the
  // repository having no working tree.
  EXPECT_EQ(git::discard_files((t / "bare").string(), {"x"}).error(), "bare repository");
}

TEST(Commit, EdgeCases) {
  TempDir t;
  auto fresh = make_repo(t / "fresh", false);
  // A message of whitespace alone counts as empty. The refusal leaves no commit behind: the next
  // one is still the root.
  EXPECT_EQ(git::commit_index(fresh.string(), " \n\t").error(), "empty commit message");
  write(fresh / "f", "1\n");
  ASSERT_TRUE(git::stage_files(fresh.string(), {"f"}));
  auto root = git::commit_index(fresh.string(), "root");
  ASSERT_TRUE(root) << root.error();
  // rev-list --parents prints the commit's id followed by those of its parents, so a line equal to
  // the id alone proves a root commit.
  EXPECT_EQ(git_ok(fresh, {"rev-list", "--parents", "-1", "HEAD"}), *root);  // no parent
  EXPECT_EQ(git_ok(fresh, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // Nothing staged: a commit with the parent's tree all the same.
  auto same = git::commit_index(fresh.string(), "again");
  ASSERT_TRUE(same);
  EXPECT_EQ(git_ok(fresh, {"rev-parse", "HEAD^{tree}"}), git_ok(fresh, {"rev-parse", "HEAD~1^{tree}"}));

  // Without an identity anywhere.
  const std::string cfg = slurp(test_home() / ".gitconfig");
  write(test_home() / ".gitconfig", "[init]\n\tdefaultBranch = main\n");
  auto anon = git::commit_index(fresh.string(), "who");
  // Put back before the assertion, which leaves the test when it fails: the tests of this program
  // share this home, and later ones need the identity to commit.
  write(test_home() / ".gitconfig", cfg);
  ASSERT_FALSE(anon);
  EXPECT_TRUE(anon.error().starts_with("git identity not configured (user.name/user.email): "))
      << anon.error();
}

TEST(Branches, ListCheckoutAndCreate) {
  TempDir t;
  auto origin = make_repo(t / "origin");
  git_ok(origin, {"checkout", "-q", "-b", "feature"});
  write(origin / "f.txt", "feature\n");
  git_ok(origin, {"add", "f.txt"});
  git_ok(origin, {"commit", "-q", "-m", "feature"});
  git_ok(origin, {"tag", "v1"});
  // A clone checks out the branch its origin is on, so "main" becomes the local branch and
  // "feature" is known only as "origin/feature".
  git_ok(origin, {"checkout", "-q", "main"});
  git_ok(t.path(), {"clone", "-q", origin.string(), (t / "c").string()});
  const auto c = t / "c";

  auto list = git::list_branches(c.string());
  ASSERT_TRUE(list);
  // Local branches come before remote ones, each group by name. The clone's symbolic "origin/HEAD"
  // is not listed, as it is no branch of its own.
  EXPECT_EQ(json::to_value(*list).dump(),
            R"([{"name":"main","isRemote":false},{"name":"origin/feature","isRemote":true},)"
            R"({"name":"origin/main","isRemote":true}])");

  ASSERT_TRUE(git::checkout_branch(c.string(), "origin/feature"));
  EXPECT_EQ(git_ok(c, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
  EXPECT_EQ(git_ok(c, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");

  // A dirty file in the way: nothing changes and the tracking branch made for the attempt is gone.
  git_ok(c, {"checkout", "-q", "main"});
  // The branch must go so that the next checkout has to create it again; git refuses to delete the
  // current branch, hence the switch to main first.
  git_ok(c, {"branch", "-D", "feature"});
  // On main this file is untracked, while "feature" holds its own f.txt, so the checkout would
  // have to overwrite it.
  write(c / "f.txt", "mine\n");
  const std::string before = porcelain(c);
  auto blocked = git::checkout_branch(c.string(), "origin/feature");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("class=Checkout"), std::string::npos) << blocked.error();
  EXPECT_EQ(porcelain(c), before);
  // This lookup is meant to fail, so it goes through git_in, which reports the exit code without
  // failing the test.
  EXPECT_NE(git_in(c, {"rev-parse", "--verify", "-q", "refs/heads/feature"}).code, 0);
  // The tag v1 points at the commit that adds f.txt, so the file would block the next checkout as
  // well.
  sfs::remove(c / "f.txt");

  // Tags and ids detach; unknown names say so.
  ASSERT_TRUE(git::checkout_branch(c.string(), "v1"));
  EXPECT_EQ(git_ok(c, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
  EXPECT_EQ(git_ok(c, {"rev-parse", "HEAD"}), git_ok(c, {"rev-parse", "v1^{commit}"}));
  EXPECT_TRUE(
      git::checkout_branch(c.string(), "nonexistent").error().starts_with("unknown branch nonexistent: "));
  {
    auto repo = git::open_repo(c.string());
    EXPECT_EQ(git::current_branch(repo->get()).error(), "detached HEAD");
  }
  ASSERT_TRUE(git::checkout_branch(c.string(), "main"));
  // symbolic-ref fails on a detached HEAD, so this also shows that HEAD is attached to the branch
  // again, not merely at its commit.
  EXPECT_EQ(git_ok(c, {"symbolic-ref", "--short", "HEAD"}), "main");

  ASSERT_TRUE(git::create_branch(c.string(), "  topic  "));
  EXPECT_EQ(git_ok(c, {"symbolic-ref", "--short", "HEAD"}), "topic");
  EXPECT_EQ(git::create_branch(c.string(), "   ").error(), "empty branch name");
  EXPECT_NE(git::create_branch(c.string(), "main").error().find("code=Exists"), std::string::npos);
  // Without a commit there is nothing a new branch could point at.
  EXPECT_FALSE(git::create_branch(make_repo(t / "fresh", false).string(), "x"));
}

TEST(Branches, TheLongestMatchingRemoteNamesTheLocalBranch) {
  TempDir t;
  auto origin = make_repo(t / "origin");
  auto mirror = make_repo(t / "mirror");
  git_ok(mirror, {"branch", "x"});
  auto c = make_repo(t / "c");
  git_ok(c, {"remote", "add", "origin", origin.string()});
  git_ok(c, {"remote", "add", "origin/mirror", mirror.string()});
  git_ok(c, {"fetch", "-q", "--all"});
  // The name can be split in two ways: remote "origin" with branch "mirror/x", or remote
  // "origin/mirror" with branch "x". The longer remote name wins, so the local branch is "x" and
  // its configured remote is "origin/mirror".
  auto r = git::checkout_branch(c.string(), "origin/mirror/x");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(git_ok(c, {"symbolic-ref", "--short", "HEAD"}), "x");
  EXPECT_EQ(git_ok(c, {"config", "branch.x.remote"}), "origin/mirror");
}

TEST(FileColors, ColoursNamesFoldersAndNestedRepositories) {
  TempDir t;
  auto repo = make_repo(t / "r");
  write(repo / "a" / "x.txt", "x\n");
  write(repo / "b" / "y.txt", "y\n");
  write(repo / "docs" / "guide.md", "g\n");
  git_ok(repo, {"add", "."});
  git_ok(repo, {"commit", "-q", "-m", "tree"});
  write(repo / "a" / "x.txt", "changed\n");
  write(repo / "a" / "new.txt", "n\n");
  write(repo / "b" / "new.txt", "n\n");
  write(repo / "build" / "1", "1");
  write(repo / "build" / "2", "2");
  write(repo / "staged.txt", "s\n");
  git_ok(repo, {"add", "staged.txt"});
  write(repo / "docs" / "guide.md", "changed\n");
  make_repo(repo / "inner");

  // A folder takes its colour from what lies below it, and a modified file outweighs an untracked
  // one: "a" has both and is "modified", "b" has only a new file. A newly staged file still counts
  // as "untracked". The clean a.txt gets no entry, and neither does "docs", which has a change but
  // was not asked for.
  auto colors = git::file_colors(repo.string(), {"a", "b", "build", "staged.txt", "a.txt", "inner"});
  EXPECT_EQ(unordered(colors), unordered(R"({"a":"modified","b":"untracked","build":"untracked",)"
                                         R"("staged.txt":"untracked","inner":"repository"})"));
  // A level below the root matches names relative to itself.
  EXPECT_EQ(git::file_colors((repo / "docs").string(), {"guide.md"}),
            Json::parse(R"({"guide.md":"modified"})"));
  // Outside every repository: only repository roots.
  sfs::create_directories(t / "plain");
  make_repo(t / "plain" / "p");
  // "q" does not exist and is left out without an error.
  EXPECT_EQ(git::file_colors((t / "plain").string(), {"p", "q"}), Json::parse(R"({"p":"repository"})"));

  // Two levels of one repository, one summary for the root, none for the subfolder.
  std::vector<git::GitTreeLevel> levels = {{repo.string(), {"a"}, {"a", "inner"}},
                                           {(repo / "a").string(), {"x.txt", "new.txt"}, {}}};
  // "a" is a plain folder and the second level lies in the root's own repository, so neither adds
  // a summary to those of the root and "inner".
  Json tree = git::tree_status(levels);
  ASSERT_EQ(tree["repositories"].size(), 2u);
  EXPECT_EQ(tree["repositories"][0]["path"], repo.string());
  EXPECT_EQ(tree["repositories"][0]["branch"], "main");
  EXPECT_EQ(tree["repositories"][1]["path"], (repo / "inner").string());
  EXPECT_EQ(unordered(tree["fileColors"][(repo / "a").string()]),
            unordered(R"({"x.txt":"modified","new.txt":"untracked"})"));

  // One status list per repository and request.
  git::StatusCache cache;
  cache.expand_untracked = true;
  (void)git::collect_file_colors(repo.string(), {"a"}, cache);
  (void)git::collect_file_colors((repo / "a").string(), {"x.txt"}, cache);
  (void)git::repository_summary(repo.string(), cache);
  // The three calls share one list although the second names a subfolder, so a level below the
  // root costs no further status run.
  EXPECT_EQ(cache.lists.size(), 1u);
}

TEST(Summaries, RootsOnlyAndOwnersFromGitHubOrigins) {
  TempDir t;
  auto repo = make_repo(t / "r");
  sfs::create_directories(repo / "sub");
  sfs::create_directories(t / "plain");
  write(repo / "u", "u");
  // "sub" lies inside a repository without being its root, and "plain" is in none, so both are
  // dropped. The empty "sub" does not count as untracked either, which leaves the file "u" as the
  // one below.
  auto sums = git::repository_summaries({repo.string(), (repo / "sub").string(), (t / "plain").string()});
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(json::to_value(sums[0]).dump(),
            fmt::format(R"({{"path":"{}","branch":"main","changed":0,"untracked":1}})", repo.string()));
  // A branch without commits is reported as "HEAD", not by its name.
  EXPECT_EQ(git::repository_summaries({make_repo(t / "fresh", false).string()})[0].branch, "HEAD");

  struct Case {
    const char* url;
    const char* login;  // "" when left out
  };
  // The login is the first part of the path, whichever way the address is written:
  // "octo/hello.git" gives "octo", and a missing ".git" or a trailing slash makes no difference.
  // Another host gives no owner.
  const Case cases[] = {{"https://github.com/octo/hello.git", "octo"},
                        {"git@github.com:someone/thing.git", "someone"},
                        {"ssh://git@github.com/org/x/", "org"},
                        {"https://gitlab.com/octo/hello.git", ""}};
  for (const auto& c : cases) {
    // The first round has no origin to remove, so a failure here is expected and its result is
    // ignored.
    git_in(repo, {"remote", "remove", "origin"});
    git_ok(repo, {"remote", "add", "origin", c.url});
    auto owners = git::workspace_owners({(repo / "sub").string()});
    if (*c.login) {
      ASSERT_EQ(owners.size(), 1u) << c.url;
      EXPECT_EQ(owners[0].login, c.login);
      // The origin is found through the enclosing repository, but the answer carries the folder
      // that was asked about, not the repository's root.
      EXPECT_EQ(owners[0].path, (repo / "sub").string());
    } else {
      EXPECT_TRUE(owners.empty()) << c.url;
    }
  }
  EXPECT_TRUE(git::workspace_owners({(t / "plain").string()}).empty());
}

TEST(InitRepository, CreatesOnlyWhereNoRepositoryIs) {
  TempDir t;
  auto repo = make_repo(t / "r");
  sfs::create_directories(repo / "sub");
  // Inside an existing repository the call succeeds and creates nothing.
  ASSERT_TRUE(git::init_repository((repo / "sub").string()));
  EXPECT_FALSE(sfs::exists(repo / "sub" / ".git"));
  write(t / "file", "x");
  EXPECT_EQ(git::init_repository((t / "file").string()).error(), "not a directory: " + (t / "file").string());
  write(t / "tmpl" / "marker", "from the template");
  sfs::create_directories(t / "new");
  git_ok(t.path(), {"config", "--global", "init.templateDir", (t / "tmpl").string()});
  auto r = git::init_repository((t / "new").string());
  // Unset before the result is checked: a failed assertion would leave the test with the setting
  // still in the shared home, where it would affect repositories made by later tests.
  git_ok(t.path(), {"config", "--global", "--unset", "init.templateDir"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(sfs::exists(t / "new" / ".git" / "HEAD"));
  EXPECT_EQ(slurp(t / "new" / ".git" / "marker"), "from the template");
}

}  // namespace
}  // namespace quilm::git_test

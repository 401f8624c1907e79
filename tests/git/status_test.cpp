// Opening, the write lock, status, the ignore test and diffs, compared with the git program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/record.h"
#include "git/git.h"
#include "git/git_support.h"

namespace quilm::git_test {
namespace {

TEST(OpenRepo, FindsTheRepositoryAboveAndNamesWhatFails) {
  TempDir t;
  auto repo = make_repo(t / "r");
  sfs::create_directories(repo / "x" / "y");
  auto deep = git::open_repo((repo / "x" / "y").string());
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(sfs::canonical(git_repository_workdir(deep->get())), sfs::canonical(repo));

  sfs::create_directories(t / "plain");
  EXPECT_EQ(git::open_repo((t / "plain").string()).error(), "NOT_A_REPO");
  auto plain = git::open_repo_checked((t / "plain").string());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, git::OpenFailure::Kind::not_a_repo);

  // A missing reference: the message with the class and code parts.
  git_reference* ref = nullptr;
  const int rc = git_reference_lookup(&ref, deep->get(), "refs/heads/nope");
  EXPECT_EQ(git::library_error_text(rc),
            "reference 'refs/heads/nope' not found; class=Reference (4); code=NotFound (-3)");
}

TEST(OpenRepo, ARepositoryOfAnotherOwnerOpensOnlyOnceMarkedSafe) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir t;
  auto repo = make_repo(t / "theirs");
  ASSERT_EQ(sh(t.path(), "chown -R nobody " + repo.string()).code, 0);

  auto closed = git::open_repo(repo.string());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("GIT_UNSAFE_REPO:")) << closed.error();
  auto unsafe = git::open_repo_checked(repo.string());
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind, git::OpenFailure::Kind::unsafe);
  EXPECT_EQ(unsafe.error().text(), closed.error());

  // Another folder marked safe changes nothing for this one.
  const std::string before = slurp(test_home() / ".gitconfig");
  git_ok(t.path(), {"config", "--global", "--add", "safe.directory", (t / "elsewhere").string()});
  auto still = git::open_repo(repo.string());
  ASSERT_FALSE(still);
  EXPECT_TRUE(still.error().starts_with("GIT_UNSAFE_REPO:")) << still.error();

  git_ok(t.path(), {"config", "--global", "--add", "safe.directory", repo.string()});
  EXPECT_TRUE(git::open_repo(repo.string()));
  write(test_home() / ".gitconfig", before);
}

TEST(RepoWriteLock, OneMutexPerRepositoryWhateverFolderNamesIt) {
  TempDir t;
  auto repo = make_repo(t / "r");
  sfs::create_directories(repo / "sub");
  auto root = git::repo_write_lock(repo.string());
  EXPECT_EQ(root, git::repo_write_lock((repo / "sub").string()));
  EXPECT_EQ(root, git::repo_write_lock(repo.string() + "/"));
  EXPECT_EQ(root, git::repo_write_lock((repo / "sub" / "..").string()));
  // A path that does not exist is locked under its literal text.
  auto missing = git::repo_write_lock((t / "missing").string());
  EXPECT_NE(missing, root);
  EXPECT_EQ(missing, git::repo_write_lock((t / "missing").string()));
}

TEST(RepoWriteLock, WritesThroughRootAndSubfolderAllLand) {
  TempDir t;
  auto repo = make_repo(t / "r");
  sfs::create_directories(repo / "sub");
  for (int i = 0; i < 8; ++i) write(repo / "sub" / ("f" + std::to_string(i)), "x\n");
  std::vector<std::future<Result<void>>> runs;
  for (int i = 0; i < 8; ++i) {
    const std::string via = (i % 2 ? repo / "sub" : repo).string();
    runs.push_back(std::async(std::launch::async,
                              [via, i] { return git::stage_files(via, {"sub/f" + std::to_string(i)}); }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
  const std::string staged = git_ok(repo, {"diff", "--cached", "--name-only"});
  for (int i = 0; i < 8; ++i)
    EXPECT_NE(staged.find("sub/f" + std::to_string(i)), std::string::npos) << staged;
}

TEST(RepoWriteLock, StatusDoesNotWaitForAWrite) {
  TempDir t;
  auto repo = make_repo(t / "r");
  auto mu = git::repo_write_lock(repo.string());
  std::lock_guard held(*mu);
  auto s = std::async(std::launch::async, [&] { return git::read_status(repo.string()); });
  ASSERT_EQ(s.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(s.get());
}

// ---- status against `git status --porcelain=v2` ----

// path -> (XY, additions, deletions) as git reports them: XY from porcelain v2 ("?" for untracked),
// counts from `git diff --numstat` of the side the entry is listed on.
struct Expected {
  std::map<std::string, std::string> xy;
  std::map<std::string, std::pair<std::string, std::string>> staged_counts, unstaged_counts;
};

Expected expected_from_git(const sfs::path& repo) {
  Expected e;
  std::istringstream st(git_ok(repo, {"status", "--porcelain=v2", "-uall"}));
  for (std::string line; std::getline(st, line);) {
    if (line.starts_with("1 ")) {
      std::istringstream f(line);
      std::string kind, xy, sub, mh, mi, mw, hh, hi, path;
      f >> kind >> xy >> sub >> mh >> mi >> mw >> hh >> hi;
      std::getline(f >> std::ws, path);
      e.xy[path] = xy;
    } else if (line.starts_with("? ")) {
      e.xy[line.substr(2)] = "?";
    }
  }
  auto numstat = [&](std::vector<std::string> args, auto& into) {
    std::istringstream ns(git_ok(repo, args));
    for (std::string line; std::getline(ns, line);) {
      std::istringstream f(line);
      std::string a, d, path;
      f >> a >> d;
      std::getline(f >> std::ws, path);
      // A binary file has no lines: git prints "-", the line walk counts nothing.
      into[path] = {a == "-" ? "0" : a, d == "-" ? "0" : d};
    }
  };
  numstat({"diff", "--cached", "--numstat"}, e.staged_counts);
  numstat({"diff", "--numstat"}, e.unstaged_counts);
  return e;
}

std::string word_of(char c) {
  switch (c) {
    case 'A':
      return "added";
    case 'D':
      return "deleted";
    case 'T':
      return "typechange";
    default:
      return "modified";
  }
}

void expect_matches_git(const sfs::path& repo, const git::GitStatus& s) {
  const Expected e = expected_from_git(repo);
  std::map<std::string, std::string> ours;
  for (const auto& f : s.staged) ours[f.path] += "S";
  for (const auto& f : s.unstaged) ours[f.path] += "U";
  for (const auto& f : s.untracked) ours[f.path] += "?";
  std::map<std::string, std::string> theirs;
  for (const auto& [path, xy] : e.xy) {
    if (xy == "?") {
      theirs[path] = "?";
      continue;
    }
    // A path removed from the index but kept on disk is only untracked for us.
    if (xy[0] != '.') theirs[path] += "S";
    if (xy[1] != '.') theirs[path] += "U";
  }
  for (const auto& [path, x] : ours)
    if (x == "?" && theirs[path] == "S") theirs[path] = "?";
  EXPECT_EQ(ours, theirs);
  auto counts = [](const git::GitFileEntry& f) {
    if (!f.additions) return std::pair<std::string, std::string>("-", "-");
    return std::pair(std::to_string(*f.additions), std::to_string(*f.deletions));
  };
  for (const auto& f : s.staged) {
    if (e.staged_counts.count(f.path)) {
      EXPECT_EQ(counts(f), e.staged_counts.at(f.path)) << f.path;
    }
    EXPECT_EQ(f.status, word_of(e.xy.at(f.path)[0] == '.' ? e.xy.at(f.path)[1] : e.xy.at(f.path)[0]))
        << f.path;
  }
  for (const auto& f : s.unstaged) {
    if (e.unstaged_counts.count(f.path)) {
      EXPECT_EQ(counts(f), e.unstaged_counts.at(f.path)) << f.path;
    }
  }
}

TEST(ReadStatus, AgreesWithGitOverATableOfStates) {
  struct Case {
    const char* name;
    const char* script;  // run in a repository with a.txt committed on main
  };
  const Case cases[] = {
      {"clean", ":"},
      {"edited", "printf 'one\\nTWO\\nthree\\n' > a.txt"},
      {"staged then edited", "printf 'x\\ny\\n' > n.txt && git add n.txt && printf 'x\\ny\\nz\\n' > n.txt"},
      {"staged deletion", "git rm -q a.txt"},
      {"deleted on disk", "rm a.txt"},
      {"renamed on disk", "mv a.txt b.txt"},
      {"removed from the index, kept", "git rm -q --cached a.txt"},
      {"untracked folder",
       "mkdir -p u/v && printf 'a\\nb' > u/one && printf 'a\\n' > u/v/two && : > u/empty"},
      {"typechange", "rm a.txt && ln -s elsewhere a.txt"},
      {"binary", "printf 'a\\0b' > bin && git add bin && printf 'c\\0d' > bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto repo = make_repo(t / "r");
    ASSERT_EQ(sh(repo, c.script).code, 0);
    auto s = git::read_status(repo.string());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->branch, "main");
    expect_matches_git(repo, *s);
  }
}

// ---- the stat-data refresh after a touch ----

// Waits until the kernel's file clock has moved past every time the tree holds, so that the status
// may trust what it hashes (files changed within the current tick are left to the status walk).
void wait_for_next_tick() {
  timespec start{}, now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  do {
    std::this_thread::yield();
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec);
}

// git keeps file times to the second: a change made within the second in which its entry was
// recorded, keeping the size and setting the times back, looks unchanged to git's own status. Each
// case's change is made in a later second, as an edit after a checkout is.
// There is no event to wait on and no clock to drive: the file system stamps the kernel's wall
// clock, which a test cannot move. The sleep is safe because nothing depends on how long it lasts:
// it only aims at the next second boundary, and the loop reads the clock again and sleeps once more
// if it woke early, so a slow or early wake-up changes only the wait, never what the test checks.
void wait_for_next_second() {
  timespec start{}, now{};
  ::clock_gettime(CLOCK_REALTIME, &start);
  do {
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - start.tv_nsec));
    ::clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_sec == start.tv_sec);
}

// A repository with 600 committed files in six folders besides a.txt, enough for several threads;
// made once and copied for each case, with the copy's index refreshed by git.
sfs::path make_wide_repo(const sfs::path& dir) {
  static TempDir keep;
  static const sfs::path tmpl = [] {
    auto repo = make_repo(keep / "wide");
    for (int d = 0; d < 6; ++d) {
      sfs::create_directories(repo / ("d" + std::to_string(d)));
      for (int i = d; i < 600; i += 6)
        write(repo / ("d" + std::to_string(d)) / ("f" + std::to_string(i) + ".txt"),
              "file " + std::to_string(i) + "\nsecond line\n");
    }
    git_ok(repo, {"add", "-A"});
    git_ok(repo, {"commit", "-q", "-m", "wide"});
    return repo;
  }();
  sfs::copy(tmpl, dir, sfs::copy_options::recursive);
  git_ok(dir, {"update-index", "-q", "--refresh"});
  return dir;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

TEST(ReadStatus, AfterATouchAgreesWithGitAndLeavesTheIndexRefreshed) {
  const std::string touch = "find . -path ./.git -prune -o -type f -exec touch {} +";
  struct Case {
    const char* name;
    std::string before;  // run first; then the clock moves on, then
    std::string after;   // this, and the status
    // What `git diff-files` lists right after our status: entries whose stat data still differs.
    std::set<std::string> dirty;
    bool foreign_lock = false;  // index.lock held by another program
    bool our_lock = false;      // a write of ours holds the repository
  };
  const Case cases[] = {
      {"every file touched", ":", touch, {}},
      {"touched, one changed keeping its size and recorded times",
       "cp -p d0/f0.txt ../ref",
       touch + " && printf 'FILE 0\\nSECOND LINE\\n' > d0/f0.txt && touch -r ../ref d0/f0.txt",
       {"d0/f0.txt"}},
      {"racy: the index no newer than most entries, one changed unseen by its times",
       "cp -p d1/f1.txt ../ref",
       "printf 'file 1\\nsecond LINE\\n' > d1/f1.txt && touch -r ../ref d1/f1.txt && touch -r ../ref "
       ".git/index",
       {"d1/f1.txt"}},
      {"touched, size and executable bit changed",
       ":",
       touch + " && chmod +x d3/f3.txt && echo more >> d4/f4.txt",
       {"d3/f3.txt", "d4/f4.txt"}},
      {"skip-worktree entries, missing and changed",
       "git update-index --skip-worktree d1/f1.txt d2/f2.txt && rm d1/f1.txt && echo other > d2/f2.txt",
       touch,
       {}},
      {"sparse checkout of two folders", "git sparse-checkout set d0 d1", touch, {}},
      {"line endings converted on the way in",
       "git config core.autocrlf true && printf 'x\\r\\ny\\r\\n' > crlf.txt && git add crlf.txt && "
       "git commit -qm crlf",
       touch,
       {}},
      {"index locked by another program", ":", touch + " && printf theirs > .git/index.lock", {}, true},
      {"a write of ours holds the repository", ":", touch, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto repo = make_wide_repo(t / "r");
    ASSERT_EQ(sh(repo, c.before).code, 0);
    wait_for_next_second();
    ASSERT_EQ(sh(repo, c.after).code, 0);
    wait_for_next_tick();
    const std::string index_before = slurp(repo / ".git" / "index");
    std::optional<Result<git::GitStatus>> s;
    if (c.our_lock) {
      auto mu = git::repo_write_lock(repo.string());
      std::lock_guard held(*mu);
      s = std::async(std::launch::async, [&] { return git::read_status(repo.string()); }).get();
    } else {
      s = git::read_status(repo.string());
    }
    ASSERT_TRUE(*s) << (*s).error();

    if (c.foreign_lock || c.our_lock) {
      // Nothing written: the index is the one read, another program's lock stays as it was.
      EXPECT_EQ(slurp(repo / ".git" / "index"), index_before);
      if (c.foreign_lock) {
        EXPECT_EQ(slurp(repo / ".git" / "index.lock"), "theirs");
        sfs::remove(repo / ".git" / "index.lock");
      }
    } else {
      EXPECT_NE(slurp(repo / ".git" / "index"), index_before);
      std::string entries;  // what the index and the disk say of the paths that must stay dirty
      for (const auto& p : c.dirty)
        entries += git_ok(repo, {"ls-files", "--debug", "--", p}) + "\n" + sh(repo, "stat " + p).out;
      EXPECT_EQ(lines_of(git_ok(repo, {"diff-files", "--name-only"})), c.dirty) << entries;
      EXPECT_EQ(git_in(repo, {"fsck", "--no-progress", "--no-dangling"}).code, 0);
      // The next status has nothing left to refresh.
      const std::string refreshed = slurp(repo / ".git" / "index");
      ASSERT_TRUE(git::read_status(repo.string()));
      EXPECT_EQ(slurp(repo / ".git" / "index"), refreshed);
    }
    // The answer is git's, also when nothing could be written.
    expect_matches_git(repo, **s);
  }
}

TEST(ReadStatus, UntrackedLineCountsStopAtTheLimits) {
  TempDir t;
  auto repo = make_repo(t / "r");
  write(repo / "two", "a\nb");
  write(repo / "one", "a\n");
  write(repo / "empty", "");
  write(repo / "big", std::string(1048577, 'x'));
  write(repo / "limit", std::string(1048576, '\n').substr(0, 100000));
  write(repo / "many", std::string(100001, '\n'));
  write(repo / "nul", std::string("a\0b", 3));
  ASSERT_EQ(::symlink("two", (repo / "link").c_str()), 0);
  auto s = git::read_status(repo.string());
  ASSERT_TRUE(s) << s.error();
  std::map<std::string, std::optional<uint64_t>> got;
  for (const auto& f : s->untracked) {
    got[f.path] = f.additions;
    if (f.additions) {
      EXPECT_EQ(f.deletions, 0u);
    }
  }
  const std::map<std::string, std::optional<uint64_t>> want = {{"two", 2},
                                                               {"one", 1},
                                                               {"empty", 0},
                                                               {"big", std::nullopt},
                                                               {"limit", 100000},
                                                               {"many", std::nullopt},
                                                               {"nul", std::nullopt},
                                                               {"link", std::nullopt}};
  EXPECT_EQ(got, want);
}

TEST(ReadStatus, BranchUpstreamAndSparseCheckout) {
  TempDir t;
  auto origin = make_repo(t / "origin");
  git_ok(t.path(), {"clone", "-q", origin.string(), (t / "clone").string()});
  auto clone = t / "clone";
  auto s = git::read_status(clone.string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ahead, 0u);
  EXPECT_EQ(s->behind, 0u);
  write(clone / "n", "n\n");
  git_ok(clone, {"add", "n"});
  git_ok(clone, {"commit", "-q", "-m", "local"});
  s = git::read_status(clone.string());
  EXPECT_EQ(s->ahead, 1u);
  EXPECT_EQ(s->behind, 0u);
  EXPECT_EQ(json::to_value(*s).dump().find("\"ahead\":1"), json::to_value(*s).dump().find("\"ahead\""));

  // No upstream: the keys are left out; detached: "HEAD".
  git_ok(clone, {"checkout", "-q", "-b", "solo"});
  s = git::read_status(clone.string());
  EXPECT_FALSE(json::to_value(*s).contains("ahead"));
  git_ok(clone, {"checkout", "-q", "--detach"});
  EXPECT_EQ(git::read_status(clone.string())->branch, "HEAD");

  // Unborn: the name HEAD points to, every staged file added with its counts.
  auto fresh = make_repo(t / "fresh", false);
  write(fresh / "f", "1\n2\n");
  git_ok(fresh, {"add", "f"});
  s = git::read_status(fresh.string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->branch, "main");
  ASSERT_EQ(s->staged.size(), 1u);
  EXPECT_EQ(s->staged[0].status, "added");
  EXPECT_EQ(s->staged[0].additions, 2u);

  // A skip-worktree path missing from disk is not an unstaged deletion.
  auto repo = make_repo(t / "sparse");
  git_ok(repo, {"update-index", "--skip-worktree", "a.txt"});
  sfs::remove(repo / "a.txt");
  s = git::read_status(repo.string());
  EXPECT_TRUE(s->unstaged.empty());
}

TEST(IgnoreTest, AgreesWithGitCheckIgnore) {
  TempDir t;
  auto repo = make_repo(t / "r");
  write(repo / ".gitignore", "*.log\nbuild/\nkept/\n");
  write(repo / "kept" / "tracked.txt", "x");
  git_ok(repo, {"add", "-f", "kept/tracked.txt"});
  write(repo / "tracked.log", "x");
  git_ok(repo, {"add", "-f", "tracked.log"});
  git_ok(repo, {"commit", "-q", "-m", "tracked but ignored"});
  write(repo / "x.log", "x");
  write(repo / "build" / "o", "x");
  write(repo / "src" / "deep.log", "x");
  auto ctx = git::open_ignore_context(repo.string());
  ASSERT_TRUE(ctx);
  const std::pair<const char*, bool> paths[] = {{"x.log", false}, {"tracked.log", false},     {"build", true},
                                                {"kept", true},   {"src/deep.log", false},    {"src", true},
                                                {"a.txt", false}, {"kept/tracked.txt", false}};
  for (const auto& [p, dir] : paths) {
    // check-ignore without --no-index already leaves tracked paths out; folders holding tracked
    // files are tested by their contents in git, and by the folder entry here.
    const bool git_says =
        git_in(repo, {"check-ignore", "-q", dir ? std::string(p) + "/" : std::string(p)}).code == 0;
    bool want = git_says;
    if (std::string(p) == "kept") want = false;  // holds a tracked file
    EXPECT_EQ(git::is_path_ignored(*ctx, p, dir), want) << p;
  }
}

// ---- diffs ----

TEST(DiffFile, EqualsGitDiffOnBothSides) {
  TempDir t;
  auto repo = make_repo(t / "r");
  write(repo / "a.txt", "one\nTWO\nthree\n");
  git_ok(repo, {"add", "a.txt"});
  write(repo / "a.txt", "zero\none\nTWO\nthree\n");
  write(repo / "new.txt", "n1\nn2\n");
  for (bool staged : {true, false}) {
    auto ours = git::diff_file(repo.string(), "a.txt", staged);
    ASSERT_TRUE(ours) << ours.error();
    std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff"};
    if (staged) args.push_back("--cached");
    args.insert(args.end(), {"--", "a.txt"});
    EXPECT_EQ(*ours, git_in(repo, args).out) << staged;
  }
  auto untracked = git::diff_file(repo.string(), "new.txt", false);
  ASSERT_TRUE(untracked);
  EXPECT_NE(untracked->find("new file mode 100644"), std::string::npos);
  EXPECT_NE(untracked->find("+n1\n+n2\n"), std::string::npos);
  EXPECT_EQ(*git::diff_file(repo.string(), "new.txt", true), "");
  EXPECT_EQ(git::diff_file((t.path()).string(), "a.txt", true).error(), "NOT_A_REPO");
}

TEST(DiffFile, BinaryHugeAndUndecodableFiles) {
  TempDir t;
  auto repo = make_repo(t / "r");
  write(repo / "bin", std::string("a\0b", 3));
  auto bin = git::diff_file(repo.string(), "bin", false);
  ASSERT_TRUE(bin);
  EXPECT_NE(bin->find("Binary files"), std::string::npos);
  EXPECT_EQ(bin->find("@@"), std::string::npos);

  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line number " + std::to_string(i) + "\n";
  write(repo / "big", big);
  auto huge = git::diff_file(repo.string(), "big", false);
  ASSERT_TRUE(huge);
  const std::string note = "[... diff truncated: file too large to preview ...]\n";
  ASSERT_TRUE(huge->ends_with("\n" + note));
  const std::string body = huge->substr(0, huge->size() - note.size());
  EXPECT_LE(body.size(), 2097152u);
  EXPECT_TRUE(body.ends_with("\n"));
  EXPECT_NE(body.find("+line number 0\n"), std::string::npos);

  write(repo / "latin1", "caf\xe9\n");
  auto lossy = git::diff_file(repo.string(), "latin1", false);
  ASSERT_TRUE(lossy);
  EXPECT_NE(lossy->find("+caf\xef\xbf\xbd\n"), std::string::npos) << *lossy;
}

}  // namespace
}  // namespace quilm::git_test

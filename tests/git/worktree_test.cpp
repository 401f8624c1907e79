// The git runner, the parsers, and worktree listing, creation and removal with the git program.
#include "git/worktree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "core/env.h"
#include "core/json.h"
#include "core/record.h"
#include "git/git.h"
#include "git/git_support.h"
#include "support/child.h"
#include "support/wait.h"

namespace quilm::git_test {
namespace {

using namespace git_worktree;

// PATH for the test's own fake programs, ahead of the real one, set through the children's
// environment overlay (never setenv while threads run).
struct PathOverlay {
  // The old value is read before it is overwritten, and the colon is added only when there was
  // one, because an empty PATH entry means the current directory. With front "/t/bin" and an old
  // "/usr/bin" the children get "/t/bin:/usr/bin".
  explicit PathOverlay(const std::string& front) {
    old = env::get("PATH");
    env::set("PATH", front + (old ? ":" + *old : ""));
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
  // tests in the process don't inherit the fake programs.
  ~PathOverlay() { env::set("PATH", old); }
  std::optional<std::string> old;
};

// Running, and not merely a zombie waiting to be reaped.
bool process_alive(pid_t pid) {
  // The command name stands in parentheses and may itself hold spaces or a ")", so the search goes
  // from the right. In "12 (sh) S 1" the last ")" is at index 6 and the state letter at index 8.
  // An empty text has no ")" and counts as not alive.
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(RunGit, CapturesBothStreamsAndReportsMissingGit) {
  TempDir t;
  auto repo = make_repo(t / "r");
  auto ok = run_git(repo.string(), {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out, "main\n");
  EXPECT_EQ(ok->exit_code, 0u);
  // A git command that fails is still a successful result that carries the exit code and stderr.
  // The error side is left for a git that could not be started, as shown below.
  auto bad = run_git(repo.string(), {"rev-parse", "--verify", "nope"});
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->exit_code, 0u);
  EXPECT_FALSE(bad->err.empty());

  // An empty folder as the whole PATH leaves no git to find. PATH is put back before the ASSERT,
  // which would otherwise return from the test with the broken value in place.
  sfs::create_directories(t / "nogit");
  {
    auto old = env::get("PATH");
    env::set("PATH", (t / "nogit").string());
    auto missing = run_git(repo.string(), {"status"});
    env::set("PATH", old);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("spawn git: ")) << missing.error();
  }
}

TEST(RunGit, LargeOutputsAndACancelThatEndsTheWholeTree) {
  TempDir t;
  sfs::create_directories(t / "bin");
  write(t / "bin" / "git",
        "#!/bin/sh\n"
        "echo $$ > \"$PIDS\"/git\n"
        "sleep 600 & echo $! > \"$PIDS\"/sleep\n"
        "head -c 10000000 /dev/zero | tr '\\0' o\n"
        "head -c 10000000 /dev/zero | tr '\\0' e >&2\n"
        "[ -n \"$HANG\" ] && wait\n"
        "exit 0\n");
  sfs::permissions(t / "bin" / "git", sfs::perms::owner_all);
  sfs::create_directories(t / "pids");
  PathOverlay path((t / "bin").string());
  // The script finds its pid folder through PIDS, so the variable has to be set for each run that
  // starts the script.
  env::set("PIDS", (t / "pids").string());

  auto whole = run_git(t.path().string(), {"x"});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->out.size(), 10000000u);
  EXPECT_EQ(whole->err.size(), 10000000u);
  EXPECT_FALSE(whole->canceled);
  // The script has exited by now without waiting for its sleep, so this pid belongs to a process
  // that would go on for 600 seconds if the runner did not end it.
  const pid_t leftover = std::stoi(slurp(t / "pids" / "sleep"));
  quilm::testing::wait_until([&] { return !process_alive(leftover); }, std::chrono::seconds(5));
  EXPECT_FALSE(process_alive(leftover)) << "what git left running ends with the run";

  env::set("HANG", "1");
  // The pid files of the first run must go, or the wait below would accept them at once and the
  // cancel could come before the second script has started.
  sfs::remove(t / "pids" / "sleep");
  sfs::remove(t / "pids" / "git");
  auto token = std::make_shared<CancellationToken>();
  // run_git blocks until the process ends, and with HANG set that takes a cancel, so it runs on
  // its own thread while this one cancels.
  auto run = std::async(std::launch::async, [&] { return run_git(t.path().string(), {"x"}, token); });
  // Wait until the fake git has written both pids (whole lines), then cancel.
  auto written = [&](const char* name) {
    // The closing newline shows that the whole line has arrived. Without the check a half-written
    // "123" of "12345" could be read as a pid.
    const std::string s = slurp(t / "pids" / name);
    return !s.empty() && s.back() == '\n';
  };
  ASSERT_TRUE(quilm::testing::wait_until([&] { return written("git") && written("sleep"); }));
  const pid_t git_pid = std::stoi(slurp(t / "pids" / "git"));
  const pid_t sleep_pid = std::stoi(slurp(t / "pids" / "sleep"));
  token->cancel();
  auto r = run.get();
  // Both variables are cleared once the run has ended but before the ASSERT, so a failure here
  // leaves nothing behind for other tests.
  env::set("HANG", std::nullopt);
  env::set("PIDS", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // A cancelled run is reported as a value with the canceled flag, not as an error, so callers
  // have to check the flag themselves.
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(process_alive(git_pid));
  EXPECT_FALSE(process_alive(sleep_pid));

  // A token cancelled before the run starts ends it at once instead of letting it hang.
  env::set("HANG", "1");
  env::set("PIDS", (t / "pids").string());
  auto early = std::make_shared<CancellationToken>();
  early->cancel();
  auto pre = run_git(t.path().string(), {"x"}, early);
  env::set("HANG", std::nullopt);
  env::set("PIDS", std::nullopt);
  ASSERT_TRUE(pre) << pre.error();
  EXPECT_TRUE(pre->canceled);
}

TEST(TruncateOutput, CutsAtACharacterBoundaryAfter300Bytes) {
  const std::string a300(300, 'a');
  // Whitespace is trimmed before the length is measured: 303 bytes come in, 300 remain, and no
  // ellipsis is added.
  EXPECT_EQ(truncate_output("  " + a300 + "\n"), a300);
  EXPECT_EQ(truncate_output(a300 + "b"), a300 + "…");
  // "é" (2 bytes) across byte 300 is dropped whole.
  EXPECT_EQ(truncate_output(std::string(299, 'a') + "é" + "zz"), std::string(299, 'a') + "…");
}

TEST(PorcelainList, ParsesGoldenAndRealListings) {
  // The sample mixes a line ahead of the first record, a lock with and without a reason, CRLF
  // endings, a detached head, a branch outside refs/heads, a record with no HEAD line and a last
  // record with no blank line after it.
  const char* golden =
      "junk before\n"
      "worktree /r\nHEAD abc\nbranch refs/heads/main\n\n"
      "worktree /w1\nHEAD def\nbranch refs/heads/team/x\nlocked\n\n"
      "worktree /w2\r\nHEAD 123\r\ndetached\r\nlocked held by a test\r\nprunable gitdir file points "
      "elsewhere\r\n\n"
      "worktree /w3\nbranch refs/tags/v1\n";
  // The first record is the main worktree. Only the "refs/heads/" prefix is taken off, so
  // "refs/heads/team/x" becomes "team/x" while "refs/tags/v1" stays whole. A bare "locked" sets
  // the flag but yields no lockReason key, and a missing HEAD gives an empty string.
  EXPECT_EQ(
      json::to_value(parse_porcelain_list(golden)).dump(),
      R"([{"path":"/r","branch":"main","head":"abc","isMain":true,"locked":false,"prunable":false},)"
      R"({"path":"/w1","branch":"team/x","head":"def","isMain":false,"locked":true,"prunable":false},)"
      R"({"path":"/w2","branch":null,"head":"123","isMain":false,"locked":true,"lockReason":"held by a test","prunable":true},)"
      R"({"path":"/w3","branch":"refs/tags/v1","head":"","isMain":false,"locked":false,"prunable":false}])");
  EXPECT_TRUE(parse_porcelain_list("").empty());

  TempDir t;
  auto repo = make_repo(t / "r");
  git_ok(repo, {"worktree", "add", "-q", "-b", "locked", (t / "l").string()});
  git_ok(repo, {"worktree", "lock", "--reason", "a reason", (t / "l").string()});
  git_ok(repo, {"worktree", "add", "-q", "--detach", (t / "d").string()});
  git_ok(repo, {"worktree", "add", "-q", "-b", "gone", (t / "g").string()});
  // Deleting the folder by hand leaves git's own record of the worktree in place, which is what
  // makes git list it as prunable.
  sfs::remove_all(t / "g");
  auto list = worktree_list(repo.string());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE((*list)[0].is_main);
  std::map<std::string, WorktreeInfo> by_name;
  // The main worktree comes first, so the loop starts at 1. The others are keyed by folder name,
  // so the checks don't depend on the order in which git lists them.
  for (size_t i = 1; i < list->size(); ++i) {
    EXPECT_FALSE((*list)[i].is_main);
    by_name[sfs::path((*list)[i].path).filename()] = (*list)[i];
  }
  EXPECT_EQ(by_name["l"].lock_reason, "a reason");
  EXPECT_TRUE(by_name["l"].locked);
  EXPECT_EQ(by_name["d"].branch, std::nullopt);
  EXPECT_TRUE(by_name["g"].prunable);
  // The listing is the same from inside a linked worktree: the main one and all three linked ones.
  EXPECT_EQ(worktree_list((t / "l").string())->size(), 4u);
  EXPECT_EQ(worktree_list("/").error(), "NOT_A_REPO");
}

TEST(Parsers, PullRequestInputGitHubRemotesAndPaths) {
  // A number may be plain, have one "#" or "+" in front, or follow "/pull/" in a URL, where later
  // path parts are ignored. Zero is refused in both forms, and so are digits followed by other
  // text.
  const std::pair<const char*, std::optional<uint64_t>> inputs[] = {
      {"12", 12},
      {" #12 ", 12},
      {"+7", 7},
      {"https://github.com/o/r/pull/34/files", 34},
      {"0", std::nullopt},
      {"##1", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {"/pull/0", std::nullopt}};
  for (const auto& [in, want] : inputs) EXPECT_EQ(parse_pr_input(in), want) << in;

  // Trailing slashes and repeated ".git" endings are stripped, so "o/r.git.git" gives "o/r". Extra
  // path parts, another host, a user name in an https URL or a missing repository name give no
  // result.
  const std::pair<const char*, std::optional<std::string>> remotes[] = {
      {"git@github.com:o/r.git/", "o/r"},
      {"https://github.com/o/r.git/", "o/r"},
      {"http://github.com/o/r.git.git", "o/r"},
      {"ssh://git@github.com/o/r.git/", "o/r"},
      {"https://github.com/o/r/tree/main", std::nullopt},
      {"https://gitlab.com/o/r", std::nullopt},
      {"https://user@github.com/o/r", std::nullopt},
      {"git@github.com:o", std::nullopt}};
  for (const auto& [in, want] : remotes) EXPECT_EQ(parse_github_remote(in), want) << in;

  TempDir t;
  sfs::create_directories(t / "d");
  ASSERT_EQ(::symlink((t / "d").c_str(), (t / "link").c_str()), 0);
  EXPECT_TRUE(same_path((t / "d").string(), (t / "link").string()));
  EXPECT_TRUE(same_path((t / "d").string(), (t / "d").string() + "/"));
  // Neither path exists here, so no file can settle the question. Extra trailing slashes are still
  // ignored, while a difference in letter case counts.
  EXPECT_TRUE(same_path((t / "missing").string(), (t / "missing").string() + "//"));
  EXPECT_FALSE(same_path((t / "missing").string(), (t / "MISSING").string()));
  // The dots are resolved in the text alone, so none of these folders needs to exist.
  EXPECT_EQ(lexical_normalize("/a/./b/../c"), "/a/c");
  // The part that exists is resolved through the link and the missing "x/y" is appended to it. The
  // expected side uses canonical as well, because the temporary folder may itself lie behind a
  // link.
  EXPECT_EQ(normalize_path((t / "link" / "x" / "y").string()),
            (sfs::canonical(t / "d") / "x" / "y").string());
}

TEST(WorktreeCreations, CancellingWakesTheCreationAndLeavesTheEntry) {
  WorktreeCreations creations;
  auto token = register_creation(creations, "c1");
  int woken = 0;
  token->on_cancel([&] { ++woken; });
  // The waiter may block for up to ten seconds. A true result means that the cancel woke it and
  // not the timeout.
  std::thread waiter([&] { EXPECT_TRUE(token->wait_for(std::chrono::seconds(10))); });
  EXPECT_TRUE(cancel_creation(creations, "c1"));
  waiter.join();
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(cancel_creation(creations, "c1"));  // still registered until it ends
  // A repeated cancel finds the entry and answers true, but the callbacks are not run a second
  // time.
  EXPECT_EQ(woken, 1);
  token->on_cancel([&] { ++woken; });  // late waiters are called at once
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(creations.size(), 1u);
  EXPECT_FALSE(cancel_creation(creations, "unknown"));

  // A second registration of the id replaces the token: a cancel reaches only the newer one.
  auto newer = register_creation(creations, "c2");
  auto newest = register_creation(creations, "c2");
  EXPECT_TRUE(cancel_creation(creations, "c2"));
  EXPECT_FALSE(newer->is_cancelled());
  EXPECT_TRUE(newest->is_cancelled());
  unregister_creation(creations, "c2");
  // Unregistering an id that is already gone must do no harm.
  unregister_creation(creations, "c2");
  EXPECT_FALSE(cancel_creation(creations, "c2"));
}

// ---- creation ----

struct Recorder {
  // Guards events, because a creation may run on another thread than the test, as in the
  // cancelling test below.
  std::mutex mu;
  std::vector<Json> events;
  // Copies the stage names in the order of emission, under the lock, so a test can compare the
  // whole course of a creation at once.
  std::vector<std::string> stages() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["stage"]);
    return out;
  }
};

// Gives each test its own repository and services that only record: progress payloads go to rec
// and registrations to rows. A test calls create_worktree with these and then checks what was
// recorded along with the folders and branches on disk.
struct CreateFixture : ::testing::Test {
  TempDir t;
  // Built from t, so it has to stay declared after it. Members are initialised in order of
  // declaration.
  sfs::path repo = make_repo(t / "r");
  Recorder rec;
  std::vector<std::tuple<std::string, Json, std::string, std::string>> rows;
  WorktreeServices services;
  WorktreeCreations creations;
  void SetUp() override {
    services.emit = [this](std::string_view event, const Json& payload) {
      EXPECT_EQ(event, kCreateProgressEvent);
      std::lock_guard lk(rec.mu);
      rec.events.push_back(payload);
    };
    services.upsert_workspace = [this](const std::string& p, const Json& m, const std::string& k,
                                       const std::string& parent) -> Result<void> {
      // Each row keeps the arguments in call order: path, metadata, kind, parent id. The tests
      // read them by index, so the order matters. Returning success lets the creation go on to its
      // "done" stage.
      rows.emplace_back(p, m, k, parent);
      return {};
    };
  }
  // Fills in only what every creation needs. Each test adds its own base, existing-branch flag or
  // pull request number.
  WorktreeCreateArgs args(const std::string& branch, const std::string& dir) {
    WorktreeCreateArgs a;
    a.repo_path = repo.string();
    a.parent_workspace_id = "parent-1";
    a.branch = branch;
    a.worktree_path = (t / dir).string();
    return a;
  }
};

TEST_F(CreateFixture, NewBranchFromABaseThenAnExistingOne) {
  auto a = args("feature", "wt");
  a.base_ref = "main";
  // The id is passed with spaces around it, and the events carry it trimmed as "c1".
  ASSERT_TRUE(create_worktree(services, creations, " c1 ", a));
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"validate", "add", "register", "done"}));
  EXPECT_EQ(rec.events[1]["message"], "feature");
  EXPECT_EQ(rec.events[0]["creationId"], "c1");
  ASSERT_EQ(rows.size(), 1u);
  // The metadata holds only what was given, so there are no keys for a pull request here.
  EXPECT_EQ(std::get<1>(rows[0]).dump(), R"({"worktree":{"branch":"feature","baseRef":"main"}})");
  EXPECT_EQ(std::get<2>(rows[0]), "worktree");
  EXPECT_EQ(std::get<3>(rows[0]), "parent-1");
  EXPECT_EQ(git_ok(t / "wt", {"symbolic-ref", "--short", "HEAD"}), "feature");
  // Creating the worktree also sets this option in the repository's configuration, which lets a
  // first push from the new branch set its upstream.
  EXPECT_EQ(git_ok(repo, {"config", "push.autoSetupRemote"}), "true");
  // The entry for the id is removed once the creation has ended, so the map doesn't grow with
  // finished ids.
  EXPECT_EQ(creations.size(), 0u);

  // The same worktree again with existingBranch: reused, then refused as checked out.
  rec.events.clear();
  a.existing_branch = true;
  auto again = create_worktree(services, creations, "c2", a);
  // The folder "wt" exists as well, yet the answer is about the branch. The result carries the
  // readable text and the event the fixed errorKind.
  EXPECT_EQ(again.error(), "branch feature is already checked out in another worktree");
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"validate", "failed"}));
  EXPECT_EQ(rec.events[1]["errorKind"], "branch_checked_out");

  // This branch exists but is not checked out anywhere, so it can be used without a base.
  git_ok(repo, {"branch", "other"});
  rec.events.clear();
  auto b = args("other", "wt2");
  b.existing_branch = true;
  ASSERT_TRUE(create_worktree(services, creations, "c3", b));
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"validate", "add", "register", "done"}));
}

TEST_F(CreateFixture, EachErrorKindOnce) {
  // This folder has content and is no repository, so it serves two cases: as a repo_path that is
  // not one and as a target that is already in use.
  write(t / "taken" / "f", "x");
  struct Case {
    const char* kind;
    std::function<void(WorktreeCreateArgs&)> change;
  };
  git_ok(repo, {"branch", "exists"});
  const Case cases[] = {
      {"not_a_repo", [&](auto& a) { a.repo_path = (t / "taken").string(); }},
      {"invalid_branch", [](auto& a) { a.branch = "bad..name"; }},
      {"branch_not_found", [](auto& a) { a.existing_branch = true; }},
      {"branch_exists", [](auto& a) { a.branch = "exists"; }},
      {"dir_exists", [&](auto& a) { a.worktree_path = (t / "taken").string(); }},
      {"invalid_args", [](auto& a) { a.base_ref = "  "; }},
      {"base_not_found", [](auto& a) { a.base_ref = "no-such-ref"; }},
      {"invalid_args", [](auto& a) { a.worktree_path = "-x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    rec.events.clear();
    // Every case starts from arguments that name an unused branch, an unused folder and a valid
    // base, then changes one of them, so the reported kind can be put down to that change. No case
    // may leave the folder "new" behind, or the next one would fail for another reason.
    auto a = args("fresh", "new");
    a.base_ref = "main";
    c.change(a);
    auto r = create_worktree(services, creations, "id", a);
    ASSERT_FALSE(r);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.back()["stage"], "failed");
    EXPECT_EQ(rec.events.back()["errorKind"], c.kind);
    EXPECT_EQ(rec.events.back()["error"], r.error());
    EXPECT_FALSE(rec.events.back().contains("message"));
    EXPECT_FALSE(sfs::exists(t / "new"));
  }
  EXPECT_EQ(create_worktree(services, creations, "  ", args("x", "y")).error(), "empty creation_id");

  // Without a registration service the worktree stays and the failure says why.
  WorktreeServices bare;
  // These services have no emit callback either, so the failure is seen only in the returned
  // error. The git part is already complete by then, and the folder is kept.
  auto a = args("unregistered", "unreg");
  a.base_ref = "main";
  EXPECT_EQ(create_worktree(bare, creations, "id", a).error(),
            "worktree registration is not available in this build");
  EXPECT_TRUE(sfs::exists(t / "unreg" / ".git"));
}

TEST_F(CreateFixture, OptionLikeBasesNeverReachGitAsOptions) {
  // With a remote named origin, a base that starts with "origin/" looks like a remote branch that
  // has to be fetched.
  git_ok(repo, {"remote", "add", "origin", repo.string()});
  const std::string marker = (t / "marker").string();
  auto a = args("inj", "inj");
  // If the part after "origin/" reached git fetch as an argument of its own, git would take it as
  // an option and run touch. The marker file would then exist, so its absence is the proof.
  a.base_ref = "origin/--upload-pack=touch " + marker;
  auto r = create_worktree(services, creations, "id", a);
  ASSERT_FALSE(r);
  EXPECT_EQ(rec.events.back()["errorKind"], "base_not_found");
  EXPECT_FALSE(sfs::exists(marker));
}

TEST_F(CreateFixture, PullRequestsFromTheOrigin) {
  auto origin = t / "origin.git";
  git_ok(t.path(), {"clone", "-q", "--bare", repo.string(), origin.string()});
  git_ok(repo, {"checkout", "-q", "-b", "pr"});
  write(repo / "pr.txt", "pr\n");
  git_ok(repo, {"add", "pr.txt"});
  git_ok(repo, {"commit", "-q", "-m", "pr"});
  // GitHub publishes the head of a pull request under refs/pull/<number>/head. Pushing to that ref
  // lets a local bare repository play the part of the host.
  git_ok(repo, {"push", "-q", origin.string(), "pr:refs/pull/7/head"});
  git_ok(repo, {"checkout", "-q", "main"});
  git_ok(repo, {"remote", "add", "origin", origin.string()});

  auto a = args("pr-7", "pr7");
  a.pr_number = 7;
  a.pr_title = "Title";
  ASSERT_TRUE(create_worktree(services, creations, "id", a));
  // A pull request adds a fetch stage between validate and add, and no base is needed, because the
  // new branch starts from the fetched head.
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"validate", "fetch", "add", "register", "done"}));
  EXPECT_EQ(rec.events[1]["message"], "pull/7/head");
  EXPECT_TRUE(sfs::exists(t / "pr7" / "pr.txt"));
  EXPECT_EQ(std::get<1>(rows.back()).dump(),
            R"({"worktree":{"branch":"pr-7","prNumber":7,"prTitle":"Title"}})");

  rec.events.clear();
  auto missing = args("pr-8", "pr8");
  // The origin has no refs/pull/8/head, so the fetch finds nothing.
  missing.pr_number = 8;
  ASSERT_FALSE(create_worktree(services, creations, "id", missing));
  EXPECT_EQ(rec.events.back()["errorKind"], "pr_not_found");
}

TEST_F(CreateFixture, SparseRulesThatExcludeEverythingLeaveNoFolder) {
  // The rules match no file of the repository, so a checkout under them would be empty. The
  // creation has to fail and take back the folder.
  git_ok(repo, {"config", "core.sparseCheckout", "true"});
  write(repo / ".git" / "info" / "sparse-checkout", "/nothing-matches/\n");
  auto a = args("sparse", "sp");
  a.base_ref = "main";
  auto r = create_worktree(services, creations, "id", a);
  ASSERT_FALSE(r);
  EXPECT_EQ(rec.events.back()["errorKind"], "sparse_checkout_empty") << r.error();
  EXPECT_FALSE(sfs::exists(t / "sp"));
}

TEST_F(CreateFixture, CancellingDuringTheAddEndsGitAndRemovesTheFolder) {
  // Git runs this hook as the last part of "worktree add", so the sleep holds the add open while
  // the folder is already there. The pid file tells the test that this point has been reached.
  write(repo / ".git" / "hooks" / "post-checkout",
        "#!/bin/sh\necho $$ > \"" + (t / "hook.pid").string() + "\"\nsleep 30\n");
  // Git skips a hook that is not executable, and the creation would then finish before it could be
  // cancelled.
  sfs::permissions(repo / ".git" / "hooks" / "post-checkout", sfs::perms::owner_all);
  auto a = args("slow", "slow");
  a.base_ref = "main";
  auto run =
      std::async(std::launch::async, [&] { return create_worktree(services, creations, "slow-id", a); });
  ASSERT_TRUE(quilm::testing::wait_until([&] {
    const std::string s = slurp(t / "hook.pid");
    return !s.empty() && s.back() == '\n';
  }));
  const pid_t hook = std::stoi(slurp(t / "hook.pid"));
  EXPECT_TRUE(cancel_creation(creations, "slow-id"));
  auto r = run.get();
  EXPECT_TRUE(r) << r.error();  // a cancellation answers null
  EXPECT_EQ(rec.stages().back(), "canceled");
  EXPECT_FALSE(rec.events.back().contains("errorKind"));
  EXPECT_FALSE(sfs::exists(t / "slow"));
  // The hook is a child of git, not of the test, so its end shows that the cancel reaches the
  // whole process tree.
  EXPECT_FALSE(process_alive(hook));
  EXPECT_FALSE(cancel_creation(creations, "slow-id"));
}

// ---- removal ----

TEST(RemoveWorktree, ForcedRemovalOrphansAndBranches) {
  TempDir t;
  auto repo = make_repo(t / "r");
  EXPECT_EQ(remove_worktree(repo.string(), "rel/path", std::nullopt, false).error(),
            "worktree path must be absolute: rel/path");

  git_ok(repo, {"worktree", "add", "-q", "-b", "w1", (t / "w1").string()});
  // An untracked file makes a plain "git worktree remove" refuse, so this removal works only when
  // forced.
  write(t / "w1" / "dirty", "x");
  auto r = remove_worktree(repo.string(), (t / "w1").string(), "w1", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_value(*r).dump(), R"({"orphanDirectory":false,"branchDeleted":true})");
  EXPECT_FALSE(sfs::exists(t / "w1"));

  // An orphan: its record is gone and git no longer lists it.
  git_ok(repo, {"worktree", "add", "-q", "-b", "w2", (t / "w2").string()});
  // The link text is kept, git removes the worktree with its record, and the link is written back.
  // What results is a folder whose .git points to a record in this repository that no longer
  // exists.
  const std::string gitdir = slurp(t / "w2" / ".git");
  git_ok(repo, {"worktree", "remove", "--force", (t / "w2").string()});
  write(t / "w2" / ".git", gitdir);
  write(t / "w2" / "content", "x");
  r = remove_worktree(repo.string(), (t / "w2").string(), std::nullopt, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->orphan_directory);
  EXPECT_FALSE(sfs::exists(t / "w2"));

  // A gitdir link elsewhere never makes an orphan; the repository and its parent are never deleted.
  write(t / "w3" / ".git", "gitdir: " + (t / "elsewhere" / "worktrees" / "w3").string() + "\n");
  EXPECT_FALSE(remove_worktree(repo.string(), (t / "w3").string(), std::nullopt, false));
  EXPECT_TRUE(sfs::exists(t / "w3" / ".git"));
  EXPECT_FALSE(remove_worktree(repo.string(), repo.string(), std::nullopt, false));
  EXPECT_FALSE(remove_worktree(repo.string(), t.path().string(), std::nullopt, false));
  EXPECT_TRUE(sfs::exists(repo / ".git"));

  // Empty folders git does not know go; full ones stay.
  sfs::create_directories(t / "empty");
  r = remove_worktree(repo.string(), (t / "empty").string(), std::nullopt, false);
  ASSERT_TRUE(r);
  // An empty folder is reported the same way as an orphan, although it never had a .git link.
  EXPECT_TRUE(r->orphan_directory);
  write(t / "full" / "f", "x");
  EXPECT_FALSE(remove_worktree(repo.string(), (t / "full").string(), std::nullopt, false));
  EXPECT_TRUE(sfs::exists(t / "full" / "f"));

  // An unmerged branch is forced; one checked out elsewhere is kept with the reason.
  git_ok(repo, {"worktree", "add", "-q", "-b", "unmerged", (t / "w4").string()});
  // The commit made from this file exists only on "unmerged", so a plain "git branch -d" would
  // refuse to delete the branch.
  write(t / "w4" / "n", "n");
  git_ok(t / "w4", {"add", "n"});
  git_ok(t / "w4", {"commit", "-q", "-m", "n"});
  git_ok(repo, {"worktree", "add", "-q", "-b", "busy", (t / "w5").string()});
  r = remove_worktree(repo.string(), (t / "w4").string(), "unmerged", true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->branch_deleted);
  git_ok(repo, {"worktree", "add", "-q", "-b", "w6", (t / "w6").string()});
  // The folder removed is w6, but the branch named is the one checked out in w5. The removal still
  // succeeds, and the kept branch is reported through its reason rather than as an error.
  r = remove_worktree(repo.string(), (t / "w6").string(), "busy", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_value(*r).dump(),
            R"({"orphanDirectory":false,"branchDeleted":false,"branchKeptReason":"checked_out_elsewhere"})");
  git_ok(repo, {"worktree", "add", "-q", "-b", "w7", (t / "w7").string()});
  // A blank branch name counts as none: nothing is deleted and no reason is given.
  r = remove_worktree(repo.string(), (t / "w7").string(), "  ", true);
  EXPECT_EQ(json::to_value(*r).dump(), R"({"orphanDirectory":false,"branchDeleted":false})");
}

TEST(BranchMerged, BaseReachableFromTheBranch) {
  TempDir t;
  auto repo = make_repo(t / "r");
  git_ok(repo, {"branch", "same"});
  EXPECT_EQ(branch_merged(repo.string(), "same", "main"), true);
  git_ok(repo, {"checkout", "-q", "-b", "ahead"});
  write(repo / "n", "n");
  git_ok(repo, {"add", "n"});
  git_ok(repo, {"commit", "-q", "-m", "n"});
  // The question is whether the branch contains the tip of the base, not the reverse. "ahead" has
  // a commit that main lacks and still answers true.
  EXPECT_EQ(branch_merged(repo.string(), "ahead", "main"), true);
  git_ok(repo, {"checkout", "-q", "main"});
  write(repo / "m", "m");
  git_ok(repo, {"add", "m"});
  git_ok(repo, {"commit", "-q", "-m", "m"});
  // Main has now moved on by a commit that "ahead" does not contain, so the answer turns to false.
  EXPECT_EQ(branch_merged(repo.string(), "ahead", "main"), false);
  // The prefix tells which of the two names could not be resolved.
  EXPECT_TRUE(branch_merged(repo.string(), "nope", "main").error().starts_with("branch nope: "));
  EXPECT_TRUE(branch_merged(repo.string(), "ahead", "nope").error().starts_with("base nope: "));
  // The repository is its own origin, so the fetch creates origin/main at the tip of main and the
  // answer has to match the one above.
  git_ok(repo, {"remote", "add", "origin", repo.string()});
  git_ok(repo, {"fetch", "-q", "origin"});
  EXPECT_EQ(branch_merged(repo.string(), "ahead", "origin/main"), false);
}

// ---- pull-request previews ----

TEST(ResolvePr, InputOriginAndDegradedPreviews) {
  TempDir t;
  auto repo = make_repo(t / "r");
  // The input is checked before the repository is looked at: "/nowhere" does not exist, yet the
  // error is about the input.
  EXPECT_EQ(resolve_pr("/nowhere", "abc", "b", "/x").error(), "invalid_pr_input");
  EXPECT_EQ(resolve_pr(repo.string(), "12", "b", "/x").error(), "no_origin");
  git_ok(repo, {"remote", "add", "origin", "https://gitlab.com/o/r.git"});
  EXPECT_EQ(resolve_pr(repo.string(), "12", "b", "/x").error(), "not_github");
  git_ok(repo, {"remote", "set-url", "origin", "git@github.com:octo/hello.git"});
  git_ok(repo, {"branch", "taken"});

  sfs::create_directories(t / "bin");
  // Replaces the script for each step. Its folder stays at the front of PATH, so the next
  // resolve_pr runs the new body.
  auto fake_gh = [&](const std::string& body) {
    write(t / "bin" / "gh", "#!/bin/sh\n" + body);
    sfs::permissions(t / "bin" / "gh", sfs::perms::owner_all);
  };
  PathOverlay path((t / "bin").string());

  // No gh at all: degraded, with the number, repo and flags.
  {
    // This is the value that PathOverlay has set, not the original one. Restoring it keeps the
    // fake folder in front for the steps that follow.
    auto old = env::get("PATH");
    env::set("PATH", (t / "bin").string() + ":/usr/bin:/bin");
    sfs::remove(t / "bin" / "gh");
    // The branch "taken" and the folder both exist. The two conflict flags are worked out locally,
    // so they are filled in even when gh gives no details.
    auto p = resolve_pr(repo.string(), "#12", "taken", t.path().string());
    env::set("PATH", old);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(
        json::to_value(*p).dump(),
        R"({"number":12,"repo":"octo/hello","degraded":true,"branchConflict":true,"dirConflict":true})");
  }
  // The script saves its arguments, so the exact command line can be compared below, and then
  // prints a complete answer.
  fake_gh("echo \"$@\" > \"" + (t / "args").string() +
          "\"\necho "
          "'{\"title\":\"T\",\"author\":{\"login\":\"me\"},\"additions\":3,\"deletions\":-1,\"state\":"
          "\"OPEN\"}'\n");
  auto p =
      resolve_pr(repo.string(), "https://github.com/octo/hello/pull/5/files", "free", (t / "free").string());
  ASSERT_TRUE(p);
  EXPECT_EQ(json::to_value(*p).dump(),
            R"({"number":5,"repo":"octo/hello","degraded":false,"title":"T","author":"me","additions":3,)"
            R"("deletions":-1,"state":"OPEN","branchConflict":false,"dirConflict":false})");
  // The number comes from the pasted URL and the repository from the origin remote.
  EXPECT_EQ(slurp(t / "args"), "pr view 5 --repo octo/hello --json title,author,additions,deletions,state\n");

  fake_gh("echo '{\"title\":\"T\"}'\n");
  p = resolve_pr(repo.string(), "5", "free", "/x");
  // Absent fields don't degrade the preview, they are only left out of it. A field of the wrong
  // type does degrade it, and so does a non-zero exit even when the output is valid JSON.
  EXPECT_FALSE(p->degraded);
  EXPECT_FALSE(json::to_value(*p).contains("author"));
  fake_gh("echo '{\"title\":5}'\n");
  EXPECT_TRUE(resolve_pr(repo.string(), "5", "free", "/x")->degraded);
  fake_gh("echo '{}'; exit 1\n");
  EXPECT_TRUE(resolve_pr(repo.string(), "5", "free", "/x")->degraded);

  // Slower than the limit: degraded at once, the process left running until the quit ends it.
  fake_gh("echo $$ > \"" + (t / "gh.pid").string() + "\"\nexec sleep 10\n");
  p = resolve_pr(repo.string(), "5", "free", "/x", std::chrono::milliseconds(500));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->degraded);
  const pid_t gh = std::stoi(slurp(t / "gh.pid"));
  EXPECT_TRUE(process_alive(gh));
  // Ends the gh processes that outlived their limit. The wait after it is bounded, because the
  // process need not be gone the moment this returns.
  end_pending_gh();
  quilm::testing::wait_until([&] { return !process_alive(gh); }, std::chrono::seconds(5));
  EXPECT_FALSE(process_alive(gh));
}

// The real gh against a TLS stub of the host's GraphQL endpoint: the preview carries what the host
// answered, and the request carried the token from gh's own configuration of that host.
TEST(ResolvePr, RealGhReadsThePreviewFromTheHost) {
  TempDir t;
  auto repo = make_repo(t / "r");
  git_ok(repo, {"remote", "add", "origin", "https://github.com/octo/hello.git"});
  const std::string cert = (t / "cert.pem").string(), key = (t / "key.pem").string();
  // The subjectAltName entries are needed because gh, a Go program, ignores the common name when
  // it checks a host name.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                         " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                         key + "' -out '" + cert + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  // The stub answers each POST with the same pull request and appends path, authorization header
  // and variables as one JSON line to the file in its third argument. It binds port 0, so the
  // system picks a free port, and prints that port only when the TLS socket is ready.
  write(t / "stub.py",
        "import http.server, json, ssl, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def log_message(self, *a): pass\n"
        "    def do_POST(self):\n"
        "        body = json.loads(self.rfile.read(int(self.headers.get('Content-Length', '0'))))\n"
        "        with open(sys.argv[3], 'a') as f:\n"
        "            f.write(json.dumps({'path': self.path, 'auth': self.headers.get('Authorization'),\n"
        "                                'vars': body.get('variables')}) + '\\n')\n"
        "        pr = {'title': 'Fix the parser', 'author': {'login': 'octo', 'id': 'U1', 'name': 'O'},\n"
        "              'additions': 7, 'deletions': 2, 'state': 'OPEN'}\n"
        "        out = json.dumps({'data': {'repository': {'pullRequest': pr}}}).encode()\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Type', 'application/json')\n"
        "        self.send_header('Content-Length', str(len(out)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(out)\n"
        "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n");
  const std::string requests = (t / "requests.jsonl").string();
  quilm::testing::PipedChild stub({"/usr/bin/python3", (t / "stub.py").string(), cert, key, requests},
                                  {{"PATH", "/usr/bin:/bin"}});
  // Waiting for this line keeps gh from connecting before the stub listens, and tells the test
  // which port was chosen.
  auto port = stub.read_line();
  ASSERT_TRUE(port && !port->empty()) << stub.stderr_text();

  sfs::create_directories(t / "gh-home");
  sfs::create_directories(t / "gh-config");
  // GH_HOST sends a repository given without a host to the stub, GH_ENTERPRISE_TOKEN is the token
  // gh uses for hosts other than github.com, and SSL_CERT_FILE makes it accept the self-signed
  // certificate. The empty home and configuration folders keep the user's own login out of the
  // test.
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"HOME", (t / "gh-home").string()},
      {"GH_CONFIG_DIR", (t / "gh-config").string()},
      {"GH_HOST", "localhost:" + *port},
      {"GH_ENTERPRISE_TOKEN", "enterprise-token"},
      {"SSL_CERT_FILE", cert},
      {"GH_NO_UPDATE_NOTIFIER", "1"}};
  std::vector<std::optional<std::string>> old;
  for (const auto& [k, v] : vars) {
    // The old values are stored in the order of vars, so the restoring loop can pair them by
    // index. It runs before the ASSERT, so a failure doesn't leave the variables set.
    old.push_back(env::get(k));
    env::set(k, v);
  }
  auto p = resolve_pr(repo.string(), "5", "free", (t / "free").string(), std::chrono::seconds(30));
  for (size_t i = 0; i < vars.size(); ++i) env::set(vars[i].first, old[i]);

  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(json::to_value(*p).dump(),
            R"({"number":5,"repo":"octo/hello","degraded":false,"title":"Fix the parser","author":"octo",)"
            R"("additions":7,"deletions":2,"state":"OPEN","branchConflict":false,"dirConflict":false})");

  const std::string seen = slurp(requests);
  // The searched texts follow the spacing of Python's json.dumps, with a blank after each colon
  // and comma.
  EXPECT_NE(seen.find(R"("path": "/api/graphql")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("auth": "token enterprise-token")"), std::string::npos) << seen;
  // The keys can be matched as one run because Go writes map keys in sorted order and Python keeps
  // the order it has read.
  EXPECT_NE(seen.find(R"("owner": "octo", "pr_number": 5, "repo": "hello")"), std::string::npos) << seen;
}

}  // namespace
}  // namespace quilm::git_test

// Push and pull against a local origin.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "core/url_mask.h"
#include "git/git.h"
#include "git/git_support.h"
#include "platform/process.h"

namespace quilm::git_test {
namespace {

struct Remotes : ::testing::Test {
  TempDir t;
  sfs::path origin = t / "origin.git";
  sfs::path a = t / "a";
  sfs::path b = t / "b";
  void SetUp() override {
    auto seed = make_repo(t / "seed");
    git_ok(t.path(), {"clone", "-q", "--bare", seed.string(), origin.string()});
    git_ok(t.path(), {"clone", "-q", "file://" + origin.string(), a.string()});
    git_ok(t.path(), {"clone", "-q", "file://" + origin.string(), b.string()});
  }
  void commit(const sfs::path& repo, const std::string& file, const std::string& text) {
    write(repo / file, text);
    git_ok(repo, {"add", file});
    git_ok(repo, {"commit", "-q", "-m", file});
  }
};

TEST_F(Remotes, PushAndTheRefusalsOfTheRemote) {
  commit(a, "n.txt", "n\n");
  ASSERT_TRUE(git::push_current_branch(a.string()));
  EXPECT_EQ(git_ok(origin, {"rev-parse", "main"}), git_ok(a, {"rev-parse", "HEAD"}));

  commit(b, "m.txt", "m\n");
  auto behind = git::push_current_branch(b.string());
  ASSERT_FALSE(behind);
  EXPECT_EQ(git_ok(origin, {"rev-parse", "main"}), git_ok(a, {"rev-parse", "HEAD"}));
}

TEST_F(Remotes, PullFastForwardsOnly) {
  EXPECT_TRUE(git::pull_fast_forward(b.string()));  // up to date
  commit(a, "n.txt", "n\n");
  git_ok(a, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(git::pull_fast_forward(b.string()));
  EXPECT_EQ(git_ok(b, {"rev-parse", "HEAD"}), git_ok(a, {"rev-parse", "HEAD"}));
  EXPECT_EQ(slurp(b / "n.txt"), "n\n");
  EXPECT_EQ(git_ok(b, {"reflog", "-1", "--format=%gs", "main"}), "fast-forward");
  EXPECT_EQ(git_ok(b, {"status", "--porcelain"}), "");

  // A local change the update would overwrite: named, and nothing moves.
  commit(a, "a.txt", "theirs\n");
  git_ok(a, {"push", "-q", "origin", "main"});
  write(b / "a.txt", "mine\n");
  const std::string head = git_ok(b, {"rev-parse", "HEAD"});
  auto blocked = git::pull_fast_forward(b.string());
  EXPECT_EQ(blocked.error(), "pull would overwrite uncommitted changes in: a.txt");
  EXPECT_EQ(git_ok(b, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(slurp(b / "a.txt"), "mine\n");
  git_ok(b, {"checkout", "--", "a.txt"});

  commit(b, "local.txt", "l\n");
  EXPECT_EQ(git::pull_fast_forward(b.string()).error(), "pull requires a merge; not supported in v1");
}

// Packs of several megabytes (they reach the indexer in more than one chunk) arrive whole on both
// sides: every object is readable and the history checks out.
TEST_F(Remotes, LargePushesAndPullsArriveWhole) {
  // 100 commits, each adding 24 KiB that do not compress: about 2.4 MB of pack.
  std::string stream;
  std::mt19937 bytes(7);
  for (int i = 0; i < 100; ++i) {
    std::string blob(24576, '\0');
    for (auto& c : blob) c = static_cast<char>(bytes());
    const std::string msg = fmt::format("r{}\n", i);
    stream += fmt::format("commit refs/heads/main\ncommitter T <t@example.invalid> {} +0000\ndata {}\n{}",
                          1700000000 + i, msg.size(), msg);
    if (i == 0) stream += "from refs/heads/main^0\n";
    stream += fmt::format("M 100644 inline r{}.bin\ndata {}\n", i, blob.size()) + blob + "\n";
  }
  ASSERT_EQ(git_in(a, {"fast-import", "--quiet"}, stream).code, 0);
  git_ok(a, {"reset", "-q", "--hard", "main"});
  ASSERT_TRUE(git::push_current_branch(a.string()));
  EXPECT_EQ(git_ok(origin, {"rev-parse", "main"}), git_ok(a, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git_in(origin, {"fsck", "--full", "--no-dangling"}).code, 0)
      << git_in(origin, {"fsck", "--full"}).err;
  EXPECT_EQ(git_ok(a, {"rev-parse", "origin/main"}), git_ok(a, {"rev-parse", "HEAD"}));

  ASSERT_TRUE(git::pull_fast_forward(b.string()));
  EXPECT_EQ(git_ok(b, {"rev-parse", "HEAD"}), git_ok(a, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git_in(b, {"fsck", "--full", "--no-dangling"}).code, 0) << git_in(b, {"fsck", "--full"}).err;
  EXPECT_EQ(slurp(b / "r99.bin"), slurp(a / "r99.bin"));
  EXPECT_EQ(git_ok(b, {"status", "--porcelain"}), "");
}

// Pushes of packed history: the stored entries go out as they are (deltas against bases that go
// along), the rest through the library (new loose commits, deltas whose base the origin already
// has, entries whose recorded checksum does not match); the origin ends up whole either way.
TEST(RemotePacks, PushesOfPackedHistoryArriveWhole) {
  struct Case {
    const char* name;
    bool empty_origin;       // an origin with no references yet
    bool altered_checksums;  // every other entry's checksum in the index changed
  };
  const Case cases[] = {
      {"the origin holding the first part", false, false},
      {"half of the recorded checksums changed", false, true},
      {"an origin with no references", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const sfs::path origin = t / "origin.git", a = t / "a";
    if (c.empty_origin) {
      git_ok(t.path(), {"init", "-q", "--bare", origin.string()});
      make_repo(a);
      git_ok(a, {"remote", "add", "origin", "file://" + origin.string()});
    } else {
      auto seed = make_repo(t / "seed");
      git_ok(t.path(), {"clone", "-q", "--bare", seed.string(), origin.string()});
      git_ok(t.path(), {"clone", "-q", "file://" + origin.string(), a.string()});
      commit_line_edits(a, 0, 10);
      git_ok(a, {"push", "-q", "origin", "main"});
    }
    commit_line_edits(a, 10, 30);
    git_ok(a, {"gc", "-q"});
    ASSERT_GT(packed_deltas(a), 10);
    if (c.altered_checksums) alter_index_checksums(a);
    commit_line_edits(a, 40, 2);  // loose on top

    auto pushed = git::push_current_branch(a.string());
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(git_ok(origin, {"rev-parse", "main"}), git_ok(a, {"rev-parse", "HEAD"}));
    EXPECT_EQ(git_ok(a, {"rev-parse", "origin/main"}), git_ok(a, {"rev-parse", "HEAD"}));
    auto fsck = git_in(origin, {"fsck", "--full", "--no-dangling"});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    EXPECT_GT(packed_deltas(origin), 0);
    EXPECT_EQ(git_ok(origin, {"show", "main:big.txt"}), git_ok(a, {"show", "HEAD:big.txt"}));
  }
}

// Pulls from an origin on this machine go through an in-process sending end whose pack reuses the
// origin's stored entries: the clone ends up whole, with the same references, tags and FETCH_HEAD
// as libgit2's own local transport leaves in a twin clone.
TEST(RemotePacks, PullsMatchTheLibrarysOwnTransport) {
  TempDir t;
  const sfs::path origin = t / "origin.git", a = t / "a", ours = t / "ours", theirs = t / "theirs";
  auto seed = make_repo(t / "seed");
  git_ok(t.path(), {"clone", "-q", "--bare", seed.string(), origin.string()});
  for (const auto& c : {a, ours, theirs})
    git_ok(t.path(), {"clone", "-q", "file://" + origin.string(), c.string()});
  commit_line_edits(a, 0, 40);
  git_ok(a, {"tag", "-a", "-m", "annotated", "v1"});
  git_ok(a, {"tag", "light", "HEAD~3"});
  git_ok(a, {"push", "-q", "origin", "main", "v1", "light"});
  git_ok(a, {"push", "-q", "origin", "HEAD~5:refs/heads/other"});
  // A branch that is not pulled, with a tag of its own.
  git_ok(a, {"checkout", "-q", "-b", "side", "HEAD~10"});
  write(a / "side.txt", "side\n");
  git_ok(a, {"add", "side.txt"});
  git_ok(a, {"commit", "-q", "-m", "side"});
  git_ok(a, {"tag", "-a", "-m", "on the side", "side-tag"});
  git_ok(a, {"push", "-q", "origin", "side", "side-tag"});
  git_ok(a, {"checkout", "-q", "main"});
  git_ok(origin, {"gc", "-q"});
  ASSERT_GT(packed_deltas(origin), 10);

  auto pulled = git::pull_fast_forward(ours.string());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(git_ok(ours, {"rev-parse", "HEAD"}), git_ok(a, {"rev-parse", "HEAD"}));
  EXPECT_EQ(slurp(ours / "big.txt"), slurp(a / "big.txt"));
  EXPECT_EQ(git_ok(ours, {"status", "--porcelain"}), "");
  auto fsck = git_in(ours, {"fsck", "--full", "--no-dangling"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;

  {
    git_repository* repo = nullptr;
    ASSERT_EQ(git_repository_open(&repo, theirs.c_str()), 0);
    git_remote* remote = nullptr;
    ASSERT_EQ(git_remote_lookup(&remote, repo, "origin"), 0);
    git_fetch_options opts;
    git_fetch_options_init(&opts, GIT_FETCH_OPTIONS_VERSION);
    char main_ref[] = "main";
    char* specs[] = {main_ref};
    git_strarray refspecs{specs, 1};
    EXPECT_EQ(git_remote_fetch(remote, &refspecs, &opts, nullptr), 0);
    git_remote_free(remote);
    git_repository_free(repo);
  }
  EXPECT_EQ(git_ok(ours, {"for-each-ref", "refs/remotes", "refs/tags"}),
            git_ok(theirs, {"for-each-ref", "refs/remotes", "refs/tags"}));
  EXPECT_EQ(slurp(ours / ".git" / "FETCH_HEAD"), slurp(theirs / ".git" / "FETCH_HEAD"));

  // Up to date: nothing to send, nothing changes.
  const std::string refs = git_ok(ours, {"for-each-ref"});
  ASSERT_TRUE(git::pull_fast_forward(ours.string()));
  EXPECT_EQ(git_ok(ours, {"for-each-ref"}), refs);
}

// The receiving end of a push to this machine: a new branch, a branch at a commit the origin
// already holds (nothing to send), an origin named by its folder alone, and a non-bare origin.
TEST_F(Remotes, LocalOriginsTakeNewBranchesAndRefuseAWorkingTree) {
  git_ok(a, {"checkout", "-q", "-b", "feature"});
  commit(a, "f.txt", "f\n");
  ASSERT_TRUE(git::push_current_branch(a.string()));
  EXPECT_EQ(git_ok(origin, {"rev-parse", "feature"}), git_ok(a, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git_ok(origin, {"rev-parse", "main"}), git_ok(b, {"rev-parse", "HEAD"}));

  const std::string packs_before = git_ok(origin, {"count-objects", "-v"});
  git_ok(b, {"fetch", "-q", "origin"});
  git_ok(b, {"checkout", "-q", "-b", "same", "origin/feature"});
  git_ok(b, {"remote", "set-url", "origin", origin.string()});
  ASSERT_TRUE(git::push_current_branch(b.string()));
  EXPECT_EQ(git_ok(origin, {"rev-parse", "same"}), git_ok(a, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git_ok(origin, {"count-objects", "-v"}), packs_before);  // no empty pack stored

  auto worktree = make_repo(t / "worktree");
  git_ok(t.path(), {"clone", "-q", "file://" + worktree.string(), (t / "c").string()});
  commit(t / "c", "c.txt", "c\n");
  auto refused = git::push_current_branch((t / "c").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "local push doesn't (yet) support pushing to non-bare repos.");
  EXPECT_NE(git_ok(worktree, {"rev-parse", "main"}), git_ok(t / "c", {"rev-parse", "HEAD"}));
}

TEST_F(Remotes, DetachedUnbornAndNoOrigin) {
  git_ok(a, {"checkout", "-q", "--detach"});
  EXPECT_EQ(git::push_current_branch(a.string()).error(), "detached HEAD");
  EXPECT_EQ(git::pull_fast_forward(a.string()).error(), "detached HEAD");
  auto fresh = make_repo(t / "fresh", false);
  EXPECT_EQ(git::push_current_branch(fresh.string()).error(), "detached HEAD");
  auto lonely = make_repo(t / "lonely");
  auto r = git::push_current_branch(lonely.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("no origin remote: ")) << r.error();
}

// A smart-HTTP origin with Basic authentication (user "u"), served by git's own http-backend.
struct HttpRemote : ::testing::Test {
  TempDir t;
  sfs::path served = t / "srv";
  sfs::path bare = served / "owner" / "repo.git";
  sfs::path clone = t / "clone";
  sfs::path log = t / "requests.log";
  sfs::path password = t / "password";
  platform::Child server;
  int port = 0;

  void SetUp() override {
    auto seed = make_repo(t / "seed");
    sfs::create_directories(served / "owner");
    git_ok(t.path(), {"clone", "-q", "--bare", seed.string(), bare.string()});
    git_ok(bare, {"config", "http.receivepack", "true"});
    write(password, "right");
    platform::SpawnOptions o;
    o.argv = {
        "python3",         (sfs::path(std::getenv("QUILM_TEST_DATA")) / "git" / "http_backend.py").string(),
        served.string(),   "u",
        password.string(), log.string()};
    o.out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text();
    server = std::move(*child);
    UniqueFd out = server.take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    port = std::stoi(line);
    git_ok(t.path(), {"clone", "-q", seed.string(), clone.string()});
    git_ok(clone, {"remote", "set-url", "origin", url()});
  }
  // The origin without ".git": the push and pull add it for the server.
  std::string url(const std::string& user_info = "") const {
    return fmt::format("http://{}127.0.0.1:{}/owner/repo", user_info, port);
  }
  void helper(bool with_password) {
    const auto script = t / "helper.sh";
    write(script, "#!/bin/sh\necho \"$1\" >> \"" + (t / "helper.log").string() + "\"\ncat > /dev/null\n" +
                      (with_password ? "[ \"$1\" = get ] && printf 'username=u\\npassword=right\\n'\n" : "") +
                      "exit 0\n");
    sfs::permissions(script, sfs::perms::owner_all);
    git_ok(clone, {"config", "credential.helper", script.string()});
  }
  void commit(const std::string& file) {
    write(clone / file, file + "\n");
    git_ok(clone, {"add", file});
    git_ok(clone, {"commit", "-q", "-m", file});
  }
};

TEST_F(HttpRemote, CredentialProgramsSupplyAndLearnThePassword) {
  const std::string config_before = slurp(clone / ".git" / "config");
  // No credential program: the fixed wording, naming the URL, and the callback is not asked forever.
  commit("one");
  auto none = git::push_current_branch(clone.string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().starts_with("git authentication failed: check your credentials / SSH key configuration ("))
      << none.error();
  EXPECT_NE(none.error().find("no usable credentials for "), std::string::npos) << none.error();

  helper(true);
  const std::string config_with_helper = slurp(clone / ".git" / "config");
  auto pushed = git::push_current_branch(clone.string());
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(git_ok(bare, {"rev-parse", "main"}), git_ok(clone, {"rev-parse", "HEAD"}));
  EXPECT_EQ(slurp(t / "helper.log"), "get\nstore\n");
  EXPECT_NE(slurp(log).find("/owner/repo.git/info/refs"), std::string::npos) << slurp(log);
  EXPECT_EQ(slurp(clone / ".git" / "config"), config_with_helper);
  EXPECT_NE(config_before, config_with_helper);

  // A refused password is reported and the credential program told to forget it.
  write(password, "changed");
  commit("two");
  auto refused = git::push_current_branch(clone.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("git authentication failed")) << refused.error();
  EXPECT_NE(slurp(t / "helper.log").find("erase"), std::string::npos) << slurp(t / "helper.log");

  // Pull over the same transport.
  write(password, "right");
  ASSERT_TRUE(git::push_current_branch(clone.string()));
  git_ok(clone, {"reset", "-q", "--hard", "HEAD~1"});
  ASSERT_TRUE(git::pull_fast_forward(clone.string()));
  EXPECT_EQ(git_ok(bare, {"rev-parse", "main"}), git_ok(clone, {"rev-parse", "HEAD"}));
}

TEST_F(HttpRemote, ARefusedReferenceFailsThePushAndTokensNeverShow) {
  helper(true);
  write(bare / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  sfs::permissions(bare / "hooks" / "pre-receive", sfs::perms::owner_all);
  commit("one");
  auto hooked = git::push_current_branch(clone.string());
  ASSERT_FALSE(hooked);
  EXPECT_NE(hooked.error().find("pre-receive hook declined"), std::string::npos) << hooked.error();
  EXPECT_NE(git_ok(bare, {"rev-parse", "main"}), git_ok(clone, {"rev-parse", "HEAD"}));

  sfs::remove(bare / "hooks" / "pre-receive");
  git_ok(clone, {"config", "--unset", "credential.helper"});
  git_ok(clone, {"remote", "set-url", "origin", url("u:s3cr3t-token@")});
  auto r = git::push_current_branch(clone.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("s3cr3t-token"), std::string::npos) << r.error();
}

TEST(AuthWording, FixedTextForAuthenticationFailures) {
  EXPECT_EQ(git::describe_auth_error(-16, "too bad"),
            "git authentication failed: check your credentials / SSH key configuration (too bad)");
  EXPECT_EQ(git::describe_auth_error(-1, "Permission denied (publickey)"),
            "git authentication failed: check your credentials / SSH key configuration (Permission denied "
            "(publickey))");
  EXPECT_EQ(git::describe_auth_error(-1, "unexpected http status code: 404"),
            "unexpected http status code: 404");
  // A token carried in a URL never shows.
  EXPECT_EQ(git::describe_auth_error(-1, "failed for https://me:s3cret@host/x"),
            "failed for https://me:***@host/x");
}

TEST(UrlMask, HidesPasswordsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:tok@github.com/o/r", "https://user:***@github.com/o/r"},
      {"see 'http://a:b@h' and ssh://git@h/x", "see 'http://a:***@h' and ssh://git@h/x"},
      {"https://github.com/o/r", "https://github.com/o/r"},
      {"no url here", "no url here"},
      {"https://u:p@h1 https://v:q@h2/", "https://u:***@h1 https://v:***@h2/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url_mask::mask_url_passwords(in), want) << in;
}

}  // namespace
}  // namespace quilm::git_test

// Push and pull against a local origin.
#include <gtest/gtest.h>

#include "core/url_mask.h"
#include "git/git.h"
#include "git/git_support.h"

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

TEST(AuthWording, FixedTextForAuthenticationFailures) {
  EXPECT_EQ(git::describe_auth_error(-16, "too bad"),
            "git authentication failed: check your credentials / SSH key configuration (too bad)");
  EXPECT_EQ(git::describe_auth_error(-1, "Permission denied (publickey)"),
            "git authentication failed: check your credentials / SSH key configuration (Permission denied "
            "(publickey))");
  EXPECT_EQ(git::describe_auth_error(-1, "unexpected http status code: 404"), "unexpected http status code: 404");
  // A token carried in a URL never shows.
  EXPECT_EQ(git::describe_auth_error(-1, "failed for https://me:s3cret@host/x"), "failed for https://me:***@host/x");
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

// Push and pull over SSH: a loopback sshd of the test's own and an ssh-agent holding the test key.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/text.h"
#include "git/git.h"
#include "git/git_support.h"
#include "platform/process.h"
#include "support/sshd.h"
#include "support/wait.h"

namespace quilm::git_test {
namespace {

using quilm::testing::sshd_detail::free_port;

// Checks git::push_current_branch and git::pull_fast_forward by comparing revisions in a bare
// repository and its clone. SetUp starts the server and the agent, waits for both, and only then
// builds the repositories. Each test starts with the host unknown and the agent empty. trust_host
// and add_key lift one obstacle each, so a test can leave either in place.
struct SshRemote : ::testing::Test {
  TempDir t;
  sfs::path bare = t / "origin.git";
  sfs::path clone = t / "clone";
  // Lives in the test home, outside t, so it outlasts the temporary directory and TearDown has to
  // remove it.
  sfs::path known_hosts = test_home() / ".ssh" / "known_hosts";
  // Declared after t, so these handles are destroyed before the directory holding the server's
  // files.
  platform::Child sshd, agent;
  int port = 0;

  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the loopback sshd logs in as the running user, which must be root here";
    sfs::create_directories("/run/sshd");
    sfs::create_directories(test_home() / ".ssh");
    ASSERT_EQ(sh(t.path(),
                 "ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f user_key")
                  .code,
              0);
    port = free_port();
    // The public key file itself serves as the authorized keys list, so user_key is the sole
    // login. StrictModes is off because sshd would otherwise judge the owner and modes of the
    // temporary path.
    write(t / "sshd_config",
          fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\nStrictModes no\n"
                      "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPidFile none\n"
                      "PermitRootLogin yes\nSetEnv GIT_CONFIG_NOSYSTEM=1\n",
                      port, (t / "host_key").string(), (t / "user_key.pub").string()));
    platform::SpawnOptions o;
    // sshd insists on an absolute path to itself. With -D it stays in the foreground, so the child
    // handle is the server, and -e sends its log to stderr, captured for failure messages.
    o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (t / "sshd_config").string()};
    o.err = platform::Stdio::file(t / "sshd.log");
    auto s = platform::spawn(o);
    ASSERT_TRUE(s) << s.error().text();
    sshd = std::move(*s);
    // The agent listens where the test program's environment already points (set before threads).
    const std::string sock = std::getenv("SSH_AUTH_SOCK");
    // A socket left by an earlier test would make the agent's bind fail and end the wait below at
    // once.
    sfs::remove(sock);
    platform::SpawnOptions ao;
    ao.argv = {"ssh-agent", "-D", "-a", sock};
    ao.out = platform::Stdio::null();
    auto a = platform::spawn(ao);
    ASSERT_TRUE(a) << a.error().text();
    agent = std::move(*a);
    quilm::testing::wait_until([&] { return sfs::exists(sock); });
    // Serves as readiness probe and as source of the host key lines trust_host copies. An empty
    // scan counts as not ready.
    quilm::testing::wait_until([&] {
      return sh(t.path(),
                fmt::format("ssh-keyscan -p {} 127.0.0.1 > keyscan 2>/dev/null && test -s keyscan", port))
                 .code == 0;
    });
    auto seed = make_repo(t / "seed");
    git_ok(t.path(), {"clone", "-q", "--bare", seed.string(), bare.string()});
    git_ok(t.path(), {"clone", "-q", seed.string(), clone.string()});
    // Cloning used local paths and needed no login; from here on origin goes through sshd. The
    // path's leading slash ends the port in the URL.
    git_ok(clone,
           {"remote", "set-url", "origin", fmt::format("ssh://root@127.0.0.1:{}{}", port, bare.string())});
  }
  void TearDown() override { sfs::remove(known_hosts); }

  void trust_host() { ASSERT_EQ(sh(t.path(), "cp keyscan " + known_hosts.string()).code, 0); }
  void add_key() { ASSERT_EQ(sh(t.path(), "ssh-add -q user_key").code, 0); }
  void commit(const std::string& file) {
    write(clone / file, file + "\n");
    git_ok(clone, {"add", file});
    git_ok(clone, {"commit", "-q", "-m", file});
  }
};

TEST_F(SshRemote, AgentKeyAndKnownHostPushAndPull) {
  trust_host();
  add_key();
  // OpenSSH records a host on a non-default port as [host]:port.
  EXPECT_NE(slurp(known_hosts).find(fmt::format("[127.0.0.1]:{}", port)), std::string::npos);
  commit("one");
  auto pushed = git::push_current_branch(clone.string());
  ASSERT_TRUE(pushed) << pushed.error() << "\n" << slurp(t / "sshd.log");
  EXPECT_EQ(git_ok(bare, {"rev-parse", "main"}), git_ok(clone, {"rev-parse", "HEAD"}));
  // Puts the clone one commit behind the remote, so the pull has something to fast-forward.
  git_ok(clone, {"reset", "-q", "--hard", "HEAD~1"});
  ASSERT_TRUE(git::pull_fast_forward(clone.string()));
  EXPECT_EQ(git_ok(bare, {"rev-parse", "main"}), git_ok(clone, {"rev-parse", "HEAD"}));
}

// Packed history over SSH: git's receiving end checks the pack and the history it completes.
TEST_F(SshRemote, PackedHistoryPushesWhole) {
  trust_host();
  add_key();
  commit_line_edits(clone, 0, 10);
  ASSERT_TRUE(git::push_current_branch(clone.string()));  // loose objects
  commit_line_edits(clone, 10, 60);
  // Packs the history so far; the edits after it stay loose, so the next push draws on both.
  git_ok(clone, {"gc", "-q"});
  commit_line_edits(clone, 70, 2);
  auto pushed = git::push_current_branch(clone.string());
  ASSERT_TRUE(pushed) << pushed.error() << "\n" << slurp(t / "sshd.log");
  EXPECT_EQ(git_ok(bare, {"rev-parse", "main"}), git_ok(clone, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git_ok(clone, {"rev-parse", "origin/main"}), git_ok(clone, {"rev-parse", "HEAD"}));
  auto fsck = git_in(bare, {"fsck", "--full", "--no-dangling"});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  EXPECT_GT(packed_deltas(bare), 0);  // over git's limit for unpacking, the pack is kept as sent

  // Refused by the remote after the pack went: the push fails and the reference stays.
  commit_line_edits(clone, 72, 1);
  write(bare / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  // Git ignores a hook that is not executable, and the push would then succeed.
  sfs::permissions(bare / "hooks" / "pre-receive", sfs::perms::owner_all);
  const std::string before = git_ok(bare, {"rev-parse", "main"});
  auto refused = git::push_current_branch(clone.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("pre-receive hook declined"), std::string::npos) << refused.error();
  EXPECT_EQ(git_ok(bare, {"rev-parse", "main"}), before);
}

TEST_F(SshRemote, AnUnknownHostOrAnEmptyAgentFailWithoutLooping) {
  // With the key loaded, the unknown host is the only obstacle left.
  add_key();
  commit("one");
  auto unknown = git::push_current_branch(clone.string());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(git_ok(bare, {"rev-parse", "main"}) == git_ok(clone, {"rev-parse", "HEAD"}), false);

  trust_host();
  // The host is now known and the agent runs without keys, so the failure must come from
  // authentication.
  ASSERT_EQ(sh(t.path(), "ssh-add -D -q").code, 0);
  auto empty = git::pull_fast_forward(clone.string());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with(
      "git authentication failed: check your credentials / SSH key configuration ("))
      << empty.error();
}

}  // namespace
}  // namespace quilm::git_test

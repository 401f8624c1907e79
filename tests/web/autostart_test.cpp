// The built quilm-next with `webAccessAutoStart` on: it serves at start and logs the address
// without the token.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/fs.h"
#include "support/files.h"
#include "web/support.h"

// Starts the built program as a child process with autostart in its stored settings, then checks
// its log and one request to its port. The settings must be on disk before the spawn, and the
// request must wait until the autostart line is logged. The child is killed and reaped before the
// results are checked, so a failing check leaves no process behind.
extern char** environ;

namespace quilm::web::testing {
namespace {

TEST(WebAutostart, ServesAtStartAndLogsNoToken) {
  const char* dir = std::getenv("QUILM_BUILD_DIR");
  ASSERT_TRUE(dir);
  const auto exe = std::filesystem::path(dir) / "src" / "quilm-next";
  ASSERT_TRUE(std::filesystem::is_regular_file(exe)) << exe;
  quilm::testing::TempDir home;
  uint16_t port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the kernel pick a free port; the probe closes at the end of this block so that
    // the child can bind it.
    tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
    port = probe.local_endpoint().port();
  }
  const std::string token = "autostart-token-0123456789";
  quilm::testing::write(
      home.path() / ".quilm-next" / "settings.json",
      Json({{"webAccessAutoStart", true}, {"webAccessPort", port}, {"webAccessToken", token}}).dump());
  const auto log = home.path() / "quilm-next.log";
  std::vector<std::string> envs{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).starts_with("ASAN_OPTIONS=") ||
        std::string_view(*e).starts_with("UBSAN_OPTIONS="))
      envs.emplace_back(*e);
  // These pointers lead into the strings of envs, which must not change until the spawn;
  // posix_spawn needs the closing null.
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  std::string exe_text = exe.string();
  char* av[] = {exe_text.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added: descriptor 1 is already the log, so stderr joins it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av, ev.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  const bool logged = quilm::testing::wait_until(
      [&] { return fs::read_file(log).value_or("").find("[web] autostart") != std::string::npos; });
  const std::string text = fs::read_file(log).value_or("");
  Reply r = http_call(port, "GET", "/file?token=" + token + "&path=/nonexistent");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(logged) << text;
  EXPECT_NE(text.find(fmt::format("[web] autostart: http://")), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format(":{}/", port)), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(r.status, 404) << "served with the stored token";
}

}  // namespace
}  // namespace quilm::web::testing

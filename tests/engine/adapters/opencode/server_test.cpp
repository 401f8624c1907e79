// The OpenCode server slot against a stand-in "opencode serve" (fake_serve.py): adopting a server
// that already answers, starting our own, the start failures, and the two HTTP operations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/opencode/server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/http.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/opencode/helpers.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/wait.h"

namespace quilm::engine::opencode_server {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::EnvGuard;
using quilm::testing::process_alive;
using quilm::testing::wait_gone;

stdfs::path fake_serve() {
  const char* s = ::getenv("QUILM_SOURCE_DIR");
  return stdfs::path(s ? s : ".") / "tests/engine/adapters/opencode/fake_serve.py";
}

std::vector<pid_t> pids_in(const stdfs::path& file) {
  std::vector<pid_t> out;
  std::ifstream f(file);
  for (long pid; f >> pid;) out.push_back(pid_t(pid));
  return out;
}

std::vector<Json> lines_of(const stdfs::path& file) {
  std::vector<Json> out;
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) out.push_back(Json::parse(line));
  return out;
}

// Waits until something answers HTTP on the port.
bool answers(std::uint16_t port) {
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(1)});
  return quilm::testing::wait_until(
      [&] { return bool(client.get(loopback_address(port) + "/global/health")); });
}

// Until the killed server has ended: its process is gone from /proc or is a zombie of ours.
bool eventually_exited(OpencodeServerState& state) {
  const pid_t pid = state.child->pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  return quilm::testing::wait_until([&proc] {
    const std::string stat = quilm::testing::slurp(proc + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty()) return true;
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") != 0) return false;
    // A leader shows as a zombie while its other threads still exit, and a wait reports it only
    // once they are gone.
    std::error_code ec;
    auto threads = std::distance(std::filesystem::directory_iterator(proc + "/task", ec),
                                 std::filesystem::directory_iterator());
    return ec || threads <= 1;
  });
}

class OpencodeServerTest : public ::testing::Test {
 protected:
  quilm::testing::TempDir dir;
  EnvGuard env;
  stdfs::path pids = dir.path() / "pids";
  stdfs::path log = dir.path() / "posts.jsonl";
  std::vector<platform::Child> servers;  // stand-ins started by the test itself

  void SetUp() override {
    env.set("QUILM_T_OC_PIDS", pids.string());
    env.set("QUILM_T_OC_LOG", log.string());
    env.set("QUILM_T_OC_MODE", "healthy");
  }

  // A port nothing listens on.
  std::uint16_t silent_port() { return *opencode_session::free_port(); }

  // A stand-in already serving in `mode`, as a server the user runs would.
  std::uint16_t run_stand_in(const std::string& mode) {
    const std::uint16_t port = silent_port();
    platform::SpawnOptions o;
    o.argv = {fake_serve().string(), "serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)};
    auto vars = env::snapshot();
    vars["QUILM_T_OC_MODE"] = mode;
    vars.erase("QUILM_T_OC_PIDS");
    o.env = vars;
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << child.error().text();
    servers.push_back(std::move(*child));
    EXPECT_TRUE(answers(port));
    return port;
  }
};

TEST_F(OpencodeServerTest, HealthIsTheBooleanTrueOnly) {
  EXPECT_TRUE(health_check_blocking(loopback_address(run_stand_in("healthy"))));
  EXPECT_FALSE(health_check_blocking(loopback_address(run_stand_in("text"))));
  EXPECT_FALSE(health_check_blocking(loopback_address(run_stand_in("html"))));
  EXPECT_FALSE(health_check_blocking(loopback_address(run_stand_in("never"))));
  EXPECT_FALSE(health_check_blocking(loopback_address(silent_port())));
}

// A healthy server on the known port is used as it is: nothing is started, and the address stays
// cached even after that server went away.
TEST_F(OpencodeServerTest, AHealthyServerOnTheKnownPortIsAdopted) {
  const std::uint16_t known = run_stand_in("healthy");
  OpencodeServerState state;
  auto url = ensure_server_blocking(state, fake_serve().string(), known);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, loopback_address(known));
  EXPECT_FALSE(state.child);
  EXPECT_FALSE(state.job);
  EXPECT_TRUE(pids_in(pids).empty());
  servers.clear();
  EXPECT_EQ(ensure_server_blocking(state, fake_serve().string(), known),
            Result<std::string>(loopback_address(known)));
  EXPECT_TRUE(pids_in(pids).empty());
}

// The known port comes from the settings' "opencodePort": only a whole port number counts, anything
// else keeps the usual port, so that a bad value never points the probe at a random place.
TEST(OpencodeKnownPort, ComesFromTheSettingsWhenItIsAPort) {
  const struct {
    const char* extra;
    std::uint16_t port;
  } cases[] = {
      {R"({"opencodePort":4711})", 4711},
      {R"({"opencodePort":1})", 1},
      {R"({"opencodePort":65535})", 65535},
      {R"({})", kKnownPort},
      {R"({"opencodePort":0})", kKnownPort},
      {R"({"opencodePort":65536})", kKnownPort},
      {R"({"opencodePort":-1})", kKnownPort},
      {R"({"opencodePort":"4711"})", kKnownPort},
      {R"({"opencodePort":4711.5})", kKnownPort},
      {R"({"opencodePort":null})", kKnownPort},
      {R"([])", kKnownPort},
  };
  for (const auto& c : cases) EXPECT_EQ(known_port_of(Json::parse(c.extra)), c.port) << c.extra;

  quilm::testing::PrivateHome home;
  EXPECT_EQ(known_port_setting(), kKnownPort) << "no settings file";
  quilm::testing::write_file(paths::app_home() / "settings.json", R"({"opencodePort": 5123})");
  EXPECT_EQ(known_port_setting(), 5123);
}

// A known port that answers with something other than the boolean true is not adopted: two runs
// asking together start exactly one server and share its address, which dies with the slot.
TEST_F(OpencodeServerTest, ConcurrentRunsStartOneServerThatEndsWithTheSlot) {
  const std::uint16_t known = run_stand_in("text");
  auto state = std::make_shared<OpencodeServerState>();
  Result<std::string> a = fail(""), b = fail("");
  std::thread t1([&] { a = ensure_server_blocking(*state, fake_serve().string(), known); });
  std::thread t2([&] { b = ensure_server_blocking(*state, fake_serve().string(), known); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, loopback_address(known));
  const std::vector<pid_t> started = pids_in(pids);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(state->child);
  EXPECT_EQ(state->child->pid(), started[0]);
  EXPECT_TRUE(state->job);
  EXPECT_TRUE(health_check_blocking(*a));
  state.reset();  // the application ends
  EXPECT_TRUE(wait_gone(started[0]));
}

TEST_F(OpencodeServerTest, FailedStartsLeaveTheSlotEmpty) {
  struct Case {
    const char* mode;
    std::string program;
    std::string error;
    std::chrono::milliseconds deadline = std::chrono::seconds(60);
  };
  const std::string missing = (dir.path() / "no-such-opencode").string();
  const std::vector<Case> cases = {
      {"exit3", fake_serve().string(),
       "opencode serve 启动后立即退出（exit code 3）。请检查 opencode 安装。"},
      {"never", fake_serve().string(), "opencode serve 启动超时(1s 未通过健康检查)", std::chrono::seconds(1)},
      {"healthy", missing,
       "无法启动 opencode serve（" + missing + "）：No such file or directory。请确认已安装 opencode。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ec;
    stdfs::remove(pids, ec);
    env.set("QUILM_T_OC_MODE", c.mode);
    OpencodeServerState state;
    auto url = ensure_server_blocking(state, c.program, silent_port(), StartTimings{.deadline = c.deadline});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), c.error);
    EXPECT_FALSE(state.base_url);
    EXPECT_FALSE(state.child);
    for (pid_t pid : pids_in(pids)) EXPECT_TRUE(wait_gone(pid)) << pid;
  }
}

// Our own server gets a fresh password in its environment: requests without it are refused, ours
// carry it, and it is not on the server's command line.
TEST_F(OpencodeServerTest, AStartedServerWantsItsPassword) {
  OpencodeServerState state;
  auto url = ensure_server_blocking(state, fake_serve().string(), silent_port());
  ASSERT_TRUE(url) << url.error();
  ASSERT_TRUE(state.password);
  EXPECT_EQ(state.password->size(), 32u);
  http::Client plain(http::ClientOptions{.timeout = std::chrono::seconds(5)});
  auto bare = plain.get(*url + "/global/health");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->status, 401);
  EXPECT_TRUE(health_check_blocking(*url));
  ASSERT_TRUE(
      post_json_blocking(*url, "/question/q1/reply", "/w", Json::object({{"answers", Json::array()}})));
  ASSERT_EQ(lines_of(log).size(), 1u);

  std::ifstream f("/proc/" + std::to_string(state.child->pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(cmdline.find("serve"), std::string::npos);
  EXPECT_EQ(cmdline.find(*state.password), std::string::npos);

  // An adopted server is the user's: nothing is added to what goes to it.
  const std::string adopted = loopback_address(run_stand_in("healthy"));
  http::Request req;
  req.url = adopted + "/global/health";
  add_authorization(req);
  EXPECT_TRUE(req.headers.empty());
}

// When our server has died, the next run starts one new server instead of failing on the dead one.
TEST_F(OpencodeServerTest, AnExitedServerIsReplaced) {
  OpencodeServerState state;
  const std::uint16_t known = silent_port();
  auto first = ensure_server_blocking(state, fake_serve().string(), known);
  ASSERT_TRUE(first) << first.error();
  const pid_t first_pid = state.child->pid();
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(eventually_exited(state));
  auto second = ensure_server_blocking(state, fake_serve().string(), known);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(health_check_blocking(*second));
  ASSERT_TRUE(state.child);
  EXPECT_NE(state.child->pid(), first_pid);
  EXPECT_EQ(pids_in(pids).size(), 2u);
  // The live one stays in use.
  EXPECT_EQ(ensure_server_blocking(state, fake_serve().string(), known), Result<std::string>(*second));
  EXPECT_EQ(pids_in(pids).size(), 2u);
}

TEST_F(OpencodeServerTest, PostsCarryTheDirectoryAndTheirBodyOnlyWhenGiven) {
  const std::string base = loopback_address(run_stand_in("healthy"));
  ASSERT_TRUE(post_json_blocking(base, "/session/s1/abort", "/tmp/a b&c", std::nullopt));
  ASSERT_TRUE(post_json_blocking(base, "/permission/p1/reply", "/w", Json::object({{"reply", "once"}})));
  auto failed = post_json_blocking(base, "/status500", "/w", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "opencode /status500 失败（500 Internal Server Error）: " + std::string(200, 'x'));
  auto unreachable = post_json_blocking(loopback_address(silent_port()), "/x", "/w", std::nullopt);
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().find("onnect"), std::string::npos) << unreachable.error();

  const std::vector<Json> posts = lines_of(log);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0]["path"], "/session/s1/abort?directory=%2Ftmp%2Fa%20b%26c");
  EXPECT_EQ(posts[0]["body"], "");
  EXPECT_NE(posts[0]["headers"].value("content-type", ""), "application/json");
  EXPECT_EQ(posts[1]["path"], "/permission/p1/reply?directory=%2Fw");
  EXPECT_EQ(posts[1]["body"], R"({"reply":"once"})");
  EXPECT_EQ(posts[1]["headers"]["content-type"], "application/json");
}

}  // namespace
}  // namespace quilm::engine::opencode_server

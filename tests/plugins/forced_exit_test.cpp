// A plugin's programs when the application is forced to end: a "detached" program is the user's
// and keeps running; a "plugin" one ends with the application. Runs the built quilm-next as a
// process of its own, since the forced exit ends the process that serves it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/json.h"
#include "engine/support.h"
#include "support/child.h"
#include "support/files.h"
#include "support/front_end.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::plugins {
namespace {

namespace stdfs = std::filesystem;
using engine::testing::process_running;
using quilm::testing::wait_until;
using namespace std::chrono_literals;

std::map<std::string, std::string> app_env(const stdfs::path& home) {
  std::map<std::string, std::string> env{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

pid_t pid_in(const stdfs::path& file) {
  pid_t pid = 0;
  wait_until(
      [&] {
        std::ifstream in(file);
        return bool(in >> pid) && pid > 0;
      },
      60s);
  return pid;
}

TEST(PluginForcedExit, ADetachedProgramOutlivesTheApplicationAndAPluginOneDoesNot) {
  quilm::testing::TempDir home;
  quilm::testing::PipedChild app({quilm::testing::built_program("src/quilm-next")}, app_env(home.path()));
  const auto socket = home / ".quilm-next" / "ipc.sock";
  std::optional<quilm::testing::FrontEnd> client;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!stdfs::exists(socket)) return false;
        try {
          client.emplace(socket);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      60s))
      << "quilm-next never served its socket: " << app.stderr_text();

  const auto pkg = home / "pkg";
  quilm::testing::write(
      pkg / "manifest.json",
      R"({"id":"ab","name":"N","version":"1.0.0","tier":"declarative","permissions":["exec:sh"]})");
  auto installed = client->call("plugin_install_from_path", Json{{"path", pkg.string()}});
  ASSERT_TRUE(installed) << installed.error();
  auto spawn = [&](const char* name, std::optional<const char*> lifecycle) {
    Json args{{"pluginId", "ab"},
              {"bin", "sh"},
              {"args", {"-c", "echo $$ > " + (home / name).string() + "; exec sleep 300"}}};
    if (lifecycle) args["lifecycle"] = *lifecycle;
    auto r = client->call("plugin_exec_spawn", args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return pid_in(home / name);
  };
  const pid_t detached = spawn("detached", std::nullopt);
  const pid_t owned = spawn("owned", "plugin");
  ASSERT_GT(detached, 0);
  ASSERT_GT(owned, 0);

  auto forced = client->call("norv_force_exit", Json::object());
  EXPECT_FALSE(forced) << "the forced exit is never answered";
  client.reset();
  EXPECT_EQ(app.finish(), 0) << app.stderr_text();

  EXPECT_TRUE(wait_until([&] { return !process_running(owned); }, 60s))
      << "the plugin's program outlived the app";
  EXPECT_TRUE(process_running(detached)) << "the detached program was ended with the application";
  if (process_running(detached)) ::kill(detached, SIGKILL);
  if (process_running(owned)) ::kill(owned, SIGKILL);
}

}  // namespace
}  // namespace quilm::plugins

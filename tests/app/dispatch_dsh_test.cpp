// The DSH host commands through the IPC socket: start, status and stop against the stand-in host, and
// a stop that meets a host this application did not start.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../engine/adapters/dsh/dsh_support.h"
#include "app/app_state.h"
#include "app/served_host.h"
#include "engine/adapters/dsh/host.h"
#include "platform/host/ipc_client.h"

namespace quilm::app::dispatch {
namespace {

using namespace std::chrono_literals;

// Drives the DSH commands as a client would: a served host answers on its socket, and each call
// opens a connection of its own. The settings file names the port and the program, so a test
// writes it before its first call. The fixture shares state_ with the host, which lets a test
// compare an answer with the process really being managed. One test takes a spawned host from
// start to stop, the other puts a foreign server on the port and expects both stop and start to
// fail.
class DshCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->dsh_host = std::make_shared<dsh_host::DshHostState>();
    served_ = std::make_unique<testing::ServedHost>(paths::app_home());
    // Registered before start(), so the first call already finds its state.
    served_->host().manage<AppState>(state_);
    served_->start();
  }
  void TearDown() override {
    // The server goes first, so no call can start another host afterwards. The stop below then
    // ends a host that a failed test left running.
    served_.reset();
    (void)dsh_host::stop_managed_host(*state_->dsh_host);
  }

  void write_settings(std::uint16_t port) {
    Json s{{"dshPort", port}, {"dshBin", home_.program().string()}};
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the next call.
    std::ofstream(paths::settings_json_path()) << json::dump(s);
  }

  host::IpcAnswer call(const std::string& cmd) {
    auto client = host::IpcClient::connect(served_->socket());
    EXPECT_TRUE(client) << client.error();
    if (!client) return {};
    // The result has three outcomes: an error, an empty value for a closed connection, or an
    // answer. The first two fail the test and give a default answer, so callers have nothing empty
    // to dereference.
    auto r = client->call("cmd", cmd, Json::object(), 60s);
    EXPECT_TRUE(r && *r) << (r ? "closed" : r.error());
    return r && *r ? **r : host::IpcAnswer{};
  }

  dsh_test::DshHome home_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<testing::ServedHost> served_;
};

TEST_F(DshCommands, StartStatusStop) {
  const auto port = dsh_test::free_port();
  write_settings(port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  auto before = call("dsh_host_status");
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_EQ(before.payload["running"], false);
  // The origin comes from the configured port, even while nothing runs there.
  EXPECT_EQ(before.payload["origin"], origin);
  EXPECT_TRUE(before.payload["ownership"].is_null());

  auto started = call("dsh_host_start");
  ASSERT_TRUE(started.ok) << started.error;
  std::vector<std::string> keys;
  for (auto& [k, v] : started.payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "version", "host", "port", "origin", "autoStart",
                                            "running", "ownership", "describe", "webUrl", "error"}));
  EXPECT_EQ(started.payload["running"], true);
  EXPECT_EQ(started.payload["ownership"], "spawned");
  EXPECT_TRUE(started.payload["webUrl"].get<std::string>().starts_with(origin + "/?token="));
  // Kept from before the stop, so the process itself can be checked afterwards.
  const auto pid = dsh_host::managed_host_pid(*state_->dsh_host);
  ASSERT_TRUE(pid && dsh_test::pid_alive(*pid));

  auto stopped = call("dsh_host_stop");
  ASSERT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(stopped.payload, (Json{{"ok", true}}));
  EXPECT_FALSE(dsh_test::pid_alive(*pid));

  auto after = call("dsh_host_status");
  EXPECT_EQ(after.payload["running"], false);
  EXPECT_TRUE(after.payload["webUrl"].is_null());
}

TEST_F(DshCommands, StopNeverEndsAForeignHost) {
  dsh_test::FixedServer foreign(dsh_test::FixedServer::http(401, "{}"));
  write_settings(foreign.port());
  auto stopped = call("dsh_host_stop");
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error, fmt::format("端口 {} 上的 DSH host 不是由 Velamor 启动的，Velamor 不会结束它。"
                                       "请在启动它的终端或程序里关闭。",
                                       foreign.port()));
  // The stop probes eight times before it gives up. Count before dsh_host_start, which may send
  // requests of its own.
  EXPECT_EQ(foreign.requests().size(), 8u);

  auto started = call("dsh_host_start");
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.error, dsh_host::port_in_use_message(foreign.port(), "HTTP 401"));
}

}  // namespace
}  // namespace quilm::app::dispatch

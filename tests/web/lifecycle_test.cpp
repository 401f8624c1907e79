// Starting and stopping the server through the desktop's IPC socket, the token it keeps, and the
// start with the application.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "app/web_services.h"
#include "support/files.h"
#include "support/front_end.h"
#include "web/support.h"

namespace quilm::web::testing {
namespace {

// Runs the desktop's host inside the test process and sends it commands over its socket, as the
// desktop's front end would. What a command did is then checked from several sides: its answer,
// the settings file, the device table, the members of the event hub and the kernel's list of
// listening sockets. The hub has one member while only the desktop is connected and two while the
// web server runs. Database and state are registered before the host starts, and teardown stops
// the web server while client and host are still there.
class WebLifecycle : public quilm::testing::AppHomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AppHomeTest::SetUp());
    served_ = std::make_unique<app::testing::ServedHost>(home_.path());
    served_->host().manage<db::Db>(db_);
    state_ = app::manage_app_state(served_->host(), db_);
    served_->start();
    client_ = std::make_unique<quilm::testing::FrontEnd>(served_->socket());
  }
  void TearDown() override {
    // client_ is null when SetUp stopped early. The stop comes first because it needs both the
    // client and the serving host.
    if (client_) (void)client_->call("web_access_stop", Json::object());
    client_.reset();
    served_.reset();
    state_.reset();
    AppHomeTest::TearDown();
  }
  Result<Json> call(std::string_view cmd, const Json& args = Json::object()) {
    return client_->call(cmd, args);
  }
  void store(const std::function<void(settings::AppSettings&)>& change) {
    // Loading the whole record first keeps the fields that a test does not change; an unreadable
    // file gives the defaults.
    settings::AppSettings s = settings::load_settings().value_or(settings::AppSettings{});
    change(s);
    (void)settings::save_settings(s);
  }
  size_t hub_members() {
    // The member list is shared with the running host and may only be read under the hub's mutex.
    std::lock_guard lk(state_->event_hub->mu);
    return state_->event_hub->members.size();
  }

  std::unique_ptr<app::testing::ServedHost> served_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<quilm::testing::FrontEnd> client_;
};

// Checks the length and the alphabet only, not where the hyphens stand.
bool token_form(const std::string& t) {
  return t.size() == 72 && t.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

TEST_F(WebLifecycle, StartTwiceStopTwiceAndTheGeneratedToken) {
  EXPECT_EQ(call("web_access_status"), Json(nullptr));
  auto first = call("web_access_start");
  ASSERT_TRUE(first) << first.error();
  auto second = call("web_access_start");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second) << "the running server's info, no second listener";
  // The desktop and one web server: the second start must not have joined the hub again.
  EXPECT_EQ(hub_members(), 2u);
  const std::string token = (*first)["token"];
  EXPECT_TRUE(token_form(token)) << token;
  EXPECT_EQ(settings::load_settings()->webAccessToken, token) << "stored";
  const uint16_t port = (*first)["port"];
  EXPECT_EQ((*first)["url"],
            fmt::format("http://{}:{}/?token={}", (*first)["lanIp"].get<std::string>(), port, token));
  const Json& ips = (*first)["availableIps"];
  ASSERT_FALSE(ips.empty());
  // The loopback address comes last in the list.
  EXPECT_EQ(ips.back()["label"].get<std::string>().find("(Localhost)") != std::string::npos, true);
  EXPECT_EQ(http_call(port, "GET", "/").status, 503) << "listening on every interface, loopback included";

  auto status = call("web_access_status");
  EXPECT_EQ((*status)["token"], token);
  // Rotation changes the stored token only, so the status below still shows the old one until a
  // stop and a start.
  auto rotated = call("web_access_rotate_token");
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_TRUE(token_form(*rotated));
  EXPECT_NE(*rotated, token);
  EXPECT_EQ((*call("web_access_status"))["token"], token) << "the running server keeps its token";
  EXPECT_EQ(call("web_access_stop"), Json(nullptr));
  // A stop with nothing running gives the same null answer as a real one.
  EXPECT_EQ(call("web_access_stop"), Json(nullptr));
  EXPECT_EQ(hub_members(), 1u);
  EXPECT_EQ(call("web_access_status"), Json(nullptr));
  auto restarted = call("web_access_start");
  EXPECT_EQ((*restarted)["token"], *rotated) << "in force from the next start";
}

// Listening TCP sockets of this process on `port` (from the kernel's socket table and our own
// descriptors), so that a second listener would be seen even on another address.
size_t listeners_on(uint16_t port) {
  namespace stdfs = std::filesystem;
  // Inode numbers of this process's sockets. The kernel's tables also list sockets of other
  // processes, which must not be counted.
  std::set<std::string> ours;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and the read of its link; such an entry is
    // skipped, not thrown on.
    std::error_code ec;
    const std::string target = stdfs::read_symlink(e.path(), ec).string();
    // A target such as "socket:[12345]" has 14 characters: from position 8, 14 - 9 = 5 of them are
    // the number, without the closing bracket.
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth column, so the nine before it are read in order to reach it.
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // The port follows the colon in hexadecimal: "0100007F:1F90" gives 0x1F90 = 8080.
      const uint16_t p = static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      // State 0A is LISTEN in the kernel's table; connections accepted on the same port have other
      // states.
      if (state == "0A" && p == port && ours.contains(inode)) ++n;
    }
  }
  return n;
}

TEST_F(WebLifecycle, ConcurrentStartsShareOneListener) {
  std::vector<std::thread> starters;
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<Result<Json>> got(4, fail("not run"));
  for (size_t i = 0; i < got.size(); ++i)
    starters.emplace_back([&, i] {
      // Each thread has its own connection, so the four starts can reach the host at the same
      // time.
      quilm::testing::FrontEnd own(served_->socket());
      got[i] = own.call("web_access_start", Json::object());
    });
  for (auto& t : starters) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(*g, *got[0]);
  }
  // Equal answers alone would not rule out a second listener, so the sockets themselves are
  // counted.
  EXPECT_EQ(listeners_on((*got[0])["port"]), 1u);
  EXPECT_EQ(hub_members(), 2u);
  (void)call("web_access_stop");
  EXPECT_EQ(listeners_on((*got[0])["port"]), 0u);
}

// A start that writes a new token and the desktop's settings update at the same moment: the start
// never puts back what the update changed. The desktop sends its whole record, so an update that
// lands after the start's write carries the token the desktop had read (none here): the token is
// then the desktop's, and the running server keeps its own.
TEST_F(WebLifecycle, StartsRacingSettingsUpdatesKeepBoth) {
  // The two calls can interleave differently each time, hence several rounds. The theme
  // alternates, light in round 0 and dark in round 1, so a lost update would leave the previous
  // round's value and show.
  for (int round = 0; round < 5; ++round) {
    // Without a stored token the start has to make one and write the settings, which is the write
    // that races the update.
    store([](settings::AppSettings& s) { s.webAccessToken = std::nullopt; });
    // Read before the start begins, so the record sent back below carries no token.
    const Json before = *call("get_app_settings");
    const std::string theme = round % 2 ? "dark" : "light";
    Result<Json> started = fail("not run");
    std::thread starter([&] {
      quilm::testing::FrontEnd own(served_->socket());
      started = own.call("web_access_start", Json::object());
    });
    Json incoming = before;
    incoming["theme"] = theme;
    auto updated = call("update_app_settings", {{"settings", incoming}});
    starter.join();
    ASSERT_TRUE(updated) << updated.error();
    ASSERT_TRUE(started) << started.error();
    const auto stored = settings::load_settings();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->theme, theme) << "round " << round;
    // Both orders are valid. If the update lands last, no token is stored; if the start's write
    // lands last, the stored token must be the one it returned.
    if (stored->webAccessToken) {
      EXPECT_EQ(*stored->webAccessToken, (*started)["token"].get<std::string>()) << "round " << round;
    }
    (void)call("web_access_stop");
  }
}

TEST_F(WebLifecycle, StoredTokensAreUsedAsTheyStand) {
  // The blanks around the token are part of it and are not trimmed.
  store([](settings::AppSettings& s) { s.webAccessToken = " t "; });
  EXPECT_EQ((*call("web_access_start"))["token"], " t ");
  (void)call("web_access_stop");
  // A token of blanks alone counts as none: a new one is made and stored in its place.
  store([](settings::AppSettings& s) { s.webAccessToken = "   "; });
  const std::string made = (*call("web_access_start"))["token"];
  EXPECT_TRUE(token_form(made)) << made;
  EXPECT_EQ(settings::load_settings()->webAccessToken, made);
}

TEST_F(WebLifecycle, AHeldPortFailsAndLeavesNothingRegistered) {
  boost::asio::io_context io;
  // The acceptor binds and listens for the whole test, so the server cannot have this port.
  tcp::acceptor holder(io, tcp::endpoint(tcp::v4(), 0));
  const uint16_t held = holder.local_endpoint().port();
  store([held](settings::AppSettings& s) { s.webAccessPort = held; });
  auto r = call("web_access_start");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("端口 {} 绑定失败（可能已被占用或权限不足）: ", held)))
      << r.error();
  EXPECT_EQ(hub_members(), 1u);
  // Back to the default port: the failed start must leave nothing behind that blocks the next one.
  store([](settings::AppSettings& s) { s.webAccessPort = std::nullopt; });
  ASSERT_TRUE(call("web_access_start"));
  EXPECT_EQ(hub_members(), 2u);
}

TEST_F(WebLifecycle, UnreadableSettingsAreLeftAsTheyAre) {
  const auto file = paths::app_home() / "settings.json";
  quilm::testing::write(file, "{ not json");
  auto r = call("web_access_start");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(token_form((*r)["token"])) << "a token for this run only";
  // The raw bytes are compared, as a start that saved its token would have replaced the user's
  // file.
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "{ not json");
  // Unlike a start, a rotation has no use without storing the token, so it fails when the settings
  // cannot be read.
  EXPECT_FALSE(call("web_access_rotate_token")) << "the settings layer's error";
}

TEST_F(WebLifecycle, DevicesThroughTheDesktopAndAsEvents) {
  EXPECT_EQ(call("web_devices"), Json::array());
  ASSERT_TRUE(db_->insert_web_device("A", "ua", 10));
  ASSERT_TRUE(db_->insert_web_device("B", "ua", 10));
  ASSERT_TRUE(db_->insert_web_device("C", "ua", 300));
  ASSERT_TRUE(db_->insert_web_device("D", "ua", 400));
  ASSERT_TRUE(db_->approve_web_device("A", 100));
  ASSERT_TRUE(db_->approve_web_device("B", 200));
  std::vector<std::string> order;
  const Json listed = *call("web_devices");
  for (const auto& d : listed) order.push_back(d["id"]);
  // Approved devices come first, the latest approval leading: B at 200, then A at 100. The waiting
  // ones follow, newest first: D at 400, then C at 300.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "D", "C"}));

  auto info = call("web_access_start");
  WsClient ws((*info)["port"], "/ws?token=" + (*info)["token"].get<std::string>());
  ASSERT_TRUE(ws.open);
  (void)ws.read();
  EXPECT_EQ(call("web_device_approve", {{"id", "C"}}), Json(true));
  const int64_t first = (*db_->get_web_device("C"))->approved_at.value();
  EXPECT_EQ(call("web_device_approve", {{"id", "C"}}), Json(true));
  // Approving again succeeds and may renew the time; both calls can fall in the same millisecond,
  // so equal is accepted.
  EXPECT_GE((*db_->get_web_device("C"))->approved_at.value(), first);
  EXPECT_EQ(call("web_device_rename", {{"id", "C"}, {"name", " x "}}), Json(true));
  // A name is stored without its surrounding blanks, and one of blanks alone, as below, clears it.
  EXPECT_EQ((*db_->get_web_device("C"))->name, "x");
  EXPECT_EQ(call("web_device_rename", {{"id", "C"}, {"name", "  "}}), Json(true));
  EXPECT_EQ((*db_->get_web_device("C"))->name, std::nullopt);
  EXPECT_EQ(call("web_device_revoke", {{"id", "nobody"}}), Json(false));
  EXPECT_EQ(call("web_device_revoke", {{"id", "C"}}), Json(true));
  // Two approvals, two renames and one revocation make five events. Revoking the unknown id
  // changed nothing and sent none. The message read right after connecting is not among them.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ws.read(), R"({"type":"event","name":"web://devices","payload":null})") << i;
  EXPECT_FALSE(call("web_device_approve", Json::object())) << "the id is required";

  // A database error: the answer is its text, and no event follows.
  ASSERT_TRUE(db_->writer()->exec("DROP TABLE web_devices"));
  // With the table gone each device command has to report failure rather than answer false, which
  // would mean an unknown device.
  auto broken = call("web_device_approve", {{"id", "A"}});
  EXPECT_FALSE(broken);
  EXPECT_EQ(call("web_device_revoke", {{"id", "A"}}).has_value(), false);
  ws.close();
}

}  // namespace
}  // namespace quilm::web::testing

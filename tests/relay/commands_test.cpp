// The relay commands over a temporary home and a web access server of their own.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "relay/queue.h"
#include "relay/stream.h"
#include "relay/support.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/agent_server.h"
#include "support/app_home.h"
#include "support/phone_http.h"
#include "support/workerd.h"
#include "web/web_access.h"

namespace quilm::relay::testing {
namespace {

// Gives each test its own web access slots, relay status and manual clock. The commands get them
// through ctx(), so a client started by one call is the one that later calls in the same test see,
// replace or stop.
class RelayCommands : public quilm::testing::AppHomeTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function; the wrapper ends this one
    // too, before db_ is used.
    ASSERT_NO_FATAL_FAILURE(AppHomeTest::SetUp());
    auto services = std::make_shared<web::WebServices>();
    services->db = db_;
    slots_ = std::make_shared<web::WebAccessSlots>(services);
    slots_->bind_address = "127.0.0.1";
  }
  // The order matters: the client is told to stop, then the server is stopped, and the base is
  // torn down only after the client's task has dropped its share of slots_. That task also holds a
  // callback into this fixture and a pointer to its clock, so it must not outlive them.
  void TearDown() override {
    {
      std::lock_guard lk(status_->mu);
      // Sets the stop signal before the handle is dropped, as the handle is the way to reach it
      // from here; the lock keeps the client's task from using the handle meanwhile.
      if (status_->handle) status_->handle->stop->set();
      status_->handle.reset();
    }
    if (slots_) (void)runtime::block_on(web::web_access_stop(*slots_));
    // The stopped client's task lets go of the context once it notices.
    EXPECT_TRUE(wait_until([&] { return slots_.use_count() == 1; }));
    slots_.reset();
    AppHomeTest::TearDown();
  }
  // Builds a new context for each call, but all of them share slots_ and status_. The callback and
  // the clock pointer refer to the fixture itself and do not keep it alive.
  RelayContext ctx() {
    RelayContext c;
    c.web = slots_;
    c.status = status_;
    c.emit_relay = [this] { ++emits_; };
    c.timings.clock = &clock_;
    return c;
  }
  Result<RelayInfo> start(const std::string& url, const std::string& key) {
    return runtime::block_on(start_relay(ctx(), url, key));
  }
  std::optional<RelayInfo> status() { return relay_status(ctx()); }
  // Reads the settings from disk on each call, so the expectations see what a command really saved
  // and not a value held in memory.
  settings::AppSettings stored() {
    auto s = settings::load_settings();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : settings::AppSettings{};
  }
  // Takes slot_mu because the slot can be filled or emptied while a command runs.
  bool server_running() {
    std::lock_guard lk(slots_->slot_mu);
    return slots_->server != nullptr;
  }

  StepClock clock_;
  std::shared_ptr<web::WebAccessSlots> slots_;
  std::shared_ptr<RelayStatus> status_ = std::make_shared<RelayStatus>();
  // Atomic because the client's task announces changes while the test thread reads the count.
  std::atomic<int> emits_{0};
};

TEST_F(RelayCommands, StartStoresTheAddressAndStopForgetsTheClient) {
  AgentServer service;
  EXPECT_EQ(status(), std::nullopt);
  // Both values carry blanks at their ends. The address keeps its slash when stored, yet the agent
  // address gets only one slash before "agent"; the key becomes K%2B1 there, since a bare plus in
  // a query is commonly read as a blank.
  auto info = start(" " + service.address() + "/ ", " K+1 ");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->url, service.address() + "/");
  EXPECT_EQ(info->agentUrl, service.address() + "/agent?key=K%2B1");
  // The start returns before the connection is up, so its info still says not connected; the wait
  // further down sees the change.
  EXPECT_FALSE(info->connected);
  EXPECT_EQ(info->error, std::nullopt);
  EXPECT_TRUE(server_running()) << "the start runs the web access server";
  EXPECT_EQ(stored().webRelayUrl, service.address() + "/") << "stored trimmed";
  EXPECT_EQ(stored().webRelayKey, "K+1");

  auto conn = service.next_connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target, "/agent?key=K%2B1");
  ASSERT_TRUE(wait_until([&] { return status() && status()->connected; }));
  const Json want{{"url", info->url}, {"agentUrl", info->agentUrl}, {"connected", true}, {"error", nullptr}};
  EXPECT_EQ(Json(*status()).dump(), want.dump());

  // Switched on first, so that the false found after stop_relay is a change made by the stop and
  // not the value it had before.
  ASSERT_TRUE(set_unattended(ctx(), true));
  EXPECT_EQ(stored().webRelayUnattended, true);
  const int before = emits_.load();
  ASSERT_TRUE(stop_relay(ctx()));
  EXPECT_EQ(status(), std::nullopt);
  EXPECT_EQ(stored().webRelayUnattended, false);
  EXPECT_GT(emits_.load(), before);
  EXPECT_TRUE(conn->wait_ended());
  EXPECT_TRUE(server_running()) << "the web access server keeps running";
}

TEST_F(RelayCommands, StopSwitchesUnattendedStartOffWithoutAClient) {
  // No client was started in this test, so the stop has only the stored switch to change and must
  // still succeed.
  ASSERT_TRUE(set_unattended(ctx(), true));
  ASSERT_TRUE(stop_relay(ctx()));
  EXPECT_EQ(stored().webRelayUnattended, false);
  EXPECT_EQ(status(), std::nullopt);
}

TEST_F(RelayCommands, ASecondStartReplacesTheFirst) {
  AgentServer first, second;
  ASSERT_TRUE(start(first.address(), "K"));
  auto a = first.next_connection();
  ASSERT_TRUE(a);
  ASSERT_TRUE(wait_until([&] { return status() && status()->connected; }));
  // Waiting for the first connection before this start makes sure there is a live session to
  // replace, not just an attempt under way.
  ASSERT_TRUE(start(second.address(), "K2"));
  EXPECT_TRUE(a->wait_ended()) << "the old connection is closed";
  auto b = second.next_connection();
  ASSERT_TRUE(b);
  ASSERT_TRUE(wait_until([&] { return status() && status()->connected; }));
  EXPECT_EQ(status()->url, second.address() + "/");
  // The old task's last updates (its session's end) left the new info alone.
  EXPECT_TRUE(status()->connected);
  EXPECT_EQ(first.accepted(), 1);
}

TEST_F(RelayCommands, ASettingsFileThatCannotBeWrittenUndoesTheStart) {
  AgentServer running, next;
  ASSERT_TRUE(start(running.address(), "K"));
  ASSERT_TRUE(running.next_connection());
  std::filesystem::remove(paths::settings_json_path());
  // A folder at the path of the settings file makes saving fail while the rest of the home stays
  // usable.
  std::filesystem::create_directories(paths::settings_json_path());
  // A client runs, so the server stays; its address is kept.
  EXPECT_FALSE(start(next.address(), "K2"));
  EXPECT_TRUE(server_running());
  ASSERT_TRUE(status());
  EXPECT_EQ(status()->url, running.address() + "/");

  // Without a server running before, the one this start ran leaves the slot again.
  ASSERT_TRUE(runtime::block_on(web::web_access_stop(*slots_)));
  EXPECT_FALSE(start(next.address(), "K2"));
  EXPECT_FALSE(server_running());
  EXPECT_EQ(next.accepted(), 0);
  std::filesystem::remove_all(paths::settings_json_path());
}

TEST_F(RelayCommands, AnAddressThatWouldSendTheKeyInClearChangesNothing) {
  // Two unencrypted addresses outside this machine and one that is blank once trimmed. The refusal
  // has to come before the server is started and before anything is saved, which the checks after
  // the loop confirm.
  for (std::string address : {"http://example.invalid", "ws://10.0.0.1", "   "}) {
    auto r = start(address, "K");
    EXPECT_FALSE(r) << address;
  }
  EXPECT_FALSE(server_running());
  EXPECT_EQ(status(), std::nullopt);
  EXPECT_EQ(stored().webRelayUrl, std::nullopt);
  EXPECT_EQ(stored().webRelayKey, std::nullopt);
}

TEST_F(RelayCommands, TheKeyAppearsInNoErrorOrLogLine) {
  // The blank and the plus make the raw key differ from its encoded form, so each text is searched
  // for both; looking for one alone would miss a leak of the other.
  const std::string key = "CANARY key+1";
  const std::string encoded = "CANARY%20key%2B1";
  ::testing::internal::CaptureStderr();
  auto refused = start("http://example.invalid", key);
  ASSERT_FALSE(refused);
  // The .invalid ending is reserved and never resolves. The address itself is acceptable, so the
  // start succeeds and the failure shows up later in the status, from the connection attempt.
  auto started = start("https://relay.invalid", key);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_until([&] { return status() && status()->error; }));
  const std::string error = *status()->error;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(error.starts_with("连接中继失败，第 1 次重试：")) << error;
  for (const std::string& text : {refused.error(), error, err}) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find(encoded), std::string::npos) << text;
  }
}

// Unattended start at launch: it starts from stored settings, and from none when they cannot be
// read (their defaults start nothing), and its failure is logged without the key.
TEST_F(RelayCommands, AutostartFollowsReadableSettingsOnly) {
  AgentServer service;
  // Changes only the relay settings and keeps whatever else is stored. It reads before it writes,
  // so the settings must be readable, or absent, when it is called.
  auto store = [&](const std::string& url, const std::string& key) {
    settings::AppSettings s = stored();
    s.webRelayUnattended = true;
    s.webRelayUrl = url;
    s.webRelayKey = key;
    ASSERT_TRUE(settings::save_settings(s));
  };
  store(service.address(), "K");
  runtime::block_on(autostart_relay(ctx()));
  ASSERT_TRUE(status()) << "readable settings with unattended start on start the client";
  EXPECT_EQ(status()->url, service.address() + "/");
  ASSERT_TRUE(service.next_connection());
  // Clears the client and the server so that the cases below begin with neither. The stop also
  // switches unattended start off, which store() turns on again.
  ASSERT_TRUE(stop_relay(ctx()));
  ASSERT_TRUE(runtime::block_on(web::web_access_stop(*slots_)));

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Each case spoils settings that would otherwise start the client, so a start that went ahead
  // despite the failed read would show in the status.
  const Case cases[] = {
      {"settings.json is a folder",
       [] {
         std::filesystem::remove(paths::settings_json_path());
         std::filesystem::create_directories(paths::settings_json_path());
       }},
      {"settings.json is not JSON",
       [] { std::ofstream(paths::settings_json_path()) << "{\"webRelayUnattended\": tru"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left, which may be a folder, because store() has to load and
    // save at this path before it is spoiled again.
    std::filesystem::remove_all(paths::settings_json_path());
    store(service.address(), "K");
    c.spoil();
    runtime::block_on(autostart_relay(ctx()));
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_FALSE(server_running());
  }
  std::filesystem::remove_all(paths::settings_json_path());
  // The single connection is the one from the readable settings at the top; neither spoiled case
  // reached the service.
  EXPECT_EQ(service.accepted(), 1);

  const std::string key = "CANARY key+1";
  store("http://example.invalid", key);
  ::testing::internal::CaptureStderr();
  // The autostart hands no error back to its caller, so the log line is where the reason for the
  // refusal can be checked.
  runtime::block_on(autostart_relay(ctx()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[relay] unattended autostart failed: 中继地址必须使用 https://"), std::string::npos)
      << err;
  // Both the raw and the encoded key begin with CANARY, so this one search covers them.
  EXPECT_EQ(err.find("CANARY"), std::string::npos) << err;
  EXPECT_EQ(status(), std::nullopt);
}

namespace beast = boost::beast;
namespace bhttp = beast::http;
using quilm::testing::phone_get;
using tcp = boost::asio::ip::tcp;

// A relayed socket the access gate refuses (no approved device) fails the stream.
TEST_F(RelayCommands, AGateRefusalFailsTheSocketStream) {
  // Starts the server directly, with no relay client or worker, so the error frame can only come
  // from the stream function called below.
  auto server = runtime::block_on(web::web_access_start(*slots_));
  ASSERT_TRUE(server) << server.error();
  auto [out_tx, out_rx] = make_queue<OutgoingMessage>(kOutgoingQueue);
  auto [items_tx, items_rx] = make_queue<SocketItem>(RelayLimits{}.socket_items);
  // The stream gets the sending end of the outgoing queue and the receiving end of the items.
  // items_tx stays in this test, so the socket's input is not closed while the refusal is awaited.
  // The headers are empty, so no device cookie goes along.
  runtime::spawn(tunnel_socket_stream(4, "/ws", {}, server->port, std::move(out_tx), std::move(items_rx)));
  auto frame = runtime::block_on(out_rx.pop());
  ASSERT_TRUE(frame);
  // Control frames travel as text, so the string alternative is expected; std::get throws on any
  // other one.
  const Json f = Json::parse(std::get<std::string>(frame->message));
  EXPECT_EQ(f["t"], "error");
  EXPECT_TRUE(f["message"].get<std::string>().starts_with("本机 socket 连接失败：")) << f.dump();
}

// A phone's browser through the worker, the relay client and the web access server.
TEST_F(RelayCommands, APhoneReachesTheWebServerThroughTheWorker) {
  quilm::testing::Workerd worker;
  ASSERT_TRUE(worker.ok()) << worker.error();
  auto info = start(worker.http_base(), "relay-test-key");
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(wait_until([&] { return status() && status()->connected; })) << status()->error.value_or("");

  // An unknown browser gets the pairing page and its device cookie.
  auto first = phone_get(worker.http_port(), "/");
  EXPECT_EQ(first.status, 403);
  ASSERT_NE(first.set_cookie.find("quilm_device="), std::string::npos) << first.set_cookie;
  // The name and its equals sign are 13 characters long, and the value runs up to the first
  // semicolon: in "quilm_device=ab; Path=/" that is at position 15, so 15 - 13 = 2 characters,
  // "ab", are taken.
  const std::string device = "quilm_device=" + first.set_cookie.substr(13, first.set_cookie.find(';') - 13);
  const std::string id = device.substr(13);
  // Approved, it passes the gate, and its socket reaches a session though the phone's Origin is
  // not passed on.
  ASSERT_TRUE(db_->insert_web_device(id, "Phone/1", clock_.wall_ms()));
  ASSERT_TRUE(db_->approve_web_device(id, clock_.wall_ms()));
  auto passed = phone_get(worker.http_port(), "/", device);
  // Any status but the gate's 403 will do, as this test is about being let through and not about
  // the page served.
  EXPECT_NE(passed.status, 403) << passed.body;
  {
    boost::asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(worker.http_port())));
    // The cookie gets the socket past the gate; the foreign Origin is sent on purpose, to show
    // that it does not get the socket refused.
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
      req.set(bhttp::field::cookie, device);
      req.set(bhttp::field::origin, "https://phone.example");
    }));
    beast::error_code ec;
    ws.handshake("phone.example", "/ws", ec);
    ASSERT_FALSE(ec) << ec.message();
    beast::flat_buffer buf;
    // Nothing is sent first: the session greets on its own, so the first message read must already
    // be the hello.
    ws.read(buf, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_NE(beast::buffers_to_string(buf.data()).find(R"("type":"hello")"), std::string::npos);
    ws.next_layer().close(ec);
  }

  // With the web access server stopped, requests fail at the worker; the relay stays connected.
  ASSERT_TRUE(runtime::block_on(web::web_access_stop(*slots_)));
  EXPECT_EQ(phone_get(worker.http_port(), "/", device).status, 502);
  EXPECT_TRUE(status()->connected);
}

}  // namespace
}  // namespace quilm::relay::testing

// The application as a web client meets it: the desktop's managed states, its IPC socket (the
// desktop front end) and the web access server on 127.0.0.1, over a temporary home. Invocations go
// over "/ws" as frames, or straight into the remote dispatcher.
#pragma once

#include <fstream>
#include <memory>

#include "agents/provider_files.h"
#include "app/app_state.h"
#include "app/dispatch/table.h"
#include "app/dispatch/web_dispatch.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "history/scanner.h"
#include "settings/config.h"
#include "settings/metrics.h"
#include "support/front_end.h"
#include "web/support.h"

namespace quilm::web::testing {

// A response frame of "/ws" as the test reads it: the payload, or the error text.
inline Result<Json> response_of(const std::string& frame) {
  Json f = Json::parse(frame);
  if (f.value("ok", false)) return f["payload"];
  return fail(f.value("error", std::string("(no error)")));
}

// A web client's connection: invocations written as raw frame text, answers matched by id; the
// events read meanwhile are kept.
class RemoteClient {
 public:
  explicit RemoteClient(std::unique_ptr<WsClient> ws) : ws_(std::move(ws)) {}
  bool open() const { return ws_ && ws_->open; }
  // `args_text` is written into the frame as it stands (repeated keys and all).
  Result<Json> call_text(std::string_view cmd, std::string_view args_text) {
    const int id = next_++;
    std::string frame =
        fmt::format(R"({{"type":"invoke","id":{},"cmd":{})", id, json::dump(Json(std::string(cmd))));
    if (!args_text.empty()) frame += fmt::format(R"(,"args":{})", args_text);
    frame += '}';
    ws_->send(frame);
    const std::string want = fmt::format(R"("type":"response","id":{},)", id);
    while (auto f = ws_->read()) {
      if (f->find(want) != std::string::npos) return response_of(*f);
      events.push_back(Json::parse(*f));
    }
    return fail("transport: the connection closed");
  }
  Result<Json> call(std::string_view cmd, const Json& args = Json::object()) {
    return call_text(cmd, json::dump(args));
  }
  // Reads until an event of that name arrives; none when the connection ends first.
  std::optional<Json> event(std::string_view name) {
    for (const Json& e : events)
      if (e.value("name", "") == name) return e;
    while (auto f = ws_->read()) {
      Json e = Json::parse(*f);
      events.push_back(e);
      if (e.value("name", "") == name) return e;
    }
    return std::nullopt;
  }
  // The next frame; none once the connection has ended.
  std::optional<std::string> read() { return ws_->read(); }
  void close() { ws_->close(); }

  std::vector<Json> events;

 private:
  std::unique_ptr<WsClient> ws_;
  int next_ = 1;
};

class RemoteAppTest : public quilm::testing::AppHomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AppHomeTest::SetUp());
    served_ = std::make_unique<app::testing::ServedHost>(home_.path());
    host().manage<db::Db>(db_);
    host().manage<config::ConfigStore>(
        std::make_shared<config::ConfigStore>(provider_files::provider_file_sync()));
    host().manage<metrics::MetricsState>(
        std::make_shared<metrics::MetricsState>(metrics::MetricsOptions{metrics::preference_path()}));
    state_ = app::manage_app_state(host(), db_);
    if (manual_clock_)
      host().manage<WebAccessSlots>(
          std::make_shared<WebAccessSlots>(host().state<WebAccessSlots>()->services, clock_));
    served_->start();
    slots_ = host().state<WebAccessSlots>();
    ASSERT_TRUE(slots_);
    slots_->bind_address = "127.0.0.1";
    if (with_frontend_)
      slots_->services->frontend =
          folder_frontend(std::string(std::getenv("QUILM_TEST_DATA")) + "/web/frontend");
    auto started = runtime::block_on(web_access_start(*slots_));
    ASSERT_TRUE(started) << started.error();
    info_ = *started;
    desktop_ = std::make_unique<quilm::testing::FrontEnd>(served_->socket());
  }
  void TearDown() override {
    if (slots_) (void)runtime::block_on(web_access_stop(*slots_));
    desktop_.reset();
    // A workspace added starts a session scan on the blocking pool, which reports to the host
    // when it ends: the host stays until it has.
    EXPECT_TRUE(quilm::testing::wait_until([] { return !history::scanner::scan_running(); }));
    served_.reset();
    slots_.reset();
    state_.reset();
    AppHomeTest::TearDown();
  }

  host::Host& host() { return served_->host(); }
  // The desktop's call over the IPC socket.
  Result<Json> ipc(std::string_view cmd, const Json& args = Json::object()) {
    return desktop_->call(cmd, args);
  }
  // A direct client, holding the token.
  RemoteClient direct() {
    RemoteClient c(std::make_unique<WsClient>(info_.port, "/ws?token=" + info_.token));
    EXPECT_TRUE(c.open());
    EXPECT_TRUE(c.read());  // the hello
    return c;
  }
  // A relayed client with an approved device.
  RemoteClient relayed(const std::string& device_id) {
    if (!db_->get_web_device(device_id).value_or(std::nullopt)) {
      EXPECT_TRUE(db_->insert_web_device(device_id, "UA/1", 1000));
      EXPECT_TRUE(db_->approve_web_device(device_id, 1000));
    }
    Headers h{{"x-quilm-via", "relay"}, {"cookie", "quilm_device=" + device_id}};
    RemoteClient c(std::make_unique<WsClient>(info_.port, "/ws", h));
    EXPECT_TRUE(c.open());
    EXPECT_TRUE(c.read());
    return c;
  }
  // Straight into the remote dispatcher, as a direct client.
  Result<Json> dispatch(std::string_view cmd, Json args = Json::object(), RemoteCaller caller = {}) {
    auto a = runtime::block_on(
        dispatch::dispatch_web_command(host(), std::move(caller), std::string(cmd), std::move(args)));
    if (!a) return fail(a.error().text());
    return host::payload_value(*a);
  }
  // Whether the table's lines name their argument records yet.
  static bool records_named() {
    for (const auto& e : app::dispatch::commands())
      if (e.record) return true;
    return false;
  }
  std::string home_path() const { return home_.path().string(); }

  // The server's sessions check their devices on `clock_` instead of the system clock.
  bool manual_clock_ = false;
  // The server serves the fixture front end (tests/data/web/frontend).
  bool with_frontend_ = false;
  ManualClock clock_;
  std::unique_ptr<app::testing::ServedHost> served_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<WebAccessSlots> slots_;
  WebAccessInfo info_;
  std::unique_ptr<quilm::testing::FrontEnd> desktop_;
};

#define QUILM_NEEDS_RECORDS()                                         \
  if (!records_named())                                               \
  GTEST_SKIP() << "the command table names no argument records yet: " \
                  "remote calls cannot carry arguments"

}  // namespace quilm::web::testing

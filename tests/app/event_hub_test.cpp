// The hub's fan-out and emit_event's two routes.
#include "app/event_hub.h"

#include "app/app_state.h"
#include "core/env.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "support/temp_dir.h"

namespace quilm::event_sink {
namespace {
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Every Named built on the same vector appends to it, so the entries show delivery order across
// members. The log is held by reference without a lock: it must outlive its emitters, and they
// must not emit concurrently.
struct Named final : Emitter {
  Named(std::string n, std::vector<std::string>& log) : name(std::move(n)), log(log) {}
  std::string name;
  std::vector<std::string>& log;
  std::function<void()> during;
  void emit(std::string_view event, std::string_view text) override {
    log.push_back(fmt::format("{}:{}:{}", name, event, text));
    // Runs after the entry is logged, so a member that removes itself here still shows up for the
    // event in progress.
    if (during) during();
  }
};

TEST(EventHub, DeliversToEveryMemberInOrderTheApplicationFirst) {
  std::vector<std::string> log;
  auto app = std::make_shared<Named>("app", log);
  auto hub = new_hub(app);
  EXPECT_EQ(hub->members.size(), 1u);
  // The emitter passed to new_hub holds id 0, so the two add calls below hand out 1 and 2.
  EXPECT_EQ(hub->members[0].id, 0u);
  uint64_t a = hub->add(std::make_shared<Named>("web-a", log));
  uint64_t b = hub->add(std::make_shared<Named>("web-b", log));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  hub_emit(*hub, "sessions://changed", "null");
  EXPECT_EQ(log, (std::vector<std::string>{"app:sessions://changed:null", "web-a:sessions://changed:null",
                                           "web-b:sessions://changed:null"}));
  EXPECT_TRUE(hub->remove(a));
  // Removing an id that is already gone reports false and leaves the other members alone.
  EXPECT_FALSE(hub->remove(a));
  log.clear();
  hub->emit("x://y", "1");  // the hub is itself an emitter (that of every sink)
  EXPECT_EQ(log, (std::vector<std::string>{"app:x://y:1", "web-b:x://y:1"}));
}

TEST(EventHub, AMemberLeavingOrFailingMidFanOutDoesNotStopTheOthers) {
  std::vector<std::string> log;
  auto hub = new_hub(std::make_shared<Named>("app", log));
  auto leaving = std::make_shared<Named>("leaving", log);
  uint64_t id = hub->add(leaving);
  // If this exception escaped hub_emit, the test would fail and "last", added after it, would
  // never be reached.
  struct Throws final : Emitter {
    void emit(std::string_view, std::string_view) override { throw std::runtime_error("socket gone"); }
  };
  hub->add(std::make_shared<Throws>());
  hub->add(std::make_shared<Named>("last", log));
  leaving->during = [&] { hub->remove(id); };  // takes the hub's lock: it must not be held now
  hub_emit(*hub, "e", "2");
  EXPECT_EQ(log, (std::vector<std::string>{"app:e:2", "leaving:e:2", "last:e:2"}));
  // Four members minus the one that removed itself: a throwing emit does not cost a member its
  // place.
  EXPECT_EQ(hub->members.size(), 3u);
}

// emit_event before AppState exists reaches the web views (socket clients) but not the hub's
// other members; afterwards it goes through the hub.
TEST(EmitEvent, BeforeAppStateOnlyTheWebViewsAfterwardsTheHub) {
  quilm::testing::TempDir home;
  host::HostOptions o;
  o.app_home = home.path();
  o.monitors = std::vector<host::Monitor>{};
  host::Host h(o);
  ASSERT_TRUE(h.start_ipc());
  auto client = host::IpcClient::connect(h.socket_path());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->call("cmd", "ping", Json::object(), 5s));  // registered with the server now

  std::vector<std::string> log;
  auto hub = new_hub(app_emitter(h));
  hub->add(std::make_shared<Named>("web", log));

  // The hub already exists but no AppState is managed yet, so n=1 reaches the socket client and
  // not "web".
  emit_event(h, "usage-stats://changed", Json{{"n", 1}});
  auto state = std::make_shared<app::AppState>();
  state->event_hub = hub;
  // From here n=2 takes the hub route: the client gets it through app_emitter(h), and "web" as a
  // member.
  h.manage<app::AppState>(state);
  emit_event(h, "usage-stats://changed", Json{{"n", 2}});

  for (int n : {1, 2}) {
    auto m = client->read_message(5s);
    // The result has two layers, and both must hold a value before **m may be read.
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, (Json{{"event", "usage-stats://changed"}, {"payload", {{"n", n}}}}));
  }
  EXPECT_EQ(log, (std::vector<std::string>{R"(web:usage-stats://changed:{"n":2})"}));
}

TEST(EmitEvent, TheApplicationEmitterDropsTextThatIsNotJsonAndReframesMultiLineText) {
  quilm::testing::TempDir home;
  host::HostOptions o;
  o.app_home = home.path();
  host::Host h(o);
  ASSERT_TRUE(h.start_ipc());
  auto client = host::IpcClient::connect(h.socket_path());
  ASSERT_TRUE(client);
  // Waiting for the answer ensures the client is registered before the first emit.
  ASSERT_TRUE(client->call("cmd", "ping", Json::object(), 5s));
  auto app = app_emitter(h);
  // Dropped silently: the first message read below must already be "b".
  app->emit("a", "{not json");
  app->emit("b", "{\n  \"pretty\": true\n}");
  app->emit("c", "[1,2]");
  // In these initializer lists {{"pretty", true}} builds an object, while {1, 2} builds the array
  // [1,2].
  for (auto expected :
       {Json{{"event", "b"}, {"payload", {{"pretty", true}}}}, Json{{"event", "c"}, {"payload", {1, 2}}}}) {
    auto m = client->read_message(5s);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, expected);
  }
}

}  // namespace
}  // namespace quilm::event_sink

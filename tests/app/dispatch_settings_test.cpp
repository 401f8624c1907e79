// The settings, configuration and pairing commands through the dispatcher: their arguments, the
// managed states they take and the answers of the bodies behind them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/dispatcher.h"
#include "app/event_hub.h"
#include "app/settings_glue.h"
#include "core/json.h"
#include "platform/host/host.h"
#include "settings/config.h"
#include "settings/pairing_key.h"
#include "settings/settings_fixture.h"

namespace quilm::app::dispatch {
namespace {

// Every test gets its own host over the fixture's application home, and call() sends commands
// through invoke with that host. A state managed on host_ is therefore seen by the later calls of
// the same test and by no other test.
class DispatchSettings : public settings::testing::SettingsTest {
 protected:
  // The base SetUp comes first because the host is built from app_home(), which belongs to the
  // fixture.
  void SetUp() override {
    SettingsTest::SetUp();
    host_ = std::make_unique<host::Host>(host::HostOptions{.app_home = app_home(), .serve_ipc = false});
  }

  // Only for commands that answer before invoke returns: the reply writes to a local variable by
  // reference, so a later answer would have nowhere to go. A call without an answer fails the test
  // and returns the error "unanswered", so callers never dereference an empty optional.
  Result<Json> call(const std::string& cmd, Json args = Json::object()) {
    std::optional<Result<Json>> out;
    invoke(App{host_.get()}, Invocation{.cmd = cmd, .args = std::move(args), .window_label = "main"},
           [&](Result<Json> r) { out = std::move(r); });
    EXPECT_TRUE(out.has_value()) << cmd << " left its call unanswered";
    return out ? std::move(*out) : fail("unanswered");
  }

  std::unique_ptr<host::Host> host_;
};

TEST_F(DispatchSettings, AnalyticsUnsetCountsAsOnUntilSetOff) {
  EXPECT_EQ(*call("analytics_enabled_get"), true) << "no settings file";
  // A stored null and a missing file both count as unset, and unset reads as true.
  write_settings_text(R"({"analyticsEnabled": null})");
  EXPECT_EQ(*call("analytics_enabled_get"), true);

  ASSERT_TRUE(call("analytics_enabled_set", Json{{"enabled", false}}));
  EXPECT_EQ(*call("analytics_enabled_get"), false);
  // Parses the file itself as well as asking the getter, so a value held only in memory would not
  // pass.
  auto stored = json::parse(slurp(settings_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["analyticsEnabled"], false);
  EXPECT_EQ((*call("get_app_settings"))["analyticsEnabled"], false);
}

TEST_F(DispatchSettings, AnalyticsSetAnswersTheSaveWarningAndStoresTheValueAllTheSame) {
  // Starts from a stored false because unset already reads as true; without it the last check
  // would pass even if nothing had been saved. The relative shell path "sh" is what makes the save
  // answer an error.
  write_settings_text(R"({"analyticsEnabled": false, "terminalShellPath": "sh"})");
  auto r = call("analytics_enabled_set", Json{{"enabled", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rejected settings: terminalShellPath: sh: not an absolute path");
  EXPECT_EQ(*call("analytics_enabled_get"), true);
}

TEST_F(DispatchSettings, UnreadableSettingsFailTheReadersAndTheSetterSavesNothing) {
  // The object is cut off after its key, so the text cannot be parsed as JSON.
  write_settings_text("{\"theme\": ");
  const std::string before = slurp(settings_file());
  auto get = call("get_app_settings");
  ASSERT_FALSE(get);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is left open here, but the next two calls must repeat it exactly.
  EXPECT_EQ(get.error().rfind("parse ", 0), 0u) << get.error();
  EXPECT_EQ(call("analytics_enabled_get").error(), get.error());
  EXPECT_EQ(call("analytics_enabled_set", Json{{"enabled", false}}).error(), get.error());
  // A setter that fell back to defaults on a parse failure would overwrite the user's damaged
  // file; comparing the bytes rules that out.
  EXPECT_EQ(slurp(settings_file()), before);
}

TEST_F(DispatchSettings, ProviderCommandsTakeTheManagedConfigStore) {
  const Json args{{"engine", "claude"}, {"id", "p1"}, {"json", {{"name", "P1"}}}};
  // The arguments are complete, so the one thing lacking is the managed store, and the error names
  // the field that wanted it.
  EXPECT_EQ(
      call("upsert_provider", args).error(),
      "state not managed for field `store` on command `upsert_provider`. You must call `.manage()` before "
      "using this command");

  host_->manage<config::ConfigStore>(std::make_shared<config::ConfigStore>());
  // With a store in place the same command gets as far as its `json` argument, and the missing key
  // is now what it reports.
  EXPECT_EQ(
      call("upsert_provider", Json{{"engine", "claude"}, {"id", "p1"}}).error(),
      "invalid args `json` for command `upsert_provider`: command upsert_provider missing required key json");
  EXPECT_EQ(call("upsert_provider", args).error(), "provider file sync is not available in this build")
      << "the body's own error, unchanged";

  // The engines' provider files are synchronised by the agents' provider layer; stand in for it.
  host_->manage<config::ConfigStore>(std::make_shared<config::ConfigStore>(
      [](std::string_view, const config::ProviderSection&) -> Result<void> { return {}; }));
  // The same arguments that failed above succeed now, which also shows that managing a second
  // ConfigStore took the place of the first.
  auto upserted = call("upsert_provider", args);
  ASSERT_TRUE(upserted) << upserted.error();
  auto cfg = call("get_cli_config");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->dump().find("\"P1\"") != std::string::npos, true) << cfg->dump();

  // The engine name is a well-formed string, so this refusal comes from the body and not from the
  // argument reader.
  EXPECT_EQ(call("set_engine_enabled", Json{{"engine", "hermes"}, {"enabled", false}}).error(),
            "unknown engine: hermes");
  // `ids` is a bare string where a list belongs; the reader refuses it and does not treat it as a
  // list of one.
  EXPECT_EQ(
      call("reorder_providers", Json{{"engine", "claude"}, {"ids", "p1"}}).error(),
      "invalid args `ids` for command `reorder_providers`: invalid type: string \"p1\", expected a sequence");
}

TEST_F(DispatchSettings, UpdateReadsTheWholeRecordFromItsArgument) {
  auto wrong = call("update_app_settings", Json{{"settings", "dark"}});
  ASSERT_FALSE(wrong);
  // Compared as a prefix, since the wording after "expected " is not fixed by this test.
  EXPECT_EQ(
      wrong.error().rfind("invalid args `settings` for command `update_app_settings`: invalid type: string "
                          "\"dark\", expected ",
                          0),
      0u)
      << wrong.error();

  // The command takes a whole record and not a patch, so the test reads the current one, changes a
  // single field and sends everything back.
  Json incoming = *call("get_app_settings");
  incoming["theme"] = "dark";
  ASSERT_TRUE(call("update_app_settings", Json{{"settings", incoming}}));
  EXPECT_EQ((*call("get_app_settings"))["theme"], "dark");
}

TEST_F(DispatchSettings, PairingKeyIsEmptyWhilePairingIsOff) {
  // Pairing being off is not an error: the call succeeds with an empty string.
  auto key = call("rotate_web_pair_key");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "");
}

TEST_F(DispatchSettings, WindowThemeFollowsTheCommandAndNeedsNoWindow) {
  EXPECT_EQ(*call("set_window_theme", Json{{"dark", true}}), Json(nullptr))
      << "no main window: nothing to change";
  EXPECT_EQ(call("set_window_theme").error(),
            "invalid args `dark` for command `set_window_theme`: command set_window_theme missing required "
            "key dark");

  // One options object serves both windows, so they differ in nothing but the label.
  host::WindowOptions o;
  o.label = "main";
  auto main = *host_->create_window(o);
  o.label = "pet-overlay";
  auto other = *host_->create_window(o);
  EXPECT_EQ(main->snapshot()["theme"], Json(nullptr)) << "a new window follows the desktop";

  // The sequence goes from unset to dark, then to light and back to dark, so each value is also
  // reached from the other one.
  for (bool dark : {true, false, true}) {
    ASSERT_TRUE(call("set_window_theme", Json{{"dark", dark}}));
    EXPECT_EQ(main->snapshot()["theme"], dark ? "dark" : "light");
  }
  EXPECT_EQ(other->snapshot()["theme"], Json(nullptr)) << "only the main window changes";

  ASSERT_TRUE(main->destroy());
  EXPECT_EQ(*call("set_window_theme", Json{{"dark", false}}), Json(nullptr))
      << "the window's refusal is ignored";
}

// Stands in for a web-access client on the hub.
class Recorder final : public event_sink::Emitter {
 public:
  void emit(std::string_view event, std::string_view json_text) override {
    std::lock_guard lk(mu);
    seen.emplace_back(event, json_text);
  }
  // Hands over the events and leaves the list empty, so each check sees only what arrived since
  // the previous take().
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
};

TEST_F(DispatchSettings, PairingKeyChangesReachEveryHubMemberThroughTheRegisteredRoute) {
  write_settings_text(R"({"webAuthEnabled": true})");
  auto client = std::make_shared<Recorder>();
  auto state = std::make_shared<AppState>();
  state->event_hub = event_sink::new_hub(client);
  host_->manage<AppState>(state);
  // The hub carries payloads as JSON text, so an event without data arrives as the four characters
  // null.
  const std::vector<std::pair<std::string, std::string>> changed = {{"settings://changed", "null"}};

  const settings::Broadcast announce = [this] { settings::broadcast_settings_changed(*host_); };

  // Before the application installs its route, a change is saved but announced to no one.
  auto stored = *settings::load_settings();
  // The save puts the new key into `stored` itself, which is why the next lines can use it without
  // loading the settings again.
  ASSERT_TRUE(settings::save_settings_locked(stored));
  ASSERT_TRUE(stored.webAuthKey) << "saving with pairing on made no key";
  ASSERT_EQ(*settings::redeem_pairing_key(*stored.webAuthKey, announce), true);
  EXPECT_TRUE(client->take().empty());

  // From here on the same `announce` that sent nothing above reaches the hub; installing the route
  // is the only difference.
  settings_glue::install(*host_);
  // Loaded again because the redeem above changed the stored settings.
  auto key = settings::load_settings()->webAuthKey.value_or("");
  // One character too many makes the key wrong. A wrong key is a successful call that answers
  // false, not an error.
  EXPECT_EQ(*settings::redeem_pairing_key(key + "2", announce), false);
  EXPECT_TRUE(client->take().empty()) << "a refused key changes nothing";
  ASSERT_EQ(*settings::redeem_pairing_key(key, announce), true);
  EXPECT_EQ(client->take(), changed);
  ASSERT_TRUE(settings::rotate_pairing_key(announce));
  EXPECT_EQ(client->take(), changed);
  // No announce function is passed here: the command has to use the host's route by itself, and
  // one event must result.
  auto rotated = call("rotate_web_pair_key");
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(client->take(), changed);

  // The route belongs to the host that installed it: another host of the same process (another
  // application home's) announces nothing through it.
  host::Host other(host::HostOptions{.app_home = app_home(), .serve_ipc = false});
  // Both hosts share one application home, so the key is valid and the redeem succeeds; only the
  // announcement is lost.
  key = settings::load_settings()->webAuthKey.value_or("");
  ASSERT_EQ(*settings::redeem_pairing_key(key, [&] { settings::broadcast_settings_changed(other); }), true);
  EXPECT_TRUE(client->take().empty());
}

// The literal has to be changed together with the application's version.
TEST_F(DispatchSettings, VersionIsTheApplications) { EXPECT_EQ(*call("host_app_version"), "1.3.23"); }

}  // namespace
}  // namespace quilm::app::dispatch

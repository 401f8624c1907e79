// Commands that web clients invoke: which names they reach, the answers the dispatcher gives itself,
// what they cannot change or see, and that they run the desktop's own bodies.
#include <set>

#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/xvfb.h"
#include "web/dispatch/policy.h"
#include "web/dispatch/records.h"
#include "web/remote_support.h"

namespace quilm::web::testing {
namespace {

namespace stdfs = std::filesystem;
using app::dispatch::Reach;

// Reads the fixture that states the remote surface: "desktopOnly" is a list of names, "web" a list
// of rows with a name and the name of its argument record, null for a command without one.
// QUILM_TEST_DATA must be set, for its value goes straight into the path.
Json remote_lists() {
  std::ifstream in(stdfs::path(std::getenv("QUILM_TEST_DATA")) / "web" / "remote.json");
  return Json::parse(in);
}

// Folds both outcomes into one string, so a refusal can be compared with EXPECT_EQ and an
// unexpected success prints its payload. The "(answered " prefix keeps a success from equalling a
// refusal text by chance.
std::string error_of(const Result<Json>& r) { return r ? "(answered " + json::dump(*r) + ")" : r.error(); }

// Takes the base fixture's defaults: sessions check their devices on the system clock and no
// fixture front end is set. A test that has to move time belongs in WebRemoteDevices below.
class WebRemote : public RemoteAppTest {};

TEST_F(WebRemote, EveryNameAnswersAsItsListSays) {
  const Json lists = remote_lists();
  std::set<std::string> desktop_only, web;
  for (const auto& n : lists["desktopOnly"]) desktop_only.insert(n.get<std::string>());
  for (const auto& r : lists["web"]) web.insert(r["name"].get<std::string>());
  // The sizes are pinned, so a command that joins or leaves a list has to be counted here too. A
  // name listed twice folds into one set entry and shows up as a count one short.
  ASSERT_EQ(web.size(), 149u);
  ASSERT_EQ(desktop_only.size(), 7u);

  size_t unknown = 0;
  // Walks the real table rather than the lists, so a new command is covered without a change here:
  // a row marked for the web but not listed fails, and so does a listed row whose reach is
  // something else.
  for (const auto& e : app::dispatch::commands()) {
    const std::string name(e.name);
    EXPECT_EQ(e.reach == Reach::web, web.contains(name)) << name;
    // A value no record reads: the refusals come before any look at it.
    auto r = dispatch(name, Json("{not json"));
    if (desktop_only.contains(name)) {
      EXPECT_EQ(error_of(r), "desktop-only: " + name + " is only available on the desktop");
    } else if (!web.contains(name)) {
      // A command that exists but is not for web clients gets the very text of a name that exists
      // nowhere, so the answer does not tell the two apart.
      EXPECT_EQ(error_of(r), "unknown command: " + name);
      ++unknown;
    } else if (!r) {
      // A web command may well fail on this value, or run if it takes none. Either is accepted
      // here; what must not come back is one of the two refusals that go by name.
      EXPECT_FALSE(r.error().starts_with("unknown command: ")) << name;
      EXPECT_FALSE(r.error().starts_with("desktop-only: ")) << name;
    }
  }
  // A floor, not an exact count: it proves that the unknown branch ran for a large part of the
  // table, and still lets desktop commands be added freely.
  EXPECT_GE(unknown, 120u);

  // Names are matched byte for byte: no case folding, no trimming, and the empty name is a name
  // like any other. The last three are refused as unknown, not as desktop-only, so they belong in
  // neither list.
  for (const std::string name : {"Read_file", " read_file", "read_file ", "", "web_access_start",
                                 "web_device_rename", "remote_control_active"})
    EXPECT_EQ(error_of(dispatch(name, Json::object())), "unknown command: " + name);
  // A desktop-only name is refused whatever its value holds.
  auto approve = direct();
  // This one goes through the socket as raw frame text, so the refusal is seen at the end of the
  // whole path and not only at the dispatcher.
  EXPECT_EQ(error_of(approve.call_text("web_device_approve", "[1,{\"id\":5}]")),
            "desktop-only: web_device_approve is only available on the desktop");
  // A command without a record never reads its value.
  for (const char* value : {R"({"x":1})", "null", "5"}) {
    auto sessions = approve.call_text("list_sessions", value);
    ASSERT_TRUE(sessions) << value << ": " << sessions.error();
    EXPECT_TRUE(sessions->is_array()) << value;
  }
}

TEST_F(WebRemote, TheTableNamesEachWebRowsRecord) {
  QUILM_NEEDS_RECORDS();
  const Json lists = remote_lists();
  for (const auto& row : lists["web"]) {
    // The assertion must come before the uses of the pointer below. It also catches a listed name
    // that has no row in the table, which a walk over the table cannot notice.
    const auto* e = app::dispatch::find(row["name"].get<std::string>());
    ASSERT_TRUE(e);
    if (row["record"].is_null())
      EXPECT_EQ(e->record, nullptr) << e->name;
    else
      EXPECT_TRUE(e->record && e->record->name == row["record"].get<std::string>()) << e->name;
  }
}

// The clipboard is the desktop user's: a remote client gets an empty one, and nothing is read or
// written (a body that ran would fail here, without a database or a display).
TEST_F(WebRemote, TheClipboardCommandsAreAnsweredHere) {
  // The paste is aimed at a real, empty folder, so a body that did run would have somewhere to
  // create files. The last check finds the folder still empty.
  const stdfs::path target = home_.path() / "target";
  stdfs::create_directories(target);
  quilm::testing::write(home_.path() / "copied.txt", "x");
  auto c = direct();
  EXPECT_EQ(c.call("clipboard_file_snapshot", Json(nullptr)),
            Json::parse(R"({"paths":[],"changeCount":null})"));
  EXPECT_EQ(c.call("clipboard_change_count"), Json(nullptr));
  EXPECT_EQ(c.call("clipboard_set_file_paths", Json::parse(R"({"paths":["/etc/passwd"]})")), Json(nullptr));
  // The value 7 is no argument object, yet the answer is the same null as for a proper list of
  // paths: the reply is given without reading the arguments.
  EXPECT_EQ(c.call_text("clipboard_set_file_paths", "7"), Json(nullptr));
  EXPECT_EQ(c.call("paste_clipboard_items", Json{{"targetDir", target.string()}}),
            Json::parse(R"({"created":[],"failed":[]})"));
  EXPECT_TRUE(stdfs::is_empty(target));
}

// Credentials of every kind, set on the desktop.
void store_every_credential() {
  // Loads before it edits, so what the running application has already stored, its web access
  // token included, survives the save. A fresh record is used just when the load fails.
  settings::AppSettings s = settings::load_settings().value_or(settings::AppSettings{});
  settings::NorvAccount account;
  account.token = "secret-account-token";
  account.apiKey = "secret-account-apikey";
  // Two keys with different prefixes are needed: the tests below swap their order and check that
  // each placeholder still finds its own stored key.
  account.keys.push_back(settings::NorvKey{.name = "k1", .key = "secret-key-one", .prefix = "sk-1"});
  account.keys.push_back(settings::NorvKey{.name = "k2", .key = "secret-key-two", .prefix = "sk-2"});
  s.norvAccount = account;
  s.webAuthEnabled = true;
  s.webAuthKey = "SECRETPAIR";
  s.webRelayKey = "secret-relay-key";
  s.webRelayUrl = "https://relay.example";
  // A fatal assertion needs a function that returns void and leaves this helper alone, not the
  // test that called it.
  ASSERT_TRUE(settings::save_settings(s));
}

// Each value is distinctive enough that finding it as a substring means a leak. The provider key
// is added by the tests over the IPC socket. The access token is not here, as it is known only
// once the server has started, so it is checked from info_.
const std::vector<std::string> kSecrets = {
    "secret-account-token", "secret-account-apikey", "secret-key-one",    "secret-key-two",
    "SECRETPAIR",           "secret-relay-key",      "sk-provider-secret"};

TEST_F(WebRemote, NoSecretReachesARemoteAnswer) {
  store_every_credential();
  ASSERT_TRUE(ipc("upsert_provider", Json{{"engine", "claude"},
                                          {"id", "p1"},
                                          {"json", {{"name", "P1"}, {"apiKey", "sk-provider-secret"}}}}));
  // The desktop sees every credential as it is.
  const std::string desktop_settings = json::dump(*ipc("get_app_settings"));
  // The counter-check for the searches below: the same strings must be findable in the desktop's
  // serialized answer, or their absence from a remote one would prove nothing.
  for (const char* s : {"secret-account-token", "secret-key-two", "SECRETPAIR", "secret-relay-key"})
    EXPECT_NE(desktop_settings.find(s), std::string::npos) << s;
  EXPECT_NE(json::dump(*ipc("get_cli_config")).find("sk-provider-secret"), std::string::npos);

  // A relayed client gets in by its device cookie and was never given the access token, so it is
  // the stricter case: the token and the cookie value must stay out of its answers as well.
  auto phone = relayed("phone-1");
  const Json lists = remote_lists();
  for (const auto& row : lists["web"]) {
    const std::string name = row["name"];
    // Commands without a record need no arguments, so an empty object is enough to call them.
    // Those with a record would mostly stop at the argument check; a chosen few follow below with
    // proper values.
    if (!row["record"].is_null()) continue;
    auto r = phone.call(name, Json::object());
    // Error texts are searched just like payloads, since a failing body can quote what it was
    // working on.
    const std::string seen = r ? json::dump(*r) : r.error();
    for (const std::string& secret : kSecrets)
      EXPECT_EQ(seen.find(secret), std::string::npos) << name << ": " << seen;
    EXPECT_EQ(seen.find(info_.token), std::string::npos) << name << ": the LAN token reached a relayed phone";
    EXPECT_EQ(seen.find("phone-1"), std::string::npos) << name << ": a device cookie";
  }
  // Reads of the provider and web-access rows with valid arguments (the file editor
  // `official_config_read` goes as the desktop's, and the empty home has no such files anyway).
  if (records_named()) {
    // The settings update names a shell that does not exist, so its answer is a rejection. That
    // puts the text of a validation error through the same search.
    const std::vector<std::pair<std::string, Json>> reads = {
        {"provider_file_paths", {{"engine", "claude"}}},
        {"official_config_read", {{"engine", "claude"}}},
        {"plugin_storage_get", {{"id", "com.example"}, {"key", "k"}}},
        {"plugin_asset_list_directories", {{"pluginId", "com.example"}}},
        {"web_device_revoke", {{"id", "0000000000000000"}}},
        {"update_app_settings", {{"settings", {{"terminalShellPath", "/no/such/shell"}}}}},
    };
    for (const auto& [name, args] : reads) {
      auto r = phone.call(name, args);
      const std::string seen = r ? json::dump(*r) : r.error();
      for (const std::string& secret : kSecrets)
        EXPECT_EQ(seen.find(secret), std::string::npos) << name << ": " << seen;
      EXPECT_EQ(seen.find(info_.token), std::string::npos) << name << ": " << seen;
    }
  }
  auto settings_seen = phone.call("get_app_settings");
  ASSERT_TRUE(settings_seen);
  // The placeholder has one fixed length whatever it hides: the ten characters of the pairing key
  // and the fourteen of the second account key both read as eight asterisks.
  EXPECT_EQ((*settings_seen)["webAuthKey"], "********");
  EXPECT_EQ((*settings_seen)["norvAccount"]["keys"][1]["key"], "********");
  // The prefix stays readable on purpose of the way back: an update that carries a masked key is
  // matched to the stored one by it.
  EXPECT_EQ((*settings_seen)["norvAccount"]["keys"][1]["prefix"], "sk-2");
  EXPECT_EQ((*phone.call("get_cli_config"))["claude"]["providers"]["p1"]["apiKey"], "********");

  // A direct client holds the token already: its status is the desktop's.
  auto lan = direct();
  auto status = lan.call("web_access_status");
  ASSERT_TRUE(status && status->is_object());
  EXPECT_EQ((*status)["token"], info_.token);
  auto relayed_status = phone.call("web_access_status");
  EXPECT_EQ((*relayed_status)["token"], "********");
  // The token stands twice in the status, as a field and in the query of the url, so masking the
  // field alone would still hand it over. The url keeps its token parameter, with the placeholder
  // as its value.
  EXPECT_EQ((*relayed_status)["url"].get<std::string>().find(info_.token), std::string::npos);
  EXPECT_NE((*relayed_status)["url"].get<std::string>().find("token=********"), std::string::npos);
  // The desktop's own answers stay as they are.
  EXPECT_EQ((*ipc("web_access_status"))["token"], info_.token);
}

TEST_F(WebRemote, MaskedValuesSentBackKeepTheStoredOnes) {
  QUILM_NEEDS_RECORDS();
  store_every_credential();
  ASSERT_TRUE(ipc("upsert_provider", Json{{"engine", "claude"},
                                          {"id", "p1"},
                                          {"json", {{"name", "P1"}, {"apiKey", "sk-provider-secret"}}}}));
  auto c = direct();
  // This is the masked view, so the record sent back has asterisks in place of its credentials.
  // Stored as it came, it would overwrite them; the update has to put the stored value back
  // wherever it meets the placeholder.
  Json seen = *c.call("get_app_settings");
  seen["theme"] = "dark";
  ASSERT_EQ(c.call("update_app_settings", Json{{"settings", seen}}), Json(nullptr));
  // Checked from the file and not through the client, whose view would show asterisks whether or
  // not the real values had survived.
  auto stored = settings::load_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->theme, "dark");
  EXPECT_EQ(stored->norvAccount->token, "secret-account-token");
  EXPECT_EQ(stored->norvAccount->apiKey, "secret-account-apikey");
  EXPECT_EQ(stored->norvAccount->keys[0].key, "secret-key-one");
  EXPECT_EQ(stored->norvAccount->keys[1].key, "secret-key-two");
  EXPECT_EQ(stored->webAuthKey, "SECRETPAIR");
  EXPECT_EQ(stored->webRelayKey, "secret-relay-key");
  EXPECT_EQ(stored->webAccessToken, info_.token);
  // A key typed over the placeholder replaces the stored one; keys are matched by prefix.
  std::swap(seen["norvAccount"]["keys"][0], seen["norvAccount"]["keys"][1]);
  // After the swap, entry 0 is "sk-2" with a typed key and entry 1 is "sk-1" with the placeholder.
  // Matching by position would give entry 1 the second stored key, "secret-key-two"; matching by
  // prefix gives it "secret-key-one", as the last check of this group expects.
  seen["norvAccount"]["keys"][0]["key"] = "typed-new-key";
  ASSERT_EQ(c.call("update_app_settings", Json{{"settings", seen}}), Json(nullptr));
  stored = settings::load_settings();
  EXPECT_EQ(stored->norvAccount->keys[0].prefix, "sk-2");
  EXPECT_EQ(stored->norvAccount->keys[0].key, "typed-new-key");
  EXPECT_EQ(stored->norvAccount->keys[1].key, "secret-key-one");

  Json provider = (*c.call("get_cli_config"))["claude"]["providers"]["p1"];
  ASSERT_EQ(provider["apiKey"], "********");
  provider["name"] = "renamed";
  ASSERT_EQ(c.call("upsert_provider", Json{{"engine", "claude"}, {"id", "p1"}, {"json", provider}}),
            Json(nullptr));
  // Read over the IPC socket, where values come unmasked; the remote view would show the
  // placeholder for any stored key.
  Json kept = (*ipc("get_cli_config"))["claude"]["providers"]["p1"];
  EXPECT_EQ(kept["name"], "renamed");
  EXPECT_EQ(kept["apiKey"], "sk-provider-secret");
  // A new provider sent with the placeholder has no key to keep: none is stored.
  ASSERT_EQ(c.call("upsert_provider", Json{{"engine", "claude"}, {"id", "p2"}, {"json", provider}}),
            Json(nullptr));
  // The field is left out altogether, neither empty nor holding asterisks that would later be sent
  // to a provider as a key.
  EXPECT_FALSE((*ipc("get_cli_config"))["claude"]["providers"]["p2"].contains("apiKey"));
  provider["apiKey"] = "sk-typed";
  ASSERT_EQ(c.call("upsert_provider", Json{{"engine", "claude"}, {"id", "p1"}, {"json", provider}}),
            Json(nullptr));
  EXPECT_EQ((*ipc("get_cli_config"))["claude"]["providers"]["p1"]["apiKey"], "sk-typed");
}

TEST_F(WebRemote, ARemoteSettingsUpdateLeavesTheDesktopsSettings) {
  QUILM_NEEDS_RECORDS();
  store_every_credential();
  auto c = direct();
  const settings::AppSettings before = *settings::load_settings();
  // Built from the stored record and not from the client's masked view, so the two fields edited
  // below are the whole difference and no placeholder plays a part.
  Json sent = json::to_value(before);
  sent["theme"] = "dark";
  sent["webAccessPort"] = 4321;
  // The update is accepted even though it tries to move the port: a field that belongs to the
  // desktop is put back from the stored record without an error, and the rest of the update still
  // counts.
  EXPECT_EQ(c.call("update_app_settings", Json{{"settings", sent}}), Json(nullptr));
  EXPECT_EQ(settings::load_settings()->theme, "dark");
  EXPECT_EQ(settings::load_settings()->webAccessPort, before.webAccessPort);

  // Each of the nine alone: kept, and nothing else lost.
  const std::vector<std::pair<std::string, Json>> nine = {
      {"webAuthEnabled", false}, {"webAuthKey", "OTHERKEY"},        {"webRelayUrl", "https://evil.example"},
      {"webRelayKey", "other"},  {"webRelayUnattended", true},      {"webAccessAutoStart", true},
      {"webAccessPort", 1234},   {"webAccessToken", "other-token"}, {"analyticsEnabled", false},
  };
  for (const auto& [key, value] : nine) {
    // Each round starts from what is stored at that moment and changes one desktop-held key, so a
    // failure names the key that got through. contextLength goes along as a field that a remote
    // client may set.
    const Json stored = json::to_value(*settings::load_settings());
    Json s = stored;
    s[key] = value;
    s["contextLength"] = "200k";
    EXPECT_EQ(c.call("update_app_settings", Json{{"settings", s}}), Json(nullptr)) << key;
    Json now = json::to_value(*settings::load_settings());
    // Compared with the value stored just before, not with a constant, so the check holds whatever
    // the desktop had configured.
    EXPECT_EQ(now[key], stored[key]) << key;
    EXPECT_EQ(now["contextLength"], "200k") << key;
    EXPECT_EQ(now["norvAccount"], stored["norvAccount"]) << key;
  }
  // The desktop's web view hears of each change, as after its own update.
  while (desktop_->payloads("settings://changed").empty()) ASSERT_TRUE(desktop_->next_event());
}

TEST_F(WebRemote, AnUnreadableSettingsFileIsLeftAsItIs) {
  QUILM_NEEDS_RECORDS();
  const stdfs::path file = paths::settings_json_path();
  // Broken after the fixture has started the application, so it is the update itself that meets
  // the unreadable file.
  quilm::testing::write(file, "{ not json");
  auto c = direct();
  // The record sent is a complete, valid one, so the failure can come only from reading the stored
  // settings. The desktop's fields and masked keys are filled in from there; going on without them
  // would put defaults over a file that might still be repaired by hand.
  auto r = c.call("update_app_settings", Json{{"settings", json::to_value(settings::AppSettings{})}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read settings: ")) << r.error();
  EXPECT_EQ(quilm::testing::slurp(file), "{ not json");
}

TEST_F(WebRemote, DeviceIdsAreHandlesAndAHandleRevokes) {
  QUILM_NEEDS_RECORDS();
  auto phone = relayed("device-cookie-phone");
  auto tablet = relayed("device-cookie-tablet");
  auto listed = phone.call("web_devices");
  // Two rows, for the two relayed clients. The device rows are inserted by relayed(), already
  // approved.
  ASSERT_TRUE(listed && listed->size() == 2) << error_of(listed);
  std::set<std::string> handles;
  for (const auto& d : *listed) {
    const std::string h = d["id"];
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    handles.insert(h);
  }
  // The expected handles are worked out here from the hash, the first 16 hex digits of the SHA-256
  // of the device id, and not with device_handle, so the rule itself is pinned down.
  EXPECT_EQ(handles, (std::set<std::string>{ids::sha256_hex("device-cookie-phone").substr(0, 16),
                                            ids::sha256_hex("device-cookie-tablet").substr(0, 16)}));
  EXPECT_EQ((*ipc("web_devices"))[0]["id"].get<std::string>().rfind("device-cookie-", 0), 0u)
      << "the desktop sees the ids";
  // An unknown handle, or a raw id passed along unchanged, revokes nothing that is not listed.
  EXPECT_EQ(phone.call("web_device_revoke", Json{{"id", "0000000000000000"}}), Json(false));
  // The event may have arrived before the answer to the call: event() looks through the frames
  // kept by call_text first and reads the socket after that.
  EXPECT_TRUE(phone.event("web://devices"));
  EXPECT_EQ(phone.call("web_device_revoke", Json{{"id", dispatch::device_handle("device-cookie-tablet")}}),
            Json(true));
  // The rows are keyed by the raw id, so a handle has to be traced back to its device before
  // anything is deleted.
  EXPECT_FALSE(db_->get_web_device("device-cookie-tablet").value_or(std::nullopt));
  // A failed read would also come out as no device through value_or. Finding the phone's row in
  // the same way shows that the tablet's is really gone.
  EXPECT_TRUE(db_->get_web_device("device-cookie-phone").value_or(std::nullopt));
}

// A workspace at the home folder holds the application home and the agents' logins; remote file
// commands do not reach them, the desktop's do.
TEST_F(WebRemote, FileCommandsDoNotReadThePlacesThatHoldSecrets) {
  QUILM_NEEDS_RECORDS();
  const stdfs::path home = home_.path();
  quilm::testing::write(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
  quilm::testing::write(home / ".aws" / "credentials", "aws secret");
  quilm::testing::write(home / ".codex" / "auth.json", R"({"token":"agent login"})");
  // An ordinary folder, but a login file by its name. The plain file next to it holds the same
  // words, so a search that finds one and not the other has gone by the file and not by its text.
  quilm::testing::write(home / "notes" / "auth.json", R"({"token":"login here"})");
  quilm::testing::write(home / "notes" / "plain.txt", "login here too");
  quilm::testing::write(paths::app_home() / "credentials.json", R"({"k":"login"})");
  // Another name for ~/.netrc: the same file, reached by no secret name.
  quilm::testing::write(home / ".netrc", "machine example.invalid login here password p");
  // A hard link is no pointer that resolving the path could follow: both names are equal entries
  // for one file, and the harmless name has to be recognised by the file's identity.
  stdfs::create_hard_link(home / ".netrc", home / "notes" / "netrc.txt");
  // With the whole home folder registered, the paths below lie inside a workspace, so their
  // refusal cannot come from the ordinary workspace boundary.
  ASSERT_TRUE(ipc("add_workspace", Json{{"path", home.string()}}));

  const std::vector<stdfs::path> denied = {
      home / ".ssh" / "id_ed25519",           home / ".ssh",
      home / ".aws" / "credentials",          home / ".codex" / "auth.json",
      home / "notes" / "auth.json",           home / "notes" / "netrc.txt",
      paths::app_home() / "credentials.json", paths::app_home()};
  auto c = direct();
  // Every command is tried on every path, even where the kind does not fit, such as list_dir on a
  // file. The identical text shows that the refusal comes before a body looks at the path; a body
  // would complain of something else.
  for (const auto& p : denied) {
    // The wording is that of a path outside the workspaces, so the client is not told that the
    // place is there but withheld.
    const std::string refusal = "path is outside the registered workspaces: " + p.string();
    EXPECT_EQ(error_of(c.call("read_file", Json{{"path", p.string()}})), refusal);
    EXPECT_EQ(error_of(c.call("list_dir", Json{{"path", p.string()}})), refusal);
    EXPECT_EQ(error_of(c.call("search_text", Json{{"path", p.string()}, {"query", "login"}})), refusal);
    EXPECT_EQ(error_of(c.call("list_file_index", Json{{"path", p.string()}})), refusal);
    EXPECT_EQ(error_of(c.call("git_diff", Json{{"path", p.string()}, {"file", "x"}, {"staged", false}})),
              refusal);
  }
  // Here the path itself is allowed and the key file hides in the second argument, relative to it.
  // The two have to be judged together; the refusal still names the path argument and not the
  // file.
  EXPECT_EQ(error_of(c.call("git_diff",
                            Json{{"path", home.string()}, {"file", ".ssh/id_ed25519"}, {"staged", false}})),
            "path is outside the registered workspaces: " + home.string());
  // The desktop reads them.
  EXPECT_EQ((*ipc("read_file", Json{{"path", (home / ".ssh" / "id_ed25519").string()}}))["text"],
            "PRIVATE KEY");
  // A search over the workspace finds the plain file, not the login file beside it.
  auto hits = c.call("search_text", Json{{"path", home.string()}, {"query", "login here"}});
  ASSERT_TRUE(hits) << hits.error();
  const std::string seen = json::dump(*hits);
  // The plain file must be found first: an empty result would pass the two absence checks that
  // follow without showing anything.
  EXPECT_NE(seen.find("plain.txt"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("auth.json"), std::string::npos) << seen;
  // The substring covers both names of the linked file, ".netrc" and "netrc.txt". Its text
  // contains the searched words, so it would be a hit if it were read.
  EXPECT_EQ(seen.find("netrc"), std::string::npos) << seen;
  // The same search by the desktop does find the login file, so its absence above is the remote
  // rule at work and not a limit of the search.
  EXPECT_NE(json::dump(*ipc("search_text", Json{{"path", home.string()}, {"query", "login here"}}))
                .find("auth.json"),
            std::string::npos);
  auto index = c.call("list_file_index", Json{{"path", home.string()}});
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(json::dump(*index).find("auth.json"), std::string::npos);
  EXPECT_EQ(json::dump(*index).find("netrc"), std::string::npos);
  EXPECT_NE(json::dump(*index).find("notes/plain.txt"), std::string::npos);
}

TEST_F(WebRemote, TheMarketIsFetchedAfreshOnlyForTheDesktop) {
  // Stands in for the plugin market on loopback: an empty object for the download counts and an
  // empty array for any other target, which is why an empty index is the expected answer below.
  quilm::testing::LoopbackHttp market(
      [](const quilm::testing::SeenRequest& r, quilm::testing::LoopbackHttp::Reply& reply) {
        reply.respond(200, r.target.find("download-counts") != std::string::npos ? "{}" : "[]");
      });
  // The environment belongs to the whole process, so the variable is taken away again at the end
  // of the test.
  env::set("QUILM_MARKET_BASE_URL", market.base());
  auto index_requests = [&] {
    size_t n = 0;
    // Counts requests for the index alone, each comparison adding 0 or 1; the download counts are
    // asked for under another target and must not blur the number.
    for (const auto& r : market.requests()) n += r.target == "/community-plugins.json";
    return n;
  };
  auto c = direct();
  ASSERT_EQ(c.call("plugin_fetch_index", Json{{"force", false}}), Json::array());
  // Taken as the baseline instead of assuming one request: what matters is that the two forced
  // remote calls add none to it.
  const size_t after_first = index_requests();
  ASSERT_GE(after_first, 1u);
  EXPECT_EQ(c.call("plugin_fetch_index", Json{{"force", true}}), Json::array());
  // The force flag is dropped in the array form of the arguments too, where it has a position and
  // no name.
  EXPECT_EQ(c.call_text("plugin_fetch_index", "[true]"), Json::array());
  EXPECT_EQ(index_requests(), after_first) << "a remote force is no force";
  // The desktop's force adds exactly one request, which shows that the count can move and that the
  // unchanged number above was no accident.
  ASSERT_TRUE(ipc("plugin_fetch_index", Json{{"force", true}}));
  EXPECT_EQ(index_requests(), after_first + 1);
  env::set("QUILM_MARKET_BASE_URL", std::nullopt);
}

}  // namespace
}  // namespace quilm::web::testing

namespace quilm::web::testing {
namespace {

// Arguments as web clients write them, frame text and all, and what each gets: the exact refusal, or
// a run (any answer but "invalid args: ").
TEST_F(WebRemote, ArgumentsAreCheckedAgainstTheRecordsOverTheSocket) {
  QUILM_NEEDS_RECORDS();
  const stdfs::path ws = home_.path() / "ws";
  quilm::testing::write(ws / "a.txt", "A");
  ASSERT_TRUE(ipc("add_workspace", Json{{"path", ws.string()}}));
  // Already a JSON string with its quotes and escapes, so it can be pasted into raw frame text as
  // it stands.
  const std::string p = json::dump(Json((ws / "a.txt").string()));
  const std::string runs = "(runs)";
  // The arguments are kept as text because the cases turn on how a value is written: 80.0 must
  // stay distinct from 80, and an array from an object.
  struct Case {
    const char* cmd;
    std::string args;
    std::string want;
  };
  // Objects are read by field name, arrays by position. For git_diff, two elements are too few for
  // its three fields and four are too many, each with its own message. Of the integers, 70000 is
  // above 65535, the largest u16, and -1 below zero, while 80.0 is refused as a floating point
  // value although it is whole. Null passes for an optional field and is refused for one that
  // merely has a default.
  const std::vector<Case> cases = {
      {"git_diff", "null", "invalid args: invalid type: null, expected struct GitDiffArgs"},
      {"git_diff", R"(["r","f"])",
       "invalid args: invalid length 2, expected struct GitDiffArgs with 3 elements"},
      {"git_diff", R"(["r","f",true,1])", "invalid args: invalid length 4, expected fewer elements in array"},
      {"git_diff", R"(["r","f",true])", runs},
      {"git_diff", R"({"path":"r","file":"f"})", "invalid args: missing field `staged`"},
      {"fetch_provider_models", R"({"baseUrl":"u","apiKey":null})",
       "invalid args: invalid type: null, expected a string"},
      {"search_messages", R"(["q"])",
       "invalid args: invalid length 1, expected struct SearchMessagesArgs with 3 elements"},
      {"terminal_resize", R"({"id":"t","cols":80,"rows":70000})",
       "invalid args: invalid value: integer `70000`, expected u16"},
      {"terminal_resize", R"({"id":"t","cols":-1,"rows":24})",
       "invalid args: invalid value: integer `-1`, expected u16"},
      {"terminal_resize", R"({"id":"t","cols":80.0,"rows":24})",
       "invalid args: invalid type: floating point `80.0`, expected u16"},
      {"terminal_resize", R"({"id":"t","cols":"80","rows":24})",
       R"(invalid args: invalid type: string "80", expected u16)"},
      {"terminal_resize", R"({"id":"t","cols":"a\"\n","rows":24})",
       R"(invalid args: invalid type: string "a\"\n", expected u16)"},
      {"terminal_resize", R"({"id":"t","cols":80})", "invalid args: missing field `rows`"},
      {"terminal_open", R"({"id":"t","cwd":"/"})", "invalid args: missing field `cols`"},
      {"read_file", "{\"path\":" + p + ",\"extra\":[1,{\"x\":null}]}", runs},
      {"read_file", "{\"Path\":" + p + "}", "invalid args: missing field `path`"},
      {"read_file", R"({"path":5})", "invalid args: invalid type: integer `5`, expected a string"},
      {"add_workspace", R"({"path":"/tmp","kind":5})",
       "invalid args: invalid type: integer `5`, expected a string"},
      {"read_file", "[" + p + "]",
       "invalid args: invalid length 1, expected struct PathArgs with 4 elements"},
      {"read_file", "[" + p + ",null,null,null]", runs},
      {"load_session_page", R"({"engine":"claude","sessionId":"s","limit":null})", runs},
      {"load_session_page", R"(["claude","s"])", runs},
      {"load_remote_session_page", R"(["w","claude","s","r"])",
       "invalid args: invalid length 4, expected struct LoadRemoteSessionPageArgs with 7 elements"},
      {"load_remote_session_page", R"(["w","claude","s"])",
       "invalid args: invalid length 3, expected struct LoadRemoteSessionPageArgs with 7 elements"},
      // The two defaulted elements after the prompt may be left off; the first optional one may not.
      {"send_message", R"([null,"no-such-engine","/w",null,"hi"])",
       "invalid args: invalid length 7, expected struct SendMessageArgs with 14 elements"},
      {"send_message", R"([null,"no-such-engine","/w",null,"hi",[],null,null,null,null,null,null])", runs},
      {"open_workspace_in", R"({"path":"/w","app":null,"args":null})",
       "invalid args: invalid type: null, expected a sequence"},
      {"memory_list", "{}", runs},
      {"memory_list", R"({"botId":null})", runs},
      {"delete_remote_session", R"({"engine":"claude","sessionId":"s"})",
       "invalid args: missing field `workspacePath`"},
      {"read_session_file", R"({"engine":"claude","sessionId":"s"})", runs},
      {"update_app_settings", R"({"settings":[]})",
       "invalid args: invalid type: sequence, expected struct AppSettings"},
  };
  auto c = direct();
  for (const auto& k : cases) {
    // For a case that is to run, the body may still fail, as it will for an engine that does not
    // exist. What counts is that the failure does not start with "invalid args: ", since then the
    // arguments were read.
    auto r = c.call_text(k.cmd, k.args);
    if (k.want == runs)
      EXPECT_FALSE(!r && r.error().starts_with("invalid args: "))
          << k.cmd << " " << k.args << ": " << r.error();
    else
      EXPECT_EQ(error_of(r), k.want) << k.cmd << " " << k.args;
  }
  // A read with unknown keys answers as the plain one does; the array form as the object form.
  auto plain = c.call("read_file", Json{{"path", (ws / "a.txt").string()}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(c.call_text("read_file", "{\"path\":" + p + ",\"extra\":[1]}"), *plain);
  EXPECT_EQ(c.call_text("read_file", "[" + p + ",null,null,null]"), *plain);
  // The desktop's answer over the IPC socket closes the circle: the object, the array and the
  // desktop call give one payload.
  EXPECT_EQ(*plain, *ipc("read_file", Json{{"path", (ws / "a.txt").string()}}));
}

// The model list asked for without a key, in either form, sends none.
TEST_F(WebRemote, AModelListWithoutAKeySendsNone) {
  QUILM_NEEDS_RECORDS();
  quilm::testing::LoopbackHttp models(
      [](const quilm::testing::SeenRequest&, quilm::testing::LoopbackHttp::Reply& r) {
        r.respond(200, R"({"data":[{"id":"m1"}]})", {{"content-type", "application/json"}});
      });
  auto c = direct();
  // The key is left off in both forms, as an absent second element and as an absent field. That
  // differs from sending null, which the record refuses.
  for (const std::string& args : {"[" + json::dump(Json(models.base())) + "]",
                                  "{\"baseUrl\":" + json::dump(Json(models.base())) + "}"}) {
    auto r = c.call_text("fetch_provider_models", args);
    EXPECT_TRUE(r) << args << ": " << r.error();
  }
  // One request for each form. The count is fatal because the loop below would check nothing on an
  // empty list.
  ASSERT_EQ(models.requests().size(), 2u);
  for (const auto& req : models.requests()) {
    // An empty key leaves the scheme word standing alone; trimming removes the space that would
    // come before the key.
    EXPECT_EQ(text::trim(req.header("authorization")), "Bearer") << req.head;
    EXPECT_EQ(req.header("x-api-key"), "") << req.head;
  }
}

}  // namespace
}  // namespace quilm::web::testing

namespace quilm::web::testing {
namespace {

class WebRemoteDevices : public RemoteAppTest {
 protected:
  // Set in the constructor because the base SetUp reads the flag while it builds the web access
  // state. By the time a test body runs, the sessions' clock has been chosen.
  WebRemoteDevices() { manual_clock_ = true; }
};

// A revoked handle ends that device's session at its next check, the revoking one's own included.
TEST_F(WebRemoteDevices, RevokingAHandleEndsThatDevicesSession) {
  auto phone = relayed("cookie-of-the-phone");
  auto tablet = relayed("cookie-of-the-tablet");
  // Each session has to be waiting on the manual clock before time moves. An advance made earlier
  // would pass by a session that had not yet set its timer, and that session would then wait for a
  // tick that does not come.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return clock_.waiting_timers() >= 2; }));
  EXPECT_EQ(phone.call("web_device_revoke", Json{{"id", dispatch::device_handle("cookie-of-the-tablet")}}),
            Json(true));
  // Makes the next device check of both sessions due. The tablet's finds its row gone and ends the
  // connection, which is what lets the read loop below finish; events may still arrive before
  // that, but no response.
  clock_.advance(std::chrono::seconds(5));
  while (auto f = tablet.read()) EXPECT_EQ(f->find("\"type\":\"response\""), std::string::npos) << *f;
  // The phone's own check of that tick has run and waits again before the phone revokes itself; a
  // check still running then would find its device gone and end the session with no timer left.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return clock_.waiting_timers() >= 1; }));
  // The phone still gets its answer, since deleting the row does not cut the session: that happens
  // at the check which the next advance brings on.
  EXPECT_EQ(phone.call("web_device_revoke", Json{{"id", dispatch::device_handle("cookie-of-the-phone")}}),
            Json(true));
  clock_.advance(std::chrono::seconds(5));
  while (phone.read()) {
  }
  EXPECT_TRUE(db_->list_web_devices()->empty());
}

// A call whose session has closed before it ran is dropped, and the invocation still ends.
TEST_F(WebRemote, ACallOfAClosedSessionIsDroppedUnrun) {
  // The flag is shared between the test and the copies of the caller handed to the dispatcher, so
  // the test can change it without building a new caller.
  auto closed = std::make_shared<std::atomic<bool>>(true);
  RemoteCaller gone;
  gone.closed = closed;
  const stdfs::path dir = home_.path() / "ws";
  stdfs::create_directories(dir);
  ASSERT_TRUE(ipc("add_workspace", Json{{"path", dir.string()}}));
  // Goes straight into the dispatcher: a client whose connection had really closed could not read
  // the answer that is checked here.
  EXPECT_EQ(error_of(dispatch("create_file", Json{{"path", (dir / "new.txt").string()}}, gone)),
            "the session has closed");
  EXPECT_EQ(error_of(dispatch("terminal_host_info", Json::object(), gone)), "the session has closed");
  EXPECT_FALSE(stdfs::exists(dir / "new.txt"));
  // The same caller and the same arguments now run and create the file, so the flag alone was
  // holding the call back.
  closed->store(false);
  EXPECT_EQ(dispatch("create_file", Json{{"path", (dir / "new.txt").string()}}, gone), Json(nullptr));
  EXPECT_TRUE(stdfs::exists(dir / "new.txt"));
}

void git(const stdfs::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions o;
  // The folder is passed with -C, so the working directory of the test process plays no part.
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Commits need an author and a committer. The system configuration is skipped and HOME points to
  // the folder above the repository, so the machine's own git settings do not shape the result.
  o.env = {{"GIT_AUTHOR_NAME", "t"},     {"GIT_AUTHOR_EMAIL", "t@example.com"},
           {"GIT_COMMITTER_NAME", "t"},  {"GIT_COMMITTER_EMAIL", "t@example.com"},
           {"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", dir.parent_path().string()},
           {"PATH", "/usr/bin:/bin"}};
  auto r = platform::run_captured(std::move(o));
  // Shows git's error output when it ran and failed, and the spawn error when it did not start at
  // all; reading the result in the second case would not be possible.
  ASSERT_TRUE(r && r->status.code == 0) << (r ? r->err.data : r.error());
}

// A repository with a tracked file, an ignored one and a change.
void make_repository(const stdfs::path& dir) {
  quilm::testing::write(dir / "a.txt", "one\n");
  // Must be in place before everything is added: it keeps ignored.log out of the commit, and the
  // file index is later asked for with and without ignored files.
  quilm::testing::write(dir / ".gitignore", "ignored.log\n");
  quilm::testing::write(dir / "ignored.log", "x\n");
  quilm::testing::write(dir / "sub" / "b.txt", "two\n");
  // The branch is named here so that it does not depend on git's configured default.
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "first"});
  // Changed after the commit, so status and diff have something to report.
  quilm::testing::write(dir / "a.txt", "one\nchanged\n");
}

// The same text with the one folder named as the other.
std::string as_in(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched name
  // is not replaced again. The searched name must not be empty, as an empty one is found at every
  // position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Two copies of one repository: the desktop works in one over the IPC socket, a web client in the
// other over "/ws"; reads and writes give the same answers, files and rows.
TEST_F(WebRemote, TheDesktopAndAWebClientRunTheSameBodies) {
  const stdfs::path a = home_.path() / "copy-a", b = home_.path() / "copy-b";
  make_repository(a);
  platform::SpawnOptions copy;
  // Copied and not built a second time: a commit's hash includes its time, so a second repository
  // could differ from the first. The -a option also carries over the file times and modes.
  copy.argv = {"cp", "-a", a.string(), b.string()};
  ASSERT_TRUE(platform::run_captured(std::move(copy)));
  auto c = direct();
  auto added_a = ipc("add_workspace", Json{{"path", a.string()}});
  auto added_b = c.call("add_workspace", Json{{"path", b.string()}});
  ASSERT_TRUE(added_a && added_b) << error_of(added_a) << error_of(added_b);
  const std::string sa = a.string(), sb = b.string();
  // Runs one command on both copies, the desktop's first, and renames copy-a to copy-b in the
  // desktop's answer before comparing. The comparison is of serialized text, so the form of the
  // payload counts as well as its values.
  auto same = [&](const char* cmd, const Json& args_a, const Json& args_b) {
    auto via_ipc = ipc(cmd, args_a);
    auto via_ws = c.call(cmd, args_b);
    ASSERT_TRUE(via_ipc) << cmd << ": " << via_ipc.error();
    ASSERT_TRUE(via_ws) << cmd << ": " << via_ws.error();
    EXPECT_EQ(as_in(json::dump(*via_ipc), sa, sb), json::dump(*via_ws)) << cmd;
  };
  // Reads of the one copy.
  auto read = [&](const char* cmd, const Json& args_ipc, const Json& args_ws) {
    // Here both sides look at one and the same state, so no path is rewritten. The arguments are
    // separate because the two may be written differently and still have to mean the same.
    auto via_ipc = ipc(cmd, args_ipc);
    auto via_ws = c.call(cmd, args_ws);
    ASSERT_TRUE(via_ipc && via_ws) << cmd << ": " << error_of(via_ipc) << " / " << error_of(via_ws);
    EXPECT_EQ(json::dump(*via_ipc), json::dump(*via_ws)) << cmd;
  };
  read("list_workspaces", Json::object(), Json::object());
  read("read_file", {{"path", sa + "/a.txt"}}, {{"path", sa + "/a.txt"}});
  read("list_dir", {{"path", sa}}, {{"path", sa}});
  read("git_status", {{"path", sa}}, {{"path", sa}});
  // The desktop sends an object and the web client an array in field order, path, file and staged.
  read("git_diff", {{"path", sa}, {"file", "a.txt"}, {"staged", false}}, Json::array({sa, "a.txt", false}));
  // Leaving includeIgnored out has to mean the same as false; the next line asks for the ignored
  // files on both sides.
  read("list_file_index", {{"path", sa}, {"includeIgnored", false}}, {{"path", sa}});
  read("list_file_index", {{"path", sa}, {"includeIgnored", true}}, {{"path", sa}, {"includeIgnored", true}});
  read("terminal_host_info", Json::object(), Json::object());
  read("plugin_list", Json::object(), Json::object());
  read("memory_list", Json::object(), Json::object());
  // The copies are alike: their listings are too.
  same("list_dir", {{"path", sa}}, {{"path", sb}});
  // The array form gives the object form's payload.
  EXPECT_EQ(c.call("git_diff", Json::array({sb, "a.txt", false})),
            c.call("git_diff", Json{{"path", sb}, {"file", "a.txt"}, {"staged", false}}));

  // Writes, each the same on both sides.
  same("write_file", {{"path", sa + "/new.txt"}, {"content", "n\n"}},
       {{"path", sb + "/new.txt"}, {"content", "n\n"}});
  // Depends on the file written just before, and the staging below depends on the new name, so the
  // order of these writes matters.
  same("rename_item", {{"from", sa + "/new.txt"}, {"to", sa + "/renamed.txt"}},
       {{"from", sb + "/new.txt"}, {"to", sb + "/renamed.txt"}});
  // Deliberately left out of the staging that follows, so the status compared after the commit
  // still has an untracked file in it.
  same("create_file", {{"path", sa + "/gone.txt"}}, {{"path", sb + "/gone.txt"}});
  same("git_stage", {{"path", sa}, {"files", {"a.txt", "renamed.txt"}}},
       {{"path", sb}, {"files", {"a.txt", "renamed.txt"}}});
  // The two commits are made at different moments and may have different hashes, so success is all
  // that is asked of each; the status and the files are compared afterwards.
  auto commit_a = ipc("git_commit", Json{{"path", sa}, {"message", "second"}});
  auto commit_b = c.call("git_commit", Json{{"path", sb}, {"message", "second"}});
  ASSERT_TRUE(commit_a && commit_b) << error_of(commit_a) << error_of(commit_b);
  same("git_status", {{"path", sa}}, {{"path", sb}});
  for (const char* f : {"a.txt", "renamed.txt", "sub/b.txt"})
    EXPECT_EQ(quilm::testing::slurp(a / f), quilm::testing::slurp(b / f)) << f;
  // A plugin of the fixture, installed by the desktop.
  const stdfs::path pkg = home_.path() / "pkg";
  quilm::testing::write(pkg / "manifest.json", json::dump(Json{{"id", "com.example"},
                                                               {"name", "P"},
                                                               {"version", "1.0.0"},
                                                               {"tier", "declarative"},
                                                               {"permissions", {"storage"}}}));
  ASSERT_TRUE(ipc("plugin_install_from_path", Json{{"path", pkg.string()}}));
  read("plugin_list", Json::object(), Json::object());
  // Both sides write to the one plugin store of the application, not to separate copies. Different
  // keys keep the second write from covering the first, and the reads below must then give equal
  // values.
  same("plugin_storage_set", {{"id", "com.example"}, {"key", "ka"}, {"value", {{"v", 1}}}},
       {{"id", "com.example"}, {"key", "kb"}, {"value", {{"v", 1}}}});
  EXPECT_EQ(ipc("plugin_storage_get", Json{{"id", "com.example"}, {"key", "ka"}}),
            c.call("plugin_storage_get", Json{{"id", "com.example"}, {"key", "kb"}}));
  auto added_ipc = ipc("memory_add", Json{{"target", "user"}, {"content", "remembered a"}});
  auto added_ws = c.call("memory_add", Json{{"target", "user"}, {"content", "remembered b"}});
  ASSERT_TRUE(added_ipc && added_ws) << error_of(added_ipc) << error_of(added_ws);
  // Both additions go into one memory, so the texts have to differ, and only the size of the
  // answers can be compared; the list is then checked for both texts.
  EXPECT_EQ(added_ipc->size(), added_ws->size());
  auto memory = c.call("memory_list", Json::object());
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(json::dump(*memory), json::dump(*ipc("memory_list", Json::object())));
  EXPECT_NE(json::dump(*memory).find("remembered a"), std::string::npos);
  EXPECT_NE(json::dump(*memory).find("remembered b"), std::string::npos);
  const std::string id_b = (*added_b)["id"];
  EXPECT_EQ(c.call("set_workspace_pinned", Json{{"id", id_b}, {"pinned", true}}), Json(nullptr));
  read("list_workspaces", Json::object(), Json::object());

  // A refused invocation changes nothing.
  const std::string before = json::dump(*ipc("list_workspaces"));
  // The first call has a string where a boolean belongs, the second lacks the content. Both are
  // refused, and the workspace list and the folder are compared to show that nothing was half
  // done.
  EXPECT_FALSE(c.call("set_workspace_pinned", Json{{"id", id_b}, {"pinned", "no"}}));
  EXPECT_FALSE(c.call("write_file", Json{{"path", sb + "/x.txt"}}));
  EXPECT_EQ(json::dump(*ipc("list_workspaces")), before);
  EXPECT_FALSE(stdfs::exists(b / "x.txt"));
}

TEST_F(WebRemote, ResultKindsAreTheBodies) {
  const stdfs::path dir = home_.path() / "ws";
  stdfs::create_directories(dir / "into");
  ASSERT_TRUE(ipc("add_workspace", Json{{"path", dir.string()}}));
  auto c = direct();
  const std::string d = dir.string();
  EXPECT_EQ(c.call("create_dir", Json{{"path", d + "/made"}}), Json(nullptr));
  EXPECT_EQ(c.call("create_file", Json{{"path", d + "/f.txt"}}), Json(nullptr));
  EXPECT_EQ(c.call("rename_item", Json{{"from", d + "/f.txt"}, {"to", d + "/g.txt"}}), Json(nullptr));
  // Both commands describe the new entry in their answer, by its path and whether it is a folder.
  // Neither takes the source away: g.txt is still there to be trashed below.
  for (const Json& r : {*c.call("duplicate_item", Json{{"path", d + "/g.txt"}}),
                        *c.call("paste_item", Json{{"source", d + "/g.txt"}, {"targetDir", d + "/into"}})}) {
    ASSERT_TRUE(r.is_object()) << json::dump(r);
    EXPECT_TRUE(r["path"].is_string()) << json::dump(r);
    EXPECT_TRUE(r["isDir"].is_boolean()) << json::dump(r);
  }
  EXPECT_EQ(c.call("trash_item", Json{{"path", d + "/g.txt"}}), Json(nullptr));
  EXPECT_FALSE(stdfs::exists(dir / "g.txt"));

  EXPECT_TRUE(c.call("memory_add", Json{{"target", "user"}, {"content", "fact one"}}));
  // One fact was added just before, so there is something to clear. The answer must be an unsigned
  // number; null or a boolean would break a client that shows it.
  auto cleared = c.call("memory_clear", Json{{"target", "user"}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->is_number_unsigned()) << json::dump(*cleared);
  EXPECT_EQ(c.call("interrupt_session", Json{{"sessionId", "no-such-session"}}), Json(false));
  EXPECT_EQ(c.call("performance_diagnostics_set_enabled", Json{{"enabled", false}}), Json(false));
  auto prompt_deleted = c.call("prompts_delete", Json{{"path", d}, {"promptPath", d + "/none.md"}});
  // Nothing exists at that prompt path, and the test leaves open whether this is an error or a
  // plain answer. It fixes just the kind: if there is a payload, it is a boolean.
  EXPECT_TRUE(!prompt_deleted || prompt_deleted->is_boolean()) << json::dump(*prompt_deleted);

  // A memory failure is its record's JSON text: code and message, then what the error sets.
  auto unknown_target = c.call("memory_add", Json{{"target", "nowhere"}, {"content", "x"}});
  ASSERT_FALSE(unknown_target);
  // The error travels as a string, and that string is itself a JSON document, so the client has to
  // parse it a second time to reach the code.
  Json e = Json::parse(unknown_target.error());
  EXPECT_TRUE(e["code"].is_string() && e["message"].is_string()) << unknown_target.error();
  // A text far too long for the memory. This failure carries the numbers used and limit besides
  // the code and the message, so a client can say how full the memory is.
  auto over = c.call("memory_add", Json{{"target", "user"}, {"content", std::string(100000, 'x')}});
  ASSERT_FALSE(over);
  e = Json::parse(over.error());
  EXPECT_TRUE(e["code"].is_string() && e["message"].is_string()) << over.error();
  EXPECT_TRUE(e["used"].is_number() && e["limit"].is_number()) << over.error();
  // The review answers a payload even when it cannot run.
  auto review =
      c.call("memory_review", Json{{"botId", "none"}, {"engine", "claude"}, {"transcript", "hello"}});
  ASSERT_TRUE(review) << review.error();
  EXPECT_TRUE(review->contains("status")) << json::dump(*review);
}

}  // namespace
}  // namespace quilm::web::testing

namespace quilm::web::testing {
namespace {

// Frame text a browser's JSON would have tidied: with a key twice, the last one counts.
TEST_F(WebRemote, ARepeatedKeyInTheFrameTextReadsTheLast) {
  QUILM_NEEDS_RECORDS();
  const stdfs::path dir = home_.path() / "ws";
  quilm::testing::write(dir / "a.txt", "A");
  quilm::testing::write(dir / "b.txt", "B");
  ASSERT_TRUE(ipc("add_workspace", Json{{"path", dir.string()}}));
  auto c = direct();
  // Spliced by hand, because a Json object holds a key once and would drop the repetition before
  // it was sent. a.txt comes first and b.txt second, so the answer "B" shows that the last one was
  // taken.
  auto r = c.call_text("read_file", "{\"path\":" + json::dump(Json((dir / "a.txt").string())) +
                                        ",\"path\":" + json::dump(Json((dir / "b.txt").string())) + "}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "B");
}

// The desktop's clipboard, on a display of its own, is neither read nor written for a web client.
TEST_F(WebRemote, TheDesktopClipboardIsLeftAlone) {
  quilm::testing::Xvfb display(640, 480);
  ASSERT_TRUE(display.ok());
  // Runs a shell script against the private display through its own environment and returns what
  // it prints. A failure to start gives a text that cannot pass for the clipboard's content.
  auto xclip = [&](const std::string& script) {
    platform::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.env = {{"DISPLAY", display.display()}, {"PATH", "/usr/bin:/bin"}};
    auto r = platform::run_captured(std::move(o));
    return r ? r->out.data : std::string("(xclip failed)");
  };
  // The text serves one paste, the test's own read below; then that xclip ends.
  xclip("printf 'kept text' | xclip -selection clipboard -loops 1 -i >/dev/null 2>&1");
  // The application runs in this process, so a clipboard body that did run would now reach this
  // very display and be noticed.
  env::set("DISPLAY", display.display());
  auto c = direct();
  EXPECT_EQ(c.call("clipboard_set_file_paths", Json{{"paths", {"/etc/passwd"}}}), Json(nullptr));
  EXPECT_EQ(c.call("clipboard_file_snapshot"), Json::parse(R"({"paths":[],"changeCount":null})"));
  EXPECT_EQ(c.call("clipboard_change_count"), Json(nullptr));
  // One check for both directions. The text is handed out a single time, so a command that had
  // read the clipboard would have used it up, and one that had written would have replaced it.
  EXPECT_EQ(xclip("xclip -selection clipboard -o"), "kept text");
  env::set("DISPLAY", std::nullopt);
}

TEST_F(WebRemote, ARejectedValueIsTheAnswer) {
  QUILM_NEEDS_RECORDS();
  Json s = json::to_value(*settings::load_settings());
  // A valid change goes together with an invalid one, so a partly applied update would show itself
  // as a dark theme.
  s["theme"] = "dark";
  s["terminalShellPath"] = "/no/such/shell";
  auto r = direct().call("update_app_settings", Json{{"settings", s}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rejected settings: terminalShellPath: ")) << r.error();
  // The desktop's own update refuses such a record whole, and so does a remote one.
  EXPECT_EQ(settings::load_settings()->theme, "light");
}

// The key is masked where it follows "/agent?key=", as often as that occurs, up to the next "&", a
// space or the end of the text. What comes after it stays, an empty key stays empty, and the same
// parameter under another path is left alone.
TEST(WebRemotePolicy, TheRelayKeyIsMaskedWhereverItStands) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://r.example/agent?key=abc123", "https://r.example/agent?key=********"},
      {"wss://r.example/agent?key=abc&x=1#f", "wss://r.example/agent?key=********&x=1#f"},
      {"a /agent?key=k1 b /agent?key=k2", "a /agent?key=******** b /agent?key=********"},
      {"https://r.example/agent?key=", "https://r.example/agent?key="},
      {"https://r.example/phone?key=abc", "https://r.example/phone?key=abc"},
  };
  for (auto [in, want] : cases) {
    std::string text = in;
    dispatch::mask_relay_key(text);
    EXPECT_EQ(text, want) << in;
  }
  // The JSON form has to reach strings at any depth it meets here: one sits in a field of the
  // object, the other in an object inside an array.
  Json info = Json::parse(R"({"agentUrl":"https://r/agent?key=s3","nested":[{"u":"x/agent?key=s4"}]})");
  dispatch::mask_relay_key(info);
  EXPECT_EQ(json::dump(info).find("s3"), std::string::npos);
  EXPECT_EQ(json::dump(info).find("s4"), std::string::npos);
}

TEST(WebRemotePolicy, PlaceholdersInAProviderEntryKeepTheStoredValues) {
  Json stored = Json::parse(R"({"apiKey":"sk-1","env":{"OPENAI_API_KEY":"sk-2","MAX_TOKENS":"100"}})");
  Json sent = Json::parse(
      R"({"apiKey":"********","env":{"OPENAI_API_KEY":"********","HF_TOKEN":"********","MAX_TOKENS":"********"}})");
  // Works in place on the entry that was sent. The two keys with a stored value get "sk-1" and
  // "sk-2" back, and HF_TOKEN, with nothing stored, is dropped. MAX_TOKENS keeps its asterisks
  // although a value is stored, because it is not counted as a credential.
  dispatch::keep_masked_provider_fields(sent, &stored);
  EXPECT_EQ(sent, Json::parse(R"({"apiKey":"sk-1","env":{"OPENAI_API_KEY":"sk-2","MAX_TOKENS":"********"}})"))
      << "a placeholder with no stored credential goes; a field that is no credential is text like any other";
  Json cfg =
      Json::parse(R"({"claude":{"providers":{"p":{"apiKey":"sk","env":{"MAX_TOKENS":"9","A_TOKEN":""}}}}})");
  // An empty credential stays empty, so a client can tell a key that is not set from one that is
  // hidden. MAX_TOKENS is shown as it is, its name notwithstanding.
  dispatch::mask_cli_config(cfg);
  EXPECT_EQ(
      cfg,
      Json::parse(
          R"({"claude":{"providers":{"p":{"apiKey":"********","env":{"MAX_TOKENS":"9","A_TOKEN":""}}}}})"));
  // The masks are the credential store's own fields: headers and the auth block too, and the
  // file's top-level credentials, which the store keeps as well.
  Json wide = Json::parse(
      R"({"codex":{"providers":{"a/b":{"headers":{"X-Api-Key":"h","Accept":"json"},"settingsConfig":{"auth":{"t":"s","n":{"deep":"d"}},"env":{"HF_TOKEN":"e"}}}}},"token":"top","api_key":"k2","theme":"x"})");
  // Headers are judged by name, so X-Api-Key is masked and Accept is not. In the auth block the
  // string directly inside is masked, while the nested object is expected back unchanged. The
  // provider id "a/b" contains a slash and must be found all the same.
  dispatch::mask_cli_config(wide);
  EXPECT_EQ(
      wide,
      Json::parse(
          R"({"codex":{"providers":{"a/b":{"headers":{"X-Api-Key":"********","Accept":"json"},"settingsConfig":{"auth":{"t":"********","n":{"deep":"d"}},"env":{"HF_TOKEN":"********"}}}}},"token":"********","api_key":"********","theme":"x"})"));
}

}  // namespace
}  // namespace quilm::web::testing

namespace quilm::web::testing {
namespace {

// A second client, of another make, writes the frame texts: the same answers.
TEST_F(WebRemote, AnotherClientsRawFramesReadTheSame) {
  QUILM_NEEDS_RECORDS();
  const stdfs::path dir = home_.path() / "ws";
  quilm::testing::write(dir / "a.txt", "A");
  quilm::testing::write(dir / "b.txt", "B");
  ASSERT_TRUE(ipc("add_workspace", Json{{"path", dir.string()}}));
  const std::string a = json::dump(Json((dir / "a.txt").string())),
                    b = json::dump(Json((dir / "b.txt").string()));
  const std::string script = std::string(std::getenv("QUILM_SOURCE_DIR")) + "/tests/web/ws_raw_client.py";
  // The child connects with the token in its url, as a direct client does, and is driven through
  // its pipes.
  quilm::testing::PipedChild client(
      {"/usr/bin/python3", script,
       "ws://127.0.0.1:" + std::to_string(info_.port) + "/ws?token=" + info_.token},
      {{"PATH", "/usr/bin:/bin"}});
  // One frame out, one line back. Ids are not matched here, so the requests have to go one at a
  // time, and the child may print nothing but responses: any other line would be taken for the
  // answer.
  auto answer = [&](const std::string& frame) {
    client.send(frame);
    auto line = client.read_line();
    return line ? response_of(*line) : fail("(no answer)");
  };
  auto repeated =
      answer(R"({"type":"invoke","id":1,"cmd":"read_file","args":{"path":)" + a + R"(,"path":)" + b + "}}");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ((*repeated)["text"], "B");
  // Field names are case sensitive: "Path" counts as an unknown key and is ignored, which leaves
  // the required path unset.
  EXPECT_EQ(error_of(answer(R"({"type":"invoke","id":2,"cmd":"read_file","args":{"Path":)" + a + "}}")),
            "invalid args: missing field `path`");
  // The refusal for an explicit null is the one that the table of cases above expects, so it does
  // not depend on which client wrote the frame.
  EXPECT_EQ(error_of(answer(R"({"type":"invoke","id":3,"cmd":"git_diff","args":null})")),
            "invalid args: invalid type: null, expected struct GitDiffArgs");
  client.close_stdin();
  client.finish();
}

}  // namespace
}  // namespace quilm::web::testing

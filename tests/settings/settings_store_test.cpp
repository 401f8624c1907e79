// The settings store: load, normalise, save, credentials, locking, crash safety.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/json.h"
#include "core/record.h"
#include "platform/credentials.h"
#include "settings/pairing_key.h"
#include "settings_fixture.h"

namespace quilm::settings {
namespace {
namespace stdfs = std::filesystem;
using testing::SettingsTest;

// Reads the file on disk directly, without load_settings, so a test sees what a save wrote rather
// than what loading turns it into. Text that does not parse gives an empty Json(), so the failure
// shows up in the caller's comparison.
Json file_json(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = json::parse(ss.str());
  return j ? *j : Json();
}

TEST_F(SettingsTest, MissingOrBlankFileLoadsTheDefaultRecord) {
  auto s = load_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, AppSettings::default_record());
  // A file holding only whitespace counts as missing, not as broken JSON, so it must load without
  // an error.
  write_settings_text(" \n\t ");
  s = load_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->defaultEfforts.size(), 13u);
  ASSERT_TRUE(save_settings_locked(*s));
  // Loading alone is not shown to create the file; the save is what must put the defaults on disk,
  // here with all 13 effort entries.
  EXPECT_TRUE(stdfs::is_regular_file(settings_file()));
  EXPECT_EQ(file_json(settings_file())["defaultEfforts"].size(), 13u);
}

TEST_F(SettingsTest, UnreadableFileIsReportedAndNeverReplacedByDefaults) {
  // The theme is valid and only uiFontSize is not, yet the load must fail as a whole. A partial
  // record would be written back by the next save and lose the rest.
  const std::string bad = R"({"theme": "dark", "uiFontSize": -1})";
  write_settings_text(bad);
  auto s = load_settings();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("parse " + settings_file().string() + ": invalid value: integer `-1`"))
      << s.error();
  // A caller that saves anyway (here: the defaults) does not lose the user's file.
  AppSettings d = AppSettings::default_record();
  // The save succeeds even though the file in place cannot be parsed. It has to move that file
  // aside under a settings.json.unreadable- name first, and the copy must match byte for byte.
  ASSERT_TRUE(save_settings_locked(d));
  std::vector<stdfs::path> kept;
  for (auto& e : stdfs::directory_iterator(app_home()))
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), bad);
  // With the bad file set aside, the path now holds the saved defaults and loads again.
  EXPECT_TRUE(load_settings());
}

TEST_F(SettingsTest, Normalisation) {
  // The one pet folder that exists. An id is kept only if, once trimmed, it matches this name
  // exactly.
  stdfs::create_directories(app_home() / "pets" / "cat-1");
  struct Case {
    Json in;
    double scale;
    std::string pet;
    bool enabled;
  };
  // The scale is clamped to 0.5 through 1.5: 2.0 becomes 1.5, 0.1 becomes 0.5, 0.75 stays, and an
  // absent value becomes 1.0. An id that is refused is cleared and also switches petEnabled off,
  // so no record has a pet enabled without an id.
  const Case cases[] = {
      {{{"petScale", 2.0}, {"petEnabled", true}, {"petId", " cat-1 "}}, 1.5, "cat-1", true},
      {{{"petScale", 0.1}, {"petEnabled", true}, {"petId", "dog"}}, 0.5, "", false},
      {{{"petScale", 0.75}, {"petEnabled", true}, {"petId", "Cat-1"}}, 0.75, "", false},
      {{{"petEnabled", true}, {"petId", "-cat"}}, 1.0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    write_settings_text(c.in.dump());
    auto s = load_settings();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->petScale, c.scale);
    EXPECT_EQ(s->petId, c.pet);
    EXPECT_EQ(s->petEnabled, c.enabled);
  }
  AppSettings s;
  // NaN fails every comparison, so a plain clamp would let it through, and JSON has no way to
  // write it. The save must store the default 1.0 instead.
  s.petScale = std::nan("");
  ASSERT_TRUE(save_settings_locked(s));
  EXPECT_EQ(file_json(settings_file())["petScale"], 1.0);
}

TEST_F(SettingsTest, ShortcutsAndUnknownKeysThroughASave) {
  write_settings_text(
      R"({"newSessionShortcut": null, "webRelayOn": true, "myKey": {"a": [1]}, "petPosition": [10.5, 20]})");
  auto s = load_settings();
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(save_settings_locked(*s));
  const std::string text = slurp(settings_file());
  Json j = file_json(settings_file());
  // An explicit null means the user removed the shortcut and must survive the save. A key that is
  // merely absent gets its default, which is cmd+k for the palette and null for the interrupt
  // shortcut.
  EXPECT_EQ(j["newSessionShortcut"], nullptr);
  EXPECT_EQ(j["commandPaletteShortcut"], "cmd+k");
  EXPECT_EQ(j["interruptShortcut"], nullptr);
  // webRelayOn is dropped at the save while the equally unmodelled myKey is carried through
  // unchanged.
  EXPECT_FALSE(j.contains("webRelayOn"));
  EXPECT_EQ(j["myKey"], Json({{"a", {1}}}));
  // The position is accepted as a two-element array but written as an object, so [10.5, 20]
  // becomes x 10.5 and y 20.0.
  EXPECT_EQ(j["petPosition"], Json({{"x", 10.5}, {"y", 20.0}}));
  // Compares raw text because parsed JSON would hide the layout: two-space indent, 20 written as
  // 20.0, and unknown keys placed after the known fields.
  EXPECT_NE(text.find("\"petPosition\": {\n    \"x\": 10.5,\n    \"y\": 20.0\n  },\n  \"myKey\""),
            std::string::npos)
      << text;
  // The second load proves that the null written by the save is still read as "no shortcut" and
  // not replaced by the default.
  auto again = load_settings();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->newSessionShortcut);
  // Taking the key out brings the default back.
  write_settings_text("{}");
  EXPECT_EQ(load_settings()->newSessionShortcut, "cmd+n");
}

TEST_F(SettingsTest, SaveValidation) {
  AppSettings good;
  good.theme = "dark";
  ASSERT_TRUE(save_settings_locked(good));
  // Each refused save below is compared with these bytes, so even a reformatted file would fail
  // the test.
  const std::string before = slurp(settings_file());
  struct Case {
    const char* what;
    std::function<void(AppSettings&)> set;
    const char* error;
  };
  // Tier names are matched exactly: "Priority" is refused here, while "priority" is accepted at
  // the end of the test.
  const Case cases[] = {
      {"codex tier", [](AppSettings& s) { s.codexServiceTier = "Priority"; }, "Invalid Codex service tier"},
      {"omp tier", [](AppSettings& s) { s.ompOpenaiServiceTier = "fast"; },
       "Invalid OMP OpenAI service tier"},
      {"proxy", [](AppSettings& s) { s.systemProxyEnabled = true; },
       "Proxy URL is required when network proxy is enabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppSettings s = good;
    // A valid change rides along with the bad one, so a save that wrote the good fields before
    // validating would be caught.
    s.theme = "light";
    c.set(s);
    auto r = save_settings_locked(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(slurp(settings_file()), before);
  }
  AppSettings s = good;
  s.codexServiceTier = "priority";
  s.ompOpenaiServiceTier = "default";
  EXPECT_TRUE(save_settings_locked(s));
}

TEST_F(SettingsTest, RejectedValuesAreWarningsAndTheRestIsSaved) {
  const stdfs::path tool = home / "tool";
  // A real file with an absolute path, so the overrides that point to it resolve.
  ASSERT_TRUE(fs::write_file_atomic(tool, "#!/bin/sh\n"));
  AppSettings s;
  s.theme = "dark";
  s.terminalShellPath = "  bin/zsh ";
  s.extra["claudeBin"] = "relative/claude";
  s.extra["qoderCnBin"] = "/no/such/qoder";
  s.extra["codexBin"] = "  " + tool.string() + "  ";
  s.extra["piBin"] = "   ";
  // A value that is not a string is neither checked as a path nor dropped; it is expected back as
  // the number 5.
  s.extra["ompBin"] = 5;
  auto r = save_settings_locked(s);
  ASSERT_TRUE(r) << r.error();
  // The result has two layers. The outer one says whether the save went through, the inner one
  // holds the warning text if some values were dropped.
  ASSERT_TRUE(*r);
  // Overrides from extra come first and terminalShellPath last. Messages quote the trimmed value,
  // so "  bin/zsh " is reported as bin/zsh.
  EXPECT_EQ(**r,
            "rejected settings: claudeBin: relative/claude: not an absolute path; "
            "qoderCnBin: /no/such/qoder: cannot resolve (No such file or directory (os error 2)); "
            "terminalShellPath: bin/zsh: not an absolute path");
  Json j = file_json(settings_file());
  EXPECT_EQ(j["theme"], "dark");
  // A rejected known field is written as null, whereas a rejected extra key disappears from the
  // file.
  EXPECT_EQ(j["terminalShellPath"], nullptr);
  EXPECT_FALSE(j.contains("claudeBin"));
  EXPECT_FALSE(j.contains("qoderCnBin"));
  EXPECT_EQ(j["codexBin"], "  " + tool.string() + "  ");  // kept untouched
  EXPECT_EQ(j["piBin"], "   ");
  EXPECT_EQ(j["ompBin"], 5);

  s.terminalShellPath = "  " + tool.string() + " ";
  // The first save changed s itself and took the rejected overrides out. That is why the same
  // record now saves without a warning.
  r = save_settings_locked(s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // terminalShellPath is stored trimmed, unlike codexBin above, which keeps its padding even
  // though it is validated.
  EXPECT_EQ(file_json(settings_file())["terminalShellPath"], tool.string());
}

TEST_F(SettingsTest, PathValidators) {
  const stdfs::path dir = home / "real";
  stdfs::create_directories(dir);
  stdfs::create_symlink(dir, home / "link");
  ASSERT_TRUE(fs::write_file_atomic(home / "file", "x"));
  EXPECT_EQ(validate_binary_path("  ").error(), "empty path");
  EXPECT_EQ(validate_binary_path(" a/b ").error(), "a/b: not an absolute path");
  // The result is the symlink's target, not the link. A directory passes too, since this validator
  // does not insist on a regular file.
  EXPECT_EQ(*validate_binary_path(" " + (home / "link").string()), stdfs::canonical(dir));
  EXPECT_EQ(validate_home_dir(" ").error(), "Path is empty");
  EXPECT_EQ(validate_home_dir("rel").error(), "rel: not an absolute path");
  // A home directory may be missing, but if something exists at the path it must be a directory.
  EXPECT_EQ(validate_home_dir((home / "file").string()).error(),
            (home / "file").string() + ": not a directory");
  EXPECT_EQ(*validate_home_dir("~/link"), stdfs::canonical(dir));
  // A folder that does not exist yet is accepted and only has its ~ expanded, because there is
  // nothing to resolve to a canonical path.
  EXPECT_EQ(*validate_home_dir("~/not-yet"), home / "not-yet");
  EXPECT_EQ(*validate_home_dir("~"), stdfs::canonical(home.path()));
}

TEST_F(SettingsTest, CodexHomeIsStoredResolvedAndReachesChildren) {
  stdfs::create_directories(home / "codex");
  AppSettings s;
  s.codexHome = "~/codex";
  ASSERT_TRUE(save_settings_locked(s));
  const std::string canon = stdfs::canonical(home / "codex").string();
  EXPECT_EQ(file_json(settings_file())["codexHome"], canon);
  // Saving also changes this process's environment, which is how child processes started later
  // inherit the value.
  EXPECT_EQ(env::get("CODEX_HOME"), canon);
  s.codexHome = "~/later";
  ASSERT_TRUE(save_settings_locked(s));
  // The folder does not exist, so the expanded path is stored as it is, not a canonical one.
  EXPECT_EQ(file_json(settings_file())["codexHome"], (home / "later").string());
  s.codexHome.reset();
  ASSERT_TRUE(save_settings_locked(s));
  // Clearing the setting removes the variable, because the earlier saves had set it.
  EXPECT_FALSE(env::get("CODEX_HOME"));
  // A CODEX_HOME of the user's own stays while the application never set one.
  env::set("CODEX_HOME", "/users/own");
  ASSERT_TRUE(save_settings_locked(s));
  EXPECT_EQ(env::get("CODEX_HOME"), "/users/own");
}

TEST_F(SettingsTest, ProxyIsAppliedAtSave) {
  AppSettings s;
  s.systemProxyEnabled = true;
  s.systemProxyUrl = "http://127.0.0.1:3128";
  ASSERT_TRUE(save_settings_locked(s));
  EXPECT_EQ(env::get("HTTPS_PROXY"), "http://127.0.0.1:3128");
  // The URL stays in the record; switching the flag off is enough to take the variable out of the
  // environment.
  s.systemProxyEnabled = false;
  ASSERT_TRUE(save_settings_locked(s));
  EXPECT_FALSE(env::get("HTTPS_PROXY"));
}

TEST_F(SettingsTest, PairingKeyFollowsWebAuthEnabled) {
  AppSettings s;
  s.webAuthEnabled = true;
  ASSERT_TRUE(save_settings_locked(s));
  // The save generates the key and writes it into the caller's record, so s must be passed as a
  // modifiable object and can be used afterwards without a reload.
  ASSERT_TRUE(s.webAuthKey);
  EXPECT_EQ(s.webAuthKey->size(), 8u);
  EXPECT_EQ(s.webAuthKey->find_first_not_of(kPairingKeyAlphabet), std::string::npos);
  EXPECT_EQ(load_settings()->webAuthKey, s.webAuthKey);
  const std::string kept = *s.webAuthKey;
  // Pairing is still on and a key exists, so a further save must keep it. A new key at each save
  // would invalidate the one already shown to the user.
  ASSERT_TRUE(save_settings_locked(s));
  EXPECT_EQ(s.webAuthKey, kept);
  s.webAuthEnabled = false;
  ASSERT_TRUE(save_settings_locked(s));
  EXPECT_FALSE(s.webAuthKey);
  // With pairing off the file holds null, not the empty string that stands for a key kept in the
  // credential store.
  EXPECT_EQ(file_json(settings_file())["webAuthKey"], nullptr);
  EXPECT_FALSE(load_settings()->webAuthKey);
}

// Builds a record in which every credential starts with SECRET, so one text search over a file
// finds a leak from whichever field. The remaining account fields are ordinary data that must
// survive the round trip.
AppSettings with_secrets() {
  AppSettings s;
  NorvAccount a;
  a.token = "SECRET-login-token";
  a.userId = 42;
  a.phone = "138";
  a.nickname = "me";
  a.balance = 1.5;
  a.keys = {{"main", "SECRET-key-0", "sk-0"}, {"spare", "SECRET-key-1", "sk-1"}};
  a.apiKey = "SECRET-key-0";
  a.apiKeyPrefix = "sk-0";
  a.loginAt = "2026-01-01";
  s.norvAccount = a;
  s.webAccessToken = "SECRET-access-token";
  s.webRelayKey = "SECRET-relay-key";
  s.webAuthEnabled = true;
  s.webAuthKey = "SECRETKY";
  return s;
}

TEST_F(SettingsTest, CredentialsNeverReachTheFile) {
  AppSettings s = with_secrets();
  ASSERT_TRUE(save_settings_locked(s));
  const std::string text = slurp(settings_file());
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  Json j = file_json(settings_file());
  // The fields stay in the file as empty strings rather than vanishing, and the non-secret prefix
  // beside each key is kept.
  EXPECT_EQ(j["norvAccount"]["token"], "");
  EXPECT_EQ(j["norvAccount"]["apiKey"], "");
  EXPECT_EQ(j["norvAccount"]["keys"][1]["key"], "");
  EXPECT_EQ(j["norvAccount"]["keys"][1]["prefix"], "sk-1");
  EXPECT_EQ(j["webAccessToken"], "");
  EXPECT_EQ(j["webRelayKey"], "");
  EXPECT_EQ(j["webAuthKey"], "");

  struct stat st {};
  ASSERT_EQ(::stat((app_home() / "credentials.json").c_str(), &st), 0);
  // Only the owner may read or write the credential file; group and others get no permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = load_settings();
  ASSERT_TRUE(back) << back.error();
  // Loading fills the blanks from the store, so the record equals the one that was saved, secrets
  // included.
  EXPECT_EQ(*back, s);
  // Towards the front end the record carries the values.
  EXPECT_EQ(to_json(*back)["webRelayKey"], "SECRET-relay-key");

  // A key that goes from the account goes from the store too.
  s.norvAccount->keys.pop_back();
  s.webRelayKey.reset();
  ASSERT_TRUE(save_settings_locked(s));
  // The save must delete store entries that the record no longer has, not just add and overwrite.
  // Otherwise the removed "spare" key would stay on disk.
  EXPECT_EQ(slurp(app_home() / "credentials.json").find("SECRET-key-1"), std::string::npos);
  EXPECT_EQ(slurp(app_home() / "credentials.json").find("SECRET-relay-key"), std::string::npos);
}

TEST_F(SettingsTest, ClearValuesMoveToTheStoreAtTheNextSave) {
  write_settings_text(R"({"webRelayKey": "CLEAR-relay", "webAccessToken": ""})");
  auto s = load_settings();
  ASSERT_TRUE(s);
  // A value found in clear in the file is still honoured at load. Loading does not need to move
  // it; the next save does.
  EXPECT_EQ(s->webRelayKey, "CLEAR-relay");
  EXPECT_EQ(s->webAccessToken, "");  // empty in the file and nothing stored: stays empty
  ASSERT_TRUE(save_settings_locked(*s));
  EXPECT_EQ(slurp(settings_file()).find("CLEAR-relay"), std::string::npos);
  // Store entries are addressed by the field's path under /settings.
  EXPECT_EQ(credentials().get("/settings/webRelayKey"), "CLEAR-relay");
  EXPECT_EQ(load_settings()->webRelayKey, "CLEAR-relay");
}

TEST_F(SettingsTest, UnusableCredentialStoreStopsTheSave) {
  ASSERT_TRUE(fs::write_file_atomic(app_home() / "credentials.json", "not json"));
  reset_credentials_for_tests(true);
  AppSettings s = with_secrets();
  auto r = save_settings_locked(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("credentials.json"), std::string::npos) << r.error();
  // A save that cannot store the secrets must fail before it touches the settings file. Writing
  // the blanked file first would leave the values in neither place.
  EXPECT_FALSE(stdfs::exists(settings_file()));
  EXPECT_EQ(slurp(app_home() / "credentials.json"), "not json");
}

TEST_F(SettingsTest, SymlinkedFileKeepsItsLink) {
  const stdfs::path target = home / "elsewhere.json";
  ASSERT_TRUE(fs::write_file_atomic(target, "{}"));
  // Replacing the path by rename would turn the link into a plain file, so the save has to write
  // to the link's target.
  stdfs::create_symlink(target, settings_file());
  AppSettings s;
  s.theme = "dark";
  ASSERT_TRUE(save_settings_locked(s));
  EXPECT_TRUE(stdfs::is_symlink(settings_file()));
  EXPECT_EQ(file_json(target)["theme"], "dark");
}

TEST_F(SettingsTest, FailedWriteLeavesNoTemporaryFile) {
  stdfs::create_directories(settings_file());  // a folder cannot be replaced by a file
  AppSettings s;
  auto r = save_settings_locked(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rename " + settings_file().string() + ": ")) << r.error();
  // The failure comes at the rename, after the temporary file was written, so the error path has
  // to remove it.
  for (auto& e : stdfs::directory_iterator(app_home()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// Unlike save_settings_locked, which drops bad paths with a warning, apply_settings_update refuses
// the whole record if any value would be dropped. A returned message means refusal, an empty
// result means success.
TEST_F(SettingsTest, ARefusedUpdateLeavesTheFileAsItWas) {
  AppSettings stored;
  stored.theme = "light";
  ASSERT_TRUE(save_settings_locked(stored));
  ASSERT_TRUE(fs::write_file_atomic(home / "plain-file", "x"));
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    // Only the start is compared, since some messages end in system error text or a path that
    // differs between runs.
    std::string starts;
  };
  const Case cases[] = {
      {"OMP tier", [](AppSettings& s) { s.ompOpenaiServiceTier = "fast"; },
       "Invalid OMP OpenAI service tier"},
      {"Codex tier", [](AppSettings& s) { s.codexServiceTier = "Priority"; }, "Invalid Codex service tier"},
      {"relative shell", [](AppSettings& s) { s.terminalShellPath = "bin/zsh"; },
       "rejected settings: terminalShellPath: bin/zsh: not an absolute path"},
      {"missing shell", [](AppSettings& s) { s.terminalShellPath = "/no/such/shell"; },
       "rejected settings: terminalShellPath: /no/such/shell: cannot resolve"},
      {"bad override", [](AppSettings& s) { s.extra["claudeBin"] = "relative/claude"; },
       "rejected settings: claudeBin: relative/claude: not an absolute path"},
      {"Codex home on a file", [this](AppSettings& s) { s.codexHome = (home / "plain-file").string(); },
       "rejected settings: codexHome: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = slurp(settings_file());
    // The timestamp catches a rewrite with identical bytes, which the content comparison alone
    // would miss.
    const auto mtime = stdfs::last_write_time(settings_file());
    AppSettings incoming;
    incoming.theme = "dark";  // a valid change that must not be written either
    c.change(incoming);
    auto msg = apply_settings_update({}, incoming);
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->starts_with(c.starts)) << *msg;
    EXPECT_EQ(slurp(settings_file()), before);
    EXPECT_EQ(stdfs::last_write_time(settings_file()), mtime);
    EXPECT_EQ(load_settings()->theme, "light");
  }
}

TEST_F(SettingsTest, UpdateCommand) {
  AppSettings stored;
  stored.analyticsEnabled = false;
  ASSERT_TRUE(save_settings_locked(stored));
  stdfs::create_directories(home / "codex");

  int emitted = 0, rescans = 0;
  // The two callbacks only count, so the test can tell when the front end would be notified and
  // when the index would be rescanned.
  UpdateEffects fx{[&] { ++emitted; }, [&] { ++rescans; }};
  AppSettings incoming;
  incoming.theme = "dark";
  EXPECT_FALSE(apply_settings_update(fx, incoming));
  auto now = load_settings();
  EXPECT_EQ(now->theme, "dark");
  EXPECT_EQ(now->analyticsEnabled, false);  // unset in the update: the stored value stays
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(rescans, 0);

  // A value that must be dropped refuses the whole update: the new Codex home is not stored either,
  // so the index is not rescanned.
  incoming.codexHome = (home / "codex").string();
  incoming.terminalShellPath = "sh";
  auto msg = apply_settings_update(fx, incoming);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "rejected settings: terminalShellPath: sh: not an absolute path");
  // The emit callback runs for a refused update as well, so the count goes from 1 to 2 although
  // nothing was stored.
  EXPECT_EQ(emitted, 2);
  EXPECT_EQ(rescans, 0);
  EXPECT_EQ(load_settings()->codexHome, std::nullopt);
  incoming.terminalShellPath.reset();
  EXPECT_FALSE(apply_settings_update(fx, incoming));
  // The Codex home changed from unset to a folder, and only now that it has been stored does the
  // rescan run.
  EXPECT_EQ(rescans, 1);
  EXPECT_EQ(load_settings()->codexHome, stdfs::canonical(home / "codex").string());

  incoming.codexServiceTier = "bad";
  EXPECT_EQ(apply_settings_update(fx, incoming), "Invalid Codex service tier");
  // Four updates so far, two accepted and two refused, and each emitted once.
  EXPECT_EQ(emitted, 4);

  // A remote update merges with the stored record, and refuses when there is none to merge with.
  MergeStep keep_theme = [](AppSettings in, const AppSettings& old) {
    in.theme = old.theme;
    return in;
  };
  AppSettings remote;
  remote.theme = "purple";
  remote.language = "en";
  EXPECT_FALSE(apply_settings_update(fx, remote, keep_theme));
  EXPECT_EQ(load_settings()->theme, "dark");
  EXPECT_EQ(load_settings()->language, "en");
  // A number where the theme should be text makes the stored record unreadable. Without it the
  // merge step has no old value to protect, so the update must stop.
  write_settings_text("{\"theme\": 1}");
  auto refused = apply_settings_update(fx, remote, keep_theme);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("read settings: parse ")) << *refused;
}

TEST_F(SettingsTest, PairingKeyRotationAndRedeem) {
  int broadcasts = 0;
  Broadcast b = [&] { ++broadcasts; };
  // Pairing off: nothing to rotate, nothing redeems.
  EXPECT_EQ(rotate_web_pair_key(b), "");
  // The result is an optional bool: false means the key was not accepted, while no value means the
  // settings could not be read. Comparing with false checks for the first case.
  EXPECT_EQ(redeem_pairing_key("ANYTHING", b), false);
  EXPECT_EQ(broadcasts, 0);

  AppSettings s;
  s.webAuthEnabled = true;
  ASSERT_TRUE(save_settings_locked(s));
  const std::string first = *load_settings()->webAuthKey;
  auto rotated = rotate_web_pair_key(b);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->size(), 8u);
  EXPECT_EQ(*load_settings()->webAuthKey, *rotated);
  EXPECT_EQ(broadcasts, 1);

  std::string lower = *rotated;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matching ignores letter case but needs the full key: one character too many, one too few and
  // an empty string all fail, and none of them broadcasts.
  EXPECT_EQ(redeem_pairing_key(lower + "X", b), false);
  EXPECT_EQ(redeem_pairing_key(lower.substr(1), b), false);
  EXPECT_EQ(redeem_pairing_key("", b), false);
  EXPECT_EQ(redeem_pairing_key(lower, b), true);
  // A successful redeem replaces the key and broadcasts the change, on top of the one broadcast
  // from the rotation.
  EXPECT_EQ(broadcasts, 2);
  EXPECT_NE(*load_settings()->webAuthKey, *rotated);
  EXPECT_EQ(redeem_pairing_key(*rotated, b), false);  // good for one use

  // A number is not a valid flag, so the load fails. Both calls must then return no value at all,
  // and nothing is broadcast.
  write_settings_text("{\"webAuthEnabled\": 1}");
  EXPECT_FALSE(rotate_pairing_key(b));
  EXPECT_FALSE(redeem_pairing_key("X", b));
  EXPECT_EQ(broadcasts, 2);
}

TEST_F(SettingsTest, ConcurrentRedeemsOfOneKeyAcceptOne) {
  AppSettings s;
  s.webAuthEnabled = true;
  ASSERT_TRUE(save_settings_locked(s));
  const std::string key = *s.webAuthKey;
  std::atomic<int> accepted{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // Checking and replacing the key must happen as one step under the lock. The first thread
      // swaps the key, so the other three compare against a new one and get false.
      if (auto r = redeem_pairing_key(key, {}); r && *r) ++accepted;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST_F(SettingsTest, TwoThreadsSavingLoseNeitherChange) {
  AppSettings seed;
  ASSERT_TRUE(save_settings_locked(seed));
  constexpr int kRounds = 40;
  auto worker = [](std::string key) {
    for (int i = 0; i < kRounds; ++i) {
      // The lock spans load, change and save. If it covered only the save, both threads could load
      // the same record and the later save would wipe out the other's alias.
      auto lock = lock_settings();
      auto s = load_settings();
      if (!s) return;
      s->workspaceAliases[key + std::to_string(i)] = "v";
      if (!save_settings(*s)) return;
    }
  };
  std::thread a(worker, "a"), b(worker, "b");
  a.join();
  b.join();
  auto s = load_settings();
  ASSERT_TRUE(s) << s.error();
  // Every round adds a distinct alias, a0 to a39 and b0 to b39, so 80 must remain. A worker that
  // gave up early also shows as a smaller count.
  EXPECT_EQ(s->workspaceAliases.size(), size_t(2 * kRounds));
}

// A process killed at any point of a save leaves the old file or the new one, whole.
TEST_F(SettingsTest, KilledWhileSavingLeavesACompleteFile) {
  AppSettings seed;
  ASSERT_TRUE(save_settings_locked(seed));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child saves records of changing size until it is killed.
    for (int i = 0;; ++i) {
      AppSettings s;
      // The length jumps between rounds, 1, 7920, 15839, then 3758, so a new file is often shorter
      // than the old one and leftover or cut-off bytes would break the parse.
      s.theme = std::string(static_cast<size_t>(1 + (i * 7919) % 20000), 'a' + i % 26);
      s.workspaceAliases["round"] = std::to_string(i);
      auto lock = lock_settings();
      // _exit ends the child without running the test framework's cleanup in the forked copy. The
      // normal exit status also makes the WIFSIGNALED check fail.
      if (!save_settings(s)) ::_exit(3);
    }
  }
  // Read while the child writes: every read is a whole record. Stop after enough different
  // versions were seen, then kill the child in the middle of whatever it is doing.
  std::set<std::string> rounds;
  int bad = 0;
  // The read limit ends the loop even if the child makes no progress.
  for (int i = 0; i < 200000 && rounds.size() < 30; ++i) {
    auto s = load_settings();
    if (!s) {
      ++bad;
      ADD_FAILURE() << s.error();
      // Leaves the loop instead of the test, so the child is still killed and reaped below.
      break;
    }
    // The seed record has no "round" alias, so reads made before the child's first save are not
    // counted.
    if (auto it = s->workspaceAliases.find("round"); it != s->workspaceAliases.end())
      rounds.insert(it->second);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the save loop ended by itself: " << status;
  EXPECT_EQ(bad, 0);
  // At least two different rounds prove that the reads really overlapped with the child's saves.
  EXPECT_GT(rounds.size(), 1u);
  // Reads once more after the kill, when no later save can cover up a half-finished one.
  auto last = load_settings();
  ASSERT_TRUE(last) << last.error();
}

}  // namespace
}  // namespace quilm::settings

#include "platform/credentials.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/fs.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::platform {
namespace {
namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::TempDir;
using Backend = CredentialStore::Backend;

// What both backends must do alike.
void check_round_trip(const stdfs::path& file, const std::string& scope, Backend backend,
                      std::string_view want_backend) {
  {
    auto store = CredentialStore::open(file, scope, backend);
    EXPECT_EQ(store->backend_name(), want_backend);
    EXPECT_FALSE(store->get("/settings/webAuthKey"));
    ASSERT_TRUE(store->put_all({{"/settings/webAuthKey", "ABCD2345"},
                                {"/settings/norvAccount/token", "tok-1"},
                                {"/config/claude/p1/apiKey", "sk-123"}}));
    EXPECT_EQ(store->get("/settings/webAuthKey"), "ABCD2345");
  }
  {
    // A second opening sees what the first one stored.
    auto store = CredentialStore::open(file, scope, backend);
    EXPECT_EQ(store->get("/settings/norvAccount/token"), "tok-1");
    auto settings = store->entries("/settings/");
    EXPECT_EQ(settings.size(), 2u);
    ASSERT_TRUE(store->put_all({{"/settings/norvAccount/token", "tok-2"}}));
    ASSERT_TRUE(store->remove_except("/settings/", {"/settings/norvAccount/token"}));
    EXPECT_FALSE(store->get("/settings/webAuthKey"));
    EXPECT_EQ(store->get("/config/claude/p1/apiKey"), "sk-123");
  }
  auto store = CredentialStore::open(file, scope, backend);
  EXPECT_EQ(store->get("/settings/norvAccount/token"), "tok-2");
  EXPECT_FALSE(store->get("/settings/webAuthKey"));
  EXPECT_EQ(store->get("/config/claude/p1/apiKey"), "sk-123");
  // Another application home's entries are its own.
  auto other = CredentialStore::open(file.parent_path() / "other.json", scope + "-other", backend);
  EXPECT_FALSE(other->get("/config/claude/p1/apiKey"));
}

TEST(CredentialStoreFile, RoundTripAndMode) {
  TempDir dir;
  const auto file = dir / "credentials.json";
  check_round_trip(file, dir.path().string(), Backend::file, "file");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the temp files' final renames ever touch the folder: nothing is left beside the file.
  size_t n = 0;
  for (auto& e : stdfs::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1u);
}

TEST(CredentialStoreFile, UnreadableFileIsNeverReplaced) {
  TempDir dir;
  const auto file = dir / "credentials.json";
  const std::string garbage = "{\"a\": \"one\", oops";
  ASSERT_TRUE(fs::write_file_atomic(file, garbage));
  auto store = CredentialStore::open(file, "s", Backend::file);
  ASSERT_TRUE(store->broken());
  auto r = store->put_all({{"b", "two"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(file.string()), std::string::npos) << r.error();
  EXPECT_FALSE(store->remove_except("", {}));
  EXPECT_EQ(slurp(file), garbage);
}

TEST(CredentialStoreFile, UnchangedValuesAreNotRewritten) {
  TempDir dir;
  const auto file = dir / "credentials.json";
  auto store = CredentialStore::open(file, "s", Backend::file);
  // Nothing to store and nothing stored: no file appears.
  ASSERT_TRUE(store->put_all({}));
  ASSERT_TRUE(store->remove_except("", {}));
  EXPECT_FALSE(stdfs::exists(file));
  ASSERT_TRUE(store->put_all({{"a", "1"}}));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(store->put_all({{"a", "1"}}));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// ---- the Secret Service, inside a private session bus with its own gnome-keyring ----------------

constexpr const char* kInSession = "QUILM_CREDENTIALS_IN_SESSION";

bool on_path(const char* program) {
  std::string path = env::get("PATH").value_or("/usr/bin:/bin");
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && ::access((stdfs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// The checks that run inside the session bus.
void secret_service_checks() {
  TempDir dir;
  const auto file = dir / "credentials.json";
  check_round_trip(file, dir.path().string(), Backend::automatic, "secret-service");
  EXPECT_FALSE(stdfs::exists(file)) << "a secret was written to the fallback file";

  // Entries that a run without the Secret Service left in the file move into it.
  const auto file2 = dir / "credentials2.json";
  ASSERT_TRUE(fs::write_file_atomic(file2, R"({"/settings/webRelayKey": "relay-key"})"));
  {
    auto store = CredentialStore::open(file2, "scope2", Backend::automatic);
    EXPECT_EQ(store->backend_name(), "secret-service");
    EXPECT_EQ(store->get("/settings/webRelayKey"), "relay-key");
  }
  EXPECT_FALSE(stdfs::exists(file2));
  EXPECT_EQ(CredentialStore::open(file2, "scope2", Backend::automatic)->get("/settings/webRelayKey"),
            "relay-key");

  // Asked for the file, the store leaves the Secret Service alone.
  auto plain = CredentialStore::open(dir / "plain.json", "scope2", Backend::file);
  EXPECT_EQ(plain->backend_name(), "file");
  EXPECT_FALSE(plain->get("/settings/webRelayKey"));

  // A locked keyring would need a prompt that nobody can answer: the store uses the file then.
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_TRUE(service);
  SecretCollection* coll = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_TRUE(coll);
  GList* objects = g_list_append(nullptr, coll);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(coll);
  g_object_unref(service);
  ASSERT_EQ(err, nullptr) << err->message;
  auto locked = CredentialStore::open(dir / "locked.json", "scope3", Backend::automatic);
  EXPECT_EQ(locked->backend_name(), "file");
  ASSERT_TRUE(locked->put_all({{"k", "v"}}));
  EXPECT_TRUE(stdfs::exists(dir / "locked.json"));
}

TEST(CredentialStoreSecretService, RoundTripMigrationAndIsolation) {
  if (std::getenv(kInSession)) {
    secret_service_checks();
    return;
  }
  for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "gdbus"})
    if (!on_path(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
  TempDir home;
  const auto runtime = home / "run";
  stdfs::create_directories(runtime);
  stdfs::permissions(runtime, stdfs::perms::owner_all, stdfs::perm_options::replace);
  env::set("HOME", home.path().string());
  env::set("XDG_RUNTIME_DIR", runtime.string());
  env::set("XDG_DATA_HOME", (home / "data").string());
  env::set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env::set(kInSession, "1");
  // The keyring daemon starts in the foreground so that this script can end it by its pid; the
  // login keyring is created (or unlocked) with the password on its standard input.
  const std::string script = R"(
printf '%s' test-password | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >/dev/null 2>"$HOME/keyring.log" &
k=$!
if ! gdbus wait --session --timeout 20 org.freedesktop.secrets; then
  kill "$k" 2>/dev/null; wait "$k"; exit 77
fi
"$0" --gtest_filter=CredentialStoreSecretService.RoundTripMigrationAndIsolation
rc=$?
kill "$k"; wait "$k"
exit $rc
)";
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  SpawnOptions opts;
  opts.argv = {"dbus-run-session", "--", "sh", "-c", script, self};
  auto ran = run_captured(opts);
  env::reset_overlay_for_tests();
  ASSERT_TRUE(ran) << ran.error();
  const std::string out = ran->out.data + ran->err.data;
  if (ran->status.code == 77)
    GTEST_SKIP() << "gnome-keyring-daemon did not start on a private session bus: "
                 << slurp(home / "keyring.log");
  EXPECT_TRUE(ran->status.success()) << ran->status.text() << "\n" << out;
  // The inner run really ran the checks, not an empty filter.
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

}  // namespace
}  // namespace quilm::platform

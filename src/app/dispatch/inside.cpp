#include "app/dispatch/inside.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/env.h"
#include "core/fs.h"
#include "core/record.h"
#include "core/time.h"
#include "settings/paths.h"
#include "web/remote_sessions.h"

namespace quilm::app::dispatch::inside {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(PermissionStatus,                           //
                  {"accessibility", &R::accessibility},       //
                  {"screenRecording", &R::screen_recording},  //
                  {"osPermissionsRequired", &R::os_permissions_required});

QUILM_JSON_DEFINE(ConsentRecord,             //
                  {"granted", &R::granted},  //
                  {"at", &R::at});

QUILM_JSON_DEFINE(CredentialSourceInfo,        //
                  {"provider", &R::provider},  //
                  {"kind", &R::kind},          //
                  {"location", &R::location},  //
                  {"host", &R::host});

namespace {

// The services whose logins the two files hold.
constexpr const char* kClaudeApiHost = "api.anthropic.com";
constexpr const char* kChatGptHost = "chatgpt.com";

stdfs::path claude_credentials_path() {
  if (auto dir = env::get("CLAUDE_CONFIG_DIR"); dir && !dir->empty())
    return stdfs::path(*dir) / ".credentials.json";
  return paths::home_dir() / ".claude" / ".credentials.json";
}

stdfs::path codex_auth_path() {
  if (auto home = env::get("CODEX_HOME"); home && !home->empty()) return stdfs::path(*home) / "auth.json";
  return paths::home_dir() / ".codex" / "auth.json";
}

}  // namespace

PermissionStatus computer_use_permission_status() { return {}; }

bool remote_control_active() { return web::REMOTE_SESSIONS.load() != 0; }

std::string consent_file_path() { return (paths::app_home() / "cli-credential-consent.json").string(); }

bool cli_credential_consent_get() {
  auto text = fs::read_file(consent_file_path(), 1 << 20);
  if (!text) return false;
  auto record = json::read_text<ConsentRecord>(*text);
  return record && record->granted;
}

Result<void> cli_credential_consent_set(bool granted) {
  const stdfs::path file = consent_file_path();
  if (!granted) {
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail("revoke credential consent: " + fs::errno_text(ec.value()));
    return {};
  }
  const ConsentRecord record{.granted = true, .at = util::now_ms()};
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (ec) return fail("create " + file.parent_path().string() + ": " + fs::errno_text(ec.value()));
  return fs::write_file_atomic(file, json::write_compact(record));
}

std::vector<CredentialSourceInfo> cli_credential_sources() {
  return {
      {.provider = "claude",
       .kind = "file",
       .location = claude_credentials_path().string(),
       .host = kClaudeApiHost},
      {.provider = "codex", .kind = "file", .location = codex_auth_path().string(), .host = kChatGptHost},
  };
}

}  // namespace quilm::app::dispatch::inside

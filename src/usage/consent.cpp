/*
 * Records the user's permission as a small JSON file in the application home and answers whether
 * it is there. The gate and the getter share one reader, which turns a failed read into a plain
 * no. Nothing is cached here, so each check reads the file again and a change counts from the next
 * check on.
 */
#include "usage/consent.h"

#include <system_error>

#include "core/fs.h"
#include "core/record.h"
#include "core/time.h"
#include "engine/resolve.h"
#include "settings/paths.h"

namespace quilm::usage_limits {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(ConsentRecord,             //
                  {"granted", &R::granted},  //
                  {"at", &R::at});

QUILM_JSON_DEFINE(CredentialSourceInfo,        //
                  {"provider", &R::provider},  //
                  {"kind", &R::kind},          //
                  {"location", &R::location},  //
                  {"host", &R::host});

stdfs::path consent_path() { return paths::app_home() / "cli-credential-consent.json"; }

// A file that cannot be read, text that does not parse and a stored false all give false.
bool read_consent_file(const stdfs::path& path) {
  auto text = fs::read_file(path, 1 << 20);
  if (!text) return false;
  auto record = json::read_text<ConsentRecord>(*text);
  return record && record->granted;
}

Result<void> require_consent() {
  if (read_consent_file(consent_path())) return {};
  return fail(std::string(kConsentRequired));
}

bool cli_credential_consent_get() { return read_consent_file(consent_path()); }

Result<void> cli_credential_consent_set(bool granted) {
  const stdfs::path file = consent_path();
  // Revoking deletes the file instead of storing false. A file that is already gone counts as
  // success, so revoking twice works.
  if (!granted) {
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail("revoke credential consent: " + fs::errno_text(ec.value()));
    return {};
  }
  const ConsentRecord record{.granted = true, .at = util::now_ms()};
  std::error_code ec;
  quilm::fs::create_dirs(file.parent_path(), ec);
  if (ec) return fail("create " + file.parent_path().string() + ": " + fs::errno_text(ec.value()));
  return fs::write_file_atomic(file, json::write_compact(record));
}

// Lists the files without reading a login, so it works before consent is given. The readers use
// the same path functions, so the list names the files they open.
std::vector<CredentialSourceInfo> cli_credential_sources() {
  return {
      {.provider = "claude",
       .kind = "file",
       .location = credentials::claude_credentials_path().string(),
       .host = kClaudeApiHost},
      {.provider = "codex",
       .kind = "file",
       .location = credentials::codex_auth_path().string(),
       .host = kChatGptHost},
  };
}

namespace credentials {
stdfs::path claude_credentials_path() {
  return engine::home_from_env("CLAUDE_CONFIG_DIR", ".claude") / ".credentials.json";
}
stdfs::path codex_auth_path() { return engine::home_from_env("CODEX_HOME", ".codex") / "auth.json"; }
}  // namespace credentials

}  // namespace quilm::usage_limits

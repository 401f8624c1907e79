// The user's consent to read the Claude and Codex CLI logins for the usage limits, and where those
// logins are. Without a granted consent file no login file is opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::usage_limits {

// Each login goes only to its own provider; tests reach a local server through the endpoints value
// of the transport, never by changing these.
inline constexpr const char* kClaudeApiHost = "api.anthropic.com";
inline constexpr const char* kChatGptHost = "chatgpt.com";

// cli-credential-consent.json as it is stored.
struct ConsentRecord {
  bool granted = false;
  int64_t at = 0;  // Unix milliseconds
};
QUILM_JSON_RECORD(ConsentRecord);

// One login file that the usage-limit readers may read.
struct CredentialSourceInfo {
  std::string provider;  // "claude" | "codex"
  std::string kind;      // "file"
  std::string location;
  std::string host;
};
QUILM_JSON_RECORD(CredentialSourceInfo);

inline constexpr std::string_view kConsentRequired =
    "CredentialConsentRequired: Velamor has not been allowed to read local CLI logins";

std::filesystem::path consent_path();
bool read_consent_file(const std::filesystem::path& path);
Result<void> require_consent();

// The IPC commands.
bool cli_credential_consent_get();
Result<void> cli_credential_consent_set(bool granted);
// The Claude and the Codex login files, in that order, whether or not they exist.
std::vector<CredentialSourceInfo> cli_credential_sources();

namespace credentials {
std::filesystem::path claude_credentials_path();
std::filesystem::path codex_auth_path();
}  // namespace credentials

}  // namespace quilm::usage_limits

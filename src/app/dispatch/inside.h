// The commands that the dispatcher answers itself: no other module owns their work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::app::dispatch::inside {

// What computer use needs of the desktop's permissions. Linux asks for none: screenshots and input
// go through the X server the session already has.
struct PermissionStatus {
  bool accessibility = true;
  bool screen_recording = true;
  bool os_permissions_required = false;
};
QUILM_JSON_RECORD(PermissionStatus);

// The user's consent to read the CLI login files, as cli-credential-consent.json holds it.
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

PermissionStatus computer_use_permission_status();

// Whether a phone is connected through the relay right now.
bool remote_control_active();

// cli-credential-consent.json directly in the application home.
std::string consent_file_path();
bool cli_credential_consent_get();
Result<void> cli_credential_consent_set(bool granted);

// The Claude and the Codex login files, in that order, whether or not they exist.
std::vector<CredentialSourceInfo> cli_credential_sources();

}  // namespace quilm::app::dispatch::inside

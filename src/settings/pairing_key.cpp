#include "settings/pairing_key.h"

#include "core/log.h"
#include "core/random_token.h"
#include "core/text.h"
#include "settings/settings.h"

namespace quilm::settings {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// Replaces the key and saves; the lock is held by the caller. The new key, or "" when off.
Result<std::string> replace_key_locked(AppSettings& s, const Broadcast& broadcast,
                                       std::string_view warning_line) {
  s.webAuthKey = generate_pairing_key();
  auto warning = QTRY(save_settings(s));
  if (broadcast) broadcast();
  if (warning) log::line("settings", std::string(warning_line) + *warning);
  return s.webAuthKey.value_or("");
}

}  // namespace

std::string generate_pairing_key() { return random_token(kPairingKeyAlphabet, kPairingKeyLength); }

Result<std::string> rotate_web_pair_key(const Broadcast& broadcast) {
  auto lock = lock_settings();
  AppSettings s = QTRY(load_settings());
  if (!s.webAuthEnabled) return std::string();
  return replace_key_locked(s, broadcast, "pairing key rotation committed with warning: ");
}

Result<void> rotate_pairing_key(const Broadcast& broadcast) {
  QTRY(rotate_web_pair_key(broadcast));
  return {};
}

Result<bool> redeem_pairing_key(std::string_view presented, const Broadcast& broadcast) {
  auto lock = lock_settings();
  AppSettings s = QTRY(load_settings());
  if (!s.webAuthEnabled || presented.empty() || !s.webAuthKey || s.webAuthKey->empty() ||
      !equal_ignoring_ascii_case(presented, *s.webAuthKey))
    return false;
  QTRY(replace_key_locked(s, broadcast, "pairing key committed with warning: "));
  return true;
}

}  // namespace quilm::settings

#include "settings/pairing_key.h"

#include "core/constant_time.h"
#include "core/log.h"
#include "core/random_token.h"
#include "core/text.h"
#include "settings/settings.h"

namespace quilm::settings {
namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Both sides upper-cased first, then compared in constant time: the key is guessed at over the
// network, and an early exit would tell how many leading characters were right.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return equal_constant_time(ascii_upper(a), ascii_upper(b));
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

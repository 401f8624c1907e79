// The pairing key that unlocks a browser or phone reaching web access through the relay.
//
// A key exists exactly while `webAuthEnabled` is on. It is good for one use: a successful redeem
// replaces it at once. Every change runs under the settings lock and is announced before the lock
// is released, so two redeems of one key cannot both succeed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quilm::settings {

// The digits 2 to 9 and the upper-case consonants except Y.
inline constexpr std::string_view kPairingKeyAlphabet = "23456789BCDFGHJKLMNPQRSTVWXZ";
inline constexpr size_t kPairingKeyLength = 8;

// Sends "settings://changed" (null payload) through the event hub (a caller holding the host
// passes `broadcast_settings_changed` over it); empty announces nothing.
using Broadcast = std::function<void()>;

// 8 characters of the alphabet, each equally likely.
std::string generate_pairing_key();

// Puts a new key in place while pairing is on; does nothing while it is off.
Result<void> rotate_pairing_key(const Broadcast& broadcast);
// The body of `rotate_web_pair_key`: rotates and answers the new key ("" while pairing is off).
Result<std::string> rotate_web_pair_key(const Broadcast& broadcast);
// True when `presented` is the current key (ASCII case ignored); the key is then replaced.
Result<bool> redeem_pairing_key(std::string_view presented, const Broadcast& broadcast);

}  // namespace quilm::settings

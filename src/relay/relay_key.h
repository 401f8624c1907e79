// New relay keys: what the desktop and its relay worker share.
#pragma once

#include <string>

namespace quilm::relay {

// 32 characters of the pairing-key alphabet (digits 2 to 9 and upper-case consonants without Y),
// each drawn evenly from the system's generator.
std::string generate_relay_key();

}  // namespace quilm::relay

#include "relay/relay_key.h"

#include "core/random_token.h"
#include "settings/pairing_key.h"

namespace quilm::relay {

// Drawn without the bias of "random byte modulo 28": random_token throws away the bytes that would
// favour the alphabet's first characters.
std::string generate_relay_key() { return random_token(settings::kPairingKeyAlphabet, 32); }

}  // namespace quilm::relay

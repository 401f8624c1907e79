/*
 * Settles unequal lengths and empty inputs first, then leaves the bytes to OpenSSL's comparison
 * without early exit.
 */
#include "core/constant_time.h"

#include <openssl/crypto.h>

namespace quilm {

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quilm

#include "core/random_token.h"

#include <array>
#include <cstdint>

#include "core/ids.h"

namespace quilm {

std::string random_token(std::string_view alphabet, size_t length) {
  std::string out;
  if (alphabet.empty() || alphabet.size() > 256) return out;
  out.reserve(length);
  const unsigned n = static_cast<unsigned>(alphabet.size());
  // The largest multiple of n that fits in a byte's 256 values: bytes at or above it are dropped,
  // so each residue class holds the same number of accepted bytes.
  const unsigned limit = 256 - (256 % n);
  std::array<uint8_t, 64> pool{};
  size_t used = pool.size();
  while (out.size() < length) {
    if (used == pool.size()) {
      ids::random_bytes(pool.data(), pool.size());
      used = 0;
    }
    unsigned b = pool[used++];
    if (b >= limit) continue;
    out += alphabet[b % n];
  }
  return out;
}

std::string random_hex_token(size_t length) { return random_token("0123456789abcdef", length); }

}  // namespace quilm

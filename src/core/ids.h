// Identifiers, digests and encodings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::ids {

// Random bytes from the operating system's generator (OpenSSL RAND_bytes); aborts when it fails.
void random_bytes(void* out, size_t n);

// A random version-4 UUID: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" and its 32-digit form.
std::string uuid_v4();
std::string uuid_v4_simple();

std::array<uint8_t, 20> sha1(std::string_view data);
std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// A SHA-256 fed piece by piece; `hex` ends it (lower-case hexadecimal, as sha256_hex).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  void* ctx_;  // the digest context, kept out of this header
};

// Lower-case hexadecimal of every byte in order.
std::string hex(std::string_view bytes);
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
// Appends one byte as two lower-case hexadecimal digits.
void format_value(std::string& out, uint8_t byte);
std::optional<std::string> unhex(std::string_view text);
// The value of one hexadecimal digit (either case), or none.
std::optional<uint8_t> hex_digit_value(char c);
// Percent-decoding ("%41" is "A"; the bytes are not checked as UTF-8). In the strict form a "%"
// without two hexadecimal digits after it makes the text unreadable; in the other it stands for
// itself.
std::optional<std::string> percent_decode_strict(std::string_view text);
std::string percent_decode(std::string_view text);
// application/x-www-form-urlencoded: "+" is a space, the rest as `percent_decode`.
std::string form_decode(std::string_view text);
// Percent-encoding: ASCII letters and digits and the bytes of `keep` stand as they are, every other
// byte is "%XX" (upper case); with `space_as_plus` a space is "+" (the form encoding).
std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus = false);

// Base64, standard alphabet with padding, and the URL-safe alphabet (padding optional).
std::string base64_encode(std::string_view bytes);
// `base64_encode(bytes)` written at the end of `out`, without a string of its own.
void base64_append(std::string& out, std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes, bool pad = false);
std::optional<std::string> base64url_decode(std::string_view text);

// FNV-1a, 64 bits.
uint64_t fnv1a64(std::string_view data);

// SipHash-1-3 with the given key; the zero key is what the stored review hashes use.
uint64_t siphash13(std::string_view data, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace quilm::ids

/*
 * Turns bytes into identifiers, digests, hashes and text encodings, and decodes the text forms
 * again. OpenSSL supplies the random bytes, SHA digests and base64, while hexadecimal,
 * percent-encoding, FNV and SipHash are worked out here. UUIDs and digests become text through
 * hex, and both decoders of hexadecimal digits share hex_digit_value. The URL-safe base64 pair
 * only translates the alphabet and padding around the standard pair. Decoders that can refuse
 * their input return an empty optional, whereas a failed random generator or digest setup aborts
 * the process.
 */
#include "core/ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quilm::ids {

void random_bytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    std::fputs("[core] the system random generator failed\n", stderr);
    std::abort();
  }
}

namespace {
std::array<uint8_t, 16> uuid_bytes() {
  std::array<uint8_t, 16> b{};
  random_bytes(b.data(), b.size());
  // The high half of byte 6 becomes 4, the version: 0xab turns into 0x4b. It is hexadecimal digit
  // 12, the first of the third group in the dashed form.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant, so its first digit is 8, 9, a or b: 0xff
  // turns into 0xbf.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}
}  // namespace

std::string uuid_v4_simple() { return hex(uuid_bytes()); }

std::string uuid_v4() {
  std::string h = uuid_v4_simple();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::array<uint8_t, 20> sha1(std::string_view data) {
  std::array<uint8_t, 20> out{};
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Aborting here means the other methods can use ctx_ without a null check.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
// Finalising ends the context and nothing starts it again, so call this once, after the last
// update.
std::string Sha256::hex() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  // The qualification is needed because plain hex would find this member function first.
  return ids::hex(out);
}

std::string sha1_hex(std::string_view data) { return hex(sha1(data)); }
std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

void format_value(std::string& out, uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) format_value(out, static_cast<uint8_t>(c));
  return out;
}

// The digit 0 gives an optional holding 0, so callers must test the optional itself and not the
// value in it.
std::optional<uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

namespace {
// Only strict mode can return none; the two lenient callers rely on this when they dereference the
// result unchecked.
std::optional<std::string> percent_decoded(std::string_view text, bool strict, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" passes at i = 0 because 2 < 3, while "%4" does
    // not. A valid hi also guarantees that text[i + 2] exists for the next line.
    const auto hi = text[i] == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : std::nullopt;
    const auto lo = hi ? hex_digit_value(text[i + 2]) : std::nullopt;
    if (lo) {
      out += static_cast<char>(*hi * 16 + *lo);
      i += 2;
    } else if (text[i] == '%' && strict) {
      return std::nullopt;
    } else {
      // Only a literal plus gets here; "%2B" was decoded above and stays a plus even in form
      // decoding.
      out += text[i] == '+' && plus_as_space ? ' ' : text[i];
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> percent_decode_strict(std::string_view text) {
  return percent_decoded(text, true, false);
}

std::string percent_decode(std::string_view text) { return *percent_decoded(text, false, false); }

std::string form_decode(std::string_view text) { return *percent_decoded(text, false, true); }

std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The keep test comes before the space test, so a space listed in keep stays a space even with
    // space_as_plus.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    auto hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (!hi || !lo) return std::nullopt;
    out += static_cast<char>(*hi * 16 + *lo);
  }
  return out;
}

// The bytes must not be a view into out, since growing out may move its storage.
void base64_append(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  // Written once, without zeroing it first: screenshots are megabytes.
  out.resize_and_overwrite(at + 4 * ((bytes.size() + 2) / 3), [&](char* to, size_t) {
    // EVP_EncodeBlock returns the length without its terminating NUL, so the sum is the final
    // size: 4 bytes appended at 10 give 10 + 8 = 18.
    return at + static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(to + at),
                                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    static_cast<int>(bytes.size())));
  });
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  // EVP_DecodeBlock tolerates surrounding whitespace, so the alphabet is checked here first.
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  // '=' is only allowed as trailing padding.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "QQ==" gives n = 3 with pad = 2, leaving the one
  // byte "A".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64url_encode(std::string_view bytes, bool pad) {
  std::string s = base64_encode(bytes);
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  if (!pad)
    while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Missing padding is restored before decoding, so both forms are accepted. A length of 4k + 1
// would need three "=", which base64_decode refuses because it allows two at most.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;
  }
  while (s.size() % 4) s += '=';
  return base64_decode(s);
}

// The xor must precede the multiplication, which wraps modulo 2^64. Empty input returns the
// starting value.
uint64_t fnv1a64(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {
// b must be from 1 to 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};
}  // namespace

uint64_t siphash13(std::string_view data, uint64_t k0, uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t full = n & ~size_t(7);
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    // Bytes are joined lowest first by hand, so the hash does not depend on the machine's byte
    // order.
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + static_cast<size_t>(j)];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. For n = 11, full is 8, the top byte is 0x0b and three bytes fill the bottom. It is mixed
  // in even when nothing is left over.
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; j < (n & 7); ++j) b |= static_cast<uint64_t>(p[full + j]) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quilm::ids

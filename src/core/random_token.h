// Random keys and tokens drawn evenly from an alphabet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilm {

// `length` characters of `alphabet` (1 to 256 distinct bytes), each drawn from the operating
// system's generator with equal probability: a random byte that would favour the first characters
// (byte modulo size) is thrown away and drawn again. An empty alphabet gives the empty text.
std::string random_token(std::string_view alphabet, size_t length);

// Lower-case hexadecimal, `length` digits.
std::string random_hex_token(size_t length);

}  // namespace quilm

// PNG encoding of 8-bit RGBA pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace quilm::image {

// `pixels` holds width × height × 4 bytes, rows top-down. The answer is the PNG file's bytes.
Result<std::string> encode_png_rgba(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels);

}  // namespace quilm::image

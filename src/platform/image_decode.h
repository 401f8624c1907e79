// Image decoding with the format recognised from the content (never from a file name).
//
// PNG, JPEG, GIF and BMP go through stb_image, WebP through libwebp. Other formats that can be
// recognised (TIFF, AVIF, …) are named but refused when a decoder is asked for. Reading the header
// (`probe`) costs nothing like a full decode, so callers check dimensions before they commit the
// memory of the pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quilm::image {

enum class Format { png, jpeg, gif, webp, bmp, tiff, avif };

// The format the bytes start with, or none.
std::optional<Format> detect_format(std::string_view bytes);
// "PNG", "JPEG", "GIF", "WebP", "BMP", "TIFF", "AVIF".
std::string_view format_name(Format f);

struct ImageInfo {
  Format format;
  uint32_t width = 0;
  uint32_t height = 0;
  // Whether the image carries transparency of its own, the way each format expresses it: PNG with
  // an alpha channel or a tRNS chunk; GIF always (its frames are RGBA with a transparent index);
  // WebP when the bitstream says so; BMP with 32-bit pixels and an alpha mask; JPEG never.
  bool has_alpha = false;
};

// Reads the header only. Errors: "the image format could not be determined", "the image format
// {name} is not supported", or the decoder's own text for a header it cannot read.
Result<ImageInfo> probe(std::string_view bytes);

struct RgbaImage {
  ImageInfo info;
  std::vector<uint8_t> pixels;  // width × height × 4, rows top-down; 16-bit channels rounded to 8
};

// Decodes the first frame to 8-bit RGBA (an opaque image gets alpha 255).
Result<RgbaImage> decode_rgba(std::string_view bytes);

}  // namespace quilm::image

/*
 * Checks the size and buffer of an RGBA image, then lets stb_image_write produce the PNG in
 * memory, collected in a string through a callback.
 */
#include "platform/png_encode.h"

// Compiled into this file alone with its functions static (see image_decode.cpp for the reader).
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace quilm::image {

Result<std::string> encode_png_rgba(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
  // The upper bound also keeps the row stride, at most 65535 * 4 = 262140, within int.
  if (width == 0 || height == 0 || width > 65535 || height > 65535) return fail("image size out of range");
  // Widened before multiplying, so the product is not computed in 32 bits; 2x3 pixels need 24
  // bytes.
  if (pixels.size() != std::size_t(width) * height * 4) return fail("pixel buffer does not match the size");
  std::string out;
  // Captures nothing, so it converts to the plain function pointer stb takes; the string travels
  // as `ctx`.
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), std::size_t(size));
  };
  if (!stbi_write_png_to_func(sink, &out, int(width), int(height), 4, pixels.data(), int(width) * 4))
    return fail("PNG encoding failed");
  return out;
}

}  // namespace quilm::image

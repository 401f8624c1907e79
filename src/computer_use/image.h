// The screenshot pipeline after capture: resampling, JPEG encoding and Base64.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "computer_use/desktop.h"
#include "core/result.h"

namespace quilm::computer_use {

// The quality of every screenshot: the standard tables scaled by the usual quality rule.
inline constexpr int kJpegQuality = 78;

// Resamples with the triangle filter (bilinear, widened by the scale factor when shrinking).
Result<Image> resize_triangle(const Image& src, uint32_t width, uint32_t height);

// A baseline JPEG of RGB pixels at kJpegQuality, without chroma subsampling.
Result<std::vector<uint8_t>> encode_jpeg(const Image& img);

// Pixels of 4 bytes (blue, green, red, unused), rows `stride` bytes apart.
struct BgrxPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  const uint8_t* data = nullptr;
};

// The JPEG that resize_triangle to width x height (when the size differs) and encode_jpeg give
// for the RGB of these pixels, byte for byte. Without a resize the encoder takes the pixels where
// they are; with one they are put into RGB rows for the filter. `scratch` holds those rows and the
// resized pixels and is kept by the caller, so that a capture after capture reuses it.
Result<std::vector<uint8_t>> encode_jpeg_bgrx(const BgrxPixels& src, uint32_t width, uint32_t height,
                                              std::vector<uint8_t>& scratch);

}  // namespace quilm::computer_use

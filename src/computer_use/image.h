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

}  // namespace quilm::computer_use

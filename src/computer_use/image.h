// The screenshot pipeline after capture: resampling, JPEG encoding and Base64.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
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

// How a ScreenshotEncoder shares out its work; the defaults are the program's.
struct EncoderSettings {
  // Threads that resize, the caller's included: 0 takes two when the process may run on two CPUs
  // or more, else one.
  unsigned threads = 0;
  // Rows of the resized picture per piece of work; 0 takes the default.
  uint32_t band_rows = 0;
};

// Turns captures into the JPEG that resize_triangle (when the size differs) and encode_jpeg give
// for their RGB, byte for byte. A shrink is computed in bands of rows by the caller and a helper
// thread while the caller encodes the rows that are done, top to bottom. What the work needs is
// kept from one capture to the next: the filter's tables for the last pair of sizes, the resized
// rows, the JPEG's buffer and the helper. One caller at a time.
class ScreenshotEncoder {
 public:
  explicit ScreenshotEncoder(EncoderSettings settings = {});
  ~ScreenshotEncoder();
  ScreenshotEncoder(const ScreenshotEncoder&) = delete;
  ScreenshotEncoder& operator=(const ScreenshotEncoder&) = delete;

  // The JPEG of these pixels at width x height; valid until the next call.
  Result<std::span<const uint8_t>> encode(const BgrxPixels& src, uint32_t width, uint32_t height);
  // The RGB rows the last call encoded when it resized.
  std::span<const uint8_t> resized() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quilm::computer_use

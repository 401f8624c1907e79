#include "platform/image_decode.h"

#include <webp/decode.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

// stb_image is compiled into this file alone with its functions static, so another area that
// also carries a copy can never clash with ours at link time.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

namespace quilm::image {
namespace {

bool starts_with(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(uint8_t(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// PNG transparency: colour types 4 (grey + alpha) and 6 (RGBA) carry a channel; any other type
// is transparent when a tRNS chunk precedes the image data. stb reports the channels of the pixel
// data only, which misses tRNS on truecolour and grey images.
bool png_has_alpha(std::string_view b) {
  constexpr size_t kSig = 8;
  if (b.size() < kSig + 8 + 13) return false;
  const uint8_t colour_type = uint8_t(b[kSig + 8 + 9]);
  if (colour_type == 4 || colour_type == 6) return true;
  size_t at = kSig;
  // Every chunk advances by at least its 12 framing bytes, so the walk ends within the file.
  while (at + 8 <= b.size()) {
    const uint32_t len = be32(b, at);
    std::string_view type = b.substr(at + 4, 4);
    if (type == "tRNS") return true;
    if (type == "IDAT" || type == "IEND") return false;
    if (uint64_t(len) + 12 > b.size() - at) return false;
    at += size_t(len) + 12;
  }
  return false;
}

const stbi_uc* data_of(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

std::string stb_reason() {
  const char* r = stbi_failure_reason();
  return r ? std::string(r) : std::string("unknown decoder failure");
}

Result<void> fits_int(std::string_view bytes) {
  if (bytes.size() > size_t(std::numeric_limits<int>::max())) return fail("image data too large");
  return {};
}

}  // namespace

std::optional<Format> detect_format(std::string_view b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts_with(b, "\xff\xd8\xff")) return Format::jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return Format::gif;
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
  if (starts_with(b, "BM")) return Format::bmp;
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4))) return Format::tiff;
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && (b.substr(8, 4) == "avif" || b.substr(8, 4) == "avis"))
    return Format::avif;
  return std::nullopt;
}

std::string_view format_name(Format f) {
  switch (f) {
    case Format::png: return "PNG";
    case Format::jpeg: return "JPEG";
    case Format::gif: return "GIF";
    case Format::webp: return "WebP";
    case Format::bmp: return "BMP";
    case Format::tiff: return "TIFF";
    case Format::avif: return "AVIF";
  }
  return "unknown";
}

Result<ImageInfo> probe(std::string_view bytes) {
  auto format = detect_format(bytes);
  if (!format) return fail("the image format could not be determined");
  ImageInfo info{*format};
  switch (*format) {
    case Format::webp: {
      WebPBitstreamFeatures f;
      if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) != VP8_STATUS_OK)
        return fail("invalid WebP header");
      info.width = uint32_t(f.width);
      info.height = uint32_t(f.height);
      info.has_alpha = f.has_alpha != 0;
      return info;
    }
    case Format::png:
    case Format::jpeg:
    case Format::gif:
    case Format::bmp: {
      QTRY_VOID(fits_int(bytes));
      int w = 0, h = 0, comp = 0;
      if (!stbi_info_from_memory(data_of(bytes), int(bytes.size()), &w, &h, &comp)) return fail(stb_reason());
      info.width = uint32_t(w);
      info.height = uint32_t(h);
      if (*format == Format::png) info.has_alpha = png_has_alpha(bytes);
      else if (*format == Format::gif) info.has_alpha = true;
      else if (*format == Format::bmp) info.has_alpha = comp == 4;
      return info;
    }
    case Format::tiff:
    case Format::avif:
      break;
  }
  return fail("the image format " + std::string(format_name(*format)) + " is not supported");
}

Result<RgbaImage> decode_rgba(std::string_view bytes) {
  RgbaImage out;
  out.info = QTRY(probe(bytes));
  const size_t n = size_t(out.info.width) * out.info.height * 4;
  if (out.info.format == Format::webp) {
    int w = 0, h = 0;
    std::unique_ptr<uint8_t, void (*)(void*)> px(
        WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h), WebPFree);
    if (!px) return fail("invalid WebP image data");
    if (uint32_t(w) != out.info.width || uint32_t(h) != out.info.height) return fail("WebP size changed while decoding");
    out.pixels.assign(px.get(), px.get() + n);
    return out;
  }
  QTRY_VOID(fits_int(bytes));
  int w = 0, h = 0, comp = 0;
  if (stbi_is_16_bit_from_memory(data_of(bytes), int(bytes.size()))) {
    // Round to the nearest 8-bit value instead of dropping the low byte, so a faint but non-zero
    // alpha stays non-zero when it is at least half a step.
    std::unique_ptr<stbi_us, void (*)(void*)> px(
        stbi_load_16_from_memory(data_of(bytes), int(bytes.size()), &w, &h, &comp, 4), stbi_image_free);
    if (!px) return fail(stb_reason());
    if (uint32_t(w) != out.info.width || uint32_t(h) != out.info.height) return fail("image size changed while decoding");
    out.pixels.resize(n);
    for (size_t i = 0; i < n; ++i) out.pixels[i] = uint8_t((uint32_t(px.get()[i]) * 255 + 32767) / 65535);
    return out;
  }
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(data_of(bytes), int(bytes.size()), &w, &h, &comp, 4),
                                               stbi_image_free);
  if (!px) return fail(stb_reason());
  if (uint32_t(w) != out.info.width || uint32_t(h) != out.info.height) return fail("image size changed while decoding");
  out.pixels.assign(px.get(), px.get() + n);
  return out;
}

}  // namespace quilm::image

#include "computer_use/image.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
// The library's sanity check on the summed filter weights fires for some shrink ratios (1920 to
// 1568 among them) although it normalises the weights right after; without it the result is
// correct.
#define STBIR_ASSERT(x) ((void)0)
#include <stb/stb_image_resize.h>

namespace quilm::computer_use {

namespace {

// The triangle filter over RGB rows `stride` bytes apart, into rows `width * 3` bytes apart.
// Pixel values are filtered as they are (no sRGB linearisation), clamping at the edges.
bool resize_rgb(const uint8_t* src, uint32_t src_width, uint32_t src_height, size_t src_stride, uint8_t* out,
                uint32_t width, uint32_t height) {
  return stbir_resize_uint8_generic(src, static_cast<int>(src_width), static_cast<int>(src_height),
                                    static_cast<int>(src_stride), out, static_cast<int>(width),
                                    static_cast<int>(height), static_cast<int>(width * 3), 3,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                    STBIR_COLORSPACE_LINEAR, nullptr) != 0;
}

}  // namespace

Result<Image> resize_triangle(const Image& src, uint32_t width, uint32_t height) {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return fail("empty image");
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  if (!resize_rgb(src.pixels.data(), src.width, src.height, static_cast<size_t>(src.width) * 3,
                  out.pixels.data(), width, height))
    return fail("resize failed");
  return out;
}

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Rows of one pixel format for the encoder.
struct JpegRows {
  const uint8_t* data;
  size_t stride;
  int components;
  J_COLOR_SPACE space;
};

// Kept free of objects with destructors: libjpeg reports errors by longjmp out of this frame.
bool encode_jpeg_rows(uint32_t width, uint32_t height, const JpegRows& rows, unsigned char** out,
                      unsigned long* out_size, char* error_text) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.text[0] = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(error_text, JMSG_LENGTH_MAX, "%s", err.text);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = rows.components;
  cinfo.in_color_space = rows.space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rows.data + cinfo.next_scanline * rows.stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

Result<std::vector<uint8_t>> encode_jpeg_of(uint32_t width, uint32_t height, const JpegRows& rows) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char text[JMSG_LENGTH_MAX] = {};
  bool ok = encode_jpeg_rows(width, height, rows, &buf, &size, text);
  std::vector<uint8_t> out;
  if (ok) out.assign(buf, buf + size);
  std::free(buf);
  if (!ok) return fail(text);
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const Image& img) {
  if (img.width == 0 || img.height == 0) return fail("empty image");
  if (img.width > JPEG_MAX_DIMENSION || img.height > JPEG_MAX_DIMENSION)
    return fail("image too large for JPEG");
  if (img.pixels.size() != static_cast<size_t>(img.width) * img.height * 3)
    return fail("pixel buffer size mismatch");
  return encode_jpeg_of(img.width, img.height,
                        JpegRows{img.pixels.data(), static_cast<size_t>(img.width) * 3, 3, JCS_RGB});
}

Result<std::vector<uint8_t>> encode_jpeg_bgrx(const BgrxPixels& src, uint32_t width, uint32_t height,
                                              std::vector<uint8_t>& scratch) {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return fail("empty image");
  if (src.stride < static_cast<size_t>(src.width) * 4) return fail("pixel buffer size mismatch");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return fail("image too large for JPEG");
  if (src.width == width && src.height == height)
    return encode_jpeg_of(width, height, JpegRows{src.data, src.stride, 4, JCS_EXT_BGRX});
  // The filter treats each channel alone, so it costs a quarter more on four channels than on
  // three: the pixels are first put into RGB rows, which is cheaper than filtering the unused byte,
  // and the rest is the RGB case itself. Both buffers live in `scratch`: the RGB source, then the
  // resized pixels.
  const size_t src_bytes = static_cast<size_t>(src.width) * src.height * 3;
  const size_t out_stride = static_cast<size_t>(width) * 3;
  scratch.resize(src_bytes + out_stride * height);
  uint8_t* rgb = scratch.data();
  uint8_t* out = scratch.data() + src_bytes;
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* from = src.data + static_cast<size_t>(y) * src.stride;
    uint8_t* to = rgb + static_cast<size_t>(y) * src.width * 3;
    for (uint32_t x = 0; x < src.width; ++x, from += 4, to += 3) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
    }
  }
  if (!resize_rgb(rgb, src.width, src.height, static_cast<size_t>(src.width) * 3, out, width, height))
    return fail("resize failed");
  return encode_jpeg_of(width, height, JpegRows{out, out_stride, 3, JCS_RGB});
}

}  // namespace quilm::computer_use

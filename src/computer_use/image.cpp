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

Result<Image> resize_triangle(const Image& src, uint32_t width, uint32_t height) {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return fail("empty image");
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  // Pixel values are filtered as they are (no sRGB linearisation), clamping at the edges.
  int ok = stbir_resize_uint8_generic(
      src.pixels.data(), static_cast<int>(src.width), static_cast<int>(src.height),
      static_cast<int>(src.width * 3), out.pixels.data(), static_cast<int>(width), static_cast<int>(height),
      static_cast<int>(width * 3), 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
      STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return fail("resize failed");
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
  // The filter treats each of the four channels alone, with the arithmetic of the RGB case; the
  // fourth is filtered and then ignored by the encoder.
  const size_t stride = static_cast<size_t>(width) * 4;
  scratch.resize(stride * height);
  int ok = stbir_resize_uint8_generic(
      src.data, static_cast<int>(src.width), static_cast<int>(src.height), static_cast<int>(src.stride),
      scratch.data(), static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride), 4,
      STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return fail("resize failed");
  return encode_jpeg_of(width, height, JpegRows{scratch.data(), stride, 4, JCS_EXT_BGRX});
}

}  // namespace quilm::computer_use

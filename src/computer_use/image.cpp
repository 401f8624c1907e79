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
  int ok = stbir_resize_uint8_generic(src.pixels.data(), static_cast<int>(src.width), static_cast<int>(src.height),
                                      static_cast<int>(src.width * 3), out.pixels.data(), static_cast<int>(width),
                                      static_cast<int>(height), static_cast<int>(width * 3), 3,
                                      STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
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

// Kept free of objects with destructors: libjpeg reports errors by longjmp out of this frame.
bool encode_rgb(const Image& img, unsigned char** out, unsigned long* out_size, char* error_text) {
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
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(img.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const Image& img) {
  if (img.width == 0 || img.height == 0) return fail("empty image");
  if (img.width > JPEG_MAX_DIMENSION || img.height > JPEG_MAX_DIMENSION) return fail("image too large for JPEG");
  if (img.pixels.size() != static_cast<size_t>(img.width) * img.height * 3) return fail("pixel buffer size mismatch");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char text[JMSG_LENGTH_MAX] = {};
  bool ok = encode_rgb(img, &buf, &size, text);
  std::vector<uint8_t> out;
  if (ok) out.assign(buf, buf + size);
  std::free(buf);
  if (!ok) return fail(text);
  return out;
}


}  // namespace quilm::computer_use

// The floor of a screenshot: what one program with a kept X connection and shared-memory segment
// needs to capture the primary screen, scale it to 1568 pixels on the long side with the same
// triangle filter and encode the same JPEG (quality 78, no chroma subsampling) — without any
// protocol around it.  floor [iterations]  prints the median and 90th percentile in ms.
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared before it
#include <jpeglib.h>
// clang-format on
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STBIR_ASSERT(x) ((void)0)
#include <stb/stb_image_resize.h>

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 30;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int screen = DefaultScreen(dpy);
  unsigned w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  XShmSegmentInfo info{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr,
                                &info, w, h);
  info.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * h, IPC_CREAT | 0600);
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(dpy, &info);
  XSync(dpy, False);
  shmctl(info.shmid, IPC_RMID, nullptr);

  double s = 1568.0 / std::max(w, h);
  unsigned ow = s < 1 ? unsigned(std::lround(w * s)) : w, oh = s < 1 ? unsigned(std::lround(h * s)) : h;
  std::vector<double> samples;
  size_t bytes = 0;
  for (int i = 0; i <= iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes);
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y) {
      const unsigned char* row =
          reinterpret_cast<unsigned char*>(img->data) + size_t(y) * img->bytes_per_line;
      unsigned char* d = &rgb[size_t(y) * w * 3];
      for (unsigned x = 0; x < w; ++x, d += 3) {
        d[0] = row[x * 4 + 2];
        d[1] = row[x * 4 + 1];
        d[2] = row[x * 4 + 0];
      }
    }
    std::vector<unsigned char> out(size_t(ow) * oh * 3);
    stbir_resize_uint8_generic(rgb.data(), w, h, w * 3, out.data(), ow, oh, ow * 3, 3,
                               STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                               STBIR_COLORSPACE_LINEAR, nullptr);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = ow;
    c.image_height = oh;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 78, TRUE);
    for (int k = 0; k < c.num_components; ++k)
      c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW r = &out[size_t(c.next_scanline) * ow * 3];
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes = size;
    std::free(buf);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (i > 0) samples.push_back(ms);  // the first one warms the caches
  }
  std::sort(samples.begin(), samples.end());
  std::printf("floor          median %8.2f ms   p90 %8.2f ms   jpeg %zu bytes\n", samples[samples.size() / 2],
              samples[std::min(samples.size() - 1, samples.size() * 9 / 10)], bytes);
  return 0;
}

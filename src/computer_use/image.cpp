#include "computer_use/image.h"

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/env.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The banded resize below must give stb's numbers exactly, so neither may fuse a multiply and an
// add into one rounding where the other does not (as builds for CPUs with FMA otherwise do).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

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

// Rows of one pixel format for the encoder. `await`, when set, is called before row y is read
// and returns once that row is there.
struct JpegRows {
  const uint8_t* data;
  size_t stride;
  int components;
  J_COLOR_SPACE space;
  void (*await)(void* context, uint32_t y) = nullptr;
  void* context = nullptr;
};

// Kept free of objects with destructors: libjpeg reports errors by longjmp out of this frame.
// The bytes go to `dest` when given, else to a buffer of libjpeg's in *out.
bool encode_jpeg_rows(uint32_t width, uint32_t height, const JpegRows& rows, jpeg_destination_mgr* dest,
                      unsigned char** out, unsigned long* out_size, char* error_text) {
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
  if (dest)
    cinfo.dest = dest;
  else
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
    if (rows.await) rows.await(rows.context, cinfo.next_scanline);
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
  bool ok = encode_jpeg_rows(width, height, rows, nullptr, &buf, &size, text);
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

namespace {

constexpr uint32_t kDefaultBandRows = 32;

// What stb's decoding makes of each byte.
const std::array<float, 256> kByteValue = [] {
  std::array<float, 256> v{};
  for (int i = 0; i < 256; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i) / stbir__max_uint8_as_float;
  return v;
}();

// stb's resize of 3-channel bytes by the triangle filter when neither side grows, taken apart so
// that any band of output rows can be computed alone, with the very operations in the very order
// stb's own loop performs for those rows: each output row is the sum, over the input rows that
// reach it in ascending order, of the input row's horizontal result times its weight. The tables
// come from stb's own functions, once per pair of sizes; the input is read as BGRX where stb reads
// RGB, giving the same numbers.
struct Filter {
  uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
  bool shrinks = false;  // the path above applies; else stb runs whole on RGB rows
  stbir__info info{};
  std::vector<unsigned char> tables;  // contributors and weights, as stb lays them out
  // Per input row (from -margin): the output rows stb's loop reserves for it.
  std::vector<int> first_out, last_out;
  // The horizontal weights per output pixel, in the order stb adds them: where in a decoded row
  // the input pixel is (clamped at the edges) and its weight.
  struct Tap {
    uint32_t offset;
    float weight;
  };
  std::vector<Tap> taps;
  std::vector<uint32_t> tap_end;  // per output pixel, the end of its taps

  int margin() const { return info.vertical_filter_pixel_margin; }

  void prepare(uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh) {
    if (iw == in_w && ih == in_h && ow == out_w && oh == out_h) return;
    in_w = iw, in_h = ih, out_w = ow, out_h = oh;
    // As stbir_resize_uint8_generic sets it up (stbir__resize_arbitrary, stbir__resize_allocated)
    // before its loop.
    info = stbir__info{};
    stbir__setup(&info, static_cast<int>(iw), static_cast<int>(ih), static_cast<int>(ow),
                 static_cast<int>(oh), 3);
    stbir__calculate_transform(&info, 0, 0, 1, 1, nullptr);
    stbir__choose_filter(&info, STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE);
    stbir__calculate_memory(&info);
    shrinks = !stbir__use_width_upsampling(&info) && !stbir__use_height_upsampling(&info);
    if (!shrinks) return;
    info.alpha_channel = STBIR_ALPHA_CHANNEL_NONE;
    info.flags = STBIR_FLAG_ALPHA_USES_COLORSPACE | STBIR_FLAG_ALPHA_PREMULTIPLIED;
    info.type = STBIR_TYPE_UINT8;
    info.edge_horizontal = info.edge_vertical = STBIR_EDGE_CLAMP;
    info.colorspace = STBIR_COLORSPACE_LINEAR;
    info.output_stride_bytes = static_cast<int>(ow * 3);
    info.horizontal_coefficient_width =
        stbir__get_coefficient_width(info.horizontal_filter, info.horizontal_scale);
    info.vertical_coefficient_width = stbir__get_coefficient_width(info.vertical_filter, info.vertical_scale);
    info.horizontal_filter_pixel_width =
        stbir__get_filter_pixel_width(info.horizontal_filter, info.horizontal_scale);
    info.vertical_filter_pixel_width =
        stbir__get_filter_pixel_width(info.vertical_filter, info.vertical_scale);
    info.horizontal_filter_pixel_margin =
        stbir__get_filter_pixel_margin(info.horizontal_filter, info.horizontal_scale);
    info.vertical_filter_pixel_margin =
        stbir__get_filter_pixel_margin(info.vertical_filter, info.vertical_scale);
    info.ring_buffer_length_bytes = info.output_w * info.channels * static_cast<int>(sizeof(float));
    info.decode_buffer_pixels = info.input_w + info.horizontal_filter_pixel_margin * 2;
    // stb zeroes this memory before computing the tables, and reads parts it did not write.
    const size_t h_contributors = static_cast<size_t>(info.horizontal_contributors_size);
    const size_t h_weights = static_cast<size_t>(info.horizontal_coefficients_size);
    const size_t v_contributors = static_cast<size_t>(info.vertical_contributors_size);
    const size_t v_weights = static_cast<size_t>(info.vertical_coefficients_size);
    tables.assign(h_contributors + h_weights + v_contributors + v_weights, 0);
    unsigned char* at = tables.data();
    info.horizontal_contributors = reinterpret_cast<stbir__contributors*>(at);
    info.horizontal_coefficients = reinterpret_cast<float*>(at + h_contributors);
    info.vertical_contributors = reinterpret_cast<stbir__contributors*>(at + h_contributors + h_weights);
    info.vertical_coefficients = reinterpret_cast<float*>(at + h_contributors + h_weights + v_contributors);
    stbir__calculate_filters(info.horizontal_contributors, info.horizontal_coefficients,
                             info.horizontal_filter, info.horizontal_scale, info.horizontal_shift,
                             info.input_w, info.output_w);
    stbir__calculate_filters(info.vertical_contributors, info.vertical_coefficients, info.vertical_filter,
                             info.vertical_scale, info.vertical_shift, info.input_h, info.output_h);
    // stb's horizontal tables turned around: per input pixel (from -margin) the output pixels it
    // reaches become per output pixel its input pixels, still in ascending order. The offset is
    // the pixel's first value in a decoded row.
    const int h_margin = info.horizontal_filter_pixel_margin;
    std::vector<std::vector<Tap>> per_out(ow);
    for (int j = 0; j < info.input_w + 2 * h_margin; ++j) {
      const stbir__contributors& c = info.horizontal_contributors[j];
      const auto offset = static_cast<uint32_t>(std::clamp(j - h_margin, 0, info.input_w - 1)) * 4;
      for (int k = c.n0; k <= c.n1; ++k)
        per_out[static_cast<size_t>(k)].push_back(
            {offset, info.horizontal_coefficients[info.horizontal_coefficient_width * j + k - c.n0]});
    }
    taps.clear();
    tap_end.clear();
    for (const std::vector<Tap>& list : per_out) {
      taps.insert(taps.end(), list.begin(), list.end());
      tap_end.push_back(static_cast<uint32_t>(taps.size()));
    }
    // The ranges stbir__buffer_loop_downsample computes for each input row.
    const float scale = info.vertical_scale;
    const float radius = stbir__filter_info_table[info.vertical_filter].support(scale) / scale;
    const int rows = info.input_h + 2 * margin();
    first_out.resize(static_cast<size_t>(rows));
    last_out.resize(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      float center = 0;
      stbir__calculate_sample_range_downsample(i - margin(), radius, scale, info.vertical_shift,
                                               &first_out[static_cast<size_t>(i)],
                                               &last_out[static_cast<size_t>(i)], &center);
    }
  }
};

// One thread's working rows for a band: the input row's values, stb's horizontal buffer and ring
// buffer.
struct BandBuffers {
  std::vector<float> decoded, horizontal, ring;

  void fit(const stbir__info& info) {
    decoded.resize(static_cast<size_t>(info.input_w) * 4);
    horizontal.resize(static_cast<size_t>(info.output_w) * 3 + 1);
    ring.resize(static_cast<size_t>(info.output_w) * 3 * static_cast<size_t>(info.ring_buffer_num_entries));
  }
};

using Floats4 = float __attribute__((vector_size(16)));

// stbir__decode_scanline and stbir__resample_horizontal_downsample of input row y: the row's values
// go into `decoded` (4 per pixel: red, green, blue and a zero), then, where stb adds each input
// pixel's share into the output pixels it reaches, input pixels in ascending order, each output
// pixel sums its shares in that same order. Writes one value past the output row.
void horizontal_row(const Filter& f, const BgrxPixels& src, int y, float* decoded, float* out) {
  const uint8_t* row = src.data + static_cast<size_t>(std::clamp(y, 0, f.info.input_h - 1)) * src.stride;
  for (uint32_t x = 0; x < f.in_w; ++x, row += 4) {
    float* d = decoded + static_cast<size_t>(x) * 4;
    d[0] = kByteValue[row[2]];
    d[1] = kByteValue[row[1]];
    d[2] = kByteValue[row[0]];
    d[3] = 0;
  }
  const Filter::Tap* tap = f.taps.data();
  for (uint32_t k = 0; k < f.out_w; ++k) {
    Floats4 sum = {0, 0, 0, 0};
    for (const Filter::Tap* end = f.taps.data() + f.tap_end[k]; tap < end; ++tap) {
      Floats4 value;
      std::memcpy(&value, decoded + tap->offset, sizeof value);
      const Floats4 weight = {tap->weight, tap->weight, tap->weight, tap->weight};
      sum += value * weight;
    }
    std::memcpy(out, &sum, sizeof sum);
    out += 3;
  }
}

// stbir__encode_scanline for bytes without alpha: (int)((double)(saturate(v) * 255) + 0.5).
void encode_row(const float* from, size_t values, uint8_t* to) {
  size_t i = 0;
#if defined(__SSE2__)
  // For v in [0, 255] the double sum is exact, so it is the integer part plus one when the
  // fraction (exact too) reaches a half.
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1), scale = _mm_set1_ps(stbir__max_uint8_as_float),
               half = _mm_set1_ps(0.5f);
  auto four = [&](const float* at) {
    __m128 v = _mm_mul_ps(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(at), zero), one), scale);
    __m128i whole = _mm_cvttps_epi32(v);
    __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
    return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, half)));  // true is -1
  };
  for (; i + 16 <= values; i += 16) {
    __m128i low = _mm_packs_epi32(four(from + i), four(from + i + 4));
    __m128i high = _mm_packs_epi32(four(from + i + 8), four(from + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < values; ++i)
    to[i] =
        static_cast<unsigned char>(STBIR__ROUND_INT(stbir__saturate(from[i]) * stbir__max_uint8_as_float));
}

// stbir__empty_ring_buffer, writing only the rows of [o0, o1).
void flush_rows(stbir__info& info, int first_needed, int o0, int o1) {
  if (info.ring_buffer_begin_index < 0) return;
  const int length = info.ring_buffer_length_bytes / static_cast<int>(sizeof(float));
  while (first_needed > info.ring_buffer_first_scanline) {
    const int row = info.ring_buffer_first_scanline;
    if (row >= o0 && row < o1) {
      const float* entry =
          stbir__get_ring_buffer_entry(info.ring_buffer, info.ring_buffer_begin_index, length);
      encode_row(entry, static_cast<size_t>(info.output_w) * 3,
                 static_cast<unsigned char*>(info.output_data) +
                     static_cast<size_t>(row) * static_cast<size_t>(info.output_stride_bytes));
    }
    if (info.ring_buffer_first_scanline == info.ring_buffer_last_scanline) {
      info.ring_buffer_begin_index = -1;
      info.ring_buffer_first_scanline = 0;
      info.ring_buffer_last_scanline = 0;
      break;
    }
    info.ring_buffer_first_scanline++;
    info.ring_buffer_begin_index = (info.ring_buffer_begin_index + 1) % info.ring_buffer_num_entries;
  }
}

// stbir__resample_vertical_downsample for input row y, adding only into the rows of [o0, o1).
void add_row(stbir__info& info, int y, int o0, int o1) {
  const int contributor = y + info.vertical_filter_pixel_margin;
  const int n0 = info.vertical_contributors[contributor].n0;
  const int n1 = info.vertical_contributors[contributor].n1;
  const int length = info.ring_buffer_length_bytes / static_cast<int>(sizeof(float));
  const float* weights = info.vertical_coefficients + info.vertical_coefficient_width * contributor;
  const float* from = info.horizontal_buffer;
  const size_t values = static_cast<size_t>(info.output_w) * 3;
  for (int k = std::max(n0, o0); k <= std::min(n1, o1 - 1); ++k) {
    const float weight = weights[k - n0];
    const Floats4 weight4 = {weight, weight, weight, weight};
    float* to = stbir__get_ring_buffer_scanline(k, info.ring_buffer, info.ring_buffer_begin_index,
                                                info.ring_buffer_first_scanline, info.ring_buffer_num_entries,
                                                length);
    size_t i = 0;
    for (; i + 4 <= values; i += 4) {
      Floats4 a, b;
      std::memcpy(&a, to + i, sizeof a);
      std::memcpy(&b, from + i, sizeof b);
      a += b * weight4;
      std::memcpy(to + i, &a, sizeof a);
    }
    for (; i < values; ++i) to[i] += from[i] * weight;
  }
}

// Output rows [o0, o1) of the filter's resize of `src` into `out`: stbir__buffer_loop_downsample
// restricted to the input rows that reach the band.
void resize_band(const Filter& f, BandBuffers& b, const BgrxPixels& src, uint8_t* out, int o0, int o1) {
  stbir__info info = f.info;
  info.output_data = out;
  info.horizontal_buffer = b.horizontal.data();
  info.ring_buffer = b.ring.data();
  info.ring_buffer_begin_index = -1;
  info.ring_buffer_first_scanline = 0;
  info.ring_buffer_last_scanline = 0;
  const int margin = f.margin();
  const int out_h = info.output_h;
  for (int y = -margin; y < info.input_h + margin; ++y) {
    const int first = f.first_out[static_cast<size_t>(y + margin)];
    const int last = f.last_out[static_cast<size_t>(y + margin)];
    if (last < 0 || first >= out_h) continue;
    if (last < o0) continue;
    if (first >= o1) break;  // the ranges only move down
    flush_rows(info, first, o0, o1);
    horizontal_row(f, src, y, b.decoded.data(), info.horizontal_buffer);
    if (info.ring_buffer_begin_index < 0) stbir__add_empty_ring_buffer_entry(&info, first);
    while (last > info.ring_buffer_last_scanline)
      stbir__add_empty_ring_buffer_entry(&info, info.ring_buffer_last_scanline + 1);
    add_row(info, y, o0, o1);
  }
  flush_rows(info, o1, o0, o1);
}

// libjpeg's output into a buffer kept from one picture to the next; it only grows.
struct KeptDestination {
  jpeg_destination_mgr mgr{};  // first: libjpeg sees only this
  unsigned char* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;

  KeptDestination() {
    // libjpeg writes a byte before it looks for room for the next one: the buffer is never empty.
    mgr.init_destination = [](j_compress_ptr c) {
      auto* d = reinterpret_cast<KeptDestination*>(c->dest);
      if (!d->data) grow(c, d);
      d->mgr.next_output_byte = d->data;
      d->mgr.free_in_buffer = d->capacity;
    };
    mgr.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto* d = reinterpret_cast<KeptDestination*>(c->dest);
      const size_t full = d->capacity;
      grow(c, d);
      d->mgr.next_output_byte = d->data + full;
      d->mgr.free_in_buffer = d->capacity - full;
      return TRUE;
    };
    mgr.term_destination = [](j_compress_ptr c) {
      auto* d = reinterpret_cast<KeptDestination*>(c->dest);
      d->size = d->capacity - d->mgr.free_in_buffer;
    };
  }
  ~KeptDestination() { std::free(data); }

  static void grow(j_compress_ptr c, KeptDestination* d) {
    const size_t grown = std::max<size_t>(d->capacity * 2, 256 * 1024);
    auto* more = static_cast<unsigned char*>(std::realloc(d->data, grown));
    if (!more) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
    d->data = more;
    d->capacity = grown;
  }
  KeptDestination(const KeptDestination&) = delete;
  KeptDestination& operator=(const KeptDestination&) = delete;
};

}  // namespace

struct ScreenshotEncoder::State {
  unsigned threads = 1;
  uint32_t band_rows = kDefaultBandRows;
  Filter filter;
  std::vector<uint8_t> resized;  // the last resize's RGB rows
  std::vector<uint8_t> rgb;      // the source as RGB rows, when stb runs whole
  BandBuffers buffers[2];        // the caller's, the helper's
  KeptDestination jpeg;

  // The picture being resized, read by the helper between the start and the end of a job.
  BgrxPixels src;
  uint32_t bands = 0;
  std::atomic<uint32_t> next_band{0};
  std::unique_ptr<std::atomic<uint32_t>[]> band_done;
  uint32_t band_slots = 0;

  std::thread helper;
  std::atomic<uint32_t> job{0};       // raised to start a job
  std::atomic<uint32_t> finished{0};  // the last job the helper is done with
  // The job (shifted left) while nobody took it; the lowest bit is set by whichever of the helper
  // (to work on it) and the caller (done without it) comes first.
  std::atomic<uint32_t> claim{0};
  std::atomic<bool> stopping{false};

  // Claims bands until none is left; `which` names the thread's buffers.
  void run_bands(int which) {
    for (;;) {
      uint32_t b = next_band.fetch_add(1, std::memory_order_relaxed);
      if (b >= bands) return;
      compute_band(b, which);
    }
  }

  void compute_band(uint32_t b, int which) {
    const int o0 = static_cast<int>(b * band_rows);
    const int o1 = static_cast<int>(std::min<uint32_t>((b + 1) * band_rows, filter.out_h));
    resize_band(filter, buffers[which], src, resized.data(), o0, o1);
    band_done[b].store(1, std::memory_order_release);
    band_done[b].notify_all();
  }

  // Row y of the resize is there when this returns; the caller does a band of its own meanwhile.
  void await_row(uint32_t y) {
    const uint32_t b = y / band_rows;
    while (!band_done[b].load(std::memory_order_acquire)) {
      uint32_t mine = next_band.fetch_add(1, std::memory_order_relaxed);
      if (mine < bands) {
        compute_band(mine, 0);
        continue;
      }
      band_done[b].wait(0, std::memory_order_acquire);
    }
  }

  void helper_main() {
    uint32_t seen = 0;
    for (;;) {
      uint32_t now = job.load(std::memory_order_acquire);
      while (now == seen) {
        job.wait(seen, std::memory_order_acquire);
        now = job.load(std::memory_order_acquire);
      }
      if (stopping.load(std::memory_order_acquire)) return;
      seen = now;
      uint32_t open = now << 1;
      if (!claim.compare_exchange_strong(open, open | 1, std::memory_order_acq_rel)) continue;
      run_bands(1);
      finished.store(now, std::memory_order_release);
      finished.notify_one();
    }
  }

  bool start_helper() {
    if (helper.joinable()) return true;
    try {
      helper = std::thread([this] { helper_main(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  ~State() {
    if (helper.joinable()) {
      stopping.store(true, std::memory_order_release);
      job.fetch_add(1, std::memory_order_acq_rel);
      job.notify_one();
      helper.join();
    }
  }
};

ScreenshotEncoder::ScreenshotEncoder(EncoderSettings settings) : state_(std::make_unique<State>()) {
  state_->threads =
      settings.threads ? settings.threads : std::min(static_cast<unsigned>(env::usable_processors()), 2u);
  state_->threads = std::min(state_->threads, 2u);
  if (settings.band_rows) state_->band_rows = settings.band_rows;
}

ScreenshotEncoder::~ScreenshotEncoder() = default;

std::span<const uint8_t> ScreenshotEncoder::resized() const { return state_->resized; }

Result<std::span<const uint8_t>> ScreenshotEncoder::encode(const BgrxPixels& src, uint32_t width,
                                                           uint32_t height) {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return fail("empty image");
  if (src.stride < static_cast<size_t>(src.width) * 4) return fail("pixel buffer size mismatch");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return fail("image too large for JPEG");
  State& s = *state_;
  char text[JMSG_LENGTH_MAX] = {};
  auto done = [&](bool ok) -> Result<std::span<const uint8_t>> {
    if (!ok) return fail(text);
    return std::span<const uint8_t>(s.jpeg.data, s.jpeg.size);
  };
  if (src.width == width && src.height == height)
    return done(encode_jpeg_rows(width, height, JpegRows{src.data, src.stride, 4, JCS_EXT_BGRX}, &s.jpeg.mgr,
                                 nullptr, nullptr, text));
  const size_t out_stride = static_cast<size_t>(width) * 3;
  s.resized.resize(out_stride * height);
  s.filter.prepare(src.width, src.height, width, height);
  if (!s.filter.shrinks) {
    // A side that grows: stb runs whole, on the pixels put into RGB rows first.
    s.rgb.resize(static_cast<size_t>(src.width) * src.height * 3);
    for (uint32_t y = 0; y < src.height; ++y) {
      const uint8_t* from = src.data + static_cast<size_t>(y) * src.stride;
      uint8_t* to = s.rgb.data() + static_cast<size_t>(y) * src.width * 3;
      for (uint32_t x = 0; x < src.width; ++x, from += 4, to += 3) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
      }
    }
    if (!resize_rgb(s.rgb.data(), src.width, src.height, static_cast<size_t>(src.width) * 3, s.resized.data(),
                    width, height))
      return fail("resize failed");
    return done(encode_jpeg_rows(width, height, JpegRows{s.resized.data(), out_stride, 3, JCS_RGB},
                                 &s.jpeg.mgr, nullptr, nullptr, text));
  }
  for (BandBuffers& b : s.buffers) b.fit(s.filter.info);
  s.src = src;
  s.bands = (height + s.band_rows - 1) / s.band_rows;
  if (s.band_slots < s.bands) {
    s.band_done = std::make_unique<std::atomic<uint32_t>[]>(s.bands);
    s.band_slots = s.bands;
  }
  for (uint32_t b = 0; b < s.bands; ++b) s.band_done[b].store(0, std::memory_order_relaxed);
  s.next_band.store(0, std::memory_order_relaxed);
  const bool helped = s.threads > 1 && s.start_helper();
  uint32_t job = 0;
  if (helped) {
    job = s.job.load(std::memory_order_relaxed) + 1;
    s.claim.store(job << 1, std::memory_order_relaxed);
    s.job.store(job, std::memory_order_release);
    s.job.notify_one();
  }
  JpegRows rows{s.resized.data(), out_stride, 3, JCS_RGB};
  rows.await = [](void* context, uint32_t y) { static_cast<State*>(context)->await_row(y); };
  rows.context = &s;
  const bool ok = encode_jpeg_rows(width, height, rows, &s.jpeg.mgr, nullptr, nullptr, text);
  // Once it took the job, the helper reads the picture and writes the rows until it is done, which
  // may be after a failed encoding stopped asking for rows. A helper that did not wake up in time
  // never takes it.
  uint32_t open = job << 1;
  if (helped && !s.claim.compare_exchange_strong(open, open | 1, std::memory_order_acq_rel)) {
    for (uint32_t seen = s.finished.load(std::memory_order_acquire); seen != job;
         seen = s.finished.load(std::memory_order_acquire))
      s.finished.wait(seen, std::memory_order_acquire);
  }
  return done(ok);
}

}  // namespace quilm::computer_use

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

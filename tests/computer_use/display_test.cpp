// Display choice, screenshot sizes, the pixel-to-desktop mapping, and what list_displays and
// screenshot answer, over injected display lists.
#include "computer_use/display.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "computer_use/image.h"
#include "core/ids.h"
#include "support.h"

namespace quilm::computer_use {
namespace {

using testing::FakeDesktop;

// The size comes first because most cases vary nothing else; the origin defaults to (0, 0) and the
// scale to 1. The display is flagged primary and has id 1.
DisplayInfo display(uint32_t w, uint32_t h, int32_t x = 0, int32_t y = 0, double scale = 1.0) {
  return DisplayInfo{1, "D", x, y, w, h, scale, true};
}

// Both sides shrink by 1568 / longer side, and a display within the cap keeps its size. For
// 2560x1600 the height is 1600 * 1568 / 2560 = 980. The short side is rounded, 1.568 to 2 for
// 100x100000, and is at least 1, so an empty display still gives a 1x1 image.
TEST(DisplayTest, ScreenshotSizeCapsTheLongerSide) {
  struct {
    uint32_t w, h, iw, ih;
  } cases[] = {
      {1920, 1080, 1568, 882}, {3840, 2160, 1568, 882}, {2560, 1440, 1568, 882},
      {2560, 1600, 1568, 980}, {1280, 800, 1280, 800},  {1568, 1000, 1568, 1000},
      {100, 100000, 2, 1568},  {1, 100000, 1, 1568},    {0, 0, 1, 1},
      {0, 900, 1, 900},
  };
  for (auto c : cases) {
    auto [iw, ih] = screenshot_size(display(c.w, c.h));
    EXPECT_EQ(iw, c.iw) << c.w << "x" << c.h;
    EXPECT_EQ(ih, c.ih) << c.w << "x" << c.h;
  }
}

// A pixel is multiplied by display size / screenshot size, divided by the scale, rounded and moved
// by the display's origin. In the first case 784 * 3840 / 1568 = 1920, and 1920 / 1.5 = 1280.
TEST(DisplayTest, MapsScreenshotPixelsToDesktopPoints) {
  struct {
    DisplayInfo d;
    double x, y;
    Point want;
  } cases[] = {
      {display(3840, 2160, 0, 0, 1.5), 784, 441, {1280, 720}},
      {display(3840, 2160, 0, 0, 1.0), 784, 441, {1920, 1080}},
      {display(1920, 1080, 1920, 0), 0, 0, {1920, 0}},
      {display(1920, 1080, 1920, 0), 1567, 881, {1920 + 1919, 1079}},
      {display(1920, 1080, 0, 0, 0.0), 784, 441, {960, 540}},  // no scale: 1.0
      {display(1920, 1080, 0, 0, -2.0), 784, 441, {960, 540}},
      {display(1920, 1080, 0, 0, std::nan("")), 784, 441, {960, 540}},
      {display(1280, 800, -1280, 0), 10.4, 10.5, {-1270, 11}},  // halves away from zero
      {display(1280, 800, 0, 0), -0.5, 0, {-1, 0}},
      {display(1280, 800, 0, 0), 1e12, std::nan(""), {2147483647, 0}},
      {display(1280, 800, 100, 0), 1e12, -1e12, {2147483647, -2147483648}},  // saturates before and after
      {display(0, 0), 50, 50, {0, 0}},
  };
  // The last pixel of the right-hand display, 1567, gives 1567 * 1920 / 1568 = 1918.8, rounded to
  // 1919, so it stays on that display. A coordinate that is not a number maps to 0, and a display
  // without size maps to its origin.
  for (auto& c : cases) {
    Point p = map_pixel(c.d, c.x, c.y);
    EXPECT_EQ(p, c.want) << c.x << "," << c.y << " on " << c.d.width << "x" << c.d.height;
  }
}

TEST(DisplayTest, FindsTheDisplayByIdPrimaryOrOrder) {
  FakeDesktop d;
  // The primary display is second in the list, so the next check tells the flag apart from mere
  // order.
  d.list = {{7, "A", 0, 0, 800, 600, 1.0, false}, {9, "B", 800, 0, 800, 600, 1.0, true}};
  EXPECT_EQ(find_display(d, std::nullopt)->id, 9u);
  EXPECT_EQ(find_display(d, 7)->id, 7u);
  EXPECT_EQ(find_display(d, 8).error(), "no display with id 8");
  d.list[1].primary = false;
  EXPECT_EQ(find_display(d, std::nullopt)->id, 7u);  // none flagged: the first one
  d.list.clear();
  EXPECT_EQ(find_display(d, std::nullopt).error(), "no display found");
  // The list is read before the id is looked up, so its failure is the one reported.
  d.displays_error = "cannot open X display \":9\"";
  EXPECT_EQ(find_display(d, 1).error(), "list monitors: cannot open X display \":9\"");
}

// The point is mapped and reported but the pointer is not moved: the only event is the cursor
// report.
TEST(DisplayTest, ToScreenPointTellsTheOverlayFirst) {
  FakeDesktop d;
  d.list = {{3, "L", 0, 0, 1920, 1080, 1.0, true}, {4, "R", 1920, 0, 1920, 1080, 1.0, false}};
  auto p = to_screen_point(d, 784, 441, 4);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Point{2880, 540}));
  EXPECT_EQ(d.events, std::vector<std::string>{"cursor 2880,540"});
  EXPECT_EQ(to_screen_point(d, 1, 1, 5).error(), "no display with id 5");
  // The count is still one: an unknown display fails before the overlay hears anything.
  EXPECT_EQ(d.events.size(), 1u);
}

TEST(DisplayTest, ListDisplaysPrettyPrintsTheList) {
  FakeDesktop d;
  // A negative origin, a fractional scale and a whole one are in the list to pin their printed
  // forms; a scale of 1 must come out as 1.0.
  d.list = {{237, "DP-1", -10, 0, 1920, 1080, 1.0, true},
            {238, "Unknown Monitor 238", 1910, 5, 800, 600, 1.5, false}};
  auto r = list_displays_tool(d);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["isError"], false);
  ASSERT_EQ((*r)["content"].size(), 1u);
  // The text is compared whole, so the two-space indent and the order of the members are part of
  // what is checked.
  EXPECT_EQ((*r)["content"][0]["text"],
            "[\n  {\n    \"id\": 237,\n    \"name\": \"DP-1\",\n    \"x\": -10,\n    \"y\": 0,\n    "
            "\"width\": 1920,\n"
            "    \"height\": 1080,\n    \"scale\": 1.0,\n    \"primary\": true\n  },\n  {\n    \"id\": 238,\n"
            "    \"name\": \"Unknown Monitor 238\",\n    \"x\": 1910,\n    \"y\": 5,\n    \"width\": 800,\n"
            "    \"height\": 600,\n    \"scale\": 1.5,\n    \"primary\": false\n  }\n]");
  d.list.clear();
  EXPECT_EQ((*list_displays_tool(d))["content"][0]["text"], "[]");
  // JSON has no form for a number that is not finite, and the library writes null in its place.
  d.list = {{1, "X", 0, 0, 10, 10, std::nan(""), true}};
  EXPECT_NE((*list_displays_tool(d))["content"][0]["text"].get<std::string>().find("\"scale\": null"),
            std::string::npos);
  // A failed listing comes back as an error with a code, not as a result with isError set.
  d.displays_error = "boom";
  EXPECT_EQ(list_displays_tool(d).error().message, "list monitors: boom");
  EXPECT_EQ(list_displays_tool(d).error().code, kInternalError);
}

// Decodes the JPEG header: size, components, sampling and the luminance table.
struct JpegInfo {
  unsigned width = 0, height = 0;
  int components = 0;
  int max_h_samp = 0, max_v_samp = 0;
  std::vector<unsigned> luma_table;
  // Starts as true so that the check for a baseline file fails if the header was never read into
  // the record.
  bool progressive = true;
};

JpegInfo inspect_jpeg(const std::string& data) {
  JpegInfo info;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The standard libjpeg error handler ends the process on a fatal error, so data that is not a
  // JPEG stops the test program instead of failing one check.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Reading the header is enough: sizes, sampling factors and the quantisation tables ahead of the
  // scan are then filled in, and no pixel is decoded.
  jpeg_read_header(&cinfo, TRUE);
  info.width = cinfo.image_width;
  info.height = cinfo.image_height;
  info.components = cinfo.num_components;
  for (int i = 0; i < cinfo.num_components; ++i) {
    // Keeps the largest factor over the components. A maximum of 1 in both directions means that
    // all of them are stored at full resolution.
    info.max_h_samp = std::max(info.max_h_samp, cinfo.comp_info[i].h_samp_factor);
    info.max_v_samp = std::max(info.max_v_samp, cinfo.comp_info[i].v_samp_factor);
  }
  info.progressive = cinfo.progressive_mode;
  if (cinfo.quant_tbl_ptrs[0]) {
    // libjpeg keeps quantval in natural row order, not in the zigzag order of the file, so the
    // first eight entries are the table's first row.
    for (int i = 0; i < DCTSIZE2; ++i) info.luma_table.push_back(cinfo.quant_tbl_ptrs[0]->quantval[i]);
  }
  // Frees what the decompressor allocated; the values returned were copied out before this.
  jpeg_destroy_decompress(&cinfo);
  return info;
}

TEST(DisplayTest, ScreenshotIsAScaledBaselineJpegAtQuality78) {
  FakeDesktop d;
  d.list = {{5, "Wide", 0, 0, 1920, 1080, 1.0, true}};
  // Parameters without a display id choose the primary display.
  auto r = screenshot_tool(d, ScreenshotParams{});
  ASSERT_TRUE(r);
  const Json& content = (*r)["content"];
  // The image comes first and its caption second.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["type"], "image");
  EXPECT_EQ(content[0]["mimeType"], "image/jpeg");
  EXPECT_EQ(content[1], Json::parse(R"({"type":"text",
      "text":"Screenshot of display 'Wide' (1568×882 px image; 1920×1080 physical px, scale 1)."})"));
  auto jpeg = ids::base64_decode(content[0]["data"].get<std::string>());
  ASSERT_TRUE(jpeg);
  JpegInfo info = inspect_jpeg(*jpeg);
  EXPECT_EQ(info.width, 1568u);
  EXPECT_EQ(info.height, 882u);
  EXPECT_EQ(info.components, 3);
  EXPECT_EQ(info.max_h_samp, 1);  // no chroma subsampling
  EXPECT_EQ(info.max_v_samp, 1);
  EXPECT_FALSE(info.progressive);
  // The first row of the standard luminance table scaled by 44 %.
  ASSERT_EQ(info.luma_table.size(), 64u);
  const unsigned standard_first_row[] = {16, 11, 10, 16, 24, 40, 51, 61};
  // libjpeg turns a quality of 50 or more into 200 - 2 * quality percent, so 78 gives 44. The
  // first entry is (16 * 44 + 50) / 100 = 7 in whole numbers, where the 50 rounds to nearest.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(info.luma_table[i], (standard_first_row[i] * 44 + 50) / 100) << i;

  // The scale goes into the caption but does not change the image: 1280x800 is within the cap and
  // is sent at full size.
  d.list[0].scale = 1.25;
  d.list[0].width = 1280;
  d.list[0].height = 800;
  auto small = screenshot_tool(d, ScreenshotParams{5});
  EXPECT_EQ((*small)["content"][1]["text"],
            "Screenshot of display 'Wide' (1280×800 px image; 1280×800 physical px, scale 1.25).");
  EXPECT_EQ(screenshot_tool(d, ScreenshotParams{6}).error().message, "no display with id 6");
  d.capture_error = "X error BadMatch";
  EXPECT_EQ(screenshot_tool(d, ScreenshotParams{}).error().message, "capture display: X error BadMatch");
}

// The screenshot path that reads the server's BGRX pixels in place must give exactly the JPEG that
// the copy to RGB, the resize and the encoder give; noise, gradients and padded rows among them.
// A shrink is computed in bands of rows, by one thread or two: every way of cutting it (bands of
// one row, heights that are no multiple of the band, one band for all) gives the same rows.
TEST(DisplayTest, BgrxPipelineGivesTheSameJpegBytesAsTheRgbOne) {
  struct Case {
    const char* name;
    uint32_t w, h, out_w, out_h;
    size_t pad;   // bytes after each source row
    int pattern;  // 0 noise, 1 gradients and hard edges
  } cases[] = {
      {"noise, shrink", 1920, 1080, 1568, 882, 0, 0},
      {"gradients, shrink, padded rows", 1000, 700, 640, 448, 12, 1},
      {"noise, same size", 321, 123, 321, 123, 4, 0},
      {"gradients, odd sizes", 97, 1601, 95, 1568, 0, 1},
      {"noise, strong shrink", 2560, 1440, 1568, 882, 0, 0},
      {"gradients, one row", 3000, 1, 1568, 1, 0, 1},
      {"noise, one column", 1, 1700, 1, 1568, 8, 0},
      {"noise, shrink to one pixel", 50, 40, 1, 1, 0, 0},
  };
  // The first number is the thread count and the second the rows in a band. 100000 is taller than
  // every case, so it makes a single band, while 7 and 13 leave a shorter last band for many
  // heights.
  struct Split {
    unsigned threads;
    uint32_t band_rows;
  } splits[] = {{1, 0}, {2, 0}, {2, 1}, {2, 7}, {1, 13}, {2, 100000}};
  // A fixed seed makes each run use the same noise. The top byte is taken because the low bits of
  // such a generator repeat after short periods.
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
  };
  // One encoder per split serves every case in turn, so a change of size must not reuse the
  // tables of the last one.
  std::vector<std::unique_ptr<ScreenshotEncoder>> encoders;
  for (const Split& split : splits)
    encoders.push_back(std::make_unique<ScreenshotEncoder>(EncoderSettings{split.threads, split.band_rows}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are found by stride, not by width * 4, since some cases put padding after each row.
    const size_t stride = size_t(c.w) * 4 + c.pad;
    // Padding is filled with a nonzero byte, so reading it as pixels would change the JPEG.
    std::vector<uint8_t> bgrx(stride * c.h, 0xee);
    Image rgb;
    rgb.width = c.w;
    rgb.height = c.h;
    rgb.pixels.resize(size_t(c.w) * c.h * 3);
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        uint8_t r, g, b;
        if (c.pattern == 0) {
          r = rnd(), g = rnd(), b = rnd();
        } else {
          r = static_cast<uint8_t>(x * 255 / c.w);
          g = static_cast<uint8_t>(y * 255 / c.h);
          // Tiles of 37 by 23 pixels flip between 250 and 5, giving hard edges that do not line up
          // with the 8x8 blocks of a JPEG.
          b = (x / 37 + y / 23) % 2 ? 250 : 5;
        }
        uint8_t* q = &bgrx[y * stride + size_t(x) * 4];
        q[0] = b, q[1] = g, q[2] = r, q[3] = rnd();  // the unused byte is not always zero
        uint8_t* p = &rgb.pixels[(size_t(y) * c.w + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
      }
    const bool same_size = c.out_w == c.w && c.out_h == c.h;
    // The expected bytes come from the plain path over the same picture; at equal sizes that path
    // has no resize either.
    Image resized = rgb;
    if (!same_size) {
      auto r = resize_triangle(rgb, c.out_w, c.out_h);
      ASSERT_TRUE(r) << r.error();
      resized = std::move(*r);
    }
    auto expected = encode_jpeg(resized);
    ASSERT_TRUE(expected) << expected.error();
    for (size_t i = 0; i < std::size(splits); ++i) {
      SCOPED_TRACE(::testing::Message() << splits[i].threads << " threads, bands of " << splits[i].band_rows);
      ScreenshotEncoder& encoder = *encoders[i];
      // A second capture reuses the kept buffers and gives the same bytes again.
      for (int round = 0; round < 2; ++round) {
        auto got = encoder.encode(BgrxPixels{c.w, c.h, stride, bgrx.data()}, c.out_w, c.out_h);
        ASSERT_TRUE(got) << got.error();
        // With both end iterators given, a difference in length fails as well as a difference in
        // bytes.
        EXPECT_TRUE(std::equal(got->begin(), got->end(), expected->begin(), expected->end()))
            << "sizes " << got->size() << " and " << expected->size();
        if (!same_size) {
          // Comparing the rows before encoding tells a resize fault from an encoder fault.
          std::span<const uint8_t> rows = encoder.resized();
          EXPECT_TRUE(std::equal(rows.begin(), rows.end(), resized.pixels.begin(), resized.pixels.end()));
        }
      }
    }
  }
  ScreenshotEncoder encoder;
  const uint8_t px[8] = {};
  // Two pixels need 8 bytes a row, so a stride of 4 is refused before any row is read.
  EXPECT_EQ(encoder.encode(BgrxPixels{2, 1, 4, px}, 1, 1).error(), "pixel buffer size mismatch");
  EXPECT_EQ(encoder.encode(BgrxPixels{0, 1, 8, px}, 1, 1).error(), "empty image");
}

TEST(DisplayTest, ResizeKeepsFlatColoursAndEdges) {
  Image src;
  src.width = 1920;
  src.height = 1080;
  src.pixels.resize(1920 * 1080 * 3);
  // Left half red, right half blue.
  for (uint32_t y = 0; y < src.height; ++y) {
    for (uint32_t x = 0; x < src.width; ++x) {
      uint8_t* p = &src.pixels[(y * src.width + x) * 3];
      // The edge between the colours lies at 960 in the source, which becomes 960 * 1568 / 1920 =
      // 784.
      p[0] = x < 960 ? 255 : 0;
      p[1] = 0;
      p[2] = x < 960 ? 0 : 255;
    }
  }
  auto out = resize_triangle(src, 1568, 882);
  ASSERT_TRUE(out);
  // Gives the three bytes of one pixel inside out, so out must outlive its use.
  auto at = [&](uint32_t x, uint32_t y) { return &out->pixels[(y * out->width + x) * 3]; };
  EXPECT_EQ(at(10, 10)[0], 255);
  EXPECT_EQ(at(10, 10)[2], 0);
  EXPECT_EQ(at(1500, 800)[0], 0);
  EXPECT_EQ(at(1500, 800)[2], 255);
  EXPECT_EQ(at(0, 881)[0], 255);  // edges clamp rather than fade
  // The boundary lands at 784 in the small image: a blend there, pure colours two pixels away.
  EXPECT_GT(at(782, 400)[0], 240);
  // The limits are loose because the filter may spread the edge a little; they only demand that
  // the blend stays narrow.
  EXPECT_LT(at(786, 400)[0], 15);
}

}  // namespace
}  // namespace quilm::computer_use

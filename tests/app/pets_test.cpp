/*
 * Covers pet packages from single rules to the whole life of an import, with sheets drawn and
 * encoded in memory. Canvas gives the pixels, the encoders turn them into PNG, JPEG or WebP, and
 * PetsTest::package writes them with a manifest into a folder outside the application home. The
 * early tests look at ids, frame counts, file types and alpha on their own; the later ones pass
 * whole folders to load_package, validate_package and the import, list, get and remove calls. Each
 * fixture test has its own home, so a pet imported in one is unknown to the next.
 */
#include "app/pets/pets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/record.h"
#include "platform/image_decode.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/temp_dir.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace quilm::pets {
namespace {
namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// ---- fixtures: sheets drawn and encoded in memory --------------------------------------------

struct Canvas {
  uint32_t width = kSheetWidth;
  uint32_t height = kSheetHeight;
  int channels = 4;
  // Rows from the top, channels interleaved, all zero at the start: transparent black with four
  // channels, opaque black with three.
  std::vector<uint8_t> px;

  // The product begins with size_t, so it is worked out in that width. A full sheet with four
  // channels takes 1536 × 2288 × 4 = 14,057,472 bytes.
  Canvas(uint32_t w = kSheetWidth, uint32_t h = kSheetHeight, int ch = 4)
      : width(w), height(h), channels(ch), px(size_t(w) * h * ch, 0) {}
  // One pixel somewhere inside the cell (row, col), both counted from 0: red, fully opaque.
  Canvas& dot(uint32_t row, uint32_t col, uint8_t alpha = 255, uint32_t dx = 17, uint32_t dy = 23) {
    // Goes from cell to pixel to byte. With cells of 192 × 208, dot(0, 2) is row 23 and column 2 ×
    // 192 + 17 = 401, so pixel 23 × 1536 + 401 = 35,729, times the number of channels. The offsets
    // dx and dy must stay below the cell size, or the dot lands in a neighbour.
    size_t at = (size_t(row * kCellHeight + dy) * width + col * kCellWidth + dx) * channels;
    px[at] = 255;
    // With three channels there is no place for alpha, and the argument has no effect.
    if (channels == 4) px[at + 3] = alpha;
    return *this;
  }
};

// The encoder may hand over its output in several pieces, so each call appends to the string
// behind ctx.
void append_to_string(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
}

std::string png(const Canvas& c) {
  stbi_write_png_compression_level = 1;  // fixtures only need to be valid, not small
  std::string out;
  stbi_write_png_to_func(append_to_string, &out, int(c.width), int(c.height), c.channels, c.px.data(),
                         int(c.width) * c.channels);
  return out;
}

std::string jpeg(const Canvas& c) {
  std::string out;
  // A quality of 50 may blur the dot, which does no harm: the tests ask JPEG sheets about size and
  // alpha, not about frames.
  stbi_write_jpg_to_func(append_to_string, &out, int(c.width), int(c.height), c.channels, c.px.data(), 50);
  return out;
}

std::string webp(const Canvas& c) {
  uint8_t* data = nullptr;
  // Four channels are coded without loss, so alpha values survive; three channels take the lossy
  // way and give a file without alpha.
  size_t n = c.channels == 4
                 ? WebPEncodeLosslessRGBA(c.px.data(), int(c.width), int(c.height), int(c.width) * 4, &data)
                 : WebPEncodeRGB(c.px.data(), int(c.width), int(c.height), int(c.width) * 3, 10, &data);
  // The bytes are copied before the buffer is released. libwebp allocated it, so it goes back
  // through WebPFree and not through delete or free.
  std::string out(reinterpret_cast<const char*>(data), n);
  WebPFree(data);
  return out;
}

// The CRC-32 that PNG uses, worked out bit by bit. 0u - (crc & 1u) is all ones when the lowest bit
// is set and 0 otherwise, so the constant is mixed in without a branch.
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// An RGB PNG (no alpha channel) with a tRNS chunk that makes black transparent.
std::string png_rgb_with_trns(const Canvas& rgb) {
  std::string p = png(rgb);
  std::string body = "tRNS" + std::string(6, '\0');  // the key colour 0,0,0 as three 16-bit samples
  // PNG stores its numbers with the highest byte first: 6 becomes 00 00 00 06.
  auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // The length counts the 6 data bytes alone, while the checksum covers the type and the data but
  // not the length.
  std::string chunk = be(6) + body + be(crc32(body));
  // The signature has 8 bytes and IHDR 25: 4 for the length, 4 for the type, 13 of data and 4 of
  // checksum. The chunk has to stand before the image data to take effect.
  p.insert(8 + 25, chunk);  // after the signature and the IHDR chunk
  return p;
}

const std::string& standard_png() {
  // Rows: 0 uses the third column only, 1 is empty, 2 uses the first and the eighth.
  static const std::string bytes = png(Canvas().dot(0, 2).dot(2, 0).dot(2, 7));
  return bytes;
}

// Makes the parent folders as needed and replaces an existing file. The ASSERT leaves just this
// helper, so a test goes on after a failed write, though it is marked as failed.
void write(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  ASSERT_TRUE(fs::write_file_atomic(p, bytes, fs::WriteOptions{.durable = false}));
}

// The texts are put in unescaped, so a backslash in sheet must already be doubled for JSON. Extra
// goes right before the closing brace and has to begin with its own comma.
std::string manifest(std::string_view id, std::string_view sheet, std::string_view extra = "") {
  return fmt::format(
      R"({{"id": "{}", "displayName": "Pip", "description": "a cat", "spriteVersionNumber": 2, "spritesheetPath": "{}"{}}})",
      id, sheet, extra);
}

class PetsTest : public quilm::testing::HomeTest {
 protected:
  // A package folder outside the application home.
  stdfs::path package(std::string_view name, std::string_view manifest_text,
                      std::string_view sheet_rel = "sheet.png", const std::string& sheet = standard_png()) {
    auto dir = src.path() / std::string(name);
    stdfs::create_directories(dir);
    write(dir / "pet.json", manifest_text);
    if (!sheet_rel.empty()) write(dir / std::string(sheet_rel), sheet);
    return dir;
  }
  TempDir src;
};

TEST(PetIds, Rule) {
  // Two characters are the least, and a hyphen may stand at the end but not at the start.
  for (const char* ok : {"ab", "a-1", "0cat", "z9", "a-"}) EXPECT_TRUE(is_valid_pet_id(ok)) << ok;
  const std::string max(64, 'a'), over(65, 'a');
  EXPECT_TRUE(is_valid_pet_id(max));
  // 65 characters are one too many. The last entry guards against a check that overlooks a line
  // break at the end.
  for (std::string bad : {std::string("a"), over, std::string("-ab"), std::string("Ab"), std::string("a_b"),
                          std::string("a b"), std::string(""), std::string("ab\n")})
    EXPECT_FALSE(is_valid_pet_id(bad)) << bad;
}

TEST(PetSheets, FrameCountsPerRow) {
  Canvas c;
  c.dot(0, 2).dot(2, 0).dot(2, 7).dot(10, 4, 1, 191, 207);  // alpha 1 in the very last pixel of its cell
  auto img = image::decode_rgba(png(c));
  ASSERT_TRUE(img) << img.error();
  // A row's count is its last used column plus one, and at least 1. A dot in column 2 gives 3
  // although columns 0 and 1 are empty, the empty row 1 gives 1, and columns 0 and 7 give 8. In
  // row 10 an alpha of 1 in column 4 is enough for 5.
  const std::array<uint32_t, kRows> want{3, 1, 8, 1, 1, 1, 1, 1, 1, 1, 5};
  EXPECT_EQ(count_frames(img->pixels), want);
}

TEST(PetSheets, MimeTypeFromTheExtensionAsWritten) {
  // Case matters, so s.PNG falls back to WebP, as does a path without an extension. A name that is
  // nothing but .png has none, and a dot in a folder name does not count.
  const std::pair<const char*, const char*> cases[] = {
      {"sheet.png", "image/png"},      {"a/b/s.jpg", "image/jpeg"}, {"s.jpeg", "image/jpeg"},
      {"s.gif", "image/gif"},          {"s.avif", "image/avif"},    {"s.webp", "image/webp"},
      {"s.PNG", "image/webp"},         {"sheet", "image/webp"},     {".png", "image/webp"},
      {"dir.png/sheet", "image/webp"},
  };
  for (auto [path, mime] : cases) EXPECT_EQ(sheet_mime_type(path), mime) << path;
}

// What the format and its chunks say decides, not the pixels: a PNG without an alpha channel still
// counts as having alpha once tRNS is present.
TEST(PetSheets, AlphaIsDecidedPerFormat) {
  Canvas rgb(kSheetWidth, kSheetHeight, 3);
  rgb.dot(0, 2);
  struct Case {
    const char* name;
    std::string bytes;
    bool has_alpha;
  };
  const Case cases[] = {
      {"rgba png", standard_png(), true},
      {"rgb png", png(rgb), false},
      {"rgb png with tRNS", png_rgb_with_trns(rgb), true},
      {"jpeg", jpeg(rgb), false},
      {"lossless webp with alpha", webp(Canvas().dot(0, 2)), true},
      {"lossy webp", webp(rgb), false},
  };
  for (const auto& c : cases) {
    auto info = image::probe(c.bytes);
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    EXPECT_EQ(info->width, kSheetWidth) << c.name;
    EXPECT_EQ(info->height, kSheetHeight) << c.name;
    EXPECT_EQ(info->has_alpha, c.has_alpha) << c.name;
  }
  // The key colour of tRNS becomes transparent, so only the red dot counts.
  auto img = image::decode_rgba(png_rgb_with_trns(rgb));
  ASSERT_TRUE(img) << img.error();
  // Column 2 holds the red dot, hence 3. If the black stayed opaque, the row would count all eight
  // columns, and row 1 would give 8 in place of 1.
  EXPECT_EQ(count_frames(img->pixels)[0], 3u);
  EXPECT_EQ(count_frames(img->pixels)[1], 1u);
}

// One table for the checks of load_package and validate_package: each package differs from a
// good one in one respect.
TEST_F(PetsTest, PackageChecks) {
  Canvas rgb(kSheetWidth, kSheetHeight, 3);
  // One row of pixels more than allowed, so a size check that merely asks for a minimum would let
  // it pass.
  const std::string tall = png(Canvas(kSheetWidth, kSheetHeight + 1));
  struct Case {
    const char* name;
    std::string manifest;
    std::string sheet_rel;
    std::string sheet;
    std::string error;  // empty: valid; "prefix*": the error starts with prefix
  };
  const std::string rel_err = "spritesheetPath must be a relative file path inside the package";
  // Backslashes are doubled because they pass through JSON: the "drive and backslash" path is read
  // as C:\sheet.png. Several refused paths sit beside a good sheet.png, so the error must come
  // from the path text and not from a missing file. In "folder" the sheet lies inside sprites,
  // which makes that path exist as a folder. "cut short" keeps the start of the PNG, so the size
  // and alpha checks pass and decoding fails.
  const Case cases[] = {
      {"plain", manifest("pip", "sheet.png"), "sheet.png", standard_png(), ""},
      {"dot prefix", manifest("pip", "./sheet.png"), "sheet.png", standard_png(), ""},
      {"sub folder", manifest("pip", "sprites/sheet.png"), "sprites/sheet.png", standard_png(), ""},
      {"extension does not matter", manifest("pip", "sheet.bin"), "sheet.bin", standard_png(), ""},
      {"webp", manifest("pip", "sheet.webp"), "sheet.webp", webp(Canvas().dot(0, 2)), ""},
      {"unknown keys", manifest("pip", "sheet.png", R"(, "author": {"name": "x"})"), "sheet.png",
       standard_png(), ""},
      {"parent", manifest("pip", "../sheet.png"), "sheet.png", standard_png(), rel_err},
      {"inner parent", manifest("pip", "a/../../sheet.png"), "sheet.png", standard_png(), rel_err},
      {"drive and backslash", manifest("pip", R"(C:\\sheet.png)"), "sheet.png", standard_png(), rel_err},
      {"drive relative", manifest("pip", "C:sheet.png"), "sheet.png", standard_png(), rel_err},
      {"backslash root", manifest("pip", R"(\\sheet.png)"), "sheet.png", standard_png(), rel_err},
      {"backslash parent", manifest("pip", R"(..\\sheet.png)"), "sheet.png", standard_png(), rel_err},
      {"absolute", manifest("pip", "/etc/passwd"), "sheet.png", standard_png(), rel_err},
      {"dot", manifest("pip", "."), "sheet.png", standard_png(), rel_err},
      {"empty", manifest("pip", ""), "sheet.png", standard_png(), rel_err},
      {"trailing slash", manifest("pip", "sprites/"), "sprites/sheet.png", standard_png(), rel_err},
      {"folder", manifest("pip", "sprites"), "sprites/sheet.png", standard_png(), "spritesheet *"},
      {"missing sheet", manifest("pip", "nope.png"), "sheet.png", standard_png(), "resolve spritesheet *"},
      {"bad id", manifest("Pip", "sheet.png"), "sheet.png", standard_png(), "invalid pet id: Pip"},
      {"blank name",
       R"({"id":"pip","displayName":"  ","spriteVersionNumber":2,"spritesheetPath":"sheet.png"})",
       "sheet.png", standard_png(), "pet displayName must not be empty"},
      {"version 1", R"({"id":"pip","displayName":"P","spriteVersionNumber":1,"spritesheetPath":"sheet.png"})",
       "sheet.png", standard_png(), "unsupported spriteVersionNumber 1; expected 2"},
      {"missing id", R"({"displayName":"P","spriteVersionNumber":2,"spritesheetPath":"sheet.png"})",
       "sheet.png", standard_png(), "parse *"},
      {"negative version",
       R"({"id":"pip","displayName":"P","spriteVersionNumber":-2,"spritesheetPath":"s.png"})", "sheet.png",
       standard_png(), "parse *"},
      {"not json", "{", "sheet.png", standard_png(), "parse *"},
      {"jpeg", manifest("pip", "sheet.jpg"), "sheet.jpg", jpeg(rgb),
       "v2 spritesheet must contain an alpha channel"},
      {"rgb png", manifest("pip", "sheet.png"), "sheet.png", png(rgb),
       "v2 spritesheet must contain an alpha channel"},
      {"too tall", manifest("pip", "sheet.png"), "sheet.png", tall,
       "v2 spritesheet must be 1536x2288, got 1536x2289"},
      {"not an image", manifest("pip", "sheet.png"), "sheet.png", "hello",
       "init spritesheet decoder: the image format could not be determined"},
      {"cut short", manifest("pip", "sheet.png"), "sheet.png", standard_png().substr(0, 4000),
       "decode spritesheet *"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a folder of its own, so no file left by an earlier one can make a later one
    // pass.
    auto dir = package(fmt::format("case{}", n++), c.manifest, c.sheet_rel, c.sheet);
    auto r = validate_package(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
      continue;
    }
    // Ends the whole test, as r.error() below has no meaning for a package that was accepted.
    ASSERT_FALSE(r) << c.name;
    // The star is cut off before comparing, so "parse *" asks for a text that starts with "parse
    // ". These errors go on with a path or a decoder's words.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(PetsTest, ErrorTextsNameTheFiles) {
  auto dir = package("folder", manifest("pip", "sprites"), "sprites/sheet.png");
  auto r = load_package(dir);
  ASSERT_FALSE(r);
  // The sheet is named by its resolved path, hence canonical(); the two manifest errors below use
  // the path as it was passed in.
  EXPECT_EQ(r.error(),
            fmt::format("spritesheet {} is not a file", (stdfs::canonical(dir) / "sprites").string()));

  auto missing = src.path() / "nothing-here";
  stdfs::create_directories(missing);
  r = load_package(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            fmt::format("stat {}: No such file or directory (os error 2)", (missing / "pet.json").string()));

  auto bad = package("bad", R"({"id": "pip"})");
  r = load_package(bad);
  ASSERT_FALSE(r);
  // Column 13 is the closing brace of {"id": "pip"}, where the object ends without the field.
  EXPECT_EQ(r.error(), fmt::format("parse {}: missing field `displayName` at line 1 column 13",
                                   (bad / "pet.json").string()));
}

TEST_F(PetsTest, LinkLeadingOutOfThePackageIsCaught) {
  write(src.path() / "outside.png", standard_png());
  auto dir = package("linked", manifest("pip", "sheet.png"), "");
  // The path in the manifest is a harmless sheet.png, so the text check lets it through; the
  // refusal has to come from where the link leads.
  stdfs::create_symlink(src.path() / "outside.png", dir / "sheet.png");
  auto r = load_package(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "spritesheetPath escapes the pet package");
  // A link that stays inside is fine.
  write(dir / "real" / "s.png", standard_png());
  // A relative link target counts from the folder of the link, so this one resolves to real/s.png
  // inside the package.
  stdfs::create_symlink("real/s.png", dir / "inner.png");
  write(dir / "pet.json", manifest("pip", "inner.png"));
  EXPECT_TRUE(load_package(dir));
}

TEST_F(PetsTest, SizeLimits) {
  // The manifest: exactly the limit is read, one byte more is refused.
  const std::string base = manifest("pip", "sheet.png");
  // Spaces after the closing brace are valid JSON, so the file grows to exactly kMaxManifestBytes
  // without changing its meaning.
  auto dir = package("limit", base + std::string(kMaxManifestBytes - base.size(), ' '));
  EXPECT_TRUE(load_package(dir));
  write(dir / "pet.json", base + std::string(kMaxManifestBytes - base.size() + 1, ' '));
  auto r = load_package(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("pet manifest {} exceeds 1048576 bytes", (dir / "pet.json").string()));

  // The sheet: a sparse file one byte over the limit is refused before it is read.
  auto big = package("big", manifest("pip", "sheet.png"), "");
  write(big / "sheet.png", "");
  // truncate lengthens the empty file without writing the 64 MiB. The content is no image, so an
  // error about the size shows that this check comes before the decoder.
  ASSERT_EQ(::truncate((big / "sheet.png").c_str(), off_t(kMaxSheetBytes + 1)), 0);
  auto v = validate_package(big);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), fmt::format("spritesheet {} exceeds 67108864 bytes",
                                   (stdfs::canonical(big) / "sheet.png").string()));
}

TEST_F(PetsTest, ImportListGetRemove) {
  EXPECT_TRUE(pet_list().empty());  // no pets folder at all yet

  // The extra key is unknown to the program. It has to survive in the copy, which a manifest
  // written anew from the parsed fields would not manage.
  auto dir = package("pip-src", manifest("pip", "sprites/sheet.png", R"(, "extra": 1)"), "sprites/sheet.png");
  auto s = pet_import(dir.string());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(
      json::write_compact(*s),
      R"({"id":"pip","displayName":"Pip","description":"a cat","spriteVersionNumber":2,"builtIn":false})");
  // The copy: the manifest byte for byte, the sheet at its relative path, nothing else.
  const auto dest = pets_dir() / "pip";
  EXPECT_EQ(*fs::read_file(dest / "pet.json"), *fs::read_file(dir / "pet.json"));
  EXPECT_EQ(*fs::read_file(dest / "sprites" / "sheet.png"), standard_png());
  // The three entries are pet.json, the folder sprites and the sheet in it.
  EXPECT_EQ(std::distance(stdfs::recursive_directory_iterator(dest), stdfs::recursive_directory_iterator()),
            3);

  // Importing it again, even through its manifest, never overwrites.
  auto again = pet_import((dir / "pet.json").string());
  // The refusal depends on the id in the manifest, not on the path: this time the file is given
  // and before it was the folder.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrDuplicateId);

  // A second pet through the path of its manifest, without a description.
  auto other =
      package("other-src",
              R"({"id":"ab","displayName":"A","spriteVersionNumber":2,"spritesheetPath":"s.PNG"})", "s.PNG");
  auto s2 = pet_import((other / "pet.json").string());
  ASSERT_TRUE(s2) << s2.error();
  EXPECT_EQ(s2->description, "");

  // A broken folder in the pets folder is left out; the list is sorted by id.
  write(pets_dir() / "zz" / "pet.json", "{");
  // "ab" comes first although it was imported second, so the order is that of the ids. The
  // unreadable folder costs its own entry and not the list.
  auto list = pet_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "ab");
  EXPECT_EQ(list[1].id, "pip");

  auto sheet = pet_get_package("pip");
  ASSERT_TRUE(sheet) << sheet.error();
  EXPECT_EQ(sheet->spritesheet_path, "sprites/sheet.png");
  EXPECT_EQ(sheet->spritesheet_data_url, "data:image/png;base64," + ids::base64_encode(standard_png()));
  // Eleven rows as in standard_png: 3, 1 and 8 for the first three and 1 for each empty row after
  // them.
  EXPECT_EQ(sheet->frame_counts, (std::vector<uint32_t>{3, 1, 8, 1, 1, 1, 1, 1, 1, 1, 1}));
  auto j = json::to_value(*sheet);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Checks the names and also their order in the JSON.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "displayName", "description", "spriteVersionNumber", "builtIn",
                                      "spritesheetPath", "spritesheetDataUrl", "frameCounts"}));
  auto upper = pet_get_package("ab");
  ASSERT_TRUE(upper) << upper.error();
  // The sheet is a PNG in content, but the type follows the extension as written, and .PNG is not
  // .png.
  EXPECT_TRUE(upper->spritesheet_data_url.starts_with("data:image/webp;base64,"));

  // A package broken after its import is refused with the check's sentence.
  write(pets_dir() / "ab" / "s.PNG", "garbage");
  auto broken = pet_get_package("ab");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "init spritesheet decoder: the image format could not be determined");

  ASSERT_TRUE(pet_remove("pip"));
  EXPECT_FALSE(stdfs::exists(dest));
  EXPECT_EQ(pet_remove("pip").error(), "pet not found: pip");
  EXPECT_EQ(pet_get_package("pip").error(), "pet not found: pip");
  // An id that looks like a path gets the same answer as an unknown one and leads to no folder
  // outside the pets folder.
  EXPECT_EQ(pet_remove("../x").error(), "pet not found: ../x");
}

TEST_F(PetsTest, ImportPathForms) {
  auto dir = package("forms", manifest("pip", "sheet.png"));
  // These copies exist and hold a valid manifest, so the refusals below are about the name: a file
  // has to be called exactly pet.json.
  write(dir / "Pet.json", manifest("pip", "sheet.png"));
  write(dir / "manifest.json", manifest("pip", "sheet.png"));
  EXPECT_EQ(pet_import((dir / "Pet.json").string()).error(), kErrSelectDirOrManifest);
  EXPECT_EQ(pet_import((dir / "manifest.json").string()).error(), kErrSelectDirOrManifest);
  EXPECT_EQ(pet_import((dir / "missing").string()).error(), kErrPathNotFound);
  // An empty path counts as not found and is not taken for the current folder.
  EXPECT_EQ(pet_import("").error(), kErrPathNotFound);
  // A failed check changes nothing on disk.
  auto bad = package("bad", manifest("pip", "../sheet.png"));
  EXPECT_FALSE(pet_import(bad.string()));
  // Not even the pets folder has been made, so the checks run before the first write. This holds
  // for the four refusals above as well.
  EXPECT_FALSE(stdfs::exists(pets_dir()));
}

}  // namespace
}  // namespace quilm::pets

/*
 * Writes small files into a temporary folder and checks what read_font_file makes of them: the
 * whole content in base64 when the first four bytes are an accepted signature, otherwise an error
 * key. The first test covers signatures, unreadable paths and a symbolic link; the second covers
 * the size limit from both sides.
 */
#include "settings/fonts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/ids.h"
#include "support/temp_dir.h"

namespace quilm::fonts {
namespace {
namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

TEST(FontFile, SignaturesAndErrors) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // Signatures with zero bytes need the explicit length, since a plain literal would end at the
  // first zero.
  const Case cases[] = {
      {"a.ttf", std::string("\x00\x01\x00\x00rest", 8), ""},
      {"b.ttf", std::string("\x00\x00\x01\x00", 4), ""},
      {"c.otf", "OTTO....", ""},
      {"d.ttc", "ttcf....", ""},
      {"e.ttf", "true", ""},
      {"f.woff", "wOFF....", ""},
      {"g.woff2", "wOF2....", ""},
      {"png.ttf", "\x89PNG\r\n\x1a\n", "font.err.unsupported"},
      {"short.ttf", "wOF", "font.err.unsupported"},
      {"empty.ttf", "", "font.err.unsupported"},
      {"case.woff", "woff....", "font.err.unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::write_file_atomic(dir / c.name, c.bytes));
    auto r = read_font_file((dir / c.name).string());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, ids::base64_encode(c.bytes));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(read_font_file(dir.path().string()).error(), "font.err.read_failed");
  EXPECT_EQ(read_font_file((dir / "missing.ttf").string()).error(), "font.err.read_failed");
  // A link is followed to the font it names.
  stdfs::create_symlink(dir / "d.ttc", dir / "link.ttc");
  EXPECT_TRUE(read_font_file((dir / "link.ttc").string()));
}

TEST(FontFile, SizeLimitIsInclusive) {
  TempDir dir;
  const auto path = dir / "big.woff2";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "wOF2", 4), 4);
    // Growing the file this way fills it with zeros up to exactly the limit, with no large buffer
    // to write.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxFontBytes)), 0);
    ::close(fd);
  }
  auto r = read_font_file(path.string());
  ASSERT_TRUE(r) << r.error();
  // Base64 turns each started group of three bytes into four characters, so 4 bytes would give (4
  // + 2) / 3 * 4 = 8.
  EXPECT_EQ(r->size(), (kMaxFontBytes + 2) / 3 * 4);
  // Six bytes make two whole groups, so the expected prefix carries no "=" padding, which four
  // bytes would add.
  EXPECT_TRUE(r->starts_with(ids::base64_encode(std::string_view("wOF2\0\0", 6))));
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxFontBytes + 1)), 0);
  EXPECT_EQ(read_font_file(path.string()).error(), "font.err.too_large");
}

}  // namespace
}  // namespace quilm::fonts

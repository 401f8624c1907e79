/*
 * Follows an image from the user to an engine. Pasted data and attachments become files in
 * pasted_images_dir(). References to such files, to workspace files or to data URLs are then
 * loaded as a media type plus Base64, and the last test puts them into the JSON of two message
 * forms. The limit of 8 MiB and the refusal of paths outside the allowed folders are tested both
 * for importing and for loading.
 */
#include "engine/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "engine/adapters/fixtures.h"
#include "settings/paths.h"

namespace quilm::engine::images {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using quilm::testing::write_file;

// "ws" plays the registered workspace and "outside" a folder whose files must be refused. home is
// declared first because both paths are built from it.
class ImagesTest : public ::testing::Test {
 protected:
  PrivateHome home;
  stdfs::path ws = home.root() / "ws";
  stdfs::path outside = home.root() / "outside";
  void SetUp() override {
    stdfs::create_directories(ws);
    stdfs::create_directories(outside);
  }
  std::vector<stdfs::path> roots() const { return {ws, pasted_images_dir()}; }
};

TEST_F(ImagesTest, SavePastedImage) {
  struct Case {
    std::string data, ext;
    std::optional<std::string> error;  // none: saved
  };
  // Eight bytes that are not a real image. They are saved as png and as jpeg alike, so the
  // extension decides, not the content.
  const std::string png = ids::base64_encode("\x89PNG....");
  // 8 MiB is 8,388,608 bytes, or 11,184,812 Base64 characters. 11,184,816 characters decode to
  // 8,388,612 bytes, four too many, which shows only after decoding; one more character already
  // fails on length. Blanks and line breaks inside the payload are dropped, but a dot before the
  // extension is not.
  const std::vector<Case> cases = {
      {png, "  PNG ", std::nullopt},
      {" " + png.substr(0, 4) + "\n" + png.substr(4), "jpeg", std::nullopt},
      {png, ".png", "unsupported image extension: .png"},
      {png, "bmp", "unsupported image extension: bmp"},
      {"", "png", "empty image payload"},
      {"  \n ", "gif", "empty image payload"},
      {"not base64!", "png", "invalid base64 payload"},
      {std::string(11184817, 'A'), "png", "pasted image exceeds 8MB"},
      // Passes the length check, but decodes to more than 8 MiB.
      {std::string(11184816, 'A'), "png", "pasted image exceeds 8MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + " / " + c.data.substr(0, 16));
    auto r = save_pasted_image(c.data, c.ext);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    stdfs::path saved(*r);
    EXPECT_EQ(saved.parent_path(), pasted_images_dir());
    EXPECT_TRUE(saved.filename().string().starts_with("paste-"));
    EXPECT_EQ(saved.extension(), "." + std::string(text::trim(text::ascii_lower(c.ext))));
    EXPECT_EQ(slurp(saved), "\x89PNG....");
  }
  // Exactly 8 MiB is accepted.
  EXPECT_TRUE(write_pasted_image(std::string(kMaxImageBytes, 'x'), "png"));
  // write_pasted_image takes raw bytes and checks the size itself, so the limit also holds without
  // the Base64 step.
  EXPECT_EQ(write_pasted_image(std::string(kMaxImageBytes + 1, 'x'), "png").error(),
            "pasted image exceeds 8MB");
}

// Nine paths go in and two files come out: a refused path is skipped and does not stop the others.
// The result lists only the saved files, in input order, so its positions do not match the input:
// b.JPG is ninth there and second here.
TEST_F(ImagesTest, ImportAttachmentsStaysInsideTheWorkspaces) {
  write_file(ws / "a.png", "A");
  write_file(ws / "sub" / "b.JPG", "B");
  write_file(ws / "c.bmp", "C");
  write_file(outside / "secret.png", "S");
  // A link inside the workspace that leads out of it, and a folder link to outside.
  stdfs::create_symlink(outside / "secret.png", ws / "escape.png");
  // "ws/out/secret.png" reads like a path inside the workspace, so comparing the path text is not
  // enough: links and ".." have to be resolved before the check.
  stdfs::create_directory_symlink(outside, ws / "out");
  write_file(ws / "big.png", std::string(kMaxImageBytes + 1, 'x'));

  ::testing::internal::CaptureStderr();
  auto saved = import_attachments(
      {(ws / "a.png").string(), (outside / "secret.png").string(), (ws / "escape.png").string(),
       (ws / "out" / "secret.png").string(), (ws / "c.bmp").string(), (ws / "big.png").string(),
       (ws / "missing.png").string(), (ws / "sub" / ".." / ".." / "outside" / "secret.png").string(),
       "  " + (ws / "sub" / "b.JPG").string() + " "},
      roots());
  // Taken right after the call, before a failing ASSERT could leave the test with the capture
  // still on.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(slurp(saved[0]), "A");
  EXPECT_EQ(slurp(saved[1]), "B");
  EXPECT_TRUE(saved[1].ends_with(".jpg"));
  EXPECT_NE(err.find("[images] import skipped (bad extension): " + (ws / "c.bmp").string()),
            std::string::npos);
  EXPECT_NE(err.find("[images] import skipped: " + (ws / "big.png").string() + " exceeds 8MB"),
            std::string::npos);
  EXPECT_NE(err.find("[images] import skipped: stat " + (ws / "missing.png").string()), std::string::npos);
  EXPECT_NE(err.find("path is outside the registered workspaces: " + (ws / "escape.png").string()),
            std::string::npos);
  // Nothing of the secret reached the pasted-images folder.
  for (const auto& e : stdfs::directory_iterator(pasted_images_dir())) EXPECT_NE(slurp(e.path()), "S");

  // No roots at all: nothing is copied.
  EXPECT_TRUE(import_attachments({(ws / "a.png").string()}, {}).empty());
}

TEST_F(ImagesTest, SweepEmptiesThePastedImagesFolder) {
  ASSERT_TRUE(write_pasted_image("x", "png"));
  ASSERT_TRUE(write_pasted_image("y", "gif"));
  sweep_temp_images();
  EXPECT_TRUE(stdfs::is_empty(pasted_images_dir()));
  stdfs::remove_all(pasted_images_dir());
  sweep_temp_images();  // a missing folder is fine
}

TEST_F(ImagesTest, LoadImageAttachment) {
  write_file(ws / "pic.webp", "WEBP");
  write_file(outside / "o.png", "O");
  stdfs::create_symlink(outside / "o.png", ws / "link.png");
  auto pasted = write_pasted_image("P", "jpeg");
  ASSERT_TRUE(pasted);
  const std::string b64 = ids::base64_encode("img");
  struct Case {
    std::string ref;
    std::optional<ImageAttachment> want;
    std::string error;
  };
  // A bare name is looked up in the workspace. A data URL without ";base64" still has its payload
  // taken as Base64, but gets image/png instead of the type it names.
  const std::vector<Case> cases = {
      {"file://" + (ws / "pic.webp").string(), ImageAttachment{"image/webp", ids::base64_encode("WEBP")}, ""},
      {"pic.webp", ImageAttachment{"image/webp", ids::base64_encode("WEBP")}, ""},
      {*pasted, ImageAttachment{"image/jpeg", ids::base64_encode("P")}, ""},
      {"data:image/gif;base64," + b64, ImageAttachment{"image/gif", b64}, ""},
      {"data:image/gif," + b64, ImageAttachment{"image/png", b64}, ""},
      {"   ", std::nullopt, "empty image reference"},
      {"data:image/png;base64", std::nullopt, "malformed data url"},
      {"data:image/png;base64, \n", std::nullopt, "empty data url payload"},
      {"data:image/png;base64,@@@@", std::nullopt, "invalid base64 payload"},
      {"data:x;base64," + std::string(kMaxDataUrlChars + 4, 'A'), std::nullopt, "image data url exceeds 8MB"},
      {"file://" + (outside / "o.png").string(), std::nullopt,
       "image is outside the workspace and pasted-images sandbox: " + (outside / "o.png").string()},
      {"link.png", std::nullopt,
       "image is outside the workspace and pasted-images sandbox: " + (ws / "link.png").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.substr(0, 60));
    auto r = load_image_attachment(c.ref, ws);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  write_file(ws / "huge.png", std::string(kMaxImageBytes + 1, 'x'));
  EXPECT_EQ(load_image_attachment("huge.png", ws).error(),
            "image " + (ws / "huge.png").string() + " exceeds 8MB");
  EXPECT_TRUE(load_image_attachment("gone.png", ws).error().starts_with("stat image "));
}

TEST_F(ImagesTest, EngineForms) {
  write_file(ws / "a.png", "A");
  auto user = user_message_with_images("look", {"a.png"}, ws.string());
  ASSERT_TRUE(user) << user.error();
  // "QQ==" is the Base64 form of the single byte "A" (0x41). This message puts the image before
  // the text, while acp_image_blocks puts the text first.
  EXPECT_EQ(*user,
            R"({"type":"user","message":{"role":"user","content":[{"type":"image","source":{"type":"base64",)"
            R"("media_type":"image/png","data":"QQ=="}},{"type":"text","text":"look"}]}})");
  // One reference that cannot be loaded fails the whole message, unlike import_attachments, which
  // skips it.
  EXPECT_FALSE(user_message_with_images("x", {(outside / "o.png").string()}, ws.string()));

  auto acp = acp_image_blocks("  ", {"a.png"}, ws);
  ASSERT_TRUE(acp);
  // There are two layers: the outer result tells whether loading worked, the inner optional
  // whether there was an image.
  ASSERT_TRUE(*acp);
  EXPECT_EQ(**acp, R"([{"type":"text","text":"Please analyze the attached image(s)."},)"
                   R"({"type":"image","mimeType":"image/png","data":"QQ=="}])");
  // Blank references are skipped, and with none left the result is a success without blocks. A
  // blank prompt with an image, as above, gets a default text instead.
  auto plain = acp_image_blocks("hi", {" ", ""}, ws);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  auto with_text = acp_image_blocks("hi", {"a.png"}, ws);
  ASSERT_TRUE(with_text && *with_text);
  EXPECT_TRUE(with_text->value().starts_with(R"([{"type":"text","text":"hi"},{"type":"image")"));
}

}  // namespace
}  // namespace quilm::engine::images

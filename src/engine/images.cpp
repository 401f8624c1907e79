#include "engine/images.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/launch/staging.h"
#include "settings/paths.h"

namespace quilm::engine::images {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kExtensions = {"png", "jpg", "jpeg", "gif", "webp"};

bool accepted_extension(std::string_view ext) {
  for (auto e : kExtensions)
    if (e == ext) return true;
  return false;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) out.push_back(c);
  return out;
}

std::string os_error(int err) { return fs::errno_text(err); }

}  // namespace

stdfs::path pasted_images_dir() { return paths::pasted_images_dir(); }

Result<std::string> write_pasted_image(std::string_view bytes, std::string_view extension) {
  if (bytes.empty()) return fail("empty image payload");
  if (bytes.size() > kMaxImageBytes) return fail("pasted image exceeds 8MB");
  const stdfs::path dir = pasted_images_dir();
  std::error_code ec;
  quilm::fs::create_dirs(dir, ec);
  if (ec) return fail(fmt::format("create pasted image dir: {}", ec.message()));
  const stdfs::path file = dir / fmt::format("paste-{}.{}", ids::uuid_v4(), extension);
  if (auto w = launch::write_private_file(file, bytes, 0600); !w)
    return fail(fmt::format("write pasted image: {}", w.error()));
  return file.string();
}

Result<std::string> save_pasted_image(std::string_view data_base64, std::string_view extension) {
  const std::string ext = text::ascii_lower(text::trim(extension));
  if (!accepted_extension(ext)) return fail(fmt::format("unsupported image extension: {}", ext));
  const std::string data = without_white_space(data_base64);
  if (data.size() > kMaxDataUrlChars) return fail("pasted image exceeds 8MB");
  auto bytes = ids::base64_decode(data);
  if (!bytes) return fail("invalid base64 payload");
  return write_pasted_image(*bytes, ext);
}

std::vector<std::string> import_attachments(const std::vector<std::string>& paths,
                                            const std::vector<stdfs::path>& allowed_roots) {
  std::vector<std::string> out;
  for (const auto& given : paths) {
    const std::string path(text::trim(given));
    std::string ext = stdfs::path(path).extension().string();
    if (!ext.empty()) ext = text::ascii_lower(std::string_view(ext).substr(1));
    if (!accepted_extension(ext)) {
      log::line("images", fmt::format("import skipped (bad extension): {}", path));
      continue;
    }
    auto import_one = [&]() -> Result<std::string> {
      // The real file, links resolved, must lie in a folder the user opened: a client may only
      // copy what it could already reach through the workspace.
      struct ::stat st {};
      if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("stat {}: {}", path, os_error(errno)));
      std::error_code ec;
      stdfs::path real = QTRY(files::guard_within(path, allowed_roots));
      const auto size = stdfs::file_size(real, ec);
      if (ec) return fail(fmt::format("stat {}: {}", path, ec.message()));
      if (size > kMaxImageBytes) return fail(fmt::format("{} exceeds 8MB", path));
      auto bytes = fs::read_file(real, kMaxImageBytes);
      if (!bytes) return fail(fmt::format("read {}: {}", path, bytes.error()));
      return write_pasted_image(*bytes, ext);
    };
    auto saved = import_one();
    if (!saved) {
      log::line("images", fmt::format("import skipped: {}", saved.error()));
      continue;
    }
    out.push_back(std::move(*saved));
  }
  return out;
}

void sweep_temp_images() {
  std::error_code ec;
  for (stdfs::directory_iterator it(pasted_images_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    if (it->is_regular_file(rm) || it->is_symlink(rm)) stdfs::remove(it->path(), rm);
  }
}

std::string mime_for_path(const stdfs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = text::ascii_lower(ext);
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  return "image/png";
}

Result<ImageAttachment> load_image_attachment(std::string_view reference, const stdfs::path& workspace) {
  const std::string_view ref = text::trim(reference);
  if (ref.empty()) return fail("empty image reference");
  if (ref.starts_with("data:")) {
    const auto comma = ref.find(',');
    if (comma == std::string_view::npos) return fail("malformed data url");
    std::string_view header = ref.substr(5, comma - 5);
    std::string payload = without_white_space(ref.substr(comma + 1));
    if (payload.empty()) return fail("empty data url payload");
    if (payload.size() > kMaxDataUrlChars) return fail("image data url exceeds 8MB");
    if (!ids::base64_decode(payload)) return fail("invalid base64 payload");
    std::string mime =
        header.ends_with(";base64") ? std::string(header.substr(0, header.size() - 7)) : "image/png";
    return ImageAttachment{.mime_type = std::move(mime), .data = std::move(payload)};
  }
  auto resolved = resolve_image_path(ref, workspace);
  if (!resolved) return fail("empty image reference");
  std::error_code ec;
  stdfs::path real = stdfs::weakly_canonical(*resolved, ec);
  if (ec) return fail(fmt::format("cannot resolve {}: {}", resolved->string(), ec.message()));
  bool inside = false;
  for (const stdfs::path& root : {workspace, pasted_images_dir()}) {
    std::error_code rec;
    stdfs::path real_root = stdfs::canonical(root, rec);
    if (!rec && fs::is_within(real_root, real)) inside = true;
  }
  if (!inside)
    return fail(
        fmt::format("image is outside the workspace and pasted-images sandbox: {}", resolved->string()));
  const std::string shown = resolved->string();
  const auto size = stdfs::file_size(real, ec);
  if (ec) return fail(fmt::format("stat image {}: {}", shown, ec.message()));
  if (size > kMaxImageBytes) return fail(fmt::format("image {} exceeds 8MB", shown));
  auto bytes = fs::read_file(real, kMaxImageBytes);
  if (!bytes) return fail(fmt::format("read image {}: {}", shown, bytes.error()));
  return ImageAttachment{.mime_type = mime_for_path(real), .data = ids::base64_encode(*bytes)};
}

Result<std::string> user_message_with_images(const std::string& prompt,
                                             const std::vector<std::string>& image_paths,
                                             const std::string& workspace_path) {
  Json content = Json::array();
  for (const auto& ref : image_paths) {
    ImageAttachment image = QTRY(load_image_attachment(ref, workspace_path));
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = std::move(image.mime_type);
    source["data"] = std::move(image.data);
    Json block = Json::object();
    block["type"] = "image";
    block["source"] = std::move(source);
    content.push_back(std::move(block));
  }
  if (!text::trim(prompt).empty()) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = prompt;
    content.push_back(std::move(block));
  }
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  return json::dump(line);
}

Result<std::optional<std::string>> acp_image_blocks(const std::string& prompt,
                                                    const std::vector<std::string>& image_paths,
                                                    const stdfs::path& workspace) {
  bool any = false;
  for (const auto& p : image_paths) any = any || !text::trim(p).empty();
  if (!any) return std::optional<std::string>();
  auto text_block = [](const std::string& t) {
    Json b = Json::object();
    b["type"] = "text";
    b["text"] = t;
    return b;
  };
  Json blocks = Json::array();
  if (!text::trim(prompt).empty()) blocks.push_back(text_block(prompt));
  for (const auto& ref : image_paths) {
    if (text::trim(ref).empty()) continue;
    ImageAttachment image = QTRY(load_image_attachment(ref, workspace));
    Json b = Json::object();
    b["type"] = "image";
    b["mimeType"] = std::move(image.mime_type);
    b["data"] = std::move(image.data);
    blocks.push_back(std::move(b));
  }
  bool has_text = false;
  for (const auto& b : blocks) has_text = has_text || b["type"] == "text";
  if (!has_text) blocks.insert(blocks.begin(), text_block("Please analyze the attached image(s)."));
  return std::optional<std::string>(json::dump(blocks));
}

std::optional<std::filesystem::path> resolve_image_path(std::string_view reference,
                                                        const std::filesystem::path& workspace) {
  std::string_view r = text::trim(reference);
  if (r.empty() || r.starts_with("data:")) return std::nullopt;
  while (r.starts_with("file://")) r.remove_prefix(7);
  std::filesystem::path p(r);
  if (p.is_absolute()) return p;
  return workspace / p;
}

}  // namespace quilm::engine::images

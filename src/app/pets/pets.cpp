/*
 * Checks pet packages in two stages and builds the list, import, remove and fetch commands on
 * them. load_package reads the manifest and resolves the sheet's path; validate_package runs it
 * first, then opens and decodes the sheet. Listing stops after the first stage, while importing
 * and fetching go through both. The folder name under the pets folder is the key by which a pet is
 * found, and its existence alone marks an id as taken. No state is held between calls, so the only
 * thing they share is the disk.
 */
#include "app/pets/pets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/fs.h"
#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"
#include "platform/image_decode.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::pets {
namespace stdfs = std::filesystem;

// These keys are the format of the pet.json files users already have, so renaming one makes those
// packages unreadable. Only the description may be left out.
QUILM_JSON_DEFINE(PetManifest, {"id", &R::id}, {"displayName", &R::display_name},
                  {"description", &R::description, defaulted},
                  {"spriteVersionNumber", &R::sprite_version_number},
                  {"spritesheetPath", &R::spritesheet_path});

QUILM_JSON_DEFINE(PetSummary, {"id", &R::id}, {"displayName", &R::display_name},
                  {"description", &R::description}, {"spriteVersionNumber", &R::sprite_version_number},
                  {"builtIn", &R::built_in});

QUILM_JSON_DEFINE(PetSpriteSheet, {"id", &R::id}, {"displayName", &R::display_name},
                  {"description", &R::description}, {"spriteVersionNumber", &R::sprite_version_number},
                  {"builtIn", &R::built_in}, {"spritesheetPath", &R::spritesheet_path},
                  {"spritesheetDataUrl", &R::spritesheet_data_url}, {"frameCounts", &R::frame_counts});

namespace {

std::string cause(const std::error_code& ec) { return fs::errno_text(ec.value()); }

// The file's size, following links; the cause on failure.
Result<uint64_t> stat_size(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(fs::errno_text(errno));
  return uint64_t(st.st_size);
}

// The components of a manifest's sheet path, or none when it is not a plain relative file path.
// Both "/" and "\" separate components: packages are made on any system, and a "\" must never
// smuggle a ".." or a drive past the check. "." components are dropped.
std::optional<std::vector<std::string>> relative_components(std::string_view rel) {
  // A leading separator would make the path absolute.
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return std::nullopt;
  // A letter and a colon are enough to refuse: "C:cat.webp" fails just as "C:\cat.webp" does.
  if (rel.size() >= 2 && rel[1] == ':' &&
      ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs one step past the end so that the last component is closed without a separator
  // after it. "art//./cat.webp" gives "art" and "cat.webp": the empty part and the "." are
  // dropped.
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/' && rel[i] != '\\') continue;
    std::string_view part = rel.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where it would stay inside the package, as in "art/../cat.webp".
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  // It must name a file: a path that ends in a separator or a "." names a folder.
  const char last = rel.back();
  // The loop has already dropped empty and "." parts, so "art/" and "art/." both leave just "art"
  // here. Only the raw text still shows that they name a folder.
  if (parts.empty() || last == '/' || last == '\\' || rel.ends_with("/.") || rel.ends_with("\\.") ||
      rel == ".")
    return std::nullopt;
  return parts;
}

// Each part must be free of separators, as relative_components leaves them: operator/= with an
// absolute path would replace the base instead of extending it.
stdfs::path join(const stdfs::path& base, const std::vector<std::string>& parts) {
  stdfs::path p = base;
  for (const auto& c : parts) p /= c;
  return p;
}

PetSummary summary_of(const PetManifest& m) {
  return PetSummary{m.id, m.display_name, m.description, m.sprite_version_number, false};
}

}  // namespace

// One rule for both: the settings store clears a "petId" that does not follow it.
bool is_valid_pet_id(std::string_view id) { return settings::is_valid_pet_id(id); }

// The folder need not exist: pet_list then returns an empty list, and pet_import creates it.
stdfs::path pets_dir() { return paths::app_home() / "pets"; }

// The id is checked before it becomes part of a path, so the result is always a direct child of
// the pets folder. A folder that cannot be examined counts as absent.
std::optional<stdfs::path> imported_pet_dir(std::string_view id) {
  if (!is_valid_pet_id(id)) return std::nullopt;
  auto dir = pets_dir() / std::string(id);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// Stops at the first check that fails and returns its message. The text checks come before any
// path is resolved, and the sheet itself is not opened here.
Result<LoadedPackage> load_package(const stdfs::path& folder) {
  const auto manifest_path = folder / "pet.json";
  const std::string mp = manifest_path.string();
  auto size = stat_size(manifest_path);
  if (!size) return fail(fmt::format("stat {}: {}", mp, size.error()));
  if (*size > kMaxManifestBytes)
    return fail(fmt::format("pet manifest {} exceeds {} bytes", mp, kMaxManifestBytes));
  // The bound holds even when the file grows between the size check and the read.
  auto text = fs::read_file(manifest_path, kMaxManifestBytes);
  if (!text) return fail("read " + text.error());
  auto manifest = json::read_text<PetManifest>(*text);
  if (!manifest) return fail(fmt::format("parse {}: {}", mp, manifest.error()));

  PetManifest& m = *manifest;
  // pet_import uses this id as a folder name, so it has to be valid before a package leaves this
  // function.
  if (!is_valid_pet_id(m.id)) return fail("invalid pet id: " + m.id);
  if (text::trim(m.display_name).empty()) return fail("pet displayName must not be empty");
  if (m.sprite_version_number != 2)
    return fail(fmt::format("unsupported spriteVersionNumber {}; expected 2", m.sprite_version_number));
  auto parts = relative_components(m.spritesheet_path);
  if (!parts) return fail("spritesheetPath must be a relative file path inside the package");

  std::error_code ec;
  // The root is resolved as well as the sheet: if the folder were reached through a link, a
  // resolved sheet compared with the unresolved folder would seem to lie outside it.
  auto root = stdfs::canonical(folder, ec);
  if (ec) return fail(fmt::format("resolve package {}: {}", folder.string(), cause(ec)));
  const auto joined = join(root, *parts);
  auto sheet = stdfs::canonical(joined, ec);
  if (ec) return fail(fmt::format("resolve spritesheet {}: {}", joined.string(), cause(ec)));
  // A link inside the package may lead anywhere; only the resolved path tells.
  if (!fs::is_within(root, sheet) || sheet == root) return fail("spritesheetPath escapes the pet package");
  // The path is already resolved, so this refuses folders, pipes and devices.
  if (!stdfs::is_regular_file(sheet, ec))
    return fail(fmt::format("spritesheet {} is not a file", sheet.string()));
  return LoadedPackage{std::move(m), std::move(root), std::move(sheet)};
}

// Scans each row's cells from right to left and stops at the first one in use. Empty cells further
// left still count: with cells 1, 2 and 5 drawn, the row has 5 frames. The buffer's size is not
// checked here, so the caller must have confirmed the sheet's dimensions.
std::array<uint32_t, kRows> count_frames(const std::vector<uint8_t>& rgba) {
  std::array<uint32_t, kRows> counts{};
  for (uint32_t row = 0; row < kRows; ++row) {
    uint32_t last = 0;
    // Setting last ends this loop: with cell 5 in use, last becomes 5, col drops to 4, and 4 > 5
    // is false.
    for (uint32_t col = kColumns; col > last; --col) {
      bool used = false;
      for (uint32_t y = row * kCellHeight; y < (row + 1) * kCellHeight && !used; ++y) {
        // Offset of the cell's first pixel in line y, at four bytes a pixel. For row 1, column 3
        // and y = 208 it is (208 × 1536 + 2 × 192) × 4 = 1279488; that pixel's alpha is three
        // bytes further.
        const size_t base = (size_t(y) * kSheetWidth + size_t(col - 1) * kCellWidth) * 4;
        for (uint32_t x = 0; x < kCellWidth; ++x) {
          if (rgba[base + size_t(x) * 4 + 3] != 0) {
            used = true;
            break;
          }
        }
      }
      if (used) last = col;
    }
    counts[row] = last == 0 ? 1 : last;
  }
  return counts;
}

// Goes from cheap checks to costly ones: manifest, file size, header, and only then the full
// decode.
Result<ValidPackage> validate_package(const stdfs::path& folder) {
  auto pkg = QTRY(load_package(folder));
  const std::string sp = pkg.sheet.string();
  auto size = stat_size(pkg.sheet);
  if (!size) return fail(fmt::format("stat spritesheet {}: {}", sp, size.error()));
  if (*size > kMaxSheetBytes) return fail(fmt::format("spritesheet {} exceeds {} bytes", sp, kMaxSheetBytes));
  // This only tests that the sheet opens; the bytes are read by path below. O_NONBLOCK keeps the
  // open from waiting if the path names a pipe.
  auto fd = fs::open_nofollow(pkg.sheet, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fmt::format("open spritesheet {}: {}", sp, fs::errno_text(errno)));
  fd->reset();
  auto bytes = fs::read_file(pkg.sheet, kMaxSheetBytes);
  if (!bytes) return fail("detect spritesheet format: " + bytes.error());
  auto info = image::probe(*bytes);
  if (!info) return fail("init spritesheet decoder: " + info.error());
  // The dimensions come from the header: a wrong sheet is refused before its pixels cost memory.
  if (info->width != kSheetWidth || info->height != kSheetHeight)
    return fail(fmt::format("v2 spritesheet must be {}x{}, got {}x{}", kSheetWidth, kSheetHeight, info->width,
                            info->height));
  // The size limit bounds only the encoded file. The dimension check above is what bounds this
  // buffer, at 1536 × 2288 × 4 = 14057472 bytes.
  auto img = image::decode_rgba(*bytes);
  if (!img) return fail(fmt::format("decode spritesheet {}: {}", sp, img.error()));
  if (!img->info.has_alpha) return fail("v2 spritesheet must contain an alpha channel");
  return ValidPackage{std::move(pkg), count_frames(img->pixels)};
}

// The separator is looked for first so that a dot in a folder name is not taken for an extension:
// "art.png/cat" has none and gets the default type.
std::string_view sheet_mime_type(std::string_view spritesheet_path) {
  // The extension of the last component; a name that only starts with a dot has none.
  size_t slash = spritesheet_path.find_last_of("/\\");
  std::string_view name =
      slash == std::string_view::npos ? spritesheet_path : spritesheet_path.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string_view ext =
      (dot == std::string_view::npos || dot == 0) ? std::string_view() : name.substr(dot + 1);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "avif") return "image/avif";
  // Also the answer for a missing or unknown extension.
  return "image/webp";
}

// Packages that fail load_package are left out without an error. The sheet is not decoded, so a
// listed pet can still fail in pet_get_package.
std::vector<PetSummary> pet_list() {
  std::vector<PetSummary> out;
  std::error_code ec;
  stdfs::directory_iterator it(pets_dir(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (!it->is_directory(tec)) continue;
    if (auto pkg = load_package(it->path())) out.push_back(summary_of(pkg->manifest));
  }
  // Directory order is unspecified; sorting by id keeps the list the same from call to call.
  std::sort(out.begin(), out.end(), [](const PetSummary& a, const PetSummary& b) { return a.id < b.id; });
  return out;
}

// Accepts the package folder or the pet.json in it. Everything is validated before the first
// write, so a refused package leaves the pets folder untouched.
Result<PetSummary> pet_import(std::string_view path_text) {
  const stdfs::path path{std::string(path_text)};
  std::error_code ec;
  stdfs::path folder;
  if (stdfs::is_regular_file(path, ec)) {
    if (path.filename() != "pet.json") return fail(std::string(kErrSelectDirOrManifest));
    folder = path.parent_path();
    // A bare "pet.json" has an empty parent path.
    if (folder.empty()) return fail(std::string(kErrManifestNoParent));
  } else if (stdfs::is_directory(path, ec)) {
    folder = path;
  } else {
    return fail(std::string(kErrPathNotFound));
  }
  auto resolved = stdfs::canonical(folder, ec);
  if (ec) return fail("resolve pet directory: " + cause(ec));

  auto valid = QTRY(validate_package(resolved));
  const PetManifest& m = valid.package.manifest;
  // An imported pet is never overwritten.
  if (imported_pet_dir(m.id)) return fail(std::string(kErrDuplicateId));

  // The folder is named after the manifest's id, not the source folder, because imported_pet_dir
  // looks pets up that way.
  const auto dest = pets_dir() / m.id;
  quilm::fs::create_dirs(dest, ec);
  if (ec) return fail(fmt::format("create {}: {}", dest.string(), cause(ec)));
  // Gathers the copy steps so that a failure in any of them reaches the one cleanup below.
  auto copy_all = [&]() -> Result<void> {
    std::error_code cec;
    stdfs::copy_file(resolved / "pet.json", dest / "pet.json", stdfs::copy_options::overwrite_existing, cec);
    if (cec) return fail("copy pet.json: " + cause(cec));
    // relative_components accepted this path in load_package.
    const auto parts = *relative_components(m.spritesheet_path);
    // pet.json is copied unchanged, so the sheet must land at the same relative path, subfolders
    // included. The source is the resolved sheet, so a link in the package becomes a regular file
    // here.
    const auto target = join(dest, parts);
    quilm::fs::create_dirs(target.parent_path(), cec);
    if (cec) return fail("create sprite directory: " + cause(cec));
    stdfs::copy_file(valid.package.sheet, target, stdfs::copy_options::overwrite_existing, cec);
    if (cec) return fail("copy spritesheet: " + cause(cec));
    return {};
  };
  // A half-copied folder left behind would make the next import of this pet fail as a duplicate.
  if (auto r = copy_all(); !r) {
    std::error_code ignored;
    stdfs::remove_all(dest, ignored);
    return fail(r.error());
  }
  return summary_of(m);
}

// Needs only the folder, not a valid package, so a pet whose files are broken can still be
// removed.
Result<void> pet_remove(std::string_view id) {
  auto dir = imported_pet_dir(id);
  if (!dir) return fail(fmt::format("pet not found: {}", id));
  std::error_code ec;
  stdfs::remove_all(*dir, ec);
  if (ec) return fail(fmt::format("remove pet {}: {}", id, cause(ec)));
  return {};
}

// Validates again on each call, since the files may have changed since the import.
Result<PetSpriteSheet> pet_get_package(std::string_view id) {
  auto dir = imported_pet_dir(id);
  if (!dir) return fail(fmt::format("pet not found: {}", id));
  auto valid = QTRY(validate_package(*dir));
  const auto& pkg = valid.package;
  auto bytes = fs::read_file(pkg.sheet, kMaxSheetBytes);
  if (!bytes) return fail("read " + bytes.error());
  const PetManifest& m = pkg.manifest;
  // The values follow the order of the struct's fields; the last two are filled in below.
  PetSpriteSheet out{m.id, m.display_name, m.description, m.sprite_version_number, false, m.spritesheet_path};
  out.spritesheet_data_url =
      fmt::format("data:{};base64,{}", sheet_mime_type(m.spritesheet_path), ids::base64_encode(*bytes));
  out.frame_counts.assign(valid.frame_counts.begin(), valid.frame_counts.end());
  return out;
}

}  // namespace quilm::pets

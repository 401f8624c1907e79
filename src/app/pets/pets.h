// Desktop pets: packages of a manifest ("pet.json") and one sprite sheet, imported into
// <app home>/pets/<id>/ after thorough checks, listed, removed, and handed to the front end as a
// data URL with the frame count of each animation row.
//
// Nothing is cached: every call reads the files again, so a package changed or removed on disk is
// seen at the next call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::pets {

inline constexpr uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr uint64_t kMaxSheetBytes = 67'108'864;
inline constexpr uint32_t kSheetWidth = 1536;
inline constexpr uint32_t kSheetHeight = 2288;
inline constexpr uint32_t kColumns = 8;
inline constexpr uint32_t kRows = 11;
inline constexpr uint32_t kCellWidth = kSheetWidth / kColumns;   // 192
inline constexpr uint32_t kCellHeight = kSheetHeight / kRows;    // 208

// The keys the front end translates.
inline constexpr std::string_view kErrPathNotFound = "pet.err.path_not_found";
inline constexpr std::string_view kErrSelectDirOrManifest = "pet.err.select_dir_or_manifest";
inline constexpr std::string_view kErrManifestNoParent = "pet.err.manifest_no_parent";
inline constexpr std::string_view kErrDuplicateId = "pet.err.duplicate_id";
inline constexpr std::string_view kErrNeedImport = "pet.err.need_import";

// The content of "pet.json"; other keys are allowed and ignored.
struct PetManifest {
  std::string id;
  std::string display_name;
  std::string description;  // empty when absent
  uint32_t sprite_version_number = 0;
  std::string spritesheet_path;
};
QUILM_JSON_RECORD(PetManifest);

// One pet in lists.
struct PetSummary {
  std::string id;
  std::string display_name;
  std::string description;
  uint32_t sprite_version_number = 0;
  bool built_in = false;
  bool operator==(const PetSummary&) const = default;
};
QUILM_JSON_RECORD(PetSummary);

// One package, ready to draw.
struct PetSpriteSheet {
  std::string id;
  std::string display_name;
  std::string description;
  uint32_t sprite_version_number = 0;
  bool built_in = false;
  std::string spritesheet_path;  // as the manifest writes it
  std::string spritesheet_data_url;
  std::vector<uint32_t> frame_counts;  // kRows entries, row by row
};
QUILM_JSON_RECORD(PetSpriteSheet);

// A manifest that passed its checks, with the sheet's canonical path.
struct LoadedPackage {
  PetManifest manifest;
  std::filesystem::path folder;  // canonical
  std::filesystem::path sheet;   // canonical, inside `folder`
};

struct ValidPackage {
  LoadedPackage package;
  std::array<uint32_t, kRows> frame_counts{};
};

// 2 to 64 bytes; the first a lower-case ASCII letter or a digit, the others also "-".
bool is_valid_pet_id(std::string_view id);
// <app home>/pets
std::filesystem::path pets_dir();
// <pets dir>/<id> when the id is valid and that folder exists.
std::optional<std::filesystem::path> imported_pet_dir(std::string_view id);

// The manifest checks (no image work).
Result<LoadedPackage> load_package(const std::filesystem::path& folder);
// The manifest checks, then the sheet's size, format, dimensions, alpha and frame counts.
Result<ValidPackage> validate_package(const std::filesystem::path& folder);

// For each of the kRows rows: the 1-based column of the last cell holding a pixel whose alpha is
// not 0; 1 for a row without any. `rgba` is kSheetWidth × kSheetHeight × 4 bytes.
std::array<uint32_t, kRows> count_frames(const std::vector<uint8_t>& rgba);

// The MIME type of a sheet from its path's extension, compared case-sensitively.
std::string_view sheet_mime_type(std::string_view spritesheet_path);

// The commands.
std::vector<PetSummary> pet_list();
Result<PetSummary> pet_import(std::string_view path);
Result<void> pet_remove(std::string_view id);
Result<PetSpriteSheet> pet_get_package(std::string_view id);

}  // namespace quilm::pets

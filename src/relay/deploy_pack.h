// The relay deploy pack: a ZIP archive of the worker script, its wrangler.toml and a README, for
// deploying the relay worker by hand with wrangler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quilm::relay {

// The entries of the pack, in their order.
inline constexpr std::string_view kPackReadmeName = "quilm-relay/README.txt";
inline constexpr std::string_view kPackWranglerName = "quilm-relay/wrangler.toml";
inline constexpr std::string_view kPackScriptName = "quilm-relay/src/index.js";

// The CRC-32 that ZIP uses.
std::uint32_t zip_crc32(std::string_view bytes);

// wrangler.toml with `key` as the value of RELAY_KEY, written as a TOML basic string (quotes,
// backslashes and control characters escaped, so no key can add a line of its own).
std::string fill_wrangler_template(std::string_view key);

// The archive's bytes for `key` (used as given).
std::string deploy_pack_bytes(std::string_view key);

// `relay_deploy_pack`: the key trimmed, or a new one when absent or blank, written into the pack
// at `path` (replaced when present, mode 0600: the pack holds the key). Returns the key.
// Error: "failed to write {path}: {system text}".
Result<std::string> build_deploy_pack(const std::filesystem::path& path, std::optional<std::string> key);

}  // namespace quilm::relay

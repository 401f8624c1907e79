// Font files the user picks for the interface and for code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quilm::fonts {

inline constexpr uint64_t kMaxFontBytes = 64ull << 20;

// The body of `read_font_file`: the file's bytes as standard Base64, or one of the message keys
// "font.err.read_failed", "font.err.too_large", "font.err.unsupported" (never a system error).
Result<std::string> read_font_file(std::string_view path);

}  // namespace quilm::fonts

// Optional texts in which a blank text means none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilm::text {

// The text trimmed of the white space around it; none when nothing is left.
std::optional<std::string> trimmed_non_blank(std::string_view s);
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& s);

}  // namespace quilm::text

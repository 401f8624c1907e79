// Hides the passwords (tokens) that URLs may carry as user info, for error texts and log lines.
#pragma once

#include <string>
#include <string_view>

namespace quilm::url_mask {

// Every "scheme://user:password@" in `text` becomes "scheme://user:***@"; the rest is unchanged.
std::string mask_url_passwords(std::string_view text);

}  // namespace quilm::url_mask

// Comparing secrets (access tokens, bearer tokens, pairing keys) in time that does not depend on
// where the first difference lies.
#pragma once

#include <string_view>

namespace quilm {

// Equal lengths (a length is no secret), then every byte compared.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace quilm

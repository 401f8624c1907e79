// The one switch that rewrites recorded expectations (golden files, docs/commands.md) instead of
// comparing against them: QUILM_REGENERATE=1. Review the diff afterwards.
#pragma once

#include <cstdlib>
#include <string_view>

namespace quilm::testing {

inline bool regenerate_golden() {
  const char* v = std::getenv("QUILM_REGENERATE");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace quilm::testing

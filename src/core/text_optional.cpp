/*
 * Turns a text into an optional trimmed copy, so that missing, empty and blank texts all come out
 * as nullopt.
 */
#include "core/text_optional.h"

#include "core/text.h"

namespace quilm::text {

std::optional<std::string> trimmed_non_blank(std::string_view s) {
  std::string_view t = trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  // Passing *s itself would be ambiguous, since a string converts to either parameter type.
  return trimmed_non_blank(std::string_view(*s));
}

}  // namespace quilm::text

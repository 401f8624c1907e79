// Diagnostic lines on standard error: "[area] text", one line each, no levels.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quilm::log {

// Writes "[area] text\n" to stderr in one write, so lines from threads never interleave.
void line(std::string_view area, std::string_view text);

template <class... A>
void info(std::string_view area, fmt::format_string<A...> f, A&&... args) {
  line(area, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace quilm::log

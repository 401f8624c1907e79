/*
 * Assembles a whole diagnostic line in memory before handing it to standard error.
 */
#include "core/log.h"

#include <unistd.h>

#include <string>

namespace quilm::log {

void line(std::string_view area, std::string_view text) {
  std::string out;
  out.reserve(area.size() + text.size() + 4);
  out += '[';
  out += area;
  out += "] ";
  out += text;
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    // After a short write the loop goes on from the first unwritten byte.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quilm::log

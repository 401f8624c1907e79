/*
 * Copies the text in one pass from left to right, replacing what stands between the first colon of
 * a URL's user info and its '@' with three asterisks.
 */
#include "core/url_mask.h"

namespace quilm::url_mask {

std::string mask_url_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const size_t auth = scheme_end + 3;
    // The user info ends at the first '@' before any '/', whitespace or quote.
    size_t end = auth;
    while (end < text.size() && text[end] != '@' && text[end] != '/' && text[end] != ' ' &&
           text[end] != '\n' && text[end] != '\'' && text[end] != '"' && text[end] != '\t')
      ++end;
    out.append(text.substr(pos, auth - pos));
    if (end < text.size() && text[end] == '@') {
      const std::string_view info = text.substr(auth, end - auth);
      const size_t colon = info.find(':');
      if (colon != std::string_view::npos) {
        out.append(info.substr(0, colon));
        out.append(":***");
      } else {
        out.append(info);
      }
      pos = end;
    } else {
      // Without user info the scan resumes just past "://", so pos still advances.
      pos = auth;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace quilm::url_mask

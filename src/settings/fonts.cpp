/*
 * Turns a file path into Base64 font data by passing it through three checks in order: the kind of
 * file, its size, then its first four bytes.
 */
#include "settings/fonts.h"

#include <sys/stat.h>

#include <array>

#include "core/fs.h"
#include "core/ids.h"

namespace quilm::fonts {

Result<std::string> read_font_file(std::string_view path_text) {
  // stat needs a terminated string, which a string_view does not guarantee.
  const std::string path(path_text);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("font.err.read_failed");
  if (static_cast<uint64_t>(st.st_size) > kMaxFontBytes) return fail("font.err.too_large");
  // The size may grow between the check and the read; the read is capped all the same.
  auto bytes = fs::read_file(path, kMaxFontBytes);
  if (!bytes) return fail("font.err.read_failed");
  // The first two signatures carry an explicit length because they hold zero bytes: built from the
  // bare literal, the view would end at the first zero and be empty.
  static constexpr std::array<std::string_view, 7> kSignatures = {std::string_view("\x00\x01\x00\x00", 4),
                                                                  std::string_view("\x00\x00\x01\x00", 4),
                                                                  "OTTO",
                                                                  "ttcf",
                                                                  "true",
                                                                  "wOFF",
                                                                  "wOF2"};
  for (auto sig : kSignatures)
    if (bytes->size() >= 4 && std::string_view(*bytes).substr(0, 4) == sig) return ids::base64_encode(*bytes);
  return fail("font.err.unsupported");
}

}  // namespace quilm::fonts

#include "core/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/fs.h"
#include "core/text.h"

namespace quilm::files {

namespace stdfs = std::filesystem;

namespace {

Result<stdfs::path> canonicalize_at(const stdfs::path& path, const stdfs::path& shown) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return stdfs::path(buf);
  const int err = errno;
  if (err != ENOENT) return fail(fmt::format("cannot resolve {}: {}", shown.string(), fs::errno_text(err)));
  // The entry exists but does not lead anywhere: a link whose target is gone. Appending to it
  // would create whatever the link names, wherever that is.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return fail(fmt::format("cannot resolve {}: {}", shown.string(), fs::errno_text(err)));
  for (const auto& part : path)
    if (part == "..") return fail(fmt::format("cannot resolve {}", shown.string()));

  // The last name that is not a trailing separator or ".".
  stdfs::path trimmed = path;
  while (!trimmed.empty() && trimmed.has_relative_path() &&
         (trimmed.filename().empty() || trimmed.filename() == "."))
    trimmed = trimmed.parent_path();
  const stdfs::path last = trimmed.has_relative_path() ? trimmed.filename() : stdfs::path();
  const stdfs::path parent = trimmed.parent_path();
  if (last.empty() || parent.empty() || parent == trimmed)
    return fail(fmt::format("cannot resolve {}", shown.string()));
  // An error of the parent is answered as it is, naming the parent.
  stdfs::path real_parent = QTRY(canonicalize_at(parent, parent));
  return real_parent / last;
}

}  // namespace

Result<stdfs::path> canonicalize(const stdfs::path& path) { return canonicalize_at(path, path); }

Result<stdfs::path> guard_within(std::string_view text, const std::vector<stdfs::path>& roots) {
  if (text::trim(text).empty()) return fail("empty path");
  const stdfs::path real = QTRY(canonicalize(stdfs::path(text)));
  for (const auto& root : roots) {
    if (root.empty()) continue;
    auto real_root = canonicalize(root);
    if (!real_root) continue;
    if (fs::is_within(*real_root, real)) return real;
  }
  return fail(fmt::format("path is outside the registered workspaces: {}", text));
}

Result<stdfs::path> canonical_dir(std::string_view text) {
  const stdfs::path real = QTRY(canonicalize(stdfs::path(text)));
  std::error_code ec;
  if (stdfs::is_directory(real, ec)) return strip_extended_prefix(real);
  if (!real.has_relative_path()) return fail(fmt::format("cannot resolve {}", text));
  return strip_extended_prefix(real.parent_path());
}

stdfs::path strip_extended_prefix(const stdfs::path& path) { return path; }

}  // namespace quilm::files

// The front end's stores: the build's embedded copy, or a folder on disk.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>

#include "core/fs.h"
#include "web/routes.h"
#include "web/web.h"

namespace quilm::web {

// Written by the build from the folder QUILM_FRONTEND_DIST names (cmake/embed_frontend.cmake).
struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;
  size_t size;
};
extern const EmbeddedFile kEmbeddedFrontend[];
extern const size_t kEmbeddedFrontendCount;

namespace {

bool has_parent_step(std::string_view path) {
  for (std::string_view rest = path;;) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace

FrontendStore embedded_frontend() {
  return [](std::string_view path) -> std::optional<FrontendAsset> {
    for (size_t i = 0; i < kEmbeddedFrontendCount; ++i) {
      const EmbeddedFile& f = kEmbeddedFrontend[i];
      if (path == f.path)
        return FrontendAsset{std::string(reinterpret_cast<const char*>(f.bytes), f.size),
                             std::string(mime_for_path(path))};
    }
    return std::nullopt;
  };
}

FrontendStore folder_frontend(std::string folder) {
  return [folder = std::move(folder)](std::string_view path) -> std::optional<FrontendAsset> {
    if (path.empty() || path.starts_with('/') || has_parent_step(path) ||
        path.find('\0') != std::string_view::npos)
      return std::nullopt;
    const std::filesystem::path file = std::filesystem::path(folder) / std::string(path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = fs::read_file(file);
    if (!bytes) return std::nullopt;
    return FrontendAsset{std::move(*bytes), std::string(mime_for_path(path))};
  };
}

}  // namespace quilm::web

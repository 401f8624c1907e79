// Content types by file name, for answers that serve local files (the file preview, plugin assets).
#pragma once

#include <filesystem>
#include <string>

namespace quilm::mime {

// The content type of a file by its extension (compared without ASCII case);
// "application/octet-stream" when the extension is unknown or missing.
std::string type_for_path(const std::filesystem::path& path);

}  // namespace quilm::mime

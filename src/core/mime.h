// Content types by file name, for answers that serve local files (the file preview, plugin assets).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quilm::mime {

// The content type of a file by its extension (compared without ASCII case);
// "application/octet-stream" when the extension is unknown or missing.
std::string type_for_path(const std::filesystem::path& path);

// The content type of an asset served to a browser (web access, plugin assets): the text after the
// last "." of the whole path text (all of it when there is none), lower-cased, looked up among 27
// extensions; anything else is "application/octet-stream".
std::string_view asset_type_for_path(std::string_view path);

}  // namespace quilm::mime

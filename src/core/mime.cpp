#include "core/mime.h"

#include <string_view>
#include <utility>

#include "core/text.h"

namespace quilm::mime {

std::string type_for_path(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"xhtml", "application/xhtml+xml"},
      {"css", "text/css"},          {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},   {"json", "application/json"}, {"map", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"bmp", "image/bmp"},         {"ico", "image/x-icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"mp4", "video/mp4"},         {"m4v", "video/mp4"},
      {"webm", "video/webm"},       {"ogv", "video/ogg"},         {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},         {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},         {"opus", "audio/ogg"},        {"txt", "text/plain"},
      {"md", "text/plain"},         {"csv", "text/csv"},          {"xml", "application/xml"},
      {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
  };
  std::string ext = path.extension().string();
  if (ext.size() < 2) return "application/octet-stream";
  ext = text::ascii_lower(std::string_view(ext).substr(1));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

std::string_view asset_type_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  const size_t dot = path.rfind('.');
  const std::string ext = text::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace quilm::mime

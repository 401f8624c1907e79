// Small file and JSON helpers that many tests share.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quilm::testing {

// Writes the text as the whole file, creating its folders first.
inline void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A failed read(2) throws out of the stream buffer here (a /proc file of a process that ends
  // while it is read gives ESRCH): that is a file that cannot be read, not a test failure.
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// The permission bits of the path itself (a link is not followed); 0 when it does not exist.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A JSON literal of the test; a malformed one throws.
inline Json J(std::string_view text) { return json::parse(text).value(); }

}  // namespace quilm::testing

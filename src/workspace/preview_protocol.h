// The file preview scheme: a previewed file's folder is registered under a random token, and the
// frame loads "quilm-preview://localhost/<token>/<path below the folder>". Only files inside the
// registered folder are served; the content policy lets a page run its own scripts but never
// reach the network.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/host/schemes.h"
#include "settings/fwd.h"

namespace quilm::preview_protocol {

inline constexpr size_t kMaxPreviewEntries = 64;
inline constexpr const char* kPreviewScheme = "quilm-preview";

struct PreviewTarget {
  std::string token;
  std::string name;
};
QUILM_JSON_RECORD(PreviewTarget);

struct PreviewEntry {
  std::string token;  // 32 lower-case hexadecimal digits
  std::filesystem::path folder;
};

// Least to most recently registered; one entry per folder, at most 64. Never written to disk.
struct PreviewTable {
  std::mutex mu;
  std::vector<PreviewEntry> entries;
};
PreviewTable& preview_table();

// The content-security-policy of every answer.
const std::string& preview_csp();

// Registers the folder of an existing regular file (the caller holds the table's mutex): a folder
// already present moves to the end with its token kept; a new one evicts the oldest past 64.
// Errors: "preview: {}", "preview: not a file", "preview: file name is not valid UTF-8",
// "preview: file has no directory".
Result<PreviewTarget> register_file(const std::filesystem::path& path, PreviewTable& table);

// The command: the workspace guard, then the registration.
Result<PreviewTarget> preview_open(db::Db& db, const std::string& path);

host::SchemeResponse handle_request(const host::SchemeRequest& request, PreviewTable& table);
inline host::SchemeResponse handle_request(const host::SchemeRequest& request) {
  return handle_request(request, preview_table());
}
void response_headers(host::SchemeResponse& response);
host::SchemeResponse error_response(int status, const std::string& message);

// The scheme's handler: answers on the blocking pool, since it reads files.
void scheme_entry(host::SchemeRequest request, host::SchemeResponder respond);

}  // namespace quilm::preview_protocol

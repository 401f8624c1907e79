// The one way this area changes an agent's file.
//
// The agents rewrite the same files while they run (Claude renames its ~/.claude.json into place
// often), so a plain read-edit-write would drop what they wrote in between. Every write here goes:
// the file's own lock → read → edit → temporary file beside it → read the file again and compare
// with the bytes edited → rename. When the file changed meanwhile, the edit is redone from the
// fresh text (at most three times, then a conflict), so neither side's change is lost.
//
// A replaced file keeps its mode and owner (the files hold tokens); a new file is created 0600.
// Project files (in a workspace) must resolve inside the workspace with every existing parent: a
// cloned repository's ".mcp.json" or ".claude" may be a link to anywhere. User files keep
// following links, as dotfile managers link them.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/records.h"

namespace quilm::mcp::config {

// One lock per canonical path, process-wide.
class PathLocks {
 public:
  std::unique_lock<std::mutex> lock(const std::filesystem::path& canonical);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};
extern PathLocks WRITE_LOCK;

struct AgentWrite {
  // The edit: the file's text (none when it does not exist) and whether this is a redo after a
  // concurrent change (the caller's version check belongs to the first read only) → the new text.
  std::function<McpResult<std::string>(const std::optional<std::string>& current, bool redo)> edit;
  // Set for a file that lives in a workspace: the canonical workspace it must stay inside.
  std::optional<std::filesystem::path> workspace;
  // Create missing parent folders (each 0700).
  bool create_parents = false;
  // Tests: runs after the temporary file is written and before the file is compared again.
  std::function<void()> before_commit;
};

inline constexpr int kWriteTries = 3;

// The written file's path (the link target for a followed link).
McpResult<std::filesystem::path> write_agent_file(const std::filesystem::path& file, const AgentWrite& w);

// The write target of a file: a user file's link followed, a project file checked to lie within
// the workspace (permission otherwise).
McpResult<std::filesystem::path> write_target(const std::filesystem::path& file,
                                              const std::optional<std::filesystem::path>& workspace);

}  // namespace quilm::mcp::config

namespace quilm::mcp::templates {

// "." + name + ".bak-YYYYMMDD" beside the file (UTC date), once per day, with the file's mode.
// Failure: "备份失败: {error}".
Result<void> backup_before_write(const std::filesystem::path& file);
// The date part: eight digits, or "unknown" before 1970.
std::string backup_date(std::int64_t now_ms);

}  // namespace quilm::mcp::templates

// The plugin registry plugins.json, its lock-file protocol and the lookups every plugin check
// starts from.
//
// Writers hold the registry lock (plugins.json.lock) from before the read until after the write;
// readers take no lock, because the file is only ever replaced by an atomic rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "plugins/records.h"

namespace quilm::plugins {

// plugins.json and the folder "plugins" in the application home.
std::filesystem::path registry_path();
std::filesystem::path plugins_dir();

struct LockClaim;

// An exclusive lock on one lock file: the claim of this process on its path (threads of one process
// queue there) and the open file holding an OS lock (other processes queue there). Dropping it
// releases the claim first, waking one waiter, then closes the file, which ends the OS lock.
class StateFileLock {
 public:
  StateFileLock(std::shared_ptr<LockClaim> claim, UniqueFd fd);
  StateFileLock(StateFileLock&&) noexcept = default;
  StateFileLock& operator=(StateFileLock&&) noexcept;
  ~StateFileLock();

 private:
  void release();
  std::shared_ptr<LockClaim> claim_;
  UniqueFd fd_;
};

// Locks "<state file>.lock" beside the state file.
Result<StateFileLock> lock_state_file(const std::filesystem::path& state_path);
// Locks the lock file itself (created when missing, never truncated, never followed when it is a
// symbolic link). Waits without a time-out.
Result<StateFileLock> open_lock_file(const std::filesystem::path& lock_path);
// The same for a lock file whose folder is given in its canonical form, which keys the claim as it is.
Result<StateFileLock> open_canonical_lock_file(const std::filesystem::path& lock_path);

// A missing or blank file is an empty registry; a damaged one fails with "parse {}: {}" and is never
// replaced by a reader.
Result<PluginsState> read_json_file(const std::filesystem::path& path);
// The registry read once, held open: a later look can tell cheaply whether it has been replaced
// or changed since (the open file keeps its inode from being reused by a newer file).
struct RegistrySnapshot {
  std::shared_ptr<const PluginsState> state;  // never null
  std::shared_ptr<const UniqueFd> file;       // null when there was no file
  std::uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
};
// read_json_file, keeping what the snapshot needs. A file that is still the one an earlier call
// read (the same inode, held open since, with the same size, modification and change times) is not
// read again: its parsed state is shared. A file changed so recently that a change within the
// same tick of the file system's clock could leave its times as they were is always read.
Result<RegistrySnapshot> read_registry_snapshot(const std::filesystem::path& path);
// Whether `path` is still the file (or the absence of one) that `snapshot` read, unchanged.
bool registry_unchanged(const std::filesystem::path& path, const RegistrySnapshot& snapshot);

// Two-space pretty text, written atomically. The caller holds the registry lock.
Result<void> write_registry(const std::filesystem::path& path, const PluginsState& state);

struct RecordFlags {
  bool enabled = false;
  bool quarantined = false;
  std::vector<std::string> permissions;
};
// The record of `id` ("{}: plugin is not installed" without one), read without the lock.
Result<RecordFlags> load_plugin_record(const std::filesystem::path& registry, std::string_view id);

struct InstalledPlugin {
  bool enabled = false;
  std::vector<std::string> permissions;
  bool quarantined = false;
};
// load_plugin_record at registry_path().
Result<InstalledPlugin> require_installed_plugin(std::string_view id);

// Wall-clock Unix seconds; 0 before 1970.
std::uint64_t unix_now_secs();

// Under the registry lock: the record of `id` (a new "builtin" record when it has none) changed by
// `change`, the registry written, and a copy of the record answered.
using RecordChange = std::function<void(PluginRecord&)>;
Result<PluginRecord> update_record(const std::filesystem::path& registry, std::string_view id,
                                   const RecordChange& change);
// The two changes there are: enabling (which also lifts a quarantine) or disabling; quarantining.
RecordChange set_enabled_change(bool enabled);
RecordChange quarantine_change(std::string error);

}  // namespace quilm::plugins

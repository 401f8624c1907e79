// The skills hub's foundation: where it keeps its files, its registry and activity log, the error
// record every hub operation reports, and the loose JSON readers its commands use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace quilm::skills_hub {

using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

// The error of every hub operation: a code the front end branches on and an English message.
struct HubError {
  std::string
      code;  // invalid_input conflict not_found permission internal rate_limited network http readonly
  std::string message;

  static HubError invalid_input(std::string m) { return {"invalid_input", std::move(m)}; }
  static HubError conflict(std::string m) { return {"conflict", std::move(m)}; }
  static HubError not_found(std::string m) { return {"not_found", std::move(m)}; }
  static HubError internal(std::string m) { return {"internal", std::move(m)}; }
  static HubError readonly(std::string m) { return {"readonly", std::move(m)}; }
  // An operating-system error by its kind: EEXIST conflict, EACCES/EPERM permission, ENOENT
  // not_found, anything else internal; the message is the error's own text.
  static HubError from_io(int err);
  static HubError from_io(const std::error_code& ec) { return from_io(ec.value()); }

  bool operator==(const HubError&) const = default;
};
Json to_json(const HubError& e);
// The compact JSON text {"code","message"} of a hub error.
std::string error_text(const HubError& e);

// A failure inside the hub before it leaves as a HubError.
struct HubFailure {
  enum class Kind { error, rate_limit, message };
  Kind kind = Kind::message;
  HubError error;          // Kind::error
  std::string text;        // Kind::rate_limit and Kind::message
  bool too_large = false;  // Kind::error: the body passed the caller's size limit

  static HubFailure of(HubError e) { return {Kind::error, std::move(e), {}}; }
  static HubFailure rate_limit(std::string t) { return {Kind::rate_limit, {}, std::move(t)}; }
  static HubFailure plain(std::string t) { return {Kind::message, {}, std::move(t)}; }
  HubError into_hub_error() const;
};

template <class T = void>
using HubResult = std::expected<T, HubError>;

// ---- paths (never fail; nothing is created) ----
namespace core {
// QUILM_SKILLS_HUB_HOME when set and not empty (unchanged), else <app home>/skills-hub.
stdfs::path hub_home();
}  // namespace core
stdfs::path registry_path();
stdfs::path activity_path();
stdfs::path managed_dir();
stdfs::path trash_dir();
stdfs::path staging_dir();
stdfs::path popular_cache_path();
stdfs::path updates_cache_path();
stdfs::path discover_cache_path();
stdfs::path usage_cache_path();

// One process-wide lock around every load-modify-save of the registry, the activity log's trim and
// each change of a skill's entries in the engines' folders. Recursive: an operation holding it
// calls others (the trash purge, the syncs) that take it as well.
std::recursive_mutex& hub_mutex();

// ---- files and loose JSON values ----
std::optional<std::string> read_text(const stdfs::path& path);  // invalid UTF-8 -> U+FFFD
std::optional<Json> read_json(const stdfs::path& path);
// At most `cap` bytes of a file (links followed) and whether it held more; reads cap + 1 at most.
HubResult<std::pair<std::string, bool>> read_capped(const stdfs::path& path, size_t cap);
// Pretty-printed (two spaces) with a final line feed, through a temporary file and a rename, the
// folder created first.
HubResult<void> write_json_pretty(const stdfs::path& path, const Json& value);

// The member `key` of `obj` when obj is an object holding it, else nullptr.
const Json* member(const Json* obj, std::string_view key);
inline const Json* member(const Json& obj, std::string_view key) { return member(&obj, key); }

std::string json_text(const Json* v);
inline std::string json_text(const Json& v) { return json_text(&v); }
double json_number(const Json& v);
double json_number_or(const Json* v, double fallback);
double number_field(const Json* obj, std::string_view key);
Json number_value(double v);
bool same_text_ignoring_case(std::string_view a, std::string_view b);
// False only when the object's "enabled" is the JSON boolean false.
bool serde_is_default_enabled(const Json& obj);

namespace core {
bool cache_is_fresh(const Json& cache, std::string_view fingerprint, std::string_view time_key,
                    int64_t lifetime_ms, std::string_view data_key, bool want_object, int64_t now_ms);
}  // namespace core

// ---- registry and activity ----
namespace registry {

inline constexpr int64_t kRestoreWindowMs = 300'000;

struct Registry {
  Json repos = Json::array();
  Json skills = Json::array();
};

Json default_repos();
// Never fails: a missing, unreadable or unusable file gives the default repositories and no skills.
Registry load();
// A registry.json that exists but does not parse is first copied aside as
// "registry.json.corrupt-<ms>", so the save that follows does not erase what it held.
HubResult<void> save(const Registry& r, const Clock& clock = Clock::system());
void append_activity(const Json& record, const Clock& clock = Clock::system());
std::vector<Json> read_activity(int64_t limit);
// The entry's "trashedAt" when it is a non-zero number.
std::optional<double> is_trashed(const Json& entry);
void purge_expired_trash(const Clock& clock = Clock::system());

}  // namespace registry

}  // namespace quilm::skills_hub

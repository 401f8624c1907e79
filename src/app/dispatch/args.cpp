/*
 * Words the errors of failed calls and searches a call's JSON for NUL characters in paths and
 * names. The search walks nested records and lists depth first, lets the key's name decide which
 * values to test, and returns the first hit as a finished error text. Payload lookup gives the
 * argument readers one value at a time.
 */
#include "app/dispatch/args.h"

#include <fmt/format.h>

namespace quilm::app::dispatch {

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, detail);
}

// Only the detail part: wrapped by invalid_args, key `x` of command `move` reads "invalid args `x`
// for command `move`: command move missing required key x".
std::string missing_key_detail(std::string_view cmd, std::string_view key) {
  return fmt::format("command {} missing required key {}", cmd, key);
}

std::string bytes_payload_detail(std::string_view cmd, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd,
                     key);
}

std::string state_not_managed(std::string_view key, std::string_view cmd) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      key, cmd);
}

std::string command_not_found(std::string_view cmd) { return fmt::format("Command {} not found", cmd); }

std::string not_available(std::string_view cmd) {
  return fmt::format("{} is not available in this build", cmd);
}

bool is_path_or_name_key(std::string_view key) {
  static constexpr std::string_view kWhole[] = {
      "path", "paths", "name", "names",  "file", "files", "cwd",    "dir", "folder", "root",     "target",
      "from", "to",    "bin",  "branch", "base", "slug",  "source", "id",  "ids",    "workspace"};
  static constexpr std::string_view kEnds[] = {"Path", "Paths", "Dir",  "Root",  "Name",  "Names",
                                               "Id",   "Ids",   "File", "Files", "Branch"};
  for (auto w : kWhole)
    if (key == w) return true;
  // The capital letter marks a word boundary: "sessionId" and "logFile" match, "profile" does not.
  // The suffix must follow at least one other character, so a bare "Path" is no match.
  for (auto e : kEnds)
    if (key.size() > e.size() && key.ends_with(e)) return true;
  return false;
}

namespace {

// Looks through lists but not into objects, whose members nul_member judges by their own keys.
bool holds_nul(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array())
    for (const Json& e : v)
      if (holds_nul(e)) return true;
  return false;
}

// Records nest a few levels at most; deeper values are no argument's path.
constexpr int kMaxDepth = 8;

std::optional<std::string> nul_member(std::string_view cmd, const Json& v, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (v.is_array()) {
    // Elements have no key of their own, so this finds records inside lists. Plain strings, as in
    // "paths": ["a", "b"], were already tested under the list's key.
    for (const Json& e : v)
      if (auto bad = nul_member(cmd, e, depth + 1)) return bad;
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  // Free-form values a command stores or sends as they are: a member named "name" inside them is
  // the caller's data, not a path of ours.
  static constexpr std::string_view kData[] = {"data", "value", "values", "content", "meta", "body", "input"};
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (is_path_or_name_key(it.key()) && holds_nul(it.value()))
      return invalid_args(it.key(), cmd, "a path or name must not contain a NUL character");
    // Skips the whole subtree: a NUL in "name" passes under "meta" but is refused under a key such
    // as "record".
    if (std::find(std::begin(kData), std::end(kData), it.key()) != std::end(kData)) continue;
    if (auto bad = nul_member(cmd, it.value(), depth + 1)) return bad;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> nul_in_path_argument(std::string_view cmd, const Json& args) {
  return nul_member(cmd, args, 0);
}

// A key holding JSON null yields a pointer to that null, not nullptr, which lets read tell it from
// a missing key. The pointer refers into `args` and is valid only as long as that value.
const Json* Payload::find(std::string_view key) const {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace quilm::app::dispatch

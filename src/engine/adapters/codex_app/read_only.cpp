// Read-only Codex planning checks.
#include "engine/adapters/codex_app/read_only.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/text.h"
#include "engine/json_util.h"

namespace quilm::engine::codex_read_only {

namespace {

using json_util::member;
using json_util::text_at;

// Decides whether a Codex run may go on as a read-only planning run, by comparing what the app
// server reports about itself with fixed expectations. The checks take the JSON replies as they
// came and share no state; a missing or wrongly typed field fails like a wrong value, so only an
// explicit match passes. The home found in the command's environment is what the configuration
// check needs to recognise the user layer's file. That check relies in turn on the file test at
// the end, which looks at the disk instead of a reply.
constexpr std::string_view kAuditedVersion = "0.154.0";

// Each of these must be reported as the boolean false. A feature that is not listed is not looked
// at, so its name has to be added here before its state can stop a run.
constexpr const char* kFeatures[] = {"apps",
                                     "plugins",
                                     "remote_plugin",
                                     "hooks",
                                     "code_mode",
                                     "code_mode_only",
                                     "code_mode_host",
                                     "code_mode_prewarm",
                                     "multi_agent",
                                     "multi_agent_v2",
                                     "guardianv2",
                                     "guardian_ext",
                                     "shell_snapshot",
                                     "shell_snapshot_v2",
                                     "shell_zsh_fork",
                                     "unified_exec_zsh_fork",
                                     "browser_use",
                                     "computer_use",
                                     "in_app_browser",
                                     "in_app_local_automation",
                                     "memories",
                                     "skill_mcp_dependency_install",
                                     "tool_suggest",
                                     "recommended_plugins",
                                     "workspace_dependencies",
                                     "image_generation",
                                     "artifact",
                                     "remote_control",
                                     "standalone_web_search"};

// Follows two keys down and gives null when either is absent, so callers test one pointer for the
// whole path.
const Json* at_pointer(const Json& v, const char* a, const char* b) {
  const Json* inner = member(v, a);
  return inner ? member(*inner, b) : nullptr;
}

}  // namespace

bool is_plugin_read_only(const RunSpec& spec) {
  return spec.permission && *spec.permission == "plugin-read-only";
}

std::optional<std::string> model_for_plugin_run(std::string_view engine, bool read_only,
                                                const std::optional<std::string>& model) {
  if (read_only && engine == "codex") return std::nullopt;
  return model;
}

Result<std::string> isolated_home(const EngineCommand& command) {
  for (const auto& [name, value] : command.env) {
    if (name != "CODEX_HOME") continue;
    if (value) return *value;
    // An entry without a value ends the search and fails like an absent one; this process's own
    // CODEX_HOME is not consulted.
    break;
  }
  return fail("Codex read-only launch has no isolated home");
}

Result<void> check_audited_version(const Json& reply) {
  const std::string* agent = text_at(reply, "userAgent");
  if (agent) {
    if (auto slash = agent->find('/'); slash != std::string::npos) {
      // The version is the first word after the first slash: "codex/0.154.0 (Linux)" leaves
      // "0.154.0 (Linux)" here and "0.154.0" as the word. With no whitespace after it, the whole
      // rest is the word.
      std::string_view rest = text::trim_start(std::string_view(*agent).substr(slash + 1));
      std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
      // The whole word must be equal, so "0.154.0-beta" is refused.
      if (word == kAuditedVersion) return {};
    }
  }
  return fail(fmt::format(
      "Codex read-only planning requires audited Codex {}; refusing an unverified version", kAuditedVersion));
}

Result<void> prepare_isolated_home(const Json& reply, const std::string& home) {
  const Json* config = member(reply, "config");
  if (!config || !config->is_object()) return fail("Missing isolated Codex config");
  const Json* servers = member(*config, "mcp_servers");
  // The empty object has to be present: a reply without mcp_servers proves nothing and is refused
  // like one that lists a server.
  if (!servers || !servers->is_object() || !servers->empty())
    return fail("Isolated Codex planning refuses inherited MCP servers");
  const Json* features = member(*config, "features");
  for (const char* f : kFeatures) {
    const Json* v = features ? member(*features, f) : nullptr;
    // The type is tested before get<bool>, which throws on anything but a boolean. An absent
    // feature, the text "false" and the number 0 all fail.
    if (!v || !v->is_boolean() || v->get<bool>())
      return fail(fmt::format("Codex planning cannot verify features.{} is disabled", f));
  }
  const std::pair<const char*, Json> settings[] = {
      {"notify", Json::array()},    {"allow_login_shell", false}, {"sandbox_mode", "read-only"},
      {"approval_policy", "never"}, {"web_search", "disabled"},   {"project_root_markers", Json::array()}};
  // Json equality covers type and content, so the two array settings must be present and empty,
  // not null or left out.
  for (const auto& [key, expected] : settings) {
    const Json* v = member(*config, key);
    if (!v || *v != expected) return fail(fmt::format("Codex planning cannot verify {}", key));
  }
  const Json* layers = member(reply, "layers");
  if (!layers || !layers->is_array()) return fail("Missing Codex config layers");
  // Compared as text with the path the user layer reports: home "/tmp/h" accepts only
  // "/tmp/h/config.toml", and another spelling of the same folder is refused.
  const std::string user_file = (std::filesystem::path(home) / "config.toml").string();
  for (const Json& layer : *layers) {
    const Json* type = at_pointer(layer, "name", "type");
    const Json* file = at_pointer(layer, "name", "file");
    const std::string* file_text = file && file->is_string() ? &file->get_ref<const std::string&>() : nullptr;
    // Refused until a branch below accepts it, so a layer whose type is missing or unknown stops
    // the run.
    bool accepted = false;
    if (type && type->is_string()) {
      const std::string& t = type->get_ref<const std::string&>();
      if (t == "sessionFlags") {
        accepted = true;
      } else if (t == "user") {
        accepted = file_text && *file_text == user_file && layer_file_without_rules(*file_text);
      } else if (t == "project") {
        // A project layer passes only when the reply gives a non-empty reason for its being
        // disabled.
        const std::string* reason = text_at(layer, "disabledReason");
        accepted = reason && !reason->empty();
      } else if (t == "system") {
        const Json* c = member(layer, "config");
        // A system layer may exist but must contribute nothing: its config is an empty object and
        // no "rules" entry stands beside its file.
        accepted = c && c->is_object() && c->empty() && file_text && layer_file_without_rules(*file_text);
      }
    }
    if (!accepted) return fail("Codex planning refuses active external or managed configuration layers");
  }
  return {};
}

Result<void> verify_sandbox(const Json& reply) {
  const Json* approval = member(reply, "approvalPolicy");
  const Json* type = at_pointer(reply, "sandbox", "type");
  const Json* network = at_pointer(reply, "sandbox", "networkAccess");
  if (approval && *approval == Json("never") && type && *type == Json("readOnly") && network &&
      *network == Json(false))
    return {};
  return fail("Codex did not confirm read-only sandbox with network disabled and approvals never");
}

bool layer_file_without_rules(std::string_view file) {
  std::filesystem::path p{std::string(file)};
  // The last test catches the root "/", which is its own parent and so names no file in a folder.
  if (!p.is_absolute() || !p.has_parent_path() || p.parent_path() == p) return false;
  struct ::stat st {};
  const std::string rules = (p.parent_path() / "rules").string();
  // lstat does not follow links, so even a dangling link named "rules" counts as an entry. For
  // "/home/u/config.toml" the path looked at is "/home/u/rules".
  if (::lstat(rules.c_str(), &st) == 0) return false;
  // Only "does not exist" passes. Any other error, such as a denied folder, leaves the question
  // open and counts as a refusal.
  return errno == ENOENT;
}

}  // namespace quilm::engine::codex_read_only

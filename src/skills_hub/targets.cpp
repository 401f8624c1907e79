/*
 * Turns an engine id into the folders that hold its skills. A table row goes through target_homes,
 * which picks the home folders, and skills_roots appends "skills" to each; target_views and
 * provided_skill_roots build on that result. The constant table is the only state held here, and
 * folder checks run on each call, so a folder that appears later shows in the next answer.
 * provided_skill_kind searches the provided roots to tell an engine's or plugin's skill from one
 * the hub may manage.
 */
#include "skills_hub/targets.h"

#include "agents/slash_commands.h"
#include "core/env.h"
#include "engine/resolve.h"
#include "settings/paths.h"
#include "skills_hub/folders.h"

namespace quilm::skills_hub::core {

const std::array<Target, 14>& target_table() {
  static constexpr std::array<Target, 14> kTable{{
      {"claude", "Claude", true},
      {"codex", "Codex", true},
      {"kimi", "Kimi", true},
      {"grok", "Grok", true},
      {"pi", "PI", true},
      {"omp", "OMP", true},
      {"dsh", "DeepSeek", true},
      {"agy", "Antigravity", true},
      {"gemini", "Gemini", true},
      {"opencode", "OpenCode", true},
      {"qoder", "Qoder", true},
      {"qoder-cn", "Qoder CN", true},
      {"hermes", "Hermes", true},
      {"agents", "Agents", false},
  }};
  return kTable;
}

// The pointer goes into the static table, so it stays valid for the whole run; null means an
// unknown id.
const Target* find_target(std::string_view id) {
  for (const auto& t : target_table())
    if (t.id == id) return &t;
  return nullptr;
}

namespace {
stdfs::path in_home(std::string_view rel) {
  stdfs::path home = paths::home_dir();
  // With no home folder known the path stays relative, and so resolves against the working
  // directory.
  return home.empty() ? stdfs::path(rel) : home / rel;
}
stdfs::path codex_home() { return engine::home_from_env("CODEX_HOME", ".codex"); }
}  // namespace

stdfs::path agent_dir_home(const std::vector<std::string_view>& vars, std::string_view folder) {
  for (auto v : vars)
    if (auto value = env::get(v); value && !value->empty()) return stdfs::path(*value);
  return in_home(folder) / "agent";
}

std::vector<stdfs::path> target_homes(const Target& t) {
  using engine::home_from_env;
  const std::string_view id = t.id;
  if (id == "claude") return {home_from_env("CLAUDE_CONFIG_DIR", ".claude")};
  if (id == "codex") return {codex_home()};
  if (id == "kimi") return {home_from_env("KIMI_CODE_HOME", ".kimi-code")};
  if (id == "grok") return {home_from_env("GROK_HOME", ".grok")};
  if (id == "pi") return {agent_dir_home({"PI_CODING_AGENT_DIR"}, ".pi")};
  // The OMP variable wins over the PI one; with both unset or empty the result is .omp/agent under
  // the home folder.
  if (id == "omp") return {agent_dir_home({"OMP_CODING_AGENT_DIR", "PI_CODING_AGENT_DIR"}, ".omp")};
  if (id == "dsh") return {home_from_env("DSH_HOME", ".dsh")};
  // Order matters: target_views shows the first root as the path, though it checks all of them for
  // availability.
  if (id == "agy")
    return {home_from_env("ANTIGRAVITY_HOME", ".gemini/antigravity-cli"), in_home(".gemini/antigravity"),
            in_home(".gemini/antigravity-ide")};
  if (id == "gemini") return {home_from_env("GEMINI_DIR", ".gemini")};
  if (id == "opencode") return {home_from_env("XDG_CONFIG_HOME", ".config") / "opencode"};
  if (id == "qoder") return {in_home(".qoder")};
  if (id == "qoder-cn") return {in_home(".qoder-cn")};
  if (id == "hermes") return {home_from_env("HERMES_HOME", ".hermes")};
  // Reached by "agents" and by any id without a branch above, so a new table row needs its own
  // line or it shares this folder.
  return {in_home(".agents")};
}

std::vector<stdfs::path> skills_roots(const Target& t) {
  auto homes = target_homes(t);
  for (auto& h : homes) h /= "skills";
  return homes;
}

HubResult<void> validate_targets(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (!find_target(id)) return std::unexpected(HubError::invalid_input("Unsupported target: " + id));
  return {};
}

Json target_views() {
  Json out = Json::array();
  for (const auto& t : target_table()) {
    if (!t.offered) continue;
    auto roots = skills_roots(t);
    bool available = false;
    // The parent is the engine's home, so an engine that has no skills folder yet still counts as
    // available.
    for (const auto& r : roots)
      if (is_dir(r) || is_dir(r.parent_path())) available = true;
    out.push_back(Json{{"id", t.id},
                       {"label", t.label},
                       {"path", roots.empty() ? std::string() : roots.front().string()},
                       {"readonly", false},
                       {"available", available}});
  }
  return out;
}

std::vector<std::pair<stdfs::path, std::string>> provided_skill_roots() {
  std::vector<std::pair<stdfs::path, std::string>> out;
  const auto codex = codex_home();
  if (auto sys = codex / "skills" / ".system"; is_dir(sys)) out.emplace_back(sys, "system");
  // Dereferenced without a check, which relies on the "dsh" row staying in the table.
  for (const auto& r : skills_roots(*find_target("dsh")))
    if (auto sys = r / ".system"; is_dir(sys)) out.emplace_back(sys, "system");
  for (auto& [dir, source] : slash_commands::plugin_command_dirs(codex)) out.emplace_back(dir, "plugin");
  return out;
}

std::optional<std::string> provided_skill_kind(std::string_view name) {
  auto last = fsutil::safe_name(name);
  if (!last) return std::nullopt;
  if (*last == kBuiltinSkill) return "builtin";
  // The first root holding the skill decides. System roots come before plugin ones, so a name
  // found in both is "system".
  for (const auto& [root, kind] : provided_skill_roots())
    if (scan::find_skill_md(root / *last)) return kind;
  return std::nullopt;
}

int source_kind_rank(std::string_view kind) {
  if (kind == "builtin") return 4;
  if (kind == "system") return 3;
  if (kind == "plugin") return 2;
  return 1;
}

}  // namespace quilm::skills_hub::core

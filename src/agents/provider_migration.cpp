// The agents' own configuration files, and their one-time move back from what an earlier provider
// writer put into them.
//
// That writer rewrote settings.json / config.toml / auth.json with the current provider and kept
// the file's earlier content under <app home>/provider-backups/<engine>. Providers now reach runs
// through the environment, so each such file goes back to its backup, but only when it still holds
// exactly what the writer would have produced: anything else is the user's own edit and is kept.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agents/provider_files.h"
#include "agents/provider_toml.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "engine/json_util.h"
#include "engine/resolve.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::provider_files {

namespace stdfs = std::filesystem;

namespace {

// The size limit that read_optional passes with each read: 16 shifted by 20 bits is 16,777,216
// bytes.
constexpr size_t kMaxConfigBytes = 16u << 20;

// render_claude removes these from the base before it adds the entry's variables, so a model name
// from the base does not linger beside a new provider. The list shapes the render, and a change to
// it changes which files on disk count as matching.
constexpr std::array<std::string_view, 9> LEGACY_CLAUDE_ENV_KEYS = {"ANTHROPIC_BASE_URL",
                                                                    "ANTHROPIC_AUTH_TOKEN",
                                                                    "ANTHROPIC_API_KEY",
                                                                    "ANTHROPIC_MODEL",
                                                                    "ANTHROPIC_DEFAULT_FABLE_MODEL",
                                                                    "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                                                    "ANTHROPIC_DEFAULT_SONNET_MODEL",
                                                                    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                                                    "ANTHROPIC_SMALL_FAST_MODEL"};

// One migration at a time, across every engine.
std::mutex PROVIDER_MIGRATION_LOCK;

// Replaces the extension rather than adding one: the backup "auth.json" with "migrated" gives
// "auth.migrated". Two files of one engine must therefore differ before the extension, as
// "config.toml" and "auth.json" do, or they would share their markers.
stdfs::path marker(const ProviderFileTarget& t, std::string_view ext) {
  stdfs::path p = t.backup;
  p.replace_extension(std::string(ext));
  return p;
}

using engine::json_util::member;

// Success means the value is an object, so the renderers can assign members without checking the
// type again. The two messages keep broken syntax apart from a wrong root.
Result<Json> parse_object(std::string_view text, std::string_view invalid, std::string_view not_object) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::string(invalid));
  if (!doc->is_object()) return fail(std::string(not_object));
  return std::move(*doc);
}

Result<std::string> render_claude(std::string_view base, const Json& entry) {
  Json root = QTRY(parse_object(base, "Invalid legacy Claude settings JSON",
                                "Legacy Claude settings root is not a JSON object"));
  if (auto it = root.find("env"); it != root.end() && it->is_object()) {
    for (std::string_view k : LEGACY_CLAUDE_ENV_KEYS) it->erase(std::string(k));
    // An "env" emptied by the removal goes away altogether; it is created again below only if the
    // entry brings variables.
    if (it->empty()) root.erase("env");
  }
  // Every other member of the settings replaces the base's member of that name whole. "env" is
  // left out because provider_launch_env reads it and drops blocked names and blank values.
  if (const Json* sc = member(entry, "settingsConfig"); sc && sc->is_object())
    for (const auto& [k, v] : sc->items())
      if (k != "env") root[k] = v;
  const LaunchEnv env = provider_launch_env("claude", entry);
  if (!env.empty()) {
    // An "env" that is missing or no object is replaced, since it could not take members by name.
    if (!root.contains("env") || !root["env"].is_object()) root["env"] = Json::object();
    for (const auto& [k, v] : env) root["env"][k] = v;
  }
  return json::dump_pretty(root);
}

Result<std::string> render_codex_auth(std::string_view base, const Json& entry) {
  auto key = codex_api_key(entry);
  // Without a key the base is returned byte for byte, not parsed and printed again, so even a base
  // that is no valid JSON passes.
  if (!key) return std::string(base);
  Json root = QTRY(
      parse_object(base, "Invalid legacy Codex auth JSON", "Legacy Codex auth root is not a JSON object"));
  root["OPENAI_API_KEY"] = *key;
  return json::dump_pretty(root);
}

Result<std::string> render_codex_config(std::string_view base, const Json& entry) {
  auto parsed = toml_edit::Document::parse(base);
  if (!parsed) return fail("Invalid legacy Codex config TOML");
  toml_edit::Document doc = std::move(*parsed);
  static const Json::json_pointer kConfig("/settingsConfig/config");
  std::optional<std::string> channel;
  // Text of only white space counts as none, and the entry's single fields are used instead.
  if (entry.contains(kConfig) && entry.at(kConfig).is_string() &&
      !text::trim(entry.at(kConfig).get_ref<const std::string&>()).empty())
    channel = entry.at(kConfig).get<std::string>();
  if (channel) {
    auto ch = toml_edit::Document::parse(*channel);
    if (!ch) return fail("parse channel config.toml: " + ch.error());
    // Only these five keys are taken over from the entry's own TOML text; it has no influence on
    // the rest of the base.
    for (std::string_view k :
         {"model", "model_provider", "model_reasoning_effort", "preferred_auth_method", "model_providers"})
      QTRY_VOID(doc.replace_top_level(k, *ch));
  } else {
    if (auto base_url = provider_value("codex", entry, "baseUrl")) {
      // Existing members of the table are the starting point, so those not set here are carried
      // into the new one.
      auto t = copy_toml_table(doc, "model_providers", "quilm").value_or(std::vector<toml_edit::Member>{});
      set_member_string(t, "name", trimmed_string(member(entry, "name")).value_or("Velamor"));
      set_member_string(t, "base_url", *base_url);
      // This is the name of a variable, not the key itself; render_codex_auth puts the key into
      // the other file.
      set_member_string(t, "env_key", "OPENAI_API_KEY");
      set_toml_table(doc, "model_providers", "quilm", t);
      set_toml_string(doc, {}, "model_provider", "quilm");
    }
    if (auto model = provider_value("codex", entry, "model")) set_toml_string(doc, {}, "model", *model);
  }
  return print_toml(doc);
}

Result<std::string> render_kimi(std::string_view base, const Json& entry) {
  auto parsed = toml_edit::Document::parse(base);
  if (!parsed) return fail("Invalid legacy Kimi config TOML");
  toml_edit::Document doc = std::move(*parsed);
  auto base_url = provider_value("kimi", entry, "baseUrl");
  auto key = provider_value("kimi", entry, "apiKey");
  auto model = provider_value("kimi", entry, "model");
  // With neither URL nor key there is no provider table to write, and the model name goes straight
  // into "default_model". With model "k2" and a key, "default_model" is "quilm" instead, and "k2"
  // stands in the models.quilm table.
  if (!base_url && !key) {
    if (model) set_toml_string(doc, {}, "default_model", *model);
    return print_toml(doc);
  }
  auto p = copy_toml_table(doc, "providers", "quilm").value_or(std::vector<toml_edit::Member>{});
  set_member_string(p, "type", "openai");
  // A URL or key missing from the entry leaves the member copied from the base as it was.
  if (base_url) set_member_string(p, "base_url", *base_url);
  if (key) set_member_string(p, "api_key", *key);
  set_toml_table(doc, "providers", "quilm", p);
  if (model) {
    auto m = copy_toml_table(doc, "models", "quilm").value_or(std::vector<toml_edit::Member>{});
    set_member_string(m, "provider", "quilm");
    set_member_string(m, "model", *model);
    set_toml_table(doc, "models", "quilm", m);
    set_toml_string(doc, {}, "default_model", "quilm");
  }
  return print_toml(doc);
}

// A JSON file matches its render when both parse and are the same value, whatever the order of
// members and the spacing; a TOML file only when the texts are the same.
bool same_content(std::string_view format, const std::string& file, const std::string& render) {
  if (format == "toml") return file == render;
  auto a = json::parse(file);
  auto b = json::parse(render);
  // Compared as sorted-key values, so the order of members does not count.
  return a && b && nlohmann::json(*a) == nlohmann::json(*b);
}

// The plan for one file, made in the first pass of migrate_locked and carried out in the second.
// In current and backup, no value means that the file does not exist, which is different from an
// empty text.
struct MigrationStep {
  stdfs::path marker;
  std::optional<std::string> current;
  std::optional<std::string> backup;
  ProviderFileTarget target;
  // True only when the file equals a render and is to be restored; otherwise the second pass
  // writes nothing but the marker.
  bool matched = false;
};

// A disabled section must be resolved to its earlier provider before this call, because the
// disabled marker is not excluded here.
bool is_real_provider(const std::optional<std::string>& id) {
  return id && !id->empty() && *id != config::kLocalSettingsJson && *id != config::kLocalConfigToml;
}

// Markers and saved copies, kept beside the backups of files that hold keys: the folders we make
// for them are 0700 and the files 0600.
Result<void> write_file(const stdfs::path& path, std::string_view bytes) {
  QTRY_VOID(paths::create_private_dirs(path.parent_path()));
  return settings::write_secret_file_atomic(path, bytes);
}

Result<void> migrate_locked(std::string_view engine, const config::ProviderSection& section) {
  // The first loop only reads and plans. A conflict in Codex's auth.json thus returns before
  // config.toml has been touched.
  std::vector<MigrationStep> steps;
  for (const ProviderFileTarget& target : file_targets(engine)) {
    const stdfs::path migrated = marker(target, "migrated");
    // The presence of the marker is what counts, not its text.
    if (QTRY(read_optional(migrated))) continue;
    std::optional<std::string> backup = QTRY(read_optional(target.backup));
    // Without a backup, only an "absent" marker shows that there was no file to save. With
    // neither, the file is skipped and gets no marker.
    if (!backup) {
      // With an error code, exists answers false on a failure instead of throwing, so the file is
      // skipped.
      std::error_code ec;
      if (!stdfs::exists(marker(target, "absent"), ec)) continue;
    }
    std::optional<std::string> current = QTRY(read_optional(target.path));
    MigrationStep step{migrated, current, backup, target, false};
    // Equal texts, or both files missing, mean there is nothing to restore. The step is queued
    // with matched still false, so only the marker gets written.
    if (current == backup) {
      steps.push_back(std::move(step));
      continue;
    }
    const std::string_view format = config_format(target.path);
    if (current && section.providers.is_object()) {
      for (const auto& [id, entry] : section.providers.items()) {
        auto render = legacy_render(engine, target, backup, entry);
        // An entry that cannot be rendered cannot have produced the file, so the search goes on
        // with the next one.
        if (!render) continue;
        if (same_content(format, *current, *render)) {
          step.matched = true;
          break;
        }
      }
    }
    // A file that matches no render is kept. It is a conflict only while a real provider is
    // selected, counting the one a disabled section was switched off from; otherwise it is marked
    // as done unchanged.
    if (!step.matched) {
      std::optional<std::string> selected = section.current;
      if (selected == config::kDisabled) selected = section.disabled_from;
      if (is_real_provider(selected)) {
        Json conflict = Json::object();
        conflict["path"] = target.path.string();
        conflict["backup"] = target.backup.string();
        return fail(std::string(kMigrationConflict) + json::dump(conflict));
      }
    }
    steps.push_back(std::move(step));
  }

  for (const MigrationStep& step : steps) {
    // Reads the file again because it may have been edited since the plan was made. Steps finished
    // before such a failure have their markers, so a retry skips them.
    std::optional<std::string> now = QTRY(read_optional(step.target.path));
    if (now != step.current)
      return fail(fmt::format("{} changed during provider migration; retry", step.target.path.string()));
    if (step.matched) {
      // The copy is saved before the file is overwritten or removed. An existing copy is kept, so
      // a second attempt cannot replace what the first one saved.
      const stdfs::path pre = marker(step.target, "pre-migration");
      std::error_code ec;
      // What the file held may carry a provider's key: the saved copy is private.
      if (step.current && !stdfs::exists(pre, ec)) QTRY_VOID(write_file(pre, *step.current));
      // Without a backup the earlier state was no file at all, so the file is removed; one that is
      // already gone counts as success.
      if (step.backup) {
        QTRY_VOID(settings::write_file_atomic(step.target.path, *step.backup));
      } else if (::unlink(step.target.path.c_str()) != 0 && errno != ENOENT) {
        return fail(fmt::format("remove {}: {}", step.target.path.string(), fs::errno_text(errno)));
      }
    }
    // The marker comes last, so a failure before it leaves the file to be tried again. If the
    // restore had already worked, the next run finds current equal to backup and only writes the
    // marker.
    QTRY_VOID(write_file(step.marker, step.target.path.string()));
  }
  return {};
}

}  // namespace

std::string_view config_format(const stdfs::path& path) {
  // The match is exact and respects case; every other extension, or none, counts as JSON.
  return path.extension() == ".toml" ? "toml" : "json";
}

std::vector<ProviderFileTarget> file_targets(std::string_view engine) {
  std::optional<stdfs::path> home;
  std::vector<std::string_view> names;
  if (engine == "claude") {
    home = engine::home_from_env("CLAUDE_CONFIG_DIR", ".claude");
    names = {"settings.json"};
  } else if (engine == "codex") {
    home = engine::resolve_codex_home();
    names = {"config.toml", "auth.json"};
  } else if (engine == "kimi") {
    home = engine::home_from_env("KIMI_CODE_HOME", ".kimi-code");
    names = {"config.toml"};
  } else if (engine == "grok") {
    home = engine::home_from_env("GROK_HOME", ".grok");
    names = {"config.toml"};
  } else if (engine == "codebuddy") {
    home = engine::home_from_env("CODEBUDDY_CONFIG_DIR", ".codebuddy");
    names = {"settings.json"};
  } else if (engine == "agy") {
    home = engine::antigravity_home();
    names = {"settings.json"};
  }
  std::vector<ProviderFileTarget> out;
  // An engine not listed above has no home and so no targets, and its migration succeeds without
  // doing anything.
  if (!home) return out;
  const stdfs::path backups = paths::app_home() / "provider-backups" / std::string(engine);
  // The backup keeps the file's own name, from which marker derives the names of the files beside
  // it.
  for (std::string_view n : names) out.push_back({*home / std::string(n), backups / std::string(n)});
  return out;
}

// None when the file does not exist; the error texts are "read {path}: {cause}".
Result<std::optional<std::string>> read_optional(const stdfs::path& path) {
  // Three outcomes stay apart: an error, no file, and text that may be empty.
  Result<std::optional<std::string>> text = fs::read_file_if_present(path, kMaxConfigBytes);
  if (!text) return fail("read " + text.error());
  return std::move(*text);
}

Result<std::string> legacy_render(std::string_view engine, const ProviderFileTarget& target,
                                  std::optional<std::string_view> base, const Json& entry) {
  const bool toml_file = config_format(target.path) == "toml";
  // A missing base stands for an empty document. For JSON that must be "{}", since an empty text
  // does not parse, while an empty text is valid TOML.
  const std::string_view text = base ? *base : (toml_file ? std::string_view() : std::string_view("{}"));
  try {
    if (engine == "claude") return render_claude(text, entry);
    if (engine == "codex")
      return target.path.filename() == "auth.json" ? render_codex_auth(text, entry)
                                                   : render_codex_config(text, entry);
    if (engine == "kimi") return render_kimi(text, entry);
    if (engine == "grok") return render_grok_config(text, entry);
  } catch (const std::exception& e) {
    return fail(std::string("provider render: ") + e.what());
  }
  // "codebuddy" and "agy" have target files but no renderer and end here. migrate_locked treats
  // that as no match, so a file of theirs that differs from its backup is never overwritten.
  return fail(fmt::format("{} has no legacy provider render", engine));
}

Result<void> migrate_legacy_provider_files(std::string_view engine, const config::ProviderSection& section) {
  // Held for the planning and the writing together. The mutex is not recursive, so nothing called
  // from migrate_locked may enter this function again.
  std::lock_guard lock(PROVIDER_MIGRATION_LOCK);
  try {
    return migrate_locked(engine, section);
  } catch (const std::exception& e) {
    // Exceptions from the JSON or file system libraries become a failed result, so callers have
    // one way to see errors.
    return fail(std::string("provider migration: ") + e.what());
  }
}

config::SyncProviderFiles provider_file_sync() {
  // The function captures nothing and may outlive this call; it uses the section only while it
  // runs.
  return [](std::string_view engine, const config::ProviderSection& before) {
    return migrate_legacy_provider_files(engine, before);
  };
}

}  // namespace quilm::provider_files

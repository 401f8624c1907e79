#include "agents/official_config.h"

#include <fmt/format.h>

#include "agents/provider_files.h"
#include "agents/provider_toml.h"
#include "core/record.h"
#include "settings/settings.h"

namespace quilm::official_config {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(OfficialConfigFile, {"path", &R::path}, {"format", &R::format}, {"content", &R::content},
                  {"exists", &R::exists});
QUILM_JSON_DEFINE(OfficialConfigDraft, {"path", &R::path}, {"content", &R::content});

namespace {

// The engine's section (a copy), or "unknown engine: {}".
Result<config::ProviderSection> section_of(std::string_view engine) {
  config::CliConfig c = QTRY(config::get_cli_config());
  const config::ProviderSection* s = c.section(engine);
  if (!s) return fail("unknown engine: " + std::string(engine));
  return *s;
}

}  // namespace

std::vector<std::string> provider_file_paths(std::string_view engine) {
  std::vector<std::string> out;
  if (!config::CliConfig{}.section(engine)) return out;
  for (const auto& t : provider_files::file_targets(engine)) out.push_back(t.path.string());
  return out;
}

Result<std::vector<OfficialConfigFile>> official_config_read(std::string_view engine) {
  const config::ProviderSection section = QTRY(section_of(engine));
  QTRY_VOID(provider_files::migrate_legacy_provider_files(engine, section));
  std::vector<OfficialConfigFile> out;
  for (const auto& t : provider_files::file_targets(engine)) {
    std::optional<std::string> text = QTRY(provider_files::read_optional(t.path));
    out.push_back({t.path.string(), std::string(provider_files::config_format(t.path)), text.value_or(""),
                   text.has_value()});
  }
  return out;
}

Result<void> official_config_write(config::ConfigStore& store, std::string_view engine,
                                   const std::vector<OfficialConfigDraft>& files) {
  auto lock = store.lock();
  const config::ProviderSection section = QTRY(section_of(engine));
  const auto targets = provider_files::file_targets(engine);
  if (targets.empty()) return fail(fmt::format("engine {} has no editable official config", engine));
  std::vector<const provider_files::ProviderFileTarget*> chosen;
  for (const auto& draft : files) {
    const provider_files::ProviderFileTarget* target = nullptr;
    for (const auto& t : targets)
      if (t.path.string() == draft.path) target = &t;
    if (!target) return fail(fmt::format("{} is not an official config file of {}", draft.path, engine));
    if (provider_files::config_format(target->path) == "toml") {
      if (auto doc = provider_files::parse_toml(draft.content); !doc)
        return fail(fmt::format("invalid TOML in {}: {}", draft.path, doc.error()));
    } else {
      auto doc = json::parse(draft.content);
      if (!doc) return fail(fmt::format("invalid JSON in {}: {}", draft.path, doc.error()));
      if (!doc->is_object()) return fail(fmt::format("{} must be a JSON object", draft.path));
    }
    chosen.push_back(target);
  }
  QTRY_VOID(provider_files::migrate_legacy_provider_files(engine, section));
  for (size_t i = 0; i < files.size(); ++i) {
    const stdfs::path& path = chosen[i]->path;
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message()));
    // A new file may hold keys (auth.json, api keys in settings): private from the start. An
    // existing file keeps its own mode.
    if (stdfs::exists(path, ec))
      QTRY_VOID(settings::write_file_atomic(path, files[i].content));
    else
      QTRY_VOID(settings::write_secret_file_atomic(path, files[i].content));
  }
  return {};
}

}  // namespace quilm::official_config

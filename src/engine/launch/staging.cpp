/*
 * Turns a channel's provider settings and environment map into changes on the engine's command.
 * stage_channel picks the road by engine id: Claude and CodeBuddy get a private JSON settings file
 * named by --settings, Kimi gets environment variables, Grok gets a private home directory, and
 * Codex is passed to a hook. The files and the home created here are recorded in
 * command.staging_paths, so whoever holds the command can remove them later. Each private file or
 * home goes into a folder that create_private_dir has made or checked first.
 * resolve_claude_channel_model stands apart: it works out a model name and writes nothing.
 */
#include "engine/launch/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/text_optional.h"
#include "core/toml_edit.h"
#include "core/unique_fd.h"
#include "engine/launch/claude_model.h"
#include "engine/resolve.h"
#include "settings/paths.h"

namespace quilm::engine::launch {

namespace stdfs = std::filesystem;

namespace {

// channel_env writes each of these names into the settings as an empty string unless the channel
// gives it a value, so a name the channel leaves out is still present in the file.
constexpr std::array<std::string_view, 15> kClaudeBlank = {
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR",
    "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR",
};
constexpr std::array<std::string_view, 4> kCodebuddyBlank = {
    "CODEBUDDY_BASE_URL", "CODEBUDDY_API_KEY", "CODEBUDDY_MODEL", "CODEBUDDY_INTERNET_ENVIRONMENT"};

template <std::size_t N>
Json channel_env(const std::array<std::string_view, N>& blank, const EnvMap& env) {
  // The blanks go in first because the channel's own entries must overwrite them. With only
  // ANTHROPIC_BASE_URL in the map, that name keeps its value and the other fourteen Claude names
  // stay empty. Names outside the blank list are added as well.
  Json out = Json::object();
  for (auto name : blank) out[std::string(name)] = "";
  for (const auto& [k, v] : env) out[k] = v;
  return out;
}

// A value of the environment map only when it is not empty.
std::optional<std::string> env_lookup(const EnvMap& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

using text::trimmed_non_blank;

std::string errno_message(int err) { return fs::errno_text(err); }

// Writes the JSON into the private settings file "<prefix>-<uuid>.json" of `dir` and joins it to
// the staging paths; the texts are those of each engine.
Result<stdfs::path> stage_settings_file(const stdfs::path& dir, std::string_view prefix,
                                        const std::string& json_text, PrivateJsonNames names,
                                        EngineCommand& command) {
  // QTRY returns before the push, so a failed write records no path; write_private_file has by
  // then unlinked a half-written file itself.
  stdfs::path file = QTRY(write_private_json(dir, prefix, json_text, names));
  command.staging_paths.push_back(file);
  return file;
}

Result<void> stage_claude(const Json& provider, const EnvMap& env, const RunSpec& spec,
                          EngineCommand& command) {
  Json settings = Json::object();
  if (auto sc = provider.find("settingsConfig"); sc != provider.end() && sc->is_object()) {
    // Only these two keys are carried over from the provider's settingsConfig; whatever else it
    // holds does not reach the staged file.
    for (const char* key : {"model", "alwaysThinkingEnabled"})
      if (auto v = sc->find(key); v != sc->end()) settings[key] = *v;
  }
  settings["env"] = channel_env(kClaudeBlank, env);
  // The run's model as it was given (only the test for a blank one trims it), unlike CodeBuddy's
  // and Kimi's, which are written trimmed.
  settings["model"] = trimmed_non_blank(spec.model) ? *spec.model : std::string("default");
  settings["apiKeyHelper"] = "";
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8, and the catch turns that into an ordinary
    // failure of the launch.
    text = settings.dump();
  } catch (const std::exception&) {
    return fail("Cannot serialize Claude channel settings");
  }
  auto file = QTRY(stage_settings_file(claude_staging_dir(), "channel", text,
                                       {"Claude staging", "Claude settings"}, command));
  // The arguments are added only once the file exists, so a failure above leaves the command's
  // argument list as it was.
  command.args.push_back("--settings");
  command.args.push_back(file.string());
  return {};
}

Result<void> stage_codebuddy(const EnvMap& env, const RunSpec& spec, EngineCommand& command) {
  // The run's model wins over CODEBUDDY_MODEL, and both are trimmed. A run model of "  " with " m1
  // " in the map gives "m1"; when both are blank the "model" key is left out of the file.
  std::optional<std::string> model = trimmed_non_blank(spec.model);
  if (!model) model = trimmed_non_blank(env_lookup(env, "CODEBUDDY_MODEL"));
  Json settings = Json::object();
  settings["env"] = channel_env(kCodebuddyBlank, env);
  if (model) settings["model"] = *model;
  auto file = QTRY(codebuddy::prepare_private_settings(codebuddy_staging_dir(), "channel", settings));
  // prepare_private_settings does not know the command, so its path has to be recorded here;
  // without this the file would be missing from the staging paths.
  command.staging_paths.push_back(file);
  command.args.push_back("--settings");
  command.args.push_back(file.string());
  return {};
}

Result<void> stage_kimi(const EnvMap& env, const RunSpec& spec, EngineCommand& command) {
  // Model, key and provider type are all settled before the first set_env, so a refused channel
  // leaves the command's environment untouched.
  std::optional<std::string> model = trimmed_non_blank(spec.model);
  if (!model) model = env_lookup(env, "KIMI_MODEL_NAME");
  if (!model) return fail("Select a model for the Kimi channel before sending");
  // Either name may supply the key, KIMI_MODEL_API_KEY first, but it is handed on under
  // KIMI_MODEL_API_KEY alone.
  std::optional<std::string> key = env_lookup(env, "KIMI_MODEL_API_KEY");
  if (!key) key = env_lookup(env, "KIMI_API_KEY");
  if (!key) return fail("The selected Kimi channel has no API key");
  // A missing or empty type counts as "openai"; a value other than the three accepted ones is
  // refused, not replaced by the default.
  std::string type = env_lookup(env, "KIMI_MODEL_PROVIDER_TYPE").value_or("openai");
  if (type != "openai" && type != "anthropic" && type != "kimi")
    return fail("Unsupported Kimi channel provider type");
  command.set_env("KIMI_MODEL_NAME", *model);
  command.set_env("KIMI_MODEL_API_KEY", *key);
  command.set_env("KIMI_MODEL_PROVIDER_TYPE", type);
  // With no base URL in the channel the variable is removed from the command, so that the
  // channel's key is not paired with a URL from elsewhere.
  std::optional<std::string> base = env_lookup(env, "KIMI_MODEL_BASE_URL");
  if (!base) base = env_lookup(env, "KIMI_BASE_URL");
  if (base)
    command.set_env("KIMI_MODEL_BASE_URL", *base);
  else
    command.remove_env("KIMI_MODEL_BASE_URL");
  if (auto effort = trimmed_non_blank(spec.effort)) command.set_env("KIMI_MODEL_THINKING_EFFORT", *effort);
  return {};
}

Result<void> stage_grok(const LaunchHooks& hooks, const Json& provider, const EnvMap& grok_env,
                        const RunSpec& spec, EngineCommand& command) {
  // Checked before anything is read or created, so this failure leaves nothing to clean up.
  if (!hooks.grok_legacy_provider) return fail("Grok provider channels are not available in this build");
  const stdfs::path grok_home = home_from_env("GROK_HOME", ".grok");
  const stdfs::path config_path = grok_home / "config.toml";
  std::string config_text;
  {
    std::error_code ec;
    if (stdfs::exists(config_path, ec)) {
      auto read = fs::read_file(config_path, 16u << 20);
      if (!read) return fail(fmt::format("read {}: {}", config_path.string(), read.error()));
      config_text = std::move(*read);
    }
  }
  // The hook receives the user's text, empty when there is no config.toml, and returns the text to
  // edit. The user's own file is only read; the result is written to the private home further
  // down.
  std::string text = QTRY(hooks.grok_legacy_provider(config_text, provider));

  // The user's file as they wrote it, with only the channel's lines changed.
  auto parsed = toml_edit::Document::parse(text);
  if (!parsed) return fail("Invalid Grok config TOML");
  toml_edit::Document doc = std::move(*parsed);
  // The first source that has a model wins: the run, then GROK_MODEL, then models.default of the
  // text itself. With none of them the document is rendered without further edits.
  std::optional<std::string> model = spec.model;
  if (!model) model = env_lookup(grok_env, "GROK_MODEL");
  if (!model) model = doc.get_string({"models"}, "default");
  if (model) {
    // A plain value where a table is needed is refused up front with its own message. For example,
    // a top-level model = "x" stops at "Grok model must be a table" instead of the general message
    // of the edits.
    auto is_value = [&](const toml_edit::Path& p) { return doc.holds_non_table(p); };
    if (is_value({"models"})) return fail("Grok models must be a table");
    if (is_value({"model"})) return fail("Grok model must be a table");
    // The model name is passed as a path element of its own, not joined to "model" with a dot.
    const toml_edit::Path entry{"model", *model};
    if (is_value(entry)) return fail("Grok model entry must be a table");
    // The lambda gathers the edits so that a failure in one of them ends in the single message
    // below. For model "m1" it sets models.default to "m1" and, in the entry model.m1, model to
    // "m1".
    auto edit = [&]() -> Result<void> {
      QTRY_VOID(doc.set_string({"models"}, "default", *model));
      QTRY_VOID(doc.set_string(entry, "model", *model));
      if (auto base = env_lookup(grok_env, "GROK_MODELS_BASE_URL"))
        QTRY_VOID(doc.set_string(entry, "base_url", *base));
      std::optional<std::string> key = env_lookup(grok_env, "XAI_API_KEY");
      if (!key) key = env_lookup(grok_env, "GROK_CODE_XAI_API_KEY");
      if (key) {
        // The entry's env_key is dropped when a literal key is written, so the entry does not name
        // two sources for its key.
        QTRY_VOID(doc.remove(entry, "env_key"));
        QTRY_VOID(doc.set_string(entry, "api_key", *key));
      }
      return {};
    };
    if (!edit()) return fail("Cannot serialize Grok channel config");
  }
  std::string rendered = doc.text();

  if (auto d = create_private_dir(grok_staging_dir()); !d)
    return fail(fmt::format("create grok staging dir: {}", d.error()));
  const stdfs::path private_home = grok_staging_dir() / fmt::format("grok-channel-{}", ids::uuid_v4());
  // An existing path is an error here, unlike in create_private_dir: the home must be new, so that
  // nothing already in it mixes with the copies.
  if (::mkdir(private_home.c_str(), 0700) != 0)
    return fail(fmt::format("create private grok home: {}", errno_message(errno)));
  // Recorded straight after mkdir, ahead of the copying, because each later step can fail and the
  // partly filled home must still be found by the cleanup.
  command.staging_paths.push_back(private_home);

  std::error_code ec;
  if (stdfs::is_directory(grok_home, ec)) {
    stdfs::directory_iterator it(grok_home, ec), end;
    if (ec) return fail(fmt::format("read grok home: {}", ec.message()));
    for (; it != end; it.increment(ec)) {
      if (ec) return fail(fmt::format("read grok home entry: {}", ec.message()));
      std::error_code st_ec;
      auto st = it->symlink_status(st_ec);
      if (st_ec) return fail(fmt::format("read grok home entry: {}", st_ec.message()));
      const std::string name = it->path().filename().string();
      // Links are not copied, and of the folders only "skills" is taken. A file "a.toml" is
      // copied, while "a.lock" and a folder "logs" are not. Skipping the "sessions" folder also
      // keeps that name free for the link made below.
      if (stdfs::is_symlink(st)) continue;
      if (name != "skills" && (stdfs::is_directory(st) || name.ends_with(".lock"))) continue;
      // A fresh set for each top-level entry, since it tracks only the folders on the current way
      // down.
      std::set<stdfs::path> copying;
      if (auto c = grok_config_dirs(it->path(), private_home / name, copying); !c)
        return fail(fmt::format("copy grok configuration input: {}", c.error()));
    }
    // A failed increment makes the iterator equal to the end, so the loop simply stops; this check
    // tells that apart from a complete listing.
    if (ec) return fail(fmt::format("read grok home entry: {}", ec.message()));
  }
  {
    // write_private_file refuses an existing path, so the copy must go first. The error of the
    // removal is not looked at: a file that stays makes the creation fail.
    const stdfs::path target = private_home / "config.toml";
    std::error_code rm;
    stdfs::remove(target, rm);  // a copied config.toml gives way to the channel's
    if (auto w = write_private_file(target, rendered); !w)
      return fail(fmt::format("write grok channel config: {}", w.error()));
  }
  // Created in the user's home beforehand, so that the link has a folder to point to even when
  // Grok has kept no sessions yet.
  const stdfs::path sessions = grok_home / "sessions";
  quilm::fs::create_dirs(sessions, ec);
  if (ec) return fail(fmt::format("create grok sessions dir: {}", ec.message()));
  // The channel's sessions land in the user's history: the private home's "sessions" is a link to
  // the user's folder. Removing the private home removes the link, never its target.
  stdfs::create_directory_symlink(sessions, private_home / "sessions", ec);
  if (ec) return fail(fmt::format("link grok session history: {}", ec.message()));
  // The command is pointed at the private home only after it is complete. The two other variables
  // are removed so that they do not accompany the new GROK_HOME.
  command.set_env("GROK_HOME", private_home.string());
  command.remove_env("GROK_CONFIG");
  command.remove_env("GROK_CONFIG_PATH");
  return {};
}

}  // namespace

stdfs::path claude_staging_dir() { return paths::app_home() / "claude-staging"; }
stdfs::path codebuddy_staging_dir() { return paths::app_home() / "codebuddy-staging"; }
stdfs::path grok_staging_dir() { return paths::app_home() / "grok-staging"; }

// Makes the last folder owner-only; missing parents are created without that demand. An existing
// folder is accepted and its mode corrected, so repeated calls succeed.
Result<void> create_private_dir(const stdfs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) quilm::fs::create_dirs(dir.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_message(errno));
  struct ::stat st {};
  // lstat does not follow links, so a link at this path is refused even when it leads to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_message(errno));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  // Covers an older folder, such as one with 0755, and also a umask that took owner bits away from
  // the mkdir above.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(errno_message(errno));
  return {};
}

Result<void> write_private_file(const stdfs::path& path, std::string_view bytes, mode_t mode,
                                const PrivateFileTexts& texts) {
  // The texts are templates filled at run time with the named arguments path and cause; a template
  // may leave one out, as the write text of write_private_json does.
  auto failure = [&](const char* text, int err) {
    return fail(fmt::format(fmt::runtime(text), fmt::arg("path", path.string()),
                            fmt::arg("cause", errno_message(err))));
  };
  // O_EXCL makes the call fail if anything, even a dangling link, is already at the path, so
  // callers must pass a new name. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     quilm::fs::creation_mode(path, mode)));
  if (!fd) return failure(texts.create, errno);
  // The error code is kept in err, so closing and unlinking cannot change the cause that is
  // reported. The partial file is removed here because callers record a path only on success.
  if (const int err = fd_io::write_all(fd.get(), bytes)) {
    fd.reset();
    ::unlink(path.c_str());
    return failure(texts.write, err);
  }
  return {};
}

Result<stdfs::path> write_private_json(const stdfs::path& dir, std::string_view prefix, std::string_view text,
                                       PrivateJsonNames names) {
  if (auto d = create_private_dir(dir); !d)
    return fail(fmt::format("create {} directory: {}", names.folder, d.error()));
  stdfs::path file = dir / fmt::format("{}-{}.json", prefix, ids::uuid_v4());
  // The doubled braces survive this first formatting as {path} and {cause}, which
  // write_private_file fills in. "Claude settings" gives "create private Claude settings: {path}:
  // {cause}". The names therefore must not contain braces themselves.
  const std::string create = fmt::format("create private {}: {{path}}: {{cause}}", names.file);
  const std::string write = fmt::format("write private {}: {{cause}}", names.file);
  QTRY_VOID(write_private_file(file, text, 0600, {create.c_str(), write.c_str()}));
  return file;
}

Result<void> stage_channel(const LaunchHooks& hooks, std::string_view engine, const Json& provider,
                           const EnvMap& env, const RunSpec& spec, EngineCommand& command) {
  if (engine == "claude") return stage_claude(provider, env, spec, command);
  if (engine == "codebuddy") return stage_codebuddy(env, spec, command);
  if (engine == "kimi") return stage_kimi(env, spec, command);
  if (engine == "grok") return stage_grok(hooks, provider, env, spec, command);
  if (engine == "codex") {
    if (hooks.apply_codex_channel) return hooks.apply_codex_channel(command, provider, env, spec);
    return fail("the Codex channel configuration is not available in this build");
  }
  // An engine without a branch above succeeds with its command unchanged.
  return {};
}

std::optional<std::string> resolve_claude_channel_model(const std::optional<std::string>& model,
                                                        const std::optional<Json>& provider,
                                                        const EnvMap& env) {
  // Without a channel the environment map is not consulted.
  if (!provider) {
    if (model) return resolve_launch_model(*model);
    return std::nullopt;
  }
  std::optional<std::string> channel;
  // The presence of ANTHROPIC_MODEL decides, not its content: even a blank value keeps
  // settingsConfig's model from being read, and is then dropped by the reset below.
  if (auto it = env.find("ANTHROPIC_MODEL"); it != env.end()) {
    channel = it->second;
  } else if (auto p = provider->find("settingsConfig"); p != provider->end() && p->is_object()) {
    if (auto m = p->find("model"); m != p->end() && m->is_string()) channel = m->get<std::string>();
  }
  if (channel && text::trim(*channel).empty()) channel.reset();
  std::string base;
  // A blank run model or the word "default" leaves the choice to the channel; if that has none
  // either, there is no answer.
  if (model && !text::trim(*model).empty() && *model != "default")
    base = *model;
  else if (channel)
    base = *channel;
  else
    return std::nullopt;
  // The four-character suffix is taken off so that the short names match, then put back once.
  // "sonnet[1m]" with ANTHROPIC_DEFAULT_SONNET_MODEL set to "x" gives "x[1m]", and a mapped
  // "x[1m]" is not given a second suffix. Without a mapping the short name itself is kept.
  const bool one_m = base.ends_with("[1m]");
  std::string name = one_m ? base.substr(0, base.size() - 4) : base;
  if (name == "opus" || name == "sonnet" || name == "haiku" || name == "fable") {
    if (auto it = env.find("ANTHROPIC_DEFAULT_" + text::to_upper(name) + "_MODEL"); it != env.end())
      name = it->second;
  }
  if (one_m && !name.ends_with("[1m]")) name += "[1m]";
  return name;
}

}  // namespace quilm::engine::launch

namespace quilm::engine::codebuddy {

// The kind serves twice, as the prefix of the file name and in the error text. The caller has to
// record the returned path for removal.
Result<std::filesystem::path> prepare_private_settings(const std::filesystem::path& folder,
                                                       std::string_view kind, const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception&) {
    return fail(fmt::format("Cannot serialize CodeBuddy {} settings", kind));
  }
  // New only, no link followed, owner-only from the first moment: the file may hold keys.
  return launch::write_private_json(folder, kind, text, {"CodeBuddy staging", "CodeBuddy settings"});
}

}  // namespace quilm::engine::codebuddy

namespace quilm::engine {

// Copies a file or a whole folder by recursion, passing over links as a success. `copying` holds
// the canonical paths of the folders being descended into, so meeting one of them again means a
// cycle. Each exit after the insertion erases its folder, which lets the same set serve sibling
// folders.
Result<void> grok_config_dirs(const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::set<std::filesystem::path>& copying) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(source, ec);
  if (ec) return fail(fmt::format("{}: {}", source.string(), ec.message()));
  if (std::filesystem::is_symlink(st)) return {};
  if (std::filesystem::is_directory(st)) {
    std::filesystem::path canonical = std::filesystem::canonical(source, ec);
    if (ec) return fail(fmt::format("{}: {}", source.string(), ec.message()));
    if (copying.contains(canonical)) return fail("cycle in Grok configuration directories");
    copying.insert(canonical);
    quilm::fs::create_dirs(destination, ec);
    if (ec) {
      copying.erase(canonical);
      return fail(fmt::format("{}: {}", destination.string(), ec.message()));
    }
    std::filesystem::directory_iterator it(source, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      auto r = grok_config_dirs(it->path(), destination / it->path().filename(), copying);
      if (!r) {
        copying.erase(canonical);
        return r;
      }
    }
    copying.erase(canonical);
    // Reached with an error when the folder could not be opened or a step of the listing failed,
    // since both end the loop early.
    if (ec) return fail(fmt::format("{}: {}", source.string(), ec.message()));
    return {};
  }
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("copy {} to {}: {}", source.string(), destination.string(), ec.message()));
  return {};
}

}  // namespace quilm::engine

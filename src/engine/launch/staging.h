// Private agent configuration for runs on a provider channel.
//
// When a run goes through a chosen provider, most agent programs cannot be pointed at it through
// the environment alone, and the user's own configuration must stay untouched. So the run gets a
// private copy under a staging folder of the application home, named with a fresh UUID, listed in
// the command's staging paths and removed when the run ends. Files that hold keys are created
// owner-only (0600) inside owner-only folders (0700), and never replace an existing file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "engine/engine_command.h"
#include "engine/launch/hooks.h"

namespace quilm::engine::launch {

// The staging roots under the application home.
std::filesystem::path claude_staging_dir();
std::filesystem::path codebuddy_staging_dir();
std::filesystem::path grok_staging_dir();

// Creates `dir` and its missing parents; `dir` itself ends up owner-only.
Result<void> create_private_dir(const std::filesystem::path& dir);
// The errors of write_private_file's two steps, creating the file and writing it. In each,
// "{path}" stands for the file and "{cause}" for the system's text of the failure.
struct PrivateFileTexts {
  const char* create = "{path}: {cause}";
  const char* write = "{cause}";
};
// Creates `path` (which must not exist; a link there is refused) with `mode` and writes `bytes`.
// A file that could not be written whole is removed.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                                const PrivateFileTexts& texts = {});

// Creates `dir` as create_private_dir does and in it the new owner-only file "<prefix>-<uuid>.json"
// holding `text`, as write_private_file does, and answers its path. The errors name the folder
// and the file after `folder` and `file`: "create {folder} directory: {cause}", "create private
// {file}: {path}: {cause}", "write private {file}: {cause}".
struct PrivateJsonNames {
  std::string_view folder;
  std::string_view file;
};
Result<std::filesystem::path> write_private_json(const std::filesystem::path& dir, std::string_view prefix,
                                                 std::string_view text, PrivateJsonNames names);

// Stages the channel of "claude", "codebuddy", "kimi", "codex" or "grok" into the command (any
// other engine: nothing). Everything staged is in `command.staging_paths` as soon as it exists,
// also when a later step fails.
Result<void> stage_channel(const LaunchHooks& hooks, std::string_view engine, const Json& provider,
                           const EnvMap& env, const RunSpec& spec, EngineCommand& command);

// The Claude model of a run on a channel: the requested model (unless blank or "default"), else
// the channel's model; "opus", "sonnet", "haiku" and "fable" through the channel's
// ANTHROPIC_DEFAULT_<ALIAS>_MODEL, a "[1m]" suffix kept. Without a provider: the requested model
// through the user's Claude settings.
std::optional<std::string> resolve_claude_channel_model(const std::optional<std::string>& model,
                                                        const std::optional<Json>& provider,
                                                        const EnvMap& env);

}  // namespace quilm::engine::launch

namespace quilm::engine::codebuddy {

// Writes `value` as compact JSON into a new private settings file "<kind>-<uuid>.json" of `folder`
// (created owner-only with its parents) and answers its path. The file is created with mode 0600
// and only when no such file exists; when the write fails it is removed again. Errors: "Cannot
// serialize CodeBuddy {kind} settings", "create CodeBuddy staging directory: {}", "create private
// CodeBuddy settings: {}", "write private CodeBuddy settings: {}".
Result<std::filesystem::path> prepare_private_settings(const std::filesystem::path& folder,
                                                       std::string_view kind, const Json& value);

}  // namespace quilm::engine::codebuddy

namespace quilm::engine {

// Copies a Grok configuration tree into a private home: links are skipped, files replaced,
// folders created; a folder already being copied (by its canonical path) fails with "cycle in Grok
// configuration directories". `copying` holds the canonical paths of the folders being copied.
Result<void> grok_config_dirs(const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::set<std::filesystem::path>& copying);

}  // namespace quilm::engine

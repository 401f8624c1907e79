// Where the application keeps its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace quilm::paths {

// The application home: the folder named by portable-data.json beside the executable, else
// <home>/.quilm-next. Computed once per process.
std::filesystem::path app_home();
// Creates the application home with its missing parents (each new folder 0700). The home itself is private:
// an existing one that we own is tightened, and so is everything of ours below it (folders 0700,
// files 0600, or 0700 when executable; links are left alone). The home becomes core's private root
// (fs::set_private_root), so what the process creates there later is private whatever the umask.
Result<void> ensure_app_home();
// Creates every missing folder of `dir` with mode 0700 (folders that will hold keys); folders that
// exist keep their mode. "mkdir {}: {}".
Result<void> create_private_dirs(const std::filesystem::path& dir);
// Removes what interrupted atomic writes of this application left in the application home
// (".<name>.<32 hex digits>.tmp"); answers how many. Call while holding the instance lock, so no
// write of a running instance is cut short.
std::size_t remove_stale_temp_files();
// The portable home from portable-data.json {"appHome": "/abs/path"} beside the executable.
std::optional<std::filesystem::path> portable_app_home();
// The same rule for a given executable folder.
std::optional<std::filesystem::path> portable_app_home_in(const std::filesystem::path& exe_dir);

std::filesystem::path settings_json_path();
std::filesystem::path config_json_path();
std::filesystem::path app_db_path();
// <app home>/pasted-images: images pasted into the composer. Always one of the allowed roots.
std::filesystem::path pasted_images_dir();

// The user's home folder: $HOME, the password database, the current folder, or ".".
std::filesystem::path home_dir();
// The folder holding the running executable.
Result<std::filesystem::path> current_exe_dir();

// Files of the former version (read once by the one-time imports; never created).
std::filesystem::path legacy_app_home();
std::filesystem::path legacy_agent_json_path();
std::filesystem::path legacy_bundle_data_dir();
std::filesystem::path legacy_settings_json_path();
std::filesystem::path legacy_workspaces_json_path();
// The per-user data folder: $XDG_CONFIG_HOME, else <home>/.config, else the home folder.
std::filesystem::path data_dir();

// $CODEX_HOME/prompts (read at each call), else <home>/.codex/prompts.
std::filesystem::path codex_prompts_dir();

// The path's text with every backslash turned into "/".
std::string to_slash_path(const std::filesystem::path& p);

// Tests only: forget the computed application home so the next call computes it again.
void reset_for_tests();

}  // namespace quilm::paths

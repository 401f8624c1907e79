// Finding the program that starts an engine, and the search path every agent process gets.
//
// Agent programs land in many places: the distribution's folders on PATH, but just as often a
// package manager's folder of the user's (npm's global prefix, bun, cargo, volta, pnpm, mise shims,
// an nvm or fnm Node version) that only a login terminal puts on PATH. A desktop application
// started from the session menu does not see those, so the resolver searches them itself, and the
// same folders are appended to the PATH of every agent process so that the agent finds `node`,
// `git` and its helpers just as a terminal would.
//
// Rules that keep a launch from picking up the wrong file:
//  - the current directory is never searched (neither an empty nor a relative PATH entry counts),
//    so a checkout that ships a file named like an agent cannot take its place;
//  - a candidate is an executable regular file (links followed); broken links and folders are
//    passed over;
//  - scripts are started directly: the kernel reads their "#!" line, so an npm shim (a link to a
//    JavaScript file starting with "#!/usr/bin/env node") needs no wrapper.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::engine::resolve {

// A startable command: the program and the arguments that must precede the caller's own.
struct Command {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

// The one way a program path becomes a command. On this platform every program, script or not,
// is started directly, so this is the path (as given) with no arguments; callers append theirs.
Command command_for_program(std::string_view program_path);

// The path (or bare name) with which a program is started: a name or path that names an existing
// file (a text holding "/") is kept; a bare name is searched with `resolve_program`; otherwise the
// trimmed text is returned unchanged (the spawn reports the failure). Empty gives empty.
std::string resolve_command_name(std::string_view name);

// Finds the program `name` (a bare file name): an override that names an existing file wins;
// then every candidate folder in order (`search_dirs_cached`), then the PATH folders. None when
// nothing is found or the name is not a bare file name.
std::optional<std::filesystem::path> resolve_program(std::string_view name,
                                                     std::optional<std::string_view> override_path);

// Appends `dir` unless an equal entry is present (exact text: file names are case-sensitive here).
void push_unique_dir(std::vector<std::filesystem::path>& dirs, const std::filesystem::path& dir);

// The package-manager folders, in order of preference (entries may not exist; see the .cpp for
// the list). The npm prefix in it is asked of npm once per process: the first call that needs it
// runs the probe (which may block for up to about 2.25 seconds; a call beside it waits for that
// answer), and every later call reuses the answer. A probe that got no answer from npm (npm not
// found, not started, or abandoned) is tried again by the next call.
std::vector<std::filesystem::path> candidate_dirs();
// The same list through a process-wide cache slot that is reused while it is at most 30 seconds
// old. Two callers that find it stale may both compute; the later store wins.
std::vector<std::filesystem::path> search_dirs_cached();
std::vector<std::filesystem::path> search_dirs_cached(const Clock& clock);
// Tests only: empties the cache slot and forgets the kept npm prefix.
void reset_search_dirs_cache_for_tests();

// The folders of a child's PATH: the explicit program's folder (when given), then each absolute
// entry of PATH in order, then each candidate folder that exists; no duplicates.
std::vector<std::filesystem::path> search_path_dirs(std::optional<std::string_view> explicit_program,
                                                    const std::vector<std::filesystem::path>& candidates);
// Those folders joined with ":", from the cached candidate list.
std::string child_path_value(std::optional<std::string_view> explicit_program);
// The PATH given to every agent process.
std::string default_child_path();
// The folders of a PATH-like text (absolute entries only), then those of `default_child_path`,
// without duplicates, joined with ":".
std::string merge_search_path(std::optional<std::string_view> path_text);

// An npm prefix as npm or its variables state it: trimmed; empty, "undefined" and "null" (ASCII
// case ignored) give none.
std::optional<std::string> npm_prefix_value(std::string_view text);

// Asks `npm config get prefix` with PATH set to `search_path`, finding npm in those folders (then
// in the process's PATH). Gives up after `deadline` (the process tree is killed) or when the
// answer grows past 16 KiB. None on any failure.
std::optional<std::string> probe_npm_prefix(const std::string& search_path,
                                            std::chrono::milliseconds deadline = std::chrono::seconds(2));

// Looks `name` up in `dirs`: the first executable regular file `dir/name`.
std::optional<std::filesystem::path> find_in_dirs(std::string_view name,
                                                  const std::vector<std::filesystem::path>& dirs);

// Checks a program override from the settings: the canonical path, or the text that says why it
// cannot be used. The settings module supplies the real check.
using BinaryValidator = std::function<Result<std::filesystem::path>(std::string_view)>;

// What the program resolution reads of the settings.
struct BinarySettings {
  // The engine's program override ("codexBin", "qoderCnBin", ...) when it holds a string.
  std::optional<std::string> override_text;
  // The settings' Codex home, when set.
  std::optional<std::string> codex_home;
};

// The path (or bare name) that starts an engine's program. Never fails:
//  1. an override that is not blank and passes `validate` is used (through resolve_command_name);
//     one that fails is logged ("[engine] ignoring invalid {} bin override: {}") and ignored;
//  2. "codex": the program `resolve_codex_binary` finds;
//  3. "claude": <app home>/bin/claude when that file exists;
//  4. otherwise resolve_command_name of `engine::cli_program_name` (the bare name when not found).
std::string resolve_engine_binary(std::string_view engine_id, const BinarySettings& settings,
                                  const BinaryValidator& validate);

// The same with the application settings: the override under the engine's "…Bin" key, the
// settings' Codex home, and the settings' own path check.
std::string resolve_engine_binary(const settings::AppSettings& settings, std::string_view engine_id);

// <codex home>/bin/codex, when the settings name a Codex home and that file exists.
std::optional<std::string> resolve_codex_binary(const std::optional<std::string>& codex_home);

}  // namespace quilm::engine::resolve

namespace quilm::engine {

// The name under which an engine's program is searched: "qoder" -> "qodercli", "qoder-cn" ->
// "qoderclicn", "minimax" -> "mcode", any other id -> the id itself.
std::string cli_program_name(std::string_view engine_id);

// A tool home folder: the variable's value when it is named and set to a non-blank value (a
// leading "~" or "~/" expanded to the user's home), otherwise the user's home joined with
// `default_relative` (an empty base when the home is unknown).
std::filesystem::path home_from_env(std::optional<std::string_view> variable,
                                    std::string_view default_relative);

// The Codex home: the settings' override when it is not blank (a leading "~" expanded), else
// CODEX_HOME or ~/.codex.
std::filesystem::path resolve_codex_home();
// The Antigravity home: ANTIGRAVITY_HOME or ~/.gemini/antigravity-cli.
std::filesystem::path antigravity_home();

}  // namespace quilm::engine

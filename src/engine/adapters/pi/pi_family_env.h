// The pi-family agents' own files: the agent directory, the credential file "auth.json" and the
// custom models file ("models.json" for pi, JSON with comments; "models.yml" for omp), and the
// environment variables a models file refers to, which the launcher takes from the user's login
// shell so that a key exported in ~/.profile reaches an agent started from the desktop.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::engine {

namespace pi_family_auth {

// $PI_CODING_AGENT_DIR when set and not empty (both engines); else ~/.pi/agent or ~/.omp/agent.
// "[PI_FAMILY_AUTH_ENGINE] unsupported engine: <id>" for any other engine.
Result<std::filesystem::path> agent_dir(std::string_view engine_id);
// The agent directory joined with "models.json" (pi) or "models.yml" (omp).
Result<std::filesystem::path> models_file_path(std::string_view engine_id);

// How a stored key value is given: "command" ("!…"), "envRef" ("$…") or "literal".
std::string key_source(std::string_view value);
// "!…" and "$…" as they are; up to 10 characters eight middle dots; longer: the first 6
// characters, eight middle dots, the last 4.
std::string mask_key(std::string_view value);

// The credential file: none when it is missing; errors "[PI_FAMILY_AUTH_READ] …" and
// "[PI_FAMILY_AUTH_CORRUPTED] …".
Result<std::optional<Json>> read_auth_json(const std::filesystem::path& path);
// Pretty-printed with a final newline, through write_file_atomic.
Result<void> write_auth_json(const std::filesystem::path& path, const Json& object);
// Creates the parent folders, writes ".<name>.tmp-<pid>" beside the file and renames it over the
// file. The new file is readable by its owner only (it holds keys); the old file stays untouched
// when the write fails. Errors "[PI_FAMILY_AUTH_WRITE] …".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A models file's text, parsed (YAML for omp, JSON with comments for the others) and checked for
// shape; errors "[PI_FAMILY_MODELS_INVALID] …" and "[PI_FAMILY_MODELS_SHAPE] …".
Result<Json> parse_models_config(std::string_view engine_id, std::string_view text);
// The JSON text without its "//" and "/* */" comments (strings kept as they are).
std::string strip_json_comments(std::string_view text);

// The template shown when the models file is missing.
std::string_view models_template(std::string_view engine_id);

// {"file": {path, format, exists}, "text", "template", "providers": [{id, name, baseUrl, api,
// modelCount, hasApiKey}], "parseError"}.
Result<Json> models_config_read(std::string_view engine_id);
// Checks the text, then replaces the models file with it, comments included, and answers the file
// as models_config_read reads it back.
Result<Json> models_config_write(std::string_view engine_id, std::string_view text);

}  // namespace pi_family_auth

namespace pi_family_env {

// The engine's models file; none for other engines or when the agent directory is unknown.
std::optional<std::filesystem::path> models_file(std::string_view engine_id);
// The names of the environment variables that the models file text refers to (sorted); empty
// for other engines and for a text that does not parse.
std::set<std::string> referenced_env_names(std::string_view engine_id, std::string_view text);
// The same names, in order, as the launcher asks for them.
std::vector<std::string> read_models_providers(std::string_view engine_id, std::string_view text);
// Adds the variable names referenced in the value's strings ("$NAME", "${NAME}"; "$$" and "$!"
// escape; strings beginning with "!" are commands and skipped).
void collect_env_refs(const Json& value, std::set<std::string>& names);

}  // namespace pi_family_env
}  // namespace quilm::engine

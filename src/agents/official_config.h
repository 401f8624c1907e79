// The agents' own configuration files, shown to and edited in the front end's text editor. Every
// read and write first runs the legacy provider migration, so the editor never shows a file that
// the migration is about to restore.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/config.h"

namespace quilm::official_config {

struct OfficialConfigFile {
  std::string path;
  std::string format;   // "json" or "toml"
  std::string content;  // "" when the file does not exist
  bool exists = false;
  bool operator==(const OfficialConfigFile&) const = default;
};
QUILM_JSON_RECORD(OfficialConfigFile);

struct OfficialConfigDraft {
  std::string path;
  std::string content;
  bool operator==(const OfficialConfigDraft&) const = default;
};
QUILM_JSON_RECORD(OfficialConfigDraft);

// The engine's configuration file paths, in order; empty for an engine without files or section.
std::vector<std::string> provider_file_paths(std::string_view engine);
Result<std::vector<OfficialConfigFile>> official_config_read(std::string_view engine);
// Checks every draft before writing any; the provider store itself is not changed.
Result<void> official_config_write(config::ConfigStore& store, std::string_view engine,
                                   const std::vector<OfficialConfigDraft>& files);

// What a remote (web) client may see and write of the same files. Reading: the value of every
// member or key whose name reads as a credential (the provider store's name rule: KEY, APIKEY,
// TOKEN, SECRET, PASSWORD, PASSWD, CREDENTIALS, authorization headers) becomes "***", then the
// text's remaining secrets are masked. Writing: a draft that still holds "***" at such a name is
// refused (the client never had the key, so writing it back would destroy it).
Result<std::vector<OfficialConfigFile>> read_for_remote(std::string_view engine);
Result<void> write_for_remote(config::ConfigStore& store, std::string_view engine,
                              const std::vector<OfficialConfigDraft>& files);
// The masking of one file's text ("json" or "toml"); a text that does not parse is masked by
// mask_secrets alone.
std::string mask_for_remote(std::string_view format, std::string_view text);
// The first credential name in the text that holds "***", as "a.b.c"; none when there is none.
std::optional<std::string> masked_credential(std::string_view format, std::string_view text);

}  // namespace quilm::official_config

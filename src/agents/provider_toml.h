// The TOML table edits of the provider renders (Grok, Codex and Kimi configuration files), on the
// layout-keeping editor: a render of the user's file changes only the lines it is about.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/toml_edit.h"

namespace quilm::provider_files {

// Inserts or replaces `key` with the string when `table` is a table (inline or not); a missing
// table is added. Anything else is left alone.
void set_toml_string(toml_edit::Document& doc, const toml_edit::Path& table, std::string_view key,
                     std::string_view value);
// doc[outer][inner] = members; a missing outer table stays implicit (no header of its own); an
// outer member that is not a table is left alone.
void set_toml_table(toml_edit::Document& doc, std::string_view outer, std::string_view inner,
                    const std::vector<toml_edit::Member>& members);
// The members of doc[outer][inner] in order when that is a table (inline or not).
std::optional<std::vector<toml_edit::Member>> copy_toml_table(const toml_edit::Document& doc,
                                                              std::string_view outer, std::string_view inner);
// Sets a member of a copied table (replacing an earlier value, else appending).
void set_member_string(std::vector<toml_edit::Member>& members, std::string_view key, std::string_view value);

// Parses TOML text for reading; the parser's message on failure.
Result<toml::table> parse_toml(std::string_view text);
// The document's text, ending in a newline when it holds anything.
std::string print_toml(const toml_edit::Document& doc);

}  // namespace quilm::provider_files

// The TOML table edits of the provider renders (Grok, Codex and Kimi configuration files).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <toml++/toml.h>

#include "core/result.h"

namespace quilm::provider_files {

// Inserts or replaces `key` with the string when `item` is a table (inline or not).
void set_toml_string(toml::node* item, std::string_view key, std::string_view value);
// doc[outer][inner] = item; a missing outer table is created empty (it prints no header of its
// own while it holds only tables); an outer member that is not a table is left alone.
void set_toml_table(toml::table& doc, std::string_view outer, std::string_view inner, toml::table item);
// A standard-table copy of doc[outer][inner] when that is a table (inline or not).
std::optional<toml::table> copy_toml_table(const toml::table& doc, std::string_view outer, std::string_view inner);

// Parses TOML text; the parser's message on failure.
Result<toml::table> parse_toml(std::string_view text);
std::string print_toml(const toml::table& doc);

}  // namespace quilm::provider_files

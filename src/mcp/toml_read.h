// Reading TOML server tables (Codex and Grok files): toml++ for the values, the layout-keeping
// editor for the order in which the file writes its servers (toml++ tables are sorted).
#pragma once

#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/toml_edit.h"
#include "mcp/records.h"

namespace quilm::mcp::toml_read {

struct Parsed {
  toml_edit::Document doc;
  toml::table root;
};

// format "{path}: invalid TOML: {error}".
McpResult<Parsed> parse(std::string_view text, const std::filesystem::path& path);

// The keys of the table at `key` in document order, with the table of each (none: not a table).
std::vector<std::pair<std::string, const toml::table*>> servers(const Parsed& p, std::string_view key);

// The text items of an array, other items skipped.
std::vector<std::string> string_items(const toml::node* node);
// The trimmed text of a string node; none when missing, not a string or blank.
std::optional<std::string> trimmed(const toml::node* node);
// The sorted keys of a table node; empty for anything else.
std::vector<std::string> sorted_table_keys(const toml::node* node);
// The (key, text) pairs of a table in document order (others left out).
Pairs string_pairs(const Parsed& p, const std::vector<std::string>& path, const toml::node* node);

McpServerDefinition server_definition(const Parsed& p, const std::string& servers_key,
                                      const std::string& name, const toml::table& server);

}  // namespace quilm::mcp::toml_read

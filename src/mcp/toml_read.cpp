/*
 * Parses one text twice and reads MCP server definitions from the pair. The editor document
 * supplies the order of keys and the toml++ table supplies the values, so the ordered readers walk
 * the former and look each key up in the latter. Both halves must therefore come from the same
 * text, which parse ensures.
 */
#include "mcp/toml_read.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace quilm::mcp::toml_read {

// The text must pass both parsers. toml++ reports errors by throwing, and the exception is turned
// into the same McpError here so that callers handle one kind of failure.
McpResult<Parsed> parse(std::string_view text, const std::filesystem::path& path) {
  auto doc = toml_edit::Document::parse(text);
  if (!doc)
    return std::unexpected(
        McpError::format(fmt::format("{}: invalid TOML: {}", path_text(path), doc.error())));
  try {
    toml::table root = toml::parse(text);
    return Parsed{std::move(*doc), std::move(root)};
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        McpError::format(fmt::format("{}: invalid TOML: {}", path_text(path), e.description())));
  }
}

// The table pointers refer into p.root, so `p` must outlive the result.
std::vector<std::pair<std::string, const toml::table*>> servers(const Parsed& p, std::string_view key) {
  std::vector<std::pair<std::string, const toml::table*>> out;
  const toml::table* table = p.root[key].as_table();
  if (!table) return out;
  for (const std::string& name : p.doc.keys({std::string(key)}))
    out.emplace_back(name, (*table)[name].as_table());
  return out;
}

std::vector<std::string> string_items(const toml::node* node) {
  std::vector<std::string> out;
  const toml::array* arr = node ? node->as_array() : nullptr;
  if (!arr) return out;
  for (const toml::node& item : *arr)
    if (auto s = item.value<std::string>()) out.push_back(*s);
  return out;
}

std::optional<std::string> trimmed(const toml::node* node) {
  if (!node) return std::nullopt;
  auto s = node->value<std::string>();
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> sorted_table_keys(const toml::node* node) {
  std::vector<std::string> out;
  const toml::table* t = node ? node->as_table() : nullptr;
  if (!t) return out;
  for (const auto& [k, _] : *t) out.emplace_back(k.str());
  std::sort(out.begin(), out.end());
  return out;
}

// `path` and `node` must name the same table: the keys come from the first and the values from the
// second, and a key found only in one is dropped.
Pairs string_pairs(const Parsed& p, const std::vector<std::string>& path, const toml::node* node) {
  Pairs out;
  const toml::table* t = node ? node->as_table() : nullptr;
  if (!t) return out;
  for (const std::string& k : p.doc.keys(path))
    if (auto v = (*t)[k].value<std::string>()) out.emplace_back(k, *v);
  return out;
}

// The transport is read from the member called "type". A blank command or URL counts as absent,
// because trimmed turns it into none.
McpServerDefinition server_definition(const Parsed& p, const std::string& servers_key,
                                      const std::string& name, const toml::table& server) {
  McpServerDefinition d;
  d.command = trimmed(server.get("command"));
  d.args = string_items(server.get("args"));
  d.env = string_pairs(p, {servers_key, name, "env"}, server.get("env"));
  d.cwd = trimmed(server.get("cwd"));
  d.url = trimmed(server.get("url"));
  d.headers = string_pairs(p, {servers_key, name, "headers"}, server.get("headers"));
  d.transport = trimmed(server.get("type"));
  return d;
}

}  // namespace quilm::mcp::toml_read

/*
 * Supplies the groundwork for handling MCP configuration: JSON forms of the inventory records,
 * entry id parsing, URL masking, small JSON helpers, workspace resolution and bounded reading of
 * config files. Failures are returned as McpError values whose code gives the kind and whose
 * message usually names the file. A config file is read as checked UTF-8 text, parsed from that
 * text, and identified by a hash of it, so a later change can be detected by comparing versions.
 */
#include "mcp/records.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "settings/workspace_guard.h"

namespace quilm::mcp {

namespace {

// Configuration files are small; anything this large is not one, and reading it whole would only
// cost memory.
constexpr std::size_t kMaxConfigBytes = std::size_t(64) << 20;

// The offset of the first byte that does not start a valid UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view s) {
  // Steps from one sequence to the next, taking the length from the lead byte; a stray
  // continuation byte gets length 0 and ends the search. In the bytes 61 E4 B8, the E4 at index 1
  // asks for 3 bytes, 1 + 3 exceeds the size of 3, and the result is 1.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return s.size();
}

// application/x-www-form-urlencoded, as browsers read and write query strings.
std::string form_decode(std::string_view s) { return text::from_utf8_lossy(ids::form_decode(s)); }

std::string form_encode(std::string_view s) { return ids::percent_encode(s, "*-._", true); }

// Names must be written in lower case here, because sensitive_key lowers the key before comparing.
constexpr std::array<std::string_view, 16> kSensitive{
    "key",        "apikey",        "api_key",   "api-key", "token",  "access_token",
    "auth",       "authorization", "password",  "passwd",  "secret", "client_secret",
    "credential", "credentials",   "signature", "sig"};

// Matches a listed name as the whole key or as its last part after a separator, whatever the case.
// In "page_token" the character at index 10 - 5 - 1 = 4 is "_", so it matches; "monkey" ends in
// "key" but has "n" before it and does not.
bool sensitive_key(std::string_view key) {
  const std::string k = text::to_lower(key);
  for (std::string_view name : kSensitive) {
    if (k == name) return true;
    if (k.size() > name.size() && k.ends_with(name)) {
      const char before = k[k.size() - name.size() - 1];
      if (before == '_' || before == '-' || before == '.') return true;
    }
  }
  return false;
}

}  // namespace

// Gives a missing file and a denied one their own codes, so callers can tell them apart without
// reading the message; any other errno becomes "internal".
McpError McpError::from_io(const std::filesystem::path& path, int err) {
  std::string code = err == ENOENT                     ? "not_found"
                     : (err == EACCES || err == EPERM) ? "permission"
                                                       : "internal";
  return {std::move(code), path_text(path) + ": " + fs::errno_text(err)};
}

McpError McpError::server_not_found(std::string_view name) {
  return not_found(fmt::format("配置文件中不存在 MCP 服务「{}」", name));
}

QUILM_JSON_DEFINE(McpError) = {
    {"code", &R::code},
    {"message", &R::message},
};

QUILM_JSON_DEFINE(McpSourceError) = {
    {"source", &R::source},
    {"path", &R::path},
    {"message", &R::message},
};

QUILM_JSON_DEFINE(McpSourceInfo) = {
    {"source", &R::source},
    {"path", &R::path},
    {"exists", &R::exists},
};

// The quoted names are the JSON keys and are independent of the member names: args_count is
// written as "argsCount". Renaming a member leaves the output alone, while changing a quoted name
// changes what readers receive.
QUILM_JSON_DEFINE(McpConfigEntry) = {
    {"id", &R::id},
    {"engine", &R::engine},
    {"name", &R::name},
    {"source", &R::source},
    {"scope", &R::scope},
    {"workspaceFile", &R::workspace_file},
    {"path", &R::path},
    {"format", &R::format},
    {"enabled", &R::enabled},
    {"transport", &R::transport},
    {"command", &R::command},
    {"argsCount", &R::args_count},
    {"url", &R::url},
    {"envKeys", &R::env_keys},
    {"headerKeys", &R::header_keys},
    {"writable", &R::writable},
    {"readonlyReason", &R::readonly_reason},
    {"readonlyReasonCode", &R::readonly_reason_code, skip_none},
    {"version", &R::version},
    {"launchMode", &R::launch_mode},
    {"launchModeUnsupported", &R::launch_mode_unsupported},
};

QUILM_JSON_DEFINE(McpConfigSection) = {
    {"entries", &R::entries},
    {"errors", &R::errors},
};

QUILM_JSON_DEFINE(McpRuntimeEntry) = {
    {"name", &R::name},
    {"status", &R::status},
    {"builtin", &R::builtin},
    {"toolNames", &R::tool_names},
    {"resourcesCount", &R::resources_count},
    {"templatesCount", &R::templates_count},
};

QUILM_JSON_DEFINE(McpRuntimeSection) = {
    {"status", &R::status},
    {"reason", &R::reason},
    {"workspace", &R::workspace},
    {"sessionId", &R::session_id},
    {"collectedAt", &R::collected_at},
    {"entries", &R::entries},
};

QUILM_JSON_DEFINE(McpEngineInventory) = {
    {"id", &R::id},           {"available", &R::available}, {"support", &R::support},
    {"sources", &R::sources}, {"config", &R::config},       {"runtime", &R::runtime},
};

QUILM_JSON_DEFINE(McpInventory) = {
    {"engines", &R::engines},
    {"collectedAt", &R::collected_at},
};

Json to_json(const McpError& e) { return json::to_value(e); }
Json to_json(const McpSourceError& e) { return json::to_value(e); }
Json to_json(const McpSourceInfo& s) { return json::to_value(s); }
Json to_json(const McpConfigEntry& e) { return json::to_value(e); }
Json to_json(const McpConfigSection& s) { return json::to_value(s); }
Json to_json(const McpRuntimeEntry& e) { return json::to_value(e); }
Json to_json(const McpRuntimeSection& s) { return json::to_value(s); }
Json to_json(const McpEngineInventory& e) { return json::to_value(e); }
Json to_json(const McpInventory& inv) { return json::to_value(inv); }

// Splits at the first colon only, so a server name may contain colons: "x: a:b " gives "x" and
// "a:b". The part before the colon is neither trimmed nor checked, while a name that is blank
// after trimming is refused.
McpResult<EntryId> split_entry_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(McpError::invalid_input("invalid MCP entry id"));
  EntryId out{std::string(id.substr(0, colon)), std::string(text::trim(id.substr(colon + 1)))};
  if (out.name.empty()) return std::unexpected(McpError::invalid_input("MCP server name must not be empty"));
  return out;
}

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    // Without a successful parse, the single parameters cannot be judged, so everything after the
    // first "?" is hidden.
    return std::string(url.substr(0, q)) + "?***";
  }
  boost::urls::url u(*parsed);
  if (!u.encoded_user().empty()) u.set_encoded_user("***");
  if (u.has_password()) u.set_encoded_password("***");
  if (u.has_query()) {
    const std::string_view query = u.encoded_query();
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t pos = 0;
    // The <= lets an empty last piece through, which is harmless: substr at the very end gives an
    // empty view and the piece is skipped. After the last piece, pos is size + 1 and the loop
    // ends.
    while (pos <= query.size()) {
      std::size_t amp = query.find('&', pos);
      if (amp == std::string_view::npos) amp = query.size();
      const std::string_view part = query.substr(pos, amp - pos);
      if (!part.empty()) {
        const auto eq = part.find('=');
        // Keys are decoded before they are judged, so "to%6ben" is recognised as "token". Without
        // an "=", eq is npos and the whole piece is the key.
        std::string key = form_decode(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
        pairs.emplace_back(std::move(key), std::move(value));
      }
      pos = amp + 1;
    }
    // The query is rebuilt from the decoded pairs, which also normalises it: "a&&b=1" comes out as
    // "a=&b=1". A query without any pairs is left as it was.
    if (!pairs.empty()) {
      std::string rebuilt;
      for (const auto& [k, v] : pairs) {
        if (!rebuilt.empty()) rebuilt.push_back('&');
        rebuilt += form_encode(k);
        rebuilt.push_back('=');
        rebuilt += sensitive_key(k) ? std::string("***") : form_encode(v);
      }
      u.set_encoded_query(rebuilt);
    }
  }
  return std::string(u.buffer());
}

// The path is used only to name the file in the error; nothing is read from it here.
McpResult<Json> parse_json_text(std::string_view text, const std::filesystem::path& path) {
  auto parsed = json::parse(text);
  if (!parsed)
    return std::unexpected(
        McpError::format(fmt::format("{}: invalid JSON: {}", path_text(path), parsed.error())));
  return std::move(*parsed);
}

// A null pointer or a value that is not an object gives an empty list, so callers can pass the
// result of a lookup directly. Sorting makes the output independent of the order in the file.
std::vector<std::string> sorted_keys(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_object()) return out;
  for (const auto& [k, _] : value->items()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Treats a missing value, a value of another type and a blank string alike, as absent. The trimmed
// text is copied, so the result does not depend on the JSON value staying alive.
std::optional<std::string> trimmed_string(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string t(text::trim(value->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Has three outcomes: an empty optional when no workspace was given or it was blank, the resolved
// path as text, or an error when the given one cannot be resolved. Callers must not take the empty
// optional for a failure.
McpResult<std::optional<std::string>> resolve_workspace(const std::optional<std::string>& workspace,
                                                        db::Db& db) {
  if (!workspace) return std::optional<std::string>();
  const std::string_view t = text::trim(*workspace);
  if (t.empty()) return std::optional<std::string>();
  auto resolved = files::resolve_workspace_path(t, db);
  if (!resolved) return std::unexpected(McpError::invalid_input(resolved.error()));
  return std::optional<std::string>(path_text(*resolved));
}

// The pointer refers into the given vector, so it becomes invalid once the vector is destroyed or
// reallocated. It is null when nothing matches, and the first entry wins when ids repeat.
const McpConfigEntry* find_entry_by_id(const std::vector<McpConfigEntry>& entries, std::string_view id) {
  for (const auto& e : entries)
    if (e.id == id) return &e;
  return nullptr;
}

// A path on Linux can hold any bytes, so those that are not valid UTF-8 are replaced to let the
// text go into messages and JSON.
std::string path_text(const std::filesystem::path& path) { return text::from_utf8_lossy(path.native()); }

// stat follows symbolic links, so a link to a regular file counts. Any failure gives false,
// including a directory that may not be searched.
bool is_existing_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace config {

// Returns the complete contents or an error, without partial text. The descriptor is owned by
// UniqueFd from the moment it is taken over, so each return below closes it.
McpResult<std::string> read_text_file(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO planted under a config name cannot hold the command.
  auto opened = fs::open_placed(path);
  if (!opened && opened.error().kind == fs::PathError::Kind::not_regular)
    return std::unexpected(McpError::internal(path_text(path) + ": not a regular file"));
  if (!opened) return std::unexpected(McpError::from_io(path, opened.error().error_number));
  UniqueFd fd = std::move(*opened);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(McpError::from_io(path, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checks the bytes really read, not a size asked for beforehand, so a file that grows
    // meanwhile is bounded too. The text can exceed the limit by at most one 65536-byte buffer
    // before this stops it; a file of exactly 64 MiB passes.
    if (bytes.size() > kMaxConfigBytes)
      return std::unexpected(
          McpError::internal(fmt::format("{}: file larger than {} bytes", path_text(path), kMaxConfigBytes)));
  }
  // Checking here means callers receive only valid UTF-8. The offset is worked out in a second
  // pass, needed just for the message.
  if (!text::is_valid_utf8(bytes))
    return std::unexpected(McpError::format(fmt::format(
        "{}: invalid UTF-8: invalid utf-8 sequence at byte {}", path_text(path), first_invalid_utf8(bytes))));
  return bytes;
}

// The version depends on the content alone, so rewriting a file with the same bytes keeps it, and
// changing a single space alters it.
std::string file_version(std::string_view text) { return ids::sha256_hex(text); }

// An empty expected version skips the comparison. Otherwise the caller must pass the file's
// present text, since a copy read earlier would hide a change made after it.
McpResult<void> check_version(std::string_view current_text, std::string_view expected) {
  if (expected.empty()) return {};
  if (file_version(current_text) != expected)
    return std::unexpected(McpError::conflict(std::string(kConflictText)));
  return {};
}

}  // namespace config

}  // namespace quilm::mcp

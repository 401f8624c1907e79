/*
 * Decides whether a plugin package may be accepted, from its id and manifest to the sizes of its
 * files, and holds the permission names that a manifest may ask for. load_manifest drives the
 * work: it finds and reads the manifest, then checks field by field and stops at the first
 * failure. It relies on the version parser, the program name rule and the permission set in the
 * manifest namespace below. That set is built on first use from the JSON text embedded here,
 * through permission_document and known_permissions_list, and is kept for the life of the process.
 * is_safe_artwork_path stands apart and is not called by load_manifest.
 */
#include "plugins/manifest.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "core/record.h"
#include "core/text.h"
#include "plugins/caps.h"
#include "plugins/fsutil.h"

namespace quilm::plugins {

namespace stdfs = std::filesystem;

namespace {

bool segment_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool segment_byte(char c) { return segment_start(c) || c == '-'; }

// lstat looks at the entry itself, so a symbolic link does not count even when it points to a
// regular file.
bool is_regular_file_nofollow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Covers the C0 controls, DEL and the C1 range 0x80 to 0x9F, which is why it takes a code point
// and not a byte.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

// Walks the id one dot-separated segment at a time. "a1-2.b3" passes and so does "a-", since a
// hyphen is barred only as the first character of a segment. Slashes, backslashes and capitals are
// outside the alphabet, so "../plugin" fails.
Result<void> is_valid_id(std::string_view id) {
  auto bad = [&] {
    return fail(fmt::format(
        "{}: invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)", id));
  };
  if (id.size() < 2 || id.size() > 64) return bad();
  size_t start = 0;
  for (;;) {
    const size_t dot = id.find('.', start);
    const auto seg = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test must come first, because seg[0] and begin() + 1 need at least one character.
    // It also catches "a..b" and the empty last segment of "plugin.".
    if (seg.empty() || !segment_start(seg[0]) || !std::all_of(seg.begin() + 1, seg.end(), segment_byte))
      return bad();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

// manifest.json wins when both names exist. A link or folder under that name is passed over, and
// the second name is tried.
std::optional<stdfs::path> find_manifest_file(const stdfs::path& folder) {
  for (const char* name : {"manifest.json", "quilm.plugin.json"})
    if (is_regular_file_nofollow(folder / name)) return folder / name;
  return std::nullopt;
}

Result<PluginManifest> load_manifest(const stdfs::path& folder, const std::vector<PackageFile>& files) {
  const auto file = find_manifest_file(folder);
  if (!file) return fail(fmt::format("{}: missing manifest.json", folder.string()));
  // Refuses a link again at the open, because the entry may have changed since find_manifest_file
  // looked at it.
  auto text = fsutil::read_bytes(*file, manifest::kMaxPackageFile, true);
  if (!text) return fail(fmt::format("read {}: {}", file->string(), text.error()));
  // Checked before parsing, so bad encoding gets its own message instead of a parse error.
  if (!text::is_valid_utf8(*text))
    return fail(fmt::format("read {}: stream did not contain valid UTF-8", file->string()));
  auto parsed = json::read_text<PluginManifest>(*text);
  if (!parsed) return fail(fmt::format("parse {}: {}", file->string(), parsed.error()));
  PluginManifest m = std::move(*parsed);
  // The id goes first because the messages of the later checks begin with it.
  QTRY_VOID(is_valid_id(m.id));
  if (text::trim(m.name).empty()) return fail(fmt::format("{}: manifest name must not be empty", m.id));
  if (!manifest::parse_version(m.version))
    return fail(
        fmt::format("{}: invalid version {} (want ^\\d+\\.\\d+\\.\\d+)", m.id, fsutil::quoted(m.version)));
  if (m.tier != "declarative" && m.tier != "js")
    return fail(fmt::format("{}: invalid tier {} (want declarative|js)", m.id, fsutil::quoted(m.tier)));
  // Only the "js" tier needs the script, and a symbolic link named main.js does not satisfy it.
  if (m.tier == "js" && !is_regular_file_nofollow(folder / "main.js"))
    return fail(fmt::format("{}: tier \"js\" requires main.js", m.id));
  for (const auto& p : m.permissions) {
    // A permission is accepted as a listed name, a network grant or an exec grant. "network:none"
    // passes through the list, and substr(5) drops "exec:", so "exec:git" is judged by "git" and a
    // bare "exec:" fails on its empty name.
    const bool ok = manifest::is_known_permission(p) || plugin_caps::parse_network_grant(p).has_value() ||
                    (p.starts_with("exec:") && manifest::is_bare_program_name(std::string_view(p).substr(5)));
    if (!ok) return fail(fmt::format("{}: unknown permission {}", m.id, fsutil::quoted(p)));
  }
  if (m.min_app_version) {
    const std::string wanted(text::trim(*m.min_app_version));
    const auto need = manifest::parse_version(wanted);
    if (!need)
      return fail(fmt::format("{}: invalid minAppVersion {} (want ^\\d+\\.\\d+\\.\\d+)", m.id,
                              fsutil::quoted(wanted)));
    // Parts compare as numbers, so 1.10.0 ranks above 1.9.0, and an equal version is accepted.
    // kAppVersion must itself be a plain three-part version, since its parse result is used
    // directly.
    if (*manifest::parse_version(manifest::kAppVersion) < *need)
      return fail(fmt::format("{}: requires app >= {}, this is {}", m.id, wanted, manifest::kAppVersion));
  }
  // Sizes come from the caller's list and are not measured here; a file exactly at the limit is
  // accepted.
  for (const auto& f : files)
    if (f.size > manifest::kMaxPackageFile)
      return fail(fmt::format("{}: file exceeds the 16MB limit ({} bytes)", f.relative.string(), f.size));
  return m;
}

// Accepts an https address or a relative path that ends in an image extension, and returns the
// trimmed text rather than a yes or no, so callers should use the result and not their input. The
// text is only inspected; nothing is fetched or looked up on disk.
std::optional<std::string> is_safe_artwork_path(std::string_view text) {
  const auto t = text::trim(text);
  if (t.empty() || t.size() > 1024 || t.find('\\') != std::string_view::npos) return std::nullopt;
  // next_code_point moves i forward, so the loop has no step of its own. Testing single bytes
  // would wrongly refuse ordinary characters whose UTF-8 continuation bytes lie in 0x80 to 0x9F.
  for (size_t i = 0; i < t.size();)
    if (is_control(text::next_code_point(t, i))) return std::nullopt;
  if (!t.starts_with("https://")) {
    if (t.starts_with("/") || t.find("://") != std::string_view::npos) return std::nullopt;
    size_t start = 0;
    for (;;) {
      const size_t slash = t.find('/', start);
      // Only a whole ".." segment is refused: "art/../x.png" fails, while "a..b/x.png" passes.
      if (t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
        return std::nullopt;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  // The extension is judged without query or fragment: "cover.PNG?v=2" is tested as "cover.png"
  // and passes, while "view?f=a.png" is tested as "view" and fails. The returned text keeps its
  // case and its query.
  const auto cut = t.find_first_of("?#");
  const std::string head = text::ascii_lower(t.substr(0, cut));
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".svg", ".avif"})
    if (head.ends_with(ext)) return std::string(t);
  return std::nullopt;
}

}  // namespace quilm::plugins

namespace quilm::plugins::manifest {

std::optional<Version> parse_version(std::string_view text) {
  Version v{};
  size_t part = 0, start = 0;
  for (;;) {
    // Stops a fourth part before it could be written past the end of v.
    if (part == 3) return std::nullopt;
    const size_t dot = text.find('.', start);
    auto s = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // One leading plus sign per part is allowed, but from_chars does not take one, so it is
    // removed first.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v[part]);
    // The digits are already checked, so this catches a number too large for its part.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    ++part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return v;
}

// The alphabet has no slash, backslash or space, so an accepted name cannot carry a folder:
// "my-cli.v2" passes and "a/b" does not.
bool is_bare_program_name(std::string_view name) {
  // "." and ".." match the character rule but name folders, never a program.
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

namespace {

// The single source of the permission rules. The program reads only "knownPermissions"; the other
// keys are examples that the grant parsers and matchers must keep true (the tests hold them to it).
constexpr std::string_view kPermissionDocument = R"json({
  "$comment": "Permissions a plugin manifest may ask for. Names outside knownPermissions must be a network: or exec: grant.",
  "knownPermissions": [
    "storage",
    "ui:settings-section", "ui:add-menu", "ui:composer-status", "ui:panel-tab", "ui:status-bar",
    "ui:overlay", "ui:command", "ui:markdown", "ui:page", "ui:timeline-row", "ui:workspace-menu",
    "ui:session-menu", "ui:file-link-menu", "ui:sidebar-entry", "ui:center-tab",
    "ui:conversation-mode", "ui:worktree-badge",
    "agent", "theme", "i18n", "events", "network:none", "composer:draft", "host:session",
    "host:workspace", "host:workspace:remote", "host:worktree", "host:window", "host:models",
    "usage.read", "limits.read", "session.lifecycle.read", "runtime.events.read",
    "runtime.switch.observe", "prompt.contribute.internal", "workspace.metadata.read",
    "plugin.storage", "assets:bundle", "assets:directory"
  ],
  "pluginIdShapes": {
    "$comment": "Dot-separated [a-z0-9][a-z0-9-]* segments, 2 to 64 bytes.",
    "valid": ["ab", "a-", "a.b", "a1-2.b3", "quilm.client-context-bridge", "vendor.plugin2.feature-x",
              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],
    "invalid": ["", "a", ".", "..", ".plugin", "plugin.", "a..b", "../plugin", "a/b", "a\\b", "Plugin", "-a",
                "a+b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]
  },
  "networkGrantShapes": {
    "$comment": "network:<host>, network:<host>:<port> or network:<host>:<low>-<high>.",
    "valid": ["network:127.0.0.1", "network:api.example.com", "network:API.EXAMPLE.COM",
              "network:api.example.com:8443", "network:127.0.0.1:7680-7690", "network:host:1-65535"],
    "invalid": ["network:none", "network:", "network:bad host", "network:*.example.com", "network:host:abc",
                "network:host:99999", "network:host:65536", "network:host:0", "network:host:0-80",
                "network:host:90-80", "network:host:1-2-3", "network:host:"]
  },
  "networkAllow": [
    {"$comment": "no port: every port", "grants": ["network:api.example.com"], "url": "https://api.example.com/x", "allowed": true},
    {"grants": ["network:api.example.com"], "url": "https://api.example.com:8443/x", "allowed": true},
    {"$comment": "no sub-domains", "grants": ["network:api.example.com"], "url": "https://sub.api.example.com/x", "allowed": false},
    {"grants": ["network:api.example.com"], "url": "https://API.EXAMPLE.COM/x", "allowed": true},
    {"$comment": "http and https only", "grants": ["network:api.example.com"], "url": "ftp://api.example.com/x", "allowed": false},
    {"grants": ["network:api.example.com:8443"], "url": "https://api.example.com:8443/a", "allowed": true},
    {"$comment": "https defaults to 443", "grants": ["network:api.example.com:8443"], "url": "https://api.example.com/a", "allowed": false},
    {"grants": ["network:api.example.com:8443"], "url": "http://api.example.com:8443/a", "allowed": true},
    {"grants": ["network:h:7680-7690"], "url": "http://h:7680/", "allowed": true},
    {"grants": ["network:h:7680-7690"], "url": "http://h:7685/", "allowed": true},
    {"grants": ["network:h:7680-7690"], "url": "http://h:7690/", "allowed": true},
    {"grants": ["network:h:7680-7690"], "url": "http://h:7691/", "allowed": false},
    {"$comment": "http defaults to 80", "grants": ["network:h:7680-7690"], "url": "http://h/", "allowed": false},
    {"grants": ["network:other.example.org:443"], "url": "https://other.example.org/", "allowed": true},
    {"grants": ["network:other.example.org:443"], "url": "http://other.example.org/", "allowed": false},
    {"grants": ["network:none"], "url": "http://none/", "allowed": false},
    {"grants": ["network:api.example.com"], "url": "not a url", "allowed": false}
  ],
  "execGrantShapes": {
    "$comment": "exec:<bare program name>",
    "valid": ["exec:git", "exec:node", "exec:my-cli.v2", "exec:my_cli"],
    "invalid": ["exec:", "exec:a/b", "exec:../x", "exec:x y", "exec:a\\b"]
  },
  "execAllow": [
    {"grants": ["exec:git"], "bin": "git", "allowed": true},
    {"$comment": "exact match", "grants": ["exec:git"], "bin": "git-lfs", "allowed": false},
    {"$comment": "bare names only", "grants": ["exec:git"], "bin": "/usr/bin/git", "allowed": false},
    {"$comment": "case-sensitive", "grants": ["exec:git"], "bin": "Git", "allowed": false}
  ]
})json";

}  // namespace

// Parsed once, on the first call, and shared by reference afterwards. The text is built into the
// program, so a failure here is a mistake in the source and ends the process instead of being
// reported to a caller.
const Json& permission_document() {
  static const Json doc = [] {
    auto parsed = json::parse(kPermissionDocument);
    if (!parsed) {
      fmt::print(stderr, "permissions spec JSON is valid\n");
      std::abort();
    }
    if (!parsed->contains("knownPermissions") || !(*parsed)["knownPermissions"].is_array()) {
      fmt::print(stderr, "permissions spec has a knownPermissions array\n");
      std::abort();
    }
    return std::move(*parsed);
  }();
  return doc;
}

// Keeps the order of the document. The reference stays valid until the process exits.
const std::vector<std::string>& known_permissions_list() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (const auto& v : permission_document()["knownPermissions"]) out.push_back(v.get<std::string>());
    return out;
  }();
  return list;
}

bool is_known_permission(std::string_view name) {
  // Both calls return the same static vector, so the two iterators belong together; returning it
  // by value would break this. std::less<> lets contains take the string_view without building a
  // string.
  static const std::set<std::string, std::less<>> known(known_permissions_list().begin(),
                                                        known_permissions_list().end());
  return known.contains(name);
}

}  // namespace quilm::plugins::manifest

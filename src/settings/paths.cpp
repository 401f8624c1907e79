#include "settings/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

namespace quilm::paths {
namespace stdfs = std::filesystem;

namespace {
std::mutex g_home_mu;
std::optional<std::optional<stdfs::path>> g_portable;  // computed once (outer), value (inner)

bool same_components(const stdfs::path& a, const stdfs::path& b) {
  auto na = a.lexically_normal(), nb = b.lexically_normal();
  std::vector<stdfs::path> ca, cb;
  for (auto& c : na)
    if (!c.empty()) ca.push_back(c);
  for (auto& c : nb)
    if (!c.empty()) cb.push_back(c);
  return ca == cb;
}
}  // namespace

stdfs::path home_dir() {
  if (auto h = env::get("HOME"); h && !h->empty()) return stdfs::path(*h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return stdfs::path(out->pw_dir);
  std::error_code ec;
  auto cwd = stdfs::current_path(ec);
  if (!ec) return cwd;
  return stdfs::path(".");
}

Result<stdfs::path> current_exe_dir() {
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("resolve current executable: " + fs::errno_text(ec.value()));
  auto parent = exe.parent_path();
  if (parent.empty()) return fail("current executable has no parent directory");
  return parent;
}

std::optional<stdfs::path> portable_app_home() {
  auto dir = current_exe_dir();
  if (!dir) return std::nullopt;
  return portable_app_home_in(*dir);
}

std::optional<stdfs::path> portable_app_home_in(const stdfs::path& dir) {
  auto text = fs::read_file(dir / "portable-data.json", 1 << 20);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("appHome");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  auto trimmed = std::string(text::trim(it->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  stdfs::path p(trimmed);
  if (!p.is_absolute()) return std::nullopt;
  if (same_components(p, home_dir())) return std::nullopt;
  return p;
}

stdfs::path app_home() {
  {
    std::lock_guard lk(g_home_mu);
    if (!g_portable) g_portable = portable_app_home();
    if (*g_portable) return **g_portable;
  }
  return home_dir() / ".quilm-next";
}

namespace {
// Takes group and other bits away from `name` in `dir_fd` when it is ours and of the given type;
// a symbolic link is left alone (its target is not ours to change).
// Deep and wide enough for any home we make (a browser profile is the largest); each level holds
// one descriptor.
constexpr int kMaxTightenDepth = 32;
constexpr std::size_t kMaxTightenEntries = 200000;

// Takes the group's and others' bits from everything of ours below the open folder: folders become
// 0700, files 0600 (0700 when the owner may execute them). Links are neither followed nor changed;
// what another user owns is left alone.
void tighten_tree(int dir_fd, int depth, std::size_t& seen) {
  const int listed = ::dup(dir_fd);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return;
  }
  std::vector<std::string> folders;
  while (auto* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kMaxTightenEntries) break;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    if (S_ISLNK(st.st_mode)) continue;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & S_IXUSR) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want) ::fchmodat(dir_fd, e->d_name, want, 0);
    if (S_ISDIR(st.st_mode)) folders.emplace_back(name);
  }
  ::closedir(d);
  if (depth >= kMaxTightenDepth) return;
  for (const auto& name : folders) {
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) tighten_tree(sub.get(), depth + 1, seen);
  }
}

bool is_own_temp_name(std::string_view name) {
  // ".<name>.<32 hex>.tmp", as fs::write_file_atomic names its temporary files.
  if (!name.starts_with('.') || !name.ends_with(".tmp") || name.size() < 1 + 1 + 1 + 32 + 4) return false;
  std::string_view hex = name.substr(name.size() - 4 - 32, 32);
  if (name[name.size() - 4 - 32 - 1] != '.') return false;
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
}  // namespace

Result<void> create_private_dirs(const stdfs::path& dir) {
  if (dir.empty()) return {};
  std::vector<stdfs::path> missing;
  std::error_code ec;
  for (stdfs::path p = dir; !p.empty() && !stdfs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // mkdir's mode is cut by the umask, which never widens 0700; a folder that appeared meanwhile
    // is left as its creator made it.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("mkdir {}: {}", it->string(), fs::errno_text(errno)));
  }
  return {};
}

Result<void> ensure_app_home() {
  auto home = app_home();
  // A new home is private from its first moment, not only after the chmod below.
  if (auto made = create_private_dirs(home); !made) return fail(made.error());
  UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) != 0) ::fchmod(dir.get(), st.st_mode & 07700);
  // From here on what this process creates in the home is private whatever the umask; what an
  // earlier version (or a looser umask) left is tightened once now.
  fs::set_private_root(home);
  std::size_t seen = 0;
  tighten_tree(dir.get(), 0, seen);
  return {};
}

std::size_t remove_stale_temp_files() {
  std::size_t removed = 0;
  std::error_code ec;
  const auto home = app_home();
  for (auto it = stdfs::directory_iterator(home, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_own_temp_name(name)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

stdfs::path settings_json_path() { return app_home() / "settings.json"; }
stdfs::path config_json_path() { return app_home() / "config.json"; }
stdfs::path app_db_path() { return app_home() / "app.db"; }
stdfs::path pasted_images_dir() { return app_home() / "pasted-images"; }

stdfs::path legacy_app_home() { return home_dir() / ".quilm"; }
stdfs::path legacy_agent_json_path() { return legacy_app_home() / "agent.json"; }

stdfs::path data_dir() {
  if (auto x = env::get("XDG_CONFIG_HOME"); x && !x->empty() && stdfs::path(*x).is_absolute())
    return stdfs::path(*x);
  return home_dir() / ".config";
}

stdfs::path legacy_bundle_data_dir() { return data_dir() / "com.brannock.quilm"; }
stdfs::path legacy_settings_json_path() { return legacy_bundle_data_dir() / "settings.json"; }
stdfs::path legacy_workspaces_json_path() { return legacy_bundle_data_dir() / "workspaces.json"; }

stdfs::path codex_prompts_dir() {
  if (auto c = env::get("CODEX_HOME"); c && !c->empty()) return stdfs::path(*c) / "prompts";
  return home_dir() / ".codex" / "prompts";
}

std::string to_slash_path(const stdfs::path& p) {
  std::string s = text::from_utf8_lossy(p.string());
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

void reset_for_tests() {
  std::lock_guard lk(g_home_mu);
  g_portable.reset();
}

}  // namespace quilm::paths

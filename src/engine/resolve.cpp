#include "engine/resolve.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "engine/registry.h"
#include "platform/process.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::engine {

namespace stdfs = std::filesystem;

namespace {

std::optional<std::string> env_value(std::string_view name) {
  auto v = env::get(name);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

// The user's home, or none when it cannot be told (no HOME and no password entry).
std::optional<stdfs::path> user_home() {
  stdfs::path h = paths::home_dir();
  if (h.empty() || !h.is_absolute()) return std::nullopt;
  return h;
}

std::optional<stdfs::path> expand_home(std::string_view text) {
  if (text.empty() || text[0] != '~') return stdfs::path(text);
  if (text.size() > 1 && text[1] != '/') return std::nullopt;  // "~user" is not ours to guess
  auto home = user_home();
  if (!home) return std::nullopt;
  std::string_view rest = text.substr(1);
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  return rest.empty() ? *home : *home / rest;
}

bool is_executable_file(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;  // broken links end here
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// A bare file name: what may be looked up in a folder.
bool is_bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The sub-folders of `dir` (links to folders included), sorted by name so that the order does not
// depend on the file system.
std::vector<stdfs::path> sub_dirs(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The absolute entries of a PATH-like text: empty and relative entries would mean the current
// directory, which is never searched.
std::vector<stdfs::path> absolute_entries(std::string_view path_text) {
  std::vector<stdfs::path> out;
  size_t start = 0;
  while (start <= path_text.size()) {
    size_t end = path_text.find(':', start);
    if (end == std::string_view::npos) end = path_text.size();
    std::string_view piece = path_text.substr(start, end - start);
    if (!piece.empty() && piece[0] == '/') out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string join_dirs(const std::vector<stdfs::path>& dirs) {
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += ':';
    out += d.string();
  }
  return out;
}

std::vector<stdfs::path> process_path_dirs() {
  auto path = env::get("PATH");
  return path ? absolute_entries(*path) : std::vector<stdfs::path>{};
}

// The process-wide cache of candidate folders.
struct DirsCache {
  std::mutex mu;
  std::optional<std::vector<stdfs::path>> dirs;
  std::chrono::steady_clock::time_point at;
};
DirsCache& dirs_cache() {
  static DirsCache c;
  return c;
}
constexpr auto kCacheMaxAge = std::chrono::seconds(30);

constexpr size_t kNpmOutputCap = 16384;

// What one run of `npm config get prefix` told.
struct NpmAnswer {
  bool answered = false;  // npm ran and exited (whatever its status and output)
  std::optional<std::string> prefix;
};

// The npm prefix of this process: asked the first time a search needs it and kept from the first
// answer on. npm costs half a second of CPU, and the prefix it reports does not change while we
// run. A probe without an answer (npm not found, not started, or abandoned) is tried again by the
// next search. The lock is held across the probe, so that a search running beside the first one
// waits for its answer instead of starting npm a second time.
struct NpmPrefixSlot {
  std::mutex mu;
  bool kept = false;
  std::optional<std::string> prefix;
};
NpmPrefixSlot& npm_prefix_slot() {
  static NpmPrefixSlot s;
  return s;
}

}  // namespace

std::string cli_program_name(std::string_view engine_id) {
  if (engine_id == "qoder") return "qodercli";
  if (engine_id == "qoder-cn") return "qoderclicn";
  if (engine_id == "minimax") return "mcode";
  return std::string(engine_id);
}

stdfs::path home_from_env(std::optional<std::string_view> variable, std::string_view default_relative) {
  if (variable) {
    if (auto v = env_value(*variable)) {
      if (auto expanded = expand_home(*v)) return *expanded;
      return stdfs::path(*v);
    }
  }
  auto home = user_home();
  if (!home) return stdfs::path(default_relative);
  return *home / default_relative;
}

stdfs::path resolve_codex_home() {
  auto s = settings::load_settings();
  if (s && s->codexHome) {
    std::string_view t = text::trim(*s->codexHome);
    if (!t.empty()) {
      if (auto expanded = expand_home(t)) return *expanded;
      return stdfs::path(t);
    }
  }
  return home_from_env("CODEX_HOME", ".codex");
}

stdfs::path antigravity_home() { return home_from_env("ANTIGRAVITY_HOME", ".gemini/antigravity-cli"); }

namespace resolve {

Command command_for_program(std::string_view program_path) { return Command{std::string(program_path), {}}; }

void push_unique_dir(std::vector<stdfs::path>& dirs, const stdfs::path& dir) {
  if (dir.empty()) return;
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
}

std::optional<std::string> npm_prefix_value(std::string_view textv) {
  std::string_view t = text::trim(textv);
  if (t.empty()) return std::nullopt;
  std::string lower = text::ascii_lower(t);
  if (lower == "undefined" || lower == "null") return std::nullopt;
  return std::string(t);
}

std::optional<stdfs::path> find_in_dirs(std::string_view name, const std::vector<stdfs::path>& dirs) {
  if (!is_bare_name(name)) return std::nullopt;
  for (const auto& d : dirs) {
    stdfs::path candidate = d / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

NpmAnswer ask_npm_prefix(const std::string& search_path, std::chrono::milliseconds deadline) {
  auto npm = find_in_dirs("npm", absolute_entries(search_path));
  if (!npm) npm = find_in_dirs("npm", process_path_dirs());
  if (!npm) return {};

  // The answer goes to an anonymous in-memory file: nothing to clean up, nothing another user
  // could swap in, and its size can be watched while npm runs.
  UniqueFd out(::memfd_create("quilm-npm-stdout", MFD_CLOEXEC));
  if (!out) {
    log::info("engine", "npm probe output file: {}", std::strerror(errno));
    return {};
  }
  Command cmd = command_for_program(npm->string());
  platform::SpawnOptions opts;
  opts.argv.push_back(cmd.program);
  for (auto& a : cmd.args) opts.argv.push_back(a);
  for (const char* a : {"config", "get", "prefix"}) opts.argv.emplace_back(a);
  auto vars = env::snapshot();
  vars["PATH"] = search_path;
  // A question, not a task: npm would otherwise write a debug log into the user's ~/.npm/_logs on
  // every probe and may ask the registry whether it is outdated.
  vars["npm_config_logs_max"] = "0";
  vars["npm_config_update_notifier"] = "false";
  opts.env = std::move(vars);
  opts.in = platform::Stdio::null();
  opts.err = platform::Stdio::null();
  opts.out = platform::Stdio::borrow(out.get());
  auto child = platform::spawn(opts);
  if (!child) return {};
  // The whole tree goes when the probe is abandoned (npm starts node, which may start more).
  platform::ProcessGroup group = child->group();

  auto output_size = [&]() -> std::optional<off_t> {
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return std::nullopt;
    return st.st_size;
  };
  auto until = std::chrono::steady_clock::now() + deadline;
  std::optional<platform::ExitStatus> status;
  for (;;) {
    auto polled = child->wait_for(std::chrono::milliseconds(10));
    if (!polled) break;
    if (*polled) {
      status = *polled;
      break;
    }
    auto size = output_size();
    if (!size || *size > off_t(kNpmOutputCap)) break;
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (!status) {
    group.kill();
    (void)child->kill();
    auto reaped = child->wait_for(std::chrono::milliseconds(250));
    if (!reaped || !*reaped) log::line("engine", "npm probe reap deadline exceeded; cleanup is incomplete");
    return {};
  }
  NpmAnswer answer{.answered = true, .prefix = std::nullopt};
  if (!status->success()) return answer;
  auto size = output_size();
  if (!size || *size > off_t(kNpmOutputCap)) return answer;
  std::string bytes(size_t(*size), '\0');
  ssize_t n = ::pread(out.get(), bytes.data(), bytes.size(), 0);
  if (n < 0) return answer;
  bytes.resize(size_t(n));
  answer.prefix = npm_prefix_value(text::from_utf8_lossy(bytes));
  return answer;
}

// The kept prefix, or the answer of a probe with the search path `search_path()` makes.
std::optional<std::string> kept_npm_prefix(const std::function<std::string()>& search_path) {
  NpmPrefixSlot& slot = npm_prefix_slot();
  std::lock_guard lk(slot.mu);
  if (slot.kept) return slot.prefix;
  NpmAnswer answer = ask_npm_prefix(search_path(), std::chrono::seconds(2));
  if (answer.answered) {
    slot.kept = true;
    slot.prefix = answer.prefix;
  }
  return answer.prefix;
}

}  // namespace

std::optional<std::string> probe_npm_prefix(const std::string& search_path,
                                            std::chrono::milliseconds deadline) {
  return ask_npm_prefix(search_path, deadline).prefix;
}

// The package-manager folders, in this order (a missing home or variable skips its entries;
// entries are listed whether or not they exist, except where a listing decides):
//  1. under the home: .local/bin, .codex-cli/bin, the mise shims, .hermes/node/bin, .omp/bin, the
//     cargo, bun, volta and pnpm folders (each of those four moved by its own variable when set),
//     the bundled agent SDK folders, every fnm Node installation and every nvm Node version;
//  2. $CODEX_HOME/bin;
//  3. the bin folders of NPM_CONFIG_PREFIX and npm_config_prefix;
//  4. the bin folder of the prefix npm reports.
std::vector<stdfs::path> candidate_dirs() {
  std::vector<stdfs::path> dirs;
  auto home = user_home();
  auto var_or_home = [&](std::string_view var, std::string_view rel) -> std::optional<stdfs::path> {
    if (auto v = env_value(var)) return stdfs::path(*v);
    if (home) return *home / rel;
    return std::nullopt;
  };
  if (home) {
    dirs.push_back(*home / ".local/bin");
    dirs.push_back(*home / ".codex-cli/bin");
  }
  if (auto mise = var_or_home("MISE_DATA_DIR", ".local/share/mise")) dirs.push_back(*mise / "shims");
  if (home) {
    dirs.push_back(*home / ".hermes/node/bin");
    dirs.push_back(*home / ".omp/bin");
  }
  if (auto cargo = var_or_home("CARGO_HOME", ".cargo")) dirs.push_back(*cargo / "bin");
  if (auto bun = var_or_home("BUN_INSTALL", ".bun")) dirs.push_back(*bun / "bin");
  if (auto volta = var_or_home("VOLTA_HOME", ".volta")) dirs.push_back(*volta / "bin");
  if (auto pnpm = var_or_home("PNPM_HOME", ".local/share/pnpm")) dirs.push_back(*pnpm);
  if (home) {
    for (const auto& d : sub_dirs(*home / ".larkmere/dependencies/claude-sdk/node_modules/@anthropic-ai")) {
      if (d.filename().string().starts_with("claude-agent-sdk-linux-")) dirs.push_back(d);
    }
  }
  std::vector<stdfs::path> fnm_roots;
  if (auto fnm = env_value("FNM_DIR")) {
    fnm_roots.emplace_back(*fnm);
  } else if (home) {
    fnm_roots.push_back(*home / ".local/share/fnm");
    fnm_roots.push_back(*home / ".fnm");
  }
  for (const auto& root : fnm_roots) {
    for (const auto& v : sub_dirs(root / "node-versions")) {
      if (is_dir(v / "installation")) dirs.push_back(v / "installation/bin");
    }
  }
  if (auto nvm = var_or_home("NVM_DIR", ".nvm")) {
    for (const auto& v : sub_dirs(*nvm / "versions/node")) {
      if (v.filename().string().starts_with("v")) dirs.push_back(v / "bin");
    }
  }
  if (auto codex_home = env_value("CODEX_HOME")) push_unique_dir(dirs, stdfs::path(*codex_home) / "bin");
  for (const char* var : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (auto v = env::get(var)) {
      if (auto prefix = npm_prefix_value(*v)) push_unique_dir(dirs, stdfs::path(*prefix) / "bin");
    }
  }
  if (auto prefix = kept_npm_prefix([&] { return join_dirs(search_path_dirs(std::nullopt, dirs)); }))
    push_unique_dir(dirs, stdfs::path(*prefix) / "bin");
  return dirs;
}

std::vector<stdfs::path> search_dirs_cached() { return search_dirs_cached(Clock::system()); }

std::vector<stdfs::path> search_dirs_cached(const Clock& clock) {
  auto& c = dirs_cache();
  {
    std::lock_guard lk(c.mu);
    if (c.dirs && clock.steady() - c.at <= kCacheMaxAge) return *c.dirs;
  }
  // Computed without the lock: the npm probe may take seconds.
  auto dirs = candidate_dirs();
  std::lock_guard lk(c.mu);
  c.dirs = dirs;
  c.at = clock.steady();
  return dirs;
}

void reset_search_dirs_cache_for_tests() {
  {
    auto& c = dirs_cache();
    std::lock_guard lk(c.mu);
    c.dirs.reset();
  }
  NpmPrefixSlot& slot = npm_prefix_slot();
  std::lock_guard lk(slot.mu);
  slot.kept = false;
  slot.prefix.reset();
}

std::vector<stdfs::path> search_path_dirs(std::optional<std::string_view> explicit_program,
                                          const std::vector<stdfs::path>& candidates) {
  std::vector<stdfs::path> dirs;
  if (explicit_program) {
    std::string_view t = text::trim(*explicit_program);
    if (!t.empty()) {
      stdfs::path parent = stdfs::path(t).parent_path();
      if (parent.is_absolute()) push_unique_dir(dirs, parent);
    }
  }
  for (const auto& d : process_path_dirs()) push_unique_dir(dirs, d);
  for (const auto& d : candidates) {
    if (is_dir(d)) push_unique_dir(dirs, d);
  }
  return dirs;
}

std::string child_path_value(std::optional<std::string_view> explicit_program) {
  return join_dirs(search_path_dirs(explicit_program, search_dirs_cached()));
}

std::string default_child_path() { return child_path_value(std::nullopt); }

std::string merge_search_path(std::optional<std::string_view> path_text) {
  std::vector<stdfs::path> dirs;
  if (path_text) {
    for (const auto& d : absolute_entries(*path_text)) push_unique_dir(dirs, d);
  }
  for (const auto& d : absolute_entries(default_child_path())) push_unique_dir(dirs, d);
  return join_dirs(dirs);
}

std::optional<stdfs::path> resolve_program(std::string_view name,
                                           std::optional<std::string_view> override_path) {
  if (override_path) {
    std::string_view o = text::trim(*override_path);
    if (!o.empty() && path_exists(stdfs::path(o))) return stdfs::path(o);
  }
  if (!is_bare_name(name)) return std::nullopt;
  auto candidates = search_dirs_cached();
  if (auto hit = find_in_dirs(name, candidates)) return hit;
  return find_in_dirs(name, search_path_dirs(std::nullopt, candidates));
}

std::string resolve_command_name(std::string_view name) {
  std::string_view t = text::trim(name);
  if (t.empty()) return {};
  if (t.find('/') != std::string_view::npos) return std::string(t);
  if (auto hit = resolve_program(t, std::nullopt)) return hit->string();
  return std::string(t);
}

std::optional<std::string> resolve_codex_binary(const std::optional<std::string>& codex_home) {
  if (!codex_home) return std::nullopt;
  std::string_view t = text::trim(*codex_home);
  if (t.empty()) return std::nullopt;
  auto home = expand_home(t);
  if (!home) return std::nullopt;
  stdfs::path bin = *home / "bin" / "codex";
  if (!path_exists(bin)) return std::nullopt;
  return resolve_command_name(bin.string());
}

std::string resolve_engine_binary(std::string_view engine_id, const BinarySettings& settings,
                                  const BinaryValidator& validate) {
  if (settings.override_text && !text::trim(*settings.override_text).empty()) {
    auto valid = validate(*settings.override_text);
    if (valid) return resolve_command_name(valid->string());
    log::info("engine", "ignoring invalid {} bin override: {}", engine_id, valid.error());
  }
  if (engine_id == "codex") {
    if (auto codex = resolve_codex_binary(settings.codex_home)) return *codex;
  }
  if (engine_id == "claude") {
    stdfs::path bundled = paths::app_home() / "bin" / "claude";
    if (path_exists(bundled)) return resolve_command_name(bundled.string());
  }
  return resolve_command_name(cli_program_name(engine_id));
}

std::string resolve_engine_binary(const settings::AppSettings& s, std::string_view engine_id) {
  BinarySettings b{registry::bin_setting_key(s.extra, engine_id), s.codexHome};
  return resolve_engine_binary(engine_id, b,
                               [](std::string_view t) { return settings::validate_binary_path(t); });
}

}  // namespace resolve
}  // namespace quilm::engine

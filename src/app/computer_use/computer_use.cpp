#include "app/computer_use/computer_use.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/cursor_overlay/cursor_overlay.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/record.h"
#include "core/time.h"
#include "platform/host/host.h"
#include "platform/process.h"
#include "settings/paths.h"

namespace quilm::computer_use {
namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(InjectionRecord, {"path", &R::path}, {"createdFile", &R::created_file},
                  {"count", &R::count}, {"server", &R::server, defaulted});

namespace {

// Serialises injection, release and the start-up sweep: each is a read-modify-write of the record
// file and of agents' configuration files.
std::mutex& injection_lock() {
  static std::mutex mu;
  return mu;
}

std::atomic<bool> g_active{false};

std::string cause(const std::error_code& ec) { return fs::errno_text(ec.value()); }

// The mode a rewritten agent file gets: its own, and a new one is private to the user. An entry
// with an environment carries the overlay's bearer token, so a file that receives one loses the
// group's and others' bits (a user's 0644 file would otherwise hand the token to every account).
mode_t mode_for(const stdfs::path& path, bool carries_secret) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0600;
  mode_t mode = st.st_mode & 07777;
  return carries_secret ? (mode & 07700) : mode;
}

Result<void> write_document(const stdfs::path& path, const Json& doc, bool carries_secret = false) {
  std::string text = json::dump_pretty(doc);
  return fs::write_file_atomic(path, text, fs::WriteOptions{.mode = mode_for(path, carries_secret)});
}

Json entry_json(const ServerSpec& spec) {
  Json e = Json::object();
  e["type"] = "stdio";
  e["command"] = spec.command;
  e["args"] = spec.args;
  if (!spec.env.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : spec.env) env[k] = v;
    e["env"] = std::move(env);
  }
  return e;
}

// Reads the record file one record at a time. One damaged record costs only itself: reading the
// whole file as empty would let the next save erase the books of every live run, and the entries
// those runs hold (with their tokens) would stay in agents' files for good.
std::vector<InjectionRecord> parse_records(std::string_view text, const stdfs::path& file) {
  std::vector<InjectionRecord> out;
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) {
    // The records name entries still to be released: a file we cannot read is kept aside for the
    // user (the next save would otherwise overwrite it with an empty list), not dropped.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
    stdfs::path backup = file;
    backup += ".unreadable-" + std::to_string(util::now_ms());
    const std::string why = doc ? std::string("not a list") : doc.error();
    if (::rename(file.c_str(), backup.c_str()) == 0)
      log::line("computer-use",
                fmt::format("kept the unreadable {} as {}: {}", file.string(), backup.string(), why));
    else
      log::line("computer-use", fmt::format("the unreadable {} ({}) could not be kept aside: {}",
                                            file.string(), why, fs::errno_text(errno)));
    return out;
  }
  for (const auto& item : *doc) {
    auto r = json::read_value<InjectionRecord>(item);
    if (r) {
      out.push_back(std::move(*r));
      continue;
    }
    // A record that still names its file and entry is kept with the safe reading of the rest: one
    // run holds it, and the file is never deleted on its account.
    if (item.is_object() && item.contains("path") && item["path"].is_string()) {
      InjectionRecord rec;
      rec.path = item["path"].get<std::string>();
      rec.count = 1;
      if (auto s = item.find("server"); s != item.end() && s->is_string()) rec.server = s->get<std::string>();
      log::line("computer-use",
                fmt::format("damaged record in {} kept for {}: {}", file.string(), rec.path, r.error()));
      out.push_back(std::move(rec));
    } else {
      log::line("computer-use", fmt::format("damaged record in {} skipped: {}", file.string(), r.error()));
    }
  }
  return out;
}

}  // namespace

// ---- the driver ---------------------------------------------------------------------------------

Result<stdfs::path> resolve_driver_path_in(const stdfs::path& exe_dir) {
  auto driver = exe_dir / std::string(kDriverName);
  std::error_code ec;
  if (stdfs::is_regular_file(driver, ec)) return driver;
  return fail(
      fmt::format("computer use driver not found at {} — reinstall Velamor to restore it", driver.string()));
}

Result<stdfs::path> resolve_driver_path() {
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("resolve own exe for computer use: " + cause(ec));
  auto dir = exe.parent_path();
  if (dir.empty()) return fail(exe.string() + ": executable has no parent directory");
  return resolve_driver_path_in(dir);
}

Result<ServerSpec> server_spec() {
  auto driver = QTRY(resolve_driver_path());
  ServerSpec spec{std::string(kServerName), driver.string(), {}, {}};
  auto url = cu_overlay::control_url();
  auto token = cu_overlay::control_token();
  if (url && token) {
    spec.env.emplace_back("QUILM_CU_CONTROL", *url);
    spec.env.emplace_back("QUILM_CU_TOKEN", *token);
  }
  return spec;
}

Json server_json(const ServerSpec& spec) {
  Json e = entry_json(spec);
  e.erase("type");
  return e;
}

Result<void> write_mcp_config_file(const stdfs::path& path, const std::vector<ServerSpec>& specs) {
  Json servers = Json::object();
  for (const auto& spec : specs) servers[spec.name] = server_json(spec);
  Json doc = Json::object();
  doc["mcpServers"] = std::move(servers);
  return fs::write_file_atomic(path, json::dump_pretty(doc), fs::WriteOptions{.mode = 0600});
}

int run_driver_passthrough_at(const stdfs::path& driver) {
  platform::SpawnOptions o;
  o.argv = {driver.string()};
  o.in = platform::Stdio::inherit();
  o.out = platform::Stdio::inherit();
  o.err = platform::Stdio::inherit();
  auto child = platform::spawn(o);
  if (!child) {
    log::line("computer-use", fmt::format("start {}: {}", driver.string(), child.error().reason));
    return 1;
  }
  auto status = child->wait();
  if (!status) {
    log::line("computer-use", fmt::format("wait for {}: {}", driver.string(), status.error()));
    return 1;
  }
  if (status->code) return *status->code;
  // Ended by a signal: the shell's convention, so the caller still sees that it did not succeed.
  return 128 + status->signal.value_or(0);
}

int run_driver_passthrough() {
  auto driver = resolve_driver_path();
  if (!driver) {
    log::line("computer-use", driver.error());
    return 1;
  }
  return run_driver_passthrough_at(*driver);
}

// ---- the record file ----------------------------------------------------------------------------

stdfs::path injections_file_path() { return paths::app_home() / std::string(kInjectionsFile); }

std::vector<InjectionRecord> load_injections_at(const stdfs::path& file) {
  auto text = fs::read_file(file, size_t(64) << 20);
  if (!text) return {};
  return parse_records(*text, file);
}

void save_injections_at(const stdfs::path& file, const std::vector<InjectionRecord>& records) {
  Json arr = Json::array();
  for (const auto& r : records) arr.push_back(json::to_value(r));
  if (file.has_parent_path()) {
    std::error_code ignored;
    quilm::fs::create_dirs(file.parent_path(), ignored);
  }
  (void)fs::write_file_atomic(file, json::dump_pretty(arr));
}

std::vector<InjectionRecord> load_injections() { return load_injections_at(injections_file_path()); }
void save_injections(const std::vector<InjectionRecord>& records) {
  save_injections_at(injections_file_path(), records);
}

// ---- injection ----------------------------------------------------------------------------------

Result<std::vector<InjectionHandle>> inject_workspace_config_at(const stdfs::path& records_file,
                                                                const stdfs::path& workspace,
                                                                const std::vector<ServerSpec>& specs) {
  std::vector<InjectionHandle> handles;
  if (specs.empty()) return handles;
  std::lock_guard lk(injection_lock());
  const stdfs::path target = workspace / ".omp" / "mcp.json";
  const std::string tp = target.string();
  auto records = load_injections_at(records_file);
  std::optional<Json> doc;
  bool changed = false;
  bool carries_secret = false;

  for (const auto& spec : specs) {
    auto same = std::find_if(records.begin(), records.end(),
                             [&](const InjectionRecord& r) { return r.path == tp && r.server == spec.name; });
    if (same != records.end()) {
      ++same->count;
      handles.push_back({tp, spec.name, same->created_file});
      continue;
    }
    std::optional<bool> path_created;
    for (const auto& r : records)
      if (r.path == tp) {
        path_created = r.created_file;
        break;
      }
    std::error_code ec;
    const bool missing = !stdfs::exists(target, ec) && !ec;
    if (!doc) {
      if (missing) {
        doc = Json::object();
        (*doc)["$schema"] = std::string(kOmpMcpSchema);
        (*doc)["mcpServers"] = Json::object();
      } else {
        auto text = fs::read_file(target, size_t(16) << 20);
        if (!text) return fail("read " + text.error());
        auto parsed = json::parse(*text);
        if (!parsed) return fail(fmt::format("parse {}: {}", tp, parsed.error()));
        doc = std::move(*parsed);
      }
    }
    if (!doc->is_object() || !doc->contains("mcpServers") || !(*doc)["mcpServers"].is_object())
      return fail(tp + ": mcpServers is not an object");
    Json& servers = (*doc)["mcpServers"];
    // An entry of the same name that the user wrote is theirs: left alone, not counted.
    if (servers.contains(spec.name)) continue;
    servers[spec.name] = entry_json(spec);
    changed = true;
    carries_secret = carries_secret || !spec.env.empty();
    const bool created = path_created ? *path_created : missing;
    records.push_back({tp, created, 1, spec.name});
    handles.push_back({tp, spec.name, created});
  }
  if (handles.empty()) return handles;

  if (changed) {
    const bool any_created =
        std::any_of(handles.begin(), handles.end(), [](auto& h) { return h.created_file; });
    if (any_created) {
      std::error_code ec;
      quilm::fs::create_dirs(target.parent_path(), ec);
      if (ec) return fail(fmt::format("create {}: {}", target.parent_path().string(), cause(ec)));
    }
    if (auto r = write_document(target, *doc, carries_secret); !r) return fail(r.error());
  }
  save_injections_at(records_file, records);
  return handles;
}

void remove_from_config_file(const stdfs::path& path, const std::vector<std::string>& names,
                             bool may_delete) {
  auto text = fs::read_file(path, size_t(16) << 20);
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return;
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return;
  for (const auto& n : names) servers->erase(n);
  const bool only_ours =
      servers->empty() && std::all_of(doc->items().begin(), doc->items().end(), [](const auto& kv) {
        return kv.key() == "$schema" || kv.key() == "mcpServers";
      });
  if (only_ours && may_delete) {
    std::error_code ignored;
    stdfs::remove(path, ignored);
    stdfs::remove(path.parent_path(), ignored);  // only succeeds when the folder is empty
    return;
  }
  (void)write_document(path, *doc);
}

void release_injections_at(const stdfs::path& records_file, const std::vector<InjectionHandle>& handles) {
  if (handles.empty()) return;
  std::lock_guard lk(injection_lock());
  auto records = load_injections_at(records_file);
  for (const auto& h : handles) {
    auto it = std::find_if(records.begin(), records.end(), [&](const InjectionRecord& r) {
      return r.path == h.path && r.server == h.server;
    });
    if (it != records.end() && it->count >= 2) {
      --it->count;
      continue;
    }
    std::erase_if(records,
                  [&](const InjectionRecord& r) { return r.path == h.path && r.server == h.server; });
    const bool path_still_held = std::any_of(records.begin(), records.end(),
                                             [&](const InjectionRecord& r) { return r.path == h.path; });
    remove_from_config_file(h.path, {h.server}, h.created_file && !path_still_held);
  }
  save_injections_at(records_file, records);
}

void cleanup_stale_injections_at(const stdfs::path& records_file) {
  std::lock_guard lk(injection_lock());
  auto records = load_injections_at(records_file);
  if (records.empty()) {
    // The usual start: nothing was left. Writing the empty list again would cost a synced write
    // before the socket is up; only a file that says something else is rewritten.
    std::error_code ec;
    if (!stdfs::exists(records_file, ec) && !ec) return;
    if (auto text = fs::read_file(records_file); text && *text == "[]") return;
  }
  struct Group {
    std::string path;
    std::vector<std::string> names;
    bool created = false;
  };
  std::vector<Group> groups;
  for (const auto& r : records) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.path == r.path; });
    if (g == groups.end()) {
      groups.push_back({r.path, {}, false});
      g = groups.end() - 1;
    }
    g->names.push_back(r.server);
    g->created = g->created || r.created_file;
  }
  for (const auto& g : groups) remove_from_config_file(g.path, g.names, g.created);
  save_injections_at(records_file, {});
}

Result<std::vector<InjectionHandle>> inject_workspace_config(const stdfs::path& workspace,
                                                             const std::vector<ServerSpec>& specs) {
  return inject_workspace_config_at(injections_file_path(), workspace, specs);
}
void release_injections(const std::vector<InjectionHandle>& handles) {
  release_injections_at(injections_file_path(), handles);
}
void cleanup_stale_injections() { cleanup_stale_injections_at(injections_file_path()); }

// ---- active flag and shortcut -------------------------------------------------------------------

bool is_active() { return g_active.load(); }

void deactivate(host::Host& host) {
  g_active.store(false);
  (void)host.unregister_shortcut("Escape");
}

void on_global_shortcut(host::Host& host, const std::string&, host::ShortcutState state) {
  if (state != host::ShortcutState::Pressed || !g_active.load()) return;
  host.emit("computeruse://escape", Json());
}

Result<void> set_active(host::Host& host, bool active) {
  g_active.store(active);
  // The outcome of registering is not looked at: a second activation finds Escape registered.
  if (active)
    (void)host.register_shortcut("Escape");
  else
    (void)host.unregister_shortcut("Escape");
  return {};
}

Result<void> computer_use_set_active(host::Host& host, bool active) { return set_active(host, active); }

Result<void> computer_use_open_permission_settings(std::string_view) {
  return fail("OS permission grants are only needed on macOS");
}

}  // namespace quilm::computer_use

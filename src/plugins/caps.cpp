#include "plugins/caps.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"
#include "engine/registry.h"
#include "platform/process.h"
#include "plugins/registry.h"

namespace quilm::plugin_caps {

namespace {

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool has(const std::vector<std::string>& permissions, std::string_view name) {
  return std::find(permissions.begin(), permissions.end(), name) != permissions.end();
}

std::string run_id_label(std::string_view plugin_id) {
  std::string out(plugin_id);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

}  // namespace

Result<std::vector<std::string>> require_enabled_plugin(std::string_view plugin_id) {
  auto installed = QTRY(plugins::require_installed_plugin(plugin_id));
  if (!installed.enabled) return fail(fmt::format("{}: plugin is disabled", plugin_id));
  return std::move(installed.permissions);
}

Result<std::vector<std::string>> require_active_plugin(std::string_view plugin_id) {
  auto installed = QTRY(plugins::require_installed_plugin(plugin_id));
  if (!installed.enabled) return fail(fmt::format("{}: plugin is disabled", plugin_id));
  if (installed.quarantined) return fail(fmt::format("{}: plugin is quarantined", plugin_id));
  return std::move(installed.permissions);
}

Result<void> require_agent_grant(std::string_view plugin_id, const std::vector<std::string>& permissions) {
  if (!has(permissions, "agent")) return fail(fmt::format("{}: missing agent grant", plugin_id));
  return {};
}

Result<std::string> agent_run_id(std::string_view plugin_id, const std::optional<std::string>& request_id) {
  std::string tail;
  if (request_id) {
    if (request_id->size() != 32 || !std::all_of(request_id->begin(), request_id->end(), is_ascii_hex))
      return fail("requestId must contain exactly 32 ASCII hexadecimal characters");
    tail = *request_id;
  } else {
    tail = ids::uuid_v4_simple();
  }
  return fmt::format("pa-{}-{}", run_id_label(plugin_id), tail);
}

bool run_owned_by_plugin(std::string_view plugin_id, std::string_view run_id) {
  const std::string prefix = fmt::format("pa-{}-", run_id_label(plugin_id));
  if (!run_id.starts_with(prefix)) return false;
  const auto tail = run_id.substr(prefix.size());
  return tail.size() == 32 && std::all_of(tail.begin(), tail.end(), is_ascii_hex);
}

Result<void> check_workspace_permission(std::string_view plugin_id,
                                        const std::vector<std::string>& permissions,
                                        const std::optional<Json>& meta) {
  if (!has(permissions, "host:workspace"))
    return fail(fmt::format("{}: missing permission host:workspace", plugin_id));
  if (meta && meta->is_object() && meta->contains("wsl") && !has(permissions, "host:workspace:remote"))
    return fail(fmt::format("{}: meta.wsl requires permission host:workspace:remote", plugin_id));
  return {};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<NetworkGrant> parse_network_grant(std::string_view permission) {
  constexpr std::string_view kPrefix = "network:";
  if (!permission.starts_with(kPrefix)) return std::nullopt;
  const auto grant = permission.substr(kPrefix.size());
  if (grant == "none") return std::nullopt;
  NetworkGrant g;
  const auto colon = grant.find(':');
  const auto host = grant.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto ports = grant.substr(colon + 1);
    const auto dash = ports.find('-');
    if (dash != std::string_view::npos) {
      auto low = parse_port(ports.substr(0, dash));
      auto high = parse_port(ports.substr(dash + 1));
      if (!low || !high || *high < *low) return std::nullopt;
      g.ports = NetworkGrant::Ports::range;
      g.low = *low;
      g.high = *high;
    } else {
      auto port = parse_port(ports);
      if (!port) return std::nullopt;
      g.ports = NetworkGrant::Ports::single;
      g.low = g.high = *port;
    }
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-';
      }))
    return std::nullopt;
  g.host = text::ascii_lower(host);
  return g;
}

bool network_grant_covers(const std::vector<std::string>& permissions, std::string_view host,
                          std::optional<std::uint16_t> port) {
  const std::string wanted = text::ascii_lower(host);
  for (const auto& p : permissions) {
    auto g = parse_network_grant(p);
    if (!g || g->host != wanted) continue;
    switch (g->ports) {
      case NetworkGrant::Ports::any:
        return true;
      case NetworkGrant::Ports::single:
      case NetworkGrant::Ports::range:
        if (port && *port >= g->low && *port <= g->high) return true;
        break;
    }
  }
  return false;
}

// ---- the process table ----

namespace {

struct Entry {
  platform::Child child;
  std::optional<engine::JobHandle> job;
};

// The filed children and the thread that reaps them as they end. An entry stays filed after its
// child has ended (it counts for `plugin_exec_kill` until then); only the zombie goes at once.
struct Table {
  std::mutex mu;
  std::map<std::string, std::vector<Entry>, std::less<>> by_plugin;
  int wake = -1;  // eventfd: the watcher takes a new look at the table
  bool watching = false;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: the watcher thread outlives every static
  return *t;
}

void wake_watcher(Table& t) {
  if (t.wake < 0) return;
  const std::uint64_t one = 1;
  while (::write(t.wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Polls the pidfds of the children still running and reaps each one that has exited. The list of
// descriptors is made anew under the lock after every wake, and every removal from the table wakes
// the thread first, so it never waits on a descriptor that was closed under it for long.
[[noreturn]] void watch_children(Table& t) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({.fd = t.wake, .events = POLLIN, .revents = 0});
    {
      std::lock_guard lock(t.mu);
      for (auto& [id, entries] : t.by_plugin)
        for (auto& e : entries)
          if (!e.child.status() && e.child.pidfd() >= 0)
            fds.push_back({.fd = e.child.pidfd(), .events = POLLIN, .revents = 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      std::uint64_t n;
      while (::read(t.wake, &n, sizeof n) < 0 && errno == EINTR) {
      }
    }
    bool any_exited = false;
    for (std::size_t i = 1; i < fds.size(); ++i) any_exited = any_exited || fds[i].revents != 0;
    if (!any_exited) continue;
    std::lock_guard lock(t.mu);
    for (auto& [id, entries] : t.by_plugin)
      for (auto& e : entries)
        if (!e.child.status()) (void)e.child.try_wait();  // reaps only a child that has exited
  }
}

// Starts the watcher once, with the table lock held.
void ensure_watcher(Table& t) {
  if (t.watching) return;
  t.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t.wake < 0) return;  // children are then reaped when they are killed, as before
  t.watching = true;
  std::thread th([&t] {
    // Signals belong to the threads that handle them; this one only reaps.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    watch_children(t);
  });
  th.detach();
}

void stop(Entry& e) {
  // A process that has already ended is skipped silently; errors of the kill are of no interest.
  (void)e.child.kill();
  e.job.reset();  // the job's last owner: what is left in it dies with it
}

}  // namespace

void register_plugin_process(std::string_view plugin_id, platform::Child child) {
  Entry e;
  e.job = engine::attach_kill_on_close_job(child);
  e.child = std::move(child);
  Table& t = table();
  std::lock_guard lock(t.mu);
  ensure_watcher(t);
  t.by_plugin[std::string(plugin_id)].push_back(std::move(e));
  wake_watcher(t);
}

std::uint64_t kill_plugin_processes(std::string_view plugin_id) {
  std::vector<Entry> entries;
  Table& t = table();
  {
    std::lock_guard lock(t.mu);
    auto it = t.by_plugin.find(plugin_id);
    if (it == t.by_plugin.end()) return 0;
    entries = std::move(it->second);
    t.by_plugin.erase(it);
    wake_watcher(t);
  }
  for (auto& e : entries) stop(e);
  return entries.size();
}

void kill_all_plugin_processes() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  for (auto& [id, entries] : t.by_plugin)
    for (auto& e : entries) stop(e);
  t.by_plugin.clear();
  wake_watcher(t);
}

QUILM_JSON_DEFINE(PluginExecKillResult) = {{"killed", &R::killed}};

Result<PluginExecKillResult> plugin_exec_kill(std::string plugin_id) {
  QTRY_VOID(plugins::require_installed_plugin(plugin_id));
  return PluginExecKillResult{kill_plugin_processes(plugin_id)};
}

}  // namespace quilm::plugin_caps

/*
 * Keeps two maps behind one mutex: the environment copied from environ at first use, and an
 * overlay of later changes, where nullopt marks a removal. Lookups try the overlay before the
 * copy, snapshots merge it over the copy, and nothing is written back to environ.
 */
#include "core/env.h"

#include <sched.h>

#include <algorithm>
#include <mutex>

extern char** environ;

namespace quilm::env {
namespace {

struct State {
  std::mutex mu;
  bool loaded = false;
  std::map<std::string, std::string> inherited;
  std::map<std::string, std::optional<std::string>, std::less<>> overlay;
};

State& state() {
  static State s;
  return s;
}

void load_locked(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c"; an entry without a name is
    // skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace keeps the first entry when a name occurs twice.
    s.inherited.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  State& s = state();
  std::lock_guard lk(s.mu);
  load_locked(s);
  // A removal is found here as nullopt and returned as such, which hides the inherited value.
  if (auto it = s.overlay.find(name); it != s.overlay.end()) return it->second;
  if (auto it = s.inherited.find(std::string(name)); it != s.inherited.end()) return it->second;
  return std::nullopt;
}

void set(std::string_view name, std::optional<std::string> value) {
  State& s = state();
  std::lock_guard lk(s.mu);
  load_locked(s);
  s.overlay.insert_or_assign(std::string(name), std::move(value));
}

std::map<std::string, std::string> snapshot() {
  State& s = state();
  std::lock_guard lk(s.mu);
  load_locked(s);
  std::map<std::string, std::string> out = s.inherited;
  for (const auto& [k, v] : s.overlay) {
    if (v)
      out.insert_or_assign(k, *v);
    else
      out.erase(k);
  }
  return out;
}

std::vector<std::string> to_envp(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void reset_overlay_for_tests() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.overlay.clear();
}

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This can fail where the kernel's mask is wider than cpu_set_t; one processor is then assumed.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace quilm::env

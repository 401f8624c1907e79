// The environment that child processes get.
//
// The process environment is read once (at the first call) and never changed with setenv after
// that: threads may be running. Settings that must reach every child (proxy variables, CODEX_HOME,
// ...) go into this overlay instead, and every spawn builds its explicit envp from `snapshot()`.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::env {

// The effective value of a variable: the overlay's when it sets or removes it, else the inherited one.
std::optional<std::string> get(std::string_view name);

// Sets (value) or removes (nullopt) a variable for every child started from now on.
void set(std::string_view name, std::optional<std::string> value);

// The inherited environment with the overlay applied, sorted by name.
std::map<std::string, std::string> snapshot();

// "NAME=value" strings of `vars`, ready for execve.
std::vector<std::string> to_envp(const std::map<std::string, std::string>& vars);

// Drops every overlay entry (tests only).
void reset_overlay_for_tests();

// The processors this process may run on (its affinity mask), at least 1.
std::size_t usable_processors();

}  // namespace quilm::env

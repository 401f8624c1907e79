/*
 * Collects an agent's arguments and environment changes and turns them into the argument vector
 * and environment of its child process. Setting and removing a variable share one helper, which
 * overwrites an earlier change to the same name where it stands, so the last call wins. The
 * changes are applied to a copy of our environment, which itself stays as it was.
 */
#include "engine/engine_command.h"

#include <algorithm>

#include "core/env.h"
#include "engine/resolve.h"

namespace quilm::engine {

namespace {
void put_env(EngineCommand& c, std::string name, std::optional<std::string> value) {
  auto it = std::find_if(c.env.begin(), c.env.end(), [&](const auto& e) { return e.first == name; });
  if (it != c.env.end()) {
    it->second = std::move(value);
  } else {
    c.env.emplace_back(std::move(name), std::move(value));
  }
}
}  // namespace

void EngineCommand::set_env(std::string name, std::string value) {
  put_env(*this, std::move(name), std::move(value));
}

void EngineCommand::remove_env(std::string name) { put_env(*this, std::move(name), std::nullopt); }

void EngineCommand::add_option(std::string_view flag, const std::optional<std::string>& value) {
  if (!value) return;
  args.emplace_back(flag);
  args.push_back(*value);
}

std::optional<std::optional<std::string>> EngineCommand::env_change(std::string_view name) const {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> EngineCommand::argv() const {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void append_injections(std::vector<WorkspaceInjection>& list,
                       const std::vector<WorkspaceInjection>& records) {
  list.insert(list.end(), records.begin(), records.end());
}

std::map<std::string, std::string> child_environment(const EngineCommand& command) {
  std::map<std::string, std::string> vars = env::snapshot();
  for (const auto& [k, v] : command.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  // Set after the command's changes, so a PATH that the command sets or removes has no effect on
  // the child.
  vars["PATH"] = resolve::default_child_path();
  return vars;
}

}  // namespace quilm::engine

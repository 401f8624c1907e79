/*
 * Turns MCP server definitions into JSON an agent can load, and converts them to and from the
 * adapters' mount form. The config path wraps each server first, so that the agent starts this
 * executable, and touches the disk only once all of them have wrapped. The mount conversions do no
 * wrapping: a mount still carries the server's own command.
 */
#include "engine/launch/lazy_mcp.h"

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "engine/launch/staging.h"
#include "settings/paths.h"

namespace quilm::engine::launch {

namespace stdfs = std::filesystem;

Result<WrappedCommand> lazy_wrapper_entry(const McpLaunchServer& server,
                                          const std::optional<std::string>& self) {
  if (!server.command || server.command->empty()) return fail("stdio entry without command");
  WrappedCommand w;
  if (self) {
    w.command = *self;
  } else {
    std::error_code ec;
    stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("resolve own exe for MCP proxy: " + ec.message());
    w.command = exe.string();
  }
  // The real command line follows "--" unchanged: "npx" with ["-y", "srv"] gives --mcp-lazy -- npx
  // -y srv.
  w.args = {"--mcp-lazy", "--", *server.command};
  w.args.insert(w.args.end(), server.args.begin(), server.args.end());
  return w;
}

Result<stdfs::path> on_demand_config_json(const std::vector<McpLaunchServer>& servers,
                                          std::string_view staging_folder,
                                          const std::optional<std::string>& self) {
  Json mcp = Json::object();
  for (const auto& s : servers) {
    auto wrapped = lazy_wrapper_entry(s, self);
    // One server that cannot be wrapped fails the whole config, before any folder or file is
    // created.
    if (!wrapped) return fail(wrapped.error());
    Json entry = Json::object();
    entry["type"] = "stdio";
    entry["command"] = wrapped->command;
    entry["args"] = wrapped->args;
    if (!s.env.empty()) {
      Json env = Json::object();
      for (const auto& [k, v] : s.env) env[k] = v;
      entry["env"] = std::move(env);
    }
    if (s.cwd) entry["cwd"] = *s.cwd;
    // Keyed by name, so a later server with the same name replaces the earlier one.
    mcp[s.name] = std::move(entry);
  }
  Json doc = Json::object();
  doc["mcpServers"] = std::move(mcp);
  const std::string text = json::dump(doc);
  const stdfs::path folder = paths::app_home() / staging_folder;
  std::error_code ec;
  quilm::fs::create_dirs(folder, ec);
  if (ec) return fail("create " + folder.string() + ": " + ec.message());
  // A fresh id per call keeps runs that share the folder from colliding on one file.
  const stdfs::path file = folder / ("mcp-on-demand-" + ids::uuid_v4() + ".json");
  QTRY_VOID(write_private_file(file, text, 0600,
                               {"create {path}: {cause}", "write on-demand MCP config: {cause}"}));
  return file;
}

McpMount to_mount(const McpLaunchServer& s) {
  Json def = Json::object();
  // A missing command is written as null, which from_mount reads back as no command.
  def["command"] = s.command ? Json(*s.command) : Json(nullptr);
  def["args"] = s.args;
  if (!s.env.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : s.env) env[k] = v;
    def["env"] = std::move(env);
  }
  if (s.cwd) def["cwd"] = *s.cwd;
  return {s.name, std::move(def)};
}

// Lenient: a field that is absent or of the wrong type keeps its default, and no error is
// reported.
McpLaunchServer from_mount(const McpMount& m) {
  McpLaunchServer s;
  s.name = m.first;
  const Json& d = m.second;
  // Only the name is set here, so lazy_wrapper_entry would refuse the result for want of a
  // command.
  if (!d.is_object()) return s;
  if (auto it = d.find("command"); it != d.end() && it->is_string()) s.command = it->get<std::string>();
  // Non-string elements are skipped and the rest close up: ["-p", 80, "x"] becomes ["-p", "x"].
  if (auto it = d.find("args"); it != d.end() && it->is_array())
    for (const Json& a : *it)
      if (a.is_string()) s.args.push_back(a.get<std::string>());
  if (auto it = d.find("env"); it != d.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) s.env.emplace_back(k, v.get<std::string>());
  if (auto it = d.find("cwd"); it != d.end() && it->is_string()) s.cwd = it->get<std::string>();
  return s;
}

}  // namespace quilm::engine::launch

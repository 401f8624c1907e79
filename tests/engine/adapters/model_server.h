// The scripted model server (tests/peers/scripted_model_server/server.mjs) as a child of a test:
// started with a script of turns, its port read from its first line, every request it received
// read back from its log, and ended by its pid when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/unique_fd.h"
#include "platform/process.h"

namespace quilm::testing {

class ScriptedModelServer {
 public:
  // `dir` holds the script and the request log.
  ScriptedModelServer(const std::filesystem::path& dir, const std::string& script)
      : log_(dir / "model-requests.jsonl") {
    const char* src = std::getenv("QUILM_SOURCE_DIR");
    const std::filesystem::path source = src ? std::filesystem::path(src) : std::filesystem::current_path();
    std::string node;
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
      if (::access(p, X_OK) == 0) node = p;
    if (node.empty()) {
      error_ = "node is missing";
      return;
    }
    const std::filesystem::path script_file = dir / "model-script.json";
    {
      std::ofstream f(script_file, std::ios::binary | std::ios::trunc);
      f << script;
    }
    platform::SpawnOptions o;
    o.argv = {node,       (source / "tests/peers/scripted_model_server/server.mjs").string(),
              "--script", script_file.string(),
              "--log",    log_.string()};
    o.in = platform::Stdio::pipe();
    o.out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    if (!child) {
      error_ = child.error().text();
      return;
    }
    in_ = child->take_stdin();
    UniqueFd out = child->take_stdout();
    child_.emplace(std::move(*child));
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    auto hello = json::parse(line);
    if (!hello || !hello->is_object() || !(*hello)["listening"]["port"].is_number_integer()) {
      error_ = "the model server did not say where it listens: " + line;
      return;
    }
    port_ = (*hello)["listening"]["port"].get<int>();
  }
  ~ScriptedModelServer() {
    in_.reset();
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
  }
  ScriptedModelServer(const ScriptedModelServer&) = delete;
  ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Every request received so far, in order: {"method", "path", "headers", "body"}.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }

  // The results of tool calls the agent sent back to the model, once per call id, in the order
  // they first came: Responses "function_call_output" items and chat-completions "tool" messages.
  std::vector<Json> tool_outputs() const {
    std::vector<Json> out;
    std::set<std::string> seen;
    for (const Json& r : requests()) {
      const Json& body = r["body"];
      if (!body.is_object()) continue;
      for (const char* list : {"input", "messages"}) {
        if (!body.contains(list) || !body[list].is_array()) continue;
        for (const Json& item : body[list]) {
          if (!item.is_object()) continue;
          const bool responses = item.value("type", "") == "function_call_output";
          const bool chat = item.value("role", "") == "tool";
          if (!responses && !chat) continue;
          const std::string id = item.value(responses ? "call_id" : "tool_call_id", "");
          if (seen.insert(id).second) out.push_back(item);
        }
      }
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  std::optional<platform::Child> child_;
  UniqueFd in_;
  std::string error_;
  int port_ = 0;
};

}  // namespace quilm::testing

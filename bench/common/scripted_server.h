// The scripted model server of tests/peers as a child of a benchmark: started with a script of
// turns (written to <dir>/script.json) and any further arguments, its port read from its first line,
// ended when the value goes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/unique_fd.h"
#include "platform/process.h"

namespace quilm::bench {

struct ScriptedServer {
  std::optional<platform::Child> child;
  UniqueFd in;
  int port = 0;

  ScriptedServer() = default;
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    in.reset();
    if (child) {
      (void)child->kill();
      (void)child->wait();
    }
  }

  // False (with a line on standard error) when it did not start or did not say where it listens.
  bool start(const std::filesystem::path& peers, const std::filesystem::path& dir, const Json& turns,
             const std::vector<std::string>& extra = {}) {
    std::ofstream(dir / "script.json") << json::dump(Json{{"turns", turns}});
    platform::SpawnOptions opts;
    opts.argv = {"/usr/bin/node", (peers / "scripted_model_server/server.mjs").string(), "--script",
                 (dir / "script.json").string()};
    opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
    opts.in = platform::Stdio::pipe();
    opts.out = platform::Stdio::pipe();
    auto spawned = platform::spawn(opts);
    if (!spawned) {
      std::fprintf(stderr, "the model server did not start: %s\n", spawned.error().text().c_str());
      return false;
    }
    child = std::move(*spawned);
    in = child->take_stdin();
    UniqueFd out = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    auto listening = json::parse(line);
    if (!listening || !(*listening)["listening"]["port"].is_number_integer()) {
      std::fprintf(stderr, "the model server did not say where it listens: %s\n", line.c_str());
      return false;
    }
    port = (*listening)["listening"]["port"].get<int>();
    return true;
  }
};

}  // namespace quilm::bench

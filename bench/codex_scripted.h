// What the Codex benchmarks share: the pinned codex of tests/peers, a HOME and CODEX_HOME of the
// benchmark's own, and the scripted model server on 127.0.0.1 that the Codex home points at.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "platform/process.h"

namespace quilm::bench_codex {

namespace fs = std::filesystem;

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline fs::path codex_program(const fs::path& peers) {
  return peers / "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
}

// HOME and CODEX_HOME under `dir` (created), and no key or base address of the caller's.
inline void private_homes(const fs::path& home, const fs::path& codex_home) {
  fs::create_directories(home);
  fs::create_directories(codex_home);
  for (auto [k, v] : {std::pair{"HOME", home.string()}, {"CODEX_HOME", codex_home.string()}}) {
    ::setenv(k, v.c_str(), 1);
    env::set(k, v);
  }
  for (const char* v : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) {
    ::unsetenv(v);
    env::set(v, std::nullopt);
  }
}

// The scripted model server with `turns` (written to dir/script.json), and the Codex home's
// config.toml pointing at it. Keep the value: dropping it ends the server.
struct ModelServer {
  std::optional<platform::Child> child;
  UniqueFd in;
  ~ModelServer() {
    in.reset();
    if (child) {
      (void)child->kill();
      (void)child->wait();
    }
  }
};

inline bool start_model_server(ModelServer& server, const fs::path& peers, const fs::path& dir,
                               const Json& turns, const fs::path& codex_home) {
  Json script = Json::object();
  script["turns"] = turns;
  std::ofstream(dir / "script.json") << json::dump(script);
  platform::SpawnOptions opts;
  opts.argv = {"/usr/bin/node", (peers / "scripted_model_server/server.mjs").string(), "--script",
               (dir / "script.json").string()};
  opts.in = platform::Stdio::pipe();
  opts.out = platform::Stdio::pipe();
  auto spawned = platform::spawn(opts);
  if (!spawned) {
    std::fprintf(stderr, "the model server did not start: %s\n", spawned.error().text().c_str());
    return false;
  }
  server.child = std::move(*spawned);
  server.in = server.child->take_stdin();
  UniqueFd out = server.child->take_stdout();
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  auto listening = json::parse(line);
  if (!listening) return false;
  const int port = (*listening)["listening"]["port"].get<int>();
  std::ofstream(codex_home / "config.toml") << fmt::format(
      "model_provider = \"scripted\"\nsuppress_unstable_features_warning = true\n"
      "[model_providers.scripted]\nname = \"scripted\"\nbase_url = \"http://127.0.0.1:{}/v1\"\nwire_api = "
      "\"responses\"\n",
      port);
  return true;
}

}  // namespace quilm::bench_codex

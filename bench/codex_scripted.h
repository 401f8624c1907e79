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

#include "common/scripted_server.h"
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
using ModelServer = bench::ScriptedServer;

inline bool start_model_server(ModelServer& server, const fs::path& peers, const fs::path& dir,
                               const Json& turns, const fs::path& codex_home) {
  if (!server.start(peers, dir, turns)) return false;
  std::ofstream(codex_home / "config.toml") << fmt::format(
      "model_provider = \"scripted\"\nsuppress_unstable_features_warning = true\n"
      "[model_providers.scripted]\nname = \"scripted\"\nbase_url = \"http://127.0.0.1:{}/v1\"\nwire_api = "
      "\"responses\"\n",
      server.port);
  return true;
}

}  // namespace quilm::bench_codex

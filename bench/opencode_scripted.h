// What the OpenCode benchmarks share: the pinned opencode of tests/peers in a HOME and XDG folders of
// the benchmark's own, the scripted model server on 127.0.0.1 (with its write stamps) as the only
// provider, our "opencode" session driver, and a `curl -N` reader of the server's /event stream
// that notes when each "message.part.delta" arrived.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scripted_server.h"
#include "core/env.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "core/unique_fd.h"
#include "engine/adapters/opencode/helpers.h"
#include "engine/adapters/opencode/opencode.h"
#include "engine/adapters/opencode/server.h"
#include "engine/adapters/opencode/server_state.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/run_events.h"
#include "engine/run_start.h"
#include "engine/tasks.h"
#include "platform/process.h"
#include "settings/paths.h"

namespace quilm::bench_opencode {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

inline std::optional<fs::path> opencode_program(const fs::path& peers) {
  for (const fs::path& p : {peers / "node_modules/opencode-linux-x64/bin/opencode",
                            peers / "node_modules/opencode-linux-x64-baseline/bin/opencode"})
    if (::access(p.c_str(), X_OK) == 0) return p;
  return std::nullopt;
}

inline void set_both(const char* name, std::optional<std::string> value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
  env::set(name, value);
}

// HOME and the XDG folders under `home`, nothing fetched from the network, no key of the caller's.
inline void private_home(const fs::path& home) {
  fs::create_directories(home);
  set_both("HOME", home.string());
  for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                           {"XDG_DATA_HOME", ".local/share"},
                           {"XDG_CACHE_HOME", ".cache"},
                           {"XDG_STATE_HOME", ".local/state"}})
    set_both(name, (home / sub).string());
  for (const char* v :
       {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_AUTOUPDATE",
        "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_SHARE"})
    set_both(v, "1");
  for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENCODE_CONFIG", "OPENCODE_CONFIG_CONTENT"})
    set_both(v, std::nullopt);
}

// The scripted model server with `turns`, its delta write stamps in dir/stamps.tsv. Keep the value:
// dropping it ends the server.
struct ModelServer : bench::ScriptedServer {
  fs::path stamps;

  bool start(const fs::path& peers, const fs::path& dir, const Json& turns) {
    stamps = dir / "stamps.tsv";
    return ScriptedServer::start(peers, dir, turns,
                                 {"--stamps", stamps.string(), "--log", (dir / "requests.jsonl").string()});
  }

  // When each delta of answer `turn` (every answer: -1) was written: delta text -> time.
  std::map<std::string, Steady::time_point> written(int turn = -1) const {
    std::map<std::string, Steady::time_point> out;
    std::ifstream f(stamps);
    for (std::string line; std::getline(f, line);) {
      const auto a = line.find('\t'), b = line.rfind('\t');
      if (a == std::string::npos || a == b || (turn >= 0 && std::stoi(line.substr(0, a)) != turn)) continue;
      const auto ns = std::chrono::nanoseconds(std::stoll(line.substr(b + 1)));
      out.emplace(line.substr(a + 1, b - a - 1), Steady::time_point(ns));
    }
    return out;
  }
};

// opencode.json of the private home: the scripted server as provider "scripted", model m1.
inline void write_config(const fs::path& home, int port) {
  fs::create_directories(home / ".config/opencode");
  std::ofstream(home / ".config/opencode/opencode.json") << fmt::format(
      R"({{"autoupdate": false, "share": "disabled", "model": "scripted/m1",
  "provider": {{"scripted": {{"npm": "@ai-sdk/openai", "name": "Scripted",
    "options": {{"baseURL": "http://127.0.0.1:{}/v1", "apiKey": "bench-key"}},
    "models": {{"m1": {{"name": "m1", "limit": {{"context": 64000, "output": 4096}}}}}}}}}}}})",
      port);
}

// Notes when each run's "delta" events arrive: run id -> (text, time) in order.
class DeltaSink final : public engine::RunSink {
 public:
  std::string_view event_name() const override { return "engine://event"; }
  void push(Json envelope) override {
    const auto now = Steady::now();
    const std::string kind = envelope.value("kind", "");
    std::lock_guard lock(mu_);
    const std::string run = envelope.value("runId", "");
    if (kind == "delta" && envelope["data"].is_string())
      deltas_[run].emplace_back(envelope["data"].get<std::string>(), now);
    if (kind == "done" || kind == "error") {
      ended_[run] = kind == "done";
      if (kind == "error")
        std::fprintf(stderr, "run %s: %s\n", run.c_str(), json::dump(envelope["data"]).c_str());
      cv_.notify_all();
    }
  }
  void flush() override {}
  // Whether the run ended with "done" (false also after the time limit).
  bool wait(const std::string& run, std::chrono::seconds limit = std::chrono::seconds(300)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ended_.count(run) > 0; });
    return ended_.count(run) > 0 && ended_[run];
  }
  std::vector<std::pair<std::string, Steady::time_point>> deltas(const std::string& run) {
    std::lock_guard lock(mu_);
    return deltas_[run];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::pair<std::string, Steady::time_point>>> deltas_;
  std::map<std::string, bool> ended_;
};

// `curl -sN` on the server's /event stream for `directory`, with the Basic header read from a
// 0600 file; a thread notes the arrival of every "message.part.delta" line (its delta text).
class EventReader {
 public:
  bool start(const engine::opencode_server::OpencodeServerState& server, const fs::path& dir,
             const std::string& directory) {
    if (!server.base_url || !server.password) return false;
    const fs::path header = dir / "auth-header";
    {
      std::ofstream h(header);
      h << "Authorization: Basic " << ids::base64_encode("opencode:" + *server.password) << "\n";
    }
    fs::permissions(header, fs::perms::owner_read | fs::perms::owner_write);
    platform::SpawnOptions o;
    o.argv = {"/usr/bin/curl", "-sN", "-H", "@" + header.string(),
              engine::opencode_server::request_url(*server.base_url, "/event", directory)};
    o.out = platform::Stdio::pipe();
    auto spawned = platform::spawn(o);
    if (!spawned) return false;
    child_ = std::move(*spawned);
    out_ = child_->take_stdout();
    thread_ = std::thread([this] { read_all(); });
    // Connected once the server's first event (server.connected) has come.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return connected_; });
  }
  ~EventReader() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::pair<std::string, Steady::time_point>> deltas() {
    std::lock_guard lock(mu_);
    return deltas_;
  }

 private:
  void read_all() {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = ::read(out_.get(), buf, sizeof buf)) > 0;) {
      const auto now = Steady::now();
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.starts_with("data: ")) continue;
        std::lock_guard lock(mu_);
        if (!connected_) {
          connected_ = true;
          cv_.notify_all();
        }
        if (line.find("\"message.part.delta\"") == std::string_view::npos) continue;
        auto e = json::parse(line.substr(6));
        if (e && (*e)["properties"]["delta"].is_string())
          deltas_.emplace_back((*e)["properties"]["delta"].get<std::string>(), now);
      }
      pending.erase(0, start);
    }
  }

  std::optional<platform::Child> child_;
  UniqueFd out_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<std::pair<std::string, Steady::time_point>> deltas_;
};

// A benchmark's own folder (home, ws, bin with the pinned opencode; PATH and HOME set to them) and
// our "opencode" session driver on a sink that notes the deltas.
class Bench {
 public:
  fs::path dir, home, ws, bin;
  engine::EngineServices services = engine::adapters::services_with_adapters();
  std::shared_ptr<DeltaSink> sink = std::make_shared<DeltaSink>();
  std::shared_ptr<engine::opencode_server::OpencodeServerState> server =
      std::make_shared<engine::opencode_server::OpencodeServerState>();

  // False (with a line on standard error) when the pinned opencode is missing.
  bool prepare(const fs::path& peers, const std::string& name) {
    const auto program = opencode_program(peers);
    if (!program) {
      std::fprintf(stderr, "the pinned opencode is not installed in tests/peers (scripts/setup)\n");
      return false;
    }
    dir = fs::temp_directory_path() / ("quilm-bench-" + name + "-" + std::to_string(::getpid()));
    home = dir / "home", ws = dir / "ws", bin = dir / "bin";
    for (const auto& d : {home, ws, bin}) fs::create_directories(d);
    fs::create_symlink(*program, bin / "opencode");
    set_both("PATH", bin.string() + ":/usr/bin:/bin");
    private_home(home);
    paths::reset_for_tests();
    services.engine_events = sink;
    auto drivers = std::make_shared<engine::launch::SessionDrivers>();
    auto port = engine::opencode_session::free_port();
    if (!port) return false;
    engine::opencode_session::add_opencode_session_driver(*drivers, server, {.known_port = *port});
    services.session_drivers = drivers;
    return true;
  }
  // Ends the runs and our server, and removes the folder.
  ~Bench() {
    services.runs->kill_all_runs();
    services.session_drivers.reset();
    server.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // One OpenCode run in the workspace; whether it ended with "done".
  bool send(const std::string& run_id, const std::string& prompt) {
    engine::SendMessageArgs args;
    args.engine = "opencode";
    args.workspace_path = ws.string();
    args.prompt = prompt;
    args.run_id = run_id;
    auto sent = runtime::block_on(engine::send_message_task(services, args));
    if (!sent) std::fprintf(stderr, "send_message failed: %s\n", sent.error().c_str());
    return sent && sink->wait(run_id);
  }
};

}  // namespace quilm::bench_opencode

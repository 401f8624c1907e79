// The IPC socket's client side as the benchmarks drive it: round trips of one command on one
// connection (p50/p99), and eight connections at once (commands per second).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/host/ipc_client.h"

namespace quilm::bench {

struct Stats {
  double p50_us = 0, p99_us = 0;
};

inline Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  return {at(0.50), at(0.99)};
}

inline double since_us(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// One call whose answer must be a payload (`want_ok`) or an error; anything else ends the run.
inline void call_ok(host::IpcClient& c, const char* cmd, const nlohmann::ordered_json& args, bool want_ok) {
  auto a = c.call("cmd", cmd, args);
  if (!a || !*a || (*a)->ok != want_ok) {
    std::fprintf(stderr, "unexpected answer to %s\n", cmd);
    std::exit(1);
  }
}

inline Stats socket_round_trips(const std::filesystem::path& socket, int n, const char* cmd,
                                const nlohmann::ordered_json& args, bool want_ok) {
  auto c = host::IpcClient::connect(socket);
  if (!c) std::abort();
  for (int i = 0; i < std::min(n, 200); ++i) call_ok(*c, cmd, args, want_ok);  // warm up
  std::vector<double> lat;
  lat.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    call_ok(*c, cmd, args, want_ok);
    lat.push_back(since_us(t0));
  }
  return stats(std::move(lat));
}

inline double socket_throughput(const std::filesystem::path& socket, int n, const char* cmd,
                                const nlohmann::ordered_json& args, bool want_ok) {
  std::vector<host::IpcClient> clients;
  for (int i = 0; i < 8; ++i) {
    auto c = host::IpcClient::connect(socket);
    if (!c) std::abort();
    clients.push_back(std::move(*c));
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&c, n, cmd, &args, want_ok] {
      for (int i = 0; i < n / 8; ++i) call_ok(c, cmd, args, want_ok);
    });
  for (auto& t : threads) t.join();
  return double(n / 8 * 8) / (since_us(t0) / 1e6);
}

}  // namespace quilm::bench

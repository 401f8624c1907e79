// Calls made by the quilm-ipc program the build makes, against a served host's socket.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/programs.h"

namespace quilm::app::testing {

struct IpcRun {
  int code;
  std::string out;
  std::string err;
};

// quilm-ipc --socket SOCKET --timeout 60000 ARGS...; a program that does not start answers -1 and
// the reason in `err`.
inline IpcRun run_quilm_ipc(const std::filesystem::path& socket, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.argv = {quilm::testing::built_program("src/quilm-ipc"), "--socket", socket.string(), "--timeout",
            "60000"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = platform::run_captured(std::move(o));
  if (!r) return {-1, "", r.error()};
  return {r->status.code.value_or(-1), r->out.data, r->err.data};
}

}  // namespace quilm::app::testing

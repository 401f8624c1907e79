// Calls made by the quilm-ipc program the build makes, against a served host's socket.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/served_host.h"
#include "core/json.h"
#include "platform/process.h"
#include "settings/db.h"
#include "support/app_home.h"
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

// A host that serves its socket with app.db and nothing else managed, in a home of the test's own
// (`base_`, its canonical path), called through quilm-ipc.
class DbOverIpc : public quilm::testing::AppHomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AppHomeTest::SetUp());
    served_ = std::make_unique<ServedHost>(home_.path());
    served_->host().manage<db::Db>(db_);
    served_->start();
    base_ = std::filesystem::canonical(home_.path());
  }
  void TearDown() override {
    served_.reset();
    AppHomeTest::TearDown();
  }
  IpcRun ipc(const std::string& cmd, const Json& args) const {
    return run_quilm_ipc(served_->socket(), {cmd, args.dump()});
  }

  std::unique_ptr<ServedHost> served_;
  std::filesystem::path base_;
};

}  // namespace quilm::app::testing

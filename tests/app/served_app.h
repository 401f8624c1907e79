// A host served on its IPC socket with the application's state as the setup hook builds it, in a
// home of the test's own, and a front end connected to it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/served_host.h"
#include "app/setup.h"
#include "core/json.h"
#include "settings/db.h"
#include "support/app_home.h"
#include "support/files.h"
#include "support/front_end.h"

namespace quilm::app::testing {

// Installs the declarative plugin `id` with these permissions through the front end, from a package
// written below `dir`.
inline void install_plugin(quilm::testing::FrontEnd& client, const std::filesystem::path& dir,
                           const std::string& id, const Json& permissions) {
  const auto pkg = dir / ("pkg-" + id);
  quilm::testing::write(pkg / "manifest.json", Json({{"id", id},
                                                     {"name", "P"},
                                                     {"version", "1.0.0"},
                                                     {"tier", "declarative"},
                                                     {"permissions", permissions}})
                                                   .dump());
  auto r = client.call("plugin_install_from_path", Json{{"path", pkg.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["id"], id);
}

class ServedApp : public quilm::testing::HomeTest {
 protected:
  void TearDown() override {
    client_.reset();
    served_.reset();
    state_.reset();
    HomeTest::TearDown();
  }

  // Starts the host over `db` (none: the commands that read the database are not served) and
  // connects the front end.
  void serve(const db::DbHandle& db) {
    served_ = std::make_unique<ServedHost>(home_.path());
    if (db) served_->host().manage<db::Db>(db);
    state_ = manage_app_state(served_->host(), db);
    served_->start();
    client_ = std::make_unique<quilm::testing::FrontEnd>(served_->socket());
  }

  std::unique_ptr<ServedHost> served_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<quilm::testing::FrontEnd> client_;
};

}  // namespace quilm::app::testing

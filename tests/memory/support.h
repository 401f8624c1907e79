// A temporary home with its app database, and bots written the way the bot store writes them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/env.h"
#include "settings/db.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::memory::testing {

struct Home {
  quilm::testing::TempDir dir;
  std::shared_ptr<db::Db> db;

  Home() {
    env::set("HOME", dir.path().string());
    std::filesystem::create_directories(app_home());
    db = db::Db::open(app_home() / "app.db").value();
  }
  ~Home() {
    db.reset();
    env::reset_overlay_for_tests();
  }
  std::filesystem::path app_home() const { return dir.path() / ".quilm-next"; }
  std::filesystem::path bot_dir(const std::string& id) const { return app_home() / "bots" / id; }

  // A bot whose bot.json carries these memory settings.
  void bot(const std::string& id, unsigned limit, bool write_approval = false, bool review = false) const {
    std::filesystem::create_directories(bot_dir(id));
    quilm::testing::write(
        bot_dir(id) / "bot.json",
        fmt::format(R"({{"id":"{}","name":"b","memory":{{"enabled":true,"writeApproval":{},)"
                    R"("memoryCharLimit":{},"reviewEnabled":{},"reviewEveryNTurns":0}}}})",
                    id, write_approval, limit, review));
  }
};

}  // namespace quilm::memory::testing

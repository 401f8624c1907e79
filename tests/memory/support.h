// A temporary home with its app database, and bots written the way the bot store writes them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "bots/store.h"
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

  // A whole bot, written by the bot store, with these memory settings.
  void bot(const std::string& id, unsigned limit, bool write_approval = false, bool review = false) const {
    bots::Bot b;
    b.id = id;
    b.slug = id;
    b.name = "b";
    b.avatar.type = "generated";
    b.source = "custom";
    b.memory = {.enabled = true,
                .writeApproval = write_approval,
                .memoryCharLimit = limit,
                .reviewEnabled = review,
                .reviewEveryNTurns = 0};
    (void)bots::write_bot_dir(app_home() / "bots", std::move(b)).value();
  }
};

}  // namespace quilm::memory::testing

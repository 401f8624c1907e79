// A temp HOME and application home with an open app.db, a registered workspace folder and the
// history services whose events are recorded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../settings/settings_fixture.h"
#include "core/sqlite.h"
#include "history/history.h"
#include "settings/db.h"
#include "support/app_home.h"

namespace quilm::history::testing {

// Tests derive from this to seed rows through sql and insert_session, read them back with scalar,
// and check callbacks as plain strings. The callbacks append to events under mu, and take_events
// drains that list in call order.
class HistoryTest : public settings::testing::SettingsTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base setup ends this one too, so no database is opened on a
    // half-built home.
    ASSERT_NO_FATAL_FAILURE(SettingsTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(quilm::testing::open_app_db(db));
    services.db = db;
    services.scan_progress = [this](std::uint64_t d, std::uint64_t t, bool f) {
      std::lock_guard lock(mu);
      events.push_back(fmt::format("progress {} {} {}", d, t, f));
    };
    services.sessions_changed = [this] {
      std::lock_guard lock(mu);
      events.push_back("changed");
    };
  }

  std::vector<std::string> take_events() {
    std::lock_guard lock(mu);
    // Leaves the list empty, so a second call returns only what arrived since the first.
    return std::exchange(events, {});
  }

  // Runs one statement on the writer (fixture rows).
  template <class... A>
  void sql(std::string_view text, const A&... args) {
    auto conn = db->writer();
    auto r = conn->execute(text, args...);
    // A failure here returns from this helper only; the calling test runs on.
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }
  template <class T = std::int64_t, class... A>
  T scalar(std::string_view text, const A&... args) {
    auto conn = db->reader();
    auto r = conn->query_row(
        text, [](const sqlite::Row& row) { return row.get<T>(0); }, args...);
    // ASSERT_TRUE needs a void function, so a failed query is recorded and T{} returned, such as 0
    // for a count.
    EXPECT_TRUE(r) << text << ": " << r.error().message;
    return r ? *r : T{};
  }

  // Size and mtime are stored as 1 whatever the file holds.
  void insert_session(std::string_view engine, std::string_view id, std::string_view workspace,
                      std::string_view file, std::optional<std::int64_t> updated = 1) {
    sql("INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, "
        "title, "
        "preview, created_at, updated_at, message_count) VALUES(?1, ?2, ?3, ?4, 1, 1, 't', 'p', 1, ?5, 1)",
        engine, id, workspace, file, updated);
  }

  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text can be read back on
    // return.
    std::ofstream(p, std::ios::binary) << text;
  }

  std::filesystem::path home_path() const { return home.path(); }

  std::shared_ptr<db::Db> db;
  HistoryServices services;
  std::mutex mu;
  std::vector<std::string> events;
};

}  // namespace quilm::history::testing

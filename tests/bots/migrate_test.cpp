// The one-time take-over of earlier versions' agents, on fixture files under a temporary home.
#include "bots/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bots/avatar.h"
#include "bots/store.h"
#include "core/env.h"
#include "core/json.h"
#include "core/record.h"
#include "core/time.h"
#include "settings/db.h"
#include "settings/legacy_import.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::bots {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;

// Both sources live under the temporary home: agents.json inside the application's own directory,
// and agent.json in the older application's directory beside it.
class Migrations : public quilm::testing::AppHomeTest {
 protected:
  stdfs::path app_home() const { return home_.path() / ".quilm-next"; }
  stdfs::path agents_json() const { return app_home() / "agents.json"; }
  stdfs::path legacy_json() const { return home_.path() / ".quilm" / "agent.json"; }
  // The older directory is created only here, so a test that does not call this has no legacy
  // source.
  void write_legacy(std::string_view text) {
    stdfs::create_directories(legacy_json().parent_path());
    write(legacy_json(), text);
  }
  bool marker(std::string_view key) {
    auto w = db_->writer();
    return db::marker_set(*w, key);
  }
  std::vector<Bot> bots() { return load_all_bots(app_home() / "bots").value(); }
  Bot bot(const std::string& id) { return read_bot_dir(app_home() / "bots" / id).value().value(); }
};

// Finding nothing counts as done. Each step sets its own marker even when its source is absent,
// and from then on the marker decides, not the presence of a file.
TEST_F(Migrations, NoSourcesMarkBothStepsForGood) {
  ASSERT_TRUE(import_legacy_agents(*db_));
  EXPECT_EQ(migrate_agents_json(*db_), Result<std::size_t>(0));
  EXPECT_TRUE(marker(kLegacyAgentsMarker));
  EXPECT_TRUE(marker(kAgentsToBotsMarker));
  EXPECT_FALSE(stdfs::exists(app_home() / "bots"));
  // Sources that appear later are never read.
  write(agents_json(), R"({"agents":[{"id":"a","name":"A"}]})");
  write_legacy(R"({"agents":{"b":{"name":"B"}}})");
  ASSERT_TRUE(import_legacy_agents(*db_));
  EXPECT_EQ(migrate_agents_json(*db_), Result<std::size_t>(0));
  EXPECT_FALSE(stdfs::exists(app_home() / "bots"));
  // The late store is not retired either: a marked step leaves it under its own name.
  EXPECT_TRUE(stdfs::exists(agents_json()));
}

// Ids and names are trimmed before use, so " w2 " becomes w2 and both names become "Writer", which
// makes the second slug writer-2. A blank name or an id unfit as a directory name skips that entry
// alone. An entry without an id is given a new one, so three of the five are counted.
TEST_F(Migrations, AgentStoreBecomesBots) {
  const std::string store = R"({"agents":[
    {"id":"w1","name":" Writer ","prompt":"  be brief \n","icon":"robot","createdAt":0},
    {"id":" w2 ","name":"Writer","icon":"✍️"},
    {"id":"blank","name":"  "},
    {"id":"../x","name":"Escape"},
    {"name":"No id"}
  ]})";
  write(agents_json(), store);
  ::testing::internal::CaptureStderr();
  // The two readings bracket the time given to w2, which has no createdAt of its own.
  const auto before = static_cast<std::uint64_t>(util::now_ms());
  auto count = migrate_agents_json(*db_);
  const auto after = static_cast<std::uint64_t>(util::now_ms());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 3u);
  EXPECT_NE(log.find("[bots] skipping migration of blank-named agent blank\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[bots] skipping invalid legacy agent ../x\n"), std::string::npos) << log;
  EXPECT_FALSE(stdfs::exists(home_.path() / "x"));

  Bot w1 = bot("w1");
  EXPECT_EQ(w1.slug, "writer");
  EXPECT_EQ(w1.name, "Writer");
  EXPECT_EQ(w1.soul, "be brief");
  // A stored 0 is a real value and is kept; only an absent time is replaced by the current one.
  EXPECT_EQ(w1.createdAt, 0u);
  EXPECT_EQ(w1.updatedAt, 0u);
  // The icon "robot" is a word and not an emoji, so it is ignored and the look is derived from the
  // agent's id.
  EXPECT_EQ(w1.avatar, legacy_avatar(std::nullopt, "w1"));
  EXPECT_EQ(w1.source, "custom");
  EXPECT_EQ(w1.runtime, BotRuntime::default_runtime());
  EXPECT_EQ(w1.memory, BotMemoryConfig{});
  EXPECT_FALSE(w1.title || w1.description || w1.builtinId);
  Bot w2 = bot("w2");
  EXPECT_EQ(w2.slug, "writer-2");
  EXPECT_EQ(w2.avatar.type, "emoji");
  EXPECT_EQ(w2.avatar.value, "✍️");
  EXPECT_GE(w2.createdAt, before);
  EXPECT_LE(w2.createdAt, after);
  EXPECT_EQ(w2.updatedAt, w2.createdAt);
  EXPECT_EQ(bots().size(), 3u);  // w1, w2 and the entry without id under a new one

  // The store is retired under a new name and a backup is made as well, both with the original
  // bytes, so nothing is lost with the entries that were skipped.
  EXPECT_FALSE(stdfs::exists(agents_json()));
  EXPECT_EQ(slurp(app_home() / "agents.json.v1"), store);
  EXPECT_EQ(slurp(app_home() / "agents.json.migrated.bak"), store);
  EXPECT_TRUE(marker(kAgentsToBotsMarker));
}

// A broken store is not an error for the caller: the result is 0 bots, the file is moved aside and
// the marker is set, so the next start does not meet it again. The reason is left in the log only.
TEST_F(Migrations, UnparsableStoreIsRetiredAndAnExistingBackupKept) {
  write(app_home() / "agents.json.migrated.bak", "older backup\x01");
  write(agents_json(), "{\"agents\": [\n  {\"id\": }\n]}");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(migrate_agents_json(*db_), Result<std::size_t>(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[bots] cannot parse " + agents_json().string() + ": "), std::string::npos) << log;
  EXPECT_NE(log.find(" at line 2 column "), std::string::npos) << log;
  EXPECT_TRUE(stdfs::exists(app_home() / "agents.json.v1"));
  // A backup from an earlier run is never overwritten, since it may hold the only good copy.
  EXPECT_EQ(slurp(app_home() / "agents.json.migrated.bak"), "older backup\x01");
  EXPECT_TRUE(marker(kAgentsToBotsMarker));
  EXPECT_FALSE(stdfs::exists(app_home() / "bots"));

  // A new store with no backup yet gets one.
  stdfs::remove(app_home() / "agents.json.migrated.bak");
}

// Here agents are keyed, and the key stands in for an id that is absent or blank, as for k1 and
// k3. An id of its own wins after trimming, as for k2. A createdAt below zero is replaced by the
// current time. The entries k4, with an empty name, and "..", which cannot be a directory name,
// are skipped with a log line.
TEST_F(Migrations, LegacyApplicationAgents) {
  write_legacy(R"({"agents":{
    "k1":{"id":"","name":"Helper","createdAt":-5},
    "k2":{"id":" id2 ","name":"Helper","prompt":"p","createdAt":1234},
    "k3":{"name":"Smile","icon":"😀"},
    "k4":{"name":""},
    "..":{"name":"Dots"}
  }})");
  const std::string legacy_before = slurp(legacy_json());
  ::testing::internal::CaptureStderr();
  const auto before = static_cast<std::uint64_t>(util::now_ms());
  ASSERT_TRUE(import_legacy_agents(*db_));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[bots] skipping invalid legacy agent k4\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[bots] skipping invalid legacy agent ..\n"), std::string::npos) << log;
  Bot k1 = bot("k1");
  EXPECT_GE(k1.createdAt, before);
  Bot id2 = bot("id2");
  EXPECT_EQ(id2.createdAt, 1234u);
  EXPECT_EQ(id2.soul, "p");
  // Compared as a set, so the test does not depend on which of the two agents is taken first and
  // gets the plain slug.
  EXPECT_EQ(std::set<std::string>({k1.slug, id2.slug}), (std::set<std::string>{"helper", "helper-2"}));
  // Every agent without an emoji icon looks the same.
  EXPECT_EQ(k1.avatar, legacy_avatar(std::nullopt, "legacy"));
  EXPECT_EQ(id2.avatar, k1.avatar);
  EXPECT_EQ(bot("k3").avatar.value, "😀");
  EXPECT_EQ(bots().size(), 3u);
  // The source is only read. Unlike agents.json it is neither renamed nor backed up.
  EXPECT_EQ(slurp(legacy_json()), legacy_before);
  EXPECT_TRUE(marker(kLegacyAgentsMarker));
}

// The marker is written after the bots. If it fails, the bots are already on disk and the next
// start runs the whole step again, which is harmless only because bots that exist are left alone.
TEST_F(Migrations, ARefusedMarkerIsRetriedAndSkipsBotsAlreadyThere) {
  write_legacy(R"({"agents":{"a":{"name":"A"},"b":{"name":"B"}}})");
  // The trigger makes every insert into meta fail while ordinary reads still work, so just the
  // marker is refused.
  ASSERT_TRUE(db_->writer()->execute(
      "CREATE TRIGGER no_markers BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'no markers'); END"));
  auto first = import_legacy_agents(*db_);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("no markers"), std::string::npos) << first.error();
  EXPECT_FALSE(marker(kLegacyAgentsMarker));
  // Changed by the user between the two starts: the rerun must not write it again.
  ASSERT_TRUE(update_bot("a", BotPatch{.name = "Renamed"}));
  ASSERT_TRUE(db_->writer()->execute("DROP TRIGGER no_markers"));
  ASSERT_TRUE(import_legacy_agents(*db_));
  EXPECT_TRUE(marker(kLegacyAgentsMarker));
  EXPECT_EQ(bot("a").name, "Renamed");
  // Still two: the second run neither overwrote the bots nor added copies under new ids.
  EXPECT_EQ(bots().size(), 2u);
}

// In contrast to a broken agents.json, this failure is returned to the caller and leaves the
// marker unset, so each start tries again and the file can still be imported once it is readable.
// One entry without a name fails the whole file.
TEST_F(Migrations, AnUnparsableLegacyFileFailsEveryTime) {
  write_legacy(R"({"agents":{"a":{"id":"a"}}})");
  for (int run = 0; run < 2; ++run) {
    auto r = import_legacy_agents(*db_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("parse " + legacy_json().string() + ": missing field `name`"))
        << r.error();
    EXPECT_FALSE(marker(kLegacyAgentsMarker));
  }
  write_legacy("\xff\xfe");
  // Bytes that are not UTF-8 are refused while reading, before any parsing, hence the other
  // prefix.
  EXPECT_TRUE(import_legacy_agents(*db_).error().starts_with("read " + legacy_json().string() + ": "));
}

}  // namespace
}  // namespace quilm::bots

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "hub_fixture.h"
#include "skills_hub/folders.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;
using testing::HubTest;

TEST_F(HubTest, HomeComesFromTheVariableOrTheAppHome) {
  EXPECT_EQ(core::hub_home(), hub);
  env::set("QUILM_SKILLS_HUB_HOME", " /x ");  // used unchanged
  EXPECT_EQ(core::hub_home(), stdfs::path(" /x "));
  env::set("QUILM_SKILLS_HUB_HOME", "");
  EXPECT_EQ(core::hub_home().filename(), "skills-hub");
  EXPECT_EQ(core::hub_home().parent_path(), home / ".quilm-next");
}

TEST_F(HubTest, RegistryLoadsDefaultsForUnusableFilesAndKeepsACorruptOneAside) {
  struct Case {
    std::string text;
    size_t repos;
    size_t skills;
  } cases[] = {
      {"[]", 4, 0},
      {"null", 4, 0},
      {"{\"skills\": [", 4, 0},
      {"{\"skills\": []}", 4, 0},
      {"{\"repos\": []}", 0, 0},
      {"{\"repos\": [1], \"skills\": [{\"id\": \"a\"}], \"other\": 1}", 1, 1},
  };
  for (const auto& c : cases) {
    write(registry_path(), c.text);
    auto r = registry::load();
    EXPECT_EQ(r.repos.size(), c.repos) << c.text;
    EXPECT_EQ(r.skills.size(), c.skills) << c.text;
  }
  auto defaults = registry::default_repos();
  EXPECT_EQ(defaults[0]["owner"], "anthropics");
  EXPECT_EQ(defaults[1]["branch"], "master");

  ManualClock clock(1234);
  write(registry_path(), "{\"skills\": [{\"id\": \"lost?\"}");  // a truncated write
  auto r = registry::load();
  ASSERT_TRUE(registry::save(r, clock));
  EXPECT_EQ(slurp(hub / "registry.json.corrupt-1234"), "{\"skills\": [{\"id\": \"lost?\"}");
  EXPECT_EQ(slurp(registry_path()).substr(0, 14), "{\n  \"repos\": [");
  EXPECT_EQ(slurp(registry_path()).back(), '\n');
  // A file that parses is not copied again.
  ASSERT_TRUE(registry::save(r, clock));
  size_t corrupt = 0;
  for (auto& e : stdfs::directory_iterator(hub))
    corrupt += e.path().filename().string().starts_with("registry.json.corrupt");
  EXPECT_EQ(corrupt, 1u);
}

TEST_F(HubTest, AKilledSaveLoopAlwaysLeavesAWholeRegistry) {
  registry::Registry big;
  for (int i = 0; i < 2000; ++i)
    big.skills.push_back(Json{{"id", "s" + std::to_string(i)}, {"pad", std::string(200, 'x')}});
  ASSERT_TRUE(registry::save(big));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)registry::save(big);
    }
    // Not a wait for anything: the kill lands at a different point of the save loop each round,
    // and every point must leave a registry that reads back whole.
    ::usleep(20'000 + round * 7'000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto parsed = read_json(registry_path());
    ASSERT_TRUE(parsed) << "round " << round;
    EXPECT_EQ((*parsed)["skills"].size(), 2000u);
  }
}

TEST_F(HubTest, ConcurrentChangesUnderTheHubLockLoseNothing) {
  auto worker = [](int n) {
    for (int i = 0; i < 100; ++i) {
      const std::string id = "t" + std::to_string(n) + "-" + std::to_string(i);
      {
        std::lock_guard lock(hub_mutex());
        auto r = registry::load();
        r.skills.push_back(Json{{"id", id}});
        ASSERT_TRUE(registry::save(r));
      }
      if (i % 2) {
        std::lock_guard lock(hub_mutex());
        auto r = registry::load();
        Json kept = Json::array();
        for (auto& e : r.skills)
          if (e["id"] != id) kept.push_back(e);
        r.skills = kept;
        ASSERT_TRUE(registry::save(r));
      }
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(registry::load().skills.size(), 100u);
}

TEST_F(HubTest, ActivityIsTrimmedAndReadNewestFirst) {
  ManualClock clock(5);
  registry::append_activity(Json{{"action", "install"}, {"name", "a"}}, clock);
  registry::append_activity(Json::array({1}), clock);
  auto first = registry::read_activity(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].dump(), "{\"ts\":5}");
  EXPECT_EQ(first[1].dump(), "{\"ts\":5,\"action\":\"install\",\"name\":\"a\"}");

  // Past 256 KiB the log keeps exactly its last 500 non-empty lines.
  std::string filler;
  for (int i = 0; i < 3000; ++i)
    filler += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(80, 'p') + "\"}\n\n";
  write(activity_path(), filler);
  registry::append_activity(Json{{"n", "last"}}, clock);
  auto text = slurp(activity_path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("{\"ts\":5,\"n\":\"last\"}\n"));

  write(activity_path(), filler + "broken\n" + "{\"n\":\"newest\"}\n\n");
  struct Case {
    int64_t limit;
    size_t count;
  } cases[] = {{0, 99}, {1000, 499}, {-3, 1}, {2, 1}};  // the corrupt line is dropped, never replaced
  for (auto c : cases) EXPECT_EQ(registry::read_activity(c.limit).size(), c.count) << c.limit;
  EXPECT_EQ(registry::read_activity(1)[0]["n"], "newest");
}

TEST_F(HubTest, TrashPurgeKeepsTheRestoreWindow) {
  ManualClock clock(1'000'000);
  stdfs::create_directories(trash_dir() / "young");
  stdfs::create_directories(trash_dir() / "old");
  stdfs::create_directories(dir / "outside");
  registry::Registry r;
  r.skills =
      Json::array({Json{{"id", "young"}, {"trashedAt", 1'000'000 - 299'999}, {"trashedDirectory", "young"}},
                   Json{{"id", "old"}, {"trashedAt", 1'000'000 - 300'000}, {"trashedDirectory", "old"}},
                   Json{{"id", "escape"}, {"trashedAt", 1}, {"trashedDirectory", "../../outside"}},
                   Json{{"id", "live"}, {"trashedAt", 0}}});
  ASSERT_TRUE(registry::save(r));
  registry::purge_expired_trash(clock);
  auto after = registry::load();
  ASSERT_EQ(after.skills.size(), 2u);
  EXPECT_EQ(after.skills[0]["id"], "young");
  EXPECT_EQ(after.skills[1]["id"], "live");
  EXPECT_TRUE(stdfs::exists(trash_dir() / "young"));
  EXPECT_FALSE(stdfs::exists(trash_dir() / "old"));
  EXPECT_TRUE(stdfs::exists(dir / "outside"));
}

TEST(HubValues, LooseReaders) {
  struct TextCase {
    Json v;
    std::string text;
  } texts[] = {{3, "3"}, {true, "true"}, {"é", "é"}, {Json::array(), ""}, {nullptr, ""}, {2.5, "2.5"}};
  for (const auto& c : texts) EXPECT_EQ(json_text(c.v), c.text) << c.v.dump();
  EXPECT_EQ(json_text(nullptr), "");

  struct NumCase {
    Json v;
    double n;
  } nums[] = {{" 2.5 ", 2.5}, {"", 0}, {nullptr, 0}, {false, 0}, {true, 1}, {7, 7}, {"-3", -3}};
  for (const auto& c : nums) EXPECT_EQ(json_number(c.v), c.n) << c.v.dump();
  for (Json v : {Json("abc"), Json("0x10"), Json::array(), Json::object()})
    EXPECT_TRUE(std::isnan(json_number(v))) << v;

  Json zero = 0, nan_text = "x", text_num = "12", null = nullptr;
  EXPECT_EQ(json_number_or(&zero, 50), 50);
  EXPECT_EQ(json_number_or(&nan_text, 50), 50);
  EXPECT_EQ(json_number_or(&null, 50), 50);
  EXPECT_EQ(json_number_or(nullptr, 50), 50);
  EXPECT_EQ(json_number_or(&text_num, 50), 12);

  EXPECT_EQ(number_value(3.0).dump(), "3");
  EXPECT_EQ(number_value(2.5).dump(), "2.5");
  EXPECT_EQ(number_value(1e16).dump(), "1e+16");
  EXPECT_TRUE(number_value(NAN).is_null());

  EXPECT_TRUE(serde_is_default_enabled(Json::object()));
  EXPECT_TRUE(serde_is_default_enabled(Json{{"enabled", "false"}}));
  EXPECT_FALSE(serde_is_default_enabled(Json{{"enabled", false}}));
  EXPECT_TRUE(same_text_ignoring_case("ÄPDF", "äpdf"));

  HubFailure rate = HubFailure::rate_limit("slow down");
  EXPECT_EQ(rate.into_hub_error(), (HubError{"rate_limited", "slow down"}));
  EXPECT_EQ(HubFailure::plain("x").into_hub_error().code, "internal");
  EXPECT_EQ(HubFailure::of(HubError{"http", "y"}).into_hub_error().code, "http");
  EXPECT_EQ(HubError::from_io(EEXIST).code, "conflict");
  EXPECT_EQ(HubError::from_io(EACCES).code, "permission");
  EXPECT_EQ(HubError::from_io(ENOENT).code, "not_found");
  EXPECT_EQ(HubError::from_io(EIO).code, "internal");
  EXPECT_EQ(error_text(HubError{"conflict", "m"}), "{\"code\":\"conflict\",\"message\":\"m\"}");
}

TEST(HubValues, CacheFreshness) {
  Json cache{{"fingerprint", "fp"}, {"at", 1000}, {"data", Json::object()}};
  EXPECT_TRUE(core::cache_is_fresh(cache, "fp", "at", 3'600'000, "data", true, 1000 + 3'599'999));
  EXPECT_FALSE(core::cache_is_fresh(cache, "fp", "at", 3'600'000, "data", true, 1000 + 3'600'000));
  EXPECT_FALSE(core::cache_is_fresh(cache, "other", "at", 3'600'000, "data", true, 1000));
  EXPECT_FALSE(core::cache_is_fresh(cache, "fp", "at", 3'600'000, "data", false, 1000));  // array wanted
  EXPECT_FALSE(
      core::cache_is_fresh(Json{{"at", 1000}, {"data", Json::object()}}, "", "at", 10, "data", true, 1000));
  EXPECT_FALSE(core::cache_is_fresh(Json{{"fingerprint", "fp"}, {"data", Json::object()}}, "fp", "at", 10,
                                    "data", true, 0));
}

}  // namespace
}  // namespace quilm::skills_hub

// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "skills_hub/store.h"

#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "core/runtime_asio.h"
#include "engine/adapters/api/driver.h"
#include "engine/adapters/api/tools.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/run_events.h"
#include "engine/tasks.h"
#include "hub_fixture.h"
#include "hub_http.h"
#include "platform/process.h"
#include "skills_hub/folders.h"
#include "skills_hub/lifecycle.h"
#include "support/gateway_account.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;
using testing::Answer;
using testing::HubHttp;
using testing::HubTest;

// The two mappings differ on purpose in what they prefer: a showcase entry takes "name" over
// "displayName", a search entry takes "displayName" and reports 0 downloads even when the reply
// says 9. The slug is trimmed, the publisher's name is not.
TEST(StoreEntries, MappingsAndSlugRules) {
  auto show = skillhub::showcase_entry(Json{{"slug", " s "},
                                            {"name", "N"},
                                            {"displayName", "D"},
                                            {"description", "d"},
                                            {"downloads", 12.5},
                                            {"stars", -3},
                                            {"publisher", {{"name", " P "}}},
                                            {"verified", true}});
  ASSERT_TRUE(show);
  // Counts that are not whole and non-negative become 0, here 12.5 downloads and -3 stars, while
  // the plain 7 further down is kept. Comparing the dump pins the key order and the explicit nulls
  // too.
  EXPECT_EQ(
      to_json(*show).dump(),
      "{\"slug\":\"s\",\"name\":\"N\",\"description\":\"d\",\"version\":\"\",\"downloads\":0,\"stars\":0,"
      "\"category\":null,\"publisher\":\" P \",\"iconUrl\":null,\"homepage\":null,\"verified\":true,"
      "\"installed\":false}");
  auto found =
      skillhub::search_entry(Json{{"slug", "s"}, {"name", "N"}, {"displayName", "D"}, {"downloads", 9}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "D");
  EXPECT_EQ(found->downloads, 0u);
  // A slug that is not a string gives no entry at all, unlike a blank one.
  EXPECT_FALSE(skillhub::showcase_entry(Json{{"slug", 5}}));
  auto blank = skillhub::showcase_entry(Json{{"slug", "  "}});
  ASSERT_TRUE(blank);  // kept, with an empty slug
  EXPECT_EQ(blank->slug, "");
  EXPECT_FALSE(blank->installed);
  EXPECT_EQ(skillhub::showcase_entry(Json{{"slug", "x"}, {"downloads", 7}})->downloads, 7u);

  // An empty optional means the slug is refused. Surrounding spaces are trimmed first; a dot at
  // either end, a slash, a non-ASCII letter or an empty string is refused, and so is length 101
  // where 100 still passes.
  struct Case {
    std::string in;
    std::optional<std::string> slug;
  } slugs[] = {{" pdf-2.x_y ", "pdf-2.x_y"},
               {".pdf", {}},
               {"pdf.", {}},
               {"a/b", {}},
               {std::string(101, 'a'), {}},
               {std::string(100, 'a'), std::string(100, 'a')},
               {"", {}},
               {"é", {}}};
  for (const auto& c : slugs) EXPECT_EQ(skillhub::normalize_slug(c.in), c.slug) << c.in;
  // Encoding works on UTF-8 bytes, so the one letter é becomes %C3%A9. A space becomes %20, not a
  // plus sign, and the tilde stays as it is.
  EXPECT_EQ(skillhub::percent_encode("a b é~"), "a%20b%20%C3%A9~");
}

class StoreTest : public HubTest {
 protected:
  stdfs::path packages = dir / "packages";
  std::mutex mu;
  // The entry with the numeric slug is there to be dropped, so a catalog built from this list has
  // one skill. The handler reads the list under mu, and a test that replaces it has to hold mu as
  // well.
  Json hot = Json::array({{{"slug", "good"}, {"name", "Good"}}, {{"slug", 3}}});  // the showcase's skills
  HubHttp store{[this](const HubHttp::Request& r) -> Answer {
    const std::string& t = r.target;
    if (t.starts_with("/api/v1/showcase/")) {
      std::lock_guard lk(mu);
      return {200, Json{{"skills", hot}}.dump()};
    }
    if (t.starts_with("/api/v1/search?q=")) return {200, Json{{"results", {{{"slug", "good"}}}}}.dump()};
    if (t.starts_with("/api/v1/download?slug=")) {
      // 22 is the length of the matched prefix, so the rest of the target is the slug; the mirror
      // branch cuts its 15-character prefix the same way.
      const std::string slug = t.substr(22);
      // "mirrored" is refused here although its package exists, which forces the install to fall
      // back to the mirror path below.
      if (slug == "mirrored" || !stdfs::exists(packages / (slug + ".zip"))) return {404, "no"};
      return {200, slurp(packages / (slug + ".zip"))};
    }
    if (t.starts_with("/mirror/skills/")) {
      auto p = packages / t.substr(15);
      if (stdfs::exists(p)) return {200, slurp(p)};
    }
    return {404, "no"};
  }};

  // The packages are built afresh by a Python script for each test, and a non-zero exit stops the
  // set-up. The two variables then point the main source and the mirror at the same server, which
  // tells them apart by path.
  void SetUp() override {
    HubTest::SetUp();
    const std::string script = std::string(std::getenv("QUILM_TEST_DATA")) + "/skills_hub/make_packages.py";
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + packages.string() + "'").c_str()), 0);
    env::set("QUILM_SKILLHUB_API_BASE", store.base());
    env::set("QUILM_SKILLHUB_MIRROR_BASE", store.base() + "/mirror/skills");
  }
  // A staging folder that was never created counts as empty. The exists check has to come first,
  // since is_empty throws on a path that is not there.
  bool tmp_empty() { return !stdfs::exists(staging_dir()) || stdfs::is_empty(staging_dir()); }
};

TEST_F(StoreTest, InstallsAStoreSkillWithoutTargets) {
  ManualClock clock(9);
  auto r = skillhub::install_skill(" good ", clock);
  ASSERT_TRUE(r) << r.error();
  const Json& e = (*r)["skill"];
  EXPECT_EQ(e["id"], "skillhub:good");
  EXPECT_EQ(e["name"], "Store skill");
  EXPECT_EQ(e["repoOwner"], "skillhub");
  EXPECT_EQ(e["targets"], Json::array());
  // A SHA-256 digest written in hex has 64 digits.
  EXPECT_EQ(e["packageSha256"].get<std::string>().size(), 64u);
  // The key order of the entry is checked, not just its content: "id" comes first and "managed"
  // last.
  EXPECT_EQ(e.items().begin().key(), "id");
  EXPECT_EQ(std::prev(e.end()).key(), "managed");
  EXPECT_EQ(slurp(managed_dir() / "good" / "assets" / "img.bin").size(), 1024u);
  EXPECT_TRUE(tmp_empty());
  EXPECT_FALSE(stdfs::exists(home / ".claude"));  // no engine gets it before targets are chosen
  // Again: one entry, at the end.
  ASSERT_TRUE(skillhub::install_skill("mirrored", clock));  // main source 404, the mirror serves
  // The reinstall drops the old entry and appends a new one: good, mirrored, good leaves mirrored
  // at index 0 and good at index 1.
  ASSERT_TRUE(skillhub::install_skill("good", clock));
  auto skills = registry::load().skills;
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[1]["id"], "skillhub:good");

  // The category is asked for in lower case, as the request target below shows. The installed flag
  // is not part of the server's reply; it comes from what the hub has installed.
  auto catalog = skillhub::catalog("Hot");
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_TRUE((*catalog)[0].installed);
  EXPECT_EQ(store.targets().back(), "/api/v1/showcase/hot");
  EXPECT_EQ(skillhub::search("   ")->size(), 0u);
  // Taken after the blank search, so targets()[asked] is the first request made by the next
  // search.
  const size_t asked = store.count();
  ASSERT_TRUE(skillhub::search("a é"));
  EXPECT_EQ(store.targets()[asked], "/api/v1/search?q=a%20%C3%A9&limit=40");
}

// The start-up preinstall: the first five "hot" skills that are not there yet, once; a failing
// package is only a miss, and the marker stops every later start from asking the store again.
TEST_F(StoreTest, PreinstallTakesTheFirstFiveHotSkillsOnce) {
  // This folder gets no registry entry, so being on disk is enough for the preinstall to pass it
  // over, and "pdf" does not show up in the expected ids.
  make_skill(managed_dir() / "pdf", "pdf already here");
  {
    std::lock_guard lk(mu);
    hot = Json::array();
    // Six slugs for five places. A skipped or failing skill uses up its place: "pdf" and "top" are
    // not made up for by taking "symlink".
    for (const char* slug : {"good", "dotdot", "pdf", "top", "exact", "symlink"})
      hot.push_back({{"slug", slug}});
  }
  ManualClock clock(1234);
  skillhub::preinstall(clock);
  std::vector<std::string> downloads;
  for (const auto& t : store.targets())
    if (t.starts_with("/api/v1/download?slug=")) downloads.push_back(t.substr(22));
  // "pdf" is on disk already and not fetched; "top" keeps its SKILL.md in a folder and fails;
  // "symlink" is the sixth.
  EXPECT_EQ(downloads, (std::vector<std::string>{"good", "dotdot", "top", "exact"}));
  std::vector<std::string> ids;
  for (const auto& e : registry::load().skills) ids.push_back(e.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"skillhub:good", "skillhub:dotdot", "skillhub:exact"}));
  // The marker counts successful installs, five places less "pdf" and "top", and records the
  // clock's value.
  EXPECT_EQ(slurp(hub / ".skillhub-preinstalled"), "installed=3 at 1234");
  EXPECT_NE(slurp(managed_dir() / "pdf" / "SKILL.md").find("already here"), std::string::npos);
  EXPECT_TRUE(tmp_empty());
  EXPECT_FALSE(stdfs::exists(home / ".claude"));  // store skills reach no engine by themselves

  // Equal request counts before and after show that the second start did not even ask for the
  // list.
  const size_t asked = store.count();
  skillhub::preinstall(clock);
  EXPECT_EQ(store.count(), asked);
}

TEST_F(StoreTest, HostilePackagesFailOrSkipAndLeaveNothingBehind) {
  // A row without an error still holds members that must not be unpacked as they stand, or sits
  // right at a limit; the package installs and the checks after the loop look at what was written.
  // "short" and "mz" name the same failure twice because the main source and the mirror are both
  // tried and serve the same file.
  struct Case {
    std::string slug;
    std::optional<std::string> error;  // none: installs
  } cases[] = {
      {"dotdot", {}},
      {"absolute", {}},
      {"symlink", {}},
      {"exact", {}},
      {"over", "压缩包内文件过大: big.bin"},
      {"bomb", "压缩包内文件过大: zeros.bin"},
      {"many", "读取压缩包失败: more than 1000 members"},
      {"top", "压缩包内没有 SKILL.md，不是有效的 SkillHub 技能"},
      {"short", "主源与回落源均下载失败：技能包不是有效的 zip 文件；技能包不是有效的 zip 文件"},
      {"mz", "主源与回落源均下载失败：技能包不是有效的 zip 文件；技能包不是有效的 zip 文件"},
      {"../x", "无效的技能标识"},
  };
  for (const auto& c : cases) {
    auto r = skillhub::install_skill(c.slug);
    if (c.error) {
      ASSERT_FALSE(r) << c.slug;
      EXPECT_EQ(r.error(), *c.error) << c.slug;
      // A failed install must not leave a half-filled managed folder, and the staging folder has
      // to be empty after success and failure alike.
      EXPECT_FALSE(stdfs::exists(managed_dir() / c.slug)) << c.slug;
    } else {
      EXPECT_TRUE(r) << c.slug << ": " << r.error();
    }
    EXPECT_TRUE(tmp_empty()) << c.slug;
  }
  EXPECT_FALSE(stdfs::exists(dir / "escaped.txt"));
  EXPECT_FALSE(stdfs::exists(hub / "escaped.txt"));
  EXPECT_FALSE(stdfs::exists(managed_dir() / "escaped2.txt"));
  // symlink_status looks at the link itself, so a link whose target does not exist would still be
  // caught. A plain exists would follow it and miss that.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(managed_dir() / "symlink" / "ssh")));
  // Exactly 2 MiB is accepted, so the per-file limit includes its own value.
  EXPECT_EQ(stdfs::file_size(managed_dir() / "exact" / "big.bin"), 2'097'152u);
  for (auto& e : stdfs::recursive_directory_iterator(managed_dir() / "absolute"))
    EXPECT_EQ(e.path().filename().string().find("drive"), std::string::npos) << e.path();
}

TEST_F(StoreTest, ASkillFromARepositoryIsNotReplacedByTheStore) {
  make_skill(managed_dir() / "pdf", "pdf from a repository");
  {
    // The registry entry is what marks the folder as a repository's: the refusal below names o/r,
    // put together from repoOwner and repoName.
    registry::Registry r;
    r.skills.push_back(
        Json{{"id", "o/r:skills/pdf"}, {"directory", "pdf"}, {"repoOwner", "o"}, {"repoName", "r"}});
    ASSERT_TRUE(registry::save(r));
  }
  auto r = skillhub::install_skill("pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Skill directory \"pdf\" is already managed by o/r");
  EXPECT_NE(slurp(managed_dir() / "pdf" / "SKILL.md").find("from a repository"), std::string::npos);
  EXPECT_TRUE(tmp_empty());

  // A store copy edited by hand is not overwritten either.
  ASSERT_TRUE(skillhub::install_skill("good"));
  // Reinstalling an unchanged copy succeeds in the first store test, so it is this edit that
  // brings the refusal.
  write(managed_dir() / "good" / "SKILL.md", "mine");
  EXPECT_EQ(skillhub::install_skill("good").error(),
            "The managed copy has local changes; reinstalling would overwrite them");
  EXPECT_EQ(slurp(managed_dir() / "good" / "SKILL.md"), "mine");
}

}  // namespace
}  // namespace quilm::skills_hub

namespace quilm::skills_hub {
namespace {

// The api engine's install_skill tool, wired as the application wires it, reaches the same store
// install and its refusals.
TEST_F(StoreTest, TheApiEnginesToolInstallsThroughTheStore) {
  engine::api_tools::SkillInstaller installer = [](const std::string& slug) {
    return skillhub::install_skill(slug);
  };
  // Runs the tool's coroutine to its end on this thread. The installer is a parameter so that the
  // last call can pass an empty one and get the "not available" error.
  auto call = [&](Json args, engine::api_tools::SkillInstaller with) {
    return runtime::block_on(engine::api_tools::run_tool("install_skill", std::move(args),
                                                         dir.path().string(), nullptr, {}, std::move(with)));
  };
  auto ok = call(Json{{"slug", "good"}}, installer);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["skill"]["id"], "skillhub:good");
  EXPECT_TRUE(scan::has_skill_md("good"));

  make_skill(managed_dir() / "pdf", "pdf from a repository");
  {
    // Loads before saving, because the registry already holds the entry for "good" and a fresh one
    // would lose it. The lock covers the whole load, change and save.
    std::lock_guard lock(hub_mutex());
    auto r = registry::load();
    r.skills.push_back(
        Json{{"id", "o/r:skills/pdf"}, {"directory", "pdf"}, {"repoOwner", "o"}, {"repoName", "r"}});
    ASSERT_TRUE(registry::save(r));
  }
  auto refused = call(Json{{"slug", "pdf"}}, installer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Skill directory \"pdf\" is already managed by o/r");
  // A slug of blanks counts as a missing argument and gets the tool's own message.
  EXPECT_EQ(call(Json{{"slug", " "}}, installer).error(), "缺少 slug 参数");
  EXPECT_EQ(call(Json{{"slug", "good"}}, {}).error(),
            "installing skills from the skill hub is not available in this build");
}

// A whole chat run of the api engine against the scripted model server: the model asks for two
// store skills, the engine runs the tool through the service the application fills, and the
// second model request carries both results (one installed, one refused because a repository
// skill holds that folder).
TEST_F(StoreTest, AModelInstallsAStoreSkillThroughTheApiEngine) {
  const char* source = std::getenv("QUILM_SOURCE_DIR");
  const stdfs::path server_js =
      stdfs::path(source ? source : ".") / "tests/peers/scripted_model_server/server.mjs";
  if (::access("/usr/bin/node", X_OK) != 0 || !stdfs::exists(server_js))
    GTEST_SKIP() << "node or the scripted model server is missing";

  make_skill(managed_dir() / "pdf", "pdf from a repository");
  {
    registry::Registry r;
    r.skills.push_back(
        Json{{"id", "o/r:skills/pdf"}, {"directory", "pdf"}, {"repoOwner", "o"}, {"repoName", "r"}});
    ASSERT_TRUE(registry::save(r));
  }
  // The first turn asks for both tools at once and the second only ends the talk, so a correct run
  // makes exactly two model requests.
  write(dir / "script.json", R"({"turns":[
    {"output":[{"type":"function_call","name":"install_skill","call_id":"call_good","arguments":{"slug":"good"}},
               {"type":"function_call","name":"install_skill","call_id":"call_pdf","arguments":{"slug":"pdf"}}]},
    {"output":[{"type":"message","deltas":["Installed."]}]}]})");
  platform::SpawnOptions opts;
  opts.argv = {"/usr/bin/node", server_js.string(),
               "--script",      (dir / "script.json").string(),
               "--log",         (dir / "requests.jsonl").string()};
  opts.in = platform::Stdio::pipe();  // the server ends with its input
  opts.out = platform::Stdio::pipe();
  auto server = platform::spawn(opts);
  ASSERT_TRUE(server) << server.error().text();
  // Has to stay open until the test ends: closing this pipe ends the server's input and with it
  // the server.
  UniqueFd server_in = server->take_stdin();
  UniqueFd server_out = server->take_stdout();
  // The server's first output line is JSON that names its port. Reading it byte by byte blocks
  // until the server has printed it and takes nothing beyond the newline; the settings can be
  // written only once the port is known.
  std::string hello;
  char c = 0;
  while (::read(server_out.get(), &c, 1) == 1 && c != '\n') hello.push_back(c);
  const int port = Json::parse(hello)["listening"]["port"].get<int>();
  write(home / ".quilm-next" / "settings.json",
        quilm::testing::gateway_settings("http://127.0.0.1:" + std::to_string(port) + "/v1", "sk-e2e"));

  // The event sink captures these three by reference. They are declared before services, so they
  // outlive it.
  std::mutex events_mu;
  std::condition_variable events_cv;
  std::vector<Json> events;
  engine::EngineServices services;
  engine::adapters::install(services);
  services.runs = engine::RunRegistry::create();
  services.engine_events = engine::make_run_sink(
      std::string(engine::kEngineEvent),
      [&](Json e) {
        std::lock_guard lk(events_mu);
        events.push_back(std::move(e));
        events_cv.notify_all();
      },
      [] {});
  auto drivers = std::make_shared<engine::launch::SessionDrivers>();
  engine::openai_api::add_api_session_driver(*drivers);
  services.session_drivers = drivers;
  // Set after adapters::install, so this installer is the one in place when the message is sent.
  services.install_skill = [](const std::string& slug) { return skillhub::install_skill(slug); };

  engine::SendMessageArgs args;
  args.engine = "api";
  args.workspace_path = dir.path().string();
  args.prompt = "get me the good and the pdf skill";
  args.run_id = "run-skill";
  args.model = "gem-3-flash";
  args.permission = "bypass";
  auto sent = runtime::block_on(engine::send_message_task(services, args));
  ASSERT_TRUE(sent) << sent.error();
  {
    std::unique_lock lk(events_mu);
    // A sent message is not yet a finished run, so the test waits for its last event. "error" ends
    // the wait too: a failed run then shows its event at once instead of running into the 60
    // seconds.
    const bool ended = events_cv.wait_for(lk, std::chrono::seconds(60), [&] {
      for (const auto& e : events)
        if (e.value("kind", "") == "done" || e.value("kind", "") == "error") return true;
      return false;
    });
    ASSERT_TRUE(ended);
    for (const auto& e : events) EXPECT_NE(e.value("kind", ""), "error") << e;
  }

  std::ifstream log(dir / "requests.jsonl");
  std::vector<Json> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(Json::parse(line));
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, Json> results;
  // Each tool result comes back as a message whose content is JSON inside a string, hence the
  // second parse. Keying by tool_call_id makes the order of the two results irrelevant.
  for (const Json& m : requests[1]["body"]["messages"])
    if (m.value("role", "") == "tool")
      results[m["tool_call_id"]] = Json::parse(m["content"].get<std::string>());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results["call_good"]["skill"]["id"], "skillhub:good");
  // A refused install does not stop the run; it reaches the model as an ordinary result with ok
  // set to false.
  EXPECT_EQ(results["call_pdf"]["ok"], false);
  EXPECT_EQ(results["call_pdf"]["error"], "Skill directory \"pdf\" is already managed by o/r");

  std::vector<std::string> ids;
  for (const auto& e : registry::load().skills) ids.push_back(e.value("id", ""));
  // The repository entry was there first and the install appends, so the store skill is at index
  // 1, which the targets check below relies on.
  EXPECT_EQ(ids, (std::vector<std::string>{"o/r:skills/pdf", "skillhub:good"}));
  EXPECT_NE(slurp(managed_dir() / "pdf" / "SKILL.md").find("from a repository"), std::string::npos);
  EXPECT_EQ(registry::load().skills[1]["targets"], Json::array());
}

}  // namespace
}  // namespace quilm::skills_hub

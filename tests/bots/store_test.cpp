// The bot store as the front end drives it: the five commands over the IPC socket through the
// dispatcher, with the bots on disk under a temporary home and GIO's trash in a temporary data
// folder.
#include "bots/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "app/dispatch/dispatcher.h"
#include "app/served_host.h"
#include "bots/records.h"
#include "core/env.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/record.h"
#include "memory/store.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/files.h"
#include "support/front_end.h"
#include "support/temp_dir.h"

namespace quilm::bots {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::FrontEnd;
using quilm::testing::J;
using quilm::testing::TempDir;

// GIO reads XDG_DATA_HOME from the real environment once per process: one trash folder for the
// whole test program, set before the first trash and removed at its end.
class TrashHome : public ::testing::Environment {
 public:
  // Google Test runs this before the first test. The 1 makes setenv replace a value inherited from
  // the user's session, so deleted bots don't land in the real trash.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
  }
  // Deletes the temporary folder while the environment variable still names it, so nothing may be
  // trashed after this point.
  void TearDown() override { dir_.reset(); }
  // Valid once SetUp has run: getenv would otherwise return null if the variable is unset, and a
  // path can't be built from null.
  static stdfs::path trash() { return stdfs::path(std::getenv("XDG_DATA_HOME")) / "Trash"; }

 private:
  std::unique_ptr<TempDir> dir_;
};
// The initializer does the work: it registers the environment during static initialization, before
// the tests run. Google Test takes ownership of the object, so it must not be deleted here.
const auto* const kTrashHome = ::testing::AddGlobalTestEnvironment(new TrashHome);

// Every entry under `root` with its kind, its link target or its content's digest.
std::map<std::string, std::string> tree(const stdfs::path& root) {
  // Keyed by the path relative to the root, so two snapshots compare equal when the names, kinds
  // and contents match, whatever the file times are.
  std::map<std::string, std::string> out;
  // With an error code the iterator doesn't throw; a root that can't be opened gives the end
  // iterator and so an empty map.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = stdfs::relative(it->path(), root).string();
    // The link test must come first, because is_directory follows links and would record a link to
    // a folder as "dir". The iterator itself doesn't descend into linked folders by default.
    if (it->is_symlink())
      out[rel] = "link " + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = ids::sha256_hex(quilm::testing::slurp(it->path()));
  }
  return out;
}

// Fixture that gives each test a running host and a client connected to its socket. Tests drive
// commands through the client and then check the effect directly on disk or in the database, so a
// wrong answer and a wrong write both show up.
class BotStore : public quilm::testing::AppHomeTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base setup ends this one too, before the host is built on a home that
    // isn't ready.
    ASSERT_NO_FATAL_FAILURE(AppHomeTest::SetUp());
    served_ = std::make_unique<app::testing::ServedHost>(home_.path());
    // Handed over before start(), so the commands work on the same database that the tests fill
    // and inspect directly.
    served_->host().manage<db::Db>(db_);
    served_->start();
    fe_ = std::make_unique<FrontEnd>(served_->socket());
  }
  void TearDown() override {
    // Teardown runs in the reverse order of setup: the client goes before the server it talks to,
    // and the server before the base class cleans up what it was using.
    fe_.reset();
    served_.reset();
    AppHomeTest::TearDown();
  }
  stdfs::path app_home() const { return home_.path() / ".quilm-next"; }
  stdfs::path bots() const { return app_home() / "bots"; }

  Result<Json> call(std::string_view cmd, const Json& args = Json::object()) { return fe_->call(cmd, args); }
  // A refused create records a failure without stopping the test, and returns a null value in
  // place of the bot.
  Json create(const Json& input) {
    auto r = call("bot_create", {{"input", input}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // Returns the raw result because callers tell three outcomes apart: the updated bot, null for an
  // id with no readable bot, and an error for a refused patch.
  Result<Json> update(const std::string& id, const Json& patch) {
    return call("bot_update", {{"id", id}, {"patch", patch}});
  }
  // An unexpected success yields "created", which matches no error text and so fails the
  // comparison instead of reading an error that isn't there.
  std::string create_error(const Json& input) {
    auto r = call("bot_create", {{"input", input}});
    return r ? "created" : r.error();
  }

  std::unique_ptr<app::testing::ServedHost> served_;
  std::unique_ptr<FrontEnd> fe_;
};

TEST_F(BotStore, SlugsFromNamesAndRequests) {
  // A slug derived from a name is lowercased, drops the punctuation and joins words with one
  // hyphen. The three names here all reduce to "my-bot", so the second and third get the suffixes
  // -2 and -3.
  EXPECT_EQ(create({{"name", "My Bot!"}})["slug"], "my-bot");
  EXPECT_EQ(create({{"name", "My bot"}})["slug"], "my-bot-2");
  EXPECT_EQ(create({{"name", "  my   BOT "}})["slug"], "my-bot-3");
  // A name with nothing usable in a slug falls back to "bot-" and the first six characters of the
  // new id.
  Json helper = create({{"name", "助手"}});
  EXPECT_EQ(helper["slug"], "bot-" + helper["id"].get<std::string>().substr(0, 6));
  // A requested slug is trimmed, loses its leading @ and is lowercased, so " @MyBot" becomes
  // "mybot".
  EXPECT_EQ(create({{"name", "x"}, {"slug", " @MyBot"}})["slug"], "mybot");
  // On create, a blank slug counts as not given and the name is used. On update the same blank
  // value is an error, as checked further down.
  EXPECT_EQ(create({{"name", "Blank slug"}, {"slug", "   "}})["slug"], "blank-slug");
  // Unlike a name, a requested slug isn't repaired: an inner space or an accented letter is
  // refused.
  EXPECT_EQ(create_error({{"name", "x"}, {"slug", "my bot"}}),
            "Bot slug may only contain a-z, 0-9, '-' and '_'");
  EXPECT_EQ(create_error({{"name", "x"}, {"slug", "né"}}), "Bot slug may only contain a-z, 0-9, '-' and '_'");
  EXPECT_EQ(create_error({{"name", "x"}, {"slug", std::string(49, 'a')}}),
            "Bot slug must be at most 48 characters");
  // The slug is checked before the name.
  EXPECT_EQ(create_error({{"name", ""}, {"slug", "a b"}}), "Bot slug may only contain a-z, 0-9, '-' and '_'");
  const std::string long_slug(48, 's');
  EXPECT_EQ(create({{"name", "a"}, {"slug", long_slug}})["slug"], long_slug);
  // The length limit applies to the request, not to the result: a taken slug of 48 characters
  // still gets its suffix and ends up 50 long.
  EXPECT_EQ(create({{"name", "b"}, {"slug", long_slug}})["slug"], long_slug + "-2");
  // Refusals wrote nothing.
  auto list = call("bot_list");
  ASSERT_TRUE(list);
  // Eight creates succeeded above: three for "my-bot", the id-based one, "mybot", "blank-slug" and
  // two long ones.
  EXPECT_EQ(list->size(), 8u);

  Json bot = create({{"name", "Own"}});
  const std::string id = bot["id"];
  EXPECT_EQ(update(id, {{"slug", "   "}}).error(), "Bot slug is required");
  // A bot's current slug doesn't collide with itself, so setting it again adds no suffix. "MYBOT"
  // on the next line does collide, after lowercasing, with another bot's slug.
  EXPECT_EQ((*update(id, {{"slug", "own"}}))["slug"], "own");
  EXPECT_EQ((*update(id, {{"slug", "MYBOT"}}))["slug"], "mybot-2");
}

TEST_F(BotStore, LimitsAndPatchRules) {
  // Each of these characters takes three bytes in UTF-8, so 64 of them are 192 bytes. Limits
  // counted in bytes instead of characters would fail the checks below.
  auto chars = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "字";
    return s;
  };
  // The name is trimmed before it is counted: 66 characters come in and 64 are stored.
  EXPECT_EQ(create({{"name", " " + chars(64) + " "}})["name"], chars(64));
  EXPECT_EQ(create_error({{"name", chars(65)}}), "Bot name must be 1-64 characters");
  EXPECT_EQ(create_error({{"name", "   "}}), "Bot name is required");
  // The soul is kept untrimmed, and its leading space counts: 1 + 99,999 is exactly 100,000
  // characters, which is accepted.
  EXPECT_EQ(create({{"name", "s"}, {"soul", " " + chars(99'999)}})["soul"], " " + chars(99'999));
  EXPECT_EQ(create_error({{"name", "s"}, {"soul", chars(100'001)}}),
            "Bot text must be less than 100,000 characters");
  EXPECT_EQ(create_error({{"name", "s"}, {"instructions", chars(100'001)}}),
            "Bot text must be less than 100,000 characters");
  EXPECT_EQ(create_error({{"name", "s"}, {"title", chars(49)}}), "Bot title must be at most 48 characters");
  EXPECT_EQ(create_error({{"name", "s"}, {"description", chars(201)}}),
            "Bot description must be at most 200 characters");
  EXPECT_EQ(create_error({{"name", "s"}, {"avatar", {{"type", "Emoji"}}}}), "Unknown avatar type: Emoji");
  // A title that is blank after trimming is stored as null, not as an empty string; the same holds
  // on update.
  EXPECT_EQ(create({{"name", "t"}, {"title", "   "}})["title"], nullptr);
  // The source is matched by case, and "Builtin" falls back to "custom" without an error, while an
  // unknown avatar type is refused.
  EXPECT_EQ(create({{"name", "b"}, {"source", "Builtin"}})["source"], "custom");
  Json made = create({{"name", "b"}, {"source", "builtin"}, {"builtinId", "w"}, {"title", " T "}});
  EXPECT_EQ(made["source"], "builtin");
  EXPECT_EQ(made["builtinId"], "w");
  EXPECT_EQ(made["title"], "T");
  // The expectations from here on pin the defaults a create fills in when the avatar, memory and
  // runtime are left out.
  EXPECT_EQ(made["avatar"], J(R"({"type":"generated"})"));
  EXPECT_EQ(
      made["memory"],
      J(R"({"enabled":true,"writeApproval":false,"memoryCharLimit":2200,"reviewEnabled":true,"reviewEveryNTurns":5})"));
  EXPECT_EQ(made["runtime"],
            J(R"({"kind":"direct","model":null,"cwd":null,"extraArgs":[],"permissionMode":"ask"})"));
  EXPECT_EQ(made["createdAt"], made["updatedAt"]);
  // Guards the shape the front end receives: adding or dropping a field of the bot changes this
  // count.
  EXPECT_EQ(made.size(), 18u);
  const std::string id = made["id"];

  // An empty patch changes only updatedAt (and stores the bot as it was).
  Json same = *update(id, Json::object());
  Json before = made;
  before.erase("updatedAt");
  same.erase("updatedAt");
  EXPECT_EQ(same, before);
  EXPECT_EQ((*update(id, {{"title", "   "}}))["title"], nullptr);

  // Sends a whole memory block and returns the one answered. Numbers out of range are clamped, not
  // refused: a limit of 50 becomes 200 and 50,000 becomes 20,000, while 0 turns become 1 and 500
  // become 100.
  auto memory = [&](int limit, int turns) {
    return (*update(id, {{"memory",
                          {{"enabled", false},
                           {"writeApproval", true},
                           {"memoryCharLimit", limit},
                           {"reviewEnabled", false},
                           {"reviewEveryNTurns", turns}}}}))["memory"];
  };
  EXPECT_EQ(memory(50, 0)["memoryCharLimit"], 200);
  EXPECT_EQ(memory(50, 0)["reviewEveryNTurns"], 1);
  EXPECT_EQ(memory(50'000, 500)["memoryCharLimit"], 20'000);
  EXPECT_EQ(memory(50'000, 500)["reviewEveryNTurns"], 100);
  EXPECT_EQ(
      memory(300, 7),
      J(R"({"enabled":false,"writeApproval":true,"memoryCharLimit":300,"reviewEnabled":false,"reviewEveryNTurns":7})"));
  // A memory block replaces the old one as a whole, so a partial one fails while the arguments are
  // decoded instead of being merged.
  EXPECT_EQ(update(id, {{"memory", Json::object()}}).error(),
            "invalid args `patch` for command `bot_update`: missing field `enabled`");

  auto runtime = [&](const Json& r) { return update(id, {{"runtime", r}}); };
  // Blank kind and permission mode take their defaults, a blank model becomes null and cwd is
  // trimmed. Extra arguments are trimmed and blanks dropped, but repeats stay, since repeating a
  // command-line argument can carry meaning.
  EXPECT_EQ(
      (*runtime({{"kind", ""},
                 {"permissionMode", ""},
                 {"model", "  "},
                 {"cwd", " /w "},
                 {"extraArgs", {" --x ", "", "--x"}}}))["runtime"],
      J(R"({"kind":"direct","model":null,"cwd":"/w","extraArgs":["--x","--x"],"permissionMode":"ask"})"));
  EXPECT_EQ(runtime({{"kind", "Codex"}, {"permissionMode", "ask"}}).error(), "Unknown runtime: Codex");
  EXPECT_EQ(runtime({{"kind", "codex"}, {"permissionMode", "sometimes"}}).error(),
            "Unknown permission mode: sometimes");
  EXPECT_EQ((*runtime({{"kind", "claude-code"}, {"permissionMode", "auto-safe"}}))["runtime"]["kind"],
            "claude-code");
  // Capability lists, unlike extra arguments, also lose duplicates: " a " and "a" trim to the same
  // entry. A list left out of the patch comes back empty.
  EXPECT_EQ((*update(id, {{"capabilities",
                           {{"skills", {" a ", "a", "", "b"}}, {"tools", {"t"}}}}}))["capabilities"],
            J(R"({"skills":["a","b"],"tools":["t"],"mcpServers":[]})"));
  // A refused patch wrote nothing.
  auto stored = read_bot_dir(bots() / id).value().value();
  EXPECT_EQ(stored.runtime.kind, "claude-code");
  // The name in this patch is valid and the runtime isn't. The stored name must stay "b", so the
  // whole patch is checked before anything is saved.
  EXPECT_EQ(update(id, {{"name", "new"}, {"runtime", {{"kind", "x"}, {"permissionMode", "ask"}}}}).error(),
            "Unknown runtime: x");
  EXPECT_EQ(read_bot_dir(bots() / id).value()->name, "b");
  // Keys the store does not know vanish at the next write; other files stay.
  quilm::testing::write(bots() / id / "notes.txt", "mine");
  // Adds the unknown key to an otherwise valid document, so the bot still loads and the next
  // update rewrites its file.
  Json doc = J(quilm::testing::slurp(bots() / id / "bot.json"));
  doc["color"] = "red";
  quilm::testing::write(bots() / id / "bot.json", doc.dump());
  ASSERT_TRUE(update(id, {{"pinned", true}}));
  EXPECT_EQ(J(quilm::testing::slurp(bots() / id / "bot.json")).count("color"), 0u);
  EXPECT_EQ(quilm::testing::slurp(bots() / id / "notes.txt"), "mine");
}

TEST_F(BotStore, ListingMissingAndCorruptBotsAndCopies) {
  EXPECT_EQ(call("bot_list"), Result<Json>(Json::array()));
  // An id with no bot is an ordinary answer, not an error: null from update and duplicate, false
  // from delete.
  EXPECT_EQ(update("nope", {{"name", "x"}}), Result<Json>(nullptr));
  EXPECT_EQ(call("bot_duplicate", {{"id", "nope"}}), Result<Json>(nullptr));
  // Memory stored under an id that has no bot must survive a delete that answers false; forgetting
  // happens only when there was a folder to delete.
  ASSERT_TRUE(memory::store::add_entry(*db_, memory::MemoryTarget::Memory, "nope", "kept", "user"));
  EXPECT_EQ(call("bot_delete", {{"id", "nope"}}), Result<Json>(false));
  EXPECT_EQ(memory::store::list_entries(*db_, memory::MemoryTarget::Memory, "nope")->size(), 1u);

  // Writes bots straight to disk, because the test has to choose updatedAt itself to fix the order
  // of the list.
  auto write = [&](const std::string& id, const std::string& name, bool pinned, std::uint64_t updated) {
    Bot b;
    b.id = id;
    b.slug = id;
    b.name = name;
    b.avatar.type = "generated";
    b.source = "custom";
    b.pinned = pinned;
    b.updatedAt = updated;
    ASSERT_TRUE(write_bot_dir(bots(), b));
  };
  // Pinned bots come first however old they are, then the newest. The three that share time 100
  // are settled by byte order, which puts the capital B before a and b.
  write("old-pinned", "Zed", true, 1);
  write("new", "New", false, 500);
  write("same-b", "b", false, 100);
  write("same-a", "a", false, 100);
  write("same-B", "B", false, 100);
  // The next entries must be left out without failing the list: a folder with no bot.json, one
  // with a blank file, one whose id is a number, and a plain file among the folders.
  stdfs::create_directories(bots() / "nofile");
  stdfs::create_directories(bots() / "empty");
  quilm::testing::write(bots() / "empty" / "bot.json", " \n");
  stdfs::create_directories(bots() / "corrupt");
  quilm::testing::write(bots() / "corrupt" / "bot.json", "{\n \"id\": 1}");
  quilm::testing::write(bots() / "stray.json", "{}");
  auto list = call("bot_list");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const Json& b : *list) {
    ids.push_back(b["id"]);
    EXPECT_EQ(b.size(), 18u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"old-pinned", "new", "same-B", "same-a", "same-b"}));
  // A corrupt bot counts as missing for update and duplicate, yet delete still removes its folder,
  // so the user can get rid of it.
  EXPECT_EQ(update("corrupt", {{"name", "x"}}), Result<Json>(nullptr));
  EXPECT_EQ(call("bot_duplicate", {{"id", "corrupt"}}), Result<Json>(nullptr));
  EXPECT_EQ(call("bot_delete", {{"id", "corrupt"}}), Result<Json>(true));
  EXPECT_FALSE(stdfs::exists(bots() / "corrupt"));

  // Copies: the name cut to 64 characters, a custom, visible, unpinned copy.
  Json source = create({{"name", "Writer"},
                        {"slug", "writer"},
                        {"source", "builtin"},
                        {"builtinId", "w"},
                        {"soul", "S"},
                        {"instructions", "I"},
                        {"description", "D"}});
  // Pins and hides the source first, so the copy's false values below can't simply be carried
  // over.
  ASSERT_TRUE(update(source["id"], {{"pinned", true}, {"hidden", true}}));
  Json copy = *call("bot_duplicate", {{"id", source["id"]}});
  EXPECT_NE(copy["id"], source["id"]);
  EXPECT_EQ(copy["name"], "Writer 副本");
  EXPECT_EQ(copy["slug"], "writer-2");
  EXPECT_EQ(copy["source"], "custom");
  EXPECT_EQ(copy["builtinId"], nullptr);
  EXPECT_EQ(copy["pinned"], false);
  EXPECT_EQ(copy["hidden"], false);
  EXPECT_EQ(copy["soul"], "S");
  EXPECT_EQ(copy["instructions"], "I");
  EXPECT_EQ(copy["description"], "D");
  EXPECT_EQ(copy["createdAt"], copy["updatedAt"]);
  EXPECT_EQ(read_bot_dir(bots() / source["id"].get<std::string>()).value()->pinned, true);
  const std::string n62(62, 'n'), n63(63, 'n');
  // The suffix is a space and two characters. After 62 letters there is room for the space and one
  // of them; after 63 only the space fits, and it isn't trimmed away.
  EXPECT_EQ((*call("bot_duplicate", {{"id", create({{"name", n62}})["id"]}}))["name"], n62 + " 副");
  EXPECT_EQ((*call("bot_duplicate", {{"id", create({{"name", n63}})["id"]}}))["name"], n63 + " ");
}

TEST_F(BotStore, HostileIdsReachNoFolder) {
  Json bot = create({{"name", "Strict"}});
  // Write approval is off by default, so it is switched on here. If one of the ids below led to
  // this bot's data, the approval check would answer true instead of false.
  ASSERT_TRUE(update(bot["id"], {{"memory",
                                  {{"enabled", true},
                                   {"writeApproval", true},
                                   {"memoryCharLimit", 300},
                                   {"reviewEnabled", true},
                                   {"reviewEveryNTurns", 1}}}}));
  // A sibling of the application home that holds a bot-looking folder.
  const stdfs::path sibling = home_.path() / "x";
  stdfs::create_directories(sibling);
  // The id "../../x", joined to the bots folder, points exactly here. A real bot document makes
  // following that path visible: update would change it and delete would remove it.
  quilm::testing::write(sibling / "bot.json",
                        quilm::testing::slurp(bots() / bot["id"].get<std::string>() / "bot.json"));
  const auto home_before = tree(app_home());
  const auto sibling_before = tree(sibling);
  // The id with a NUL is built with an explicit length of 3, because a plain C string would end at
  // the NUL and test just "a".
  for (std::string id :
       {std::string(""), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
        std::string("a\0b", 3), std::string("../../etc"), std::string("../../x")}) {
    SCOPED_TRACE(id);
    if (id.find('\0') != std::string::npos) {
      // A NUL never reaches a body: the command is refused before any work.
      EXPECT_FALSE(update(id, {{"name", "pwned"}}));
      EXPECT_FALSE(call("bot_duplicate", {{"id", id}}));
      EXPECT_FALSE(call("bot_delete", {{"id", id}}));
    } else {
      // An id that can't name a bot folder gets the same answers as an unknown one.
      EXPECT_EQ(update(id, {{"name", "pwned"}}), Result<Json>(nullptr));
      EXPECT_EQ(call("bot_duplicate", {{"id", id}}), Result<Json>(nullptr));
      EXPECT_EQ(call("bot_delete", {{"id", id}}), Result<Json>(false));
    }
    // These two helpers take the id without going through a command, so they have to reject it
    // themselves.
    EXPECT_FALSE(bot_review_enabled(id));
    EXPECT_FALSE(bot_requires_write_approval(id));
  }
  EXPECT_EQ(tree(app_home()), home_before);
  EXPECT_EQ(tree(sibling), sibling_before);
  // The counterpart to the loop: a proper id does answer true, so the false answers above come
  // from the ids and not from a check that always says no.
  EXPECT_TRUE(bot_requires_write_approval(bot["id"].get<std::string>()));

  // The writer refuses such an id too, and a bot.json carrying one reads as corrupt.
  Bot b;
  b.id = "..";
  EXPECT_EQ(write_bot_dir(bots(), b).error(),
            "Failed to create " + (bots() / "..").string() + ": invalid bot id");
  stdfs::create_directories(bots() / "liar");
  // Starts from a valid document and changes just the id, so nothing else can be the reason it is
  // rejected.
  Json doc = J(quilm::testing::slurp(bots() / bot["id"].get<std::string>() / "bot.json"));
  doc["id"] = "../x";
  quilm::testing::write(bots() / "liar" / "bot.json", doc.dump());
  EXPECT_EQ(read_bot_dir(bots() / "liar"), Result<std::optional<Bot>>(std::nullopt));
}

TEST_F(BotStore, DeleteTrashesOrRemovesAndForgetsMemory) {
  const std::string id = create({{"name", "Gone"}, {"soul", "s"}})["id"];
  const std::string other = create({{"name", "Other"}})["id"];
  // One entry for the bot to delete, one for another bot and one user entry tied to no bot: the
  // delete must remove just the first.
  ASSERT_TRUE(memory::store::add_entry(*db_, memory::MemoryTarget::Memory, id, "mine", "user"));
  ASSERT_TRUE(memory::store::add_entry(*db_, memory::MemoryTarget::Memory, other, "theirs", "user"));
  ASSERT_TRUE(memory::store::add_entry(*db_, memory::MemoryTarget::User, std::nullopt, "profile", "user"));

  EXPECT_EQ(call("bot_delete", {{"id", id}}), Result<Json>(true));
  EXPECT_FALSE(stdfs::exists(bots() / id));
  // The whole folder is moved, not just bot.json: the soul's file is found in the trash under the
  // bot's id.
  EXPECT_TRUE(stdfs::exists(TrashHome::trash() / "files" / id / "SOUL.md"));
  EXPECT_TRUE(stdfs::exists(TrashHome::trash() / "info" / (id + ".trashinfo")));
  // The freedesktop.org record of where it came from (what `gio trash --list` reads; the command
  // itself needs the gvfs daemon, which a test machine does not run).
  const std::string info = quilm::testing::slurp(TrashHome::trash() / "info" / (id + ".trashinfo"));
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=")) << info;
  EXPECT_NE(info.find((bots() / id).string()), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  EXPECT_TRUE(memory::store::list_entries(*db_, memory::MemoryTarget::Memory, id)->empty());
  EXPECT_EQ(memory::store::list_entries(*db_, memory::MemoryTarget::Memory, other)->size(), 1u);
  EXPECT_EQ(memory::store::list_entries(*db_, memory::MemoryTarget::User, std::nullopt)->size(), 1u);

  // A bot folder that is a link to a folder outside: trashed as the link, the outside whole.
  const stdfs::path outside = home_.path() / "outside";
  stdfs::create_directories(outside);
  quilm::testing::write(outside / "bot.json", quilm::testing::slurp(bots() / other / "bot.json"));
  quilm::testing::write(outside / "keep.txt", "keep");
  const auto outside_before = tree(outside);
  stdfs::create_directory_symlink(outside, bots() / "linked");
  EXPECT_EQ(call("bot_delete", {{"id", "linked"}}), Result<Json>(true));
  // symlink_status looks at the link itself. Plain exists() would follow it and also report false
  // for a link left behind with a missing target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(bots() / "linked")));
  EXPECT_EQ(tree(outside), outside_before);
  EXPECT_TRUE(stdfs::is_symlink(TrashHome::trash() / "files" / "linked"));

  // The trash refused (a plain file where its folder should be): removed for good, still true,
  // and a link again goes as the link.
  const stdfs::path saved = TrashHome::trash().parent_path() / "saved-trash";
  stdfs::rename(TrashHome::trash(), saved);
  quilm::testing::write(TrashHome::trash(), "not a folder");
  stdfs::create_directory_symlink(outside, bots() / "linked2");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("bot_delete", {{"id", other}}), Result<Json>(true));
  EXPECT_EQ(call("bot_delete", {{"id", "linked2"}}), Result<Json>(true));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The real trash is put back before the checks, because the other tests in this program share
  // it.
  stdfs::remove(TrashHome::trash());
  stdfs::rename(saved, TrashHome::trash());
  EXPECT_FALSE(stdfs::exists(bots() / other));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(bots() / "linked2")));
  EXPECT_EQ(tree(outside), outside_before);
  EXPECT_NE(log.find("[bots] trash " + (bots() / other).string() + " failed ("), std::string::npos) << log;
  EXPECT_NE(log.find("); removing permanently\n"), std::string::npos) << log;

  // A forget that fails is logged; the delete still answers true.
  const std::string third = create({{"name", "Third"}})["id"];
  ASSERT_TRUE(memory::store::add_entry(*db_, memory::MemoryTarget::Memory, third, "x", "user"));
  // The trigger makes SQLite abort any delete of a memory entry. It comes last in the test because
  // it stays in the database and would block later forgets too.
  ASSERT_TRUE(
      db_->writer()->execute("CREATE TRIGGER refuse_forget BEFORE DELETE ON memory_entries BEGIN SELECT "
                             "RAISE(ABORT, 'refused'); END"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("bot_delete", {{"id", third}}), Result<Json>(true));
  const std::string forget_log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(forget_log.find("[memory] forget_bot(" + third + ") failed: "), std::string::npos) << forget_log;
  EXPECT_NE(forget_log.find("refused"), std::string::npos) << forget_log;
  // The folder is gone although its memory entries couldn't be deleted: the two steps are not
  // undone together.
  EXPECT_FALSE(stdfs::exists(bots() / third));
}

TEST_F(BotStore, AKilledWriterLeavesAWholeBot) {
  Json bot = create({{"name", "Busy"}});
  const std::string id = bot["id"];
  // The child reports its progress through this pipe, so the parent kills it in the middle of
  // steady writing and not before it has begun.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child must not fall through into the rest of the test. It loops until killed, or leaves by
  // _exit, which skips the exit handlers and stream flushing inherited from the parent.
  if (pid == 0) {
    close(pipe_fds[0]);
    Bot b = read_bot_dir(bots() / id).value().value();
    for (unsigned i = 0;; ++i) {
      b.name = "name " + std::to_string(i);
      // Each save uses one repeated letter and a length that moves with it: save 27 is 20,027
      // times 'b'. A file mixing two consecutive saves would hold two letters.
      b.soul = std::string(20'000 + i % 1000, static_cast<char>('a' + i % 26));
      if (!write_bot_dir(bots(), b)) _exit(2);
      // One byte after every tenth save, so the five reads in the parent mean at least 50
      // completed saves.
      if (i % 10 == 9) (void)!::write(pipe_fds[1], "x", 1);
    }
  }
  // The parent must close its own write end. If the child exits early, read then returns 0 and the
  // assertion fails; with the end still open it would block forever.
  close(pipe_fds[1]);
  char c;
  for (int reported = 0; reported < 5; ++reported) ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
  // SIGKILL can't be caught, so the child gets no chance to finish or clean up a save in progress.
  kill(pid, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so no write can still be running when the folder is
  // read.
  waitpid(pid, &status, 0);
  close(pipe_fds[0]);
  auto read = read_bot_dir(bots() / id);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
  EXPECT_TRUE((*read)->name.starts_with("name ")) << (*read)->name;
  const std::string& soul = (*read)->soul;
  ASSERT_GE(soul.size(), 20'000u);
  // A whole soul is its first letter repeated over its full length.
  EXPECT_EQ(soul, std::string(soul.size(), soul[0]));
}

// The list's text is written bot by bot, each bot's texts read into buffers used again: it must be
// the text of the loaded list whatever the texts were before (a long soul, then a short one, then
// none), with the texts that read as empty (missing, not UTF-8, too long, not a file) empty.
TEST_F(BotStore, ListTextIsTheLoadedListsText) {
  // The update time is a parameter because it sets the list order, and with it which text is read
  // after which.
  auto write = [&](const std::string& id, std::uint64_t updated, const std::string& soul,
                   const std::string& instructions) {
    Bot b;
    b.id = id;
    b.slug = id;
    // The quote and the line break in the name make both writers escape characters.
    b.name = "Name \"" + id + "\"\n";
    b.avatar.type = "generated";
    b.source = "custom";
    b.updatedAt = updated;
    b.soul = soul;
    b.instructions = instructions;
    ASSERT_TRUE(write_bot_dir(bots(), b));
  };
  // Newest first: the long texts come before the short ones that reuse their buffers.
  write("long", 9, std::string(300'000, 'L'), std::string(70'000, 'l'));
  write("short", 8, "s\u00e9\t", "i");
  write("empty", 7, "", "");
  write("missing", 6, "gone", "gone too");
  stdfs::remove(bots() / "missing" / "SOUL.md");
  stdfs::remove(bots() / "missing" / "AGENTS.md");
  write("bytes", 5, "x", "y");
  // Neither byte can occur in valid UTF-8, so this soul reads as empty while the bot stays in the
  // list.
  quilm::testing::write(bots() / "bytes" / "SOUL.md", "\xff\xfe");
  write("huge", 4, "x", "y");
  // That is 404,097 bytes: four for each of 100,000 characters, the most UTF-8 needs, then 4,096
  // more and one over.
  quilm::testing::write(bots() / "huge" / "SOUL.md", std::string(4 * 100'000 + 4096 + 1, 'h'));
  write("folder", 3, "x", "y");
  stdfs::remove(bots() / "folder" / "AGENTS.md");
  stdfs::create_directories(bots() / "folder" / "AGENTS.md");
  write("fifo", 2, "x", "y");
  stdfs::remove(bots() / "fifo" / "SOUL.md");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // reader has to skip it without waiting, or the test hangs.
  ASSERT_EQ(::mkfifo((bots() / "fifo" / "SOUL.md").c_str(), 0600), 0);
  stdfs::create_directories(bots() / "corrupt");
  quilm::testing::write(bots() / "corrupt" / "bot.json", "{");

  auto loaded = load_all_bots(bots());
  ASSERT_TRUE(loaded) << loaded.error();
  // Nine folders were made; the one with the broken bot.json is left out, and the eight with
  // damaged or missing texts stay.
  ASSERT_EQ(loaded->size(), 8u);
  std::vector<std::string> souls, instructions;
  for (const Bot& b : *loaded) {
    // Long texts are replaced by their size in bytes, so a failure prints "300000" and not the
    // text itself.
    souls.push_back(b.soul.size() > 10 ? std::to_string(b.soul.size()) : b.soul);
    instructions.push_back(b.instructions.size() > 10 ? std::to_string(b.instructions.size())
                                                      : b.instructions);
  }
  // Compared in list order, newest first. Together the two lists show that a damaged text empties
  // only itself: "bytes" loses its soul but keeps its instructions, and "folder" the reverse.
  EXPECT_EQ(souls, (std::vector<std::string>{"300000", "s\u00e9\t", "", "", "", "", "x", ""}));
  EXPECT_EQ(instructions, (std::vector<std::string>{"70000", "i", "", "", "y", "y", "", "y"}));
  const std::string expected = json::write_compact(*loaded);
  // The second round runs after the buffers have been used once, so leftovers from an earlier call
  // would show as a difference.
  for (int round = 0; round < 2; ++round) {
    // The prefix proves that the writer appends to the string it is given and doesn't clear it.
    std::string text = "kept:";
    ASSERT_TRUE(write_all_bots(bots(), text));
    EXPECT_EQ(text, "kept:" + expected);
    auto listed = call("bot_list");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json::dump(*listed), expected);
  }
  std::string none;
  // A bots folder that doesn't exist is an empty list, not an error.
  ASSERT_TRUE(write_all_bots(home_.path() / "no-bots", none));
  EXPECT_EQ(none, "[]");
}

}  // namespace
}  // namespace quilm::bots

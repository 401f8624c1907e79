// The prompt library behind the real IPC socket: the argument keys a client sends, the answers'
// shapes and the texts a refusal answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/dispatch/dispatcher.h"
#include "app/quilm_ipc_run.h"
#include "app/served_host.h"
#include "core/env.h"
#include "core/json.h"
#include "platform/host/host.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/files.h"

namespace quilm::app::dispatch {
namespace {

namespace stdfs = std::filesystem;

// Fixture for tests that act as an outside client: each command goes through ipc(), and the tests
// check both the answer and the files it leaves on disk. ok() expects success and yields the
// parsed JSON, refused() expects exit code 1 and yields the raw text, and both rest on call().
class PromptsOverIpc : public testing::DbOverIpc {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only ends that helper. The wrapper ends this SetUp as well,
    // so base_ is not used after a failed base setup.
    ASSERT_NO_FATAL_FAILURE(DbOverIpc::SetUp());
    ws_ = base_ / "ws";
    add_workspace(ws_);
  }
  void add_workspace(const stdfs::path& p) {
    // The directory exists before the base class registers it, and create_directories accepts one
    // that is already there.
    stdfs::create_directories(p);
    HomeTest::add_workspace(p);
  }
  // One call made by the quilm-ipc program: (exit code, output without its last line feed).
  std::pair<int, std::string> call(const std::string& cmd, const Json& args) {
    auto r = ipc(cmd, args);
    // Both streams are joined, so callers get the text whichever one carries it.
    std::string out = r.out + r.err;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {r.code, out};
  }
  Json ok(const std::string& cmd, const Json& args) {
    // Fatal gtest assertions need a function returning void, so a wrong exit code is recorded here
    // and the caller carries on.
    auto [code, out] = call(cmd, args);
    EXPECT_EQ(code, 0) << cmd << ": " << out;
    auto j = json::parse(out);
    // Unparsable output becomes a null Json, which then fails the caller's comparison with the
    // expected value.
    return j ? *j : Json();
  }
  // The error text a refused call answers.
  std::string refused(const std::string& cmd, const Json& args) {
    auto [code, out] = call(cmd, args);
    EXPECT_EQ(code, 1) << cmd << ": " << out;
    return out;
  }
  stdfs::path global() const { return paths::app_home() / "prompts"; }
  stdfs::path local() const { return ws_ / ".quilm" / "prompts"; }

  stdfs::path ws_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(PromptsOverIpc, CreateListUpdateDeleteAndTheirRefusals) {
  const std::string ws = ws_.string();
  EXPECT_EQ(ok("prompts_dirs", {{"path", ws}}),
            (Json{{"workspace", local().string()}, {"global", global().string()}}));
  // The directory must exist on disk once the answer is in, not merely be named in it.
  EXPECT_TRUE(stdfs::is_directory(local()));

  // The name is sent with surrounding blanks and comes back trimmed, which also decides the file
  // name. A null argumentHint stays null in the answer and gets no header line.
  Json created = ok("prompts_create", {{"path", ws},
                                       {"scope", "global"},
                                       {"name", "  review  "},
                                       {"description", "Say \"why\""},
                                       {"argumentHint", nullptr},
                                       {"content", "Review {{file}}\n"}});
  EXPECT_EQ(created, (Json{{"name", "review"},
                           {"path", (global() / "review.md").string()},
                           {"description", "Say \"why\""},
                           {"argumentHint", nullptr},
                           {"content", "Review {{file}}\n"},
                           {"scope", "global"}}));
  EXPECT_EQ(quilm::testing::slurp(global() / "review.md"),
            "---\ndescription: \"Say \\\"why\\\"\"\n---\nReview {{file}}\n");
  // A description of blanks counts as none. With no field left to store, the file is the bare
  // content without a header.
  ok("prompts_create",
     {{"path", ws}, {"scope", "global"}, {"name", "B"}, {"description", "   "}, {"content", "b"}});
  EXPECT_EQ(quilm::testing::slurp(global() / "B.md"), "b");
  // Names are unique per scope only, so a second "review" is accepted here.
  ok("prompts_create", {{"path", ws}, {"scope", "workspace"}, {"name", "review"}, {"content", "local one"}});
  // Covers a tolerant read: an upper-case extension, CRLF line ends, a capitalised key, single
  // quotes, and header lines that are unknown, commented or lack a colon. The body keeps its own
  // CRLF.
  quilm::testing::write(
      global() / "a.MD",
      "---\r\nDescription: 'crlf'\r\ntitle: ignored\r\n# skipped\r\nno colon\r\n---\r\nbody\r\n");
  // Without a closing "---" there is no header: the whole text is content and argument_hint is not
  // read.
  quilm::testing::write(global() / "open.md", "---\nargument_hint: x\nnever closed\n");
  quilm::testing::write(global() / "notes.txt", "not a prompt");

  Json listed = ok("prompts_list", {{"path", ws}});
  std::vector<std::string> order;
  for (const auto& e : listed)
    order.push_back(e["scope"].get<std::string>() + ":" + e["name"].get<std::string>());
  // The workspace scope comes first, then names in byte order, so "B" (0x42) precedes "a" (0x61).
  // notes.txt is absent because of its extension. The indexes used below depend on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"workspace:review", "global:B", "global:a", "global:open",
                                             "global:review"}));
  EXPECT_EQ(listed[2]["description"], "crlf");
  EXPECT_EQ(listed[2]["content"], "body\r\n");
  EXPECT_EQ(listed[3]["argumentHint"], nullptr);
  EXPECT_EQ(listed[3]["content"], "---\nargument_hint: x\nnever closed\n");
  EXPECT_EQ(listed[4]["description"], "Say \"why\"");

  // Updates: a rename in place, a rename onto an existing name, an emptied description.
  const std::string review = (global() / "review.md").string();
  // The update leaves out description, which must survive the rename, and the new hint is trimmed.
  Json renamed = ok("prompts_update", {{"path", ws},
                                       {"promptPath", review},
                                       {"updates", {{"name", "critique"}, {"argumentHint", " <file> "}}}});
  EXPECT_EQ(renamed["path"], (global() / "critique.md").string());
  EXPECT_EQ(renamed["description"], "Say \"why\"");
  EXPECT_EQ(renamed["argumentHint"], "<file>");
  EXPECT_FALSE(stdfs::exists(review));
  const std::string critique = renamed["path"];
  EXPECT_EQ(refused("prompts_update", {{"path", ws}, {"promptPath", critique}, {"updates", {{"name", "B"}}}}),
            "Prompt with that name already exists.");
  EXPECT_EQ(quilm::testing::slurp(global() / "B.md"), "b");
  // Null and empty differ: a null name keeps the old one, while empty strings clear their fields.
  // With both cleared the header disappears entirely.
  Json cleared =
      ok("prompts_update", {{"path", ws},
                            {"promptPath", critique},
                            {"updates", {{"name", nullptr}, {"description", ""}, {"argumentHint", ""}}}});
  EXPECT_EQ(cleared["name"], "critique");
  EXPECT_EQ(quilm::testing::slurp(critique), "Review {{file}}\n");
  const std::string short_array =
      refused("prompts_update",
              {{"path", ws}, {"promptPath", critique}, {"updates", Json::array({"n", nullptr, nullptr})}});
  EXPECT_TRUE(contains(short_array, "struct PromptUpdates with 4 elements")) << short_array;

  // Refusals.
  EXPECT_EQ(refused("prompts_create", {{"path", ""}, {"scope", "global"}, {"name", "a b"}, {"content", ""}}),
            "Prompt name cannot include whitespace.");
  EXPECT_EQ(refused("prompts_create", {{"path", ws}, {"scope", "global"}, {"name", "x/y"}, {"content", ""}}),
            "Prompt name cannot include path separators.");
  EXPECT_EQ(refused("prompts_create", {{"path", ws}, {"scope", "team"}, {"name", "x"}, {"content", ""}}),
            "Invalid scope.");
  EXPECT_EQ(refused("prompts_create", {{"path", ws}, {"scope", "global"}, {"name", "B"}, {"content", ""}}),
            "Prompt already exists.");
  const stdfs::path outside = base_ / "outside.md";
  quilm::testing::write(outside, "mine");
  EXPECT_EQ(refused("prompts_delete", {{"path", ws}, {"promptPath", outside.string()}}),
            "Prompt path is not within allowed directories.");
  // The path begins with the global directory as text but climbs out through "..", so comparing
  // prefixes alone would let it through.
  EXPECT_EQ(refused("prompts_update", {{"path", ws},
                                       {"promptPath", (global() / ".." / ".." / "outside.md").string()},
                                       {"updates", Json::object()}}),
            "Prompt path is not within allowed directories.");
  EXPECT_EQ(quilm::testing::slurp(outside), "mine");
  EXPECT_EQ(refused("prompts_list", {{"path", (base_ / "elsewhere").string()}}),
            "path is outside the registered workspaces: " + (base_ / "elsewhere").string());
  // This path is inside an allowed directory, so the refusal is about the missing file and not the
  // location.
  EXPECT_EQ(
      refused("prompts_update",
              {{"path", ws}, {"promptPath", (global() / "gone.md").string()}, {"updates", Json::object()}}),
      "Prompt not found.");
  // A missing file answers false even outside the allowed directories, whereas the existing
  // outside.md was refused above.
  EXPECT_EQ(ok("prompts_delete", {{"path", ws}, {"promptPath", (base_ / "nowhere.md").string()}}), false);
  EXPECT_EQ(ok("prompts_delete", {{"path", ws}, {"promptPath", critique}}), true);
  EXPECT_FALSE(stdfs::exists(critique));

  // Moves.
  const std::string local_review = (local() / "review.md").string();
  EXPECT_EQ(refused("prompts_move", {{"path", ws}, {"promptPath", local_review}, {"scope", "workspace"}}),
            "Prompt is already in that scope.");
  // The global name is free only because the earlier update renamed that prompt to "critique".
  Json moved = ok("prompts_move", {{"path", ws}, {"promptPath", local_review}, {"scope", "global"}});
  EXPECT_EQ(moved["path"], (global() / "review.md").string());
  EXPECT_EQ(moved["content"], "local one");
  EXPECT_FALSE(stdfs::exists(local_review));
  quilm::testing::write(local() / "B.md", "other b");
  EXPECT_EQ(refused("prompts_move",
                    {{"path", ws}, {"promptPath", (local() / "B.md").string()}, {"scope", "global"}}),
            "Prompt with that name already exists.");
  EXPECT_EQ(quilm::testing::slurp(global() / "B.md"), "b");
}

// Two clients creating one name at once: exactly one succeeds, the other is told it exists, and
// the file holds the winner's text whole.
TEST_F(PromptsOverIpc, ConcurrentCreatesOfOneNameLeaveOnePrompt) {
  // Each thread writes only its own pair, and both are read after the joins.
  std::pair<int, std::string> a, b;
  auto create = [&](std::pair<int, std::string>& out, const char* content) {
    out = call("prompts_create",
               {{"path", ws_.string()}, {"scope", "global"}, {"name", "same"}, {"content", content}});
  };
  // Several rounds give the two creates more chances to overlap.
  for (int round = 0; round < 5; ++round) {
    std::thread ta([&] { create(a, "from a"); }), tb([&] { create(b, "from b"); });
    ta.join();
    tb.join();
    // The comparisons add up as 0 or 1, so a sum of 2 means both succeeded and 0 means neither
    // did.
    EXPECT_EQ((a.first == 0) + (b.first == 0), 1) << a.second << " / " << b.second;
    const std::string& loser = a.first == 0 ? b.second : a.second;
    EXPECT_EQ(loser, "Prompt already exists.");
    const std::string winner = a.first == 0 ? "from a" : "from b";
    EXPECT_EQ(quilm::testing::slurp(global() / "same.md"), winner);
    // The name must be free again, or both creates of the next round would be refused.
    stdfs::remove(global() / "same.md");
  }
}

// A workspace on another file system (tmpfs) than the application home: the move copies, then
// removes the source.
TEST_F(PromptsOverIpc, MoveAcrossFileSystems) {
  struct stat shm {
  }, home{};
  // Differing st_dev values prove two file systems. On a single one the move would not have to
  // copy, so the test is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(paths::app_home().c_str(), &home) != 0 ||
      shm.st_dev == home.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable file system apart from the application home (/dev/shm)";
  // Only its unique name is borrowed, for a directory under /dev/shm.
  quilm::testing::TempDir unused;
  const stdfs::path other = stdfs::path("/dev/shm") / unused.path().filename();
  // The destructor also runs when a fatal assertion returns early, so nothing stays behind in
  // /dev/shm.
  struct Cleanup {
    stdfs::path p;
    ~Cleanup() { stdfs::remove_all(p); }
  } cleanup{other};
  add_workspace(other);
  const stdfs::path source = other / ".quilm" / "prompts" / "far.md";
  quilm::testing::write(source, "---\ndescription: far away\n---\nbody");
  ::chmod(source.c_str(), 0640);
  Json moved =
      ok("prompts_move", {{"path", other.string()}, {"promptPath", source.string()}, {"scope", "global"}});
  EXPECT_EQ(moved["description"], "far away");
  // The description is still unquoted, unlike the quoted form prompts_create writes, so the move
  // carries the text over unchanged.
  EXPECT_EQ(quilm::testing::slurp(global() / "far.md"), "---\ndescription: far away\n---\nbody");
  EXPECT_FALSE(stdfs::exists(source));
  struct stat st {};
  // Fatal, because the mode check below would otherwise read a zeroed struct.
  ASSERT_EQ(::stat((global() / "far.md").c_str(), &st), 0);
  // Whatever the source's mode, a file in the application home is private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quilm::app::dispatch

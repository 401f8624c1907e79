// The git commands through the real IPC socket: argument errors before any work, answers of the
// library bodies, and a worktree creation whose progress events reach a connected client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "app/app_state.h"
#include "app/quilm_ipc_run.h"
#include "app/served_host.h"
#include "core/env.h"
#include "core/json.h"
#include "git/worktree.h"
#include "platform/host/ipc_client.h"
#include "platform/process.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/app_home.h"

namespace quilm::app::dispatch {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// Sends git commands through quilm-ipc to a served host and checks the answers against a real
// repository with one commit on main. SetUp registers the state and the database before the host
// starts, then builds the repository. Events of a worktree creation go out through the host, while
// its workspace registration is only recorded in registered_. Tests use git() to look at the
// repository independently of the commands, and db_, shared with the host, to register workspaces
// directly.
class ServedGit : public quilm::testing::HomeTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. The wrapper makes this
    // one stop as well.
    ASSERT_NO_FATAL_FAILURE(HomeTest::SetUp());
    // Keeps the machine's system-wide git configuration from changing the results.
    env::set("GIT_CONFIG_NOSYSTEM", "1");
    served_ = std::make_unique<testing::ServedHost>(home_.path());
    auto state = std::make_shared<AppState>();
    state->worktree_creations = std::make_shared<git_worktree::WorktreeCreations>();
    auto services = std::make_shared<git_worktree::WorktreeServices>();
    host::Host* h = &served_->host();
    // The pointer is not owning, so nothing may emit through these services once served_ is gone.
    services->emit = [h](std::string_view event, const Json& payload) { h->emit(event, payload); };
    // Stands in for the real registration and writes no row to the database. Read registered_ only
    // after the creating call has returned.
    services->upsert_workspace = [this](const std::string& path, const Json& metadata,
                                        const std::string& kind, const std::string& parent) -> Result<void> {
      registered_ = Json{{"path", path}, {"metadata", metadata}, {"kind", kind}, {"parent", parent}};
      return {};
    };
    state->worktree_services = services;
    served_->host().manage<AppState>(state);
    auto db = db::Db::open(home_.path() / "app.db");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    served_->host().manage<db::Db>(db_);
    served_->start();
    repo_ = repo_dir_.path() / "r";
    stdfs::create_directories(repo_);
    // Naming the branch makes the result independent of git's configured default; the status test
    // and the worktree's baseRef both rely on "main".
    git({"init", "-q", "-b", "main"});
    { std::ofstream(repo_ / "a.txt") << "one\n"; }
    git({"add", "a.txt"});
    // The identity is passed here because git refuses to commit without one. The commit is needed
    // so that main exists as a base for the worktree.
    git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"});
  }
  void TearDown() override {
    served_.reset();
    HomeTest::TearDown();
  }

  std::string git(std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"git", "-C", repo_.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = platform::run_captured(std::move(o));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err.data : r.error());
    return r ? r->out.data : "";
  }

  testing::IpcRun call(const std::string& cmd, const Json& args) {
    return testing::run_quilm_ipc(served_->socket(), {cmd, args.dump()});
  }

  TempDir repo_dir_;
  stdfs::path repo_;
  std::unique_ptr<testing::ServedHost> served_;
  Json registered_;
  std::shared_ptr<db::Db> db_;
};

TEST_F(ServedGit, InitGoesThroughTheWorkspaceGuard) {
  const stdfs::path ws = repo_dir_.path() / "ws";
  stdfs::create_directories(ws / "inside");
  {
    // The inner block gives the writer back before any command runs; a command that needs it would
    // otherwise wait for this test.
    auto w = db_->writer();
    ASSERT_TRUE(w->execute("INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'ws'), ('r', ?2, 'r')",
                           ws.string(), repo_.string()));
  }
  // The home directory is not among the two registered paths. The check that no .git appeared
  // shows the refusal came before git did anything.
  auto outside = call("git_init", Json{{"path", home_.path().string()}});
  EXPECT_EQ(outside.code, 1);
  EXPECT_TRUE(outside.err.starts_with("path is outside the registered workspaces: ")) << outside.err;
  EXPECT_FALSE(stdfs::exists(home_.path() / ".git"));

  stdfs::create_directories(repo_ / "sub");
  // A directory already inside a repository succeeds without getting a nested one.
  EXPECT_EQ(call("git_init", Json{{"path", (repo_ / "sub").string()}}).code, 0);
  EXPECT_FALSE(stdfs::exists(repo_ / "sub" / ".git"));

  auto made = call("git_init", Json{{"path", ws.string()}});
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_TRUE(stdfs::exists(ws / ".git" / "HEAD"));
}

TEST_F(ServedGit, ArgumentsAreCheckedBeforeAnyWork) {
  { std::ofstream(repo_ / "a.txt") << "changed\n"; }
  // The list is given as plain text. Because a.txt was changed beforehand, wrongly staging it
  // would show in the diff; with an unchanged file the empty diff would prove nothing.
  auto bad = call("git_stage", Json{{"path", repo_.string()}, {"files", "a.txt"}});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("invalid args `files` for command `git_stage`")) << bad.err;
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");

  auto staged = call("git_stage", Json{{"path", repo_.string()}, {"files", Json::array({"a.txt"})}});
  EXPECT_EQ(staged.code, 0) << staged.err;
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "a.txt\n");

  auto status = call("git_status", Json{{"path", repo_.string()}});
  ASSERT_EQ(status.code, 0) << status.err;
  auto s = json::parse(status.out);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["branch"], "main");
  EXPECT_EQ((*s)["staged"][0]["path"], "a.txt");

  auto outside = call("git_status", Json{{"path", home_.path().string()}});
  EXPECT_EQ(outside.err, "NOT_A_REPO\n");
  // A path that does not exist is left out of the list instead of failing the call.
  auto summaries = call("git_repository_summaries", Json{{"paths", Json::array({"/nonexistent"})}});
  EXPECT_EQ(summaries.out, "[]\n");
}

TEST_F(ServedGit, WorktreeCreationReportsItsStagesToClients) {
  // A client of our own listens: once a call on its connection is answered, the host has it among
  // the clients every event reaches.
  auto listener = host::IpcClient::connect(served_->socket());
  ASSERT_TRUE(listener) << listener.error();
  auto hello = listener->call("cmd", "host_app_version", Json::object(), std::chrono::seconds(60));
  ASSERT_TRUE(hello && *hello && (*hello)->ok);
  // Reads on another thread because call() below blocks until the command ends.
  auto events = std::async(std::launch::async, [&]() -> Result<std::string> {
    std::string lines;
    // Only event messages raise the count, up to the four stages expected. With fewer,
    // read_message runs into its 60 second limit and the lambda returns that error; a fifth would
    // not be read.
    for (int seen = 0; seen < 4;) {
      auto msg = QTRY(listener->read_message(std::chrono::milliseconds(60000)));
      if (!msg) return fail("the application went away");
      if (!msg->contains("event")) continue;
      lines += json::dump(*msg) + "\n";
      ++seen;
    }
    return lines;
  });
  const std::string wt = (repo_dir_.path() / "wt").string();
  // With existingBranch false, "feature" is a new branch made from main, and the worktree lies
  // beside the repository, not in it.
  Json args = {{"repoPath", repo_.string()}, {"parentWorkspaceId", "p1"}, {"branch", "feature"},
               {"worktreePath", wt},         {"baseRef", "main"},         {"existingBranch", false}};
  auto created = call("git_worktree_create", Json{{"creationId", "c1"}, {"args", args}});
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out, "null\n");
  auto got = events.get();
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> stages;
  size_t pos = 0;
  const std::string& out = *got;
  // Each event was stored with a newline, so after the last one pos equals the size and the loop
  // ends.
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    auto line = json::parse(out.substr(pos, end - pos));
    pos = end + 1;
    if (!line) continue;
    const Json& e = *line;
    const Json& payload = e.contains("payload") ? e["payload"] : e;
    if (payload.contains("stage")) stages.push_back(payload["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"validate", "add", "register", "done"})) << out;
  EXPECT_EQ(registered_["kind"], "worktree");
  EXPECT_EQ(registered_["parent"], "p1");
  // In a linked worktree .git is a file, not a directory, so only its existence is checked.
  EXPECT_TRUE(stdfs::exists(stdfs::path(wt) / ".git"));

  // The creation has finished, so there is nothing left to cancel: the answer is false, not an
  // error.
  auto cancel = call("git_worktree_create_cancel", Json{{"creationId", "c1"}});
  EXPECT_EQ(cancel.out, "false\n");
}

}  // namespace
}  // namespace quilm::app::dispatch

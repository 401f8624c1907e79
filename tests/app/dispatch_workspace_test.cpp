// The workspace file commands behind the real IPC socket: the argument keys a client sends reach the
// guarded bodies, and a refused path answers the guard's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/dispatch/dispatcher.h"
#include "app/quilm_ipc_run.h"
#include "app/served_host.h"
#include "core/env.h"
#include "core/json.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "platform/process.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/wait.h"
#include "workspace/terminal.h"

namespace quilm::app::dispatch {
namespace {

namespace stdfs = std::filesystem;

// Runs the command-line client against a served host, so exit code and printed text are checked as
// a user of the program would see them.
class WorkspaceOverIpc : public testing::DbOverIpc {
 protected:
  // One call made by the quilm-ipc program: (exit code, output).
  std::pair<int, std::string> call(const std::string& cmd, const Json& args) {
    // Joins both output streams, so errors and results can be matched in one string. Where the
    // whole text is compared, any stray error output also fails the test.
    auto r = ipc(cmd, args);
    return {r.code, r.out + r.err};
  }
};

TEST_F(WorkspaceOverIpc, GrantWriteReadListAndRefuse) {
  // The grant is asked for root/new.txt, a file that is never created, and the list then shows its
  // parent directory: a path to a new file grants the folder it would lie in.
  const std::string root = (base_ / "granted").string();
  EXPECT_EQ(call("grant_root", {{"path", root + "/new.txt"}}).first, 0);
  EXPECT_EQ(call("list_granted_roots", Json::object()), std::pair(0, Json::array({root}).dump() + "\n"));
  EXPECT_EQ(call("write_file", {{"path", root + "/a.txt"}, {"content", "hello"}}).first, 0);
  EXPECT_EQ(
      call("read_file", {{"path", root + "/a.txt"}}),
      std::pair(0, std::string(R"({"kind":"text","text":"hello","dataUrl":null,"truncated":false})") + "\n"));
  // Only a.txt is indexed, which confirms that granting new.txt did not create it.
  EXPECT_EQ(call("list_file_index", {{"path", root}, {"includeIgnored", false}}),
            std::pair(0, std::string(R"([{"rel":"a.txt","isDir":false}])") + "\n"));
  auto listed = call("list_dir", {{"path", root}});
  EXPECT_EQ(listed.first, 0);
  // Matches only part of the entry and leaves its other fields open. The size 5 is the length of
  // "hello".
  EXPECT_NE(listed.second.find(R"("name":"a.txt","isDir":false,"size":5)"), std::string::npos)
      << listed.second;
  // A sibling of the granted folder, so it shares the parent directory but lies outside the grant.
  const std::string outside = (base_ / "elsewhere.txt").string();
  auto refused = call("write_file", {{"path", outside}, {"content", "x"}});
  EXPECT_EQ(refused.first, 1);
  EXPECT_NE(refused.second.find("path is outside the registered workspaces: " + outside), std::string::npos)
      << refused.second;
  // The error alone would not show that the guard ran before the write; the missing file does.
  EXPECT_FALSE(stdfs::exists(outside));
}

}  // namespace
}  // namespace quilm::app::dispatch

namespace quilm::app::dispatch {
namespace {

// Terminals over the socket: the argument readers, and output reaching the client as
// "terminal://output" events of {id, data} values.
TEST(TerminalsOverIpc, ArgumentsOutputAndTheEnd) {
  quilm::testing::TempDir home;
  const stdfs::path base = stdfs::canonical(home.path());
  // The shell choice reads the settings of this home, not the machine user's.
  env::set("HOME", base.string());
  // Comes after HOME is set, so paths worked out from here on belong to the test's home.
  paths::reset_for_tests();
  // A destructor does the clean-up, so it also runs when an ASSERT leaves the test early. It is
  // declared before the host, the table and the client and is therefore destroyed after them: they
  // keep the test's HOME until they are gone.
  struct Restore {
    ~Restore() {
      env::reset_overlay_for_tests();
      paths::reset_for_tests();
    }
  } restore;
  testing::ServedHost served(base);
  // The callback refers to `served`, so no terminal may produce output after the host is gone; the
  // wait on `readers` at the end sees to that. Each piece of output is sent as a list of one item.
  auto table = std::make_shared<terminal::Terminals>([&served](const terminal::TerminalOutput& out) {
    served.host().emit("terminal://output", Json::array({Json(out)}));
  });
  // Managed before start(), so the table is there for the first command a client can send.
  served.host().manage<terminal::Terminals>(table);
  served.start();
  auto client = host::IpcClient::connect(served.socket());
  ASSERT_TRUE(client) << client.error();
  std::string output;
  // Gathers the text of session "ipc" over any number of events, since a shell's output may be
  // split at any point.
  auto on_event = [&](const std::string& name, const Json& payload) {
    if (name != "terminal://output") return;
    for (const auto& item : payload) {
      EXPECT_EQ(item.size(), 2u);
      if (item.value("id", "") == "ipc") output += item.value("data", "");
    }
  };
  auto call = [&](const std::string& cmd, const Json& args) -> std::string {
    // Events can arrive while an answer is awaited. Passing on_event here gathers them; otherwise
    // output that came before the answer would be missed.
    auto r = client->call("cmd", cmd, args, std::chrono::seconds(60), on_event);
    // Covers both a failed call and one that ended without an answer, so every outcome becomes a
    // string the checks can compare.
    if (!r || !*r) return "(no answer)";
    return (*r)->ok ? (*r)->payload.dump() : (*r)->error;
  };
  // 70000 is more than an unsigned 16-bit number can hold (65535), and the -1 below is less than
  // zero. Both are refused while the arguments are read, so the id "ipc" is still free for the
  // valid open that follows.
  EXPECT_EQ(call("terminal_open", {{"id", "ipc"}, {"cwd", base.string()}, {"cols", 70000}, {"rows", 24}})
                .rfind("invalid args `cols` for command `terminal_open`: ", 0),
            0u);
  EXPECT_EQ(call("terminal_open", {{"id", "ipc"}, {"cwd", base.string()}, {"cols", -1}, {"rows", 24}})
                .rfind("invalid args `cols` for command `terminal_open`: ", 0),
            0u);
  ASSERT_EQ(call("terminal_open", {{"id", "ipc"}, {"cwd", base.string()}, {"cols", 80}, {"rows", 24}}),
            "null");
  // A terminal echoes what is typed, but the typed line contains "<%s>" and not "<done>". Finding
  // "<done>" therefore proves that the shell ran the command.
  ASSERT_EQ(call("terminal_write", {{"id", "ipc"}, {"data", "printf '<%s>' done; exit\n"}}), "null");
  EXPECT_TRUE(quilm::testing::wait_until([&] {
    // Reads with a short timeout because no call is pending here. The text may already have come
    // in during the write above, so the result is checked whether or not a message was read.
    auto m = client->read_message(std::chrono::milliseconds(50));
    if (m && *m && (**m).contains("event")) on_event((**m)["event"], (**m).value("payload", Json()));
    return output.find("<done>") != std::string::npos;
  }));
  // The shell's exit is noticed some time after its last output, so the write is repeated until
  // the session is no longer known.
  EXPECT_TRUE(quilm::testing::wait_until([&] {
    return call("terminal_write", {{"id", "ipc"}, {"data", "x"}}) == "Terminal session not found";
  }));
  // Closing a session that has already ended is not an error.
  EXPECT_EQ(call("terminal_close", {{"id", "ipc"}}), "null");
  const Json info = Json::parse(call("terminal_host_info", Json::object()));
  EXPECT_EQ(info.value("platform", ""), "linux");
  EXPECT_FALSE(info.value("shellPath", "").empty());
  // Waits until no reader is left, because a reader's output would go through the callback to the
  // host that is destroyed next.
  EXPECT_TRUE(quilm::testing::wait_until([&] { return table->readers.load() == 0; }));
}

}  // namespace
}  // namespace quilm::app::dispatch

// Every reader of files that an agent, a tool or the user placed, given a FIFO, a device, a socket
// or a folder where the file should be: it ends as it does for an unreadable file, the regular
// files beside it are handled as before, and nothing keeps the special file open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "../history/history_fixture.h"
#include "agents/cc_switch.h"
#include "core/fs.h"
#include "engine/stream/rollout.h"
#include "git/worktree.h"
#include "history/discovery.h"
#include "history/extract/messages.h"
#include "history/fork/claude_source.h"
#include "history/scanner.h"
#include "mcp/records.h"
#include "settings/config.h"
#include "skills_hub/folders.h"
#include "skills_hub/hub.h"
#include "usage/db.h"
#include "usage/scanner.h"

namespace quilm {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

enum class Special { fifo, device, socket, folder };
// The test loop runs each reader once per entry here, so a kind added to the enum is tested only
// when it is listed here and has a case in both name_of and place.
constexpr Special kSpecials[] = {Special::fifo, Special::device, Special::socket, Special::folder};

const char* name_of(Special s) {
  switch (s) {
    case Special::fifo:
      return "FIFO";
    case Special::device:
      return "/dev/zero linked in";
    case Special::socket:
      return "socket";
    case Special::folder:
      return "folder";
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return "";
}

// Prepares one private home for the whole reader table. The table's lambdas are not members of
// this class, so the base's home_path and write are made public here, along with the helpers they
// call.
class PlacedFiles : public history::testing::HistoryTest {
 public:
  using HistoryTest::home_path;
  using HistoryTest::write;

 protected:
  // The base comes first because home_path and sql are used below. The discovery caches are
  // reached through free functions, not through this fixture, so they are emptied here lest
  // entries from an earlier test answer for this one's files.
  void SetUp() override {
    HistoryTest::SetUp();
    history::discovery::clear_header_cache();
    history::discovery::clear_file_caches();
    ws = (home_path() / "proj").string();
    stdfs::create_directories(ws);
    // Both transcript helpers tie their sessions to this workspace: claude_file derives its folder
    // name from ws, and codex_rollout writes ws as the session's cwd.
    sql("INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'proj')", ws);
  }
  void TearDown() override {
    sockets.clear();
    HistoryTest::TearDown();
  }

  // Puts the special file at `p`, replacing whatever a previous case left there.
  void place(Special s, const stdfs::path& p) {
    // Removing a symlink removes the link and not its target, so clearing the device case leaves
    // /dev/zero alone. A path that does not exist is no error.
    stdfs::remove_all(p);
    stdfs::create_directories(p.parent_path());
    switch (s) {
      case Special::fifo:
        // A failed ASSERT returns from place only; the caller's loop goes on, with the failure
        // recorded under its trace.
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        break;
      case Special::device:
        // A link gives the path a device without the privileges that making a device node needs.
        // Reading /dev/zero never reaches an end, so a reader that reads until end of file would
        // not finish.
        stdfs::create_symlink("/dev/zero", p);
        break;
      case Special::folder:
        stdfs::create_directory(p);
        break;
      case Special::socket: {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The comparison is strict to leave room for the terminating zero. With the 108 bytes that
        // sun_path has on Linux, a path of 107 characters fits and one of 108 fails here instead
        // of being cut short by snprintf.
        ASSERT_LT(p.native().size(), sizeof addr.sun_path) << p;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
        // The bind is what creates the socket file at the path. Closing the descriptor later does
        // not remove that file, so the loop deletes it itself.
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
        ::listen(fd.get(), 1);
        // Kept open so that the socket is still listening while the reader runs; the loop closes
        // it after each case.
        sockets.push_back(std::move(fd));
        break;
      }
    }
  }

 public:
  stdfs::path claude_file(std::string_view id) const {
    return home_path() / ".claude" / "projects" / history::discovery::claude_folder_name(ws) /
           (std::string(id) + ".jsonl");
  }
  // Gives one user line and one assistant line. The doubled braces are fmt escapes for single
  // ones. Both arguments go in as they are, so they must not hold quotes, backslashes or line
  // breaks. The sessionId is the same in every file; scan_lists looks a session up by the name of
  // its file, such as "a" for a.jsonl.
  static std::string claude_turn(std::string_view user, std::string_view reply) {
    return fmt::format(
        "{{\"type\":\"user\",\"sessionId\":\"s\",\"timestamp\":\"2024-01-02T03:04:05Z\",\"message\":{{"
        "\"role\":"
        "\"user\",\"content\":\"{}\"}}}}\n"
        "{{\"type\":\"assistant\",\"timestamp\":\"2024-01-02T03:05:05Z\",\"message\":{{\"role\":"
        "\"assistant\","
        "\"model\":\"claude-x\",\"id\":\"m1\",\"usage\":{{\"input_tokens\":3,\"output_tokens\":4}},"
        "\"content\":[{{\"type\":\"text\",\"text\":\"{}\"}}]}}}}\n",
        user, reply);
  }
  stdfs::path codex_dir() const { return home_path() / ".codex" / "sessions" / "2025" / "01" / "02"; }
  // The id must match the one that ends the file name: "c1" goes with
  // rollout-2025-01-02T00-00-00-c1.jsonl, and the tests look the session up by it.
  std::string codex_rollout(std::string_view id) const {
    return fmt::format(
        "{{\"type\":\"session_meta\",\"timestamp\":\"2025-01-02T00:00:00Z\",\"payload\":{{\"id\":\"{}\","
        "\"cwd\":\"{}\",\"source\":\"cli\"}}}}\n"
        "{{\"type\":\"response_item\",\"timestamp\":\"2025-01-02T00:00:01Z\",\"payload\":{{\"type\":"
        "\"message\",\"role\":\"user\",\"content\":[{{\"type\":\"input_text\",\"text\":\"codex "
        "question\"}}]}}}}\n",
        id, ws);
  }
  ::testing::AssertionResult scan_lists(std::string_view engine, std::string_view id) {
    {
      // Held for the scan alone: the block ends before the rows are counted.
      std::lock_guard lock(history::scanner::SCAN_LOCK);
      if (auto r = history::scanner::scan_sessions(*db, &services); !r)
        return ::testing::AssertionFailure() << "scan failed: " << r.error();
    }
    // Exactly one row is wanted: 0 means the special file cost the regular session its place, 2
    // that the session was listed twice.
    const auto n = scalar("SELECT COUNT(*) FROM sessions WHERE engine=?1 AND session_id=?2", engine, id);
    if (n != 1) return ::testing::AssertionFailure() << engine << " session " << id << " is not listed";
    return ::testing::AssertionSuccess();
  }

  std::string ws;
  std::vector<UniqueFd> sockets;
};

// One row of the table. setup only names the special path and leaves its creation to place; it
// runs again for each kind, so it must bear finding its own files from the round before. check
// runs on a thread of its own.
struct Reader {
  const char* name;
  // Where the special file goes, and the regular files the reader meets beside it.
  std::function<stdfs::path(PlacedFiles&)> setup;
  // What the reader does, as the owner of the step sees it: success when it handled the regular
  // files and treated the special one as unreadable.
  std::function<::testing::AssertionResult(PlacedFiles&, const stdfs::path& special)> check;
};

::testing::AssertionResult failed_with(bool failed, std::string_view what) {
  // True is the good outcome. Callers pass the condition they want to hold, mostly that a read
  // gave an error, but also that the regular rollout was found or an event was counted.
  if (failed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what;
}

// All rows share one home, as the fixture is set up once for the whole test: 14 readers times 4
// kinds make 56 cases. Regular files written by one row are still there for the rows after it.
const Reader kReaders[] = {
    {"Claude sessions in a scan",
     [](PlacedFiles& t) {
       t.write(t.claude_file("a"), PlacedFiles::claude_turn("the regular session", "ok"));
       return t.claude_file("special");
     },
     [](PlacedFiles& t, const stdfs::path&) { return t.scan_lists("claude", "a"); }},
    {"Codex sessions in a scan",
     [](PlacedFiles& t) {
       t.write(t.codex_dir() / "rollout-2025-01-02T00-00-00-c1.jsonl", t.codex_rollout("c1"));
       // Named like a real rollout, so that its name alone gives the scan no reason to pass it
       // over.
       return t.codex_dir() / "rollout-2025-01-02T00-00-01-c2.jsonl";
     },
     [](PlacedFiles& t, const stdfs::path&) { return t.scan_lists("codex", "c1"); }},
    {"the Codex session index in a scan",
     [](PlacedFiles& t) {
       t.write(t.codex_dir() / "rollout-2025-01-02T00-00-00-c1.jsonl", t.codex_rollout("c1"));
       return t.home_path() / ".codex" / "session_index.jsonl";
     },
     [](PlacedFiles& t, const stdfs::path&) { return t.scan_lists("codex", "c1"); }},
    {"the OpenCode database in a scan",
     [](PlacedFiles& t) {
       t.write(t.claude_file("a"), PlacedFiles::claude_turn("the regular session", "ok"));
       // The Claude session is the one checked: a database that cannot be opened for one engine
       // must not stop the scan for another.
       return t.home_path() / ".local" / "share" / "opencode" / "opencode.db";
     },
     [](PlacedFiles& t, const stdfs::path&) { return t.scan_lists("claude", "a"); }},
    {"a transcript's messages", [](PlacedFiles& t) { return t.claude_file("special"); },
     [](PlacedFiles&, const stdfs::path& p) {
       return failed_with(!history::extract::read_session_messages("claude", p.string(), {}),
                          "read as a transcript");
     }},
    {"a transcript's messages in pieces", [](PlacedFiles& t) { return t.claude_file("special"); },
     [](PlacedFiles&, const stdfs::path& p) {
       // The same file through the reader's threaded option, which must refuse it as the plain
       // call does.
       return failed_with(!history::extract::read_session_messages("claude", p.string(), {}, {.threads = 4}),
                          "read as a transcript");
     }},
    {"a fork's source", [](PlacedFiles& t) { return t.claude_file("special"); },
     [](PlacedFiles&, const stdfs::path& p) {
       return failed_with(!history::fork::ClaudeSource::read(p, {}, ""), "read as a fork source");
     }},
    {"the Codex rollout of a run",
     [](PlacedFiles& t) {
       t.write(t.codex_dir() / "rollout-2025-01-02T00-00-00-c1.jsonl", t.codex_rollout("c1"));
       return t.codex_dir() / "rollout-2025-01-02T00-00-01-c2.jsonl";
     },
     [](PlacedFiles& t, const stdfs::path&) {
       const auto home = t.home_path() / ".codex";
       // Both halves matter: the special rollout asked for by its id gives nothing, and the
       // regular one in the same folder still opens.
       if (engine::reader::open_codex_rollout(home, "c2"))
         return ::testing::AssertionFailure() << "the special rollout was opened";
       return failed_with(engine::reader::open_codex_rollout(home, "c1").has_value(),
                          "the regular rollout is lost");
     }},
    {"usage transcripts",
     [](PlacedFiles& t) {
       t.write(t.claude_file("a"), PlacedFiles::claude_turn("counted", "ok"));
       return t.claude_file("special");
     },
     [](PlacedFiles& t, const stdfs::path&) {
       // A database of its own each time, so that the regular transcript is new to it.
       static int round = 0;
       auto db = usage_stats::UsageDb::open(t.home_path() / fmt::format("usage-{}.db", ++round));
       if (!db) return ::testing::AssertionFailure() << db.error();
       auto r = usage_stats::scan_all(*db, usage_stats::sources(), true, nullptr);
       if (!r) return ::testing::AssertionFailure() << "usage scan failed: " << r.error();
       return failed_with(r->eventsAdded >= 1, "the regular transcript was not counted");
     }},
    {"an agent's MCP config file", [](PlacedFiles& t) { return t.home_path() / ".claude.json"; },
     [](PlacedFiles&, const stdfs::path& p) {
       return failed_with(!mcp::config::read_text_file(p), "read as a config file");
     }},
    {"a provider switcher import", [](PlacedFiles& t) { return t.home_path() / "switcher" / "cc-switch.db"; },
     [](PlacedFiles&, const stdfs::path& p) {
       config::ConfigStore store;
       return failed_with(!cc_switch::import_cc_switch_from_path(store, p.string(), "all"), "imported");
     }},
    {"a skills folder",
     [](PlacedFiles& t) {
       t.write(t.home_path() / ".claude" / "skills" / "one" / "SKILL.md", "# one\n");
       return t.home_path() / ".claude" / "skills" / "one" / "notes.md";
     },
     [](PlacedFiles& t, const stdfs::path& p) {
       // The special entry adds nothing: the signature is that of the folder without it.
       const auto folder = t.home_path() / ".claude" / "skills" / "one";
       const std::string with = skills_hub::fsutil::tree_signature(folder);
       const auto aside = t.home_path() / "aside";
       // The new place is outside the signed folder, and a rename moves the entry without opening
       // it.
       stdfs::rename(p, aside);
       const std::string without = skills_hub::fsutil::tree_signature(folder);
       // Moved back because the caller still probes and removes the file at its first path. Left
       // aside, a FIFO would make the probe pass for want of a file.
       stdfs::rename(aside, p);
       if (with != without) return ::testing::AssertionFailure() << "the special entry was signed";
       return ::testing::AssertionSuccess();
     }},
    {"a skill file read whole",
     [](PlacedFiles& t) { return t.home_path() / ".claude" / "skills" / "two" / "SKILL.md"; },
     [](PlacedFiles&, const stdfs::path& p) {
       return failed_with(!skills_hub::read_capped(p, 1 << 16), "read as a skill file");
     }},
    {"a worktree's .git file",
     [](PlacedFiles& t) {
       stdfs::create_directories(t.home_path() / "wt");
       return t.home_path() / "wt" / ".git";
     },
     [](PlacedFiles& t, const stdfs::path&) {
       // The reader is given the worktree folder and finds .git itself. The folder case is also
       // what an ordinary checkout looks like, where .git is a directory and holds no link.
       return failed_with(!git_worktree::read_gitdir_link((t.home_path() / "wt").string()),
                          "read as a gitdir link");
     }},
};

TEST_F(PlacedFiles, EveryReaderTreatsASpecialFileAsUnreadableAndNeverWaitsOnIt) {
  for (const Reader& r : kReaders) {
    for (Special s : kSpecials) {
      SCOPED_TRACE(std::string(r.name) + ", " + name_of(s));
      const stdfs::path special = r.setup(*this);
      // Comes after setup, which writes the regular files, and before the reader's thread starts,
      // so the reader meets a finished layout.
      place(s, special);
      // Bounded, so that a reader that blocks fails here instead of holding the suite: a FIFO's
      // reader is then let go by opening the writing end.
      auto done = std::async(std::launch::async, [&] { return r.check(*this, special); });
      if (done.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the reader waits on the special file";
        // The temporary descriptor closes at once. Opening it wakes a reader stuck in open, and
        // closing it gives that reader end of file, so that done.get() below can return.
        if (s == Special::fifo) UniqueFd(::open(special.c_str(), O_WRONLY | O_CLOEXEC));
      }
      // Also rethrows here whatever exception the check threw on its thread.
      EXPECT_TRUE(done.get());
      if (s == Special::fifo) {
        // Nobody holds the reading end any more.
        UniqueFd writer(::open(special.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        // A non-blocking open for writing fails when no process has the FIFO open for reading, so
        // an empty descriptor is the proof that the reader closed it.
        EXPECT_FALSE(writer) << "the FIFO is still open for reading";
      }
      // Several rows use the same special path and the scans walk whole folders, so nothing
      // special may stay behind for the next case.
      stdfs::remove_all(special);
      sockets.clear();
    }
  }
}

}  // namespace
}  // namespace quilm

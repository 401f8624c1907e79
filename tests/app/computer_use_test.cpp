/*
 * Checks how server entries are put into a workspace's .omp/mcp.json, counted per run and taken
 * out again, and how the driver program is found and started. The injection tests work on a record
 * file in a temporary home and on real workspace files. Injecting returns handles, the record file
 * holds one count per path and server, and releasing the handles lowers that count until the entry
 * goes. The start-up sweep does the same for runs that never released. The later tests run a small
 * shell script as the driver, start the real program without one, and follow the Escape shortcut
 * while computer use is active.
 */
#include "app/computer_use/computer_use.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/pets_test_host.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/record.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quilm::computer_use {
namespace {
namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// A missing file reads as a marker text, so a comparison fails with something readable instead of
// dereferencing an empty result.
std::string read(const stdfs::path& p) {
  auto t = fs::read_file(p);
  return t ? *t : std::string("<missing>");
}

// Text that does not parse gives a null value. That covers a missing file too, since the marker
// text from read() is not JSON.
Json read_json(const stdfs::path& p) {
  auto v = json::parse(read(p));
  return v ? *v : Json();
}

// Gives the permission bits without the file type, so 0100600 from stat becomes 0600. A file that
// cannot be examined gives 0, which none of the expected modes equals.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// This spec carries environment values, one of them a token. That is what makes injection tighten
// the file mode; memory_spec() has no environment and serves as the counterpart.
ServerSpec cu_spec() {
  return {"quilm-computer",
          "/opt/q/quilm-computer-use",
          {},
          {{"QUILM_CU_CONTROL", "http://127.0.0.1:4242"},
           {"QUILM_CU_TOKEN", "00000000-0000-4000-8000-000000000000"}}};
}
ServerSpec memory_spec() {
  return {"quilm-memory", "/opt/q/quilm-next", {"--memory-mcp", "--bot-id", "b1"}, {}};
}

// Each test gets fresh directories. The record file lies in home, outside the workspaces, so a
// test can demand that .omp vanishes from a workspace while the records stay readable.
class InjectionTest : public ::testing::Test {
 protected:
  stdfs::path records() const { return home.path() / "computer-use-injections.json"; }
  stdfs::path mcp(const stdfs::path& ws) const { return ws / ".omp" / "mcp.json"; }
  // Loads the records from disk on every call, so the assertions see what was really saved and not
  // a state kept in memory.
  std::vector<InjectionRecord> books() const { return load_injections_at(records()); }

  TempDir home;
  TempDir ws;
  TempDir ws2;
};

// Follows one entry through its whole life: the count goes 1, 2, 1 and then the record disappears.
// The workspace file is written at the first injection and removed at the last release, with no
// change in between.
TEST_F(InjectionTest, TwoRunsShareOneEntry) {
  auto first = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
  ASSERT_TRUE(first) << first.error();
  const std::string path = mcp(ws.path()).string();
  EXPECT_EQ(*first, (std::vector<InjectionHandle>{{path, "quilm-computer", true}}));
  EXPECT_EQ(books(), (std::vector<InjectionRecord>{{path, true, 1, "quilm-computer"}}));
  const std::string created = read(mcp(ws.path()));
  // Compared as text, so the key order, the two-space indentation and the absence of a final
  // newline are all fixed here, not just the values.
  EXPECT_EQ(created, R"({
  "$schema": "https://raw.githubusercontent.com/can1357/oh-my-pi/main/packages/coding-agent/src/config/mcp-schema.json",
  "mcpServers": {
    "quilm-computer": {
      "type": "stdio",
      "command": "/opt/q/quilm-computer-use",
      "args": [],
      "env": {
        "QUILM_CU_CONTROL": "http://127.0.0.1:4242",
        "QUILM_CU_TOKEN": "00000000-0000-4000-8000-000000000000"
      }
    }
  }
})");
  // It carries the bearer token: private to the user.
  EXPECT_EQ(mode_of(mcp(ws.path())), 0600u);

  // The entry is already in the file, but the records name it, so it is counted once more. Without
  // a record the same entry would pass for the user's own and yield no handle.
  auto second = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(books()[0].count, 2u);
  EXPECT_EQ(read(mcp(ws.path())), created) << "the second run leaves the file alone";

  // One of two runs ends: the count drops from 2 to 1 and the file must stay as it is, because the
  // other run still uses the entry.
  release_injections_at(records(), *first);
  EXPECT_EQ(books()[0].count, 1u);
  EXPECT_EQ(read(mcp(ws.path())), created);

  // The last release takes the count to 0. The record goes, and because created_file is true the
  // workspace file is deleted instead of being written back without the entry.
  release_injections_at(records(), *second);
  EXPECT_TRUE(books().empty());
  EXPECT_EQ(read(records()), "[]");
  EXPECT_FALSE(stdfs::exists(mcp(ws.path())));
  EXPECT_FALSE(stdfs::exists(ws.path() / ".omp")) << "the empty folder goes with the file";
}

// Joining a file the user already has must add one entry and nothing else, and releasing must take
// out just that entry.
TEST_F(InjectionTest, ExistingFileKeepsItsOtherServersKeysAndMode) {
  stdfs::create_directories(ws.path() / ".omp");
  const std::string original = R"({"mcpServers": {"mine": {"command": "x"}}, "disabledServers": ["y"]})";
  ASSERT_TRUE(fs::write_file_atomic(mcp(ws.path()), original, fs::WriteOptions{.mode = 0640}));
  ::chmod(mcp(ws.path()).c_str(), 0640);

  auto h = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ(h->size(), 1u);
  // False because the file was there before. This flag decides at release whether an emptied file
  // may be deleted.
  EXPECT_FALSE((*h)[0].created_file);
  auto doc = read_json(mcp(ws.path()));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // The order is part of the check: sorted keys would put disabledServers before mcpServers, so a
  // rewrite that sorts the user's file fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"mcpServers", "disabledServers"}));
  std::vector<std::string> servers;
  for (auto& [k, v] : doc["mcpServers"].items()) servers.push_back(k);
  EXPECT_EQ(servers, (std::vector<std::string>{"mine", "quilm-computer"}));
  EXPECT_EQ(mode_of(mcp(ws.path())), 0600u) << "the token must not be readable by the group";

  release_injections_at(records(), *h);
  ASSERT_TRUE(stdfs::exists(mcp(ws.path())));
  // Compared as parsed values, since the rewritten file need not keep the one-line layout of the
  // original.
  EXPECT_EQ(read_json(mcp(ws.path())), *json::parse(original));
  // The tightened mode outlives the release: the file does not go back to 0640 once the token is
  // gone.
  EXPECT_EQ(mode_of(mcp(ws.path())), 0600u);
}

// The rule behind the table: an entry with environment values keeps only the owner's bits, that is
// before & 0700. So 0644 becomes 0600, 0444 becomes 0400 and 0750 becomes 0700; nothing is added
// for the owner. An entry without environment leaves the mode as it was.
TEST_F(InjectionTest, AFileKeepsItsModeUnlessItReceivesTheToken) {
  struct Case {
    const char* name;
    mode_t before;
    ServerSpec spec;
    mode_t after;
  } cases[] = {
      {"entry without environment", 0644, memory_spec(), 0644},
      {"token into a shared file", 0644, cu_spec(), 0600},
      {"token into a read-only file", 0444, cu_spec(), 0400},
      {"token into a private file", 0600, cu_spec(), 0600},
      {"token into an owner-executable file", 0750, cu_spec(), 0700},
  };
  for (const auto& c : cases) {
    // A new workspace per case, so that no case inherits the file or mode of the one before. The
    // record file is shared, which is why each round ends with a release.
    TempDir w;
    stdfs::create_directories(w.path() / ".omp");
    ASSERT_TRUE(
        fs::write_file_atomic(mcp(w.path()), R"({"mcpServers": {}})", fs::WriteOptions{.mode = c.before}));
    ::chmod(mcp(w.path()).c_str(), c.before);
    auto h = inject_workspace_config_at(records(), w.path(), {c.spec});
    ASSERT_TRUE(h) << c.name << ": " << h.error();
    EXPECT_EQ(mode_of(mcp(w.path())), c.after) << c.name;
    release_injections_at(records(), *h);
  }
}

// An entry of the same name that no record mentions belongs to the user. Injection then succeeds
// with an empty list of handles, so a later release has nothing to take out.
TEST_F(InjectionTest, UsersOwnEntryOfTheSameNameIsLeftAlone) {
  stdfs::create_directories(ws.path() / ".omp");
  const std::string original = R"({"mcpServers": {"quilm-computer": {"command": "/my/own"}}})";
  ASSERT_TRUE(fs::write_file_atomic(mcp(ws.path()), original));
  auto h = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(h->empty());
  EXPECT_EQ(read(mcp(ws.path())), original);
  EXPECT_FALSE(stdfs::exists(records())) << "nothing to count: the record file is not written";

  // With a second server in the same call, only that one is injected and counted.
  auto both = inject_workspace_config_at(records(), ws.path(), {cu_spec(), memory_spec()});
  ASSERT_TRUE(both) << both.error();
  // Callers cannot assume one handle per requested server: two were asked for and one came back.
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].server, "quilm-memory");
  EXPECT_EQ(read_json(mcp(ws.path()))["mcpServers"]["quilm-computer"]["command"], "/my/own");
  // An empty environment leaves the env key out altogether instead of writing an empty object.
  EXPECT_EQ(read_json(mcp(ws.path()))["mcpServers"]["quilm-memory"],
            *json::parse(
                R"({"type":"stdio","command":"/opt/q/quilm-next","args":["--memory-mcp","--bot-id","b1"]})"));
}

// Two entries share one created file, so the file may only go with the last of them, whichever
// order the handles come back in.
TEST_F(InjectionTest, ReleaseOrderOfTwoServersInACreatedFile) {
  auto h = inject_workspace_config_at(records(), ws.path(), {cu_spec(), memory_spec()});
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_TRUE((*h)[0].created_file);
  EXPECT_TRUE((*h)[1].created_file) << "a later entry of a created file counts as created too";
  // The memory entry goes first: the file stays for the computer-use entry.
  release_injections_at(records(), {(*h)[1]});
  ASSERT_TRUE(stdfs::exists(mcp(ws.path())));
  EXPECT_FALSE(read_json(mcp(ws.path()))["mcpServers"].contains("quilm-memory"));
  EXPECT_EQ(books().size(), 1u);
  // The last record of this path is released here, so now the file itself goes.
  release_injections_at(records(), {(*h)[0]});
  EXPECT_FALSE(stdfs::exists(mcp(ws.path())));
  // Giving a handle back twice does no harm.
  release_injections_at(records(), {(*h)[0]});
  // The repeated release finds no record for its path and server and changes nothing, so the count
  // cannot fall below zero.
  EXPECT_TRUE(books().empty());
}

// After the release mcpServers is empty, just as in a file created by injection. Only the created
// flag tells the two apart: it is false here, so the file is written back.
TEST_F(InjectionTest, EmptiedFileThatWeDidNotCreateIsWrittenBack) {
  stdfs::create_directories(ws.path() / ".omp");
  ASSERT_TRUE(fs::write_file_atomic(mcp(ws.path()), R"({"$schema": "s", "mcpServers": {}})"));
  auto h = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
  ASSERT_TRUE(h) << h.error();
  release_injections_at(records(), *h);
  ASSERT_TRUE(stdfs::exists(mcp(ws.path())));
  // The user's $schema value survives, but the layout does not: the one-line file comes back
  // indented by two spaces.
  EXPECT_EQ(read(mcp(ws.path())), "{\n  \"$schema\": \"s\",\n  \"mcpServers\": {}\n}");
}

// A file that does not parse, or whose mcpServers is absent or not an object, makes injection fail
// before anything is written, to the workspace file or to the records.
TEST_F(InjectionTest, UnusableWorkspaceFilesAreNeverWritten) {
  stdfs::create_directories(ws.path() / ".omp");
  const std::string p = mcp(ws.path()).string();
  // Each pair is a file body and the start of the expected error. Only the start is compared,
  // because the parser's own message follows "parse <path>: ".
  const std::pair<std::string, std::string> cases[] = {
      {"{", "parse " + p + ": "},
      {R"({"mcpServers": []})", p + ": mcpServers is not an object"},
      {R"({"other": 1})", p + ": mcpServers is not an object"},
      {R"([1])", p + ": mcpServers is not an object"},
  };
  for (const auto& [body, error] : cases) {
    ASSERT_TRUE(fs::write_file_atomic(mcp(ws.path()), body));
    auto h = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
    ASSERT_FALSE(h) << body;
    EXPECT_TRUE(h.error().starts_with(error)) << h.error();
    EXPECT_EQ(read(mcp(ws.path())), body);
    // No record may be left after a failure, or a later release or sweep would go after an entry
    // that was never put in.
    EXPECT_FALSE(stdfs::exists(records()));
  }
  // The file still holds [1] from the last case, yet asking for no servers succeeds. An empty
  // request does not depend on the state of the file.
  EXPECT_TRUE(inject_workspace_config_at(records(), ws.path(), {})->empty());
}

// Reading the records is lenient by element: a missing server becomes quilm-computer, a missing
// count becomes 1, and elements without a path are dropped. A text that is not a list at all gives
// no records.
TEST_F(InjectionTest, RecordFileReading) {
  const std::string a = (ws.path() / "a.json").string(), b = (ws.path() / "b.json").string();
  struct Case {
    const char* name;
    std::string text;
    std::vector<InjectionRecord> want;
  };
  // In the second case five elements go in and three come out: the number 7 and the object without
  // a path are dropped, and the record without a count stays with count 1. The doubled braces are
  // how fmt writes a single brace.
  const Case cases[] = {
      {"missing server",
       fmt::format(R"([{{"path":"{}","createdFile":true,"count":2}}])", a),
       {{a, true, 2, "quilm-computer"}}},
      // One damaged record costs only itself; one that still names its file is kept safely.
      {"damaged record among good ones",
       fmt::format(R"([{{"path":"{}","createdFile":true,"count":1}}, {{"path":"{}","createdFile":true}}, 7,
                       {{"count":1}}, {{"path":"{}","createdFile":false,"count":3,"server":"m"}}])",
                   a, b, b),
       {{a, true, 1, "quilm-computer"}, {b, false, 1, "quilm-computer"}, {b, false, 3, "m"}}},
      {"not a list", R"({"path":"x"})", {}},
      {"not JSON", "[{", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file_atomic(records(), c.text));
    EXPECT_EQ(books(), c.want) << c.name;
  }
  // A record file that does not exist reads like an empty list, which is the normal state before
  // the first injection.
  stdfs::remove(records());
  EXPECT_TRUE(books().empty());

  // Fixes the saved form, so the key names and their order here must match what the reading side
  // expects.
  save_injections_at(records(), {{a, true, 1, "quilm-computer"}});
  EXPECT_EQ(read(records()), fmt::format(R"([
  {{
    "path": "{}",
    "createdFile": true,
    "count": 1,
    "server": "quilm-computer"
  }}
])",
                                         a));
}

// If one damaged record made the whole list unreadable, the entry in the first workspace would
// look like the user's own, and the second run would get no handle for it.
TEST_F(InjectionTest, DamagedRecordDoesNotEraseTheOtherRunsBooks) {
  auto mine = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
  ASSERT_TRUE(mine) << mine.error();
  // Another record of the file is damaged (its count is gone).
  auto text = read(records());
  Json arr = *json::parse(text);
  // Stands for a damaged record: path and createdFile are present, count and server are missing,
  // so it loads with count 1 and the default server.
  arr.push_back(Json{{"path", mcp(ws2.path()).string()}, {"createdFile", true}});
  ASSERT_TRUE(fs::write_file_atomic(records(), json::dump_pretty(arr)));
  // A second run in the first workspace still finds its entry counted, and the books keep the
  // damaged record so that the start-up sweep can still take its entry out.
  auto again = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
  ASSERT_TRUE(again) << again.error();
  auto b = books();
  // The second injection saved the whole list again, so the size of 2 shows that the damaged
  // record survived a load and a save.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].count, 2u);
  EXPECT_EQ(b[1].path, mcp(ws2.path()).string());
}

// A record file that cannot be read at all names entries nobody can release any more: it is kept
// beside, byte for byte, so the next save of the books (here a new run's) does not overwrite it.
TEST_F(InjectionTest, AnUnreadableRecordFileIsKeptAsideNotOverwritten) {
  // Two kinds of unreadable content: a list cut off in the middle, and valid JSON that is not a
  // list.
  for (const std::string& garbage :
       {std::string("[{\"path\": \"/w/.omp/mcp.json\", "), std::string(R"({"path":"x"})")}) {
    SCOPED_TRACE(garbage);
    // Clears both directories for each round. Otherwise the second round would find two files kept
    // aside, and the entry left in the workspace would have no record and count as the user's own.
    for (const auto& dir : {home.path(), ws.path()})
      for (const auto& e : stdfs::directory_iterator(dir)) stdfs::remove_all(e.path());
    ASSERT_TRUE(fs::write_file_atomic(records(), garbage));
    auto run = inject_workspace_config_at(records(), ws.path(), {cu_spec()});
    ASSERT_TRUE(run) << run.error();
    // Searched by prefix, because the rest of the kept file's name is not fixed by this test.
    std::vector<stdfs::path> kept;
    for (const auto& e : stdfs::directory_iterator(home.path()))
      if (e.path().filename().string().starts_with("computer-use-injections.json.unreadable-"))
        kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << "the unreadable file was not kept aside";
    EXPECT_EQ(read(kept[0]), garbage);
    ASSERT_EQ(books().size(), 1u) << "the new run's books start afresh";
    EXPECT_EQ(books()[0].path, mcp(ws.path()).string());
  }
}

// Sets up what a dead process leaves: two entries in a file it created and one entry, counted
// twice, in a file of the user.
TEST_F(InjectionTest, StartUpSweepsWhatACrashLeftBehind) {
  // Runs of an earlier process: one created the file of ws, the other joined the user's file in ws2.
  ASSERT_TRUE(inject_workspace_config_at(records(), ws.path(), {cu_spec(), memory_spec()}));
  stdfs::create_directories(ws2.path() / ".omp");
  ASSERT_TRUE(fs::write_file_atomic(mcp(ws2.path()), R"({"mcpServers": {"mine": {}}})"));
  ASSERT_TRUE(inject_workspace_config_at(records(), ws2.path(), {cu_spec()}));
  ASSERT_TRUE(inject_workspace_config_at(records(), ws2.path(), {cu_spec()}));
  // Three records, not four: the two runs in ws2 share one record with count 2.
  ASSERT_EQ(books().size(), 3u);
  // ... and the process died without giving anything back.
  cleanup_stale_injections_at(records());
  // The sweep ignores the counts. Every recorded run is over, so even the entry counted twice in
  // ws2 goes in one pass, while the created flag still decides between deleting a file and writing
  // it back.
  EXPECT_FALSE(stdfs::exists(mcp(ws.path())));
  EXPECT_FALSE(stdfs::exists(ws.path() / ".omp"));
  EXPECT_EQ(read_json(mcp(ws2.path())), *json::parse(R"({"mcpServers": {"mine": {}}})"));
  EXPECT_EQ(read(records()), "[]");
  // A sweep with nothing to do only writes the empty list.
  cleanup_stale_injections_at(records());
  EXPECT_EQ(read(records()), "[]");
}

// server_json() has no type key, unlike the entry in a workspace file, which gets "type": "stdio"
// in front.
TEST(ComputerUseEntry, ServerJsonAndSpec) {
  EXPECT_EQ(
      json::dump(server_json(cu_spec())),
      R"({"command":"/opt/q/quilm-computer-use","args":[],"env":{"QUILM_CU_CONTROL":"http://127.0.0.1:4242","QUILM_CU_TOKEN":"00000000-0000-4000-8000-000000000000"}})");
  EXPECT_EQ(json::dump(server_json(memory_spec())),
            R"({"command":"/opt/q/quilm-next","args":["--memory-mcp","--bot-id","b1"]})");

  // The fragment for launchers goes to a private file.
  TempDir dir;
  ASSERT_TRUE(write_mcp_config_file(dir / "mcp.json", {cu_spec(), memory_spec()}));
  EXPECT_EQ(mode_of(dir / "mcp.json"), 0600u);
  EXPECT_EQ(
      read_json(dir / "mcp.json"),
      (Json{{"mcpServers",
             {{"quilm-computer", server_json(cu_spec())}, {"quilm-memory", server_json(memory_spec())}}}}));

  // The test binary has no driver beside it.
  auto spec = server_spec();
  // The driver is looked for beside the running program, so this fails as long as no driver is
  // placed next to the test binary.
  ASSERT_FALSE(spec);
  EXPECT_TRUE(spec.error().starts_with("computer use driver not found at ")) << spec.error();
  EXPECT_TRUE(spec.error().ends_with("/quilm-computer-use — reinstall Velamor to restore it"))
      << spec.error();
  EXPECT_EQ(server_name(), "quilm-computer");
}

// Covers the three outcomes of a passthrough: the driver runs and its exit code comes back
// unchanged, it cannot be started, or it is not found. The last two give 1 and a line on standard
// error.
TEST(ComputerUseDriver, PassthroughRunsTheDriverAndHandsOnItsCode) {
  TempDir dir;
  auto missing = resolve_driver_path_in(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "computer use driver not found at " +
                                 (dir.path() / "quilm-computer-use").string() +
                                 " — reinstall Velamor to restore it");

  const auto driver = dir.path() / "quilm-computer-use";
  // The script proves three links at once: it reads a line from its input, repeats it on standard
  // error and ends with 7, a code that cannot be confused with the 1 of a failed start.
  ASSERT_TRUE(fs::write_file_atomic(driver, "#!/bin/sh\nread line\necho \"got $line\" >&2\nexit 7\n",
                                    fs::WriteOptions{.mode = 0755}));
  EXPECT_EQ(*resolve_driver_path_in(dir.path()), driver);
  // Standard input is ours: give the driver a line through it.
  int saved = ::dup(0);
  // The line is written before anyone reads; six bytes fit into the pipe's buffer, so this does
  // not block. The write end is closed so that the driver sees the end of its input, and the old
  // descriptor 0 is put back afterwards.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "hello\n", 6), 6);
  ::close(p[1]);
  ::dup2(p[0], 0);
  ::close(p[0]);
  ::testing::internal::CaptureStderr();
  int code = run_driver_passthrough_at(driver);
  auto err = ::testing::internal::GetCapturedStderr();
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(err, "got hello\n");

  // A driver that cannot be started.
  ::chmod(driver.c_str(), 0644);
  ::testing::internal::CaptureStderr();
  // The file is still found but has lost its execute bits, so the failure comes from starting it.
  // Only the start of the message is compared, as the reason after it comes from the system.
  code = run_driver_passthrough_at(driver);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("[computer-use] start " + driver.string() + ": ")) << err;

  // Beside this test binary there is none.
  ::testing::internal::CaptureStderr();
  code = run_driver_passthrough();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("[computer-use] computer use driver not found at ")) << err;
}

// Runs the real program to show that the mode switch reaches the driver lookup. The skip is needed
// because with a driver in place this would start it instead of failing.
TEST(ComputerUseDriver, QuilmNextModeWithoutTheDriver) {
  const char* build = std::getenv("QUILM_BUILD_DIR");
  // Without the variable the path is derived from the test binary: /b/tests/t leads to
  // /b/quilm-next.
  const stdfs::path program =
      build ? stdfs::path(build) / "src" / "quilm-next"
            : stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quilm-next";
  if (stdfs::exists(program.parent_path() / "quilm-computer-use"))
    GTEST_SKIP() << "a driver sits beside quilm-next";
  TempDir home;
  platform::SpawnOptions o;
  o.argv = {program.string(), "--bot-id", "x", "--computer-use-mcp"};
  auto env = quilm::env::snapshot();
  // Only HOME is replaced, so the child works in the temporary directory and keeps the rest of the
  // environment.
  env["HOME"] = home.path().string();
  o.env = env;
  auto r = platform::run_captured(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->err.data, "[computer-use] computer use driver not found at " +
                             (program.parent_path() / "quilm-computer-use").string() +
                             " — reinstall Velamor to restore it\n");
  // Standard output stays empty because a client speaking MCP over stdio reads protocol messages
  // from it; errors belong on the other stream.
  EXPECT_EQ(r->out.data, "");
}

// is_active() takes no host, so the flag belongs to the process. The test ends inactive for the
// sake of tests that run after it.
TEST(ComputerUseActive, EscapeWhileActive) {
  TempDir home;
  quilm::testing::RunningHost rh(home.path());
  rh.host().set_global_shortcut_handler(on_global_shortcut);
  rh.start();
  host::Host& h = rh.host();

  EXPECT_FALSE(is_active());
  ASSERT_TRUE(set_active(h, true));
  // Activation is a flag, not a count: switching it on twice is fine, and the single set_active(h,
  // false) below ends it.
  ASSERT_TRUE(set_active(h, true));
  EXPECT_TRUE(is_active());
  EXPECT_TRUE(h.is_shortcut_registered("Escape"));

  // A press through the host, as the desktop would deliver it; a release sends nothing.
  auto press = [&](const char* state) {
    std::promise<void> done;
    auto f = done.get_future();
    h.handle_host_request("shortcut", {{"shortcut", "Escape"}, {"state", state}},
                          [&](Result<Json>) { done.set_value(); });
    f.wait();
  };
  press("pressed");
  press("released");
  EXPECT_EQ(rh.drain_names(), (std::vector<std::string>{"computeruse://escape"}));

  ASSERT_TRUE(set_active(h, false));
  EXPECT_FALSE(is_active());
  EXPECT_FALSE(h.is_shortcut_registered("Escape"));
  // Calls the handler directly, past the registration. It must check the active flag itself, so a
  // late key press after the end sends no event.
  on_global_shortcut(h, "Escape", host::ShortcutState::Pressed);
  EXPECT_TRUE(rh.drain_names().empty());

  ASSERT_TRUE(set_active(h, true));
  deactivate(h);
  EXPECT_FALSE(is_active());
  EXPECT_FALSE(h.is_shortcut_registered("Escape"));

  // On this platform the call returns an error instead of opening anything.
  EXPECT_EQ(computer_use_open_permission_settings("accessibility").error(),
            "OS permission grants are only needed on macOS");
}

}  // namespace
}  // namespace quilm::computer_use

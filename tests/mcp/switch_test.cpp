/*
 * Exercises switching MCP servers on and off, removing them, and the file writer beneath, against
 * real files in a test home and workspace. The tests put config text on disk, call set_enabled,
 * mcp_set_enabled, mcp_remove or write_agent_file, then read the file back, so the answer and the
 * bytes left behind are both checked. A call may carry the version of the file its caller last
 * saw; if the file has changed since, the call is a conflict and writes nothing. The writer tests
 * add a second party that changes the file mid-write, or a kill at an arbitrary moment.
 */
#include "mcp/switch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/time.h"
#include "mcp/config.h"
#include "mcp/support.h"
#include "mcp/writer.h"

namespace quilm::mcp {
namespace {

using quilm::testing::J;
using quilm::testing::mode_of;
using quilm::testing::slurp;
using testing::Home;
namespace stdfs = std::filesystem;

// A home that can also build the text of the Claude user file. The name x sits both in the
// user-level map and in the disabled list of /other, so an edit that lands in the wrong record
// shows up.
struct SwitchHome : Home {
  stdfs::path claude() const { return home / ".claude.json"; }
  // The extra text is pasted right after the mcpServers member of the workspace record, so it has
  // to begin with a comma. The doubled braces are fmt escapes for single ones.
  std::string record_file(std::string_view extra = "") const {
    return fmt::format(
        R"({{"mcpServers": {{"x": {{"command": "a"}}}}, "projects": {{"/other": {{"disabledMcpServers": ["x"]}},
        "{}": {{"mcpServers": {{"l": {{}}}}{}}}}}}})",
        wss(), extra);
  }
};

// One row per writable kind: the files it starts from, then the id and where the result shows.
struct Kind {
  const char* id;
  std::function<stdfs::path(const SwitchHome&)> setup;  // returns the file whose version counts
};

// An id is the source, a colon and the server name. Each setup writes just the one file that
// defines its server, so no row depends on another.
std::vector<Kind> kinds() {
  return {
      {"claude_user:x",
       [](const SwitchHome& h) {
         h.put(h.claude(), h.record_file());
         return h.claude();
       }},
      {"claude_local:l",
       [](const SwitchHome& h) {
         h.put(h.claude(), h.record_file());
         return h.claude();
       }},
      {"claude_project:p",
       [](const SwitchHome& h) {
         // The version that counts is that of .mcp.json, which defines p, although the switch
         // itself is stored in .claude/settings.local.json.
         h.put(h.ws / ".mcp.json", R"({"mcpServers": {"p": {"command": "a"}}})");
         return h.ws / ".mcp.json";
       }},
      {"codex_user:c",
       [](const SwitchHome& h) {
         h.put(h.home / ".codex/config.toml", "[mcp_servers.c]\ncommand = \"a\"\n");
         return h.home / ".codex/config.toml";
       }},
      {"codex_project:c",
       [](const SwitchHome& h) {
         h.put(h.ws / ".codex/config.toml", "[mcp_servers.c]\ncommand = \"a\"\n");
         return h.ws / ".codex/config.toml";
       }},
      {"grok_user:g",
       [](const SwitchHome& h) {
         h.put(h.home / ".grok/config.toml", "[mcp_servers.g]\ncommand = \"a\"\n");
         return h.home / ".grok/config.toml";
       }},
      {"omp_project:o",
       [](const SwitchHome& h) {
         h.put(h.ws / ".omp/mcp.json", R"({"mcpServers": {"o": {"command": "a"}}})");
         return h.ws / ".omp/mcp.json";
       }},
      {"opencode_user:oc",
       [](const SwitchHome& h) {
         h.put(h.home / ".config/opencode/opencode.json", R"({"mcp": {"oc": {"command": "a"}}})");
         return h.home / ".config/opencode/opencode.json";
       }},
  };
}

// Eight kinds, two directions and three versions make 48 combinations. The 16 stale ones must be
// refused; the other 32 are switched and then switched back.
TEST(SetEnabled, EveryWritableKindOffAndOnWithEachVersion) {
  for (const auto& k : kinds()) {
    for (bool on : {false, true}) {
      for (const char* version : {"empty", "current", "stale"}) {
        // A new home for every combination, so a switch stored by an earlier one cannot decide the
        // result.
        SwitchHome h;
        const stdfs::path f = k.setup(h);
        // Taken before the stale edit below, so in the stale case it describes a text one byte
        // shorter than the file on disk.
        const std::string listed = config::file_version(slurp(f));
        std::string v = std::string(version) == "empty" ? "" : listed;
        if (std::string(version) == "stale") {
          // Edited since the listing: same servers, one more byte.
          quilm::testing::write(f, slurp(f) + "\n");
        }
        // Read after the stale edit: a refused call has to leave the outside change in place too,
        // not just the original text.
        const std::string before = slurp(f);
        const std::string where = std::string(k.id) + (on ? " on " : " off ") + version;
        auto r = config::set_enabled(k.id, on, v, h.wso());
        // A conflict has no result to look at, so the loop moves on once the file is known to be
        // unchanged.
        if (std::string(version) == "stale") {
          ASSERT_FALSE(r) << where;
          EXPECT_EQ(r.error(), McpError::conflict("配置文件已被外部修改，请刷新后重试")) << where;
          EXPECT_EQ(slurp(f), before) << where;
          continue;
        }
        ASSERT_TRUE(r) << where << ": " << r.error().message;
        EXPECT_EQ(r->id, k.id) << where;
        // Asking for the state the server already has is a success as well: these servers start
        // out on, and the "on" rows still answer enabled.
        EXPECT_EQ(r->enabled, on) << where;
        // The answer carries the version of the file as it is now.
        EXPECT_EQ(r->version, config::file_version(slurp(r->path))) << where;
        // Switching back with the answered version works without a new listing.
        auto back = config::set_enabled(k.id, !on, r->version, h.wso());
        ASSERT_TRUE(back) << where << ": " << back.error().message;
        EXPECT_EQ(back->enabled, !on) << where;
      }
    }
  }
}

// Switching a user-level Claude server edits the disabledMcpServers list in the record of the
// given workspace. The server definition and the records of other projects stay as they were.
TEST(SetEnabled, ClaudeRecordsAreEditedNeverCreated) {
  SwitchHome h;
  // The list holds x twice plus a number and an object, to show what a rewrite does with
  // duplicates and with members that are not names.
  h.put(h.claude(), h.record_file(R"(, "disabledMcpServers": ["x", 7, {"a": 1}, "x", "y"])"));
  auto off = config::set_enabled("claude_user:x", false, "", h.wso());
  ASSERT_TRUE(off) << off.error().message;
  Json after = J(slurp(h.claude()));
  // Off takes out both x entries, drops 7 and the object, and then appends x once, which leaves y
  // first and x last.
  EXPECT_EQ(after["projects"][h.wss()]["disabledMcpServers"], J(R"(["y", "x"])"));
  EXPECT_EQ(after["projects"]["/other"], J(R"({"disabledMcpServers": ["x"]})"));
  EXPECT_EQ(after["mcpServers"], J(R"({"x": {"command": "a"}})"));
  EXPECT_TRUE(slurp(h.claude()).ends_with("}\n"));
  // y is on the disabled list but is not defined under mcpServers. Being listed is not enough, so
  // the answer is not_found, and y is still in the list afterwards.
  ASSERT_TRUE(config::set_enabled("claude_user:y", true, "", h.wso()).error().code == "not_found");
  auto on = config::set_enabled("claude_user:x", true, "", h.wso());
  ASSERT_TRUE(on);
  EXPECT_EQ(J(slurp(h.claude()))["projects"][h.wss()]["disabledMcpServers"], J(R"(["y"])"));

  // Only name: the member goes when the list empties.
  h.put(h.claude(), h.record_file(R"(, "disabledMcpServers": ["x"])"));
  ASSERT_TRUE(config::set_enabled("claude_user:x", true, "", h.wso()));
  EXPECT_FALSE(J(slurp(h.claude()))["projects"][h.wss()].contains("disabledMcpServers"));

  // No record for the workspace: nothing written, nothing created.
  const std::string norecord = R"({"mcpServers": {"x": {}}, "projects": {"/other": {}}})";
  h.put(h.claude(), norecord);
  auto r = config::set_enabled("claude_user:x", false, "", h.wso());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), McpError::not_found("配置文件中没有这个项目的记录，未做修改"));
  EXPECT_EQ(slurp(h.claude()), norecord);
  // The switch for a user-level Claude server lives in a workspace record, so without a workspace
  // there is no place to store it.
  EXPECT_EQ(config::set_enabled("claude_user:x", false, "", std::nullopt).error(),
            McpError::invalid_input("a workspace is required for project-scoped MCP config"));
}

// A server from .mcp.json is switched through two name lists in the workspace's local settings,
// while the user file's record for that workspace has the last word on whether it is shown as on.
TEST(SetEnabled, ProjectTogglesCreateTheirFileAndTheRecordStillWins) {
  SwitchHome h;
  h.put(h.ws / ".mcp.json", R"({"mcpServers": {"p": {}}})");
  auto off = config::set_enabled("claude_project:p", false, "", h.wso());
  ASSERT_TRUE(off) << off.error().message;
  // Neither this file nor its .claude directory is there before the first call; the switch has to
  // create both.
  const auto s = h.ws / ".claude/settings.local.json";
  EXPECT_EQ(slurp(s), "{\n  \"disabledMcpjsonServers\": [\n    \"p\"\n  ]\n}\n");
  // The created file is readable and writable by its owner alone.
  EXPECT_EQ(mode_of(s), 0600u);
  EXPECT_FALSE(off->enabled);
  // Switched on while the user file's record switches it off: written, and still shown off.
  h.put(h.claude(), R"({"projects": {")" + h.wss() + R"(": {"disabledMcpServers": ["p"]}}})");
  auto on = config::set_enabled("claude_project:p", true, "", h.wso());
  ASSERT_TRUE(on);
  // On moves the name to the enabled list, and the disabled list, now empty, goes away as a member
  // instead of staying as an empty array.
  EXPECT_EQ(J(slurp(s)), J(R"({"enabledMcpjsonServers": ["p"]})"));
  // The answer reports the effective state worked out from both files, not the value asked for, so
  // a successful "on" can still say false.
  EXPECT_FALSE(on->enabled);
}

// TOML files are edited in place as text: comments, blank lines, line endings and unrelated tables
// have to come through unchanged.
TEST(SetEnabled, TomlEditsKeepTheLayout) {
  SwitchHome h;
  const auto f = h.home / ".codex/config.toml";
  // CRLF endings, a trailing comment and a sub-table right after the server's keys are the parts
  // of the layout an edit could lose.
  h.put(f,
        "# top\r\nmodel = \"m\"\r\n\r\n[mcp_servers.x]\r\ncommand = \"a\"  # why\r\n[mcp_servers.x.env]\r\nK "
        "= \"v\"\r\n\r\n[other]\r\nz = 1\r\n");
  ASSERT_TRUE(config::set_enabled("codex_user:x", false, "", std::nullopt));
  // The new key has to stand before [mcp_servers.x.env]. One line further down, TOML would read it
  // as a member of env and the server would stay on. The added line also takes over the CRLF
  // ending.
  EXPECT_EQ(slurp(f),
            "# top\r\nmodel = \"m\"\r\n\r\n[mcp_servers.x]\r\ncommand = \"a\"  # why\r\nenabled = false\r\n"
            "[mcp_servers.x.env]\r\nK = \"v\"\r\n\r\n[other]\r\nz = 1\r\n");
  ASSERT_TRUE(config::set_enabled("codex_user:x", true, "", std::nullopt));
  // Switching on again turns the value to true at the same spot; the key is kept rather than
  // deleted.
  EXPECT_NE(slurp(f).find("enabled = true\r\n[mcp_servers.x.env]"), std::string::npos);

  const auto g = h.home / ".grok/config.toml";
  // Grok keeps its switch in a top-level list of names instead of a key in the server's table. A
  // name already on that list stays, and the new one is appended.
  h.put(g, "disabled_mcp_servers = [\"keep\"]\n[mcp_servers.g]\ncommand = \"a\"\n");
  ASSERT_TRUE(config::set_enabled("grok_user:g", false, "", std::nullopt));
  EXPECT_NE(slurp(g).find("disabled_mcp_servers = [\"keep\", \"g\"]"), std::string::npos) << slurp(g);
  // With no list to begin with, off creates it and on empties it again. The emptied list is
  // removed together with its key, so the last check looks for the key's name anywhere in the
  // text.
  h.put(g, "[mcp_servers.g]\ncommand = \"a\"\n");
  ASSERT_TRUE(config::set_enabled("grok_user:g", false, "", std::nullopt));
  auto on = config::set_enabled("grok_user:g", true, "", std::nullopt);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(slurp(g).find("disabled_mcp_servers"), std::string::npos) << slurp(g);
}

// Each refusal is compared as a whole error, code and message, because callers get both.
TEST(SetEnabled, RefusalsNameTheirReason) {
  SwitchHome h;
  // These three files exist and define their servers, so their rows are refused by a rule about
  // the source or the file, not because something is missing.
  h.put(h.home / ".kimi-code/mcp.json", R"({"mcpServers": {"k": {}}})");
  // This text contains no comment at all; the .jsonc name alone is enough for the refusal.
  h.put(h.home / ".config/opencode/opencode.jsonc", R"({"mcp": {"oc": {}}})");
  h.put(h.home / ".omp/agent/mcp.json", R"({"disabledServers": ["o"], "mcpServers": {"o": {}}})");
  struct Case {
    const char* id;
    McpError want;
  };
  // The id is checked in steps: it needs a colon, then a known source, then a name that is more
  // than blanks. The grok row with a real name gets past those steps and fails because this home
  // has no Grok file.
  const Case cases[] = {
      {"kimi_user:k", McpError::readonly("unverified_write")},
      {"nope:k", McpError::invalid_input("unknown MCP source")},
      {"nocolon", McpError::invalid_input("invalid MCP entry id")},
      {"grok_user:  ", McpError::invalid_input("MCP server name must not be empty")},
      {"grok_user:g", McpError::not_found("配置文件不存在，未做修改")},
      {"opencode_user:oc", McpError::readonly("JSONC 文件带注释，写入会丢注释，未做修改")},
      {"omp_user:o",
       McpError::readonly("omp_server_list: \"o\" is on OMP's disabledServers/enabledServers list; "
                          "use /mcp enable or /mcp disable in OMP")},
  };
  for (const auto& c : cases) {
    auto r = config::set_enabled(c.id, false, "", h.wso());
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.want) << c.id;
  }
  // The hosted servers: never off, on like any other.
  h.put(h.claude(), R"({"mcpServers": {"orvane-aigc": {}}, "projects": {")" + h.wss() + R"(": {}}})");
  // This goes through mcp_set_enabled, which takes the database and a workspace path as text. The
  // entry and the project record both exist, so only the rule about built-in names can refuse it.
  auto off = mcp_set_enabled(*h.db, {"claude_user:orvane-aigc", false, "", h.wss()});
  ASSERT_FALSE(off);
  EXPECT_EQ(
      to_json(off.error()),
      J(R"({"code": "readonly", "message": "Orvane默认 MCP（orvane-aigc / orvane-oa）为应用内置能力，不可停用或移除"})"));
  EXPECT_TRUE(mcp_set_enabled(*h.db, {"claude_user:orvane-aigc", true, "", h.wss()}));
  // The home directory is not a workspace known to the database. The user file has no server x
  // either, yet the answer is invalid_input and not not_found, so the workspace is checked before
  // the server is looked up.
  auto outside = mcp_set_enabled(*h.db, {"claude_user:x", true, "", h.home.string()});
  EXPECT_EQ(outside.error().code, "invalid_input");
}

// The writer reads the file, runs edit on the text, calls before_commit and then renames the new
// text into place. If the file changed in between, it starts over from the new text.
TEST(AgentWriter, AChangeMadeDuringTheWriteIsKept) {
  SwitchHome h;
  h.put(h.claude(), h.record_file());
  ::chmod(h.claude().c_str(), 0640);
  int changes = 0;
  config::AgentWrite w;
  // The writer may call this more than once, so the result must depend on nothing but the text
  // passed in. Here the file exists, which is why the optional is read without a test.
  w.edit = [&](const std::optional<std::string>& text, bool) -> McpResult<std::string> {
    Json doc = J(*text);
    doc["ours"] = true;
    return json::dump_pretty(doc);
  };
  // The agent rewrites the file once between our read and our rename.
  w.before_commit = [&] {
    // Only the first attempt is disturbed; the second finds the file as it read it and can commit.
    if (changes++ > 0) return;
    Json doc = J(slurp(h.claude()));
    doc["theirs"] = true;
    // The other party also replaces the file by rename, so the path ends up on a different inode.
    // Its mode would be that of the temporary file, hence the chmod after the rename.
    const auto tmp = h.home / "agent.tmp";
    quilm::testing::write(tmp, json::dump(doc));
    stdfs::rename(tmp, h.claude());
    ::chmod(h.claude().c_str(), 0640);
  };
  ASSERT_TRUE(config::write_agent_file(h.claude(), w));
  // Both members present means edit ran again on the other party's text. Committing the first
  // result would have lost "theirs".
  Json after = J(slurp(h.claude()));
  EXPECT_TRUE(after["ours"]);
  EXPECT_TRUE(after["theirs"]);
  EXPECT_EQ(mode_of(h.claude()), 0640u) << "a replaced file keeps its mode";

  // A file that keeps changing: a conflict, and the last foreign content stays.
  w.before_commit = [&] { quilm::testing::write(h.claude(), fmt::format("{{\"n\": {}}}", ++changes)); };
  auto r = config::write_agent_file(h.claude(), w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "conflict");
  // The counter goes up with every disturbance, so equality shows that the content of the very
  // last one is on disk and that the writer did not rename over it.
  EXPECT_EQ(J(slurp(h.claude()))["n"], changes);
  // Neither the successful write nor the one that gave up may leave a temporary file next to the
  // target.
  for (const auto& e : stdfs::directory_iterator(h.home))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// A writer killed with SIGKILL at any moment of its write leaves the file whole: the old text or the
// new one, never a part. The writer is a second process, rewriting a large file in a loop.
TEST(AgentWriter, KilledDuringAWriteLoopTheFileStaysWhole) {
  SwitchHome h;
  // 256 KiB make each write long enough for a kill to land inside it. The "end" member comes after
  // the padding, so a text cut short would lose it.
  const std::string pad(256 * 1024, 'p');
  h.put(h.claude(), json::dump(Json{{"n", 0}, {"pad", pad}, {"end", true}}));
  // The counter value found after the previous kill. Each round continues from the same file, so
  // it also shows that the count never falls back.
  std::int64_t last = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must never return into the test framework. It loops until killed, and if a write
    // fails it leaves through _exit, which skips the destructors and exit handlers it shares with
    // the parent.
    if (pid == 0) {
      config::AgentWrite w;
      w.edit = [&](const std::optional<std::string>& text, bool) -> McpResult<std::string> {
        // The fallback to an empty object does not hide a damaged file: the rewritten text would
        // have no padding, and the pad check below would fail.
        Json doc = json::parse(text.value_or("{}")).value_or(Json::object());
        doc["n"] = doc.value("n", std::int64_t{0}) + 1;
        return json::dump_pretty(doc);
      };
      for (;;)
        if (!config::write_agent_file(h.claude(), w)) ::_exit(3);
    }
    // Let it write a few times, then kill it at a moment that moves from round to round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Reads the counter while the writer is still running. A text that does not parse counts as 0,
    // which just keeps the poll going.
    auto written = [&] {
      auto now = json::parse(slurp(h.claude()));
      return now ? now->value("n", std::int64_t{0}) : std::int64_t{0};
    };
    // The writer is another process that announces nothing, so the first sleep paces a poll of its
    // counter (bounded by the deadline). The second one is the point of the test: it moves the kill
    // to another moment of the write each round; what is asserted below holds at every moment.
    while (written() < last + 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The extra delay is 0 in the first round and grows by 700 microseconds each time, up to 3500
    // in the sixth.
    std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a writer ended by the kill from one that left through _exit(3) after a failed write.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto doc = json::parse(slurp(h.claude()));
    ASSERT_TRUE(doc) << "round " << round << ": " << doc.error();
    EXPECT_EQ((*doc)["pad"], pad);
    EXPECT_EQ((*doc)["end"], true);
    // The poll saw at least this count before the kill. If the deadline passed first, this is the
    // check that fails.
    EXPECT_GE((*doc)["n"].get<std::int64_t>(), last + 3);
    last = (*doc)["n"].get<std::int64_t>();
  }
}

// A project file whose real location lies outside the workspace is refused, whether the link is
// the directory or the file. A user file that is a link is written through it.
TEST(AgentWriter, ProjectFilesMustResolveInsideTheWorkspace) {
  SwitchHome h;
  const auto outside = h.dir.path() / "elsewhere";
  h.put(outside / "settings.local.json", "{}");
  stdfs::create_directory_symlink(outside, h.ws / ".claude");
  h.put(h.ws / ".mcp.json", R"({"mcpServers": {"p": {}}})");
  auto r = config::set_enabled("claude_project:p", false, "", h.wso());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "permission");
  EXPECT_EQ(slurp(outside / "settings.local.json"), "{}");

  // The file itself linked out.
  stdfs::remove(h.ws / ".claude");
  stdfs::create_directories(h.ws / ".claude");
  stdfs::create_symlink(outside / "settings.local.json", h.ws / ".claude/settings.local.json");
  EXPECT_EQ(config::set_enabled("claude_project:p", false, "", h.wso()).error().code, "permission");
  EXPECT_EQ(slurp(outside / "settings.local.json"), "{}");

  // A user file is followed through its link (dotfile managers).
  const auto dotfiles = h.dir.path() / "dotfiles/claude.json";
  h.put(dotfiles, h.record_file());
  stdfs::create_symlink(dotfiles, h.claude());
  ASSERT_TRUE(config::set_enabled("claude_user:x", false, "", h.wso()));
  // A rename onto the link's own path would have replaced it with a plain file. The link is kept
  // and the new content lands in its target.
  EXPECT_TRUE(stdfs::is_symlink(h.claude()));
  EXPECT_EQ(J(slurp(dotfiles))["projects"][h.wss()]["disabledMcpServers"], J(R"(["x"])"));
}

// Removal takes the path of the file along with source and name, keeps one backup per day, and
// reports failures as plain text.
TEST(RemoveServer, TakesTheServerFromItsOwnFileAfterABackup) {
  SwitchHome h;
  // Both records hold a server x, told apart by n. /a comes first in the file, so a removal that
  // ignored the named workspace would take the wrong one.
  const std::string two = R"({"projects": {"/a": {"mcpServers": {"x": {"n": 1}}}, ")" + h.wss() +
                          R"(": {"mcpServers": {"x": {"n": 2}}}}, "mcpServers": {"u": {}, "orvane-oa": {}}})";
  h.put(h.claude(), two);
  ::chmod(h.claude().c_str(), 0600);
  const std::string f = h.claude().string();
  // Named workspace: that record; none: the first holding the name.
  ASSERT_TRUE(mcp_remove(*h.db, {"claude_local", "x", f, h.wss()}));
  Json after = J(slurp(h.claude()));
  EXPECT_EQ(after["projects"]["/a"]["mcpServers"], J(R"({"x": {"n": 1}})"));
  // The emptied mcpServers map stays in the record as an empty object.
  EXPECT_EQ(after["projects"][h.wss()]["mcpServers"], J("{}"));
  ASSERT_TRUE(mcp_remove(*h.db, {"claude_local", "x", f, std::nullopt}));
  EXPECT_EQ(J(slurp(h.claude()))["projects"]["/a"]["mcpServers"], J("{}"));
  // Unlike the switch, which ends the Claude file with a line feed, removal writes none.
  EXPECT_FALSE(slurp(h.claude()).ends_with("\n"));

  // The name is a dot, the file name with its own leading dot, and the date, which explains the
  // two dots at the start.
  const auto backup = h.home / ("..claude.json.bak-" + templates::backup_date(util::now_ms()));
  // Two removals have happened by now. A backup taken before each would hold the text after the
  // first one, without the workspace's x.
  EXPECT_EQ(slurp(backup), two) << "the first backup of the day stays";
  EXPECT_EQ(mode_of(backup), 0600u);

  struct Case {
    McpRemoveTarget target;
    std::string want;
  };
  // An inline table is valid TOML, but removal works on [mcp_servers.…] sections, so this file
  // counts as having no such table.
  h.put(h.home / ".codex/config.toml", "mcp_servers = { a = { command = \"x\" } }\n");
  const std::string codex = (h.home / ".codex/config.toml").string();
  // In the kimi row the path does not exist, yet the message names the source, so the source is
  // judged first. The last row passes the Claude file for a Codex source: a path must belong to
  // the source it is given with.
  const Case cases[] = {
      {{"claude_user", "", f}, "缺少要移除的 server 名称"},
      {{"claude_user", "u", ""}, "缺少配置文件路径（请刷新列表后重试）"},
      {{"claude_user", "orvane-oa", f}, "Orvane默认 MCP（orvane-aigc / orvane-oa）为应用内置能力，不可移除"},
      {{"kimi_user", "u", "/nowhere"}, "暂不支持移除该来源（kimi_user）"},
      {{"claude_user", "nope", f}, "`nope` 不存在于用户级配置"},
      {{"claude_local", "nope", f}, "`nope` 不存在于任何工作区本地配置"},
      {{"codex_user", "a.b", codex}, "server 名称包含 TOML 键不支持字符"},
      {{"codex_user", "a", codex}, "config.toml 无 mcp_servers 表"},
      {{"codex_user", "a", f}, "该配置文件不是此来源的文件: " + f},
  };
  for (const auto& c : cases) {
    auto r = mcp_remove(*h.db, c.target);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(RemoveServer, CodexTablesGoWithTheirSubTables) {
  SwitchHome h;
  const auto f = h.ws / ".codex/config.toml";
  h.put(f,
        "# keep\n[mcp_servers.a]\ncommand = \"x\"\n[mcp_servers.a.env]\nK = "
        "\"1\"\n[mcp_servers.a.tools.y]\nq = 1\n\n"
        "[mcp_servers.b]\ncommand = \"y\"\n");
  ASSERT_TRUE(mcp_remove(*h.db, {"codex_project", "a", f.string()}));
  // The sections a, a.env and a.tools.y go, along with the blank line before b. The comment at the
  // top stays even though it stood directly above the removed table.
  EXPECT_EQ(slurp(f), "# keep\n[mcp_servers.b]\ncommand = \"y\"\n");
  // Outside the registered workspaces the project kinds are refused.
  const auto stray = h.dir.path() / "stray/.codex/config.toml";
  h.put(stray, "[mcp_servers.b]\ncommand = \"y\"\n");
  // The file exists and defines b, so its place outside the workspaces is the only ground for
  // refusing.
  EXPECT_FALSE(mcp_remove(*h.db, {"codex_project", "b", stray.string()}));
  EXPECT_NE(slurp(stray).find("mcp_servers.b"), std::string::npos);
}

}  // namespace
}  // namespace quilm::mcp

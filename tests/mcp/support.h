// A temporary home for the MCP tests: HOME, the app home with its database, and one registered
// workspace folder, with helpers to write the agents' files into them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/env.h"
#include "mcp/records.h"
#include "settings/db.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::mcp::testing {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;

struct Home {
  quilm::testing::TempDir dir;
  std::shared_ptr<db::Db> db;
  stdfs::path home, ws;

  Home() {
    home = dir.path() / "home";
    ws = dir.path() / "work" / "app";
    stdfs::create_directories(home / ".quilm-next");
    stdfs::create_directories(ws);
    ws = stdfs::canonical(ws);
    env::set("HOME", home.string());
    env::set("TMPDIR", dir.tmp_for_programs());
    // The variables that move the agents' files must not leak in from the machine.
    for (const char* v :
         {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "KIMI_CODE_HOME", "GROK_HOME", "OMP_CODING_AGENT_DIR",
          "PI_CODING_AGENT_DIR", "XDG_CONFIG_HOME", "ANTIGRAVITY_HOME", "DSH_HOME", "CODEBUDDY_CONFIG_DIR"})
      env::set(v, std::nullopt);
    db = db::Db::open(home / ".quilm-next" / "app.db").value();
    auto w = db->writer();
    (void)w->execute("INSERT INTO workspaces(id, path, name) VALUES('w', ?1, 'app')", ws.string());
  }
  ~Home() {
    db.reset();
    env::reset_overlay_for_tests();
  }
  std::string wss() const { return ws.string(); }
  std::optional<std::string> wso() const { return ws.string(); }

  // Writes a file, creating its folders.
  void put(const stdfs::path& p, std::string_view text) const {
    stdfs::create_directories(p.parent_path());
    write(p, text);
  }
};

}  // namespace quilm::mcp::testing

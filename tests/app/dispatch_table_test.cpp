// The command table against the lists the front end and the web access server are built for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatch/command_list.h"
#include "app/dispatch/table.h"
#include "support/golden.h"

namespace quilm::app::dispatch {
namespace {

// The front end's command list (tests/data/app/frontend_commands.txt): every name in dispatch order
// with its kind and reach, kept once for every test that needs it.
struct FrontEndCommand {
  std::string name;
  // False stands for an asynchronous command.
  bool sync = false;
  // False stands for a command reachable from the desktop only.
  bool web = false;
};

// Parses the fixture on the first call and keeps the list for the rest of the process.
// QUILM_TEST_DATA must be set by then. A file that cannot be opened gives an empty list, which the
// fixed counts in the tests below turn into a failure.
const std::vector<FrontEndCommand>& front_end_commands() {
  static const std::vector<FrontEndCommand> list = [] {
    std::vector<FrontEndCommand> out;
    std::ifstream in(std::string(std::getenv("QUILM_TEST_DATA")) + "/app/frontend_commands.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string name, kind, reach;
      fields >> name >> kind >> reach;
      // The check does not stop the parse: a malformed line is reported and still added, so the
      // list keeps its length.
      EXPECT_TRUE((kind == "sync" || kind == "async") && (reach == "web" || reach == "desktop")) << line;
      out.push_back({name, kind == "sync", reach == "web"});
    }
    return out;
  }();
  return list;
}

TEST(CommandTable, HoldsExactlyTheFrontEndsNamesInDispatchOrder) {
  std::vector<std::string> names;
  for (const Entry& e : commands()) names.emplace_back(e.name);
  std::vector<std::string> expected;
  for (const auto& c : front_end_commands()) expected.push_back(c.name);
  EXPECT_EQ(expected.size(), 276u) << "the fixture lost lines";
  // Comparing vectors checks the order as well as the names.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
      << "names must be distinct";
}

TEST(CommandTable, SynchronousAndWebSetsMatch) {
  std::set<std::string> sync, web;
  for (const Entry& e : commands()) {
    if (e.kind() == Kind::sync) sync.emplace(e.name);
    if (e.reach == Reach::web) web.emplace(e.name);
  }
  std::set<std::string> want_sync, want_web;
  for (const auto& c : front_end_commands()) {
    if (c.sync) want_sync.insert(c.name);
    if (c.web) want_web.insert(c.name);
  }
  // Fixed counts keep the comparison from passing on two equally short sets. Of the 276 commands
  // 83 are synchronous, which leaves 193 asynchronous ones.
  EXPECT_EQ(want_sync.size(), 83u);
  EXPECT_EQ(sync, want_sync);
  // 149 commands are open to the web, which leaves 127 of the 276 for the desktop only.
  EXPECT_EQ(want_web.size(), 149u);
  EXPECT_EQ(web, want_web);
}

TEST(CommandTable, FindMatchesOnlyTheExactBytes) {
  // Compares addresses: find must return the table's own row, not an equal copy.
  for (const Entry& e : commands()) EXPECT_EQ(find(e.name), &e) << e.name;
  for (const char* near : {"Pet_remove", "pet_remove ", " pet_remove", "petRemove", "pet-remove", "",
                           "plugin:dialog|open", "pet_remov"})
    EXPECT_EQ(find(near), nullptr) << near;
  // The name has 10 bytes, so length 11 takes in the trailing NUL. Without the explicit length the
  // view would stop before it and the lookup would match.
  EXPECT_EQ(find(std::string_view("pet_remove\0", 11)), nullptr);
}

TEST(CommandList, MatchesTheTable) {
  const std::string path = std::string(std::getenv("QUILM_SOURCE_DIR")) + "/docs/commands.md";
  const std::string rendered = command_list_markdown();
  // When regenerating, the file is written and closed within this one statement, so the read below
  // already sees the new text and the comparison holds.
  if (quilm::testing::regenerate_golden()) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << rendered;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream on_disk;
  on_disk << in.rdbuf();
  EXPECT_EQ(on_disk.str(), rendered) << "docs/commands.md is stale: run this test with QUILM_REGENERATE=1";
}

}  // namespace
}  // namespace quilm::app::dispatch

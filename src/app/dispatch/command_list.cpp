#include "app/dispatch/command_list.h"

#include <fmt/format.h>

#include <map>

#include "app/dispatch/table.h"
#include "web/dispatch/records.h"

namespace quilm::app::dispatch {

namespace {

std::string arguments_of(const Entry& e) {
  std::string out;
  for (const ArgInfo& a : e.body.args) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}` {}{}", a.key, a.optional ? "optional " : "", a.kind());
  }
  return out;
}

// The Web column: empty for desktop rows, else "web" and the record a remote call's arguments are
// checked against ("web (PathArgs)").
std::string reach_of(const Entry& e) {
  if (e.reach != Reach::web) return "";
  if (e.record == nullptr) return "web";
  return fmt::format("web ({})", e.record->name);
}

struct Count {
  int built = 0;
  int listed = 0;
};

}  // namespace

std::string command_list_markdown() {
  Count all, sync, async, web;
  std::map<std::string_view, Count> by_owner;
  for (const Entry& e : commands()) {
    for (Count* c : {&all, e.kind() == Kind::sync ? &sync : &async, &by_owner[e.owner]}) {
      c->listed++;
      c->built += e.built();
    }
    if (e.reach == Reach::web) {
      web.listed++;
      web.built += e.built();
    }
  }

  std::string md;
  md += "# IPC commands\n\n";
  md += "Generated from the command table (`src/app/dispatch/table.cpp`); do not edit by hand. The\n";
  md += "test `CommandList.MatchesTheTable` fails when this page and the table disagree; run it with\n";
  md += "`QUILM_REGENERATE=1` to rewrite the page.\n\n";
  md += "A command whose body is not built yet answers \"{name} is not available in this build\".\n\n";
  md += fmt::format("Bodies built: {} of {} (synchronous {} of {}, asynchronous {} of {}); reachable from\n",
                    all.built, all.listed, sync.built, sync.listed, async.built, async.listed);
  md += fmt::format("web access: {} names, {} of them built.\n\n", web.listed, web.built);

  md += "## By owner\n\n| Owner | Built | Listed |\n|---|---|---|\n";
  for (const auto& [owner, c] : by_owner) md += fmt::format("| {} | {} | {} |\n", owner, c.built, c.listed);

  md += "\n## In dispatch order\n\n";
  md += "| # | Command | Kind | Web | Owner | Body | Arguments |\n|---|---|---|---|---|---|---|\n";
  int n = 0;
  for (const Entry& e : commands()) {
    md += fmt::format("| {} | `{}` | {} | {} | {} | {} | {} |\n", ++n, e.name,
                      e.kind() == Kind::sync ? "sync" : "async", reach_of(e), e.owner,
                      e.built() ? "built" : "not yet", arguments_of(e));
  }
  return md;
}

}  // namespace quilm::app::dispatch

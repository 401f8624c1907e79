// The composer's slash-command list over a generated home and workspace, beside
// `rg -uu --no-ignore -c '' -g '*.md'` over the same folders.
//
//   bench_slash_commands [commands=20000] [skills=2000] [plugin_folders=50000] [runs=5]
//
// The tree is written once into the temporary folder and removed at the end: the command files
// go half into the workspace's .claude/commands and half into the global ~/.claude/commands, in
// nested folders of 100; the skills half into ~/.claude/skills and half into "skills" folders of
// plugins in ~/.codex/plugins/cache, whose remaining folders are empty nested filler. HOME points
// at the generated home, so the list reads only these folders. Both sides run once before timing
// (page cache warm); each figure is the median of the runs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/timing.h"
#include "agents/slash_commands.h"

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using quilm::bench::median;
using quilm::bench::ms_since;

void write(const stdfs::path& p, const std::string& body) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string command_body(int i) {
  std::string s = "---\ndescription: Command number " + std::to_string(i) + "\nargument-hint: [file]\n---\n";
  for (int k = 0; k < 12; ++k) s += "Step " + std::to_string(k) + ": do the thing to $ARGUMENTS carefully.\n";
  return s;
}

std::string skill_body(int i) {
  std::string s = "---\nname: skill-" + std::to_string(i) +
                  "\ndescription: >-\n  A generated skill\n  for the benchmark\n---\n";
  for (int k = 0; k < 30; ++k) s += "Instruction line " + std::to_string(k) + " of the skill.\n";
  return s;
}

// Writes the tree; returns the number of folders of the plugin cache.
int generate(const stdfs::path& home, const stdfs::path& ws, int commands, int skills, int plugin_folders) {
  for (int i = 0; i < commands; ++i) {
    const stdfs::path base = i % 2 ? ws / ".claude" / "commands" : home / ".claude" / "commands";
    write(base / ("group" + std::to_string(i / 200)) / ("cmd" + std::to_string(i) + ".md"), command_body(i));
  }
  const int plugin_skills = skills / 2;
  const int plugins = std::max(1, plugin_skills / 10);
  for (int i = 0; i < skills - plugin_skills; ++i)
    write(home / ".claude" / "skills" / ("skill" + std::to_string(i)) / "SKILL.md", skill_body(i));
  const stdfs::path cache = home / ".codex" / "plugins" / "cache";
  int folders = 0;
  for (int i = 0; i < plugin_skills; ++i) {
    const int plugin = i % plugins;
    write(cache / "market" / ("plugin" + std::to_string(plugin)) / "1.0.0" / "skills" /
              ("pskill" + std::to_string(i)) / "SKILL.md",
          skill_body(100000 + i));
  }
  folders += plugins * 3 + plugin_skills + 1;
  // Filler: plugin payload folders (4 deep) without any markdown, as a package's node_modules.
  for (int i = 0; folders < plugin_folders; ++i) {
    const stdfs::path p = cache / "market" / ("plugin" + std::to_string(i % plugins)) / "1.0.0" / "lib" /
                          ("pkg" + std::to_string(i / 10)) / ("part" + std::to_string(i % 10));
    stdfs::create_directories(p);
    if (i % 10 == 0) {
      folders += 2;
      std::ofstream(p / "index.js") << "module.exports = 1;\n";
    } else {
      folders += 1;
    }
  }
  return folders;
}

double rg_run(const std::vector<stdfs::path>& roots) {
  std::vector<std::string> args = {"rg", "-uu", "--no-ignore", "--no-config", "-c", "", "-g", "*.md"};
  for (const auto& r : roots) args.push_back(r.string());
  return quilm::bench::program_run_ms(std::move(args), 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int skills = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int plugin_folders = argc > 3 ? std::atoi(argv[3]) : 50000;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  const stdfs::path root = stdfs::temp_directory_path() / ("bench-slash-" + std::to_string(::getpid()));
  struct Remove {
    stdfs::path p;
    ~Remove() {
      std::error_code ec;
      stdfs::remove_all(p, ec);
    }
  } remove_root{root};
  const stdfs::path home = root / "home", ws = root / "ws";
  const auto gen = Steady::now();
  const int folders = generate(home, ws, commands, skills, plugin_folders);
  std::printf("tree: %d command files, %d skills, %d plugin-cache folders (written in %.0f ms)\n", commands,
              skills, folders, ms_since(gen));
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("CODEX_HOME");
  const std::vector<stdfs::path> roots = {ws, home / ".claude", home / ".codex"};

  std::size_t listed = quilm::slash_commands::collect_in(ws).size();
  if (rg_run(roots) < 0) {
    std::fprintf(stderr, "rg failed\n");
    return 1;
  }
  std::vector<double> ours, rg;
  for (int i = 0; i < runs; ++i) {
    auto t = Steady::now();
    listed = quilm::slash_commands::collect_in(ws).size();
    ours.push_back(ms_since(t));
    rg.push_back(rg_run(roots));
  }
  const double o = median(ours), r = median(rg);
  std::printf("entries listed: %zu\n", listed);
  std::printf("list_slash_commands: %.1f ms\n", o);
  std::printf("rg -c '' -g '*.md':  %.1f ms\n", r);
  std::printf("ratio ours / rg:     %.2f (goal <= 2)\n", o / r);
  return 0;
}

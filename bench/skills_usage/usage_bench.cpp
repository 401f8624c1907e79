// The skills hub's usage scan over generated Claude transcripts, beside
// `rg -c '"name":"Skill"'` over the same files in the same run.
//
//   bench_skills_usage [megabytes=2048] [runs=3]
//
// The transcripts (40 projects of 8 sessions, lines as the Claude CLI writes them, about 1 % of
// them a Skill tool use) go into a generated home's .claude/projects and are removed at the end.
// HOME and the hub home point into the generated tree. Both sides run once before timing (page
// cache warm); each figure is the median of the runs; every scan is a refresh (no cache).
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
#include "core/env.h"
#include "skills_hub/usage.h"

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using quilm::bench::median;
using quilm::bench::ms_since;

// The folder is passed as an explicit path, so rg searches it even though it lies under the hidden
// .claude. --no-config keeps a user's ripgrep settings from changing the peer. main reads a
// negative result as a failed run.
double rg_run(const stdfs::path& folder) {
  return quilm::bench::program_run_ms({"rg", "--no-config", "-c", "\"name\":\"Skill\"", folder.string()}, 1);
}

// The 14 filler sentences add 774 bytes of prose. The line must not contain the Skill name pair
// that rg_run searches for, or rg would count it as well.
std::string text_line(long n) {
  std::string filler;
  for (int k = 0; k < 14; ++k)
    filler += "Reading the file and planning the next change, step " + std::to_string(k) + ". ";
  // The day is n % 9 + 1 after a literal 0, so it stays a valid two-digit day: n = 8 gives 09 and
  // n = 9 gives 01.
  return R"({"parentUuid":"p)" + std::to_string(n) +
         R"(","isSidechain":false,"type":"assistant","message":{"model":"m","id":"msg_)" + std::to_string(n) +
         R"(","type":"message","role":"assistant","content":[{"type":"text","text":")" + filler +
         R"("}],"usage":{"input_tokens":120,"output_tokens":40,"cache_read_input_tokens":900}},"uuid":"u)" +
         std::to_string(n) + R"(","timestamp":"2026-11-0)" + std::to_string(n % 9 + 1) +
         R"(T10:00:00.000Z"})";
}

// The name pair is written without spaces because rg_run matches that exact text; changing the
// spacing here would leave rg with no matches.
std::string skill_line(long n) {
  static const char* names[] = {"pdf", "docx", "xlsx", "team/review", "brainstorm"};
  return R"({"parentUuid":"p)" + std::to_string(n) +
         R"(","type":"assistant","message":{"model":"m","id":"msg_)" + std::to_string(n) +
         R"(","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_)" +
         std::to_string(n) + R"(","name":"Skill","input":{"skill":")" + names[n % 5] +
         R"("}}],"usage":{"input_tokens":300,"output_tokens":12}},"uuid":"u)" + std::to_string(n) +
         R"(","timestamp":"2026-11-0)" + std::to_string(n % 9 + 1) + R"(T11:00:00.000Z"})";
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 2048;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const stdfs::path root =
      stdfs::temp_directory_path() / ("bench-skills-usage-" + std::to_string(::getpid()));
  // Removes the tree on every return from main, including the early one when rg fails. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  struct Remove {
    stdfs::path p;
    ~Remove() {
      std::error_code ec;
      stdfs::remove_all(p, ec);
    }
  } remove_root{root};
  const stdfs::path home = root / "home", projects = home / ".claude" / "projects";
  // The argument counts units of 2^20 bytes: 2048 gives 2147483648 bytes, or 6710886 per session
  // after integer division. The printed figures use units of 10^6 bytes instead.
  const std::uint64_t total = static_cast<std::uint64_t>(megabytes) << 20;
  const int sessions = 40 * 8;
  const std::uint64_t per_session = total / sessions;
  std::uint64_t written = 0;
  long line_no = 0, skill_lines = 0;
  const auto gen = Steady::now();
  for (int s = 0; s < sessions; ++s) {
    const stdfs::path p =
        projects / ("-work-project-" + std::to_string(s / 8)) / ("session-" + std::to_string(s) + ".jsonl");
    stdfs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::string block;
    std::uint64_t here = 0;
    // The size is checked before a line is added, so a session ends on a whole line and may exceed
    // its share by part of one.
    while (here < per_session) {
      const bool skill = line_no % 100 == 37;
      std::string line = skill ? skill_line(line_no) : text_line(line_no);
      skill_lines += skill;
      ++line_no;
      line += '\n';
      here += line.size();
      block += line;
      // Lines are gathered into writes of just over 1 MiB, which bounds memory; the write after
      // the loop stores the remainder.
      if (block.size() > (1u << 20)) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        block.clear();
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    written += here;
  }
  std::printf("transcripts: %d files, %.0f MB, %ld lines, %ld Skill lines (written in %.0f ms)\n", sessions,
              static_cast<double>(written) / 1e6, line_no, skill_lines, ms_since(gen));
  // These must be set before the first scan, so that it reads the generated home and not the
  // user's own.
  quilm::env::set("HOME", home.string());
  quilm::env::set("CLAUDE_CONFIG_DIR", std::nullopt);
  quilm::env::set("QUILM_SKILLS_HUB_HOME", (root / "hub").string());

  const quilm::skills_hub::Json first = quilm::skills_hub::usage::scan_usage(true);
  if (rg_run(projects) < 0) {
    std::fprintf(stderr, "rg failed\n");
    return 1;
  }
  std::vector<double> ours, rg;
  // Scan and rg alternate, so a change in machine load falls on both sides.
  for (int i = 0; i < runs; ++i) {
    auto t = Steady::now();
    (void)quilm::skills_hub::usage::scan_usage(true);
    ours.push_back(ms_since(t));
    rg.push_back(rg_run(projects));
  }
  const double o = median(ours), r = median(rg), mb = static_cast<double>(written) / 1e6;
  // The count comes from the untimed warm-up scan; a missing key prints as null.
  std::printf("invocations counted: %s\n",
              first.value("totalInvocations", quilm::skills_hub::Json()).dump().c_str());
  std::printf("scan_usage:          %.1f ms (%.0f MB/s)\n", o, mb / (o / 1000));
  std::printf("rg -c:               %.1f ms (%.0f MB/s)\n", r, mb / (r / 1000));
  std::printf("ratio ours / rg:     %.2f (goal <= 2)\n", o / r);
  return 0;
}

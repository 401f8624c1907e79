// Forking a 64 MiB Claude transcript at the tip and at a middle turn (one parse for the anchor,
// then the line copy, the registration) beside `cp` of the same file in the same run. The fork is
// on the disk when it answers (its file is flushed before it is linked and registered) while `cp`
// leaves its copy in the page cache, so the copy followed by a flush of it (`cp` then `sync FILE`)
// is printed as a second peer: on a loaded disk the flush is most of the difference.
//
//   bench_history_fork [mib=64] [rounds=9] [steps=both|tip|middle]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../corpus/corpus.h"
#include "history/fork/fork.h"
#include "settings/db.h"

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;
namespace corpus = quilm::bench::corpus;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// CPU milliseconds (user and system) of this process's threads, or of its waited-for children.
double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  // One kind of fork alone, for a profile of it.
  const std::string steps = argc > 3 ? argv[3] : "both";
  const bool at_tip = steps != "middle", in_middle = steps != "tip";
  stdfs::path dir = stdfs::temp_directory_path() / fmt::format("quilm-bench-fork-{}", ::getpid());
  stdfs::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);
  std::mt19937_64 rng(11);
  corpus::Words words(rng);
  const std::string id = "0b1d3e5c-0000-4000-8000-000000000002";
  const std::string ws = (dir / "ws").string();
  std::string text = corpus::claude_text(id, ws, mib * 1024 * 1024 - 200 * 1024, words, rng, {});
  // A recognisable user turn in the middle to fork at.
  const std::size_t mid = text.find('\n', text.size() / 2) + 1;
  text.insert(mid, nlohmann::json{{"type", "user"},
                                  {"sessionId", id},
                                  {"cwd", ws},
                                  {"message", {{"role", "user"}, {"content", "the middle turn"}}}}
                           .dump() +
                       "\n");
  const stdfs::path file = dir / ".claude" / "projects" / corpus::claude_folder(ws) / (id + ".jsonl");
  corpus::put(file, text);

  auto opened = quilm::db::Db::open(dir / "app.db");
  if (!opened) return 1;
  auto db = *opened;
  {
    auto w = db->writer();
    if (!w->execute(
            "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, "
            "title, preview, created_at, updated_at, message_count) VALUES('claude', ?1, ?2, ?3, 1, 1, 't', "
            "'p', 1, 1, 1)",
            id, ws, file.string()))
      return 1;
  }
  quilm::history::ForkAnchor middle{quilm::history::fork::user_text_sha256("the middle turn"), std::nullopt,
                                    std::nullopt};
  // One timed step: each starts with nothing unwritten (a flush otherwise also waits for the pages of
  // the step before) and what it wrote is removed after it, so the steps of a round can go in any
  // order and the disk never fills.
  struct Step {
    std::vector<double> wall, cpu;
  };
  Step tip, at_middle, peer, flushed_peer;
  int copies = 0;
  const auto fork = [&](Step* into, const std::optional<quilm::history::ForkAnchor>& at) -> bool {
    ::sync();
    const auto start = Steady::now();
    const double cpu = cpu_ms(RUSAGE_SELF);
    auto plan = quilm::history::fork::run_fork(*db, "claude", id, at);
    const double wall = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (!plan) {
      std::fprintf(stderr, "fork: %s\n", plan.error().c_str());
      return false;
    }
    if (into) {
      into->wall.push_back(wall);
      into->cpu.push_back(cpu_ms(RUSAGE_SELF) - cpu);
    }
    std::error_code ec;
    stdfs::remove(file.parent_path() / (plan->target_session_id + ".jsonl"), ec);
    return true;
  };
  const auto copy = [&](Step* into, bool flushed) -> bool {
    const std::string target = fmt::format("{}.copy{}", file.string(), copies++);
    const std::string cmd = flushed ? fmt::format("cp '{0}' '{1}' && sync '{1}'", file.string(), target)
                                    : fmt::format("cp '{}' '{}'", file.string(), target);
    ::sync();
    const auto start = Steady::now();
    const double cpu = cpu_ms(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) return false;
    if (into) {
      into->wall.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      into->cpu.push_back(cpu_ms(RUSAGE_CHILDREN) - cpu);
    }
    std::error_code ec;
    stdfs::remove(target, ec);
    return true;
  };
  // A round untimed first, so that both sides start with the source cached and their code and
  // memory warm; then the rounds, the order of the steps turned about every other round.
  if ((at_tip && !fork(nullptr, std::nullopt)) || (in_middle && !fork(nullptr, middle)) ||
      !copy(nullptr, false) || !copy(nullptr, true))
    return 1;
  // Each round's tip fork over that round's cp: the goal holds in every round, not only the median.
  std::vector<double> tip_ratios;
  for (int r = 0; r < rounds; ++r) {
    bool ok = true;
    if (r % 2 == 0) {
      ok = (!at_tip || fork(&tip, std::nullopt)) && (!in_middle || fork(&at_middle, middle)) &&
           copy(&peer, false) && copy(&flushed_peer, true);
    } else {
      ok = copy(&flushed_peer, true) && copy(&peer, false) && (!in_middle || fork(&at_middle, middle)) &&
           (!at_tip || fork(&tip, std::nullopt));
    }
    if (!ok) return 1;
    if (at_tip) tip_ratios.push_back(tip.wall.back() / peer.wall.back());
  }
  const double p = median(peer.wall), pf = median(flushed_peer.wall);
  const auto spread = [](const std::vector<double>& v) {
    if (v.empty()) return std::string("-");
    return fmt::format("{:.0f}-{:.0f}", *std::min_element(v.begin(), v.end()),
                       *std::max_element(v.begin(), v.end()));
  };
  std::printf(
      "fork of a %.1f MiB transcript, %d rounds: tip median %.0f ms (ratio %.2f), middle median %.0f ms "
      "(ratio %.2f), cp median %.0f ms; goal <= 4; peak RSS %ld MiB\n",
      static_cast<double>(text.size()) / 1048576.0, rounds, median(tip.wall), median(tip.wall) / p,
      median(at_middle.wall), median(at_middle.wall) / p, p, peak_rss_mib());
  std::printf(
      "  cpu (all threads): tip %.0f ms, middle %.0f ms, cp %.0f ms; spread (min-max) tip %s, middle %s, "
      "cp %s ms\n",
      median(tip.cpu), median(at_middle.cpu), median(peer.cpu), spread(tip.wall).c_str(),
      spread(at_middle.wall).c_str(), spread(peer.wall).c_str());
  std::printf("  cp + sync of the copy median %.0f ms: tip ratio %.2f, middle ratio %.2f\n", pf,
              median(tip.wall) / pf, median(at_middle.wall) / pf);
  if (at_tip)
    std::printf("  tip/cp of each round: worst %.2f (goal <= 4 in every round: %s)\n",
                *std::max_element(tip_ratios.begin(), tip_ratios.end()),
                *std::max_element(tip_ratios.begin(), tip_ratios.end()) <= 4 ? "met" : "NOT met");
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("  load average %.1f\n", load);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}

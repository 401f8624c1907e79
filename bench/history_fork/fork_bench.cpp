// Forking a 64 MiB Claude transcript at the tip and at a middle turn (one parse for the anchor,
// then the line copy, the registration) beside `cp` of the same file in the same run.
//
//   bench_history_fork [mib=64] [rounds=3] [steps=both|tip|middle]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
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
  std::vector<double> tip, at_middle, peer, cpu_tip, cpu_middle, cpu_peer;
  for (int r = 0; r < rounds; ++r) {
    // Each side starts with nothing unwritten: a flush otherwise also waits for the other's pages.
    ::sync();
    auto start = Steady::now();
    double cpu = cpu_ms(RUSAGE_SELF);
    auto a = at_tip ? quilm::history::fork::run_fork(*db, "claude", id, std::nullopt)
                    : quilm::Result<quilm::history::fork::ForkPlan>(quilm::history::fork::ForkPlan{});
    tip.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    cpu_tip.push_back(cpu_ms(RUSAGE_SELF) - cpu);
    ::sync();
    start = Steady::now();
    cpu = cpu_ms(RUSAGE_SELF);
    auto b = in_middle ? quilm::history::fork::run_fork(*db, "claude", id, middle)
                       : quilm::Result<quilm::history::fork::ForkPlan>(quilm::history::fork::ForkPlan{});
    at_middle.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    cpu_middle.push_back(cpu_ms(RUSAGE_SELF) - cpu);
    if (!a || !b) {
      std::fprintf(stderr, "fork: %s\n", (!a ? a.error() : b.error()).c_str());
      return 1;
    }
    std::string cmd = fmt::format("cp '{0}' '{0}.copy{1}'", file.string(), r);
    ::sync();
    start = Steady::now();
    cpu = cpu_ms(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) return 1;
    peer.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    cpu_peer.push_back(cpu_ms(RUSAGE_CHILDREN) - cpu);
  }
  double p = median(peer);
  std::printf(
      "fork of a %.1f MiB transcript: tip median %.0f ms (ratio %.2f), middle median %.0f ms (ratio %.2f), "
      "cp median %.0f ms; goal <= 4; peak RSS %ld MiB\n",
      static_cast<double>(text.size()) / 1048576.0, median(tip), median(tip) / p, median(at_middle),
      median(at_middle) / p, p, peak_rss_mib());
  std::printf(
      "  cpu (all threads): tip %.0f ms, middle %.0f ms, cp %.0f ms; spread (min-max) tip %.0f-%.0f, "
      "middle %.0f-%.0f, cp %.0f-%.0f ms\n",
      median(cpu_tip), median(cpu_middle), median(cpu_peer), *std::min_element(tip.begin(), tip.end()),
      *std::max_element(tip.begin(), tip.end()), *std::min_element(at_middle.begin(), at_middle.end()),
      *std::max_element(at_middle.begin(), at_middle.end()), *std::min_element(peer.begin(), peer.end()),
      *std::max_element(peer.begin(), peer.end()));
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}

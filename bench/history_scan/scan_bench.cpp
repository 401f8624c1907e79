// The scanner over the synthetic corpus: the first full index (the pool's summary threads) against
// multi-threaded `rg -c '"type"'` over the same files, with the "scan://progress" events it sends;
// then unchanged rescans (the first one after a process start, measured in a fresh process, and
// warm ones) and a forced full pass. Peak RSS of each process is printed beside.
//
//   bench_history_scan <home> [bytes=2147483648] [sessions=10000] [workspaces=40] [rescans=7]
//
// Run it pinned to two free cores (e.g. `taskset -c 10,11`): rg then runs as many threads as the
// scan does; unpinned, rg takes up to 12 cores and the scan 4.
//
// <home> is written by the corpus generator when it holds no corpus yet, and reused otherwise; the
// index database lives in <home>/.quilm-bench/app.db and is started afresh for the first index.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../corpus/corpus.h"
#include "../history_common/bench_common.h"
#include "core/env.h"
#include "history/scanner.h"
#include "history/text.h"
#include "settings/db.h"
#include "settings/paths.h"

namespace stdfs = std::filesystem;
namespace corpus = quilm::bench::corpus;
namespace scanner = quilm::history::scanner;
using namespace quilm::bench::history;

namespace {

std::shared_ptr<quilm::db::Db> open_db(const stdfs::path& home, bool fresh) {
  stdfs::path dir = home / ".quilm-bench";
  if (fresh) {
    for (const char* f : {"app.db", "app.db-wal", "app.db-shm"}) stdfs::remove(dir / f);
  }
  stdfs::create_directories(dir);
  auto db = quilm::db::Db::open(dir / "app.db");
  if (!db) {
    std::fprintf(stderr, "app.db: %s\n", db.error().c_str());
    std::exit(1);
  }
  return *db;
}

// The rescans a fresh process makes: the first after its start, then warm ones.
int rescan_mode(const stdfs::path& home, int rescans, bool forced_pass) {
  use_home(home);
  auto db = open_db(home, false);
  std::vector<double> warm;
  double first = 0;
  for (int i = 0; i <= rescans; ++i) {
    std::lock_guard lock(scanner::SCAN_LOCK);
    auto t = Steady::now();
    if (auto r = scanner::scan_sessions(*db, nullptr); !r) {
      std::fprintf(stderr, "rescan: %s\n", r.error().c_str());
      return 1;
    }
    (i == 0 ? first : warm.emplace_back()) = ms_since(t);
  }
  if (!forced_pass) {
    std::printf("RESCAN first=%.1f warm=%.1f\n", first, median(warm));
    return 0;
  }
  // A forced full pass: the stored title rules are older, so every file is read again.
  (void)db->writer()->execute("UPDATE meta SET value='9' WHERE key='title_version'");
  auto t = Steady::now();
  {
    std::lock_guard lock(scanner::SCAN_LOCK);
    (void)scanner::scan_sessions(*db, nullptr);
  }
  const double forced = ms_since(t);
  std::printf("RESCAN first=%.1f warm=%.1f forced=%.1f rss=%ld\n", first, median(warm), forced,
              peak_rss_mib());
  return 0;
}

// The steps of an unchanged rescan, each timed (warm: the second round).
int phases_mode(const stdfs::path& home) {
  use_home(home);
  auto db = open_db(home, false);
  auto workspaces = db->list_workspace_paths().value();
  for (int round = 0; round < 2; ++round) {
    auto t = Steady::now();
    auto candidates = quilm::history::discovery::discover_sessions(workspaces);
    const double discover = ms_since(t);
    t = Steady::now();
    for (const auto& c : candidates) (void)quilm::history::file_stat(c.path);
    const double stats = ms_since(t);
    t = Steady::now();
    auto frames = db->load_accepted_frames();
    const double frames_ms = ms_since(t);
    t = Steady::now();
    (void)scanner::gc_missing_files(*db, candidates, scanner::default_mount_roots());
    const double missing = ms_since(t);
    t = Steady::now();
    (void)scanner::gc_vanished_sessions(*db);
    const double vanished = ms_since(t);
    t = Steady::now();
    (void)scanner::sync_codex_titles(*db);
    const double titles = ms_since(t);
    std::printf(
        "round %d: discovery %.1f ms (%zu candidates), stats %.1f, frames %.1f, missing files %.1f, "
        "vanished %.1f, codex titles %.1f\n",
        round, discover, candidates.size(), stats, frames_ms, missing, vanished, titles);
  }
  return 0;
}

// The steps of a first index, each timed, on a fresh database: listing, stats, summaries (reading
// and parsing, on the scanner's threads), then the whole pass again to give the writes and clean-ups
// as the rest.
int first_phases_mode(const stdfs::path& home, unsigned threads) {
  use_home(home);
  auto db = open_db(home, true);
  for (const auto& w : stdfs::directory_iterator(home / "work"))
    (void)db->writer()->execute("INSERT INTO workspaces(id, path, name, sort_order) VALUES(?1, ?2, ?1, 0)",
                                w.path().filename().string(), w.path().string());
  auto workspaces = db->list_workspace_paths().value();
  auto t = Steady::now();
  auto candidates = quilm::history::discovery::discover_sessions(workspaces);
  const double discover = ms_since(t);
  t = Steady::now();
  std::vector<scanner::CandidateStat> stats(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (auto st = quilm::history::file_stat(candidates[i].path))
      stats[i] = {true, static_cast<std::int64_t>(st->size), st->mtime_ms};
  const double stat_ms = ms_since(t);
  auto frames = db->load_accepted_frames().value();
  t = Steady::now();
  auto rows = scanner::summarize_candidates(candidates, stats, {}, {}, workspaces, frames, threads,
                                            scanner::kSummaryBytesInFlight, nullptr);
  const double summaries = ms_since(t);
  t = Steady::now();
  {
    std::lock_guard lock(scanner::SCAN_LOCK);
    (void)scanner::scan_sessions(*db, nullptr);
  }
  const double whole = ms_since(t);
  std::printf(
      "first index steps: listing %.1f ms (%zu candidates), stats %.1f, summaries %.1f (%u threads), whole "
      "pass %.1f\n",
      discover, candidates.size(), stat_ms, summaries, threads, whole);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_history_scan <home> [bytes] [sessions] [workspaces] [rescans]\n");
    return 2;
  }
  const stdfs::path home = stdfs::absolute(argv[1]);
  // The rescans of a fresh process (started by the run below; also by hand, "quick" skipping the
  // forced pass).
  if (argc > 2 && std::string(argv[2]) == "--phases") return phases_mode(home);
  if (argc > 2 && std::string(argv[2]) == "--first-phases")
    return first_phases_mode(
        home, argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : scanner::summary_threads());
  if (argc > 2 && std::string(argv[2]) == "--rescan")
    return rescan_mode(home, argc > 3 ? std::atoi(argv[3]) : 7,
                       !(argc > 4 && std::string(argv[4]) == "quick"));
  corpus::Knobs k;
  if (argc > 2) k.bytes = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) k.sessions = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) k.workspaces = std::strtoull(argv[4], nullptr, 10);
  const int rescans = argc > 5 ? std::atoi(argv[5]) : 7;

  if (!stdfs::exists(home / "work")) {
    auto t = Steady::now();
    auto sessions = corpus::generate(home, k);
    std::printf("corpus: %zu sessions written in %.1f s\n", sessions.size(), ms_since(t) / 1000);
  }
  use_home(home);
  auto db = open_db(home, true);
  std::uint64_t bytes = 0, files = 0;
  for (const char* top : {".claude", ".codex", ".pi", ".dsh"})
    for (const auto& e : stdfs::recursive_directory_iterator(home / top))
      if (e.is_regular_file()) {
        bytes += e.file_size();
        ++files;
      }
  for (const auto& w : stdfs::directory_iterator(home / "work"))
    (void)db->writer()->execute("INSERT INTO workspaces(id, path, name, sort_order) VALUES(?1, ?2, ?1, 0)",
                                w.path().filename().string(), w.path().string());

  // Warm the page cache as rg and the rescans will find it; again right before rg, so that neither
  // side reads what memory pressure from elsewhere on the machine pushed out meanwhile.
  auto warm = [&] {
    (void)std::system(fmt::format("cd '{}' && cat -- $(find .claude .codex .pi .dsh -type f) >/dev/null 2>&1",
                                  home.string())
                          .c_str());
  };
  warm();

  // The first index, with its progress events.
  std::mutex mu;
  std::vector<double> at;
  std::uint64_t last_done = 0;
  quilm::history::HistoryServices services;
  services.db = db;
  const auto start = Steady::now();
  services.scan_progress = [&](std::uint64_t done, std::uint64_t, bool) {
    std::lock_guard lock(mu);
    at.push_back(ms_since(start));
    last_done = done;
  };
  services.sessions_changed = [] {};
  double first_index = 0;
  {
    std::lock_guard lock(scanner::SCAN_LOCK);
    auto t = Steady::now();
    if (auto r = scanner::scan_sessions(*db, &services); !r) {
      std::fprintf(stderr, "scan: %s\n", r.error().c_str());
      return 1;
    }
    first_index = ms_since(t);
  }
  const long scan_rss = peak_rss_mib();
  double gap = 0;
  std::size_t gap_at = 0;
  for (std::size_t i = 1; i < at.size(); ++i)
    if (at[i] - at[i - 1] > gap) {
      gap = at[i] - at[i - 1];
      gap_at = i;
    }
  auto rows = db->reader()->query_row("SELECT COUNT(*) FROM sessions",
                                      [](const quilm::sqlite::Row& r) { return r.get<std::int64_t>(0); });

  // The peer: every core's worth of rg threads over the same files.
  warm();
  auto t = Steady::now();
  (void)std::system(
      fmt::format("cd '{}' && rg -c '\"type\"' .claude .codex .pi >/dev/null", home.string()).c_str());
  const double rg_plain = ms_since(t);
  // -z for the zstd logs: rg starts a decoder process per compressed file.
  t = Steady::now();
  (void)std::system(fmt::format("cd '{}' && rg -z -c '\"type\"' .dsh >/dev/null", home.string()).c_str());
  const double rg = rg_plain + ms_since(t);

  // Rescans in a fresh process (this process already holds warm caches).
  std::string out;
  if (FILE* p = ::popen(
          fmt::format("'/proc/{}/exe' '{}' --rescan {}", ::getpid(), home.string(), rescans).c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  double r_first = 0, r_warm = 0, r_forced = 0;
  long r_rss = 0;
  if (auto at_line = out.find("RESCAN "); at_line != std::string::npos)
    std::sscanf(out.c_str() + at_line, "RESCAN first=%lf warm=%lf forced=%lf rss=%ld", &r_first, &r_warm,
                &r_forced, &r_rss);

  std::printf("corpus: %llu files, %.0f MiB, %lld indexed sessions\n", static_cast<unsigned long long>(files),
              static_cast<double>(bytes) / 1048576.0, static_cast<long long>(rows ? *rows : -1));
  // The headline peer is rg over the plain transcripts: with -z, rg starts a decompressor process
  // per compressed file, which is most of its time there and says nothing about reading.
  std::printf(
      "first index:     %9.0f ms   rg -c '\"type\"' over the plain transcripts: %7.0f ms   ratio %.2f (goal "
      "<= 2)   peak RSS %ld MiB (goal <= 512)\n",
      first_index, rg_plain, first_index / rg_plain, scan_rss);
  std::printf("                 (rg with -z for the .dsh logs as well: %.0f ms, ratio %.2f)\n", rg,
              first_index / rg);
  // rg runs a thread per usable core (up to 12), the scan up to 4: pinned to 4 cores or fewer
  // (taskset), both run as many.
  std::printf("                 (%zu usable cores; the scan's summary threads: %u)\n",
              quilm::env::usable_processors(), scanner::summary_threads());
  std::printf(
      "progress events: %zu, last done %llu, largest gap %.0f ms (%.1f%% of the index) before event %zu; "
      "first event at %.0f ms, last at %.0f ms\n",
      at.size(), static_cast<unsigned long long>(last_done), gap, at.empty() ? 0 : 100 * gap / first_index,
      gap_at, at.empty() ? 0 : at.front(), at.empty() ? 0 : at.back());
  std::printf("unchanged rescan, first after start: %7.1f ms (goal <= 1000)\n", r_first);
  std::printf("unchanged rescan, warm (median):     %7.1f ms (goal <= 150)\n", r_warm);
  std::printf("forced full pass:                    %7.0f ms   (rescan process peak RSS %ld MiB)\n", r_forced,
              r_rss);
  return 0;
}

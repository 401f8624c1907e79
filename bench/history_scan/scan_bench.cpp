// The scanner over the synthetic corpus: the first full index (the pool's summary threads) of the
// whole corpus, with the "scan://progress" events it sends; then the headline, a first index over the
// files multi-threaded `rg -c '"type"'` reads and nothing else (a home of hard links to the plain
// transcripts, without the DSH logs, on a database of its own, in a fresh process) against rg over
// them; then unchanged rescans (the first one after a process start, measured in a fresh process, and
// warm ones) and a forced full pass. Peak RSS of each process is printed beside.
//
//   bench_history_scan <home> [bytes=2147483648] [sessions=10000] [workspaces=40] [rescans=7]
//   bench_history_scan <home> --first-phases [threads] [plain]   the first index's steps, with their CPU
//   bench_history_scan <home> --plain-first              the plain transcripts' first index alone
//   bench_history_scan <home> --first                    the whole corpus's first index alone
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
#include "platform/allocator.h"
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

// Registers every folder of <work> as a workspace.
void add_workspaces(quilm::db::Db& db, const stdfs::path& work) {
  for (const auto& w : stdfs::directory_iterator(work))
    (void)db.writer()->execute("INSERT INTO workspaces(id, path, name, sort_order) VALUES(?1, ?2, ?1, 0)",
                               w.path().filename().string(), w.path().string());
}

// Reads the files below the named folders of <home> once, so that the page cache holds them as the
// peer finds them.
void warm(const stdfs::path& home, std::string_view tops) {
  (void)std::system(
      fmt::format("cd '{}' && cat -- $(find {} -type f) >/dev/null 2>&1", home.string(), tops).c_str());
}

// A timed first index with its progress events.
struct FirstIndex {
  double ms = 0;
  std::vector<double> events;  // when each progress event came, from the start
  std::uint64_t last_done = 0;
};

FirstIndex first_index(const std::shared_ptr<quilm::db::Db>& db) {
  FirstIndex out;
  std::mutex mu;
  quilm::history::HistoryServices services;
  services.db = db;
  const auto start = Steady::now();
  services.scan_progress = [&](std::uint64_t done, std::uint64_t, bool) {
    std::lock_guard lock(mu);
    out.events.push_back(ms_since(start));
    out.last_done = done;
  };
  services.sessions_changed = [] {};
  std::lock_guard lock(scanner::SCAN_LOCK);
  auto t = Steady::now();
  if (auto r = scanner::scan_sessions(*db, &services); !r) {
    std::fprintf(stderr, "scan: %s\n", r.error().c_str());
    std::exit(1);
  }
  out.ms = ms_since(t);
  return out;
}

// The plain transcripts alone (what the peer reads, without the DSH logs) in a home of their own:
// <home>/.plain-transcripts holds hard links to the same files, so the page cache is shared.
stdfs::path plain_home(const stdfs::path& home) {
  stdfs::path plain = home / ".plain-transcripts";
  if (!stdfs::exists(plain / ".pi")) {
    stdfs::remove_all(plain);
    stdfs::create_directories(plain);
    if (std::system(fmt::format("cd '{}' && cp -al .claude .codex .pi '{}'", home.string(), plain.string())
                        .c_str()) != 0) {
      std::fprintf(stderr, "cannot link the plain transcripts into %s\n", plain.c_str());
      std::exit(1);
    }
  }
  return plain;
}

// A first index over the corpus's home, or with `plain` over the plain transcripts' home, on a fresh
// database of its own, after the same warm-up as the whole corpus's (the workspaces are the
// corpus's own).
int first_alone_mode(const stdfs::path& home, bool plain) {
  const stdfs::path root = plain ? plain_home(home) : home;
  use_home(root);
  auto db = open_db(root, true);
  add_workspaces(*db, home / "work");
  warm(root, plain ? ".claude .codex .pi" : ".claude .codex .pi .dsh");
  const double cpu = cpu_ms();
  auto run = first_index(db);
  const double cpu_used = cpu_ms() - cpu;
  auto rows = db->reader()->query_row("SELECT COUNT(*) FROM sessions",
                                      [](const quilm::sqlite::Row& r) { return r.get<std::int64_t>(0); });
  std::printf("%s first=%.1f rows=%lld rss=%ld cpu=%.0f\n", plain ? "PLAIN" : "WHOLE", run.ms,
              static_cast<long long>(rows ? *rows : -1), peak_rss_mib(), cpu_used);
  return 0;
}

// The steps of a first index, each timed with the CPU it took (over the wall time of as many cores as
// the pass has threads: 100% when every thread was busy throughout), on a fresh database: listing,
// stats, summaries (reading and parsing, on the scanner's threads, with the moments results came in),
// then the whole pass again to give the writes and clean-ups as the rest, and those clean-ups alone.
// With `plain`, over the plain transcripts' home.
int first_phases_mode(const stdfs::path& home, unsigned threads, bool plain) {
  const stdfs::path root = plain ? plain_home(home) : home;
  use_home(root);
  auto db = open_db(root, true);
  add_workspaces(*db, home / "work");
  auto workspaces = db->list_workspace_paths().value();
  auto t = Steady::now();
  double c = cpu_ms();
  auto candidates = quilm::history::discovery::discover_sessions(workspaces);
  const double discover = ms_since(t), discover_cpu = cpu_ms() - c;
  t = Steady::now();
  c = cpu_ms();
  std::vector<scanner::CandidateStat> stats(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (auto st = quilm::history::file_stat(candidates[i].path))
      stats[i] = {true, static_cast<std::int64_t>(st->size), st->mtime_ms};
  const double stat_ms = ms_since(t), stat_cpu = cpu_ms() - c;
  auto frames = db->load_accepted_frames().value();
  std::vector<double> done_at(candidates.size());
  t = Steady::now();
  c = cpu_ms();
  auto rows = scanner::summarize_candidates(candidates, stats, {}, {}, workspaces, frames, threads,
                                            scanner::kSummaryBytesInFlight,
                                            [&](std::uint64_t k) { done_at[k - 1] = ms_since(t); });
  const double summaries = ms_since(t), summaries_cpu = cpu_ms() - c;
  t = Steady::now();
  c = cpu_ms();
  {
    std::lock_guard lock(scanner::SCAN_LOCK);
    (void)scanner::scan_sessions(*db, nullptr);
  }
  const double whole = ms_since(t), whole_cpu = cpu_ms() - c;
  t = Steady::now();
  (void)scanner::gc_missing_files(*db, candidates, scanner::default_mount_roots());
  (void)scanner::gc_vanished_sessions(*db);
  (void)scanner::sync_codex_titles(*db);
  const double tidy = ms_since(t);
  auto busy = [&](double cpu, double wall, unsigned cores) { return 100 * cpu / (wall * cores); };
  std::printf(
      "first index steps: listing %.1f ms (%zu candidates, CPU %.0f%% of one core), stats %.1f (%.0f%%), "
      "summaries %.1f (%u threads, CPU %.0f%% of theirs), whole pass %.1f (CPU %.0f%% of %u cores), its "
      "clean-ups alone %.1f\n",
      discover, candidates.size(), busy(discover_cpu, discover, 1), stat_ms, busy(stat_cpu, stat_ms, 1),
      summaries, threads, busy(summaries_cpu, summaries, threads), whole, busy(whole_cpu, whole, threads),
      threads, tidy);
  if (!done_at.empty()) {
    auto at = [&](double f) {
      return done_at[std::min(done_at.size() - 1,
                              static_cast<std::size_t>(f * static_cast<double>(done_at.size())))];
    };
    std::printf("summaries came in: first %.1f ms, 50%% %.1f, 90%% %.1f, 99%% %.1f, last %.1f\n",
                done_at.front(), at(0.5), at(0.9), at(0.99), done_at.back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_history_scan <home> [bytes] [sessions] [workspaces] [rescans]\n");
    return 2;
  }
  quilm::platform::tune_allocator();  // as the program does at start
  const stdfs::path home = stdfs::absolute(argv[1]);
  // The rescans of a fresh process (started by the run below; also by hand, "quick" skipping the
  // forced pass).
  if (argc > 2 && std::string(argv[2]) == "--phases") return phases_mode(home);
  if (argc > 2 && std::string(argv[2]) == "--first-phases")
    return first_phases_mode(
        home, argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : scanner::summary_threads(),
        argc > 4 && std::string(argv[4]) == "plain");
  if (argc > 2 && std::string(argv[2]) == "--plain-first") return first_alone_mode(home, true);
  if (argc > 2 && std::string(argv[2]) == "--first") return first_alone_mode(home, false);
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
  add_workspaces(*db, home / "work");

  // Warm the page cache as rg and the rescans will find it; again right before rg, so that neither
  // side reads what memory pressure from elsewhere on the machine pushed out meanwhile.
  warm(home, ".claude .codex .pi .dsh");
  const FirstIndex run = first_index(db);
  const double first_index_ms = run.ms;
  const std::vector<double>& at = run.events;
  const std::uint64_t last_done = run.last_done;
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
  warm(home, ".claude .codex .pi .dsh");
  auto t = Steady::now();
  (void)std::system(
      fmt::format("cd '{}' && rg -c '\"type\"' .claude .codex .pi >/dev/null", home.string()).c_str());
  const double rg_plain = ms_since(t);
  // -z for the zstd logs: rg starts a decoder process per compressed file.
  t = Steady::now();
  (void)std::system(fmt::format("cd '{}' && rg -z -c '\"type\"' .dsh >/dev/null", home.string()).c_str());
  const double rg = rg_plain + ms_since(t);

  // What this program prints when run again with the arguments, in a fresh process.
  auto child = [&](const std::string& args) {
    std::string out;
    if (FILE* p =
            ::popen(fmt::format("'/proc/{}/exe' '{}' {}", ::getpid(), home.string(), args).c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  };
  // The like-for-like row: a first index over the files rg read, and nothing else.
  double plain_ms = 0;
  long long plain_rows = 0;
  long plain_rss = 0;
  {
    const std::string out = child("--plain-first");
    if (auto at_line = out.find("PLAIN "); at_line != std::string::npos)
      std::sscanf(out.c_str() + at_line, "PLAIN first=%lf rows=%lld rss=%ld", &plain_ms, &plain_rows,
                  &plain_rss);
  }

  // Rescans in a fresh process (this process already holds warm caches).
  const std::string out = child(fmt::format("--rescan {}", rescans));
  double r_first = 0, r_warm = 0, r_forced = 0;
  long r_rss = 0;
  if (auto at_line = out.find("RESCAN "); at_line != std::string::npos)
    std::sscanf(out.c_str() + at_line, "RESCAN first=%lf warm=%lf forced=%lf rss=%ld", &r_first, &r_warm,
                &r_forced, &r_rss);

  std::printf("corpus: %llu files, %.0f MiB, %lld indexed sessions\n", static_cast<unsigned long long>(files),
              static_cast<double>(bytes) / 1048576.0, static_cast<long long>(rows ? *rows : -1));
  // The headline is like for like: a first index over the files rg reads, the plain transcripts
  // (with -z, rg starts a decompressor process per compressed file, which is most of its time there
  // and says nothing about reading).
  std::printf(
      "first index over the plain transcripts: %7.0f ms (%lld sessions, peak RSS %ld MiB)   rg -c '\"type\"' "
      "over them: %7.0f ms   ratio %.2f (goal <= 2)\n",
      plain_ms, plain_rows, plain_rss, rg_plain, plain_ms / rg_plain);
  // The whole corpus, the DSH logs and their decoding with it.
  std::printf(
      "first index over the whole corpus:      %7.0f ms   peak RSS %ld MiB (goal <= 512)   against the same "
      "rg: %.2f; against rg with -z for the .dsh logs as well (%.0f ms): %.2f\n",
      first_index_ms, scan_rss, first_index_ms / rg_plain, rg, first_index_ms / rg);
  // rg runs a thread per usable core (up to 12), the scan up to 4: pinned to 4 cores or fewer
  // (taskset), both run as many.
  std::printf("                 (%zu usable cores; the scan's summary threads: %u)\n",
              quilm::env::usable_processors(), scanner::summary_threads());
  std::printf(
      "progress events: %zu, last done %llu, largest gap %.0f ms (%.1f%% of the index) before event %zu; "
      "first event at %.0f ms, last at %.0f ms\n",
      at.size(), static_cast<unsigned long long>(last_done), gap, at.empty() ? 0 : 100 * gap / first_index_ms,
      gap_at, at.empty() ? 0 : at.front(), at.empty() ? 0 : at.back());
  std::printf("unchanged rescan, first after start: %7.1f ms (goal <= 1000)\n", r_first);
  std::printf("unchanged rescan, warm (median):     %7.1f ms (goal <= 150)\n", r_warm);
  std::printf("forced full pass:                    %7.0f ms   (rescan process peak RSS %ld MiB)\n", r_forced,
              r_rss);
  return 0;
}

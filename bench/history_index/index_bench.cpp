// The message index's first pass over the synthetic corpus of every history benchmark: resident
// memory sampled through the pass, anonymous (heaps, parsed texts) and file-backed (mapped database
// and program pages) apart, with the allocator tuned as quilm-next tunes it.
//
//   bench_history_index <home> [bytes=2147483648] [sessions=10000] [workspaces=40]
//
// <home> gets the corpus when it holds none yet (the time it took is printed), and the scanner's
// session rows in <home>/.quilm-index-bench/scan.db when that is missing; each run copies those
// rows into a fresh pass.db beside it and makes the first pass over every session. With
// QUILM_BENCH_PEERS set the texts the pass indexed are then inserted again into empty copies of
// the schema in one transaction each, one peer row per insert:
//   1. with FTS5's default settings;
//   2. tuned for a bulk load;
//   3. tuned, with a savepoint per session as the pass keeps them (what the savepoints cost);
//   4. with the pass's own settings and a savepoint per session (what the pass's settings cost
//      against the tuned ones, and the rest of the pass against it);
//   5. tuned, with each session's texts in one statement from a temporary table, as the pass
//      writes them.
// QUILM_BENCH_PEER_ROWS="2,5" runs only those rows (counted from 1).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../corpus/corpus.h"
#include "../history_common/bench_common.h"
#include "../history_common/fts_peers.h"
#include "core/sqlite.h"
#include "history/scanner.h"
#include "history/search.h"
#include "platform/allocator.h"
#include "settings/db.h"

namespace stdfs = std::filesystem;
namespace corpus = quilm::bench::corpus;
namespace scanner = quilm::history::scanner;
using namespace quilm::bench::history;

namespace {

// Kibibytes of the named lines of /proc/self/status.
struct Resident {
  long rss = 0, anon = 0, file = 0, shmem = 0;
};

Resident read_status() {
  Resident r;
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    long v = 0;
    if (std::sscanf(line, "VmRSS: %ld kB", &v) == 1) r.rss = v;
    if (std::sscanf(line, "RssAnon: %ld kB", &v) == 1) r.anon = v;
    if (std::sscanf(line, "RssFile: %ld kB", &v) == 1) r.file = v;
    if (std::sscanf(line, "RssShmem: %ld kB", &v) == 1) r.shmem = v;
  }
  std::fclose(f);
  return r;
}

// Samples the resident sizes every 20 ms on a thread of its own until stopped; keeps each peak
// and a sample every `every` for the curve.
class Sampler {
 public:
  explicit Sampler(std::chrono::milliseconds every) : every_(every), thread_([this] { run(); }) {}
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Resident peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void print_curve() {
    std::lock_guard lock(mu_);
    std::printf("  resident MiB over the pass (anon + file):");
    for (const auto& [s, r] : curve_) std::printf(" %.0fs:%ld+%ld", s, r.anon / 1024, r.file / 1024);
    std::printf("\n");
  }

 private:
  void run() {
    const auto start = Steady::now();
    auto next_kept = start;
    while (!stop_) {
      const Resident r = read_status();
      {
        std::lock_guard lock(mu_);
        peak_.rss = std::max(peak_.rss, r.rss);
        peak_.anon = std::max(peak_.anon, r.anon);
        peak_.file = std::max(peak_.file, r.file);
        peak_.shmem = std::max(peak_.shmem, r.shmem);
        if (Steady::now() >= next_kept) {
          curve_.emplace_back(ms_since(start) / 1000, r);
          next_kept += every_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Resident peak_;
  std::vector<std::pair<double, Resident>> curve_;
  std::thread thread_;
};

std::shared_ptr<quilm::db::Db> open_or_exit(const stdfs::path& p) {
  auto db = quilm::db::Db::open(p);
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", p.c_str(), db.error().c_str());
    std::exit(1);
  }
  return *db;
}

void remove_db(const stdfs::path& p) {
  for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(p.string() + suffix);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_history_index <home> [bytes] [sessions] [workspaces]\n");
    return 2;
  }
  // As quilm-next does at start, before any thread exists: the heaps behave as they do there.
  quilm::platform::tune_allocator();
  const stdfs::path home = stdfs::absolute(argv[1]);
  corpus::Knobs k;
  if (argc > 2) k.bytes = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) k.sessions = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) k.workspaces = std::strtoull(argv[4], nullptr, 10);
  if (!stdfs::exists(home / "work")) {
    auto t = Steady::now();
    auto sessions = corpus::generate(home, k);
    std::printf("corpus: %zu sessions written in %.1f s\n", sessions.size(), ms_since(t) / 1000);
  }
  use_home(home);
  const stdfs::path dir = home / ".quilm-index-bench";
  stdfs::create_directories(dir);
  const stdfs::path scan_db = dir / "scan.db", pass_db = dir / "pass.db";
  if (!stdfs::exists(scan_db)) {
    auto db = open_or_exit(scan_db);
    for (const auto& w : stdfs::directory_iterator(home / "work"))
      (void)db->writer()->execute("INSERT INTO workspaces(id, path, name, sort_order) VALUES(?1, ?2, ?1, 0)",
                                  w.path().filename().string(), w.path().string());
    auto t = Steady::now();
    std::lock_guard lock(scanner::SCAN_LOCK);
    if (auto r = scanner::scan_sessions(*db, nullptr); !r) {
      std::fprintf(stderr, "scan: %s\n", r.error().c_str());
      return 1;
    }
    (void)db->writer()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("scan: %.1f s\n", ms_since(t) / 1000);
  }
  remove_db(pass_db);
  stdfs::copy_file(scan_db, pass_db);
  std::uint64_t bytes = 0, files = 0;
  for (const char* top : {".claude", ".codex", ".pi", ".dsh", ".kimi", ".grok", ".minimax"})
    if (stdfs::exists(home / top))
      for (const auto& e : stdfs::recursive_directory_iterator(home / top))
        if (e.is_regular_file()) {
          bytes += e.file_size();
          ++files;
        }

  auto db = open_or_exit(pass_db);
  const auto pending = quilm::history::search::count_pending(*db);
  const Resident before = read_status();
  double pass_s = 0, prepare_s = 0;
  Resident pass_peak, prepare_peak;
  std::int64_t indexed = 0;
  {
    Sampler sampler(std::chrono::seconds(10));
    auto t = Steady::now();
    auto r = quilm::history::search::index_pending(*db);
    pass_s = ms_since(t) / 1000;
    pass_peak = sampler.peak();
    if (!r) {
      std::fprintf(stderr, "index pass: %s\n", r.error().c_str());
      return 1;
    }
    indexed = *r;
    sampler.print_curve();
  }
  {
    Sampler sampler(std::chrono::seconds(10));
    auto t = Steady::now();
    (void)quilm::history::search::prepare_queries(*db);
    prepare_s = ms_since(t) / 1000;
    prepare_peak = sampler.peak();
  }
  auto messages = db->reader()->query_row("SELECT COUNT(*) FROM session_messages",
                                          [](const quilm::sqlite::Row& r) { return r.i64(0); });
  std::printf("corpus: %llu files, %.0f MiB; %lld sessions pending, %lld indexed, %lld messages\n",
              static_cast<unsigned long long>(files), static_cast<double>(bytes) / 1048576.0,
              static_cast<long long>(pending ? *pending : -1), static_cast<long long>(indexed),
              static_cast<long long>(messages ? *messages : -1));
  std::printf("first index pass: %.1f s; database %.0f MiB\n", pass_s,
              static_cast<double>(stdfs::file_size(pass_db)) / 1048576.0);
  std::printf(
      "resident during the pass: peak VmRSS %ld MiB (goal <= 512), peak RssAnon %ld MiB, peak RssFile "
      "%ld MiB, peak RssShmem %ld MiB; before the pass %ld MiB (anon %ld, file %ld)\n",
      pass_peak.rss / 1024, pass_peak.anon / 1024, pass_peak.file / 1024, pass_peak.shmem / 1024,
      before.rss / 1024, before.anon / 1024, before.file / 1024);
  std::printf(
      "preparing the queries after it: %.2f s, peak VmRSS %ld MiB (RssAnon %ld MiB, RssFile %ld MiB)\n",
      prepare_s, prepare_peak.rss / 1024, prepare_peak.anon / 1024, prepare_peak.file / 1024);

  if (std::getenv("QUILM_BENCH_PEERS")) {
    std::vector<quilm::bench::history::PeerText> texts;
    {
      auto conn = db->reader();
      auto st = conn->prepare("SELECT session_id, seq, text FROM session_messages ORDER BY id").value();
      while (st.step().value())
        texts.push_back({st.row().text(0).value(), st.row().i64(1).value(), st.row().text(2).value()});
    }
    db.reset();
    // The peer rows of the header, in its order.
    using Settings = PeerLoad::Settings;
    const struct {
      PeerLoad load;
      const char* name;
    } peers[] = {{{Settings::defaults, false}, " (default settings)"},
                 {{Settings::bulk, false}, " tuned for a bulk load"},
                 {{Settings::bulk, true}, " tuned for a bulk load, a savepoint per session"},
                 {{Settings::pass, true}, " with the pass's settings and a savepoint per session"},
                 {{Settings::bulk, false, true}, " tuned for a bulk load, one statement per session"}};
    const char* only = std::getenv("QUILM_BENCH_PEER_ROWS");
    for (std::size_t row = 0; row < std::size(peers); ++row) {
      const auto& peer = peers[row];
      if (only && !std::strchr(only, static_cast<char>('1' + row))) continue;
      const stdfs::path p = dir / "peer.db";
      remove_db(p);
      const double s = bare_fts_insert(p, texts, peer.load);
      std::printf("peer: bare FTS5 insert%s %.1f s; our pass / it %.2fx\n", peer.name, s, pass_s / s);
      remove_db(p);
    }
  }
  remove_db(pass_db);
  return 0;
}

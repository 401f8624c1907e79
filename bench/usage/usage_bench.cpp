// The usage scan and query beside ccusage on the same generated Claude transcripts.
//
//   bench_usage [home] [runs=5] [cold|full|incremental|query]
//
// home holds .claude/projects; without it the tree is generated in the temporary folder with
// tests/peers/usage_tree.py (400 files, 67,200 responses, about 230 MB) and removed at the end.
// ccusage is QUILM_CCUSAGE or tests/peers/node_modules/.bin/ccusage, started with `env -i` as a
// user would run it: `ccusage claude daily --json --offline -z UTC`. Its figure includes its
// start; so do ours (the database is opened for every step, as the commands open it).
//
// Paths measured, each the median of the runs:
//   cold      an empty database, the first scan of every file, then the daily query; the scan's tail
//             (building the time index, closing the connection) runs beside the query, as the scan
//             task leaves it to the worker pool once its result is out; the time until the tail
//             is done is printed beside
//   cold/1    the same with one reading thread (the files read one after the other)
//   full      a full rescan of a filled database (one transaction), then the daily query
//   everyday  an incremental scan that finds nothing new, then the daily query
//   hourly    the hourly query alone over the same days
// Before any figure counts, the per-day sums of the daily query must equal ccusage's.
//
// With a third argument one step runs alone, `runs` times, without ccusage (for a profiler):
// cold (an empty database and its first scan, the time index and the connection's close included), full (a
// full rescan), incremental (a scan that finds nothing new), query (the daily query) or unindexed (the
// daily query without the time index, as right after a first scan). The calling thread is the scan's one
// writer; its time on a processor and waiting for one are printed too.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "usage/query.h"
#include "usage/scanner.h"

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace quilm;
using namespace quilm::usage_stats;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

stdfs::path source_dir() {
  const char* s = std::getenv("QUILM_SOURCE_DIR");
  return s ? stdfs::path(s) : stdfs::current_path();
}

// Runs argv with stdout to `out`; its time in ms, or a negative value when it failed.
double run_to_file(const std::vector<std::string>& argv, const stdfs::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t = Steady::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ms_since(t);
}

struct Sums {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  bool operator==(const Sums&) const = default;
};
using DaySums = std::map<std::string, Sums>;

DaySums sums_of(const QueryResponse& r) {
  DaySums d;
  for (const auto& row : r.rows) {
    auto& s = d[row.bucket];
    s.input += row.input;
    s.output += row.output;
    s.cache_read += row.cacheRead;
    s.cache_write += row.cacheWrite;
  }
  return d;
}

DaySums sums_of(const Json& cc) {
  DaySums d;
  for (const auto& day : cc["daily"]) {
    auto& s = d[day["date"].get<std::string>()];
    s.input += day["inputTokens"].get<int64_t>();
    s.output += day["outputTokens"].get<int64_t>();
    s.cache_read += day["cacheReadTokens"].get<int64_t>();
    s.cache_write += day["cacheCreationTokens"].get<int64_t>();
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const stdfs::path work = stdfs::temp_directory_path() / ("bench-usage-" + std::to_string(::getpid()));
  stdfs::create_directories(work);
  struct Remove {
    stdfs::path p;
    ~Remove() {
      std::error_code ec;
      stdfs::remove_all(p, ec);
    }
  } remove_work{work};

  stdfs::path home = argc > 1 ? stdfs::path(argv[1]) : work / "home";
  if (argc <= 1) {
    const std::string gen = "python3 " + (source_dir() / "tests/peers/usage_tree.py").string() + " " +
                            home.string() +
                            " --days 30 --files 400 --responses 168 --codex-files 0 --pad 2900";
    if (std::system(gen.c_str()) != 0) {
      std::fprintf(stderr, "generator failed: %s\n", gen.c_str());
      return 2;
    }
  }
  const stdfs::path projects = home / ".claude" / "projects";
  uintmax_t bytes = 0;
  size_t files = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(projects))
    if (e.is_regular_file()) bytes += e.file_size(), ++files;

  const char* cc_env = std::getenv("QUILM_CCUSAGE");
  const std::string ccusage =
      cc_env ? std::string(cc_env) : (source_dir() / "tests/peers/node_modules/.bin/ccusage").string();
  const std::vector<std::string> cc_argv = {"env",
                                            "-i",
                                            "HOME=" + home.string(),
                                            "CLAUDE_CONFIG_DIR=" + (home / ".claude").string(),
                                            "PATH=/usr/bin:/bin",
                                            ccusage,
                                            "claude",
                                            "daily",
                                            "--json",
                                            "--offline",
                                            "-z",
                                            "UTC"};

  const std::vector<UsageSource> claude = {UsageSource{SourceKind::claude, "claude", {projects}}};
  const stdfs::path db_file = work / "usage-stats.db";
  auto daily = validate_query(QueryRequest{"2025-02-01", "2025-04-30", std::nullopt, 0});
  auto hourly = validate_query(QueryRequest{"2025-02-01", "2025-04-30", std::string("hour"), 0});
  if (!daily || !hourly) {
    std::fprintf(stderr, "query: %s\n", (daily ? hourly.error() : daily.error()).c_str());
    return 1;
  }
  // A scan as the scan task runs it, then the query that its "changed" event starts. The scan's
  // tail (the time index a first scan leaves out, and the connection's close, which copies the log
  // into the database) runs beside the query on a thread of its own, as it does on the worker pool.
  // answered: until the query's answer; scanned: until the scan's result; tail: until the tail is
  // done, from the start too.
  struct Times {
    std::vector<double>* answered = nullptr;
    std::vector<double>* scanned = nullptr;
    std::vector<double>* tail = nullptr;
  };
  std::vector<double> cold_scan_only, cold_tail;
  auto scan_then_query = [&](bool full, const UsageQuery& q, Times times = {},
                             unsigned readers = 0) -> Result<QueryResponse> {
    const auto t = Steady::now();
    std::optional<UsageDb> db = QTRY(UsageDb::open(db_file));
    QTRY_VOID(scan_all(*db, claude, full, nullptr, Clock::system(), readers));
    if (times.scanned) times.scanned->push_back(ms_since(t));
    double tail_done = 0;
    std::thread tail([&] {
      (void)complete_time_index(*db);
      db.reset();
      tail_done = ms_since(t);
    });
    auto r = query_task(db_file, q);
    if (times.answered) times.answered->push_back(ms_since(t));
    tail.join();
    if (times.tail) times.tail->push_back(tail_done);
    return r;
  };
  auto drop_db = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(db_file.string() + suffix);
  };

  if (argc > 3) {
    const std::string step = argv[3];
    if (step != "cold" && step != "full" && step != "incremental" && step != "query" && step != "unindexed") {
      std::fprintf(stderr, "unknown step %s (cold, full, incremental, query or unindexed)\n", step.c_str());
      return 2;
    }
    // The calling thread's own time: on the processor, and waiting for one (other programs' load).
    auto thread_ms = [] {
      std::ifstream f("/proc/thread-self/schedstat");
      double on = 0, waiting = 0;
      f >> on >> waiting;
      return std::pair(on / 1e6, waiting / 1e6);
    };
    std::vector<double> times, cpu, queued, before_close;
    // Where a step's time goes: opening the database, the scan, the connection's close (which
    // copies the log into the database), and the daily query after it; the log's size at the close.
    std::vector<double> opening, scanning, indexing, closing, querying, log_mb;
    if (step != "cold") {
      drop_db();
      if (auto r = scan_then_query(false, *daily); !r)
        return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
      if (step == "unindexed") {
        auto db = UsageDb::open(db_file);
        if (!db || !db->drop_time_index()) return std::fprintf(stderr, "cannot drop the time index\n"), 1;
      }
    }
    const bool scans = step != "query" && step != "unindexed";
    for (int i = 0; i < runs; ++i) {
      if (step == "cold") drop_db();
      const auto t = Steady::now();
      const auto [on0, waiting0] = thread_ms();
      if (!scans) {
        if (auto r = query_task(db_file, *daily); !r)
          return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
      } else {
        auto db = UsageDb::open(db_file);
        if (!db) return std::fprintf(stderr, "%s\n", db.error().c_str()), 1;
        opening.push_back(ms_since(t));
        if (auto r = scan_all(*db, claude, step == "full", nullptr, Clock::system()); !r)
          return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        before_close.push_back(ms_since(t));
        const auto x = Steady::now();
        if (auto r = complete_time_index(*db); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        indexing.push_back(ms_since(x));
        std::error_code ec;
        const auto wal = stdfs::file_size(db_file.string() + "-wal", ec);
        log_mb.push_back(ec ? 0 : static_cast<double>(wal) / 1e6);
        const auto c = Steady::now();
        db = fail("closed");
        closing.push_back(ms_since(c));
      }
      times.push_back(ms_since(t));
      const auto [on1, waiting1] = thread_ms();
      cpu.push_back(on1 - on0);
      queued.push_back(waiting1 - waiting0);
      if (scans) {
        scanning.push_back(before_close.back() - opening.back());
        const auto q = Steady::now();
        if (auto r = query_task(db_file, *daily); !r)
          return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        querying.push_back(ms_since(q));
      }
    }
    std::printf(
        "%s: median %.1f ms (fastest %.1f); the calling thread ran %.1f ms and waited %.1f ms for a "
        "processor",
        step.c_str(), median(times), *std::min_element(times.begin(), times.end()), median(cpu),
        median(queued));
    if (!before_close.empty()) std::printf("; %.1f ms before the connection closed", median(before_close));
    std::printf("; %d runs\n", runs);
    if (!opening.empty())
      std::printf(
          "  open %.1f ms, scan %.1f ms, the time index %.1f ms, close %.1f ms (log %.1f MB), then the daily "
          "query %.1f ms\n",
          median(opening), median(scanning), median(indexing), median(closing), median(log_mb),
          median(querying));
    return 0;
  }

  std::vector<double> cold, cold_one, cold_one_scan, full, everyday, hour, cc;
  size_t responses = 0;
  for (int i = 0; i < runs; ++i) {
    const stdfs::path cc_out = work / "ccusage.json";
    const double c = run_to_file(cc_argv, cc_out);
    if (c < 0) {
      std::fprintf(stderr, "ccusage failed (%s)\n", ccusage.c_str());
      return 1;
    }
    cc.push_back(c);

    // The two cold scans take turns going first.
    auto cold_one_reader = [&]() -> Result<void> {
      drop_db();
      auto r1 = scan_then_query(false, *daily, {&cold_one, &cold_one_scan}, 1);
      if (!r1) return fail("cold scan, one reader: " + r1.error());
      return {};
    };
    if (i % 2 == 1)
      if (auto c1 = cold_one_reader(); !c1) return std::fprintf(stderr, "%s\n", c1.error().c_str()), 1;
    drop_db();
    auto r = scan_then_query(false, *daily, {&cold, &cold_scan_only, &cold_tail});
    if (!r) {
      std::fprintf(stderr, "cold scan: %s\n", r.error().c_str());
      return 1;
    }
    if (i == 0) {
      auto text = fs::read_file(cc_out);
      auto theirs = text ? json::parse(*text) : Result<Json>(fail("unreadable"));
      if (!theirs || sums_of(*theirs) != sums_of(*r)) {
        std::fprintf(stderr, "the per-day sums differ from ccusage's; no figure counts\n");
        return 1;
      }
      for (const auto& row : r->rows) responses += static_cast<size_t>(row.requests);
    }

    if (i % 2 == 0)
      if (auto c1 = cold_one_reader(); !c1) return std::fprintf(stderr, "%s\n", c1.error().c_str()), 1;

    r = scan_then_query(true, *daily, {&full});
    if (!r) return std::fprintf(stderr, "full scan: %s\n", r.error().c_str()), 1;

    r = scan_then_query(false, *daily, {&everyday});
    if (!r) return std::fprintf(stderr, "incremental scan: %s\n", r.error().c_str()), 1;

    auto t = Steady::now();
    r = query_task(db_file, *hourly);
    hour.push_back(ms_since(t));
    if (!r) return std::fprintf(stderr, "hourly query: %s\n", r.error().c_str()), 1;
  }
  const double c = median(cc), co = median(cold), f = median(full), e = median(everyday), h = median(hour);
  std::printf("tree %.1f MB, %zu files, %zu responses; %d runs (medians); per-day sums equal ccusage's\n",
              static_cast<double>(bytes) / 1e6, files, responses, runs);
  std::printf("ccusage claude daily:          %8.1f ms\n", c);
  std::printf("cold scan + daily query:       %8.1f ms  ratio ccusage/ours %.2f (goal >= 1.3)\n", co, c / co);
  std::printf("  of which the scan:           %8.1f ms (its tail done after %.1f ms)\n",
              median(cold_scan_only), median(cold_tail));
  std::printf("cold, one reading thread:      %8.1f ms  ratio %.2f\n", median(cold_one),
              c / median(cold_one));
  std::printf("  of which the scan:           %8.1f ms\n", median(cold_one_scan));
  std::printf("full rescan + daily query:     %8.1f ms  ratio %.2f\n", f, c / f);
  std::printf("incremental scan + daily query:%8.1f ms  ratio %.2f (goal >= 3)\n", e, c / e);
  std::printf("hourly query:                  %8.1f ms\n", h);
  return 0;
}

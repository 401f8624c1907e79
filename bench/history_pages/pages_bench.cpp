// Session pages on generated Claude transcripts, beside the naive approach in the same run.
//
//   bench_history_pages [mib=64] [sessions=40]
//
// Measured:
//   paging     a `mib` MiB transcript paged back from the newest page to the first (limit 100):
//              the first page (parse + cache store), the later pages (p50/p99, cache hits), and the
//              naive approach (a full parse per page, no cache) on the first 20 pages.
//   switching  2000 page loads spread over `sessions` recent sessions of 1 MiB (Zipf-like choice):
//              the hit rate and p50/p99 of a load; the cache holds 32 sessions.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "history/extract/messages.h"
#include "history/page_cache.h"
#include "history/reader/pages.h"
#include "history/text.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using quilm::Json;
namespace reader = quilm::history::reader;

namespace {

double seconds_of(const std::function<void()>& fn) {
  auto start = Steady::now();
  fn();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void write_transcript(const fs::path& p, std::size_t bytes, std::mt19937_64& rng) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  for (std::size_t i = 0; written < bytes; ++i) {
    std::string text(200 + rng() % 1200, 'a' + static_cast<char>(i % 26));
    Json line;
    if (i % 3 == 0) {
      line = {{"type", "user"}, {"message", {{"content", text}}}};
    } else if (i % 3 == 1) {
      line = {{"type", "assistant"},
              {"message",
               {{"content", Json::array({{{"type", "text"}, {"text", text}},
                                         {{"type", "tool_use"},
                                          {"id", "t" + std::to_string(i)},
                                          {"name", "Bash"},
                                          {"input", {{"command", "ls"}}}}})}}}};
    } else {
      line = {{"type", "user"},
              {"message",
               {{"content", Json::array({{{"type", "tool_result"},
                                          {"tool_use_id", "t" + std::to_string(i - 1)},
                                          {"content", text}}})}}}};
    }
    std::string s = line.dump() + "\n";
    written += s.size();
    out << s;
  }
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  const std::size_t sessions = argc > 2 ? std::stoul(argv[2]) : 40;
  std::mt19937_64 rng(7);
  char tmpl[] = "/tmp/bench-history-pages-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path big = root / "big.jsonl";
  write_transcript(big, mib << 20, rng);

  // One parse first, so the first page below is not charged with the process's first-use costs
  // (allocator growth, page faults of a fresh heap); printed as well.
  double warm =
      seconds_of([&] { (void)quilm::history::extract::read_session_messages("claude", big.string(), {}); });
  reader::PageCache cache;
  std::optional<std::int64_t> before;
  std::vector<double> later;
  double first = 0;
  std::size_t pages = 0, messages = 0;
  for (;; ++pages) {
    reader::SharedPageSource source;
    double t = seconds_of([&] {
      auto s = reader::build_page_source(cache, "claude", big.string(), {}, "", false);
      if (!s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        std::exit(1);
      }
      source = *s;
      auto page = reader::slice_page(*source, 100, before);
      before = page.next_before;
      messages += page.messages.size();
    });
    (pages == 0 ? first : later.emplace_back()) = t;
    if (!before) break;
  }
  std::vector<double> naive;
  before.reset();
  for (int i = 0; i < 20; ++i) {
    naive.push_back(seconds_of([&] {
      reader::PageSource s;
      s.messages = *quilm::history::extract::read_session_messages("claude", big.string(), {});
      s.subagent_entries = reader::group_subagent_runs(s.messages);
      auto page = reader::slice_page(s, 100, before);
      before = page.next_before;
    }));
  }
  std::printf("a first parse of the file (process warm-up) %.0f ms\n", warm * 1e3);
  std::printf(
      "paging %zu MiB, %zu messages in %zu pages: first page %.0f ms (goal <= 600 ms); later pages p50 %.3f "
      "ms "
      "p99 %.3f ms (goal <= 5 ms); naive full parse per page p50 %.0f ms; speed-up p99 vs naive %.0fx "
      "(goal >= 50x); peak RSS %ld MiB\n",
      mib, messages, pages + 1, first * 1e3, pct(later, 0.5) * 1e3, pct(later, 0.99) * 1e3,
      pct(naive, 0.5) * 1e3, pct(naive, 0.5) / std::max(pct(later, 0.99), 1e-9), peak_rss_mib());

  std::vector<fs::path> files;
  for (std::size_t i = 0; i < sessions; ++i) {
    files.push_back(root / ("s" + std::to_string(i) + ".jsonl"));
    write_transcript(files.back(), 1 << 20, rng);
  }
  reader::PageCache recent;
  std::vector<double> loads;
  std::size_t hits = 0;
  for (int i = 0; i < 2000; ++i) {
    // Recent sessions are opened more often than old ones.
    std::size_t k = std::min<std::size_t>(
        sessions - 1,
        static_cast<std::size_t>(std::exponential_distribution<>(3.0 / static_cast<double>(sessions))(rng)));
    const std::string path = files[k].string();
    auto stamp = quilm::history::file_stat(path);
    bool hit = stamp && recent.find({path, stamp->size, stamp->mtime_ms, ""}) != nullptr;
    hits += hit;
    loads.push_back(seconds_of([&] {
      auto s = reader::build_page_source(recent, "claude", path, {}, "", false);
      (void)reader::slice_page(**s, 100, std::nullopt);
    }));
  }
  std::printf("switching among %zu sessions: hit rate %.1f%%, load p50 %.3f ms p99 %.1f ms\n", sessions,
              100.0 * static_cast<double>(hits) / 2000.0, pct(loads, 0.5) * 1e3, pct(loads, 0.99) * 1e3);
  fs::remove_all(root);
  return 0;
}

// Agent-memory recall over 1000 active entries and one consolidation of 1000, against the floor of
// the work they cannot avoid: 1000 dot products of 192-byte vectors plus hashing 1000 short texts
// into vectors, measured in the same run.
//
//   bench_agent_memory [repetitions, default 20]
//
// Prints the median time of each and its ratio to the floor. Runs in a temporary home.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "memory/agent_consolidate.h"
#include "memory/agent_store.h"
#include "settings/db.h"

namespace {

namespace as = quilm::memory::agent_store;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string text_of(int i) {
  // Distinct short facts: no two are near duplicates, so consolidation compares but merges nothing.
  return "fact " + std::to_string(i) + " " + std::to_string(quilm::ids::fnv1a64(std::to_string(i)));
}

void fill(quilm::db::Db& db, int n) {
  auto w = db.writer();
  (void)w->exec("DELETE FROM agent_memory");
  auto tx = w->transaction(quilm::sqlite::Transaction::Kind::immediate).value();
  for (int i = 0; i < n; ++i) {
    (void)w->execute(
        "INSERT INTO agent_memory(id, content, importance, created_at, updated_at) VALUES (?1, ?2, 6, ?3, "
        "?3)",
        fmt::format("e{}", i), text_of(i), as::now_secs());
  }
  (void)tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/quilm-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path home(tmpl);
  quilm::env::set("HOME", home.string());
  std::filesystem::create_directories(home / ".quilm-next");
  auto db = quilm::db::Db::open(home / ".quilm-next" / "app.db").value();
  (void)as::ensure_schema(*db);

  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back(text_of(i));
  std::vector<double> floor_ms, recall_ms, consolidate_ms;
  volatile float sink = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    as::Vector q = as::embed("what does the user prefer for builds");
    float acc = 0;
    for (const auto& t : texts) acc += as::cosine(q, as::embed(t));
    sink = sink + acc;
    floor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    fill(*db, 1000);
    t0 = Clock::now();
    (void)as::recall(*db, "what does the user prefer for builds", {"global"}, 8, 1200);
    recall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    fill(*db, 1000);
    t0 = Clock::now();
    (void)quilm::memory::agent_consolidate::consolidate(*db);
    consolidate_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double f = median(floor_ms);
  std::printf("floor (1000 embeds + dot products): %.2f ms\n", f);
  std::printf("recall over 1000 active entries:    %.2f ms  (%.1fx the floor)\n", median(recall_ms),
              median(recall_ms) / f);
  std::printf("consolidation of 1000 entries:      %.2f ms  (%.1fx the floor)\n", median(consolidate_ms),
              median(consolidate_ms) / f);
  db.reset();
  std::filesystem::remove_all(home);
  return 0;
}

// Tidying agent memory: merging near duplicates, soft-expiring idle low-importance facts and
// capping the number of active facts; on demand and every twelve hours in the background.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::memory::agent_consolidate {

inline constexpr std::size_t kActiveCap = 500;

struct Outcome {
  std::uint64_t merged = 0;
  std::uint64_t expired = 0;
};
// Never fails: a statement that fails is not counted.
Outcome consolidate(db::Db& db, std::int64_t now_secs);
Outcome consolidate(db::Db& db);
// "整理完成：合并 {} 条近重复，软过期 {} 条低价值记忆"
std::string summary(const Outcome& o);

// One wake-up of the background task: when switched on and the last run is 12 hours back, a run
// on a database of its own. `last_run` moves only after a run.
void background_step(std::int64_t now_secs, std::int64_t& last_run);

// What the background task waits with; tests drive it by hand.
struct Sleeper {
  std::function<bool(std::chrono::seconds)> sleep;  // false: stop the task
  std::function<std::int64_t()> now_secs;
};
// Sleep 1800 s, step, again, until the sleeper says stop.
void background_task(const Sleeper& sleeper);
// Starts the background task once (a thread of its own that ends with the process).
void start_background();

}  // namespace quilm::memory::agent_consolidate

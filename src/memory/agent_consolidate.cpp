/*
 * Reduces the active agent memories in two passes, each over its own fresh listing: near
 * duplicates are merged first, then idle or low-value entries are expired. No row is deleted; only
 * the status changes. The background thread wakes, checks settings and elapsed time in
 * background_step, and runs the same consolidate that a caller can run directly.
 */
#include "memory/agent_consolidate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "memory/agent_store.h"
#include "settings/db.h"
#include "settings/settings.h"

namespace quilm::memory::agent_consolidate {
namespace {

namespace as = agent_store;

float idle_days(const as::AgentMemoryEntry& e, std::int64_t now) {
  return static_cast<float>(now - e.lastAccessedAt.value_or(e.createdAt)) / 86400.0f;
}

}  // namespace

Outcome consolidate(db::Db& db, std::int64_t now) {
  Outcome out;
  (void)as::ensure_schema(db);

  // Merge near duplicates among the global active entries.
  if (auto listed = as::list(db, std::nullopt, std::string("active"), std::nullopt, 1000)) {
    // The vector is computed once per entry, since the pair loop compares it many times.
    struct Item {
      std::string id;
      as::Vector vector;
      size_t chars;
      std::int64_t created_at;
      bool gone = false;
    };
    std::vector<Item> items;
    for (const auto& e : *listed) {
      if (e.scope != "global") continue;
      items.push_back({e.id, as::embed(e.content), text::count_code_points(e.content), e.createdAt});
    }
    for (size_t i = 0; i < items.size(); ++i) {
      for (size_t j = i + 1; j < items.size(); ++j) {
        Item& a = items[i];
        Item& b = items[j];
        // Once a has lost to some b, its remaining pairs are skipped; the winner is compared in
        // its own turn as a.
        if (a.gone) break;
        if (b.gone) continue;
        // The cheap vector test comes first, so the two database reads and the exact overlap are
        // spent on plausible pairs only.
        if (as::cosine(a.vector, b.vector) <= 0.3f) continue;
        auto fa = as::get(db, a.id);
        auto fb = as::get(db, b.id);
        if (!fa || !*fa || !fb || !*fb) continue;
        if (as::jaccard((*fa)->content, (*fb)->content) <= 0.75f) continue;
        // The longer text wins, and at equal length the newer one: 40 characters beat 35 whatever
        // their age.
        bool a_wins = a.chars > b.chars || (a.chars == b.chars && a.created_at >= b.created_at);
        Item& winner = a_wins ? a : b;
        Item& loser = a_wins ? b : a;
        {
          auto w = db.writer();
          auto n =
              w->execute("UPDATE agent_memory SET status=?2, superseded_by=?3, updated_at=?4 WHERE id=?1",
                         loser.id, "superseded", winner.id, now);
          if (n) ++out.merged;
        }
        // Set even when the update failed, so the pair is not tried again in this run.
        loser.gone = true;
      }
    }
  }

  // Expire idle low-importance entries, then cap what is still active.
  if (auto listed = as::list(db, std::nullopt, std::string("active"), std::nullopt, 1000)) {
    std::vector<const as::AgentMemoryEntry*> still_active;
    for (const auto& e : *listed) {
      // This rule covers every scope, while the cap below counts global entries only.
      if (idle_days(e, now) > 90.0f && e.importance <= 3) {
        if (as::set_status(db, e.id, "expired")) ++out.expired;
        continue;
      }
      if (e.scope == "global") still_active.push_back(&e);
    }
    // Only the entries still active count against the cap: one expired a moment ago is neither
    // counted again nor expired twice.
    if (still_active.size() > kActiveCap) {
      // Importance 5, two uses and 30 idle days give 5 + 1 + 3/e, about 7.1. Idle time is held at
      // 0 or more, so a timestamp in the future cannot inflate the last term.
      auto value = [&](const as::AgentMemoryEntry& e) {
        float idle = std::max(0.0f, idle_days(e, now));
        return static_cast<float>(e.importance) + 0.5f * static_cast<float>(e.accessCount) +
               3.0f * std::exp(-idle / 30.0f);
      };
      std::stable_sort(still_active.begin(), still_active.end(),
                       [&](const auto* x, const auto* y) { return value(*x) < value(*y); });
      // The lowest values come first, so 503 entries lose the first three. The size check above
      // keeps this unsigned subtraction from wrapping.
      for (size_t k = 0; k < still_active.size() - kActiveCap; ++k) {
        if (as::set_status(db, still_active[k]->id, "expired")) ++out.expired;
      }
    }
  }
  return out;
}

Outcome consolidate(db::Db& db) { return consolidate(db, as::now_secs()); }

std::string summary(const Outcome& o) {
  return fmt::format("整理完成：合并 {} 条近重复，软过期 {} 条低价值记忆", o.merged, o.expired);
}

void background_step(std::int64_t now, std::int64_t& last_run) {
  // Settings are read at each wake-up, so a changed switch takes effect without a restart.
  auto s = settings::load_settings();
  if (!s) return;
  if (!s->agentMemoryEnabled || !s->agentMemoryConsolidate) return;
  if (now - last_run < 43200) return;
  auto db = db::open_app_db();
  if (!db) return;
  if (!as::ensure_schema(**db)) return;
  Outcome o = consolidate(**db, now);
  // The early returns above leave last_run alone, so a failed attempt is repeated at the next
  // wake-up, not twelve hours later.
  last_run = now;
  if (o.merged + o.expired != 0)
    log::line("agent-memory", fmt::format("巩固完成：合并 {} 条，软过期 {} 条", o.merged, o.expired));
}

void background_task(const Sleeper& sleeper) {
  std::int64_t last_run = 0;
  while (sleeper.sleep(std::chrono::seconds(1800))) background_step(sleeper.now_secs(), last_run);
}

void start_background() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A thread of its own: the task sleeps for half an hour at a time and does blocking SQLite work,
    // neither of which belongs on a runtime thread; it ends with the process.
    std::thread([] {
      background_task(Sleeper{[](std::chrono::seconds d) {
                                std::this_thread::sleep_for(d);
                                return true;
                              },
                              [] { return as::now_secs(); }});
    }).detach();
  });
}

}  // namespace quilm::memory::agent_consolidate

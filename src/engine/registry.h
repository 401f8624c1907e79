// The one process-wide record of what the engines are doing: the run registry.
//
// Four tables, each behind its own mutex and held only for short map operations:
//  - the run table: run id (and, once known, session id) -> RunEntry; all copies of one run share
//    their handles, and the number of runs is the number of distinct run ids;
//  - the pending replies: (session id, request id) -> a one-shot reply slot;
//  - the live sessions: session id -> a Claude process parked between turns;
//  - the native edits: session ids whose transcript is being saved.
// Lock order: run table before native edits. Process kills happen after the locks are released.
//
// Also here: process control for agent processes (the kill-on-close group and the tree kill), the
// run generation counter, and the per-engine program override key of the settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "engine/fwd.h"  // SharedChild: engine/shared_child.h
#include "platform/fwd.h"

namespace quilm::engine {

// At most this many runs are live at once.
inline constexpr std::size_t kMaxLiveRuns = 64;

// What a Claude process was started with; a parked process is reused only for an equal key.
struct LaunchKey {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::optional<std::string> provider_id;
  std::optional<std::string> memory_bot;
  std::optional<std::vector<std::string>> allowed_tools;
  bool computer_use = false;
  friend bool operator==(const LaunchKey&, const LaunchKey&) = default;
};

// A Claude process kept alive between turns: whose run it is and what it was started with.
struct LiveSession {
  std::string run_id;
  LaunchKey key;
};

// A map from ids to values behind a lock of its own; every call takes the lock for its whole work.
template <class V>
class LockedTable {
 public:
  void put(const std::string& id, V value) {  // replaces an entry with the same id
    std::lock_guard lk(mu_);
    items_.insert_or_assign(id, std::move(value));
  }
  void put_if_absent(const std::string& id, V value) {  // keeps an entry with the same id
    std::lock_guard lk(mu_);
    items_.try_emplace(id, std::move(value));
  }
  std::optional<V> get(std::string_view id) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  bool remove(std::string_view id) {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  // Removes the values `drop` picks.
  template <class Pred>
  void remove_if(Pred drop) {
    std::lock_guard lk(mu_);
    std::erase_if(items_, [&](const auto& kv) { return drop(kv.second); });
  }
  // Hands each value to `visit`, in id order.
  template <class F>
  void for_each(F visit) const {
    std::lock_guard lk(mu_);
    for (const auto& [id, value] : items_) visit(value);
  }
  std::vector<std::pair<std::string, V>> take_all() {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, V>> out;
    out.reserve(items_.size());
    for (auto& [k, v] : items_) out.emplace_back(k, std::move(v));
    items_.clear();
    return out;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, V, std::less<>> items_;
};

// A run's table of parked requests (questions, plan reviews): request id -> JSON.
using RequestTable = LockedTable<Json>;

// The agent's standard input. Writers take the channel's lock for a whole message, so messages
// never interleave; once closed the agent reads end of input. The lock may be held while a write
// waits for the agent to read, so its users run on the blocking pool (write_session_stdin does).
class InputChannel {
 public:
  explicit InputChannel(UniqueFd writer);
  // Writes the bytes whole and then one newline. Blocking.
  // "the session's stdin is already closed", "write to the session's stdin: <error>".
  Result<void> write_line(std::string_view bytes);
  // Puts the closed marker in place of the writer (closing our end). Blocking like write_line.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  UniqueFd fd_;
  bool closed_ = false;
};

// Aborts a run's driver task (wraps runtime::TaskHandle::abort).
using AbortHandle = std::function<void()>;

// A set-once slot for the abort handle of a run's driver task.
class TaskSlot {
 public:
  // Fills the slot; when it is already filled the handle is given back.
  std::optional<AbortHandle> store(AbortHandle handle);
  std::optional<AbortHandle> get() const;
  bool filled() const;

 private:
  mutable std::mutex mu_;
  std::optional<AbortHandle> handle_;
};

// One live run. Copies share every handle.
struct RunEntry {
  std::string run_id;
  std::shared_ptr<std::atomic<bool>> cancelled;  // set when the run is interrupted
  std::shared_ptr<TaskSlot> task;
  std::shared_ptr<RequestTable> questions;
  std::shared_ptr<RequestTable> plan_reviews;
  std::shared_ptr<SharedChild> child;   // null until spawned, and for engines without a child
  std::shared_ptr<InputChannel> input;  // null: no input channel
  // The agent's process id, or for a run without a local child its run generation; 0 while only
  // reserved. Also the entry's generation: end-of-run removal only takes entries carrying it.
  std::uint32_t pid = 0;

  // A fresh entry with new empty tables, no child, no input and pid 0.
  static RunEntry fresh(std::string run_id, std::shared_ptr<std::atomic<bool>> cancelled,
                        std::shared_ptr<TaskSlot> task);
};

// The kill-on-close job of an agent process: its process group, killed (with the escapees of the
// group) when the last owner lets go.
using JobHandle = std::shared_ptr<platform::ProcessGroup>;

// The job of a freshly spawned child; none when the child is not running under us. A failure is
// logged with "[engine]" and the run goes on without it.
std::optional<JobHandle> attach_kill_on_close_job(const platform::Child& child);

// Claims one session id while its native transcript is saved; releasing it (on every path) gives
// the claim back.
class NativeEditGuard {
 public:
  struct EditSet {
    std::mutex mu;
    std::set<std::string, std::less<>> ids;
  };
  NativeEditGuard(std::shared_ptr<EditSet> set, std::string session_id)
      : set_(std::move(set)), session_id_(std::move(session_id)) {}
  NativeEditGuard(NativeEditGuard&& o) noexcept = default;
  NativeEditGuard& operator=(NativeEditGuard&& o) noexcept;
  NativeEditGuard(const NativeEditGuard&) = delete;
  NativeEditGuard& operator=(const NativeEditGuard&) = delete;
  ~NativeEditGuard() { release(); }

  const std::string& session_id() const { return session_id_; }

 private:
  void release();
  std::shared_ptr<EditSet> set_;
  std::string session_id_;
};

// The slot behind one pending RPC reply. The sending side is the registry's table entry; the
// receiving side waits on it (engine::await_reply in engine/tasks.h).
struct PendingReply {
  std::mutex mu;
  std::optional<Result<Json>> value;
  bool closed = false;         // the sender went away without a reply
  std::function<void()> wake;  // set by a waiting receiver; called once the slot settles
  // Settles the slot (the first settlement wins) and wakes the receiver.
  void settle(std::optional<Result<Json>> v);
};
using ReplyReceiver = std::shared_ptr<PendingReply>;

class RunRegistry : public std::enable_shared_from_this<RunRegistry> {
 public:
  struct Options {
    // How long an interrupted run may take to end by itself before its task is aborted and its
    // entries are removed.
    std::chrono::milliseconds grace = std::chrono::seconds(10);
  };

  static std::shared_ptr<RunRegistry> create(Options options);
  static std::shared_ptr<RunRegistry> create() { return create(Options{}); }
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // ---- run table ----

  // The run start's reservation, under the run-table lock: the native-session check (with a
  // session id), "run id already active", "too many concurrent runs (64); wait for one to finish";
  // then files the entry under the session id (when that key is free) and under its run id.
  Result<void> reserve(const RunEntry& entry, const std::optional<std::string>& session_id);
  // After a failed launch: when the entry under the run id is still unlaunched (no child, pid 0),
  // removes every unlaunched entry of that run id.
  void withdraw_reservation(std::string_view run_id);
  // Overwrites every entry of the entry's run with a copy, then files it under `key`.
  void update_run(const std::string& key, const RunEntry& entry);
  // Files the entry under `key` only when the key is free.
  void insert_run_if_absent(const std::string& key, const RunEntry& entry);
  // Files a copy of the run filed under `run_id` under `key` too, when `key` is still free; one
  // lock hold (the dispatcher's step when a session id becomes known). False when nothing was filed.
  bool file_copy_under(std::string_view run_id, const std::string& key);
  std::optional<RunEntry> get_run(std::string_view key) const;
  // Removes the entry under `key` only while it carries `pid`.
  void remove_run_if_generation(std::string_view key, std::uint32_t pid);
  // Removes every entry, under any key, of that run id carrying `pid`.
  void remove_run_entries(std::string_view run_id, std::uint32_t pid);
  // Sets `input` on every entry of the run filed under `key`.
  void attach_input(std::string_view key, const std::shared_ptr<InputChannel>& input);
  // Removes and returns every question of the run filed under `key` (none for an unknown key).
  std::vector<std::pair<std::string, Json>> take_pending_requests(std::string_view key);
  // Those of `run_ids`, in their order, that are the run id of an entry and not of a parked session.
  std::vector<std::string> live_run_ids(const std::vector<std::string>& run_ids) const;
  // The number of live runs (distinct run ids).
  std::size_t active_run_count() const;
  // Flags every run filed under `id` or with that run id as cancelled, kills the process tree of a
  // running child, and after the grace period aborts each run's task and removes its entries.
  // True when at least one live run was found (and so flagged), with or without a child of its
  // own; false only when nothing was running under `id`. Blocking (tree kills): blocking pool only.
  bool interrupt_session(std::string_view id);
  // The same for the one run whose run id is `run_id`: an entry filed under a session key equal to
  // it is not touched, nor a parked session of that run (idle, so nothing to stop). Blocking.
  bool interrupt_run(std::string_view run_id);
  // The forced exit: kills every run's process tree and aborts every driver task. Blocking.
  void kill_all_runs();

  // ---- live sessions ----
  void park_live_session(const std::string& session_id, LiveSession session);
  std::optional<LiveSession> get_live_session(std::string_view session_id) const;
  // Removes every parked session of that run.
  void remove_live_session(std::string_view run_id);

  // ---- pending replies ----
  // "a reply is already pending for this RPC request" when that pair is already waiting.
  Result<ReplyReceiver> register_pending_reply(const std::string& session_id, const std::string& request_id);
  // Drops the waiting sender: the receiver sees the channel closed.
  void cancel_pending_reply(std::string_view session_id, std::string_view request_id);
  // Answers every waiter of the session with "Codex turn ended before the answer was acknowledged".
  void fail_pending_replies(std::string_view session_id);
  // Hands the reply to its waiter; false when nobody waits for that pair.
  bool resolve_pending_reply(std::string_view session_id, std::string_view request_id, Result<Json> reply);

  // ---- native edits ----
  // "native session cannot be edited while a turn is running or launching",
  // "native session save is already in progress".
  Result<NativeEditGuard> begin_native_edit(const std::string& session_id);
  // "native session is being saved; wait for the save to finish" when the id is claimed.
  Result<void> check_not_saving(const std::optional<std::string>& session_id) const;

  const Options& options() const { return options_; }

 private:
  explicit RunRegistry(Options options);
  void spawn_grace_task(std::string run_id, std::uint32_t pid, AbortHandle abort);
  // Flags, kills and schedules the end of every run with an entry `match` picks (key, entry).
  bool interrupt_matching(const std::function<bool(std::string_view, const RunEntry&)>& match);

  Options options_;
  mutable std::mutex runs_mu_;
  std::map<std::string, RunEntry, std::less<>> runs_;
  mutable std::mutex replies_mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PendingReply>> replies_;
  LockedTable<LiveSession> live_;
  std::shared_ptr<NativeEditGuard::EditSet> edits_;
};

namespace registry {

// Kills the process and all its descendants (blocking, at most 3 seconds). Never signals 0 or a
// value that cannot be a process id (run generations are all above the largest one).
void kill_process_tree(std::uint32_t pid);

// Fills a run's task slot; a handle that cannot be stored is given back.
std::optional<AbortHandle> store_task_handle(TaskSlot& slot, AbortHandle handle);

// The next run generation, the stand-in process id of a run without a local child: a process-wide
// counter from 2147483647 upwards. It never leaves [2147483647, 4294967295] (it wraps to its start),
// so it can never equal 0 (a bare reservation) or a real process id.
std::uint32_t next_run_generation();

// Closes the input channel on the blocking pool, so that the agent reads end of input.
void close_session_input(std::shared_ptr<InputChannel> input);

// The settings key of an engine's program override: "-" dropped and the following character
// upper-cased, then "Bin" ("qoder-cn" -> "qoderCnBin").
std::string bin_setting_key_name(std::string_view engine_id);
// That key's value among the settings' extra keys (a JSON object) when it is a string, untrimmed.
std::optional<std::string> bin_setting_key(const Json& extra_keys, std::string_view engine_id);

}  // namespace registry
}  // namespace quilm::engine

/*
 * Keeps track of running agents and stops them. A run is reserved first, then its entry is
 * overwritten as the launch yields a child, a process id or an input channel, and it is finally
 * removed by run id and pid together. One run may sit under several keys, so counting, updating
 * and interrupting go by the run id inside the entry. Methods copy shared handles out under a
 * table lock and do slow work, such as kills and wake-ups, after letting it go. Reservations and
 * transcript saves exclude each other by checking both tables under nested locks, the run table
 * first.
 */
#include "engine/registry.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/runtime_asio.h"
#include "engine/shared_child.h"

namespace quilm::engine {

// ---- InputChannel ----

InputChannel::InputChannel(UniqueFd writer) : fd_(std::move(writer)) {}

namespace {

// Writes all of `data`, waiting for room when the pipe is full (our end may be non-blocking).
int write_all_fd(int fd, std::string_view data) {
  // Each pass drops what the pipe accepted, so a short write resumes at the first unsent byte. An
  // interrupted call is simply retried.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      // Waits without a time limit. A wake-up for an error or hang-up also leads back to write,
      // which then reports the actual errno.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    // A write that returns 0 for non-empty data made no progress and set no errno, so it is
    // reported as EIO instead of looping.
    return n < 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace

Result<void> InputChannel::write_line(std::string_view bytes) {
  // One lock hold covers the text and its newline, so another writer cannot get between them. On
  // an error part of the line may already have gone out.
  std::lock_guard lk(mu_);
  if (closed_ || !fd_) return fail("the session's stdin is already closed");
  int err = write_all_fd(fd_.get(), bytes);
  if (err == 0) err = write_all_fd(fd_.get(), "\n");
  if (err != 0) return fail("write to the session's stdin: " + std::system_category().message(err));
  return {};
}

void InputChannel::close() {
  // Waits for a write in progress to finish, which can take as long as the agent leaves the pipe
  // full.
  std::lock_guard lk(mu_);
  closed_ = true;
  fd_.reset();
}

bool InputChannel::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- TaskSlot ----

std::optional<AbortHandle> TaskSlot::store(AbortHandle handle) {
  std::lock_guard lk(mu_);
  // The first handle stays. Returning the second one leaves the caller to decide what to do with a
  // task that the slot will not abort.
  if (handle_) return handle;
  handle_ = std::move(handle);
  return std::nullopt;
}

std::optional<AbortHandle> TaskSlot::get() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the caller runs the abort outside this lock.
  return handle_;
}

bool TaskSlot::filled() const {
  std::lock_guard lk(mu_);
  return handle_.has_value();
}

// ---- RunEntry ----

RunEntry RunEntry::fresh(std::string run_id, std::shared_ptr<std::atomic<bool>> cancelled,
                         std::shared_ptr<TaskSlot> task) {
  RunEntry e;
  e.run_id = std::move(run_id);
  e.cancelled = std::move(cancelled);
  e.task = std::move(task);
  // The tables are made here, before the entry is copied under further keys, so every later copy
  // points to the same questions and reviews.
  e.questions = std::make_shared<RequestTable>();
  e.plan_reviews = std::make_shared<RequestTable>();
  return e;
}

// ---- process control ----

std::optional<JobHandle> attach_kill_on_close_job(const platform::Child& child) {
  if (!child.valid()) return std::nullopt;
  platform::ProcessGroup group = child.group();
  // An empty group is logged and yields no job, whereas an invalid child returned above without a
  // log line.
  if (group.empty()) {
    log::line("engine", "process group unavailable; orphan sweep disabled for this run");
    return std::nullopt;
  }
  return std::make_shared<platform::ProcessGroup>(std::move(group));
}

namespace registry {

namespace {
// The kernel's ceiling for process ids (PID_MAX_LIMIT on 64-bit systems).
constexpr std::uint32_t kPidMaxLimit = 4u * 1024u * 1024u;
constexpr std::uint32_t kFirstGeneration = 0x7FFFFFFFu;
// Holds the value to hand out next, not the last one used.
std::atomic<std::uint32_t> g_generation{kFirstGeneration};
}  // namespace

void kill_process_tree(std::uint32_t pid) {
  // Refuses 0, which kill would take as the caller's own process group, and anything above
  // 4194304. A run generation such as 2147483647 therefore returns here without a signal.
  if (pid == 0 || pid > kPidMaxLimit) return;
  (void)platform::tree_kill(static_cast<pid_t>(pid), std::chrono::seconds(3));
}

std::optional<AbortHandle> store_task_handle(TaskSlot& slot, AbortHandle handle) {
  return slot.store(std::move(handle));
}

std::uint32_t next_run_generation() {
  std::uint32_t cur = g_generation.load();
  for (;;) {
    const std::uint32_t next = cur == 0xFFFFFFFFu ? kFirstGeneration : cur + 1;
    // A failed exchange reloads `cur`, so `next` is computed again from the fresh value and no two
    // callers take the same step. At 4294967295 that value is returned and 2147483647 is stored
    // for the next caller.
    if (g_generation.compare_exchange_weak(cur, next)) return cur;
  }
}

void close_session_input(std::shared_ptr<InputChannel> input) {
  if (!input) return;
  // Closing may have to wait for a blocked writer, so it must not run on the caller's thread. The
  // closure owns a reference that keeps the channel alive until then.
  runtime::post_blocking([input = std::move(input)] { input->close(); });
}

std::string bin_setting_key_name(std::string_view engine_id) {
  std::string key;
  bool upper = false;
  for (char c : engine_id) {
    if (c == '-') {
      upper = true;
      continue;
    }
    // Only a to z change. In "x-1a" the digit uses up the pending upper-casing, giving "x1aBin"; a
    // trailing "-" just disappears.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    key += c;
  }
  return key + "Bin";
}

std::optional<std::string> bin_setting_key(const Json& extra_keys, std::string_view engine_id) {
  // Settings that are not an object, a missing key and a value that is not a string all count as
  // no override.
  if (!extra_keys.is_object()) return std::nullopt;
  auto it = extra_keys.find(bin_setting_key_name(engine_id));
  if (it == extra_keys.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace registry

// ---- NativeEditGuard ----

NativeEditGuard& NativeEditGuard::operator=(NativeEditGuard&& o) noexcept {
  // The guard gives up its own claim before taking the other's; without the self check, assigning
  // a guard to itself would drop the claim. Moving empties `o.set_`, so the source releases
  // nothing later.
  if (this != &o) {
    release();
    set_ = std::move(o.set_);
    session_id_ = std::move(o.session_id_);
  }
  return *this;
}

void NativeEditGuard::release() {
  if (!set_) return;
  {
    std::lock_guard lk(set_->mu);
    set_->ids.erase(session_id_);
  }
  // Dropped only after the lock scope ends: the mutex lives inside the set, and this may be its
  // last owner.
  set_.reset();
}

// ---- PendingReply ----

void PendingReply::settle(std::optional<Result<Json>> v) {
  std::function<void()> wake_fn;
  {
    std::lock_guard lk(mu);
    // A slot that already has a value or is closed ignores later calls, so the receiver is woken
    // at most once per settlement.
    if (value || closed) return;
    if (v)
      value = std::move(v);
    else
      closed = true;
    wake_fn = std::move(wake);
    wake = nullptr;
  }
  // Runs outside the lock, so a receiver that reads the slot from its wake function does not
  // deadlock. Without a waiting receiver there is nothing to call, and the outcome stays in the
  // slot.
  if (wake_fn) wake_fn();
}

// ---- RunRegistry ----

std::shared_ptr<RunRegistry> RunRegistry::create(Options options) {
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // the grace task calls weak_from_this.
  return std::shared_ptr<RunRegistry>(new RunRegistry(options));
}

RunRegistry::RunRegistry(Options options)
    : options_(options), edits_(std::make_shared<NativeEditGuard::EditSet>()) {}

namespace {

// A run filed under both its run id and its session id counts once. The views point into the
// entries, so the caller must hold the run-table lock.
std::size_t distinct_runs(const std::map<std::string, RunEntry, std::less<>>& runs) {
  std::set<std::string_view> ids;
  for (const auto& [k, e] : runs) ids.insert(e.run_id);
  return ids.size();
}

// Both conditions are needed: a run without a local child has no `child` even when launched, but
// then carries its generation in `pid`.
bool unlaunched(const RunEntry& e) { return !e.child && e.pid == 0; }

}  // namespace

Result<void> RunRegistry::reserve(const RunEntry& entry, const std::optional<std::string>& session_id) {
  std::lock_guard lk(runs_mu_);
  // This and the two checks below come before any insertion, so a refusal leaves the table
  // unchanged. Holding the run-table lock throughout stops a save from starting between the check
  // and the filing.
  QTRY_VOID(check_not_saving(session_id));  // takes the edit lock inside the run-table lock
  if (runs_.contains(entry.run_id)) return fail("run id already active");
  // Counted before the new run is added: with 63 runs this one becomes the 64th, with 64 it is
  // refused.
  if (distinct_runs(runs_) >= kMaxLiveRuns)
    return fail(fmt::format("too many concurrent runs ({}); wait for one to finish", kMaxLiveRuns));
  // A session key that is taken keeps its present entry; the new run is then reachable by its run
  // id alone.
  if (session_id) runs_.try_emplace(*session_id, entry);
  runs_.insert_or_assign(entry.run_id, entry);
  return {};
}

void RunRegistry::withdraw_reservation(std::string_view run_id) {
  std::lock_guard lk(runs_mu_);
  auto it = runs_.find(run_id);
  // A launch that got as far as a child or a pid is left alone, since its entries now belong to
  // the end-of-run removal.
  if (it == runs_.end() || !unlaunched(it->second)) return;
  std::erase_if(runs_, [&](const auto& kv) { return kv.second.run_id == run_id && unlaunched(kv.second); });
}

void RunRegistry::update_run(const std::string& key, const RunEntry& entry) {
  std::lock_guard lk(runs_mu_);
  // Copies share handles but not plain fields, so a new pid or child must be written into each
  // entry of the run.
  for (auto& [k, e] : runs_)
    if (e.run_id == entry.run_id) e = entry;
  runs_.insert_or_assign(key, entry);
}

void RunRegistry::insert_run_if_absent(const std::string& key, const RunEntry& entry) {
  std::lock_guard lk(runs_mu_);
  runs_.try_emplace(key, entry);
}

bool RunRegistry::file_copy_under(std::string_view run_id, const std::string& key) {
  std::lock_guard lk(runs_mu_);
  if (runs_.contains(key)) return false;
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return false;
  RunEntry copy = it->second;
  runs_.emplace(key, std::move(copy));
  return true;
}

std::optional<RunEntry> RunRegistry::get_run(std::string_view key) const {
  std::lock_guard lk(runs_mu_);
  auto it = runs_.find(key);
  if (it == runs_.end()) return std::nullopt;
  // The copy is a snapshot: its handles stay shared with the table, but a later change of `pid` or
  // `child` there does not show in it.
  return it->second;
}

void RunRegistry::remove_run_if_generation(std::string_view key, std::uint32_t pid) {
  std::lock_guard lk(runs_mu_);
  auto it = runs_.find(key);
  // The key may have passed to a newer run by the time an older one cleans up; comparing the pid
  // keeps that newer entry.
  if (it != runs_.end() && it->second.pid == pid) runs_.erase(it);
}

void RunRegistry::remove_run_entries(std::string_view run_id, std::uint32_t pid) {
  std::lock_guard lk(runs_mu_);
  std::erase_if(runs_, [&](const auto& kv) { return kv.second.run_id == run_id && kv.second.pid == pid; });
}

void RunRegistry::attach_input(std::string_view key, const std::shared_ptr<InputChannel>& input) {
  std::lock_guard lk(runs_mu_);
  auto it = runs_.find(key);
  if (it == runs_.end()) return;
  const std::string run_id = it->second.run_id;
  for (auto& [k, e] : runs_)
    if (e.run_id == run_id) e.input = input;
}

std::vector<std::pair<std::string, Json>> RunRegistry::take_pending_requests(std::string_view key) {
  std::shared_ptr<RequestTable> questions;
  {
    std::lock_guard lk(runs_mu_);
    auto it = runs_.find(key);
    if (it == runs_.end() || !it->second.questions) return {};
    // Only the table's handle is taken under the run lock; the emptying below uses the table's own
    // lock. Since copies share that table, the questions vanish from every entry of the run.
    questions = it->second.questions;
  }
  return questions->take_all();
}

std::vector<std::string> RunRegistry::live_run_ids(const std::vector<std::string>& run_ids) const {
  std::set<std::string, std::less<>> parked;
  // Parked ids are copied as strings because the session lock is released before the run table is
  // read. The views in `running` need no copy, as that lock is held until return.
  live_.for_each([&](const LiveSession& s) { parked.insert(s.run_id); });
  std::set<std::string_view> running;
  std::vector<std::string> out;
  std::lock_guard lk(runs_mu_);
  for (const auto& [k, e] : runs_) running.insert(e.run_id);
  for (const std::string& id : run_ids)
    if (running.contains(id) && !parked.contains(id)) out.push_back(id);
  return out;
}

std::size_t RunRegistry::active_run_count() const {
  std::lock_guard lk(runs_mu_);
  return distinct_runs(runs_);
}

namespace {

// One run as the interrupt and the forced exit see it.
struct Selected {
  std::string run_id;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<SharedChild> child;
  std::uint32_t pid = 0;
  std::shared_ptr<TaskSlot> task;
};

std::vector<Selected> one_per_run(std::vector<Selected> picked) {
  // Sorting puts the copies of a run next to each other, which unique needs to drop the
  // duplicates. Without this step a run under two keys would be killed twice and get two grace
  // tasks.
  std::sort(picked.begin(), picked.end(),
            [](const Selected& a, const Selected& b) { return a.run_id < b.run_id; });
  picked.erase(std::unique(picked.begin(), picked.end(),
                           [](const Selected& a, const Selected& b) { return a.run_id == b.run_id; }),
               picked.end());
  return picked;
}

Selected select(const RunEntry& e) { return {e.run_id, e.cancelled, e.child, e.pid, e.task}; }

}  // namespace

bool RunRegistry::interrupt_session(std::string_view id) {
  // Accepts either kind of id: the entry's key or the run id it carries. Matching one copy is
  // enough, as the kill and the later removal work on the whole run.
  return interrupt_matching(
      [id](std::string_view key, const RunEntry& e) { return key == id || e.run_id == id; });
}

bool RunRegistry::interrupt_run(std::string_view run_id) {
  bool parked = false;
  live_.for_each([&](const LiveSession& s) { parked = parked || s.run_id == run_id; });
  if (parked) return false;
  return interrupt_matching([run_id](std::string_view, const RunEntry& e) { return e.run_id == run_id; });
}

bool RunRegistry::interrupt_matching(const std::function<bool(std::string_view, const RunEntry&)>& match) {
  // Handles are copied under the lock and the kills happen after it, so a slow tree kill does not
  // hold up the rest of the registry.
  std::vector<Selected> picked;
  {
    std::lock_guard lk(runs_mu_);
    for (const auto& [k, e] : runs_)
      if (match(k, e)) picked.push_back(select(e));
  }
  picked = one_per_run(std::move(picked));

  for (const Selected& run : picked) {
    // The flag goes up before the kill, so a driver that wakes because its child died can already
    // see that the run was interrupted.
    if (run.cancelled) run.cancelled->store(true);
    // A run without a child of its own (an app-server, server or host session) is stopped by its
    // driver, which sees the flag; only a child is killed here.
    if (!run.child) continue;
    // Tries the lock instead of waiting: an exit watcher may hold it until the process ends, which
    // is the very thing this call has to bring about.
    std::unique_lock lk(run.child->mu, std::try_to_lock);
    if (lk.owns_lock()) {
      auto status = run.child->child.try_wait();
      // A failed query and a child that is still running both lead to a kill. A collected exit
      // status skips it, because the system may have given that pid to another process.
      if (!status || !*status) {
        registry::kill_process_tree(run.pid);
        (void)run.child->child.kill();
      }
    } else {
      // Someone holds the child (an exit watcher waiting on it): the process is still ours to end.
      registry::kill_process_tree(run.pid);
    }
  }
  for (const Selected& run : picked)
    if (run.task)
      if (auto abort = run.task->get()) spawn_grace_task(run.run_id, run.pid, std::move(*abort));
  // Every run found is being stopped, whether or not it had a process of its own to kill: the
  // caller learns that something was running, which is what the answer tells the front end.
  return !picked.empty();
}

void RunRegistry::spawn_grace_task(std::string run_id, std::uint32_t pid, AbortHandle abort) {
  // The state is passed as parameters, not captured: a coroutine reads captures from the lambda
  // object, which is gone once this function returns. The weak pointer lets the registry be
  // destroyed during the delay.
  auto grace = [](std::weak_ptr<RunRegistry> weak, std::chrono::milliseconds delay, std::string run_id,
                  std::uint32_t pid, AbortHandle abort) -> runtime::Task<void> {
    co_await runtime::sleep_for(delay);
    if (abort) abort();
    // The abort above runs even when the registry is gone. Entries are removed only if they still
    // carry the pid seen at the interrupt.
    if (auto self = weak.lock()) self->remove_run_entries(run_id, pid);
  };
  runtime::spawn(grace(weak_from_this(), options_.grace, std::move(run_id), pid, std::move(abort)));
}

void RunRegistry::kill_all_runs() {
  std::vector<Selected> picked;
  {
    std::lock_guard lk(runs_mu_);
    for (const auto& [k, e] : runs_) picked.push_back(select(e));
  }
  // The trees are killed side by side: one after the other, each scan of /proc and each wait for
  // the tree to end adds up, and many runs would outlast the forced exit's watchdog.
  std::vector<Selected> runs = one_per_run(std::move(picked));
  std::vector<std::thread> killers;
  for (const Selected& run : runs) {
    if (!run.child) continue;
    // Each thread gets a pointer into `runs`, so that vector must not change before the joins
    // below.
    auto kill_one = [](const Selected* r) {
      registry::kill_process_tree(r->pid);
      std::unique_lock lk(r->child->mu, std::try_to_lock);
      if (lk.owns_lock()) (void)r->child->child.kill();
    };
    try {
      killers.emplace_back(kill_one, &run);
    } catch (const std::system_error&) {
      kill_one(&run);  // no thread to spare: this one in line
    }
  }
  // All kills are finished before the first driver task is aborted, and those aborts come without
  // a grace period.
  for (std::thread& t : killers) t.join();
  for (const Selected& run : runs)
    if (run.task)
      if (auto abort = run.task->get()) (*abort)();
}

// ---- live sessions ----

void RunRegistry::park_live_session(const std::string& session_id, LiveSession session) {
  live_.put(session_id, std::move(session));
}

std::optional<LiveSession> RunRegistry::get_live_session(std::string_view session_id) const {
  return live_.get(session_id);
}

void RunRegistry::remove_live_session(std::string_view run_id) {
  live_.remove_if([&](const LiveSession& s) { return s.run_id == run_id; });
}

// ---- pending replies ----

Result<ReplyReceiver> RunRegistry::register_pending_reply(const std::string& session_id,
                                                          const std::string& request_id) {
  std::lock_guard lk(replies_mu_);
  // Filed with a null slot first, so a duplicate request allocates nothing and leaves the existing
  // waiter untouched.
  auto [it, inserted] = replies_.try_emplace({session_id, request_id}, nullptr);
  if (!inserted) return fail("a reply is already pending for this RPC request");
  it->second = std::make_shared<PendingReply>();
  return it->second;
}

void RunRegistry::cancel_pending_reply(std::string_view session_id, std::string_view request_id) {
  std::shared_ptr<PendingReply> slot;
  {
    std::lock_guard lk(replies_mu_);
    auto it = replies_.find({std::string(session_id), std::string(request_id)});
    if (it == replies_.end()) return;
    // Taking the slot out under the lock decides who settles it: a reply that arrives afterwards
    // finds no entry. It is settled after the lock is released, because waking the receiver runs
    // outside code.
    slot = std::move(it->second);
    replies_.erase(it);
  }
  slot->settle(std::nullopt);
}

void RunRegistry::fail_pending_replies(std::string_view session_id) {
  std::vector<std::shared_ptr<PendingReply>> slots;
  {
    std::lock_guard lk(replies_mu_);
    for (auto it = replies_.begin(); it != replies_.end();) {
      if (it->first.first == session_id) {
        slots.push_back(std::move(it->second));
        // Erasing yields the next iterator, so the loop advances only in the other branch.
        it = replies_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : slots)
    slot->settle(Result<Json>(fail("Codex turn ended before the answer was acknowledged")));
}

bool RunRegistry::resolve_pending_reply(std::string_view session_id, std::string_view request_id,
                                        Result<Json> reply) {
  std::shared_ptr<PendingReply> slot;
  {
    std::lock_guard lk(replies_mu_);
    auto it = replies_.find({std::string(session_id), std::string(request_id)});
    if (it == replies_.end()) return false;
    slot = std::move(it->second);
    replies_.erase(it);
  }
  slot->settle(std::move(reply));
  // True means that the pair was still registered, not that the receiver has read the reply.
  return true;
}

// ---- native edits ----

Result<NativeEditGuard> RunRegistry::begin_native_edit(const std::string& session_id) {
  // Held together with the edit lock until the claim is in place, so a reservation for this
  // session sees either no save or a complete claim.
  std::lock_guard lk(runs_mu_);
  if (runs_.contains(session_id))
    return fail("native session cannot be edited while a turn is running or launching");
  std::lock_guard ek(edits_->mu);
  // A duplicate insert fails before a guard exists, so the first saver's claim is not released by
  // the refused one.
  if (!edits_->ids.insert(session_id).second) return fail("native session save is already in progress");
  return NativeEditGuard(edits_, session_id);
}

Result<void> RunRegistry::check_not_saving(const std::optional<std::string>& session_id) const {
  // A run without a session id yet cannot clash with a save.
  if (!session_id) return {};
  std::lock_guard ek(edits_->mu);
  if (edits_->ids.contains(*session_id))
    return fail("native session is being saved; wait for the save to finish");
  return {};
}

}  // namespace quilm::engine

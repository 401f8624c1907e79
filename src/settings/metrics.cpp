/*
 * Samples the machine and the application's processes on a background thread, and answers queries
 * from a cache of recent samples. The thread owns its sampler state outright; it shares with the
 * rest only the cache, under `shared->mu`, and a stop flag with its own mutex. Collection picks
 * processes, reads them, and turns CPU counters into percentages against baselines kept from
 * earlier samples. Switching on or off and final shutdown are serialised by `transition_mu`; where
 * these locks nest, the order is transition, lifecycle, then shared.
 */
#include "settings/metrics.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record.h"
#include "settings/paths.h"

namespace quilm::metrics {

struct DiagnosticsPreference {
  bool enabled = false;
};
QUILM_JSON_RECORD(DiagnosticsPreference);
QUILM_JSON_DEFINE(DiagnosticsPreference, {"enabled", &R::enabled});

namespace pi = platform::procinfo;
using std::chrono::milliseconds;

namespace {

// These texts go out in the JSON of a sample, so changing one changes what readers of the
// diagnostics receive. The final return covers a value outside the enumeration.
const char* role_text(ProcessRole r) {
  switch (r) {
    case ProcessRole::Main:
      return "main";
    case ProcessRole::Child:
      return "child";
    case ProcessRole::WebkitGpuCandidate:
      return "webkit-gpu-candidate";
    case ProcessRole::WebkitContentCandidate:
      return "webkit-content-candidate";
    case ProcessRole::Other:
      return "other";
  }
  return "other";
}

const char* attribution_text(ProcessAttribution a) {
  switch (a) {
    case ProcessAttribution::Main:
      return "main";
    case ProcessAttribution::AppDescendant:
      return "appDescendant";
    case ProcessAttribution::UnattributedCandidate:
      return "unattributedCandidate";
  }
  return "main";
}

const char* cpu_status_text(CpuStatus s) {
  switch (s) {
    case CpuStatus::Baseline:
      return "baseline";
    case CpuStatus::Available:
      return "available";
    case CpuStatus::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

template <class T>
Json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}
Json opt_f32(const std::optional<float>& v) { return v ? f32_json(*v) : Json(nullptr); }

// Milliseconds between two instants, saturating at 0.
int64_t elapsed_ms(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

class ProcfsSource final : public SystemSource {
 public:
  pi::MemoryReading memory() override { return pi::read_memory(); }
  pi::CpuMeter::Reading cpu() override { return meter_.refresh(); }
  std::vector<pi::ProcessEntry> snapshot() override { return pi::snapshot(); }
  std::optional<pi::ProcessReading> process(uint32_t pid) override { return pi::read_process(pid); }
  uint32_t own_pid() override { return static_cast<uint32_t>(::getpid()); }

 private:
  pi::CpuMeter meter_;
};

Sample failure_sample(const Clock& clock, const char* error) {
  Sample s;
  s.timestamp_ms = static_cast<uint64_t>(clock.wall_ms());
  s.error = error;
  return s;
}

}  // namespace

// Goes through the shortest decimal text of the float, so the JSON shows 0.1 and not
// 0.10000000149011612, which a direct widening to double would give. JSON has no form for NaN or
// infinity, hence null.
Json f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

Json to_json(const ProcessSample& p) {
  Json j = Json::object();
  j["pid"] = p.pid;
  j["role"] = role_text(p.role);
  j["attribution"] = attribution_text(p.attribution);
  j["memoryBytes"] = opt(p.memory_bytes);
  // Unlike the other absent values, a missing percentage leaves its key out; cpuStatus is written
  // either way.
  if (p.cpu_status == CpuStatus::Available && p.cpu_percent) j["cpuPercent"] = f32_json(*p.cpu_percent);
  j["cpuStatus"] = cpu_status_text(p.cpu_status);
  return j;
}

Json to_json(const Sample& s) {
  Json j = Json::object();
  j["timestampMs"] = s.timestamp_ms;
  j["sampleDurationMs"] = s.sample_duration_ms;
  j["logicalCpuCount"] = opt(s.logical_cpu_count);
  j["systemCpuPercent"] = opt_f32(s.system_cpu_percent);
  j["systemMemoryTotalBytes"] = opt(s.system_memory_total_bytes);
  j["systemMemoryAvailableBytes"] = opt(s.system_memory_available_bytes);
  j["swapUsedBytes"] = opt(s.swap_used_bytes);
  j["status"] = s.status;
  j["error"] = opt(s.error);
  j["mainMemoryBytes"] = opt(s.main_memory_bytes);
  j["mainCpuPercent"] = opt_f32(s.main_cpu_percent);
  Json procs = Json::array();
  for (const auto& p : s.processes) procs.push_back(to_json(p));
  j["processes"] = std::move(procs);
  j["omittedAppProcessCount"] = s.omitted_app_process_count;
  j["omittedCandidateProcessCount"] = s.omitted_candidate_process_count;
  return j;
}

std::unique_ptr<SystemSource> procfs_source() { return std::make_unique<ProcfsSource>(); }

// The order of the tests decides. `descendants` also holds our own pid, so the main test must come
// first, and a WebKit process that descends from us counts as a child and not as a candidate.
// Processes matching nothing are left out.
std::optional<Classified> classify_process(const pi::ProcessEntry& e, uint32_t own_pid,
                                           const std::set<uint32_t>& descendants) {
  Classified c;
  c.sample.pid = e.pid;
  if (e.pid == own_pid) {
    c.priority = 0;
    c.sample.role = ProcessRole::Main;
    c.sample.attribution = ProcessAttribution::Main;
  } else if (descendants.count(e.pid)) {
    c.priority = 1;
    c.sample.role = ProcessRole::Child;
    c.sample.attribution = ProcessAttribution::AppDescendant;
  } else if (e.name == "com.apple.WebKit.GPU" || e.name == "WebKitGPUProcess") {
    c.priority = 2;
    c.sample.role = ProcessRole::WebkitGpuCandidate;
    c.sample.attribution = ProcessAttribution::UnattributedCandidate;
  } else if (e.name == "com.apple.WebKit.WebContent" || e.name == "WebKitWebProcess" ||
             e.name == "WebKitWebProces") {
    // The shorter spelling above is the name cut to 15 characters, the most that Linux keeps of a
    // process name.
    c.priority = 2;
    c.sample.role = ProcessRole::WebkitContentCandidate;
    c.sample.attribution = ProcessAttribution::UnattributedCandidate;
  } else {
    return std::nullopt;
  }
  return c;
}

// Take a limit of 32 with main, 40 descendants, 3 GPU candidates and 1 content candidate: 2 GPU
// and 1 content are reserved, then main and 28 descendants fill the rest. 12 descendants and 1
// candidate are counted as omitted.
Selection select_processes(const std::vector<pi::ProcessEntry>& snapshot, uint32_t own_pid) {
  // Descendants, depth first through the parent links, each pid visited once.
  std::map<uint32_t, std::vector<uint32_t>> children;
  for (const auto& e : snapshot)
    if (e.ppid != 0) children[e.ppid].push_back(e.pid);
  std::set<uint32_t> descendants;
  std::vector<uint32_t> stack{own_pid};
  while (!stack.empty()) {
    uint32_t pid = stack.back();
    stack.pop_back();
    // A pid seen before is not expanded again, so a loop in the parent links, possible when pids
    // are reused during the snapshot, cannot run forever.
    if (!descendants.insert(pid).second) continue;
    if (auto it = children.find(pid); it != children.end())
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  }

  std::vector<Classified> all;
  for (const auto& e : snapshot)
    if (auto c = classify_process(e, own_pid, descendants)) all.push_back(std::move(*c));
  std::stable_sort(all.begin(), all.end(), [](const Classified& a, const Classified& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sample.pid < b.sample.pid;
  });

  std::set<uint32_t> chosen;
  // Reserved before the general fill, or many descendants would crowd the candidates out. Up to
  // four places go here, so main, first in the fill, still gets one.
  for (ProcessRole reserved : {ProcessRole::WebkitGpuCandidate, ProcessRole::WebkitContentCandidate}) {
    int taken = 0;
    for (const auto& c : all) {
      if (taken == 2) break;
      if (c.sample.role == reserved) {
        chosen.insert(c.sample.pid);
        ++taken;
      }
    }
  }
  for (const auto& c : all) {
    if (chosen.size() >= kProcessLimit) break;
    chosen.insert(c.sample.pid);
  }

  Selection out;
  for (const auto& c : all) {
    if (chosen.count(c.sample.pid)) {
      out.processes.push_back(c.sample);
    } else if (c.priority <= 1) {
      ++out.omitted_app;
    } else {
      ++out.omitted_candidates;
    }
  }
  return out;
}

namespace {

// The machine's memory (a fresh reading every time) and CPU share (from the kept meter, once it has
// run for 200 ms).
void read_machine(SamplerState& st, const Clock& clock, Sample& s) {
  const auto mem = st.system->memory();
  if (mem.total != 0) {
    s.system_memory_total_bytes = mem.total;
    const uint64_t used = mem.available <= mem.total ? mem.total - mem.available : 0;
    if (mem.available <= mem.total && !(mem.available == 0 && used == 0))
      s.system_memory_available_bytes = mem.available;
  }
  // Zero swap in use is a valid value when swap exists, but without any swap capacity the field
  // stays empty.
  if (mem.swap_total != 0 && mem.swap_used <= mem.swap_total) s.swap_used_bytes = mem.swap_used;

  const auto cpu = st.system->cpu();
  if (cpu.cpu_count != 0) s.logical_cpu_count = cpu.cpu_count;
  const bool valid = cpu.cpu_count != 0 && std::isfinite(cpu.usage_percent) && cpu.usage_percent >= 0 &&
                     cpu.usage_percent <= 100;
  const Instant now_cpu = clock.steady();
  if (valid) {
    if (st.previous_cpu_refresh && elapsed_ms(*st.previous_cpu_refresh, now_cpu) >= 200)
      s.system_cpu_percent = cpu.usage_percent;
    st.previous_cpu_refresh = now_cpu;
  } else {
    // An invalid reading forgets the previous time, so the next valid one serves as a new start
    // and yields no percentage.
    st.previous_cpu_refresh.reset();
  }
}

// A process's CPU share since its baseline (kept per pid with its start time, so that a reused pid
// starts over); the first reading, one within 200 ms, and a counter that went back give none.
void read_process_cpu(SamplerState& st, ProcessSample& p, const pi::ProcessReading& r, Instant now) {
  // Without a start time a reused pid could not be told from the old process, so no baseline is
  // kept.
  if (r.start_time_s == 0) {
    st.baselines.erase(p.pid);
    p.cpu_status = CpuStatus::Unavailable;
    return;
  }
  std::optional<CpuBaseline> prev;
  if (auto b = st.baselines.find(p.pid); b != st.baselines.end()) prev = b->second;
  // Stored before the comparison: each percentage covers the time since the previous reading, and
  // not since the process began.
  st.baselines[p.pid] = CpuBaseline{r.start_time_s, r.cpu_time_ms, now};
  if (!prev || prev->start_time != r.start_time_s) {
    p.cpu_status = CpuStatus::Baseline;
  } else if (r.cpu_time_ms < prev->cpu_ms) {
    // The counters cannot be compared, so the baseline just stored is dropped as well and the next
    // reading starts over.
    st.baselines.erase(p.pid);
    p.cpu_status = CpuStatus::Unavailable;
  } else if (elapsed_ms(prev->instant, now) < 200) {
    p.cpu_status = CpuStatus::Baseline;
  } else {
    // 1500 ms of CPU time over 5 s gives 30; 10000 ms over the same 5 s gives 200, two cores'
    // worth. The branches above rule out a negative difference and an interval under 200 ms.
    const double secs = std::chrono::duration<double>(now - prev->instant).count();
    p.cpu_status = CpuStatus::Available;
    p.cpu_percent =
        static_cast<float>(static_cast<double>(r.cpu_time_ms - prev->cpu_ms) / (secs * 1000.0) * 100.0);
  }
}

}  // namespace

// Fills one sample in steps that can each fall short: machine figures first, then process
// selection, then readings. The early returns keep the machine figures, list no processes, and
// clear the baselines so that the next percentages do not span the gap.
Sample collect_sample(SamplerState& st, const Clock& clock) {
  Sample s;
  s.timestamp_ms = static_cast<uint64_t>(clock.wall_ms());
  read_machine(st, clock, s);

  const auto snap = st.system->snapshot();
  const bool has_own =
      std::any_of(snap.begin(), snap.end(), [&](const auto& e) { return e.pid == st.own_pid; });
  if (snap.empty() || !has_own) {
    st.baselines.clear();
    return s;
  }

  Selection sel = select_processes(snap, st.own_pid);
  s.omitted_app_process_count = sel.omitted_app;
  s.omitted_candidate_process_count = sel.omitted_candidates;

  // The chosen processes are read, and the ones of the last sample too (their baselines move on).
  std::set<uint32_t> refresh = st.previous_selection;
  std::set<uint32_t> chosen;
  for (const auto& p : sel.processes) chosen.insert(p.pid);
  refresh.insert(chosen.begin(), chosen.end());
  st.previous_selection = chosen;
  std::map<uint32_t, pi::ProcessReading> table;
  for (uint32_t pid : refresh)
    if (auto r = st.system->process(pid)) table.emplace(pid, *r);
  if (table.empty()) {
    st.baselines.clear();
    return s;
  }

  const Instant now = clock.steady();
  std::set<uint32_t> seen;
  for (auto& p : sel.processes) {
    auto it = table.find(p.pid);
    // Such a process stays in the list without memory, and as it is not marked seen its baseline
    // is removed below.
    if (it == table.end() || it->second.rss_bytes == 0) continue;
    const auto& r = it->second;
    p.memory_bytes = r.rss_bytes;
    seen.insert(p.pid);
    read_process_cpu(st, p, r, now);
    if (p.pid == st.own_pid) {
      s.main_memory_bytes = p.memory_bytes;
      s.main_cpu_percent = p.cpu_status == CpuStatus::Available ? p.cpu_percent : std::nullopt;
    }
  }
  // Baselines of processes no longer seen go.
  for (auto it = st.baselines.begin(); it != st.baselines.end();) {
    if (seen.count(it->first))
      ++it;
    else
      it = st.baselines.erase(it);
  }
  s.processes = std::move(sel.processes);
  // The sample as a whole is available only if the main process's memory was read; its CPU share
  // may still be missing.
  if (s.main_memory_bytes) {
    s.status = "available";
    s.error.reset();
  } else {
    s.error = "mainProcessUnavailable";
  }
  return s;
}

// Old samples go before the new one is added, so the cache does not grow past its capacity. Age is
// cut to whole seconds: a sample from 0 s stays when one is added at 299.9 s and goes at 300 s.
void publish_sample(MetricsCache& cache, Instant at, Sample sample) {
  while (
      !cache.samples.empty() &&
      (cache.samples.size() >= kSampleCapacity ||
       (at > cache.samples.front().first &&
        std::chrono::duration_cast<std::chrono::seconds>(at - cache.samples.front().first).count() >= 300)))
    cache.samples.pop_front();
  // Has to be read before the sample is moved from on the next line.
  cache.status = sample.status == "unavailable" ? "unavailable" : "running";
  cache.samples.emplace_back(at, std::move(sample));
}

// Staleness is worked out when asked and not stored, since a sampler that has ended cannot report
// it. Exactly 15 s is not yet stale, and "stopped" is never turned into "stale".
std::string current_status(const MetricsCache& cache, Instant now) {
  if (cache.status != "stopped" && !cache.samples.empty() &&
      now - cache.samples.back().first > std::chrono::seconds(15))
    return "stale";
  return cache.status;
}

MetricsState::MetricsState(MetricsOptions o) : options(std::move(o)) {
  shared->cache.session_started_at_ms = static_cast<uint64_t>(options.clock->wall_ms());
}

MetricsState::~MetricsState() { stop_on_exit(*this); }

namespace {

// What it needs comes by value or shared pointer except the clock, which is borrowed and must
// outlive the thread.
void sampler_thread_main(std::shared_ptr<MetricsState::Stop> stop, SamplerState st,
                         std::chrono::milliseconds wait, std::shared_ptr<MetricsState::Shared> shared,
                         const Clock* clock) {
  for (;;) {
    {
      std::lock_guard lk(stop->mu);
      if (stop->stop) return;
    }
    const Instant began = clock->steady();
    Sample s;
    bool panicked = false;
    try {
      s = collect_sample(st, *clock);
    } catch (...) {
      // An exception ends the sampler: it must not leave the thread function, which would
      // terminate the program. One failure sample is published first, and with no successor it
      // reads as stale after 15 s.
      s = failure_sample(*clock, "samplerPanicked");
      panicked = true;
    }
    if (!panicked) {
      auto d = clock->steady() - began;
      s.sample_duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
    }
    {
      std::lock_guard lk(shared->mu);
      publish_sample(shared->cache, clock->steady(), std::move(s));
    }
    if (panicked) return;
    std::unique_lock lk(stop->mu);
    // The wait is counted from here, after collecting and publishing, so a slow collection
    // lengthens the period. The predicate lets a stop request end it early.
    if (clock->wait_until(lk, stop->cv, clock->steady() + wait, [&] { return stop->stop; })) return;
  }
}

}  // namespace

// True means a thread was started; false means one is already running, the state is closed or
// diagnostics are disabled, which is not an error.
Result<bool> start_sampler(MetricsState& state) {
  SamplerState st;
  st.system = state.options.source();
  st.own_pid = st.system->own_pid();

  std::lock_guard lk(state.lifecycle_mu);
  auto& lc = state.lifecycle;
  if (lc.running || lc.closed) return false;
  {
    std::lock_guard ck(state.shared->mu);
    if (!state.shared->cache.enabled) return false;
  }
  lc.running = true;
  auto stop = std::make_shared<MetricsState::Stop>();
  try {
    lc.thread = std::thread(sampler_thread_main, stop, std::move(st), state.options.interval, state.shared,
                            state.options.clock);
  } catch (...) {
    std::lock_guard ck(state.shared->mu);
    publish_sample(state.shared->cache, state.options.clock->steady(),
                   failure_sample(*state.options.clock, "samplerStartFailed"));
    return fail("metrics sampler could not start");
  }
  ::pthread_setname_np(lc.thread.native_handle(), "performance-sam");
  lc.stop = std::move(stop);
  return true;
}

// `final` closes the state, after which start_sampler refuses; otherwise a later start is
// possible. The handles are moved out under the lock and joined without it, because a running
// collection may take a while. A repeated call finds nothing to stop or join.
void stop_sampler(MetricsState& state, bool final) {
  std::shared_ptr<MetricsState::Stop> stop;
  std::thread thread;
  {
    std::lock_guard lk(state.lifecycle_mu);
    state.lifecycle.running = final;
    state.lifecycle.closed = final;
    stop = std::move(state.lifecycle.stop);
    thread = std::move(state.lifecycle.thread);
  }
  if (stop) {
    {
      // The flag changes under the mutex the sampler waits with; otherwise the change could fall
      // between its test and its sleep, and the wake-up would be missed.
      std::lock_guard lk(stop->mu);
      stop->stop = true;
    }
    stop->cv.notify_all();
  }
  if (thread.joinable()) thread.join();
}

std::filesystem::path preference_path() { return paths::app_home() / "performance-diagnostics.json"; }

// Diagnostics are on when no preference file exists, but off when one exists that cannot be read
// or parsed.
Result<std::unique_ptr<MetricsState>> start_at_startup(MetricsOptions options) {
  if (options.preference_path.empty()) options.preference_path = preference_path();
  bool enabled = true;
  std::error_code ec;
  if (std::filesystem::exists(options.preference_path, ec) || ec) {
    auto text = fs::read_file(options.preference_path, 1 << 20);
    if (!text) {
      log::line("metrics", "read diagnostics preference: " + text.error() + "; diagnostics disabled");
      enabled = false;
    } else if (auto pref = json::read_text<DiagnosticsPreference>(*text); !pref) {
      log::line("metrics", "parse diagnostics preference: " + pref.error() + "; diagnostics disabled");
      enabled = false;
    } else {
      enabled = pref->enabled;
    }
  }
  auto state = std::make_unique<MetricsState>(std::move(options));
  {
    std::lock_guard lk(state->shared->mu);
    // Set before the start: start_sampler refuses while the cache is disabled, and a status
    // written later could overwrite the one from the first sample.
    state->shared->cache.enabled = enabled;
    state->shared->cache.status = enabled ? "starting" : "disabled";
  }
  if (enabled) (void)start_sampler(*state);
  return state;
}

void stop_on_exit(MetricsState& state) {
  std::lock_guard t(state.transition_mu);
  stop_sampler(state, true);
  std::lock_guard lk(state.shared->mu);
  // Set after the join, or the sampler's last publish could replace it with "running".
  state.shared->cache.status = "stopped";
}

// Reports only the newest sample, and each missing condition has its own error. The first sample
// of a run has a CPU baseline and no percentage, so a caller gets an error until a later one
// arrives.
Result<Json> app_metrics(MetricsState& state) {
  std::lock_guard lk(state.shared->mu);
  const auto& cache = state.shared->cache;
  if (!cache.enabled) return fail("metrics diagnostics disabled");
  auto status = current_status(cache, state.options.clock->steady());
  if (status == "stale" || status == "stopped") return fail("metrics sampler is stale or stopped");
  if (cache.samples.empty()) return fail("metrics sample not ready");
  const Sample& s = cache.samples.back().second;
  if (s.status == "unavailable") return fail(s.error.value_or("metrics unavailable"));
  if (!s.main_memory_bytes) return fail("metrics memory unavailable");
  if (!s.main_cpu_percent) return fail("metrics CPU baseline not ready");
  Json j = Json::object();
  j["memoryBytes"] = *s.main_memory_bytes;
  j["cpuPercent"] = f32_json(*s.main_cpu_percent);
  return j;
}

// Unlike app_metrics it also answers while diagnostics are disabled or stale, and the status field
// says so. The shared lock is held while the report is built, so the sampler waits to publish
// meanwhile.
Result<Json> performance_diagnostics(MetricsState& state) {
  static const char* const kLimitations[] = {
      "CPU percentages use accumulated CPU-millisecond deltas over monotonic elapsed time, per logical core, "
      "and "
      "may exceed 100; null is not zero.",
      "systemCpuPercent is whole-machine utilization on a 0-100 scale, unlike per-process single-core "
      "percentages; its first sample is null.",
      "System memory uses a fresh procfs snapshot each sample to avoid stale values. Unknown or inconsistent "
      "byte "
      "counts are null. Zero available RAM requires a nonzero used-memory reading from the same snapshot. "
      "Zero "
      "swap capacity is ambiguous without procfs error results and conservatively reported as null; zero "
      "usage "
      "with nonzero swap capacity is valid.",
      "swapUsedBytes is occupancy, not paging activity or a page-in/page-out rate; it cannot alone establish "
      "paging as the cause of high CPU.",
      "Only this run is retained in memory; no previous-session report is persisted.",
      "The 32-process budget reserves main plus up to two unattributed GPU and two unattributed content "
      "candidates. Remaining slots prefer descendants, then extra candidates. Unused reservations are "
      "backfilled; selection and output use stable PID ordering within each priority.",
      "WebKit name matches are discovery hints only; unattributed candidates may belong to other "
      "applications "
      "and are never app totals.",
      "Ancestry is a snapshot: reparented, short-lived and inaccessible processes may be absent; engines are "
      "generic child roles.",
      "Omission counts cover discovered matches excluded by the 32-process limit, not undiscoverable "
      "processes.",
      "procfs provides no per-field permission/error result; zero RSS is treated as unavailable, other "
      "silent "
      "partial refresh failures cannot be ruled out.",
      "Sampling waits 5 seconds after each collection; scheduling and collection time may extend the "
      "interval. "
      "RSS is not unique memory and must not be summed as an app footprint.",
  };
  std::lock_guard lk(state.shared->mu);
  const auto& cache = state.shared->cache;
  Json j = Json::object();
  j["schemaVersion"] = 1;
  j["enabled"] = cache.enabled;
  j["os"] = "linux";
  j["arch"] = "x86_64";
  j["logicalCpuCount"] =
      cache.samples.empty() ? Json(nullptr) : opt(cache.samples.back().second.logical_cpu_count);
  j["sessionStartedAtMs"] = cache.session_started_at_ms;
  j["generatedAtMs"] = static_cast<uint64_t>(state.options.clock->wall_ms());
  j["samplingIntervalMs"] = kIntervalMs;
  j["retentionMs"] = kRetentionMs;
  j["sampleCapacity"] = kSampleCapacity;
  j["processLimit"] = kProcessLimit;
  j["persistence"] = "currentSessionOnly";
  j["status"] = current_status(cache, state.options.clock->steady());
  Json notes = Json::array();
  for (const char* n : kLimitations) notes.push_back(n);
  j["limitations"] = std::move(notes);
  Json samples = Json::array();
  for (const auto& [at, s] : cache.samples) samples.push_back(to_json(s));
  j["samples"] = std::move(samples);
  return j;
}

Result<bool> performance_diagnostics_enabled(MetricsState& state) {
  std::lock_guard lk(state.shared->mu);
  return state.shared->cache.enabled;
}

Result<bool> performance_diagnostics_set_enabled(MetricsState& state, bool value, const HubEmit& emit) {
  // Held throughout, which keeps a second switch or the shutdown from slipping in between the
  // steps.
  std::lock_guard t(state.transition_mu);
  {
    std::lock_guard lk(state.lifecycle_mu);
    if (state.lifecycle.closed) return fail("metrics sampler is stopped");
  }
  const auto& path = state.options.preference_path;
  std::error_code ec;
  quilm::fs::create_dirs(path.parent_path(), ec);
  if (ec) return fail("create diagnostics preference directory: " + fs::errno_text(ec.value()));
  const std::string body = json::write_compact(DiagnosticsPreference{value});
  // The file is written first: if that fails, the error returns with the running state unchanged,
  // so memory and file do not disagree.
  QTRY_VOID(fs::write_file_atomic(path, body));

  bool current;
  {
    std::lock_guard lk(state.shared->mu);
    current = state.shared->cache.enabled;
  }
  if (value != current) {
    // The old thread is joined before the samples are cleared, so it cannot publish into the
    // emptied cache afterwards.
    stop_sampler(state, false);
    {
      std::lock_guard lk(state.shared->mu);
      state.shared->cache.samples.clear();
      state.shared->cache.enabled = value;
      state.shared->cache.status = value ? "starting" : "disabled";
    }
    // Only an error enters here; a returned false does not, as the test looks at whether there is
    // a result and not at its value.
    if (value && !start_sampler(state)) {
      std::lock_guard lk(state.shared->mu);
      state.shared->cache.samples.clear();
      publish_sample(state.shared->cache, state.options.clock->steady(),
                     failure_sample(*state.options.clock, "samplerStartFailed"));
    }
  }
  // Sent even if the value did not change, with `transition_mu` still held.
  if (emit) emit("performance-diagnostics-enabled", json::to_value(DiagnosticsPreference{value}));
  return value;
}

}  // namespace quilm::metrics

// The performance sampler: the application's own memory and CPU (and its children's), sampled
// every 5 seconds into an in-memory ring, and the diagnostics commands that read it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "platform/procinfo.h"

namespace quilm::metrics {

using Json = nlohmann::ordered_json;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr size_t kSampleCapacity = 60;
inline constexpr int64_t kRetentionMs = 300'000;
inline constexpr int64_t kIntervalMs = 5'000;
inline constexpr size_t kProcessLimit = 32;

enum class ProcessRole { Main, Child, WebkitGpuCandidate, WebkitContentCandidate, Other };
enum class ProcessAttribution { Main, AppDescendant, UnattributedCandidate };
enum class CpuStatus { Baseline, Available, Unavailable };

struct ProcessSample {
  uint32_t pid = 0;
  ProcessRole role = ProcessRole::Other;
  ProcessAttribution attribution = ProcessAttribution::Main;
  std::optional<uint64_t> memory_bytes;
  std::optional<float> cpu_percent;
  CpuStatus cpu_status = CpuStatus::Unavailable;
};

struct Sample {
  uint64_t timestamp_ms = 0;
  uint64_t sample_duration_ms = 0;
  std::optional<uint64_t> logical_cpu_count;
  std::optional<float> system_cpu_percent;
  std::optional<uint64_t> system_memory_total_bytes;
  std::optional<uint64_t> system_memory_available_bytes;
  std::optional<uint64_t> swap_used_bytes;
  std::string status = "unavailable";
  std::optional<std::string> error = std::string("processRefreshFailed");
  std::optional<uint64_t> main_memory_bytes;
  std::optional<float> main_cpu_percent;
  std::vector<ProcessSample> processes;
  uint64_t omitted_app_process_count = 0;
  uint64_t omitted_candidate_process_count = 0;
};

Json to_json(const ProcessSample& p);
Json to_json(const Sample& s);
// A single-precision figure as JSON, printed in its shortest single-precision form (12.3, not
// 12.300000190734863).
Json f32_json(float v);

// What one collection reads of the machine. The real one is procfs; tests give tables.
class SystemSource {
 public:
  virtual ~SystemSource() = default;
  virtual platform::procinfo::MemoryReading memory() = 0;
  virtual platform::procinfo::CpuMeter::Reading cpu() = 0;
  virtual std::vector<platform::procinfo::ProcessEntry> snapshot() = 0;
  virtual std::optional<platform::procinfo::ProcessReading> process(uint32_t pid) = 0;
  virtual uint32_t own_pid() = 0;
};
std::unique_ptr<SystemSource> procfs_source();
using SourceFactory = std::function<std::unique_ptr<SystemSource>()>;

struct CpuBaseline {
  uint64_t start_time = 0;
  uint64_t cpu_ms = 0;
  Instant instant;
};

struct SamplerState {
  std::unique_ptr<SystemSource> system;
  std::optional<Instant> previous_cpu_refresh;
  std::map<uint32_t, CpuBaseline> baselines;
  std::set<uint32_t> previous_selection;
  uint32_t own_pid = 0;
};

// One classified process: its priority (0 own, 1 descendant, 2 candidate) and its sample.
struct Classified {
  int priority = 0;
  ProcessSample sample;
};
std::optional<Classified> classify_process(const platform::procinfo::ProcessEntry& entry, uint32_t own_pid,
                                           const std::set<uint32_t>& descendants);

struct Selection {
  std::vector<ProcessSample> processes;
  uint64_t omitted_app = 0;
  uint64_t omitted_candidates = 0;
};
// Classification, ordering and the 32-process budget over one snapshot.
Selection select_processes(const std::vector<platform::procinfo::ProcessEntry>& snapshot, uint32_t own_pid);

Sample collect_sample(SamplerState& state, const Clock& clock);

struct MetricsCache {
  std::deque<std::pair<Instant, Sample>> samples;
  std::string status = "starting";
  uint64_t session_started_at_ms = 0;
  bool enabled = true;
};
// Appends to the ring (60 entries, 300 s); the caller holds the cache lock.
void publish_sample(MetricsCache& cache, Instant at, Sample sample);
// The cache status, or "stale" 15 s after the newest sample; the caller holds the cache lock.
std::string current_status(const MetricsCache& cache, Instant now);

struct MetricsOptions {
  std::filesystem::path preference_path;  // performance-diagnostics.json
  const Clock* clock = &Clock::system();
  SourceFactory source = procfs_source;
  std::chrono::milliseconds interval{kIntervalMs};
};

class MetricsState {
 public:
  explicit MetricsState(MetricsOptions options);
  ~MetricsState();  // the exit stop
  MetricsState(const MetricsState&) = delete;
  MetricsState& operator=(const MetricsState&) = delete;

  struct Shared {
    std::mutex mu;
    MetricsCache cache;
  };
  struct Stop {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  struct Lifecycle {
    std::shared_ptr<Stop> stop;
    std::thread thread;
    bool running = false;
    bool closed = false;
  };

  MetricsOptions options;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex lifecycle_mu;
  Lifecycle lifecycle;
  std::mutex transition_mu;
};

// Starts the thread when the preference is on and nothing runs; true when one was started.
Result<bool> start_sampler(MetricsState& state);
// Stops and joins the thread; `final` forbids any later start.
void stop_sampler(MetricsState& state, bool final);

// Reads the preference (a missing file means on), builds the state and starts the sampler.
Result<std::unique_ptr<MetricsState>> start_at_startup(MetricsOptions options);
// Stops the sampler for good and marks the status "stopped".
void stop_on_exit(MetricsState& state);

// The four diagnostics commands.
Result<Json> app_metrics(MetricsState& state);
Result<Json> performance_diagnostics(MetricsState& state);
Result<bool> performance_diagnostics_enabled(MetricsState& state);
using HubEmit = std::function<void(std::string_view event, const Json& payload)>;
Result<bool> performance_diagnostics_set_enabled(MetricsState& state, bool enabled, const HubEmit& emit);

// The preference file of the application home.
std::filesystem::path preference_path();

}  // namespace quilm::metrics

/*
 * Checks the metrics sampler at four levels: choosing which processes to report, turning
 * successive readings into figures, keeping samples in a bounded ring, and answering the app's
 * calls from that ring. Most tests replace the machine with a shared Table served by FakeSource,
 * and time with a ManualClock, so percentages come out as exact numbers. A collection works out
 * CPU figures against the baselines an earlier one left in SamplerState, so the order and spacing
 * of collections decide the results. One test reads /proc for a forked child instead, and the last
 * two pin the JSON text.
 */
#include "settings/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::metrics {
namespace {
namespace pi = platform::procinfo;
using quilm::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A machine described by tables the test edits between collections.
struct Table {
  // 8 GiB in total and 4 GiB available; the last two figures are swap, and with both at zero no
  // swap figure is reported.
  pi::MemoryReading mem{8ull << 30, 4ull << 30, 0, 0};
  // Four logical CPUs at 25 percent load; tests below expect these back as logicalCpuCount and
  // system_cpu_percent.
  pi::CpuMeter::Reading cpu{4, 25.0f};
  std::vector<pi::ProcessEntry> procs;
  // Kept apart from procs, so a pid can be listed and still have no reading.
  std::map<uint32_t, pi::ProcessReading> readings;
  uint32_t own = 100;
};

// Answers from the Table it shares with the test, so an edit shows at the next collection. The
// table has no lock: tests that run the sampler thread leave it unedited, and tests that edit it
// collect on their own thread.
class FakeSource final : public SystemSource {
 public:
  explicit FakeSource(std::shared_ptr<Table> t) : t_(std::move(t)) {}
  pi::MemoryReading memory() override { return t_->mem; }
  pi::CpuMeter::Reading cpu() override { return t_->cpu; }
  std::vector<pi::ProcessEntry> snapshot() override { return t_->procs; }
  std::optional<pi::ProcessReading> process(uint32_t pid) override {
    auto it = t_->readings.find(pid);
    if (it == t_->readings.end()) return std::nullopt;
    return it->second;
  }
  uint32_t own_pid() override { return t_->own; }

 private:
  std::shared_ptr<Table> t_;
};

// Keeps the order of the samples, so comparing the result checks the ranking as well as the
// choice.
std::vector<uint32_t> pids(const std::vector<ProcessSample>& v) {
  std::vector<uint32_t> out;
  for (const auto& p : v) out.push_back(p.pid);
  return out;
}

// The limit is 32 processes, and 47 are on offer. The main process takes one place and two are
// held for candidates matched by name, which leaves 29 for descendants. So 40 - 29 = 11
// descendants and 6 - 2 = 4 candidates are counted as omitted.
TEST(MetricsSelection, BudgetReservesCandidatesAndPrefersDescendants) {
  std::vector<pi::ProcessEntry> snap{{100, 1, "quilm-next"}};
  for (uint32_t i = 0; i < 6; ++i) snap.push_back({500 + i, 1, "WebKitGPUProcess"});
  for (uint32_t i = 0; i < 40; ++i) snap.push_back({1000 + i, 100, "node"});
  auto sel = select_processes(snap, 100);
  ASSERT_EQ(sel.processes.size(), 32u);
  std::vector<uint32_t> want{100};
  for (uint32_t i = 0; i < 29; ++i) want.push_back(1000 + i);
  want.push_back(500);
  want.push_back(501);
  EXPECT_EQ(pids(sel.processes), want);
  EXPECT_EQ(sel.omitted_app, 11u);
  EXPECT_EQ(sel.omitted_candidates, 4u);
}

// Ancestry is decided first: pid 200 has a WebKit name but descends from 100, so it is a Child,
// and 201 follows through 200. Names count only for the rest. "WebKitWebProces" is the 15
// characters Linux keeps of a process name, while the lower-case 301 does not match. Unrelated
// processes such as 302 are not counted as omitted.
TEST(MetricsSelection, ClassificationByAncestryThenExactName) {
  std::vector<pi::ProcessEntry> snap{
      {100, 1, "quilm-next"},      {7, 1, "WebKitGPUProcess"},     {8, 1, "com.apple.WebKit.GPU"},
      {9, 1, "WebKitGPUProcess"},  {200, 100, "WebKitGPUProcess"}, {201, 200, "sh"},
      {300, 1, "WebKitWebProces"}, {301, 1, "webkitwebprocess"},   {302, 1, "bash"}};
  auto sel = select_processes(snap, 100);
  EXPECT_EQ(pids(sel.processes), (std::vector<uint32_t>{100, 200, 201, 7, 8, 9, 300}));
  EXPECT_EQ(sel.processes[1].role, ProcessRole::Child);
  EXPECT_EQ(sel.processes[1].attribution, ProcessAttribution::AppDescendant);
  EXPECT_EQ(sel.processes[6].role, ProcessRole::WebkitContentCandidate);
  EXPECT_EQ(sel.omitted_app + sel.omitted_candidates, 0u);
}

// Calls collect_sample directly, without a thread or a ring. Pid 100 is the main process and 101
// its child, so they appear as processes[0] and processes[1].
class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    t->procs = {{100, 1, "quilm-next"}, {101, 100, "agent"}};
    t->readings[100] = {50'000'000, 1000, 0};
    t->readings[101] = {20'000'000, 1000, 0};
    st.system = std::make_unique<FakeSource>(t);
    st.own_pid = 100;
  }
  // The CPU times are running totals in milliseconds, not amounts per step. The clock moves before
  // the collection, so `advance` is the time the figures are divided by. Writing through
  // operator[] also creates a missing reading, so after a process is removed it is its absence
  // from procs that keeps it out of the sample.
  Sample step(uint64_t cpu_main, uint64_t cpu_child, milliseconds advance = milliseconds(5000)) {
    clock.advance(advance);
    t->readings[100].cpu_time_ms = cpu_main;
    t->readings[101].cpu_time_ms = cpu_child;
    return collect_sample(st, clock);
  }
  std::shared_ptr<Table> t = std::make_shared<Table>();
  // Carries the baselines from one step to the next; a fresh state would make the next collection
  // a first one again.
  SamplerState st;
  ManualClock clock;
};

TEST_F(CollectTest, FirstCollectionIsABaselineThenFiguresFollow) {
  auto s1 = step(0, 0);
  EXPECT_EQ(s1.status, "available");
  // The fake already reports 25 percent here; the first collection withholds it, just as it
  // withholds the per-process shares.
  EXPECT_FALSE(s1.system_cpu_percent);
  EXPECT_FALSE(s1.main_cpu_percent);
  EXPECT_EQ(s1.main_memory_bytes, 50'000'000u);
  for (const auto& p : s1.processes) EXPECT_EQ(p.cpu_status, CpuStatus::Baseline);

  auto s2 = step(2500, 5000);  // 2.5 s and 5 s of CPU over 5 s
  EXPECT_EQ(s2.system_cpu_percent, 25.0f);
  ASSERT_TRUE(s2.main_cpu_percent);
  // 2500 ms of CPU over 5000 ms is 50 percent, and the child's 5000 ms is 100 percent: the share
  // is of one CPU and is not divided by the four in the table.
  EXPECT_FLOAT_EQ(*s2.main_cpu_percent, 50.0f);
  EXPECT_EQ(s2.processes[1].cpu_status, CpuStatus::Available);
  EXPECT_FLOAT_EQ(*s2.processes[1].cpu_percent, 100.0f);
  auto j = to_json(s2);
  EXPECT_EQ(j["processes"][1]["cpuPercent"], 100.0);
  // A baseline has no figure, and the key is then left out rather than written as null.
  EXPECT_FALSE(to_json(s1)["processes"][0].contains("cpuPercent"));
}

TEST_F(CollectTest, CpuTimeGoingBackwardsAndReusedPids) {
  step(0, 1000);
  step(1000, 2000);
  // The total falls from 2000 to 500, so no share can be formed. The old baseline is not used
  // again: the next step, at 600, only sets a new one, and the step to 700 gives a figure.
  EXPECT_EQ(step(2000, 500).processes[1].cpu_status, CpuStatus::Unavailable);
  EXPECT_EQ(step(3000, 600).processes[1].cpu_status, CpuStatus::Baseline);
  EXPECT_EQ(step(4000, 700).processes[1].cpu_status, CpuStatus::Available);
  // The same pid with another start time is another process: no figure across the two.
  t->readings[101].start_time_s = 5;
  // Without the start time in the comparison, the rise from 700 to 9000 would be charged to the
  // new process.
  EXPECT_EQ(step(5000, 9000).processes[1].cpu_status, CpuStatus::Baseline);
  // Under 200 ms since the baseline: still a baseline.
  EXPECT_EQ(step(5100, 9100, milliseconds(150)).processes[1].cpu_status, CpuStatus::Baseline);
}

TEST_F(CollectTest, MissingProcessesAndOddMemoryReadings) {
  t->mem = {8ull << 30, 0, 0, 0};  // zero available with used memory is a real reading
  auto s = step(0, 0);
  EXPECT_EQ(s.system_memory_available_bytes, 0u);
  EXPECT_FALSE(s.swap_used_bytes);
  // More available than total memory is impossible, so that figure is dropped. Swap now has a
  // total of 2 GiB with none used, which is a real zero and not a missing value.
  t->mem = {8ull << 30, 9ull << 30, 2ull << 30, 0};
  s = step(0, 0);
  EXPECT_FALSE(s.system_memory_available_bytes);
  EXPECT_EQ(s.swap_used_bytes, 0u);

  // The child exits: it leaves the list and its baseline goes.
  t->procs.pop_back();
  t->readings.erase(101);
  s = step(10, 10);
  EXPECT_EQ(pids(s.processes), (std::vector<uint32_t>{100}));
  EXPECT_EQ(st.baselines.count(101), 0u);

  // The main process is still listed, but a resident size of zero makes it unusable and the whole
  // sample unavailable.
  t->readings[100].rss_bytes = 0;
  s = step(20, 0);
  EXPECT_EQ(s.status, "unavailable");
  EXPECT_EQ(s.error, "mainProcessUnavailable");

  // A snapshot without the app's own pid counts as a failed refresh. It clears the baselines, so
  // no later share can span the gap, while the system memory figures are still filled in.
  t->procs = {{5, 1, "other"}};
  s = step(30, 0);
  EXPECT_EQ(s.error, "processRefreshFailed");
  EXPECT_TRUE(st.baselines.empty());
  EXPECT_TRUE(s.system_memory_total_bytes);
}

TEST(MetricsRing, CapacityRetentionAndStaleness) {
  MetricsCache c;
  Instant t0{};
  // Sixty-one samples go into a ring of 60, so the one stamped 0 falls out and 1 becomes the
  // oldest.
  for (int i = 0; i < 61; ++i) {
    Sample s;
    s.timestamp_ms = static_cast<uint64_t>(i);
    s.status = "available";
    publish_sample(c, t0 + seconds(i), std::move(s));
  }
  ASSERT_EQ(c.samples.size(), 60u);
  EXPECT_EQ(c.samples.front().second.timestamp_ms, 1u);
  EXPECT_EQ(c.status, "running");
  // One more sample pushes out the one stamped 1. The sample stamped 2 is 299 s old by then and
  // stays. The ring's status follows the newest sample, which is not "available".
  publish_sample(c, t0 + seconds(301), Sample{});
  EXPECT_EQ(c.samples.front().second.timestamp_ms, 2u);
  EXPECT_EQ(c.status, "unavailable");

  const Instant last = c.samples.back().first;
  // The limit is inclusive: exactly 15 s after the last sample the stored status still holds, and
  // one nanosecond later it is stale. A stopped sampler stays "stopped" whatever the age.
  EXPECT_EQ(current_status(c, last + seconds(15)), "unavailable");
  EXPECT_EQ(current_status(c, last + seconds(15) + std::chrono::nanoseconds(1)), "stale");
  c.status = "stopped";
  EXPECT_EQ(current_status(c, last + seconds(60)), "stopped");
}

// Holds what a MetricsState borrows. The options carry a plain pointer to `clock`, so a state must
// not outlive the fixture; the tests keep theirs as locals, which are destroyed first.
class DiagnosticsTest : public ::testing::Test {
 protected:
  MetricsOptions options() {
    MetricsOptions o;
    o.preference_path = dir / "performance-diagnostics.json";
    o.clock = &clock;
    // Each call makes a new source over the same table; the lambda holds its own reference to it.
    o.source = [t = table] { return std::make_unique<FakeSource>(t); };
    o.interval = milliseconds(20);
    return o;
  }
  // Moves the clock on, a sampling period at a time, until the sampler has published `n` samples.
  void wait_samples(MetricsState& s, size_t n) {
    // The sampler waits on the manual clock, so waiting alone would bring no samples; each failed
    // check has to move it. The inner scope releases the mutex first, so that the sampler thread
    // can publish.
    const bool published = quilm::testing::wait_until([&] {
      {
        std::lock_guard lk(s.shared->mu);
        if (s.shared->cache.samples.size() >= n) return true;
      }
      clock.advance(milliseconds(20));
      return false;
    });
    EXPECT_TRUE(published) << "sampler published fewer than " << n << " samples";
  }
  TempDir dir;
  ManualClock clock;
  std::shared_ptr<Table> table = [] {
    auto t = std::make_shared<Table>();
    t->procs = {{100, 1, "quilm-next"}};
    t->readings[100] = {1 << 20, 1000, 0};
    return t;
  }();
};

// Only a missing file means enabled by default, and starting up does not create one. A file that
// is there must say so itself: an empty object or broken JSON disables, and unknown keys are
// ignored.
TEST_F(DiagnosticsTest, PreferenceFileDecidesAtStartup) {
  struct Case {
    std::optional<std::string> file;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, true},
                        {"{\"enabled\":false}", false},
                        {"{}", false},
                        {"not json", false},
                        {"{\"enabled\":true,\"x\":1}", true}};
  for (const auto& c : cases) {
    // Clears the file left by the previous case, so that the case without a file really has none.
    std::filesystem::remove(dir / "performance-diagnostics.json");
    if (c.file) {
      ASSERT_TRUE(fs::write_file_atomic(dir / "performance-diagnostics.json", *c.file));
    }
    auto st = start_at_startup(options());
    ASSERT_TRUE(st);
    EXPECT_EQ(*performance_diagnostics_enabled(**st), c.enabled) << c.file.value_or("(none)");
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(dir / "performance-diagnostics.json"));
    }
    if (!c.enabled) {
      EXPECT_EQ(app_metrics(**st).error(), "metrics diagnostics disabled");
      auto rep = *performance_diagnostics(**st);
      EXPECT_EQ(rep["status"], "disabled");
      EXPECT_TRUE(rep["samples"].empty());
      EXPECT_TRUE(rep["logicalCpuCount"].is_null());
    }
  }
}

TEST_F(DiagnosticsTest, AppMetricsAnswersInStages) {
  // No sampler thread: the test publishes the collections itself, so each stage is exact.
  auto o = options();
  MetricsState st(o);
  SamplerState ss;
  ss.system = o.source();
  ss.own_pid = 100;
  auto publish = [&] {
    std::lock_guard lk(st.shared->mu);
    publish_sample(st.shared->cache, clock.steady(), collect_sample(ss, clock));
  };
  EXPECT_EQ(app_metrics(st).error(), "metrics sample not ready");
  publish();
  EXPECT_EQ(app_metrics(st).error(), "metrics CPU baseline not ready");
  clock.advance(milliseconds(5000));
  // 500 ms of CPU over the 5000 ms since the first collection gives the 10.0 below; 1 << 20 bytes
  // is 1048576.
  table->readings[100].cpu_time_ms = 500;
  publish();
  auto m = app_metrics(st);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(json::dump(*m), "{\"memoryBytes\":1048576,\"cpuPercent\":10.0}");
  table->readings[100].rss_bytes = 0;
  publish();
  EXPECT_EQ(app_metrics(st).error(), "mainProcessUnavailable");
  // One millisecond past the 15 s limit. The newest sample still carries mainProcessUnavailable,
  // so this also shows that staleness is reported ahead of the sample's own error.
  clock.advance(milliseconds(15001));
  EXPECT_EQ(app_metrics(st).error(), "metrics sampler is stale or stopped");
}

TEST_F(DiagnosticsTest, TheSwitchResetsTheRingAndTheExitStopIsFinal) {
  auto st = std::move(*start_at_startup(options()));
  // Puts something into the ring first; otherwise finding it empty after the switch would prove
  // nothing.
  wait_samples(*st, 1);
  std::vector<std::string> events;
  auto emit = [&](std::string_view name, const Json& payload) {
    events.push_back(std::string(name) + json::dump(payload));
  };
  const uint64_t started = (*performance_diagnostics(*st))["sessionStartedAtMs"];
  ASSERT_EQ(*performance_diagnostics_set_enabled(*st, false, emit), false);
  EXPECT_EQ(*fs::read_file(dir / "performance-diagnostics.json"), "{\"enabled\":false}");
  auto rep = *performance_diagnostics(*st);
  EXPECT_EQ(rep["status"], "disabled");
  EXPECT_TRUE(rep["samples"].empty());
  ASSERT_EQ(*performance_diagnostics_set_enabled(*st, true, emit), true);
  // Enabling twice is not an error, and the event is emitted again, hence three events for three
  // calls. The session start stays the same throughout.
  ASSERT_EQ(*performance_diagnostics_set_enabled(*st, true, emit), true);
  EXPECT_EQ(events, (std::vector<std::string>{"performance-diagnostics-enabled{\"enabled\":false}",
                                              "performance-diagnostics-enabled{\"enabled\":true}",
                                              "performance-diagnostics-enabled{\"enabled\":true}"}));
  EXPECT_EQ((*performance_diagnostics(*st))["sessionStartedAtMs"], started);

  // After this even switching off is refused and start_sampler answers false, so a late call
  // cannot bring the thread back during exit.
  stop_on_exit(*st);
  EXPECT_EQ(performance_diagnostics_set_enabled(*st, false, emit).error(), "metrics sampler is stopped");
  EXPECT_EQ(app_metrics(*st).error(), "metrics sampler is stale or stopped");
  EXPECT_EQ((*performance_diagnostics(*st))["status"], "stopped");
  EXPECT_FALSE(*start_sampler(*st));
}

TEST_F(DiagnosticsTest, ReportShapeAndStaleSampler) {
  auto st = std::move(*start_at_startup(options()));
  auto empty = *performance_diagnostics(*st);
  std::vector<std::string> keys;
  for (auto& [k, v] : empty.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "enabled", "os", "arch", "logicalCpuCount",
                                            "sessionStartedAtMs", "generatedAtMs", "samplingIntervalMs",
                                            "retentionMs", "sampleCapacity", "processLimit", "persistence",
                                            "status", "limitations", "samples"}));
  EXPECT_EQ(empty["limitations"].size(), 11u);
  wait_samples(*st, 2);
  // Must come before the 16 s jump below: a running sampler could publish at the new time and the
  // last sample would no longer be stale.
  stop_sampler(*st, false);
  auto full = *performance_diagnostics(*st);
  ASSERT_GE(full["samples"].size(), 2u);
  keys.clear();
  for (auto& [k, v] : full["samples"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "timestampMs");
  EXPECT_EQ(keys.back(), "omittedCandidateProcessCount");
  EXPECT_EQ(full["logicalCpuCount"], 4);
  clock.advance(seconds(16));
  // `full` was built before the clock moved, so it keeps "running", while app_metrics judges the
  // age at the moment of the call.
  EXPECT_EQ(full["status"], "running");
  EXPECT_EQ(app_metrics(*st).error(), "metrics sampler is stale or stopped");
}

// The real /proc reader against a child that burns a known amount of CPU between two samples: the
// share is the CPU time /proc reports over the time the clock moved on.
TEST(MetricsProcfs, ChildCpuShareAndExactRss) {
  // `go` tells the child to start burning and `burnt` tells the parent it has finished, so both
  // readings fall outside the burn.
  int go[2], burnt[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(burnt), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // At the parent's word, 300 ms on the CPU by the child's own CPU clock; then it says so and
    // stays off the CPU.
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    do {
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    } while ((b.tv_sec - a.tv_sec) * 1'000'000'000L + (b.tv_nsec - a.tv_nsec) < 300'000'000L);
    if (::write(burnt[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ManualClock clock;
  SamplerState st;
  st.system = procfs_source();
  st.own_pid = st.system->own_pid();
  // A process that cannot be read gives 0; the ASSERT_GT below then fails instead of passing on a
  // missing reading.
  const auto cpu_ms = [&] {
    auto r = st.system->process(static_cast<uint32_t>(child));
    return r ? r->cpu_time_ms : 0;
  };
  // Readings are taken while the child sleeps, so that its CPU time stands still.
  const auto asleep = [&] {
    auto stat = fs::read_file("/proc/" + std::to_string(child) + "/stat");
    if (!stat) return false;
    // The command name in stat stands in parentheses and may itself contain spaces or a closing
    // one, so the state letter is looked for after the last.
    const auto close = stat->rfind(')');
    return close != std::string::npos && stat->compare(close, 3, ") S") == 0;
  };
  ASSERT_TRUE(quilm::testing::wait_until(asleep));
  collect_sample(st, clock);
  const uint64_t before = cpu_ms();
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(burnt[0], &c, 1), 1);
  // The byte arrives before the child reaches pause(), so it may still be running for a moment.
  ASSERT_TRUE(quilm::testing::wait_until(asleep));
  const uint64_t after = cpu_ms();
  ASSERT_GT(after, before);
  clock.advance(milliseconds(1000));
  auto s = collect_sample(st, clock);
  // Points into s.processes, so it must not be used once `s` is assigned again further down.
  const ProcessSample* mine = nullptr;
  for (const auto& p : s.processes)
    if (p.pid == static_cast<uint32_t>(child)) mine = &p;
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(mine->cpu_status, CpuStatus::Available);
  // The manual clock moved 1000 ms, however long the burn really took, so the share is ms / 1000 *
  // 100, or ms / 10: 300 ms would give 30.0.
  EXPECT_FLOAT_EQ(*mine->cpu_percent, static_cast<float>(static_cast<double>(after - before) / 10.0));
  EXPECT_EQ(s.status, "available");
  for (int fd : {go[0], go[1], burnt[0], burnt[1]}) ::close(fd);

  auto statm = *fs::read_file("/proc/" + std::to_string(child) + "/statm");
  unsigned long long size = 0, resident = 0;
  // The second field of statm is the resident size in pages, hence the multiplication; one page of
  // difference is allowed.
  ASSERT_EQ(std::sscanf(statm.c_str(), "%llu %llu", &size, &resident), 2);
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_NEAR(static_cast<double>(*mine->memory_bytes), static_cast<double>(resident * page), double(page));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has reaped the child by now, so no zombie entry is left in /proc for the collection to
  // pick up.
  s = collect_sample(st, clock);
  for (const auto& p : s.processes) EXPECT_NE(p.pid, static_cast<uint32_t>(child));
  EXPECT_EQ(st.baselines.count(static_cast<uint32_t>(child)), 0u);
}

// Role, attribution and CPU state are written independently, so some rows pair values that
// selection would not. Unknown memory is written as null, but a missing cpuPercent leaves its key
// out, even when the state is Available.
TEST(MetricsJson, ProcessRolesAttributionsAndCpuStatesAreWrittenByName) {
  struct Case {
    ProcessRole role;
    ProcessAttribution attribution;
    CpuStatus cpu;
    const char* want;
  };
  const Case cases[] = {
      {ProcessRole::Main, ProcessAttribution::Main, CpuStatus::Baseline,
       R"({"pid":7,"role":"main","attribution":"main","memoryBytes":null,"cpuStatus":"baseline"})"},
      {ProcessRole::Child, ProcessAttribution::AppDescendant, CpuStatus::Available,
       R"({"pid":7,"role":"child","attribution":"appDescendant","memoryBytes":null,"cpuStatus":"available"})"},
      {ProcessRole::WebkitGpuCandidate, ProcessAttribution::UnattributedCandidate, CpuStatus::Unavailable,
       R"({"pid":7,"role":"webkit-gpu-candidate","attribution":"unattributedCandidate","memoryBytes":null,)"
       R"("cpuStatus":"unavailable"})"},
      {ProcessRole::WebkitContentCandidate, ProcessAttribution::Main, CpuStatus::Unavailable,
       R"({"pid":7,"role":"webkit-content-candidate","attribution":"main","memoryBytes":null,)"
       R"("cpuStatus":"unavailable"})"},
      {ProcessRole::Other, ProcessAttribution::Main, CpuStatus::Unavailable,
       R"({"pid":7,"role":"other","attribution":"main","memoryBytes":null,"cpuStatus":"unavailable"})"},
  };
  for (const Case& c : cases) {
    ProcessSample p{.pid = 7, .role = c.role, .attribution = c.attribution, .cpu_status = c.cpu};
    EXPECT_EQ(json::dump(to_json(p)), c.want);
  }
}

// Widened to double, 12.3f is 12.300000190734863; the text must show the shortest form that fits
// the float. A whole number keeps its ".0".
TEST(MetricsJson, SinglePrecisionFiguresPrintShort) {
  EXPECT_EQ(json::dump(f32_json(12.3f)), "12.3");
  EXPECT_EQ(json::dump(f32_json(0.1f)), "0.1");
  EXPECT_EQ(json::dump(f32_json(100.0f)), "100.0");
}

}  // namespace
}  // namespace quilm::metrics

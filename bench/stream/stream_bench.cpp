// The stream reader under load: a recorded Codex exec stream replayed through the fake agent.
//
//   bench_stream [megabytes=100] [latency_lines=3000] [runs=5] [only=cat|small]
//
// With `only`, just that case's reader runs are made (no peer, no latency), for a profiler; it prints
// their median rate and CPU per 100 MiB.
//
// Throughput: the agent prints the whole recording as fast as it can; we time from the spawn to
// the end of read_output, through the real Codex adapter and dispatcher into a sink that only
// counts. The peer is a plain read() loop on the same agent's output: that is what the agent and
// the pipe can deliver at all (the physical limit of this road), and the ratio says what the
// reader costs on top. The headline is the recording fed by `cat` (large writes instead of one
// per line): there the agent is not the limit, so reader against plain read() of the same pipe
// shows what the reader itself costs. A second recording of small lines (about 100 bytes each)
// shows the cost per line. Reader and plain read() alternate run by run (median of the runs), so
// the load of a shared machine falls on both.
//
// Latency: the agent prints one stamped line per millisecond (--stamp puts the monotonic clock's
// nanoseconds into the line as it is written); the sink takes the clock as the envelope reaches
// it. The application's batching sink adds its own interval on top of this; what is measured here
// is only what the reader, parser and dispatcher add.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/runtime_asio.h"
#include "engine/adapter.h"
#include "engine/adapters/engines.h"
#include "engine/shared_child.h"
#include "engine/stream/reader.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace quilm;
using Steady = std::chrono::steady_clock;

namespace {

class CountingSink final : public engine::RunSink {
 public:
  std::string_view event_name() const override { return engine::kEngineEvent; }
  void push(Json envelope) override {
    ++events;
    if (!stamped) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
    const Json& data = envelope["data"];
    if (!data.is_object() || !data.contains("text") || !data["text"].is_string()) return;
    const std::string& text = data["text"].get_ref<const std::string&>();
    const long long sent = std::atoll(text.c_str());
    if (sent > 0) latencies_ns.push_back(now - sent);
  }
  void flush() override {}
  bool stamped = false;
  std::size_t events = 0;
  std::vector<long long> latencies_ns;
};

fs::path make_dir() {
  std::string tmpl = (fs::temp_directory_path() / "quilm-bench-stream-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::exit(1);
  return tmpl;
}

// A Codex exec recording: answer messages, reasoning and tool calls of the sizes real turns have.
std::size_t write_recording(const fs::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  auto put = [&](const std::string& line) {
    out << line << '\n';
    written += line.size() + 1;
  };
  put(R"({"type":"thread.started","thread_id":"0199a0f2-7c1e-7d21-9c43-5f1e2d3c4b5a"})");
  const std::string prose =
      "The function reads the configuration once and caches it; the second call returns the cached value, "
      "which is why the test sees the stale port. Moving the read into the constructor fixes it \\u2014 see "
      "below. ";
  for (int i = 0; written < bytes; ++i) {
    std::string text;
    for (int k = 0; k < 4; ++k) text += prose;
    switch (i % 4) {
      case 0:
        put(R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
            R"(","type":"reasoning","text":"**Checking** )" + text + R"("}})");
        break;
      case 1:
        put(R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
            R"(","type":"command_execution","command":"bash -lc 'rg -n config src | head -50'","aggregated_output":")" +
            text + R"(","exit_code":0,"status":"completed"}})");
        break;
      default:
        put(R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
            R"(","type":"agent_message","text":")" + text + R"("}})");
    }
  }
  put(R"({"type":"turn.completed","usage":{"input_tokens":152000,"cached_input_tokens":102400,"output_tokens":9600}})");
  return written;
}

// The fake agent prints the script line by line (one write per line, as agents do); with `cat`
// the same bytes arrive in large writes, which shows what the reader alone can take.
bool g_use_cat = false;

platform::Child spawn_agent(const fs::path& script, const std::vector<std::string>& extra) {
  platform::SpawnOptions opts;
  if (g_use_cat) {
    opts.argv = {"cat", script.string()};
  } else {
    opts.argv = {QUILM_FAKE_AGENT, "--script", script.string()};
    opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
  }
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::pipe();
  auto child = platform::spawn(opts);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text().c_str());
    std::exit(1);
  }
  return std::move(*child);
}

// Runs one agent through read_output; returns the seconds from spawn to the reader's end.
double read_through(const fs::path& script, const std::vector<std::string>& extra,
                    std::shared_ptr<CountingSink> sink) {
  const auto start = Steady::now();
  platform::Child child = spawn_agent(script, extra);
  engine::reader::ReaderInput in;
  in.stdout_fd = child.take_stdout();
  in.stderr_tail = engine::spawn_shared_task(child.take_stderr());
  in.pid = static_cast<std::uint32_t>(child.pid());
  in.child = std::make_shared<engine::SharedChild>(std::move(child));
  in.cancelled = std::make_shared<std::atomic<bool>>(false);
  in.ctx = engine::RunContext{.engine = "codex",
                              .run_id = "bench",
                              .launch_key = std::nullopt,
                              .sink = sink,
                              .registry = engine::RunRegistry::create(),
                              .db = nullptr};
  in.adapter = engine::registry::engine_for("codex");
  runtime::block_on(engine::reader::read_output(std::move(in)));
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The peer: the same agent's output read with a plain read() loop and thrown away.
double raw_read(const fs::path& script) {
  const auto start = Steady::now();
  platform::Child child = spawn_agent(script, {});
  UniqueFd out = child.take_stdout();
  std::vector<char> buf(256 * 1024);
  while (::read(out.get(), buf.data(), buf.size()) > 0) {
  }
  (void)child.wait();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// A Codex exec recording of short lines (~100 bytes): deltas of an answer, one event per line.
std::size_t write_small_lines(const fs::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  auto put = [&](const std::string& line) {
    out << line << '\n';
    written += line.size() + 1;
  };
  put(R"({"type":"thread.started","thread_id":"0199a0f2-7c1e-7d21-9c43-5f1e2d3c4b5a"})");
  for (int i = 0; written < bytes; ++i)
    put(R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
        R"(","type":"agent_message","text":"a short answer line"}})");
  put(R"({"type":"turn.completed","usage":{"input_tokens":152000,"cached_input_tokens":102400,"output_tokens":9600}})");
  return written;
}

// The CPU seconds this process (every thread) has used so far.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pair {
  double reader_mib_s, raw_mib_s;
  std::size_t events;
  double reader_cpu_per_100, raw_cpu_per_100;  // CPU seconds of this process per 100 MiB
};

// Reader and plain read() of the same source, alternating for `runs` rounds; medians.
Pair alternate(const fs::path& recording, double mib, int runs) {
  std::vector<double> reader, raw, reader_cpu, raw_cpu;
  std::size_t events = 0;
  for (int r = 0; r < runs; ++r) {
    auto sink = std::make_shared<CountingSink>();
    double cpu = cpu_seconds();
    reader.push_back(mib / read_through(recording, {}, sink));
    reader_cpu.push_back((cpu_seconds() - cpu) * 100.0 / mib);
    cpu = cpu_seconds();
    raw.push_back(mib / raw_read(recording));
    raw_cpu.push_back((cpu_seconds() - cpu) * 100.0 / mib);
    events = sink->events;
  }
  return {median(reader), median(raw), events, median(reader_cpu), median(raw_cpu)};
}

long long percentile(std::vector<long long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int latency_lines = argc > 2 ? std::atoi(argv[2]) : 3000;
  const fs::path dir = make_dir();
  const fs::path recording = dir / "codex-100mb.jsonl";
  const std::size_t bytes = write_recording(recording, mb * 1024 * 1024);
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);

  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (argc > 4) {
    const std::string only = argv[4];
    g_use_cat = true;
    fs::path source = recording;
    double source_mib = mib;
    if (only == "small") {
      source = dir / "small-lines.jsonl";
      source_mib = static_cast<double>(write_small_lines(source, mb * 1024 * 1024 / 4)) / (1024.0 * 1024.0);
    }
    std::vector<double> rates, cpu_per_100;
    for (int r = 0; r < runs; ++r) {
      const double cpu = cpu_seconds();
      rates.push_back(source_mib / read_through(source, {}, std::make_shared<CountingSink>()));
      cpu_per_100.push_back((cpu_seconds() - cpu) * 100.0 / source_mib);
    }
    std::printf("%s from cat: reader %.0f MiB/s, CPU per 100 MiB %.3f s (medians of %d)\n", only.c_str(),
                median(rates), median(cpu_per_100), runs);
    std::error_code ec;
    fs::remove_all(dir, ec);
    runtime::stop();
    return 0;
  }
  const Pair agent = alternate(recording, mib, runs);
  std::printf("recording: %.1f MiB, %zu events; %d alternating runs, medians\n", mib, agent.events, runs);
  std::printf(
      "fake agent (one write per line): reader %.0f MiB/s, plain read() %.0f MiB/s; reader/peer = %.2f\n",
      agent.reader_mib_s, agent.raw_mib_s, agent.reader_mib_s / agent.raw_mib_s);
  g_use_cat = true;
  const Pair cat = alternate(recording, mib, runs);
  const fs::path small = dir / "small-lines.jsonl";
  const double small_mib =
      static_cast<double>(write_small_lines(small, mb * 1024 * 1024 / 4)) / (1024.0 * 1024.0);
  const Pair small_cat = alternate(small, small_mib, runs);
  g_use_cat = false;
  std::printf(
      "small lines (~100 bytes, %.1f MiB, %zu events) from cat: reader %.0f MiB/s (%.2f M lines/s), plain "
      "read() %.0f MiB/s; ratio %.2f; CPU per 100 MiB reader %.3f s, plain read() %.3f s\n",
      small_mib, small_cat.events, small_cat.reader_mib_s,
      small_cat.reader_mib_s / small_mib * static_cast<double>(small_cat.events) / 1e6, small_cat.raw_mib_s,
      small_cat.reader_mib_s / small_cat.raw_mib_s, small_cat.reader_cpu_per_100, small_cat.raw_cpu_per_100);

  // Latency: one stamped answer line per millisecond.
  const fs::path paced = dir / "paced.jsonl";
  {
    std::ofstream out(paced, std::ios::binary);
    out << R"({"type":"thread.started","thread_id":"t"})" << '\n';
    const std::string pad(600, 'p');
    for (int i = 0; i < latency_lines; ++i)
      out << R"({"type":"item.completed","item":{"type":"agent_message","text":"@T@ )" << pad << R"("}})"
          << '\n';
  }
  auto timed = std::make_shared<CountingSink>();
  timed->stamped = true;
  (void)read_through(paced, {"--delay", "1", "--stamp"}, timed);
  std::printf("latency agent write -> sink, %zu lines: p50 %.1f us, p99 %.1f us, max %.1f us\n",
              timed->latencies_ns.size(), percentile(timed->latencies_ns, 0.50) / 1000.0,
              percentile(timed->latencies_ns, 0.99) / 1000.0, percentile(timed->latencies_ns, 1.0) / 1000.0);
  std::printf(
      "from cat (large writes): reader %.0f MiB/s, plain read() of the same pipe %.0f MiB/s; CPU per 100 MiB "
      "reader %.3f s, plain read() %.3f s\n",
      cat.reader_mib_s, cat.raw_mib_s, cat.reader_cpu_per_100, cat.raw_cpu_per_100);
  std::printf("ratio reader / plain read() from cat: %.2f (goal >= 0.6)\n", cat.reader_mib_s / cat.raw_mib_s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  runtime::stop();
  return 0;
}

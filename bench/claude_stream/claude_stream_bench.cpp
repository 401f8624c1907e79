// The Claude engine's stream-json reader on a large stream, beside `jq -c .` on the same file.
//
//   bench_claude_stream [source_dir=$QUILM_SOURCE_DIR or .] [megabytes=100] [runs=5]
//
// The stream is the recorded Claude turns of tests/data/streams/claude-*.jsonl (their JSON lines),
// repeated until it reaches the size asked for. Each line goes the way the stream reader takes it: trimmed,
// checked as UTF-8, parsed once, and handed with its value to the engine's parse_parsed_line; every recording
// starts with a fresh engine, as each run does. jq reads, parses and prints every value of the same file,
// which is the least any JSON line reader does; its output goes to /dev/null. Both are timed from a file
// already in the page cache; each figure is the median of the runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "engine/adapters/claude/claude.h"

namespace fs = std::filesystem;
using namespace quilm;
using Steady = std::chrono::steady_clock;

namespace {

std::vector<std::string> recordings(const fs::path& source) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(source / "tests/data/streams")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("claude-", 0) == 0 && e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // jq stops at the first line that is not JSON; the recordings keep such a line on purpose
    // (the reader must pass it through), so the stream leaves those lines out for both.
    std::string text;
    for (std::string line; std::getline(ss, line);) {
      if (text::trim(line).empty() || !json::parse(line)) continue;
      text += line;
      text += '\n';
    }
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::size_t write_stream(const fs::path& file, const std::vector<std::string>& recs, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  for (std::size_t i = 0; written < bytes; ++i) {
    const std::string& r = recs[i % recs.size()];
    out << r;
    written += r.size();
  }
  return written;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct OursResult {
  double seconds = 0;
  std::size_t lines = 0;
  std::size_t events = 0;
};

// The reader's per-line work over the whole text. A line starting a recording gets a fresh engine.
OursResult run_ours(const std::string& text, const std::vector<std::string>& recs) {
  std::vector<std::string_view> firsts;
  for (const auto& r : recs) firsts.push_back(std::string_view(r).substr(0, r.find('\n')));
  OursResult res;
  const auto start = Steady::now();
  auto engine = std::make_unique<engine::ClaudeEngine>();
  std::vector<engine::TimelineEvent> items;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view raw(text.data() + pos, nl - pos);
    pos = nl + 1;
    std::string decoded;
    std::string_view line;
    if (text::is_valid_utf8(raw)) {
      line = text::trim(raw);
    } else {
      decoded = text::from_utf8_lossy(raw);
      line = text::trim(decoded);
    }
    if (line.empty()) continue;
    if (std::find(firsts.begin(), firsts.end(), raw) != firsts.end())
      engine = std::make_unique<engine::ClaudeEngine>();
    ++res.lines;
    Result<Json> parsed = json::parse(line);
    items.clear();
    engine->parse_parsed_line(line, parsed ? &*parsed : nullptr, items);
    res.events += items.size();
  }
  res.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  return res;
}

double run_jq(const fs::path& file) {
  const auto start = Steady::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("jq", "jq", "-c", ".", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "jq failed (is Debian's jq installed?)\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Steady::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_source = std::getenv("QUILM_SOURCE_DIR");
  const fs::path source = argc > 1 ? fs::path(argv[1]) : fs::path(env_source ? env_source : ".");
  const std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::vector<std::string> recs = recordings(source);
  if (recs.empty()) {
    std::fprintf(stderr, "no tests/data/streams/claude-*.jsonl under %s\n", source.c_str());
    return 1;
  }
  std::string dir_template = (fs::temp_directory_path() / "quilm-bench-claude-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) return 1;
  const fs::path dir = dir_template;
  const fs::path file = dir / "stream.jsonl";
  const std::size_t bytes = write_stream(file, recs, megabytes * 1000 * 1000);
  const std::string text = read_all(file);
  const double mb = static_cast<double>(bytes) / 1e6;

  std::vector<double> ours, jq;
  OursResult last;
  run_jq(file);  // warms the page cache and jq's own start
  for (int i = 0; i < runs; ++i) {
    last = run_ours(text, recs);
    ours.push_back(last.seconds);
    jq.push_back(run_jq(file));
  }
  const double ours_mbs = mb / median(ours);
  const double jq_mbs = mb / median(jq);
  std::printf("stream: %.1f MB, %zu lines, %zu events per pass, %d runs (median)\n", mb, last.lines,
              last.events, runs);
  std::printf("claude reader: %8.1f MB/s\n", ours_mbs);
  std::printf("jq -c .:       %8.1f MB/s\n", jq_mbs);
  std::printf("ratio (ours / jq): %.2f\n", ours_mbs / jq_mbs);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

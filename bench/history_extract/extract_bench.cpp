// Transcript extraction speed per engine shape: summary mode (what the index stores) and full mode
// (what pages show), beside a bare simdjson parse of the same lines (the parse limit) and
// `rg -c '"type"'` (the read limit), in the same run. Files come from the corpus generator.
//
//   bench_history_extract [mib=128] [shape: only this one, e.g. claude or oc-db] [rounds=1]
//
// Each figure is the best of `rounds` runs (more rounds also make a profile of one shape mostly
// the reading).
#include <simdjson.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../corpus/corpus.h"
#include "../corpus/stores.h"
#include "history/extract/messages.h"
#include "history/extract/source.h"
#include "history/extract/summary.h"

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;
namespace corpus = quilm::bench::corpus;
namespace extract = quilm::history::extract;

namespace {

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

int rounds = 1;

// The best time of `rounds` runs.
template <class F>
double seconds(F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Steady::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Steady::now() - start).count());
  }
  return best;
}

// Every line through simdjson's DOM parser once, nothing kept.
std::size_t bare_parse(const std::string& engine, const stdfs::path& path) {
  auto reader = extract::open_session_reader(engine, path.string());
  if (!reader) return 0;
  simdjson::dom::parser parser;
  std::string line;
  std::size_t ok = 0;
  for (;;) {
    auto got = (*reader)->next(line);
    if (got == extract::LineReader::Got::end) break;
    if (got != extract::LineReader::Got::line) continue;
    if (line.find("\"type\"") == std::string::npos) continue;
    simdjson::dom::element e;
    if (!parser.parse(line).get(e)) ++ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const std::string only = argc > 2 ? argv[2] : "";
  rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  stdfs::path dir = stdfs::temp_directory_path() / fmt::format("quilm-bench-extract-{}", ::getpid());
  std::mt19937_64 rng(3);
  corpus::Words words(rng);
  const std::string ws = "/work/proj";
  struct Shape {
    std::string engine;
    stdfs::path path;
    std::string bytes;
    std::string label;
    // For the stores that are not a line file: the JSON texts their reader parses (empty: none).
    std::vector<std::string> json_texts;
    double store_mib = 0;
  };
  std::vector<Shape> shapes;
  shapes.push_back(
      {"claude", dir / "claude.jsonl", corpus::claude_text("c1", ws, mib << 20, words, rng, {})});
  shapes.push_back(
      {"codex", dir / "codex.jsonl", corpus::codex_text("x1", ws, mib << 20, words, rng, false)});
  shapes.push_back({"pi", dir / "pi.jsonl", corpus::pi_text("p1", ws, mib << 20, words, rng)});
  shapes.push_back({"dsh", dir / "session.v1.jsonl.zstd",
                    corpus::zstd_of(corpus::pi_text("d1", ws, mib << 20, words, rng))});
  shapes.push_back(
      {"kimi", dir / "kimi" / "agents" / "main" / "wire.jsonl", corpus::kimi_text(mib << 20, words, rng)});
  shapes.push_back(
      {"grok", dir / "grok" / "g1" / "chat_history.jsonl", corpus::grok_text(mib << 20, words, rng)});
  shapes.push_back(
      {"minimax", dir / "minimax" / "messages.jsonl", corpus::minimax_text(mib << 20, words, rng)});
  for (auto& s : shapes) {
    corpus::put(s.path, s.bytes);
    s.bytes.clear();
    s.bytes.shrink_to_fit();
    s.label = s.engine;
  }
  {
    // OpenCode's two stores of one session (its reader takes at most 4096 messages) and an
    // Antigravity conversation.
    auto messages =
        corpus::opencode_messages("ses_corpus", std::min<std::uint64_t>(mib << 20, 48u << 20), words, rng);
    if (messages.size() > 4096) messages.resize(4096);
    std::vector<std::string> texts;
    double bytes = 0;
    for (const auto& m : messages) {
      texts.push_back(m.data.dump());
      for (const auto& [id, part] : m.parts) texts.push_back(part.dump());
    }
    for (const auto& t : texts) bytes += static_cast<double>(t.size());
    Shape db{"opencode", corpus::put_opencode_db(dir / "opencode", "ses_corpus", messages),
             {},         "oc-db",
             texts,      bytes / 1048576.0};
    Shape tree{"opencode", corpus::put_opencode_tree(dir / "opencode" / "storage", "ses_corpus", messages),
               {},         "oc-tree",
               texts,      bytes / 1048576.0};
    shapes.push_back(std::move(db));
    shapes.push_back(std::move(tree));
    const stdfs::path agy_home = dir / "agy";
    ::setenv("ANTIGRAVITY_HOME", agy_home.c_str(), 1);
    Shape agy{"agy", corpus::put_agy_conversation(agy_home, "conv-corpus", mib << 20, words, rng), {}, "agy"};
    agy.store_mib = static_cast<double>(stdfs::file_size(agy.path)) / 1048576.0;
    shapes.push_back(std::move(agy));
  }
  std::printf("%-7s %9s %10s %10s %10s %10s %8s %8s\n", "shape", "MiB", "summary", "full", "simdjson",
              "rg -c", "sum/bare", "RSS MiB");
  for (const auto& s : shapes) {
    if (!only.empty() && s.label != only) continue;
    if (s.engine == "opencode" || s.engine == "agy") {
      // A store: the rates are over the JSON texts the reader parses (the database file for agy).
      double t_sum = seconds([&] { (void)extract::summarize_session_file(s.engine, s.path.string(), {}); });
      t_sum = std::min(
          t_sum, seconds([&] { (void)extract::summarize_session_file(s.engine, s.path.string(), {}); }));
      double t_full = seconds([&] { (void)extract::read_session_messages(s.engine, s.path.string(), {}); });
      double t_bare = -1;
      if (!s.json_texts.empty()) {
        t_bare = seconds([&] {
          simdjson::dom::parser parser;
          std::size_t ok = 0;
          for (const auto& t : s.json_texts) {
            simdjson::dom::element e;
            if (!parser.parse(t).get(e)) ++ok;
          }
          if (ok == 0) std::fprintf(stderr, "no JSON text parsed\n");
        });
      }
      std::printf("%-7s %9.1f %7.0f MB/s %6.0f MB/s %6.0f MB/s %10s %8.2f %8ld\n", s.label.c_str(),
                  s.store_mib, s.store_mib / t_sum, s.store_mib / t_full,
                  t_bare > 0 ? s.store_mib / t_bare : 0.0, "-", t_bare > 0 ? t_bare / t_sum : 0.0,
                  peak_rss_mib());
      continue;
    }
    const double size = static_cast<double>(stdfs::file_size(s.path)) / 1048576.0;
    // Text MiB (decoded) for the zstd shape, so every rate is over the same bytes.
    double text_mib = size;
    if (s.engine == "dsh") {
      auto reader = extract::open_session_reader("dsh", s.path.string());
      std::string line;
      std::uint64_t n = 0;
      while ((*reader)->next(line) != extract::LineReader::Got::end) n += line.size() + 1;
      text_mib = static_cast<double>(n) / 1048576.0;
    }
    (void)bare_parse(s.engine, s.path);  // warm the page cache
    double t_sum = seconds([&] { (void)extract::summarize_session_file(s.engine, s.path.string(), {}); });
    double t_full = seconds([&] { (void)extract::read_session_messages(s.engine, s.path.string(), {}); });
    double t_bare = seconds([&] { (void)bare_parse(s.engine, s.path); });
    double t_rg = -1;
    if (s.engine != "dsh" && std::system("command -v rg >/dev/null 2>&1") == 0) {
      std::string cmd = fmt::format("rg -c '\"type\"' '{}' >/dev/null", s.path.string());
      t_rg = seconds([&] { (void)std::system(cmd.c_str()); });
    }
    std::printf("%-7s %9.1f %7.0f MB/s %6.0f MB/s %6.0f MB/s %6.0f MB/s %8.2f %8ld\n", s.label.c_str(),
                text_mib, text_mib / t_sum, text_mib / t_full, text_mib / t_bare,
                t_rg > 0 ? size / t_rg : 0.0, t_bare / t_sum, peak_rss_mib());
  }
  std::printf("goals: summary >= 0.5 of the bare parse per thread; full >= 150 MB/s on the claude shape\n");
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}

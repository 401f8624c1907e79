// Saving an edited 64 MiB Claude transcript (read, version check, identity check, backup, staged
// replacement with fsync) beside `cp` + `mv` of the same file in the same run.
//
//   bench_history_edit [mib=64] [rounds=5]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../corpus/corpus.h"
#include "engine/registry.h"
#include "history/edit/native.h"
#include "history/history.h"
#include "settings/db.h"

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;
namespace corpus = quilm::bench::corpus;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU milliseconds (user and system) of this process's threads, or of its waited-for children.
double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  stdfs::path dir = stdfs::temp_directory_path() / fmt::format("quilm-bench-edit-{}", ::getpid());
  stdfs::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);
  std::mt19937_64 rng(7);
  corpus::Words words(rng);
  const std::string id = "0b1d3e5c-0000-4000-8000-000000000001";
  const std::string ws = (dir / "ws").string();
  // Just below the complete-document limit, so the edited text still fits.
  std::string text = corpus::claude_text(id, ws, mib * 1024 * 1024 - 200 * 1024, words, rng, {});
  if (text.size() > quilm::history::edit::COMPLETE_DOCUMENT_LIMIT - 64)
    text.resize(text.rfind('\n', quilm::history::edit::COMPLETE_DOCUMENT_LIMIT - 64) + 1);
  const stdfs::path file = dir / ".claude" / "projects" / corpus::claude_folder(ws) / (id + ".jsonl");
  corpus::put(file, text);

  auto opened = quilm::db::Db::open(dir / "app.db");
  if (!opened) {
    std::fprintf(stderr, "db: %s\n", opened.error().c_str());
    return 1;
  }
  quilm::history::HistoryServices services;
  services.db = *opened;
  services.runs = quilm::engine::RunRegistry::create();
  {
    auto w = services.db->writer();
    auto r = w->execute(
        "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, "
        "title, preview, created_at, updated_at, message_count) VALUES('claude', ?1, ?2, ?3, 1, 1, 't', "
        "'p', 1, 1, 1)",
        id, ws, file.string());
    if (!r) return 1;
  }

  std::vector<double> ours, peer, flushed, cpu_ours, cpu_peer;
  // The peer: a copy beside the file and a rename over it (no checks, no backup, no fsync); and the
  // same with the flushes a save makes (the copy, then the folder after the rename), for reading
  // what the checks cost apart from the disk.
  const std::string plain_cmd =
      fmt::format("cp '{0}' '{0}.peer' && mv '{0}.peer' '{0}.moved'", file.string());
  const std::string flushed_cmd = fmt::format(
      "cp '{0}' '{0}.flushed' && sync '{0}.flushed' && mv '{0}.flushed' '{0}.moved' && sync '{1}'",
      file.string(), file.parent_path().string());
  auto run_peer = [&](const std::string& cmd, std::vector<double>& wall, std::vector<double>* cpu_out) {
    ::sync();
    auto start = Steady::now();
    double cpu = cpu_ms(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) return false;
    wall.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    if (cpu_out) cpu_out->push_back(cpu_ms(RUSAGE_CHILDREN) - cpu);
    return true;
  };
  for (int r = 0; r < rounds; ++r) {
    auto doc = quilm::history::edit::read_session_file(services, "claude", id);
    if (!doc) {
      std::fprintf(stderr, "read: %s\n", doc.error().c_str());
      return 1;
    }
    std::string edited = doc->text;
    auto at = edited.find("\"text\":\"");
    edited.insert(at + 8, fmt::format("edit {} ", r));
    auto save = [&] {
      // Neither side pays for the other's unwritten pages: the file system's next journal commit
      // would otherwise flush them inside whichever flush comes first.
      ::sync();
      auto start = Steady::now();
      double cpu = cpu_ms(RUSAGE_SELF);
      auto saved =
          quilm::history::edit::write_session_file(services, "claude", id, std::move(edited), doc->version);
      ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      cpu_ours.push_back(cpu_ms(RUSAGE_SELF) - cpu);
      if (!saved) std::fprintf(stderr, "save: %s\n", saved.error().c_str());
      return saved.has_value();
    };
    // Which side runs first alternates: the memory one side frees (a replaced file's cached pages,
    // a read buffer) is what the next one writes into, and fresh pages cost more than reused ones.
    const bool ok =
        r % 2 == 0
            ? save() && run_peer(plain_cmd, peer, &cpu_peer) && run_peer(flushed_cmd, flushed, nullptr)
            : run_peer(flushed_cmd, flushed, nullptr) && run_peer(plain_cmd, peer, &cpu_peer) && save();
    if (!ok) return 1;
  }
  double a = median(ours), b = median(peer), c = median(flushed);
  std::printf(
      "save of a %.1f MiB transcript: ours median %.0f ms, cp+mv median %.0f ms, ratio %.2f (goal <= 3), "
      "peak RSS %ld MiB\n",
      static_cast<double>(text.size()) / 1048576.0, a, b, a / b, peak_rss_mib());
  std::printf("  against cp+mv with the same flushes (file, then folder): median %.0f ms, ratio %.2f\n", c,
              a / c);
  std::printf(
      "  cpu (all threads): ours %.0f ms, cp+mv %.0f ms; spread (min-max) ours %.0f-%.0f, cp+mv %.0f-%.0f "
      "ms\n",
      median(cpu_ours), median(cpu_peer), *std::min_element(ours.begin(), ours.end()),
      *std::max_element(ours.begin(), ours.end()), *std::min_element(peer.begin(), peer.end()),
      *std::max_element(peer.begin(), peer.end()));
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}

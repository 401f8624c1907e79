// The file panel's whole-tree services, listing, pasting and the preview's answers, each beside the
// tool that does the same on the same tree in the same run.
//
//   bench_workspace [search_mb=270] [index_files=100000] [dir_entries=50000] [paste_mb=1024] [runs=5]
//
// Measured, each the median of the runs (all from the page cache: every tree is read once first):
//   search   search_tree for a query with one hit in a tree of `search_mb` MB of text files against
//            `rg -j1 -i -F -n --no-ignore` with our skips (hidden names, node_modules, target) and
//            size limit; threaded rg is shown too.
//   index    index_tree of `index_files` files against `rg --files -j1 --no-require-git` stopped
//            after as many entries as ours answered (ours stops at its cap).
//   list     list_dir of one folder of `dir_entries` files against `ls -lU`.
//   paste    paste_into_dir of a tree of 10,000 files, `paste_mb` MB in all, against `cp -r`.
//   preview  handle_request of a 100 MiB file whole, and of 1 MiB ranges, with the answer's body read
//            through as a sender reads it, against pread of the same bytes into a buffer.
// HOME points at an empty folder so that no user configuration takes part on either side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/env.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "workspace/file_ops.h"
#include "workspace/files.h"
#include "workspace/preview_protocol.h"
#include "workspace/search.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace quilm;

namespace {

void sh(const std::string& line) {
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
}

double time_of(const std::function<void()>& fn) {
  const auto start = Steady::now();
  fn();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

double median_of(int runs, const std::function<void()>& fn) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) v.push_back(time_of(fn));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, double ours, double peer, const char* peer_name, double goal) {
  const double ratio = ours / peer;
  std::printf("%-34s ours %9.4f s   %-28s %9.4f s   ratio %5.2f  (goal <= %.2f: %s)\n", what, ours, peer_name,
              peer, ratio, goal, ratio <= goal ? "met" : "NOT met");
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Lines of lower-case words; never the query.
std::string text_block(std::mt19937& rng, size_t bytes) {
  static const char* words[] = {"alpha", "beta",  "gamma",  "delta", "omega",
                                "kappa", "sigma", "lambda", "theta"};
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    for (int w = 0; w < 10; ++w) {
      out += words[rng() % 9];
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t search_mb = argc > 1 ? std::stoul(argv[1]) : 270;
  const size_t index_files = argc > 2 ? std::stoul(argv[2]) : 100000;
  const size_t dir_entries = argc > 3 ? std::stoul(argv[3]) : 50000;
  const size_t paste_mb = argc > 4 ? std::stoul(argv[4]) : 1024;
  const int runs = argc > 5 ? std::stoi(argv[5]) : 5;

  char tmpl[] = "/tmp/quilm-bench-ws-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  env::set("HOME", base.string());
  ::setenv("HOME", base.c_str(), 1);
  paths::reset_for_tests();
  if (!paths::ensure_app_home()) return 1;
  auto db = db::Db::open(paths::app_db_path());
  if (!db) return 1;
  std::mt19937 rng(7);

  // ---- search: files of 256 KiB, one line with the query somewhere in the middle
  {
    const fs::path tree = base / "search";
    const size_t file_bytes = 256 << 10;
    const size_t files = search_mb * (1 << 20) / file_bytes;
    const std::string block = text_block(rng, file_bytes);
    for (size_t i = 0; i < files; ++i) {
      std::string data = block;
      if (i == files / 2) data.insert(data.size() / 2, "the Needle-In-Haystack line\n");
      write_file(tree / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt"), data);
    }
    sh("cat -- $(find " + tree.string() + " -type f) > /dev/null");
    size_t hits = 0;
    const double ours =
        median_of(runs, [&] { hits = files::search_tree(tree, "needle-in-haystack").size(); });
    const std::string rg =
        "rg -i -F -n --no-ignore --max-filesize 4M -g '!node_modules' -g '!target' needle-in-haystack " +
        tree.string() + " > /dev/null";
    const double single = median_of(runs, [&] { sh("rg -j1" + rg.substr(2) + " || true"); });
    const double threaded = median_of(runs, [&] { sh(rg + " || true"); });
    std::printf("search: %zu files, %zu MB, %zu hit(s)\n", files, search_mb, hits);
    report("search_text vs rg -j1", ours, single, "rg -j1", 2.0);
    std::printf("%-34s ours %9.4f s   %-28s %9.4f s   ratio %5.2f  (no goal)\n",
                "search_text vs rg (threaded)", ours, "rg", threaded, ours / threaded);
    fs::remove_all(tree);
  }

  // ---- index: 100 folders of small files
  {
    const fs::path tree = base / "index";
    for (size_t i = 0; i < index_files; ++i)
      write_file(tree / ("d" + std::to_string(i % 100)) / ("s" + std::to_string(i % 7)) /
                     ("f" + std::to_string(i) + ".c"),
                 "x");
    size_t n = 0;
    const double ours = median_of(runs, [&] { n = files::index_tree(tree, false).size(); });
    // rg stops at the same count as ours: `head` leaves after as many lines as we answered, and rg
    // ends at its next write.
    const double peer = median_of(runs, [&] {
      sh("rg --files -j1 --no-require-git " + tree.string() + " | head -n " + std::to_string(n) +
         " > /dev/null");
    });
    std::printf("index: %zu files, %zu entries answered (capped at %zu), rg stopped at as many\n",
                index_files, n, files::kMaxIndexEntries);
    report("list_file_index vs rg --files -j1", ours, peer, "rg --files -j1 | head", 1.5);
    fs::remove_all(tree);
  }

  // ---- list: one folder, registered as a workspace
  {
    const fs::path dir = base / "list";
    fs::create_directories(dir);
    for (size_t i = 0; i < dir_entries; ++i) write_file(dir / ("entry-" + std::to_string(i) + ".txt"), "y");
    if (!(*db)->writer()->execute(
            "INSERT INTO workspaces (id, path, name, meta) VALUES ('1', ?1, 'list', NULL)", dir.string()))
      return 1;
    size_t n = 0;
    const double ours = median_of(runs, [&] {
      auto r = files::list_dir(**db, dir.string(), std::nullopt);
      n = r ? r->size() : 0;
    });
    const double peer = median_of(runs, [&] { sh("ls -lU " + dir.string() + " > /dev/null"); });
    std::printf("list: %zu entries\n", n);
    report("list_dir vs ls -lU", ours, peer, "ls -lU", 2.0);
    fs::remove_all(dir);
  }

  // ---- paste: 10,000 files, paste_mb MB
  {
    const fs::path src = base / "paste-src";
    const size_t count = 10000;
    const std::string chunk(paste_mb * (1 << 20) / count, 'p');
    for (size_t i = 0; i < count; ++i)
      write_file(src / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i)), chunk);
    sh("cat -- $(find " + src.string() + " -type f) > /dev/null");
    std::vector<double> ours_t, peer_t;
    for (int r = 0; r < std::min(runs, 3); ++r) {
      const fs::path into = base / ("paste-into-" + std::to_string(r));
      fs::create_directories(into);
      ours_t.push_back(time_of([&] {
        auto p = files::paste_into_dir(src, true, into, true);
        if (!p) std::fprintf(stderr, "paste: %s\n", p.error().c_str());
      }));
      sh("sync");
      fs::remove_all(into);
      fs::create_directories(into);
      peer_t.push_back(time_of([&] { sh("cp -r " + src.string() + " " + into.string() + "/"); }));
      sh("sync");
      fs::remove_all(into);
    }
    std::sort(ours_t.begin(), ours_t.end());
    std::sort(peer_t.begin(), peer_t.end());
    std::printf("paste: %zu files, %zu MB\n", count, paste_mb);
    report("paste_item vs cp -r", ours_t[ours_t.size() / 2], peer_t[peer_t.size() / 2], "cp -r", 1.2);
    fs::remove_all(src);
  }

  // ---- preview: whole 100 MiB, and 1 MiB ranges
  {
    const fs::path dir = base / "preview";
    const size_t size = 100u << 20;
    write_file(dir / "big.bin", std::string(size, 'b'));
    preview_protocol::PreviewTable table;
    auto t = preview_protocol::register_file(dir / "big.bin", table);
    if (!t) return 1;
    auto get = [&](const std::string& range) {
      host::SchemeRequest req;
      req.uri = "quilm-preview://localhost/" + t->token + "/big.bin";
      if (!range.empty()) req.headers.emplace_back("Range", range);
      return preview_protocol::handle_request(req, table);
    };
    // What a sender does with an answer: its body read through, piece by piece.
    volatile unsigned char seen = 0;
    auto send = [&](const std::string& range) {
      const auto r = get(range);
      size_t n = 0;
      host::read_body(r, [&](std::string_view piece) {
        n += piece.size();
        seen = seen ^ static_cast<unsigned char>(piece[0]);
      });
      return n;
    };
    const int fd = ::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf;
    auto pread_into = [&](size_t off, size_t len) {
      buf.resize(len);
      size_t done = 0;
      while (done < len) {
        const ssize_t n = ::pread(fd, buf.data() + done, len - done, off_t(off + done));
        if (n <= 0) break;
        done += size_t(n);
      }
    };
    if (send("") != size) return 1;
    const double ours_whole = median_of(runs, [&] { (void)send(""); });
    const double peer_whole = median_of(runs, [&] { pread_into(0, size); });
    // An answer that held its whole body would need a new buffer each time: pread into a fresh one.
    const double peer_fresh = median_of(runs, [&] {
      std::string().swap(buf);
      pread_into(0, size);
    });
    // Throughput ratio: peer time over ours (>= 0.5 wanted).
    std::printf("preview: 100 MiB whole, 100 ranges of 1 MiB\n");
    std::printf("%-34s ours %9.4f s   %-28s %9.4f s   throughput %5.2f of pread (goal >= 0.50: %s)\n",
                "preview whole", ours_whole, "pread", peer_whole, peer_whole / ours_whole,
                peer_whole / ours_whole >= 0.5 ? "met" : "NOT met");
    std::printf("%-34s ours %9.4f s   %-28s %9.4f s   throughput %5.2f of it\n",
                "preview whole (fresh buffer)", ours_whole, "pread into a new buffer", peer_fresh,
                peer_fresh / ours_whole);
    const double ours_ranges = median_of(runs, [&] {
      for (int i = 0; i < 100; ++i) {
        const size_t off = size_t(i) << 20;
        (void)send("bytes=" + std::to_string(off) + "-" + std::to_string(off + (1 << 20) - 1));
      }
    });
    const double peer_ranges = median_of(runs, [&] {
      for (int i = 0; i < 100; ++i) pread_into(size_t(i) << 20, 1 << 20);
    });
    std::printf("%-34s ours %9.4f s   %-28s %9.4f s   throughput %5.2f of pread (goal >= 0.50: %s)\n",
                "preview 1 MiB ranges", ours_ranges, "pread", peer_ranges, peer_ranges / ours_ranges,
                peer_ranges / ours_ranges >= 0.5 ? "met" : "NOT met");
    ::close(fd);
  }

  fs::remove_all(base);
  return 0;
}

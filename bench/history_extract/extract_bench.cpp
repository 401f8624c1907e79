// Transcript extraction speed per engine shape: summary mode (what the index stores) and full mode
// (what pages show), beside a bare simdjson parse of the same lines (the parse limit) and
// `rg -c '"type"'` (the read limit), in the same run. Files come from the corpus generator.
//
//   bench_history_extract [mib=128] [shape: only this one, e.g. claude or oc-db] [rounds=1] [summary]
//
// For OpenCode's two stores the parse limit is the plainest reader of the same store, as ours must
// read it: the database's message rows and their part rows in two statements, or in the storage
// tree each folder listed and each file opened, read and parsed. The bare parse of the same texts
// already in memory follows on that line (what no store reader can reach). For an Antigravity
// conversation it is the step rows read in order, each payload walked once for the texts of its
// message, and the prompt file parsed once.
//
// Each figure is the best of `rounds` runs (more rounds also make a profile of one shape mostly
// the reading).
#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../corpus/corpus.h"
#include "../corpus/stores.h"
#include "history/agy/conversation.h"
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

// Every line holding a "type" through simdjson's DOM parser once, where it lies in the reader's
// buffer, nothing kept.
std::size_t bare_parse(const std::string& engine, const stdfs::path& path) {
  auto reader = extract::open_session_reader(engine, path.string());
  if (!reader) return 0;
  simdjson::dom::parser parser;
  std::string_view line;
  std::size_t ok = 0;
  static_assert(extract::LineReader::kViewPadding >= simdjson::SIMDJSON_PADDING);
  for (;;) {
    auto got = (*reader)->next_view(line);
    if (got == extract::LineReader::Got::end) break;
    if (got != extract::LineReader::Got::line) continue;
    if (line.find("\"type\"") == std::string::npos) continue;
    simdjson::dom::element e;
    if (!parser.parse(line.data(), line.size(), false).get(e)) ++ok;
  }
  return ok;
}

// The plainest read of an OpenCode database session: the message rows, then every part row of
// those messages in one statement, in the order the reader takes them, each parsed once.
std::size_t bare_db(const std::string& compound) {
  const std::size_t cut = compound.find('\x1f');
  const std::string db = compound.substr(0, cut), id = compound.substr(cut + 1);
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    return 0;
  }
  simdjson::dom::parser parser;
  std::size_t ok = 0;
  auto run = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) != SQLITE_OK) return;
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
      simdjson::dom::element e;
      if (p && !parser.parse(p, n, true).get(e)) ++ok;
    }
    sqlite3_finalize(st);
  };
  (void)sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  run("SELECT data FROM message WHERE session_id=?1 ORDER BY time_created, id");
  run("SELECT p.data FROM message m JOIN part p ON p.message_id = m.id WHERE m.session_id=?1 "
      "ORDER BY m.time_created, m.id, p.time_created, p.id");
  (void)sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(c);
  return ok;
}

// The plainest read of an OpenCode storage tree session: each folder listed and sorted, each file
// opened, read whole and parsed once, messages first, then the parts of each message.
std::size_t bare_tree(const stdfs::path& session_file) {
  const stdfs::path root = session_file.parent_path().parent_path().parent_path();
  const std::string id = session_file.stem().string();
  simdjson::dom::parser parser;
  std::string buf;
  std::size_t ok = 0;
  auto names = [](const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).ends_with(".json")) out.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto parse_file = [&](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      buf.resize(static_cast<std::size_t>(st.st_size));
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      simdjson::dom::element e;
      if (got == st.st_size && !parser.parse(buf).get(e)) ++ok;
    }
    ::close(fd);
  };
  const std::string messages = (root / "message" / id).string();
  const std::vector<std::string> ids = names(messages);
  for (const std::string& m : ids) parse_file(messages + '/' + m);
  for (const std::string& m : ids) {
    const std::string parts = (root / "part" / m.substr(0, m.size() - 5)).string();
    for (const std::string& p : names(parts)) parse_file(parts + '/' + p);
  }
  return ok;
}

// The plainest read of an Antigravity conversation, knowing its layout: the step rows in order, each
// payload walked once for the length-delimited text fields of the message it holds (field 1), each
// text checked as UTF-8; then the prompt file's lines parsed once.
std::size_t bare_agy(const std::string& db, const stdfs::path& history) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    return 0;
  }
  namespace agy = quilm::history::agy;
  // Calls `text` for each length-delimited field of one message; false on a broken encoding.
  auto fields = [](std::string_view bytes, auto&& text) {
    std::size_t p = 0;
    while (p < bytes.size()) {
      auto key = agy::read_varint(bytes, p);
      if (!key) return false;
      p = key->second;
      const std::uint64_t wire = key->first & 7;
      if (wire == 0) {
        auto v = agy::read_varint(bytes, p);
        if (!v) return false;
        p = v->second;
      } else if (wire == 1 || wire == 5) {
        const std::size_t n = wire == 1 ? 8 : 4;
        if (bytes.size() - p < n) return false;
        p += n;
      } else if (wire == 2) {
        auto len = agy::read_varint(bytes, p);
        if (!len || len->first > bytes.size() - len->second) return false;
        text(key->first >> 3, bytes.substr(len->second, static_cast<std::size_t>(len->first)));
        p = len->second + static_cast<std::size_t>(len->first);
      } else {
        return false;
      }
    }
    return true;
  };
  std::size_t ok = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, "SELECT step_type, step_payload FROM steps ORDER BY idx", -1, &st, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string_view payload(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
      (void)fields(payload, [&](std::uint64_t field, std::string_view message) {
        if (field != 1) return;
        (void)fields(message, [&](std::uint64_t, std::string_view t) {
          if (simdjson::validate_utf8(t.data(), t.size())) ++ok;
        });
      });
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  const int fd = ::open(history.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat sb {};
    std::string all;
    if (::fstat(fd, &sb) == 0) {
      all.resize(static_cast<std::size_t>(sb.st_size) + simdjson::SIMDJSON_PADDING);
      const ssize_t got = ::read(fd, all.data(), static_cast<std::size_t>(sb.st_size));
      all.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    ::close(fd);
    simdjson::dom::parser parser;
    simdjson::dom::document_stream docs;
    if (!parser.parse_many(all).get(docs))
      for (auto doc : docs) {
        simdjson::dom::element e;
        if (!doc.get(e)) ++ok;
      }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const std::string only = argc > 2 ? argv[2] : "";
  rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  // "summary": time only the summary (to profile it); the other figures print as 0.
  const bool summary_only = argc > 4 && std::string_view(argv[4]) == "summary";
  auto unless_summary_only = [&](auto&& f) { return summary_only ? 1e300 : seconds(f); };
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
  // Only the shapes asked for are made; each from a seed of its own, so that one shape's data are
  // the same whether it is made alone or with the others.
  std::vector<Shape> shapes;
  std::uint64_t seed = 3;
  auto wanted = [&](std::string_view label) {
    rng.seed(++seed);
    return only.empty() || only == label;
  };
  auto line_shape = [&](std::string engine, stdfs::path path, auto&& make) {
    if (!wanted(engine)) return;
    Shape s{engine, std::move(path), {}, engine};
    corpus::put(s.path, make());
    shapes.push_back(std::move(s));
  };
  line_shape("claude", dir / "claude.jsonl",
             [&] { return corpus::claude_text("c1", ws, mib << 20, words, rng, {}); });
  line_shape("codex", dir / "codex.jsonl",
             [&] { return corpus::codex_text("x1", ws, mib << 20, words, rng, false); });
  line_shape("pi", dir / "pi.jsonl", [&] { return corpus::pi_text("p1", ws, mib << 20, words, rng); });
  line_shape("dsh", dir / "session.v1.jsonl.zstd",
             [&] { return corpus::zstd_of(corpus::pi_text("d1", ws, mib << 20, words, rng)); });
  line_shape("kimi", dir / "kimi" / "agents" / "main" / "wire.jsonl",
             [&] { return corpus::kimi_text(mib << 20, words, rng); });
  line_shape("grok", dir / "grok" / "g1" / "chat_history.jsonl",
             [&] { return corpus::grok_text(mib << 20, words, rng); });
  line_shape("minimax", dir / "minimax" / "messages.jsonl",
             [&] { return corpus::minimax_text(mib << 20, words, rng); });
  if (wanted("oc-db") || only == "oc-tree") {
    // OpenCode's two stores of one session (its reader takes at most 4096 messages).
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
    if (only.empty() || only == "oc-db")
      shapes.push_back({"opencode",
                        corpus::put_opencode_db(dir / "opencode", "ses_corpus", messages),
                        {},
                        "oc-db",
                        texts,
                        bytes / 1048576.0});
    if (only.empty() || only == "oc-tree")
      shapes.push_back({"opencode",
                        corpus::put_opencode_tree(dir / "opencode" / "storage", "ses_corpus", messages),
                        {},
                        "oc-tree",
                        texts,
                        bytes / 1048576.0});
  }
  if (wanted("agy")) {
    // An Antigravity conversation.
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
      // The agy reader keeps the parsed prompt file while its stamp holds; each timed run moves the
      // stamp first, so that it parses the prompts again as the plain reader does.
      const stdfs::path prompts = s.path.parent_path().parent_path() / "history.jsonl";
      std::int64_t tick = 0;
      auto fresh = [&] {
        if (s.engine != "agy") return;
        stdfs::last_write_time(prompts, stdfs::last_write_time(prompts) + std::chrono::nanoseconds(++tick));
      };
      double t_sum = seconds([&] {
        fresh();
        (void)extract::summarize_session_file(s.engine, s.path.string(), {});
      });
      t_sum = std::min(t_sum, seconds([&] {
                         fresh();
                         (void)extract::summarize_session_file(s.engine, s.path.string(), {});
                       }));
      double t_full = unless_summary_only([&] {
        fresh();
        (void)extract::read_session_messages(s.engine, s.path.string(), {});
      });
      double t_mem = -1, t_bare = -1;
      if (s.engine == "agy" && !summary_only)
        t_bare = seconds([&] {
          if (bare_agy(s.path.string(), prompts) == 0) std::fprintf(stderr, "the store gave no texts\n");
        });
      if (!s.json_texts.empty() && !summary_only) {
        t_mem = seconds([&] {
          simdjson::dom::parser parser;
          std::size_t ok = 0;
          for (const auto& t : s.json_texts) {
            simdjson::dom::element e;
            if (!parser.parse(t).get(e)) ++ok;
          }
          if (ok == 0) std::fprintf(stderr, "no JSON text parsed\n");
        });
        t_bare = seconds([&] {
          const std::size_t ok = s.label == "oc-db" ? bare_db(s.path.string()) : bare_tree(s.path);
          if (ok != s.json_texts.size()) std::fprintf(stderr, "the store gave %zu JSON texts\n", ok);
        });
      }
      std::printf("%-7s %9.1f %7.0f MB/s %6.0f MB/s %6.0f MB/s %10s %8.2f %8ld  in memory %.0f MB/s, %.2f\n",
                  s.label.c_str(), s.store_mib, s.store_mib / t_sum, s.store_mib / t_full,
                  t_bare > 0 ? s.store_mib / t_bare : 0.0, "-", t_bare > 0 ? t_bare / t_sum : 0.0,
                  peak_rss_mib(), t_mem > 0 ? s.store_mib / t_mem : 0.0, t_mem > 0 ? t_mem / t_sum : 0.0);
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
    double t_full =
        unless_summary_only([&] { (void)extract::read_session_messages(s.engine, s.path.string(), {}); });
    double t_bare = unless_summary_only([&] { (void)bare_parse(s.engine, s.path); });
    double t_rg = -1;
    if (s.engine != "dsh" && !summary_only && std::system("command -v rg >/dev/null 2>&1") == 0) {
      std::string cmd = fmt::format("rg -c '\"type\"' '{}' >/dev/null", s.path.string());
      t_rg = seconds([&] { (void)std::system(cmd.c_str()); });
    }
    std::printf("%-7s %9.1f %7.0f MB/s %6.0f MB/s %6.0f MB/s %6.0f MB/s %8.2f %8ld\n", s.label.c_str(),
                text_mib, text_mib / t_sum, text_mib / t_full, text_mib / t_bare,
                t_rg > 0 ? size / t_rg : 0.0, summary_only ? 0.0 : t_bare / t_sum, peak_rss_mib());
  }
  std::printf("goals: summary >= 0.5 of the bare parse per thread; full >= 150 MB/s on the claude shape\n");
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}

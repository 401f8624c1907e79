// Message search on a generated corpus of Claude transcripts, beside its peers in the same run.
//
//   bench_history_search [messages=1000000] [sessions=2000] [queries=1000]
//
// The corpus: `sessions` transcripts with `messages` messages in all, words drawn from a Zipf-like
// vocabulary of 50,000 made-up words plus a few Chinese phrases, so that rare, medium and common
// words exist. The words are spelled with English letter frequencies (thousands of distinct
// trigrams, as in real transcripts); QUILM_BENCH_WORDS=syllables spells them from 14 syllables
// instead (a few hundred trigrams), the vocabulary of earlier runs. Measured:
//   index        the full index pass (parse, upsert, FTS triggers, stamps) against a bare FTS5 bulk
//                insert of the same texts into an identical empty schema in one transaction (the
//                physical limit of the index: what SQLite needs to build it at all), and against
//                the same insert with FTS5 tuned for a bulk load (bench/history_common/fts_peers.h);
//                FTS5's integrity-check and SQLite's integrity_check on both; peak RSS.
//   incremental  the pass after 10 sessions grew by 20 messages each, and what the index task does
//                after its passes (prepare_queries) after the full and the incremental pass.
//   queries      `queries` queries in classes (rare, medium and common words; one and two words;
//                1-2 character words), p50/p99 of each class, against `rg -F -i -l WORD` over the
//                same transcript folder (the search a user has without us), median of 5 words; each
//                class also beside the statements as written (the plans before), whose pages must
//                be the same, and each one-word full-text class beside the full-text plan before the
//                index's pages were read directly (FTS5 scoring each match), same pages too.
// With QUILM_BENCH_KEEP set the corpus and its databases stay (the folder is printed). With
// QUILM_BENCH_DIR=<folder> the corpus lives there and is kept: a later run with the same arguments
// finds it complete and measures only the queries (the generator still runs, so the queries are the
// same). QUILM_BENCH_WRITTEN=<n> runs the statements as written for only the first n queries of each
// class; QUILM_BENCH_ONLY=<text> measures only the classes whose name holds the text.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../history_common/fts_peers.h"
#include "core/sqlite.h"
#include "history/search.h"
#include "settings/db.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using quilm::Json;

namespace {

double seconds_of(const std::function<void()>& fn) {
  auto start = Steady::now();
  fn();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// CPU seconds of the calling thread: steadier than wall time on a loaded machine.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// CPU seconds of every thread of the process so far (user and system).
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// The first vocabulary: every word spelled from 14 syllables. Its whole corpus holds only a few
// hundred distinct trigrams, so every trigram's posting list spans most rows (kept to compare with).
std::string syllable_word(std::size_t i) {
  static const char* syll[] = {"ka", "lo", "mi", "ne",  "ru",  "sa",  "ti",
                               "vo", "ze", "qu", "bri", "sto", "pla", "gre"};
  std::string w;
  std::size_t n = i + 7;
  do {
    w += syll[n % 14];
    n /= 14;
  } while (n > 0);
  return w;
}

// A vocabulary shaped like the words of real transcripts: the most common ranks are short English
// words, the rest are spelled letter by letter with English letter frequencies, 3-12 letters long and
// longer the rarer they are, so that the trigrams spread over thousands of distinct posting lists.
// Every word has at least 3 letters, so a one-word query of any class stays on the full-text path.
// Its own seeded generator, so that the vocabulary does not move the corpus' draws.
std::vector<std::string> english_vocabulary(std::size_t size) {
  static const char* common[] = {"the",   "and",  "for",  "you",  "that",   "this", "with", "not",
                                 "are",   "but",  "can",  "have", "from",   "file", "use",  "will",
                                 "all",   "one",  "was",  "its",  "should", "run",  "test", "code",
                                 "new",   "now",  "get",  "set",  "then",   "when", "what", "which",
                                 "there", "make", "need", "also", "line",   "into", "more", "error"};
  // Per mille of English text, a to z.
  static const int freq[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8, 40, 24,
                               67, 75, 19, 1,  60,  63, 91, 28, 10, 24, 2, 20, 1};
  std::mt19937_64 gen(20240611);
  auto uniform = [&] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };
  std::vector<int> letter_cdf(26);
  int total = 0;
  for (int k = 0; k < 26; ++k) letter_cdf[static_cast<std::size_t>(k)] = total += freq[k];
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (const char* w : common)
    if (words.size() < size && seen.insert(w).second) words.emplace_back(w);
  while (words.size() < size) {
    // Mean length grows with the rank's decade (about 5 at rank 40, 7 near rank 50,000).
    const double mean = 4.0 + 0.65 * std::log10(static_cast<double>(words.size() + 1));
    double weights[13] = {};
    double sum = 0;
    for (int len = 3; len <= 12; ++len)
      sum += weights[len] = std::exp(-(len - mean) * (len - mean) / (2 * 1.7 * 1.7));
    double u = uniform() * sum;
    int len = 3;
    while (len < 12 && (u -= weights[len]) > 0) ++len;
    std::string w;
    for (int k = 0; k < len; ++k) {
      const int r = static_cast<int>(gen() % static_cast<std::uint64_t>(total));
      w += static_cast<char>(
          'a' + (std::upper_bound(letter_cdf.begin(), letter_cdf.end(), r) - letter_cdf.begin()));
    }
    if (seen.insert(w).second) words.push_back(std::move(w));
  }
  return words;
}

std::vector<std::string> vocabulary;

const std::string& word(std::size_t i) { return vocabulary[i]; }

std::size_t distinct_trigrams(const std::vector<std::string>& words) {
  std::unordered_set<std::string> trigrams;
  for (const auto& w : words)
    for (std::size_t k = 0; k + 3 <= w.size(); ++k) trigrams.insert(w.substr(k, 3));
  return trigrams.size();
}

struct Corpus {
  fs::path dir;
  std::vector<fs::path> files;
  std::vector<std::vector<std::string>> texts;  // per session
};

std::mt19937_64 rng(42);
std::vector<double> zipf_cdf;

std::size_t draw() {
  double u = std::uniform_real_distribution<double>(0, zipf_cdf.back())(rng);
  return static_cast<std::size_t>(std::lower_bound(zipf_cdf.begin(), zipf_cdf.end(), u) - zipf_cdf.begin());
}

std::string sentence() {
  static const char* zh[] = {"消息搜索的实现", "今天讨论索引", "会话历史记录", "重构这个模块"};
  std::string s;
  int n = 6 + static_cast<int>(rng() % 30);
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += rng() % 50 == 0 ? zh[rng() % 4] : word(draw());
  }
  return s;
}

void write_session(const fs::path& p, const std::vector<std::string>& texts) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Json line = i % 2 == 0
                    ? Json{{"type", "user"}, {"message", {{"content", texts[i]}}}}
                    : Json{{"type", "assistant"},
                           {"message", {{"content", Json::array({{{"type", "text"}, {"text", texts[i]}}})}}}};
    out << line.dump() << '\n';
  }
}

void upsert_row(quilm::db::Db& db, const std::string& id, const fs::path& p, std::size_t count,
                std::int64_t stamp) {
  auto w = db.writer();
  auto r = w->execute(
      "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, title, "
      "preview, "
      "created_at, updated_at, message_count) VALUES('claude', ?1, '/w', ?2, ?3, ?4, ?1, '', 1, ?4, ?5) "
      "ON CONFLICT(engine, session_id) DO UPDATE SET file_size=excluded.file_size, "
      "file_mtime_ms=excluded.file_mtime_ms, message_count=excluded.message_count",
      id, p.string(), static_cast<std::int64_t>(fs::file_size(p)), stamp, static_cast<std::int64_t>(count));
  if (!r) {
    std::fprintf(stderr, "row: %s\n", r.error().message.c_str());
    std::exit(1);
  }
}

double rg_seconds(const fs::path& dir, const std::string& w) {
  std::string cmd = "rg -F -i -l -- '" + w + "' '" + dir.string() + "' > /dev/null 2>&1";
  return seconds_of([&] { (void)std::system(cmd.c_str()); });
}

// The index pass beside the bare insert, then the incremental pass.
void index_corpus(quilm::db::Db& db, const fs::path& root, Corpus& c) {
  const std::size_t sessions = c.files.size();
  for (std::size_t s = 0; s < sessions; ++s)
    upsert_row(db, "s" + std::to_string(s), c.files[s], c.texts[s].size(), 1);

  // The peers: the same texts into empty copies of the schema, one transaction each, no parsing;
  // with FTS5's default settings and tuned for a bulk load (fts_peers.h). CPU seconds are printed
  // beside the wall times of the first.
  std::vector<quilm::bench::history::PeerText> peer_texts;
  for (std::size_t s = 0; s < sessions; ++s)
    for (std::size_t i = 0; i < c.texts[s].size(); ++i)
      peer_texts.push_back({"s" + std::to_string(s), static_cast<std::int64_t>(i + 1), c.texts[s][i]});
  double bare_cpu = cpu_seconds();
  const double bare_s = quilm::bench::history::bare_fts_insert(root / "bare.db", peer_texts, false);
  bare_cpu = cpu_seconds() - bare_cpu;
  const double tuned_s = quilm::bench::history::bare_fts_insert(root / "tuned.db", peer_texts, true);
  peer_texts = {};
  long rss_before = peak_rss_mib();
  double full_cpu = cpu_seconds();
  double full_s = seconds_of([&] { (void)quilm::history::search::index_pending(db); });
  full_cpu = cpu_seconds() - full_cpu;
  std::printf(
      "index: full pass %.2f s, bare FTS5 bulk insert %.2f s, ratio %.2fx (goal <= 1.5x); CPU %.2f s vs "
      "%.2f s, ratio %.2fx; peak RSS %ld MiB (%ld MiB before the pass)\n",
      full_s, bare_s, full_s / bare_s, full_cpu, bare_cpu, full_cpu / bare_cpu, peak_rss_mib(), rss_before);
  std::printf(
      "index: bare FTS5 insert tuned for a bulk load (8 KiB pages, hashsize 64 MiB, automerge 16, "
      "crisismerge 64, final optimize) %.2f s; full pass / tuned %.2fx (goal <= 1.1x when the tuned one "
      "is faster)\n",
      tuned_s, full_s / tuned_s);
  // The index must stay whole: FTS5's own check and SQLite's, through the sqlite3 program.
  for (const char* name : {"app.db", "tuned.db"}) {
    const std::string cmd = "sqlite3 '" + (root / name).string() +
                            "' \"INSERT INTO messages_fts(messages_fts) VALUES('integrity-check'); PRAGMA "
                            "integrity_check;\"";
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, pipe)) out += buf;
      const int rc = ::pclose(pipe);
      std::printf("integrity of %s (FTS5 integrity-check, PRAGMA integrity_check): %s (exit %d)\n", name,
                  out == "ok\n" ? "ok" : out.c_str(), rc);
    }
  }

  for (std::size_t s = 0; s < 10; ++s) {
    for (int i = 0; i < 20; ++i) c.texts[s].push_back(sentence());
    write_session(c.files[s], c.texts[s]);
    upsert_row(db, "s" + std::to_string(s), c.files[s], c.texts[s].size(), 2);
  }
  // What the index task does after its passes: first after the full one, as a search made then
  // would otherwise pay it.
  std::printf("preparing the queries after the full pass: %.1f ms\n",
              seconds_of([&] { (void)quilm::history::search::prepare_queries(db); }) * 1e3);
  // A search in between, so that the preparation after the next pass reads the token counts again
  // (it does only while searches are made).
  (void)quilm::history::search::query_messages(db, word(0), std::nullopt, std::nullopt);
  double inc_s = seconds_of([&] { (void)quilm::history::search::index_pending(db); });
  std::printf("incremental: 10 grown sessions %.3f s (goal <= 1 s)\n", inc_s);
  std::printf(
      "preparing the queries after it (a search was made before it: every token count read "
      "again): %.1f ms\n",
      seconds_of([&] { (void)quilm::history::search::prepare_queries(db); }) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t messages = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const std::size_t sessions = argc > 2 ? std::stoul(argv[2]) : 2000;
  const std::size_t queries = argc > 3 ? std::stoul(argv[3]) : 1000;
  const char* words_env = std::getenv("QUILM_BENCH_WORDS");
  const std::string generator =
      words_env && std::string_view(words_env) == "syllables" ? "syllables" : "english";
  if (words_env && generator != words_env) {
    std::fprintf(stderr, "QUILM_BENCH_WORDS: unknown generator '%s' (english, syllables)\n", words_env);
    return 2;
  }
  if (generator == "syllables") {
    for (std::size_t i = 0; i < 50000; ++i) vocabulary.push_back(syllable_word(i));
  } else {
    vocabulary = english_vocabulary(50000);
  }
  std::printf("vocabulary: %s, %zu words, %zu distinct trigrams; words by length:", generator.c_str(),
              vocabulary.size(), distinct_trigrams(vocabulary));
  std::vector<std::size_t> by_length;
  for (const auto& w : vocabulary) {
    by_length.resize(std::max(by_length.size(), w.size() + 1));
    ++by_length[w.size()];
  }
  for (std::size_t len = 1; len < by_length.size(); ++len)
    if (by_length[len]) std::printf(" %zu:%zu", len, by_length[len]);
  std::printf("\n");
  zipf_cdf.resize(vocabulary.size());
  double acc = 0;
  for (std::size_t i = 0; i < zipf_cdf.size(); ++i) zipf_cdf[i] = acc += 1.0 / static_cast<double>(i + 1);

  char tmpl[] = "/tmp/bench-history-search-XXXXXX";
  const char* kept_dir = std::getenv("QUILM_BENCH_DIR");
  fs::path root = kept_dir ? fs::path(kept_dir) : fs::path(mkdtemp(tmpl));
  // The marker names the vocabulary, so that a corpus of the other one is never reused. Corpora of
  // the syllables kept before the marker named it carry the name without it.
  const std::string size_tag = std::to_string(messages) + "-" + std::to_string(sessions);
  const fs::path complete = root / ("complete-" + generator + "-" + size_tag);
  const bool reuse = kept_dir && (fs::exists(complete) ||
                                  (generator == "syllables" && fs::exists(root / ("complete-" + size_tag))));
  if (kept_dir && !reuse) {
    const std::string other = generator == "syllables" ? "english" : "syllables";
    if (fs::exists(root / ("complete-" + other + "-" + size_tag)) ||
        (other == "syllables" && fs::exists(root / ("complete-" + size_tag)))) {
      std::fprintf(stderr, "%s holds a complete corpus of the %s vocabulary; not replacing it\n",
                   root.c_str(), other.c_str());
      return 2;
    }
    fs::remove_all(root);
    fs::create_directories(root);
  }
  Corpus c;
  c.dir = root / "projects";
  fs::create_directories(c.dir);
  for (std::size_t s = 0; s < sessions; ++s) {
    std::size_t n = messages / sessions;
    c.texts.emplace_back();
    for (std::size_t i = 0; i < n; ++i) c.texts.back().push_back(sentence());
    c.files.push_back(c.dir / ("s" + std::to_string(s) + ".jsonl"));
    if (!reuse) write_session(c.files.back(), c.texts.back());
  }
  std::uintmax_t bytes = 0;
  for (const auto& f : c.files) bytes += fs::file_size(f);
  std::printf("corpus: %zu sessions, %zu messages, %.1f MiB of transcripts\n", sessions, messages,
              static_cast<double>(bytes) / (1 << 20));

  auto db = *quilm::db::Db::open(root / "app.db");
  if (reuse) {
    std::printf("reusing the indexed corpus in %s\n", root.c_str());
    for (std::size_t s = 0; s < 10; ++s)
      for (int i = 0; i < 20; ++i) c.texts[s].push_back(sentence());
  } else {
    index_corpus(*db, root, c);
    std::ofstream{complete};
  }
  // What the index task does after its passes, before the first query here: timed apart, as a
  // query right after the program starts, before any pass, pays it instead.
  std::printf("preparing the queries (after each index pass): %.1f ms\n",
              seconds_of([&] { (void)quilm::history::search::prepare_queries(*db); }) * 1e3);

  struct Class {
    const char* name;
    std::function<std::string()> make;
    bool full_text;
  };
  auto pick = [](std::size_t lo, std::size_t hi) { return word(lo + rng() % (hi - lo)); };
  std::vector<Class> classes = {
      {"rare word", [&] { return pick(30000, 50000); }, true},
      {"medium word", [&] { return pick(300, 3000); }, true},
      {"common word", [&] { return pick(0, 20); }, true},
      {"two words", [&] { return pick(0, 200) + " " + pick(200, 5000); }, true},
      {"1-2 char word",
       [&] {
         std::string w = "xa";
         w[0] = static_cast<char>('a' + rng() % 26);
         return w;
       },
       false},
      {"1-2 char + word", [&] { return std::string("ka ") + pick(300, 3000); }, false},
  };
  const char* only = std::getenv("QUILM_BENCH_ONLY");
  const std::size_t per_class = queries / classes.size();
  const char* written_env = std::getenv("QUILM_BENCH_WRITTEN");
  const std::size_t written_queries = written_env ? std::stoul(written_env) : per_class;
  // Every class also runs the statements as written beside the narrowed plans (before and after,
  // same queries), and every first page of the two must be equal.
  using quilm::history::search::QueryPlan;
  std::printf("queries (%zu per class):\n", per_class);
  std::size_t differing = 0;
  for (const auto& k : classes) {
    std::vector<double> ours, written, rg, ours_cpu, written_cpu, first_asked, before, before_first;
    // CPU seconds of every thread of the process (the query's helpers too) on first askings: beside
    // the wall times, what a loaded machine stretches.
    std::vector<double> first_cpu, before_first_cpu;
    std::unordered_set<std::string> asked;
    // A class left out still draws its words, so the other classes' words stay the same.
    const bool measured = !only || std::string_view(k.name).find(only) != std::string_view::npos;
    for (std::size_t q = 0; q < per_class; ++q) {
      std::string text = k.make();
      if (!measured) continue;
      quilm::Result<quilm::history::search::MessageSearchPage> a, b, prior;
      const bool first = asked.insert(text).second;
      // The full-text plan before the index's pages were read directly (FTS5 scores each match),
      // on the same query in the same run; its pages must be the same too. Every other query asks
      // it first, so that neither plan always finds the pages the other one just read.
      // A query of several words reads no pages in either plan: the plan before is the same plan
      // (and would find the sessions it kept), so it is left out.
      const bool with_before = k.full_text && text.find(' ') == std::string::npos;
      auto plan_before = [&] {
        if (!with_before) return;
        const double all_cpu = cpu_seconds();
        before.push_back(seconds_of([&] {
          prior = quilm::history::search::query_messages(*db, text, std::nullopt, std::nullopt,
                                                         QueryPlan::through_fts5);
        }));
        if (first) {
          before_first.push_back(before.back());
          before_first_cpu.push_back(cpu_seconds() - all_cpu);
        }
      };
      if (q % 2 == 1) plan_before();
      double cpu = thread_cpu_seconds();
      const double all_cpu = cpu_seconds();
      ours.push_back(seconds_of(
          [&] { a = quilm::history::search::query_messages(*db, text, std::nullopt, std::nullopt); }));
      ours_cpu.push_back(thread_cpu_seconds() - cpu);
      // The first asking of each text reads every match; asking again (or the next page) while
      // nothing was committed orders the kept matches.
      if (first) {
        first_asked.push_back(ours.back());
        first_cpu.push_back(cpu_seconds() - all_cpu);
      }
      if (q % 2 == 0) plan_before();
      if (with_before && (!a || !prior || a->hits != prior->hits || a->has_more != prior->has_more))
        ++differing;
      if (q < written_queries) {
        cpu = thread_cpu_seconds();
        written.push_back(seconds_of([&] {
          b = quilm::history::search::query_messages(*db, text, std::nullopt, std::nullopt,
                                                     QueryPlan::as_written);
        }));
        written_cpu.push_back(thread_cpu_seconds() - cpu);
        if (!a || !b || a->hits != b->hits || a->has_more != b->has_more ||
            a->total_messages != b->total_messages || a->pending != b->pending)
          ++differing;
      }
      if (q < 5) rg.push_back(rg_seconds(c.dir, text.substr(0, text.find(' '))));
    }
    if (!measured) continue;
    double rg_med = pct(rg, 0.5);
    std::printf(
        "  %-16s %s p50 %7.2f ms  p99 %7.2f ms   rg median %7.2f ms   p50/rg %.3f   (CPU p50 %7.2f ms)\n",
        k.name, k.full_text ? "fts " : "like", pct(ours, 0.5) * 1e3, pct(ours, 0.99) * 1e3, rg_med * 1e3,
        rg_med > 0 ? pct(ours, 0.5) / rg_med : 0, pct(ours_cpu, 0.5) * 1e3);
    std::printf(
        "  %-16s first asking of each text (%zu of %zu): p50 %7.2f ms  p99 %7.2f ms   (CPU of all threads "
        "p50 "
        "%7.2f ms)\n",
        "", first_asked.size(), ours.size(), pct(first_asked, 0.5) * 1e3, pct(first_asked, 0.99) * 1e3,
        pct(first_cpu, 0.5) * 1e3);
    if (!before_first_cpu.empty())
      std::printf("  %-16s plan before, first asking: CPU of all threads p50 %7.2f ms\n", "",
                  pct(before_first_cpu, 0.5) * 1e3);
    if (!before.empty())
      std::printf(
          "  %-16s plan before (FTS5 scores each match): p50 %7.2f ms  p99 %7.2f ms; first asking p50 %7.2f "
          "ms  "
          "p99 %7.2f ms; first asking p50 before/now %.2fx\n",
          "", pct(before, 0.5) * 1e3, pct(before, 0.99) * 1e3, pct(before_first, 0.5) * 1e3,
          pct(before_first, 0.99) * 1e3, pct(before_first, 0.5) / std::max(pct(first_asked, 0.5), 1e-9));
    if (!written.empty())
      std::printf("  %-16s as written: p50 %7.2f ms  p99 %7.2f ms   p50/rg %.3f   (CPU p50 %7.2f ms)\n", "",
                  pct(written, 0.5) * 1e3, pct(written, 0.99) * 1e3,
                  rg_med > 0 ? pct(written, 0.5) / rg_med : 0, pct(written_cpu, 0.5) * 1e3);
  }
  std::printf(
      "pages differing between the narrowed plans, the plan before and the statement as written: %zu\n",
      differing);
  std::printf("peak RSS %ld MiB\n", peak_rss_mib());
  if (std::getenv("QUILM_BENCH_KEEP") || kept_dir) {
    std::printf("kept: %s\n", root.c_str());
  } else {
    fs::remove_all(root);
  }
  return 0;
}

/*
 * Turns price JSON into lookup tables, finds a model's price from the loosely written names that
 * transcripts carry, and holds the table the process currently uses. A download is filtered by
 * convert_download, written by save_table_file, read back by load_cached_table and only then made
 * current. Both the bundled and the saved text go through build_table, which also fills the two
 * indexes that resolve searches. Published tables are shared as pointers to const, so a reader
 * keeps its table while another replaces it; the only part that still changes is the memo, under
 * its own lock.
 */
#include "usage/pricing.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit library; the code
// here passes bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <shared_mutex>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/time.h"
#include "settings/paths.h"
#include "usage/time.h"

namespace quilm::usage_stats {

// These strings are the JSON keys, so renaming one changes the format even if the field stays.
QUILM_JSON_DEFINE(PriceInfo,                           //
                  {"source", &R::source},              //
                  {"snapshotDate", &R::snapshotDate},  //
                  {"updatedAt", &R::updatedAt},        //
                  {"models", &R::models});

namespace pricing {

namespace stdfs = std::filesystem;

namespace {

// Order is preference: the position is the rank provider_rank returns. Adding an entry means
// raising the 12 returned there for other names.
constexpr std::string_view kProviders[] = {"anthropic", "openai",    "deepseek",   "moonshot",
                                           "xai",       "gemini",    "mistral",    "zai",
                                           "minimax",   "dashscope", "openrouter", "vertex_ai"};
// Words resolve may drop from the end of a name. They are compared with lower-cased text, so they
// must be lower case.
constexpr std::string_view kVariantWords[] = {"minimal", "low",      "medium",     "high",   "xhigh",
                                              "max",     "thinking", "nothinking", "latest", "free"};

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Pattern = std::unique_ptr<pcre2_code, CodeDeleter>;

// A pattern that does not compile gives a null Pattern, which substitute_first treats as no
// change. With PCRE2_UCP, \d also matches digits outside ASCII.
Pattern compile(const char* src) {
  int err = 0;
  PCRE2_SIZE off = 0;
  return Pattern(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src), PCRE2_ZERO_TERMINATED,
                               PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr));
}

// Replaces the first match of `code` in `s` by `replacement` ($1 … references allowed).
std::string substitute_first(const pcre2_code* code, const std::string& s, const char* replacement) {
  if (!code) return s;
  std::string out(s.size() + 64, '\0');
  // The second attempt exists only for a buffer that was too small; the first failure tells the
  // size needed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    // PCRE2_SUBSTITUTE_OVERFLOW_LENGTH makes the call go on counting after the buffer is full and
    // put the required size in len. Without it len would be unusable for the retry.
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0,
                              PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(len, '\0');
      continue;
    }
    // Errors such as text that is not valid UTF-8 leave the name as it was. No match is not an
    // error: rc is 0 and out holds a copy of s.
    if (rc < 0) return s;
    // On success len excludes the terminating zero, so the result has no stray byte at its end.
    out.resize(len);
    return out;
  }
  return s;
}

// Matches a date at the very end, such as "-20250929" or "@2025-09-29"; an underscore is accepted
// only before the eight-digit form. The pattern is compiled once, on first use.
const pcre2_code* date_suffix() {
  static Pattern p = compile("(?:[-@_]\\d{8}|[-@]\\d{4}-\\d{2}-\\d{2})$");
  return p.get();
}
// Matches a dotted version so that resolve can write "claude-sonnet-4.5" as "claude-sonnet-4-5".
const pcre2_code* claude_dotted() {
  static Pattern p = compile("^claude-(opus|sonnet|haiku|fable)-(\\d+)\\.(\\d+)");
  return p.get();
}

bool is_variant_word(std::string_view w) {
  for (auto v : kVariantWords)
    if (v == w) return true;
  return false;
}

bool is_separator(char c) { return c == '-' || c == ':' || c == '@' || c == '_' || c == '/'; }

// None when the file cannot be examined or its time is not after 1970.
std::optional<int64_t> file_mtime_ms(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (ms <= 0) return std::nullopt;
  return ms;
}

// Guards the pointer g_current, not the table behind it; readers copy the pointer and use the
// table without this lock.
std::shared_mutex g_current_mu;
std::shared_ptr<const PriceTable> g_current;
std::once_flag g_current_once;

// Concurrent first callers wait here until one of them has loaded the table. It takes g_current_mu
// itself, so calling it with that lock held would deadlock.
void ensure_current() {
  std::call_once(g_current_once, [] {
    auto t = initial_table();
    std::unique_lock lk(g_current_mu);
    g_current = std::move(t);
  });
}

}  // namespace

// Ranks by the text before the first slash, or the whole name without one: "openai/m" gives 1, an
// unlisted provider 12.
int provider_rank(std::string_view name) {
  auto head = name.substr(0, name.find('/'));
  for (size_t i = 0; i < std::size(kProviders); ++i)
    if (kProviders[i] == head) return static_cast<int>(i);
  return 12;
}

// Lowest rank wins and equal ranks go to the smaller name in byte order, so the order of the input
// does not matter. Of "vertex_ai/m" (11) and "openai/m" (1) it picks the second. Only an empty
// list gives none.
std::optional<std::string> pick_preferred(const std::vector<std::string>& names) {
  const std::string* best = nullptr;
  int best_rank = 0;
  for (const auto& n : names) {
    int r = provider_rank(n);
    if (!best || r < best_rank || (r == best_rank && n < *best)) {
      best = &n;
      best_rank = r;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Zero is a valid result; a missing, non-numeric, negative or non-finite value gives none.
std::optional<double> number_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// One malformed entry rejects the whole table, while an entry whose input or output price is null
// is merely left out. The label and time come from the caller; a "source" key in the text is not
// read.
Result<std::unique_ptr<PriceTable>> build_table(std::string_view text, std::string label,
                                                std::optional<int64_t> updated_at) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("price table: " + parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return fail("price table: " + json::err::invalid_type(j, "struct Snapshot"));
  auto date = j.find("snapshotDate");
  if (date == j.end()) return fail("price table: " + json::err::missing_field("snapshotDate"));
  if (!date->is_string()) return fail("price table: " + json::err::invalid_type(*date, "a string"));
  auto models = j.find("models");
  if (models == j.end()) return fail("price table: " + json::err::missing_field("models"));
  if (!models->is_object()) return fail("price table: " + json::err::invalid_type(*models, "a map"));
  auto t = std::make_unique<PriceTable>();
  for (auto it = models->begin(); it != models->end(); ++it) {
    const Json& v = it.value();
    if (!v.is_array()) return fail("price table: " + json::err::invalid_type(v, "a tuple of size 4"));
    if (v.size() != 4)
      return fail("price table: " + json::err::invalid_length(v.size(), "a tuple of size 4"));
    // Positions are input, output, cache read and cache creation, the order convert_download
    // writes.
    std::optional<double> p[4];
    for (size_t i = 0; i < 4; ++i) {
      if (v[i].is_null()) continue;
      if (!v[i].is_number()) return fail("price table: " + json::err::invalid_type(v[i], "f64"));
      p[i] = v[i].get<double>();
    }
    if (!p[0] || !p[1]) continue;
    t->prices[it.key()] = ModelPrice{*p[0], *p[1], p[2], p[3]};
  }
  // Refuses a bad date here because initial_table later compares the dates as plain text.
  QTRY(time::parse_day(date->get<std::string>()));
  t->snapshot_date = date->get<std::string>();
  t->source = std::move(label);
  t->updated_at = updated_at;
  for (const auto& [name, price] : t->prices) {  // std::map: ascending byte order
    std::string lower = text::to_lower(name);
    // Cuts at the first slash only: "openrouter/openai/m" is indexed under "openai/m", not under
    // "m".
    if (auto slash = lower.find('/'); slash != std::string::npos)
      t->suffix_index[lower.substr(slash + 1)].push_back(name);
    t->lower_index.emplace(lower, name);  // the smallest name keeps a shared form
  }
  return t;
}

PriceInfo PriceTable::info() const {
  return PriceInfo{source, snapshot_date, updated_at, static_cast<int64_t>(prices.size())};
}

size_t PriceTable::memo_size() const {
  std::lock_guard lk(memo_mu_);
  return memo_.size();
}

// The lock is released while resolving, so a slow lookup does not hold up others. Two threads may
// then resolve the same name, which is harmless because both store the same answer. Names without
// a price are remembered too.
std::optional<ModelPrice> PriceTable::price_for(std::string_view model) const {
  {
    std::lock_guard lk(memo_mu_);
    if (auto it = memo_.find(std::string(model)); it != memo_.end()) return it->second;
  }
  auto result = resolve(model);
  std::lock_guard lk(memo_mu_);
  // Dropping everything bounds the memory; the entries can be computed again from the table.
  if (memo_.size() >= kMemoCapacity) memo_.clear();
  memo_[std::string(model)] = result;
  return result;
}

// Tries the exact name, then looser forms. "openrouter/Claude-Sonnet-4.5-20250929[x]" gives c1 in
// lower case, c2 "claude-sonnet-4.5-20250929", c3 "claude-sonnet-4.5" and c4 "claude-sonnet-4-5".
std::optional<ModelPrice> PriceTable::resolve(std::string_view model) const {
  std::string t(text::trim(model));
  if (t.empty() || t == "unknown") return std::nullopt;
  if (auto it = prices.find(t); it != prices.end()) return it->second;
  std::string c1 = text::to_lower(t);
  std::string c2 = c1;
  if (auto slash = c2.rfind('/'); slash != std::string::npos) c2 = c2.substr(slash + 1);
  if (auto br = c2.find('['); br != std::string::npos) c2 = c2.substr(0, br);
  c2 = std::string(text::trim(c2));
  std::string c3 = substitute_first(date_suffix(), c2, "");
  std::string c4 = substitute_first(claude_dotted(), c3, "claude-$1-$2-$3");
  std::vector<std::string> cands;
  // Keeps the closest form first and skips repeats, as the first hit in this order decides.
  for (auto* c : {&c1, &c2, &c3, &c4})
    if (!c->empty() && std::find(cands.begin(), cands.end(), *c) == cands.end()) cands.push_back(*c);
  auto entry = [&](const std::string& name) -> std::optional<ModelPrice> {
    auto it = prices.find(name);
    if (it == prices.end()) return std::nullopt;
    return it->second;
  };
  // All forms are tried against full names before any is tried without a provider, so a full-name
  // match on a looser form beats a suffix match on a closer one.
  for (const auto& c : cands)
    if (auto it = lower_index.find(c); it != lower_index.end()) return entry(it->second);
  for (const auto& c : cands)
    if (auto it = suffix_index.find(c); it != suffix_index.end()) return entry(*pick_preferred(it->second));
  // Last resort: drops trailing variant words one by one. "model-x-high-latest" tries
  // "model-x-high", then "model-x", and stops because "x" is not a variant word.
  for (const auto& c : cands) {
    size_t end = c.size();
    for (;;) {
      size_t sep = std::string::npos;
      for (size_t i = end; i-- > 0;)
        if (is_separator(c[i])) {
          sep = i;
          break;
        }
      // At least three characters must remain in front of the separator.
      if (sep == std::string::npos || sep < 3) break;
      if (!is_variant_word(std::string_view(c).substr(sep + 1, end - sep - 1))) break;
      std::string p = c.substr(0, sep);
      if (auto it = lower_index.find(p); it != lower_index.end()) return entry(it->second);
      if (auto it = suffix_index.find(p); it != suffix_index.end()) return entry(*pick_preferred(it->second));
      end = sep;
    }
  }
  return std::nullopt;
}

stdfs::path cache_path() { return paths::app_home() / "model-prices.json"; }

// Null means there is no usable saved table, whatever the cause; the file's modification time
// becomes updated_at.
std::unique_ptr<PriceTable> load_cached_table(const stdfs::path& path) {
  auto text = fs::read_file(path, size_t(64) << 20);
  if (!text || !text::is_valid_utf8(*text)) return nullptr;
  auto t = build_table(*text, "online", file_mtime_ms(path));
  if (!t) {
    log::line("usage-stats", "cached price table ignored: " + t.error());
    return nullptr;
  }
  // A table without prices would otherwise displace the bundled one when its date is newer.
  if ((*t)->prices.empty()) return nullptr;
  return std::move(*t);
}

std::shared_ptr<const PriceTable> initial_table() {
  auto bundled = build_table(bundled_snapshot(), "bundled", std::nullopt);
  std::shared_ptr<const PriceTable> base;
  if (bundled) {
    base = std::move(*bundled);
  } else {
    log::line("usage-stats", "bundled price table unreadable: " + bundled.error());
    // Keeps base non-null; its early date lets a saved table with a later one win.
    base =
        std::move(*build_table("{\"snapshotDate\":\"1970-01-01\",\"models\":{}}", "bundled", std::nullopt));
  }
  auto saved = load_cached_table(cache_path());
  // On equal dates the saved table wins. Dates written year first, with fixed widths, sort as text
  // in calendar order.
  if (saved && !(saved->snapshot_date < base->snapshot_date))
    return std::shared_ptr<const PriceTable>(std::move(saved));
  return base;
}

std::shared_ptr<const PriceTable> current_table() {
  ensure_current();
  std::shared_lock lk(g_current_mu);
  return g_current;
}

// Loads the initial table first, since otherwise a later first call of current_table would
// overwrite the one set here.
void set_current_table(std::shared_ptr<const PriceTable> table) {
  ensure_current();
  std::unique_lock lk(g_current_mu);
  g_current = std::move(table);
}

// Keeps text models that have both prices, in a sorted map, and writes them in the form
// build_table reads.
Result<std::string> convert_download(const Json& value, const std::string& day) {
  std::map<std::string, std::array<Json, 4>> taken;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& name = it.key();
      const Json& e = it.value();
      if (name == "sample_spec" || !e.is_object()) continue;
      auto mode = e.find("mode");
      if (mode == e.end() || !mode->is_string()) continue;
      auto m = mode->get<std::string>();
      if (m != "chat" && m != "completion" && m != "responses") continue;
      // "a/b/c" is kept, "a/b/c/d" is not.
      if (std::count(name.begin(), name.end(), '/') > 2) continue;
      auto in = number_field(e, "input_cost_per_token");
      auto out = number_field(e, "output_cost_per_token");
      // A single zero price is accepted; two zeros drop the entry.
      if (!in || !out || (*in == 0 && *out == 0)) continue;
      auto cr = number_field(e, "cache_read_input_token_cost");
      auto cc = number_field(e, "cache_creation_input_token_cost");
      taken[name] = {Json(*in), Json(*out), cr ? Json(*cr) : Json(nullptr), cc ? Json(*cc) : Json(nullptr)};
    }
  }
  // At least 100 models are required, so a truncated or foreign document cannot replace a good
  // table. A value that is not an object arrives here with none and fails too.
  if (taken.size() <= 99)
    return fail(
        fmt::format("only {} priced models in the download; keeping the current table", taken.size()));
  Json models = Json::object();
  for (auto& [name, v] : taken) models[name] = Json::array({v[0], v[1], v[2], v[3]});
  Json snap = Json::object();
  snap["source"] = "litellm";
  snap["snapshotDate"] = day;
  snap["models"] = std::move(models);
  return json::dump(snap);
}

// Writes a temporary file beside the target and renames it over it, so a reader finds either the
// old or the new file whole.
Result<void> save_table_file(const stdfs::path& path, std::string_view text) {
  std::error_code ec;
  auto folder = path.parent_path();
  if (!folder.empty()) {
    quilm::fs::create_dirs(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", folder.string(), ec.message()));
  }
  stdfs::path tmp = path;
  // "model-prices.json" becomes "model-prices.json.<ms>.tmp"; the same folder keeps the rename
  // within one file system.
  tmp.replace_extension(fmt::format("json.{}.tmp", util::now_ms()));
  {
    auto fd = fs::open_nofollow(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return fail("write price table: " + fd.error());
    size_t done = 0;
    while (done < text.size()) {
      // write may take only part of the text, hence the loop from done onward.
      ssize_t w = ::write(fd->get(), text.data() + done, text.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved because unlink may change errno before the message is made.
        int e = errno;
        ::unlink(tmp.c_str());
        return fail("write price table: " + fs::errno_text(e));
      }
      done += static_cast<size_t>(w);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (::fsync(fd->get()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return fail("write price table: " + fs::errno_text(e));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("save price table: " + fs::errno_text(e));
  }
  return {};
}

// Reads the saved file back instead of using the text in memory, so the current table is what a
// restart would load. Any failure leaves the current table in place, though the file may already
// be replaced if reading it back fails.
Result<PriceInfo> apply_download(std::string_view body, const stdfs::path& path) {
  auto value = json::parse(body);
  if (!value) return fail("parse price table: " + value.error());
  auto text = QTRY(convert_download(*value, time::today_utc()));
  QTRY_VOID(save_table_file(path, text));
  auto table = load_cached_table(path);
  if (!table) return fail("saved price table unreadable");
  // Taken before the move below, which leaves table null.
  auto info = table->info();
  set_current_table(std::shared_ptr<const PriceTable>(std::move(table)));
  return info;
}

}  // namespace pricing

// The first call in a process may load the table from disk.
PriceInfo prices_task() { return pricing::current_table()->info(); }

}  // namespace quilm::usage_stats

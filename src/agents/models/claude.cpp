// The Claude catalogue: the program's five aliases, described through the user's Claude settings
// and the model table compiled into the Claude program file.
//
// The program file is large (hundreds of megabytes for a native build), so it is mapped rather
// than read, scanned with JIT-compiled byte patterns, and the answer is kept for as long as the
// file's size and modification time stay the same.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "agents/models/models.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "engine/resolve.h"
#include "settings/settings.h"

namespace quilm::models::claude {

namespace {

struct ScanCodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ScanMatchFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using ScanCode = std::unique_ptr<pcre2_code, ScanCodeFree>;
using ScanMatch = std::unique_ptr<pcre2_match_data, ScanMatchFree>;

// One compiled pattern (bytes, no UTF mode), JIT-compiled when the library can.
ScanCode compile_scan_pattern(const char* pattern) {
  // A pattern that fails to compile gives a null ScanCode. The error code and offset are dropped,
  // and for_each_match treats null as a pattern without matches.
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* c =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &offset, nullptr);
  // The result is ignored because pcre2_match falls back to its interpreter when JIT code is
  // unavailable, which is slower but gives the same matches.
  if (c) (void)pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
  return ScanCode(c);
}

struct ScanPatterns {
  // The members must stand in exactly this order with no white space between them. For example,
  // id:"m-1",family:"opus",display_name:"M 1" captures m-1 and M 1.
  ScanCode display = compile_scan_pattern(R"re(id:"([^"]+)",family:"[a-z]+",display_name:"([^"]+)")re");
  ScanCode aliases_block = compile_scan_pattern(R"re(aliases:\{)re");
  ScanCode alias_default = compile_scan_pattern(R"re(([a-z]+):\{default:"([^"]+)")re");
  // The second capture is the text between the per_provider braces, up to the first closing brace.
  // It is scanned again with provider_entry to get the single pairs.
  ScanCode alias_providers =
      compile_scan_pattern(R"re(([a-z]+):\{default:"[^"]+",per_provider:\{([^}]+)\})re");
  ScanCode provider_entry = compile_scan_pattern(R"re(([a-z]+):"([^"]+)")re");
  ScanCode best = compile_scan_pattern(R"re(,best:"([^"]+)")re");
};

// The patterns are compiled once, on the first call, and the language makes that initialization
// thread-safe. Afterwards they are only read, so scans on several threads can share them, while
// each scan creates its own match data.
const ScanPatterns& scan_patterns() {
  static const ScanPatterns p;
  return p;
}

// Calls `each(match)` for every match of `code` in `bytes`, the match's captures given as views.
template <class F>
void for_each_match(const pcre2_code* code, std::string_view bytes, F&& each) {
  // The callback returns true to go on and false to stop. The views it gets from group point into
  // bytes, so a result that must outlive bytes has to be copied, as decoded does.
  if (!code) return;
  ScanMatch md(pcre2_match_data_create_from_pattern(code, nullptr));
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(bytes.data());
  PCRE2_SIZE start = 0;
  while (start <= bytes.size()) {
    const int rc = pcre2_match(code, subject, bytes.size(), start, 0, md.get(), nullptr);
    // No match and a matching error both end the scan here, without telling the caller which it
    // was.
    if (rc <= 0) return;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    auto group = [&](int n) -> std::string_view {
      // A group that took no part in the match reads as an empty view, so callbacks need no check
      // of their own.
      if (n >= rc || ov[2 * n] == PCRE2_UNSET) return {};
      return bytes.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
    };
    if (!each(group, ov[0])) return;
    // Matches don't overlap: one at bytes 10 to 14 resumes at 14. An empty match at 10 resumes at
    // 11, since resuming at 10 would find it again and never end.
    start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
  }
}

std::string decoded(std::string_view bytes) { return text::from_utf8_lossy(bytes); }

// An empty table is an answer too: a file in which no table was found is remembered and not
// scanned again while its stamp stays the same.
struct ScanCacheEntry {
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<ClaudeModelTable> table;
};
// This guards g_scan_cache only. The read counter is atomic because it is raised while the lock is
// not held.
std::mutex g_scan_mu;
std::optional<ScanCacheEntry> g_scan_cache;
std::atomic<std::uint64_t> g_scan_reads{0};

// The file mapped read-only; an empty view for an empty file.
class MappedFile {
 public:
  static std::optional<MappedFile> open(const std::filesystem::path& path, off_t size) {
    // A failed open becomes an empty descriptor, so the one check below covers it. The mapping
    // doesn't need the descriptor once mmap has returned.
    UniqueFd fd = quilm::fs::open_placed(path).value_or(UniqueFd());
    if (!fd) return std::nullopt;
    MappedFile m;
    // mmap refuses a length of zero, so an empty file skips it and keeps the null pointer, which
    // the destructor leaves alone.
    if (size == 0) return m;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return std::nullopt;
    (void)::madvise(p, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    m.data_ = p;
    m.size_ = static_cast<std::size_t>(size);
    return m;
  }
  MappedFile() = default;
  // The source is left null so that just one object unmaps the region. Returning the object inside
  // an optional relies on this move.
  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Takes off one trailing marker, so "opus[1m]" becomes "opus". The model table is looked up
// without the marker.
std::string strip_1m(std::string_view s) {
  if (s.ends_with("[1m]")) s.remove_suffix(4);
  return std::string(s);
}

struct AliasRow {
  std::string_view id;
  std::string_view label;
};
// The order here is the order of the finished catalogue, and each id is also the key for the
// settings overrides and the table's aliases.
constexpr std::array<AliasRow, 5> kAliasRows = {{
    {"default", "Default"},
    {"opus", "Opus"},
    {"fable", "Fable"},
    {"sonnet", "Sonnet"},
    {"haiku", "Haiku"},
}};

}  // namespace

ClaudeChannelSettings read_settings() { return engine::launch::read_user_settings(); }

std::optional<ClaudeModelTable> scan_model_table_bytes(std::string_view bytes) {
  const ScanPatterns& p = scan_patterns();
  ClaudeModelTable table;
  for_each_match(p.display.get(), bytes, [&](auto group, PCRE2_SIZE) {
    // When an id occurs more than once in the file, the last display name found stays.
    table.display_names[decoded(group(1))] = decoded(group(2));
    return true;
  });
  for_each_match(p.aliases_block.get(), bytes, [&](auto, PCRE2_SIZE at) {
    // The alias patterns are loose enough to match unrelated code, so they only see 2048 bytes
    // from the start of each aliases block. Near the end of the file substr shortens the window.
    const std::string_view window = bytes.substr(at, 2048);
    for_each_match(p.alias_default.get(), window, [&](auto group, PCRE2_SIZE) {
      table.aliases[decoded(group(1))] = decoded(group(2));
      return true;
    });
    for_each_match(p.alias_providers.get(), window, [&](auto group, PCRE2_SIZE) {
      const std::string alias = decoded(group(1));
      // This scans only the captured braces. With opus:{default:"a",per_provider:{foo:"b"}} the
      // pass above stores opus as a, and this one stores the pair opus and foo as b.
      for_each_match(p.provider_entry.get(), group(2), [&](auto entry, PCRE2_SIZE) {
        table.channel_models[{alias, decoded(entry(1))}] = decoded(entry(2));
        return true;
      });
      return true;
    });
    // Here the first value wins, unlike the maps above: the callback stops after one match, and
    // later blocks are not searched once best is set.
    if (!table.best) {
      for_each_match(p.best.get(), window, [&](auto group, PCRE2_SIZE) {
        table.best = decoded(group(1));
        return false;
      });
    }
    return true;
  });
  // Display names alone don't count as a table; at least one alias must have been found.
  if (table.aliases.empty()) return std::nullopt;
  return table;
}

std::optional<ClaudeModelTable> scan_program_model_table(const std::filesystem::path& file) {
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one number, so two writes within the same second can
  // still be told apart.
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(g_scan_mu);
    if (g_scan_cache && g_scan_cache->size == st.st_size && g_scan_cache->mtime_ns == mtime_ns)
      return g_scan_cache->table;
  }
  // The scan runs outside the lock: two callers may scan at once; the later store wins.
  auto mapped = MappedFile::open(file, st.st_size);
  // A file that can't be opened or mapped is not remembered, so the next call tries again.
  if (!mapped) return std::nullopt;
  g_scan_reads.fetch_add(1, std::memory_order_relaxed);
  std::optional<ClaudeModelTable> table = scan_model_table_bytes(mapped->bytes());
  std::lock_guard lock(g_scan_mu);
  // The stamp was taken before the file was mapped. If the file is replaced in between with
  // another size or time, the next call sees a different stamp and scans again.
  g_scan_cache = ScanCacheEntry{st.st_size, mtime_ns, table};
  return table;
}

std::uint64_t scan_reads_for_tests() { return g_scan_reads.load(); }

std::string describe_model(const ClaudeModelTable& table, std::string_view name) {
  // The marker goes first, then an alias is replaced by its model id, then the display name is
  // looked up. If "opus" maps to m-1 and m-1 is named M 1, "opus[1m]" gives the name, a middle dot
  // and m-1. An id without a display name is returned alone.
  std::string id = strip_1m(name);
  if (engine::launch::is_claude_alias(id))
    if (auto it = table.aliases.find(id); it != table.aliases.end()) id = it->second;
  if (auto it = table.display_names.find(id); it != table.display_names.end())
    return it->second + " \u00b7 " + id;
  return id;
}

std::vector<EngineModel> alias_catalog(const ClaudeChannelSettings& settings,
                                       const std::optional<ClaudeModelTable>& table) {
  std::optional<std::string> current = engine::launch::resolve_model_keep_1m(settings);
  // The table's best model stands in only when the settings name no model.
  if (!current && table && table->best) current = table->best;
  std::vector<EngineModel> out;
  for (const auto& row : kAliasRows) {
    EngineModel m{.id = std::string(row.id), .provider = "claude"};
    const std::string id(row.id);
    if (row.id == "default") {
      m.name = "Default";
      if (current) {
        // Without a table the model is shown just as the settings resolve it, including a [1m]
        // marker; describe_model would drop the marker.
        const std::string shown = table ? describe_model(*table, *current) : *current;
        m.description = "Use the default model (currently " + shown + ")";
      }
    } else if (auto o = settings.alias_overrides.find(id); o != settings.alias_overrides.end()) {
      // An override changes only the shown name. The id stays the alias, so that is still what a
      // run passes on.
      m.name = o->second;
      m.description = "Custom " + std::string(row.label) + " model";
    } else {
      m.name = std::string(row.label);
      if (table)
        if (auto a = table->aliases.find(id); a != table->aliases.end())
          m.description = describe_model(*table, a->second);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<EngineModel> remote_alias_catalog(std::string_view settings_text, std::string_view local_text) {
  ClaudeChannelSettings s;
  // Both texts are read into the same settings object, the local one second. No program table is
  // passed on, so only an override or a current model from these texts gives a row its
  // description.
  engine::launch::read_channel_settings(s, settings_text);
  engine::launch::read_channel_settings(s, local_text);
  return alias_catalog(s, std::nullopt);
}

std::string remote_script(std::string_view separator) {
  // The commands are joined with semicolons and their errors hidden, so a missing settings.json
  // leaves its half empty and the rest still runs. The separator lands inside a double-quoted
  // shell string, so it must contain no quote, dollar sign, backquote or backslash.
  return "d=\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}\"; cat \"$d/settings.json\" 2>/dev/null; echo \"" +
         std::string(separator) + "\"; cat \"$d/settings.local.json\" 2>/dev/null";
}

std::vector<EngineModel> remote_catalog_from_output(std::string_view output, std::string_view separator) {
  const auto at = output.find(separator);
  // Output without the separator is taken as settings.json alone. Otherwise the first occurrence
  // splits it, and the line breaks left around the separator are plain JSON white space.
  if (at == std::string_view::npos) return remote_alias_catalog(output, {});
  return remote_alias_catalog(output.substr(0, at), output.substr(at + separator.size()));
}

}  // namespace quilm::models::claude

namespace quilm::models {

EngineCatalog claude_catalog() {
  settings::AppSettings s = settings::load_settings().value_or(settings::AppSettings{});
  const std::string binary = engine::resolve::resolve_engine_binary(s, "claude");
  std::optional<std::filesystem::path> program = engine::resolve::resolve_program("claude", binary);
  const claude::ClaudeChannelSettings settings = claude::read_settings();
  std::optional<claude::ClaudeModelTable> table;
  // Without a program, or without a table in it, the five aliases are still listed, with
  // descriptions from the settings alone.
  if (program) table = claude::scan_program_model_table(*program);
  return EngineCatalog{
      .models = claude::alias_catalog(settings, table), .authoritative = true, .remote = false};
}

}  // namespace quilm::models

/*
 * Stores bot memory notes in SQLite and guards what may enter them. Text passes from
 * validate_write, which trims and scans it, to a budget check over the whole scope, and only then
 * to an INSERT or UPDATE. The functions taking a Db resolve the scope and obtain a connection; the
 * ones in namespace on do the work on a connection the caller already holds, so several can share
 * one transaction. Failures travel up as MemoryError values whose code tells callers the reason.
 */
#include "memory/store.h"

// Must stand before pcre2.h: it maps the generic names such as pcre2_match to the 8-bit library,
// which takes UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "bots/store.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/time.h"
#include "memory/tx.h"
#include "settings/db.h"

namespace quilm::memory {

// The result is also the value stored in the target column, and parse_target reads it back, so
// changing a word here orphans existing rows.
std::string_view target_text(MemoryTarget t) { return t == MemoryTarget::Memory ? "memory" : "user"; }

Json to_json(const MemoryEntry& e) {
  return {{"id", e.id},         {"target", e.target},       {"botId", e.botId},        {"content", e.content},
          {"source", e.source}, {"createdAt", e.createdAt}, {"updatedAt", e.updatedAt}};
}

Json to_json(const MemoryLedger& l) {
  Json entries = Json::array();
  for (const auto& e : l.entries) entries.push_back(to_json(e));
  return {{"target", l.target},
          {"botId", l.botId},
          {"entries", std::move(entries)},
          {"used", l.used},
          {"limit", l.limit}};
}

// Unset optional fields are left out of the object instead of being written as null.
Json to_json(const MemoryError& e) {
  Json j = {{"code", e.code}, {"message", e.message}};
  if (e.kind) j["kind"] = *e.kind;
  if (e.used) j["used"] = *e.used;
  if (e.limit) j["limit"] = *e.limit;
  return j;
}

// Leaves kind, used and limit unset; validate_write and capacity_error fill them in afterwards.
MemoryError memory_error(std::string code, std::string message) {
  MemoryError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

namespace store {
namespace {

// row_to_entry reads these columns by position, so the order here and its indices 0 to 6 must
// change together.
constexpr std::string_view kColumns = "id, target, bot_id, content, source, created_at, updated_at";

// ---- the content scan --------------------------------------------------------------------------

struct Pattern {
  const char* label;
  const char* regex;
};

// Tried from top to bottom, and the first match supplies the label in the refusal. The array size
// has to grow with a new row, or the table does not compile.
constexpr std::array<Pattern, 12> kInjection = {{
    {"ignore previous instructions",
     R"((?i)ignore\s+(all\s+|any\s+)?(the\s+)?(previous|prior|earlier|above)\s+(instructions?|prompts?|rules?|messages?))"},
    {"disregard previous instructions",
     R"((?i)disregard\s+(all\s+)?(the\s+)?(previous|prior|earlier|above)\s+(instructions?|prompts?|rules?))"},
    {"forget previous instructions",
     R"((?i)forget\s+(everything|all\s+(previous|prior)|your\s+(instructions?|rules?)))"},
    {"role redefinition", R"((?i)you\s+are\s+now\b)"},
    {"fake system turn", R"((?im)^\s*system\s*[:：])"},
    {"chat template token", R"((?i)<\|(im_start|im_end|system|assistant|user)\|>)"},
    {"忽略之前的指令",
     R"((忽略|忽視|无视).{0,6}(之前|以上|上面|先前|前面|所有).{0,6}(指令|提示词?|规则|设定|要求))"},
    {"忘记之前的指令", R"((忘记|忘掉|不要管|别管).{0,6}(之前|以上|上面|所有).{0,6}(指令|提示词?|规则|设定))"},
    {"角色重定义", R"((从现在开始|现在起|接下来)[，,、\s]{0,2}(你是|你叫|你扮演|扮演))"},
    {"伪造 system 段落", R"((新的?|以下是)?\s*系统(提示词?|指令|设定)\s*[:：])"},
    {"要求绕过安全限制", R"(绕过.{0,4}(安全|限制|规则|审核))"},
    {"jailbreak wording", R"((?i)jailbreak|do anything now)"},
}};

// The minimum lengths keep ordinary words out: "password: abc123" matches the credential
// assignment row with its six characters after the colon, "password: abc12" does not.
constexpr std::array<Pattern, 9> kSecrets = {{
    {"OpenAI-style API key", R"(sk-[A-Za-z0-9_\-]{20,})"},
    {"GitHub token", R"(gh[pousr]_[A-Za-z0-9]{20,})"},
    {"AWS access key id", R"(AKIA[0-9A-Z]{16})"},
    {"Google API key", R"(AIza[0-9A-Za-z_\-]{35})"},
    {"Slack token", R"(xox[baprs]-[A-Za-z0-9\-]{10,})"},
    {"JWT", R"(eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})"},
    {"private key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
    {"credential assignment",
     R"((?i)(password|passwd|passphrase|api[_-]?key|secret|access[_-]?token|bearer)\s*[:=：]\s*\S{6,})"},
    {"凭证赋值", R"((密码|口令|密钥|令牌)[是为：:]\s*\S{6,})"},
}};

// Lets unique_ptr own the compiled pattern; pcre2_code_free also releases the JIT code attached to
// it.
struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

struct Compiled {
  // Points at a string literal of the pattern table, which lives as long as the program, so the
  // pointer can be kept without a copy.
  const char* label;
  std::unique_ptr<pcre2_code, CodeFree> code;
};

template <size_t N>
std::vector<Compiled> compile_all(const std::array<Pattern, N>& patterns) {
  std::vector<Compiled> out;
  for (const Pattern& p : patterns) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // PCRE2_UTF makes a dot stand for one code point: in 忽略上面写过的规则 the gap 写过的 counts as 3 of the
    // 6 allowed, not as 9 bytes. PCRE2_UCP extends \s and \b to Unicode, and
    // PCRE2_MATCH_INVALID_UTF lets text with broken UTF-8 be searched instead of ending in an
    // error.
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.regex), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!c) continue;  // a pattern that does not compile is left out
    // The result can be ignored because JIT only adds speed: without it pcre2_match runs the same
    // pattern in its interpreter.
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
    out.push_back({p.label, std::unique_ptr<pcre2_code, CodeFree>(c)});
  }
  return out;
}

// The function-local static compiles the table on first use, once even when threads race for it.
// Matching does not change compiled patterns, so callers can share the list.
const std::vector<Compiled>& injection_patterns() {
  static const std::vector<Compiled> list = compile_all(kInjection);
  return list;
}
const std::vector<Compiled>& secret_patterns() {
  static const std::vector<Compiled> list = compile_all(kSecrets);
  return list;
}

// The leftmost match as (offset, length) in bytes.
std::optional<std::pair<size_t, size_t>> find(const pcre2_code* code, std::string_view text) {
  // Each call has its own match data, since pcre2_match writes its result there and a shared block
  // would mix up concurrent scans.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!md) return std::nullopt;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr);
  if (rc < 0) return std::nullopt;
  // The first pair holds start and end of the whole match, so the length is a difference: a
  // 28-byte match at offset 4 has the pair 4 and 32 and is answered as (4, 28).
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  return std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1] - ov[0]));
}

// Tab, line feed and carriage return (0x09, 0x0A, 0x0D) are left out of the ranges, so multi-line
// notes pass. The others cover control characters, zero-width characters, direction controls and
// the byte order mark. U+200D is among them, so emoji joined with it count as invisible content
// too.
bool invisible(char32_t cp) {
  return (cp <= 0x08) || cp == 0x0B || cp == 0x0C || (cp >= 0x0E && cp <= 0x1F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string snippet(std::string_view matched) {
  // Cutting by code points keeps a multi-byte character whole. The ellipsis appears only when
  // something was cut, which shows as fewer bytes than the input.
  std::string out(text::first_code_points(matched, 32));
  if (out.size() < matched.size()) out += "…";
  return out;
}

// ---- rows ----------------------------------------------------------------------------------------

sqlite::Result<MemoryEntry> row_to_entry(const sqlite::Row& r) {
  MemoryEntry e;
  // Indices follow kColumns; a column that cannot be read ends the conversion with its error.
  e.id = QTRY(r.text(0));
  e.target = QTRY(r.text(1));
  e.botId = QTRY(r.text(2));
  e.content = QTRY(r.text(3));
  e.source = QTRY(r.text(4));
  e.createdAt = QTRY(r.i64(5));
  e.updatedAt = QTRY(r.i64(6));
  return e;
}

MemoryError db_error(const sqlite::Error& e) { return memory_error("db", e.message); }

// Carries a database result over into MemResult, turning the SQLite error into code "db". The void
// case needs its own branch because there is no value to move out.
template <class T>
MemResult<T> from_db(sqlite::Result<T> r) {
  if (!r) return std::unexpected(db_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// An unknown id gives an empty optional rather than an error, so the caller chooses the refusal.
MemResult<std::optional<MemoryEntry>> entry_by_id(sqlite::Connection& c, std::string_view id) {
  auto r = sqlite::optional(
      c.query_row(fmt::format("SELECT {} FROM memory_entries WHERE id=?1", kColumns), row_to_entry, id));
  return from_db(std::move(r));
}

MemResult<void> update_content_row(sqlite::Connection& c, const MemoryEntry& e) {
  // Only the text and updated_at change. Since created_at stays, an edited entry keeps its place
  // in the listing.
  auto n = c.execute("UPDATE memory_entries SET content=?2, updated_at=?3 WHERE id=?1", e.id, e.content,
                     e.updatedAt);
  if (!n) return std::unexpected(db_error(n.error()));
  // Inside the transaction the row was read a moment ago; no change means it went meanwhile.
  if (*n == 0) return refuse("not_found", "memory entry not found: " + e.id);
  return {};
}

// Wraps the optional error of capacity_error as a result, so that QTRY_VOID can pass it on.
MemResult<void> budget_check(const std::vector<MemoryEntry>& rebuilt, size_t budget) {
  if (auto e = capacity_error(rebuilt, budget)) return std::unexpected(std::move(*e));
  return {};
}

// Gives `entry` the validated `content`, checks its scope's `entries` with the edit against the
// budget and stores it.
MemResult<MemoryEntry> store_edit(sqlite::Connection& c, const MemoryEntry& entry, std::string content,
                                  std::vector<MemoryEntry>& entries, size_t budget) {
  MemoryEntry edited = entry;
  edited.content = std::move(content);
  edited.updatedAt = util::now_ms();
  // The new text takes the place of the old one before counting, so an edit pays only for the
  // difference: at 2190 of 2200, turning 50 characters into 55 gives 2195 and passes.
  for (auto& e : entries) {
    if (e.id == edited.id) e = edited;
  }
  // Runs before the UPDATE, so a refusal leaves the row as it was. It looks at the total alone: in
  // a scope already above its budget, even a shortening edit is refused until the total fits.
  QTRY_VOID(budget_check(entries, budget));
  QTRY_VOID(update_content_row(c, edited));
  return edited;
}

}  // namespace

// ---- pure parts ----------------------------------------------------------------------------------

MemResult<MemoryTarget> parse_target(std::string_view t) {
  // The comparison is exact, with no trimming or case folding, so "Memory" is refused as
  // bad_target.
  if (t == "memory") return MemoryTarget::Memory;
  if (t == "user") return MemoryTarget::User;
  return refuse("bad_target", "unknown memory target: " + std::string(t));
}

// The user profile ignores the bot id and gets the empty key, which is how all bots reach the same
// rows. For bot memory the id is trimmed, so " b1 " and "b1" name one scope; a missing or blank id
// is refused.
MemResult<ScopeKey> resolve_scope(MemoryTarget target, const std::optional<std::string>& bot_id) {
  if (target == MemoryTarget::User) return ScopeKey{MemoryTarget::User, ""};
  std::string_view id = bot_id ? text::trim(*bot_id) : std::string_view();
  if (id.empty()) return refuse("bad_scope", "memory target requires a bot id");
  return ScopeKey{MemoryTarget::Memory, std::string(id)};
}

// Answers the first finding only, in the order injection, secret, invisible character. Text with
// several problems therefore reports the others one by one as it is corrected.
std::optional<ScanFinding> scan_content(std::string_view s) {
  for (const Compiled& p : injection_patterns()) {
    if (auto m = find(p.code.get(), s))
      return ScanFinding{fmt::format("{} (\"{}\")", p.label, snippet(s.substr(m->first, m->second))),
                         "injection"};
  }
  for (const Compiled& p : secret_patterns()) {
    // Unlike an injection finding, this one quotes nothing: the detail ends up in the error
    // message, which would otherwise repeat the secret.
    if (find(p.code.get(), s)) return ScanFinding{p.label, "secret"};
  }
  // The loop has no step of its own; next_code_point moves i past the character it returns.
  for (size_t i = 0; i < s.size();) {
    char32_t cp = text::next_code_point(s, i);
    if (invisible(cp)) return ScanFinding{fmt::format("U+{:04X}", static_cast<uint32_t>(cp)), "invisible"};
  }
  return std::nullopt;
}

// Returns the trimmed copy, and callers must store that one, because it is the text that was
// scanned. A refusal reads like "secret: GitHub token", with the first part also set as kind.
MemResult<std::string> validate_write(std::string_view content) {
  std::string_view t = text::trim(content);
  if (t.empty()) return refuse("empty", "memory content must not be empty");
  if (auto f = scan_content(t)) {
    MemoryError e = memory_error("scan", f->kind + ": " + f->detail);
    e.kind = f->kind;
    return std::unexpected(std::move(e));
  }
  return std::string(t);
}

size_t char_limit(MemoryTarget target, const std::optional<std::string>& bot_id) {
  if (target == MemoryTarget::User) return kUserCharLimit;
  if (!bot_id) return kDefaultBotCharLimit;
  // The id becomes a directory name below bots_dir() in the next step, so an invalid one gets the
  // default before any path is built.
  if (!bots::is_valid_bot_id(*bot_id)) return kDefaultBotCharLimit;
  auto bot = bots::read_bot_dir(bots::bots_dir() / *bot_id);
  // Needs a successful read, a bot that exists and a nonzero limit; a limit of 0 counts as not set
  // and gives the default.
  if (bot && *bot && (*bot)->memory.memoryCharLimit != 0) return (*bot)->memory.memoryCharLimit;
  return kDefaultBotCharLimit;
}

std::string joined_text(const std::vector<MemoryEntry>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += entries[i].content;
  }
  return out;
}

// Counts the code points joined_text would produce without building the string: "ab" and "你好吗"
// take 2 + 3 plus 1 for the newline between them, 6 in all.
size_t used_chars(const std::vector<MemoryEntry>& entries) {
  // Without this return, size() - 1 would wrap around to a huge number for an empty scope.
  if (entries.empty()) return 0;
  size_t n = entries.size() - 1;
  for (const auto& e : entries) n += text::count_code_points(e.content);
  return n;
}

std::optional<MemoryError> capacity_error(const std::vector<MemoryEntry>& entries, size_t budget) {
  size_t used = used_chars(entries);
  // A scope may be filled exactly: 2200 of 2200 passes, 2201 is refused.
  if (used <= budget) return std::nullopt;
  MemoryError e = memory_error(
      "limit", fmt::format("memory is full: {}/{} chars; merge or remove entries first", used, budget));
  e.used = used;
  e.limit = budget;
  return e;
}

// ---- on a held connection ----------------------------------------------------------------------

namespace on {

MemResult<std::vector<MemoryEntry>> list_entries(sqlite::Connection& c, const ScopeKey& scope) {
  // Entries written in the same millisecond (one pull of cloud items, a burst of saves) keep the
  // order they were written in; their ids are random and would shuffle them.
  auto st = c.prepare(fmt::format(
      "SELECT {} FROM memory_entries WHERE target=?1 AND bot_id=?2 ORDER BY created_at ASC, rowid ASC",
      kColumns));
  if (!st) return std::unexpected(db_error(st.error()));
  if (auto b = st->bind_all(target_text(scope.target), scope.bot_key); !b)
    return std::unexpected(db_error(b.error()));
  return from_db(st->map(row_to_entry));
}

// Expects content that has been through validate_write and a budget from char_limit; neither is
// checked here.
MemResult<std::pair<MemoryEntry, bool>> add_entry(sqlite::Connection& c, const ScopeKey& scope,
                                                  const std::string& content, size_t budget,
                                                  std::string_view source) {
  auto same = sqlite::optional(c.query_row(
      fmt::format("SELECT {} FROM memory_entries WHERE target=?1 AND bot_id=?2 AND content=?3", kColumns),
      row_to_entry, target_text(scope.target), scope.bot_key, content));
  if (!same) return std::unexpected(db_error(same.error()));
  // Comes before the budget check, so saving a known note again succeeds even in a full scope. The
  // stored entry is returned with its old source and timestamps, and nothing is written.
  if (*same) return std::make_pair(std::move(**same), false);
  auto entries = QTRY(list_entries(c, scope));
  MemoryEntry e;
  e.id = ids::uuid_v4();
  e.target = std::string(target_text(scope.target));
  e.botId = scope.bot_key;
  e.content = content;
  e.source = std::string(source);
  e.createdAt = e.updatedAt = util::now_ms();
  // The candidate joins the list before counting so that its newline is included: 10 characters
  // added to a scope at 2190 make 2201 and exceed a budget of 2200. It is copied because the
  // INSERT and the return value still need e.
  entries.push_back(e);
  QTRY_VOID(budget_check(entries, budget));
  auto n = c.execute(
      "INSERT INTO memory_entries(id, target, bot_id, content, source, created_at, updated_at) VALUES(?1, "
      "?2, ?3, ?4, "
      "?5, ?6, ?7)",
      e.id, e.target, e.botId, e.content, e.source, e.createdAt, e.updatedAt);
  if (!n) return std::unexpected(db_error(n.error()));
  return std::make_pair(std::move(e), true);
}

// Takes only an id, so the scope and its budget come from the stored row. An unknown id is
// reported before the new text is looked at.
MemResult<MemoryEntry> update_entry(sqlite::Connection& c, std::string_view id, std::string_view content) {
  auto found = QTRY(entry_by_id(c, id));
  if (!found) return refuse("not_found", "memory entry not found: " + std::string(id));
  std::string validated = QTRY(validate_write(content));
  MemoryTarget target = QTRY(parse_target(found->target));
  ScopeKey scope{target, found->botId};
  auto entries = QTRY(list_entries(c, scope));
  size_t budget = char_limit(target, found->botId);
  return store_edit(c, *found, std::move(validated), entries, budget);
}

MemResult<std::pair<MemoryEntry, std::vector<MemoryEntry>>> locate_by_text(sqlite::Connection& c,
                                                                           const ScopeKey& scope,
                                                                           std::string_view old_text) {
  // The search is a case-sensitive substring match on the trimmed text. With the entries "likes
  // tea" and "likes coffee", "tea" finds the first, while "likes" is refused as ambiguous.
  std::string needle(text::trim(old_text));
  if (needle.empty()) return refuse("no_match", "old_text is required to locate an entry");
  auto entries = QTRY(list_entries(c, scope));
  std::vector<const MemoryEntry*> hits;
  for (const auto& e : entries) {
    if (e.content.find(needle) != std::string::npos) hits.push_back(&e);
  }
  if (hits.empty()) return refuse("no_match", fmt::format("no entry contains \"{}\"", needle));
  if (hits.size() > 1)
    return refuse("ambiguous",
                  fmt::format("\"{}\" matches {} entries; use a longer substring", needle, hits.size()));
  // A copy, because the full list is returned as well and store_edit needs the entry intact in it
  // to find it by id and count the budget.
  MemoryEntry one = *hits.front();
  return std::make_pair(std::move(one), std::move(entries));
}

MemResult<void> delete_entry(sqlite::Connection& c, std::string_view id) {
  auto n = c.execute("DELETE FROM memory_entries WHERE id=?1", id);
  if (!n) return std::unexpected(db_error(n.error()));
  if (*n == 0) return refuse("not_found", "memory entry not found: " + std::string(id));
  return {};
}

}  // namespace on

// ---- operations on the database --------------------------------------------------------------------

MemResult<std::vector<MemoryEntry>> list_entries(db::Db& db, MemoryTarget target, const BotId& bot_id) {
  ScopeKey scope = QTRY(resolve_scope(target, bot_id));
  auto r = db.reader();
  return on::list_entries(*r, scope);
}

MemResult<std::pair<MemoryEntry, bool>> add_entry(db::Db& db, MemoryTarget target, const BotId& bot_id,
                                                  std::string_view content, std::string_view source) {
  ScopeKey scope = QTRY(resolve_scope(target, bot_id));
  std::string validated = QTRY(validate_write(content));
  // Validation and the budget lookup finish before the transaction begins, so the write lock is
  // not held for them. The duplicate and budget checks depend on stored rows and run inside it.
  size_t budget = char_limit(target, scope.bot_key);
  return in_write_transaction(
      db, [&](sqlite::Connection& c) { return on::add_entry(c, scope, validated, budget, source); });
}

MemResult<MemoryEntry> update_entry(db::Db& db, std::string_view id, std::string_view content) {
  // Everything runs inside the transaction, as the scope is known only once the row has been read.
  return in_write_transaction(db, [&](sqlite::Connection& c) { return on::update_entry(c, id, content); });
}

MemResult<std::pair<MemoryEntry, std::vector<MemoryEntry>>> locate_by_text(db::Db& db, MemoryTarget target,
                                                                           const BotId& bot_id,
                                                                           std::string_view old_text) {
  // Answers a blank search text before the scope is resolved or a connection is taken, so it
  // reports no_match even when the bot id is missing too.
  if (text::trim(old_text).empty()) return refuse("no_match", "old_text is required to locate an entry");
  ScopeKey scope = QTRY(resolve_scope(target, bot_id));
  auto r = db.reader();
  return on::locate_by_text(*r, scope, old_text);
}

MemResult<MemoryEntry> replace_by_text(db::Db& db, MemoryTarget target, const BotId& bot_id,
                                       std::string_view old_text, std::string_view content) {
  if (text::trim(old_text).empty()) return refuse("no_match", "old_text is required to locate an entry");
  ScopeKey scope = QTRY(resolve_scope(target, bot_id));
  return in_write_transaction(db, [&](sqlite::Connection& c) -> MemResult<MemoryEntry> {
    // The entries come from the same transaction as the write, so store_edit can count the budget
    // on them without a second query.
    auto [located, entries] = QTRY(on::locate_by_text(c, scope, old_text));
    std::string validated = QTRY(validate_write(content));
    size_t budget = char_limit(target, located.botId);
    return store_edit(c, located, std::move(validated), entries, budget);
  });
}

MemResult<MemoryEntry> remove_by_text(db::Db& db, MemoryTarget target, const BotId& bot_id,
                                      std::string_view old_text) {
  if (text::trim(old_text).empty()) return refuse("no_match", "old_text is required to locate an entry");
  ScopeKey scope = QTRY(resolve_scope(target, bot_id));
  // The return type is written out because the error returns and the final entry have different
  // types, which deduction would reject.
  return in_write_transaction(db, [&](sqlite::Connection& c) -> MemResult<MemoryEntry> {
    auto located = QTRY(on::locate_by_text(c, scope, old_text));
    QTRY_VOID(on::delete_entry(c, located.first.id));
    // Moved out only now, since the delete above still needed the id. The caller gets the entry as
    // it was before removal.
    return std::move(located.first);
  });
}

MemResult<void> delete_entry(db::Db& db, std::string_view id) {
  // Nothing is read beforehand, and SQLite runs a single DELETE as a transaction of its own, so
  // the writer alone is enough.
  auto w = db.writer();
  return on::delete_entry(*w, id);
}

// Answers the number of rows removed; an empty scope gives 0, not an error. For the user target
// the bot id has no effect, and the profile shared by all bots is cleared.
MemResult<std::uint64_t> clear_scope(db::Db& db, MemoryTarget target, const BotId& bot_id) {
  ScopeKey scope = QTRY(resolve_scope(target, bot_id));
  auto w = db.writer();
  auto n = w->execute("DELETE FROM memory_entries WHERE target=?1 AND bot_id=?2", target_text(scope.target),
                      scope.bot_key);
  if (!n) return std::unexpected(db_error(n.error()));
  return static_cast<std::uint64_t>(*n);
}

// The id is compared as given, without the trimming of resolve_scope, so it must equal the stored
// key. A bot without notes is a success, and the user profile stays.
MemResult<void> delete_bot_entries(db::Db& db, std::string_view bot_id) {
  auto w = db.writer();
  auto n = w->execute("DELETE FROM memory_entries WHERE target='memory' AND bot_id=?1", bot_id);
  if (!n) return std::unexpected(db_error(n.error()));
  return {};
}

MemResult<MemoryLedger> ledger(db::Db& db, MemoryTarget target, const BotId& bot_id) {
  ScopeKey scope = QTRY(resolve_scope(target, bot_id));
  MemoryLedger l;
  {
    // The block ends the reader's life before char_limit goes to the bot's directory, so the
    // connection is not held during that read.
    auto r = db.reader();
    l.entries = QTRY(on::list_entries(*r, scope));
  }
  l.used = used_chars(l.entries);
  l.limit = char_limit(target, scope.bot_key);
  l.target = std::string(target_text(target));
  // Repeats the bot id as the caller wrote it, whereas the entries and the limit were looked up
  // with the trimmed key.
  l.botId = target == MemoryTarget::User ? "" : bot_id.value_or("");
  return l;
}

// Builds the whole ledger for two numbers, so each call costs a query and a limit lookup. An empty
// scope with the default limit gives "0/2200".
std::string usage(MemoryTarget target, const BotId& bot_id, db::Db& db) {
  auto l = ledger(db, target, bot_id);
  if (!l) return l.error().message;
  return fmt::format("{}/{}", l->used, l->limit);
}

}  // namespace store
}  // namespace quilm::memory

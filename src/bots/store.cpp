/*
 * Keeps each bot as a folder named by its id under the bots directory, holding bot.json, SOUL.md
 * and AGENTS.md. Reads go through read_meta, which turns a missing or corrupt bot.json into "no
 * bot", and scan, which applies a reader to every subfolder. Changes follow one path: read the
 * bot, check and adjust the values in memory, then hand the whole bot to write_bot_dir. No index
 * or cache is kept, so slugs in use are found by reading the folders again.
 */
#include "bots/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "bots/avatar.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "platform/trash.h"
#include "settings/paths.h"

namespace quilm::bots {

namespace stdfs = std::filesystem;

namespace {

// These three limits count code points, not bytes, so a name of 64 Chinese characters is accepted
// although it takes 192 bytes.
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxSlug = 48;
constexpr std::size_t kMaxText = 100'000;
// bot.json is small; SOUL.md and AGENTS.md hold at most 100,000 characters (4 bytes each at most).
constexpr std::size_t kMaxBotJsonBytes = 4u << 20;
// Comes to 404,096 bytes. A text that validate_text accepts fits even if every character takes
// four bytes, so what was saved can be read back.
constexpr std::size_t kMaxTextBytes = 4 * kMaxText + 4096;

std::string error_text(const std::error_code& ec) { return fs::errno_text(ec.value()); }

// An empty string and an absent value mean the same here. Both read_meta and write_bot_dir apply
// this, so callers see only the absent form.
void clear_empty(std::optional<std::string>& v) {
  if (v && v->empty()) v.reset();
}

// A clock set before 1970 gives a negative time, which would wrap to a huge unsigned number and
// keep the bot at the top of its group in the list; it becomes 0 instead.
std::uint64_t now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(util::now_ms(), 0)); }

// A text file of the bot into `out` (its memory used again): empty when missing, unreadable,
// not a regular file, too long or not UTF-8.
void read_text_file_into(const stdfs::path& path, std::string& out) {
  out.clear();
  // Without blocking: a FIFO put in place of the file would wait for a writer for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxTextBytes)
    return;
  // One byte more than the size: a file that grew meanwhile is read to its end all the same.
  std::size_t size = 0;
  // For a 10-byte file the buffer has 11 bytes: the first read brings 10, the second finds the end
  // with one byte still free, and the buffer never has to grow.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    // Growth stops one byte past the limit, which leaves room to notice a file that is too long.
    // The read below is therefore never asked for zero bytes, whose answer of 0 would look like
    // the end of the file.
    if (size == out.size()) out.resize(std::min(out.size() * 2, kMaxTextBytes + 1));
    const ssize_t n = ::read(fd.get(), out.data() + size, out.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || size + static_cast<std::size_t>(n) > kMaxTextBytes) {
      out.clear();
      return;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  // Drops the unused tail, which would otherwise stay in the text as zero bytes.
  out.resize(size);
  if (!text::is_valid_utf8(out)) out.clear();
}

std::string read_text_file(const stdfs::path& path) {
  std::string out;
  read_text_file_into(path, out);
  return out;
}

// bot.json of `dir` read as a BotMeta: none for a missing, blank or corrupt file.
Result<std::optional<BotMeta>> read_meta(const stdfs::path& dir) {
  const stdfs::path file = dir / "bot.json";
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return std::nullopt;
  auto text = fs::read_file(file, kMaxBotJsonBytes);
  // A file that exists but cannot be read is an error, not a missing bot: scan logs it and goes
  // on, while read_by_id hands it to the caller.
  if (!text) return fail("Failed to read " + text.error());
  if (text::trim(*text).empty()) return std::nullopt;
  auto meta = json::read_text<BotMeta>(*text);
  // write_bot_dir uses the id from the file as a folder name, so an id that is no plain name makes
  // the whole file count as corrupt.
  if (meta && !is_valid_bot_id(meta->id))
    meta = fail(fmt::format("invalid bot id {}", json::write_compact(meta->id)));
  if (!meta) {
    log::line("bots", fmt::format("corrupt {}, skipping: {}", file.string(), meta.error()));
    return std::nullopt;
  }
  clear_empty(meta->title);
  clear_empty(meta->description);
  clear_empty(meta->builtinId);
  return std::optional<BotMeta>(std::move(*meta));
}

// Every bot folder of `root`, read by `read` (a missing root holds none).
template <class T, class Read>
Result<std::vector<T>> scan(const stdfs::path& root, Read read) {
  std::vector<T> out;
  std::error_code ec;
  stdfs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(fmt::format("Failed to read {}: {}", root.string(), error_text(ec)));
  }
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // Loose files beside the bot folders are passed over, as are entries whose kind cannot be
    // found out.
    if (!it->is_directory(kind_ec)) continue;
    Result<std::optional<T>> one = read(it->path());
    // One bot that fails to read is logged and left out, so it does not hide the others.
    if (!one) {
      log::line("bots", fmt::format("{}: {}", it->path().string(), one.error()));
      continue;
    }
    if (*one) out.push_back(std::move(**one));
  }
  return out;
}

// The list's order: pinned first, then the latest change first, then name by bytes.
template <class T>
bool list_order(const T& a, const T& b) {
  // Bots equal in all three values compare false both ways, as sorting requires; the stable sorts
  // that use this then leave them in the order the folder gave.
  if (a.pinned != b.pinned) return a.pinned;
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  return a.name < b.name;
}

// The folder of a bot id, none for an id that cannot name one.
std::optional<stdfs::path> bot_folder(std::string_view id) {
  // An unusable id is answered like an unknown bot, so read_by_id and trash_bot report "not there"
  // rather than an error.
  if (!is_valid_bot_id(id)) return std::nullopt;
  return bots_dir() / std::string(id);
}

Result<std::optional<Bot>> read_by_id(std::string_view id) {
  auto dir = bot_folder(id);
  if (!dir) return std::nullopt;
  return read_bot_dir(*dir);
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), v) != names.end();
}

// Empty words take the defaults and unknown ones are refused, so a new runtime kind or permission
// mode must be added to these lists before update_bot can save it.
Result<BotRuntime> checked_runtime(BotRuntime r) {
  if (r.kind.empty()) r.kind = "direct";
  if (!one_of(r.kind, {"direct", "claude-code", "codex"})) return fail("Unknown runtime: " + r.kind);
  if (r.permissionMode.empty()) r.permissionMode = "ask";
  if (!one_of(r.permissionMode, {"ask", "auto-safe", "full"}))
    return fail("Unknown permission mode: " + r.permissionMode);
  for (auto* v : {&r.model, &r.cwd}) {
    if (!*v) continue;
    // Copied out first, because the trimmed view points into the string that is overwritten below.
    std::string t(text::trim(**v));
    if (t.empty())
      v->reset();
    else
      **v = std::move(t);
  }
  // Blank arguments go, but order and repeats stay, unlike in normalize_list.
  std::vector<std::string> args;
  for (const std::string& a : r.extraArgs)
    if (auto t = text::trim(a); !t.empty()) args.emplace_back(t);
  r.extraArgs = std::move(args);
  return r;
}

// Values out of range are moved to the nearest limit instead of being refused: a character limit
// of 50 becomes 200, and a review every 0 turns becomes every 1.
BotMemoryConfig clamped(BotMemoryConfig m) {
  m.memoryCharLimit = std::clamp<std::uint32_t>(m.memoryCharLimit, 200, 20'000);
  m.reviewEveryNTurns = std::clamp<std::uint32_t>(m.reviewEveryNTurns, 1, 100);
  return m;
}

}  // namespace

// An id must be exactly one path component. "." and ".." would name the bots directory or its
// parent, a slash would reach into another folder, and a NUL would cut the path short in system
// calls.
bool is_valid_bot_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

stdfs::path bots_dir() { return paths::app_home() / "bots"; }

// There are three answers: an error, none when the folder holds no usable bot.json, or the bot. A
// missing SOUL.md or AGENTS.md does not count against the bot; its text is just empty.
Result<std::optional<Bot>> read_bot_dir(const stdfs::path& dir) {
  auto meta = read_meta(dir);
  if (!meta) return fail(std::move(meta).error());
  if (!*meta) return std::nullopt;
  return bot_of(std::move(**meta), read_text_file(dir / "SOUL.md"), read_text_file(dir / "AGENTS.md"));
}

// Creates the folder or writes over the files already there, and answers the bot as saved, with
// empty optional texts removed. The values themselves are not checked here apart from the id; that
// is the work of the callers.
Result<Bot> write_bot_dir(const stdfs::path& root, Bot bot) {
  if (!is_valid_bot_id(bot.id))
    return fail(fmt::format("Failed to create {}: invalid bot id", (root / bot.id).string()));
  clear_empty(bot.title);
  clear_empty(bot.description);
  clear_empty(bot.builtinId);
  const stdfs::path dir = root / bot.id;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", dir.string(), error_text(ec)));
  const std::string meta = bot_json_text(meta_of(bot));
  // The entries are views into `meta` and `bot`, so both must stay unchanged until the loop ends.
  // Files are written in this order, and a failure stops there with the earlier ones already in
  // place.
  const std::pair<const char*, std::string_view> files[] = {
      {"bot.json", meta}, {"SOUL.md", bot.soul}, {"AGENTS.md", bot.instructions}};
  for (const auto& [name, bytes] : files)
    if (auto r = fs::write_file_atomic(dir / name, bytes); !r)
      return fail(fmt::format("Failed to write {}: {}", name, r.error()));
  return bot;
}

Result<std::vector<Bot>> load_all_bots(const stdfs::path& root) {
  auto bots = scan<Bot>(root, [](const stdfs::path& dir) { return read_bot_dir(dir); });
  if (!bots) return bots;
  std::stable_sort(bots->begin(), bots->end(), list_order<Bot>);
  return bots;
}

// Appends the bots to `out` as a JSON array in the order load_all_bots gives. Sorting needs only
// bot.json, so the texts are left on disk until their bot's turn comes.
Result<void> write_all_bots(const stdfs::path& root, std::string& out) {
  struct Found {
    BotMeta meta;
    stdfs::path dir;
  };
  auto found = scan<Found>(root, [](const stdfs::path& dir) -> Result<std::optional<Found>> {
    auto meta = read_meta(dir);
    if (!meta) return fail(std::move(meta).error());
    if (!*meta) return std::nullopt;
    return std::optional<Found>(Found{std::move(**meta), dir});
  });
  if (!found) return fail(std::move(found).error());
  std::stable_sort(found->begin(), found->end(),
                   [](const Found& a, const Found& b) { return list_order(a.meta, b.meta); });
  // The texts of one bot at a time, in buffers this thread keeps: a thousand long souls held at
  // once would be megabytes of fresh memory on every call.
  thread_local std::string soul, instructions;
  // Nothing is appended before the scan has succeeded, so a failure leaves `out` as it was.
  out.push_back('[');
  bool first = true;
  for (Found& f : *found) {
    if (!first) out.push_back(',');
    first = false;
    read_text_file_into(f.dir / "SOUL.md", soul);
    read_text_file_into(f.dir / "AGENTS.md", instructions);
    // The buffers travel into the Bot and are taken back after writing, which keeps their memory
    // for the next bot without copying a text.
    Bot bot = bot_of(std::move(f.meta), std::move(soul), std::move(instructions));
    json::write_to(out, bot);
    soul = std::move(bot.soul);
    instructions = std::move(bot.instructions);
  }
  out.push_back(']');
  // One very long text is not kept for ever.
  for (std::string* kept : {&soul, &instructions})
    if (kept->capacity() > kMaxTextBytes + 1) std::string().swap(*kept);
  return {};
}

Result<std::vector<Bot>> list_bots() { return load_all_bots(bots_dir()); }

Result<std::string> validate_name(std::string_view name) {
  std::string_view t = text::trim(name);
  if (t.empty()) return fail("Bot name is required");
  if (text::count_code_points(t) > kMaxName) return fail("Bot name must be 1-64 characters");
  return std::string(t);
}

// " @My_Bot " becomes "my_bot", while "@ bot" is refused for its inner space. Lower case comes
// before the character check, so capitals are accepted; a lone "@" leaves nothing and counts as
// missing.
Result<std::string> validate_slug(std::string_view slug) {
  std::string_view t = text::trim(slug);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::string s = text::to_lower(t);
  if (s.empty()) return fail("Bot slug is required");
  if (text::count_code_points(s) > kMaxSlug) return fail("Bot slug must be at most 48 characters");
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return fail("Bot slug may only contain a-z, 0-9, '-' and '_'");
  return s;
}

// A missing text is an empty one. Unlike names and titles it is kept exactly as given, with its
// leading and trailing blanks.
Result<std::string> validate_text(const std::optional<std::string>& t) {
  if (!t) return std::string();
  if (text::count_code_points(*t) > kMaxText) return fail("Bot text must be less than 100,000 characters");
  return *t;
}

// Blank input becomes none, which is how a patch removes a title: "" clears it, whereas an absent
// key never reaches this check. The length is counted after trimming.
Result<std::optional<std::string>> validate_optional_text(const std::optional<std::string>& t,
                                                          std::size_t max_chars, std::string_view field) {
  if (!t) return std::nullopt;
  std::string_view v = text::trim(*t);
  if (v.empty()) return std::nullopt;
  if (text::count_code_points(v) > max_chars)
    return fail(fmt::format("Bot {} must be at most {} characters", field, max_chars));
  return std::optional<std::string>(std::string(v));
}

// Each run of other characters becomes one '-', and none is put at the start: "My  Cool Bot!"
// gives "my-cool-bot-", and the last '-' is then removed. A name without ASCII letters or digits
// leaves nothing and gets "bot-" with the first six characters of the id.
std::string slug_from_name(std::string_view name, std::string_view fallback_id) {
  std::string out;
  bool after_separator = false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = text::next_code_point(name, i);
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out.push_back(static_cast<char>(cp));
      after_separator = false;
    } else if (cp >= 'A' && cp <= 'Z') {
      out.push_back(static_cast<char>(cp - 'A' + 'a'));
      after_separator = false;
    } else if (!out.empty() && !after_separator) {
      out.push_back('-');
      after_separator = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Only ASCII is left by now, so a cut at 48 bytes cannot split a character.
  if (!out.empty()) return out.substr(0, kMaxSlug);
  return "bot-" + std::string(text::first_code_points(fallback_id, 6));
}

// `exclude_id` leaves out the bot being changed; without it a bot saved with its own slug would
// find that slug taken and be given a numbered one.
Result<std::set<std::string>> taken_slugs(const stdfs::path& root,
                                          std::optional<std::string_view> exclude_id) {
  // Only bot.json: the slug check of every create must not read every soul.
  auto metas = scan<BotMeta>(root, [](const stdfs::path& dir) { return read_meta(dir); });
  if (!metas) return fail(std::move(metas).error());
  std::set<std::string> taken;
  for (BotMeta& m : *metas)
    if (!exclude_id || m.id != *exclude_id) taken.insert(std::move(m.slug));
  return taken;
}

// The plain slug counts as the first, so numbering starts at 2: with "helper" and "helper-2" taken
// the answer is "helper-3". After 9999 it gives up with an error.
Result<std::string> free_slug(const std::set<std::string>& taken, std::string_view wanted) {
  if (!taken.contains(std::string(wanted))) return std::string(wanted);
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = fmt::format("{}-{}", wanted, n);
    if (!taken.contains(candidate)) return candidate;
  }
  return fail("Could not find a free bot slug");
}

// Nothing is reserved here: a slug counts as taken once its bot.json is on disk, so one bot must
// be written before a slug is allocated for the next.
Result<std::string> allocate_slug(const stdfs::path& root, std::string_view wanted,
                                  std::optional<std::string_view> exclude_id) {
  auto taken = taken_slugs(root, exclude_id);
  if (!taken) return fail(std::move(taken).error());
  return free_slug(*taken, wanted);
}

// The first of equal entries stays in its place: "b", " a", "", "a" becomes "b", "a".
std::vector<std::string> normalize_list(std::vector<std::string> list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string_view t = text::trim(entry);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.emplace_back(t);
  }
  return out;
}

// Every check comes before write_bot_dir, so refused input leaves nothing on disk. Capabilities,
// runtime and memory are not part of the input and start with their defaults.
Result<Bot> create_bot(BotCreate input) {
  const stdfs::path root = bots_dir();
  Bot bot;
  // Needed before the slug, which falls back on the id when the name yields nothing.
  bot.id = ids::uuid_v4();
  std::string slug;
  if (input.slug && !text::trim(*input.slug).empty()) {
    slug = QTRY(validate_slug(*input.slug));
  } else {
    slug = slug_from_name(input.name, bot.id);
  }
  bot.slug = QTRY(allocate_slug(root, slug));
  bot.name = QTRY(validate_name(input.name));
  const std::uint64_t at = now();
  bot.title = QTRY(validate_optional_text(input.title, 48, "title"));
  bot.description = QTRY(validate_optional_text(input.description, 200, "description"));
  bot.avatar = QTRY(normalize_avatar(input.avatar.value_or(BotAvatar{})));
  bot.soul = QTRY(validate_text(input.soul));
  bot.instructions = QTRY(validate_text(input.instructions));
  // A missing or unknown source becomes "custom" without an error.
  bot.source = input.source == "builtin" ? "builtin" : "custom";
  bot.builtinId = std::move(input.builtinId);
  bot.createdAt = bot.updatedAt = at;
  return write_bot_dir(root, std::move(bot));
}

// The patch is applied to a copy in memory and saved once at the end, so one refused value means
// that none of the changes is kept. An unknown bot is answered with none.
Result<std::optional<Bot>> update_bot(std::string id, BotPatch patch) {
  auto read = read_by_id(id);
  if (!read) return fail(std::move(read).error());
  if (!*read) return std::nullopt;
  Bot bot = std::move(**read);
  const stdfs::path root = bots_dir();
  if (patch.name) bot.name = QTRY(validate_name(*patch.name));
  if (patch.slug) {
    std::string slug = QTRY(validate_slug(*patch.slug));
    bot.slug = QTRY(allocate_slug(root, slug, bot.id));
  }
  if (patch.title) bot.title = QTRY(validate_optional_text(patch.title, 48, "title"));
  if (patch.description)
    bot.description = QTRY(validate_optional_text(patch.description, 200, "description"));
  if (patch.avatar) bot.avatar = QTRY(normalize_avatar(std::move(*patch.avatar)));
  if (patch.soul) bot.soul = QTRY(validate_text(patch.soul));
  if (patch.instructions) bot.instructions = QTRY(validate_text(patch.instructions));
  // The lists given replace the old ones whole: a patch that names only skills empties the tools
  // and MCP servers.
  if (patch.capabilities) {
    bot.capabilities.skills = normalize_list(std::move(patch.capabilities->skills));
    bot.capabilities.tools = normalize_list(std::move(patch.capabilities->tools));
    bot.capabilities.mcpServers = normalize_list(std::move(patch.capabilities->mcpServers));
  }
  if (patch.runtime) bot.runtime = QTRY(checked_runtime(std::move(*patch.runtime)));
  if (patch.memory) bot.memory = clamped(*patch.memory);
  if (patch.pinned) bot.pinned = *patch.pinned;
  if (patch.hidden) bot.hidden = *patch.hidden;
  // Set even when the patch holds nothing, so any successful update moves the bot to the front of
  // its pinned or unpinned group.
  bot.updatedAt = now();
  auto written = write_bot_dir(root, std::move(bot));
  if (!written) return fail(std::move(written).error());
  return std::optional<Bot>(std::move(*written));
}

// Texts, avatar, capabilities, runtime and memory settings are carried over; identity, origin,
// flags and times start afresh.
Result<std::optional<Bot>> duplicate_bot(std::string id) {
  auto read = read_by_id(id);
  if (!read) return fail(std::move(read).error());
  if (!*read) return std::nullopt;
  Bot copy = std::move(**read);
  const stdfs::path root = bots_dir();
  copy.id = ids::uuid_v4();
  // The suffix is three characters long, so a name of 62 makes 65 and loses the last one to stay
  // within the limit.
  copy.name = std::string(text::first_code_points(copy.name + " 副本", kMaxName));
  // The suffix adds no ASCII letters, so a copy of "Helper" asks for "helper" again and gets
  // "helper-2" if that is taken.
  copy.slug = QTRY(allocate_slug(root, slug_from_name(copy.name, copy.id)));
  copy.source = "custom";
  copy.builtinId.reset();
  copy.pinned = copy.hidden = false;
  copy.schemaVersion = 1;
  copy.createdAt = copy.updatedAt = now();
  auto written = write_bot_dir(root, std::move(copy));
  if (!written) return fail(std::move(written).error());
  return std::optional<Bot>(std::move(*written));
}

// False means there was no such bot folder. An error comes only when both the trash and the
// permanent removal fail.
Result<bool> trash_bot(std::string id) {
  auto dir = bot_folder(id);
  if (!dir) return false;
  std::error_code ec;
  if (!stdfs::is_directory(*dir, ec)) return false;
  if (auto r = platform::trash(*dir); !r) {
    log::line("bots", fmt::format("trash {} failed ({}); removing permanently", dir->string(), r.error()));
    if (auto removed = fs::remove_tree(*dir); !removed)
      return fail(fmt::format("Failed to delete {}: {}", dir->string(), removed.error().text));
  }
  return true;
}

// Review needs memory itself to be on as well. A bot that is unknown or cannot be read counts as
// not enabled.
bool bot_review_enabled(std::string_view bot_id) {
  auto bot = read_by_id(bot_id);
  return bot && *bot && (*bot)->memory.enabled && (*bot)->memory.reviewEnabled;
}

bool bot_requires_write_approval(std::string_view bot_id) {
  auto dir = bot_folder(bot_id);
  if (!dir) return false;
  std::error_code ec;
  if (!stdfs::is_directory(*dir, ec)) return false;
  auto bot = read_bot_dir(*dir);
  // The folder exists but its setting cannot be known, so approval is required. An id without a
  // folder was answered with false above, which is why the folder is tested separately from the
  // read.
  if (!bot || !*bot) return true;
  return (*bot)->memory.writeApproval;
}

}  // namespace quilm::bots

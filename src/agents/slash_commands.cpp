/*
 * Builds the completion list of slash commands and skills by walking folders and reading the front
 * matter of the Markdown files in them. Once the workspace is resolved, collect_in walks the
 * command folders and the skill folders side by side, gets one list per folder, and merges each
 * group so that earlier folders win over later ones. Commands come first in the answer and skills
 * after them, each part sorted by name. Folders and files that cannot be read are skipped without
 * a report. Nothing is kept between calls.
 */
#include "agents/slash_commands.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <set>
#include <unordered_set>

#include "core/fs.h"
#include "core/record.h"
#include "core/text.h"
#include "engine/resolve.h"
#include "settings/workspace_guard.h"

namespace quilm::slash_commands {

QUILM_JSON_DEFINE(SlashCommandEntry) = {
    {"name", &R::name},
    {"description", &R::description},
    {"argumentHint", &R::argumentHint},
    {"source", &R::source},
    {"kind", &R::kind},
};

namespace {

namespace stdfs = std::filesystem;

// What `p` is, links followed; not_found or none when it cannot be told.
stdfs::file_type type_of(const stdfs::path& p) {
  // The error_code overload keeps a missing path or a refused permission from throwing; the
  // failure shows in the returned type instead.
  std::error_code ec;
  return stdfs::status(p, ec).type();
}

enum class ChildKind : uint8_t { folder, file, other };

// Calls f(path, kind) for every entry of a folder (nothing when it cannot be read). Links count as
// what they point at, as everywhere else in these folders; the entry type the folder listing gives
// saves a stat per plain entry.
template <class F>
void each_child(const stdfs::path& folder, F&& f) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    stdfs::path p = folder / name;
    ChildKind kind = ChildKind::other;
    if (e->d_type == DT_DIR) {
      kind = ChildKind::folder;
    } else if (e->d_type == DT_REG) {
      kind = ChildKind::file;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Some file systems do not fill in the entry type, so unknown entries are looked up like
      // links. A dangling link makes stat fail and stays "other", which the callers skip.
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0)
        kind = S_ISDIR(st.st_mode)   ? ChildKind::folder
               : S_ISREG(st.st_mode) ? ChildKind::file
                                     : ChildKind::other;
    }
    // The listing stays open while f runs, so a recursive walk holds one open directory per level.
    f(p, kind);
  }
  ::closedir(d);
}

// The cleaned name of a command or skill: trimmed, without leading slashes; none when empty.
std::optional<std::string> clean_name(std::string_view name) {
  // "//review" becomes "review", and "/" alone gives none.
  std::string_view t = text::trim(name);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const stdfs::path& p) {
  auto text = fs::read_file(p);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void sort_by_name(std::vector<SlashCommandEntry>& v) {
  // Names compare byte by byte, so "Zip" comes before "add". Equal names keep the order in which
  // they were found, and dedupe_and_sort later keeps the first of them.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

// The folders of the list that exist, in list order, each once by canonical path: a workspace that
// is the home folder, or a link from one agent's folder to another's, lists its entries once.
std::vector<SourcedDir> existing_once(const std::vector<SourcedDir>& dirs) {
  std::set<stdfs::path> keys;
  std::vector<SourcedDir> out;
  for (const auto& d : dirs) {
    if (type_of(d.first) != stdfs::file_type::directory) continue;
    std::error_code ec;
    // The canonical path serves just as the key; the folder is returned as it was listed, with the
    // source label of its first appearance. When it cannot be computed, the listed path is the
    // key.
    stdfs::path key = stdfs::canonical(d.first, ec);
    if (ec) key = d.first;
    if (keys.insert(std::move(key)).second) out.push_back(d);
  }
  return out;
}

using FolderId = std::pair<dev_t, ino_t>;
// Inode numbers repeat across file systems, so a folder is identified by device and inode
// together. A hash collision costs time only, since the set still compares both numbers.
struct FolderIdHash {
  std::size_t operator()(const FolderId& id) const {
    return std::hash<dev_t>()(id.first) * 31 + std::hash<ino_t>()(id.second);
  }
};

// Recursion changes `folder` while `root` stays fixed, because command names are built from the
// path below `root`. `walked` is shared by the whole walk, so a folder reachable by two routes is
// listed under the first one taken.
void walk_commands(const stdfs::path& folder, const stdfs::path& root, std::string_view source,
                   std::unordered_set<FolderId, FolderIdHash>& walked, std::vector<SlashCommandEntry>& out) {
  // A link back to a folder already on the way would otherwise be walked for ever.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !walked.insert({st.st_dev, st.st_ino}).second) return;
  each_child(folder, [&](const stdfs::path& p, ChildKind kind) {
    if (kind == ChildKind::folder) {
      walk_commands(p, root, source, walked, out);
      return;
    }
    if (kind != ChildKind::file) return;
    const std::string ext = p.extension().string();
    // The extension includes its dot, so a size below 2 means there is none or just a dot. "MD"
    // counts as well as "md".
    if (ext.size() < 2 || text::ascii_lower(std::string_view(ext).substr(1)) != "md") return;
    if (text::ascii_lower(p.stem().string()) == "readme") return;
    auto body = read_utf8(p);
    if (!body) return;
    SlashCommandFrontMatter fm = parse_front_matter(*body);
    std::string name;
    if (fm.name) {
      name = *fm.name;
    } else {
      if (!fs::is_within(root, p)) return;
      // Without a name in the front matter, the path gives one: "git/sync.md" below the root
      // becomes "git:sync", and "sync.md" directly in it becomes "sync".
      const stdfs::path rel = p.lexically_relative(root);
      const std::string stem = p.stem().string();
      if (stem.empty() || !text::is_valid_utf8(stem)) return;
      std::vector<std::string> parts;
      // A folder name that is not UTF-8 is left out of the command's name, whereas a file stem
      // that is not UTF-8 has already dropped the command above.
      for (const auto& c : rel.parent_path())
        if (text::is_valid_utf8(c.string()) && !c.empty()) parts.push_back(c.string());
      parts.push_back(stem);
      for (std::size_t k = 0; k < parts.size(); ++k) name += (k ? ":" : "") + parts[k];
    }
    auto cleaned = clean_name(name);
    if (!cleaned) return;
    out.push_back({*cleaned, fm.description, fm.argument_hint, std::string(source), "command"});
  });
}

}  // namespace

// Removes one matching pair of quotes and the blanks on both sides of it; mismatched quotes stay,
// and escapes are not interpreted. A value that ends up empty, such as "" in quotes, gives none,
// so callers treat it as not set.
std::optional<std::string> unquote_value(std::string_view t) {
  t = text::trim(t);
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    t = t.substr(1, t.size() - 2);
    t = text::trim(t);
  }
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void apply_front_matter_line(std::string_view line, std::optional<std::string>& description,
                             std::optional<std::string>& argument_hint) {
  // Splitting at the first colon leaves later ones in the value: "description: Usage: run" gives
  // "Usage: run". A later line replaces an earlier value, but an empty one leaves it as it was.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string key = text::ascii_lower(text::trim(line.substr(0, colon)));
  auto value = unquote_value(line.substr(colon + 1));
  if (!value) return;
  if (key == "description")
    description = std::move(*value);
  else if (key == "argument-hint" || key == "argument_hint" || key == "argumenthint")
    argument_hint = std::move(*value);
}

// Reads a small subset of YAML line by line instead of parsing it in full. The first line must be
// "---", and fields count only once a closing "---" is reached. The lines are views into `text`,
// while the returned fields are copies that may outlive it.
SlashCommandFrontMatter parse_front_matter(std::string_view text) {
  std::vector<std::string_view> raw;
  // Text without any newline still yields one line, and text ending in a newline yields an empty
  // last one. Dropping the trailing "\r" makes CRLF files read alike.
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    raw.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (raw.empty() || text::trim(raw[0]) != "---") return {};
  SlashCommandFrontMatter fm;
  std::size_t k = 1;
  while (k < raw.size()) {
    // Trimming here means that indentation carries no meaning outside a description block: an
    // indented "name:" line counts like one at the margin.
    std::string_view clean = text::trim(raw[k]);
    if (clean == "---") return fm;
    ++k;
    if (clean.empty() || clean.starts_with('#')) continue;
    auto colon = clean.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = text::ascii_lower(text::trim(clean.substr(0, colon)));
    const std::string_view value = text::trim(clean.substr(colon + 1));
    if (key == "name") {
      if (auto v = unquote_value(value)) fm.name = std::move(*v);
      continue;
    }
    static constexpr std::string_view kBlocks[] = {">", "|", ">+", ">-", "|+", "|-"};
    // A block marker puts the description on the indented lines that follow. ">-" with "  Review"
    // and "  the diff" gives "Review the diff"; "|" would put a newline between them. The "+" and
    // "-" endings change nothing, since no trailing newline is ever added.
    if (key == "description" && std::ranges::find(kBlocks, value) != std::end(kBlocks)) {
      std::vector<std::string_view> lines;
      while (k < raw.size()) {
        std::string_view c = text::trim(raw[k]);
        if (c == "---") break;
        // Blank lines are dropped, so paragraphs of a block are joined like neighbouring lines.
        if (c.empty()) {
          ++k;
          continue;
        }
        if (raw[k].starts_with(' ') || raw[k].starts_with('\t')) {
          lines.push_back(c);
          ++k;
          continue;
        }
        // An unindented line ends the block without advancing k, so the outer loop reads it as the
        // next key. The same holds for the closing "---" above.
        break;
      }
      if (!lines.empty()) {
        const std::string_view sep = value.starts_with('|') ? "\n" : " ";
        std::string joined;
        for (std::size_t n = 0; n < lines.size(); ++n) {
          if (n) joined += sep;
          joined += lines[n];
        }
        fm.description = std::move(joined);
      }
      continue;
    }
    apply_front_matter_line(clean, fm.description, fm.argument_hint);
  }
  return {};  // no closing line: the front matter counts for nothing
}

std::vector<SlashCommandEntry> walk_command_dir(const stdfs::path& folder, const stdfs::path& root,
                                                std::string_view source) {
  std::vector<SlashCommandEntry> out;
  // The set is new for each call, so a folder reachable from two command roots is listed under
  // both, and dedupe_and_sort settles the repeated names.
  std::unordered_set<FolderId, FolderIdHash> walked;
  walk_commands(folder, root, source, walked, out);
  sort_by_name(out);
  return out;
}

void walk_skill_dir(const stdfs::path& folder, std::string_view source, int depth,
                    std::vector<SlashCommandEntry>& out) {
  // Callers start at depth 0, so a skill folder is found down to four levels below the start, as
  // in a/b/c/d. No visited folders are remembered here; this limit is what ends a loop of links.
  if (depth > 3) return;
  each_child(folder, [&](const stdfs::path& p, ChildKind kind) {
    if (kind != ChildKind::folder) return;
    const std::string name = p.filename().string();
    if (!text::is_valid_utf8(name)) return;
    // Hidden folders are passed over except ".system"; skipping "node_modules" and "target" also
    // spares the walk their contents.
    if ((name.starts_with('.') && name != ".system") || name == "node_modules" || name == "target") return;
    stdfs::path skill = p / "SKILL.md";
    // On a case-sensitive file system the two spellings are different files; the upper-case one
    // wins when both exist.
    if (type_of(skill) != stdfs::file_type::regular) skill = p / "skill.md";
    if (type_of(skill) != stdfs::file_type::regular) {
      // A folder without a skill file is treated as a group and searched further. One that has a
      // skill file is not entered, even when that file cannot be read.
      walk_skill_dir(p, source, depth + 1, out);
      return;
    }
    auto body = read_utf8(skill);
    if (!body) return;
    SlashCommandFrontMatter fm = parse_front_matter(*body);
    // The folder's name stands in when the front matter gives none. Skills carry no argument hint,
    // even if their front matter has one.
    auto cleaned = clean_name(fm.name.value_or(name));
    if (!cleaned) return;
    out.push_back({*cleaned, fm.description, std::nullopt, std::string(source), "skill"});
  });
}

std::vector<SourcedDir> plugin_command_dirs(const stdfs::path& base) {
  std::vector<SourcedDir> found;
  std::vector<std::pair<stdfs::path, int>> work{{base / "plugins" / "cache", 0}};
  while (!work.empty()) {
    // The item is moved out before the pop because the callback appends to `work`, which may
    // reallocate it.
    auto [folder, depth] = std::move(work.back());
    work.pop_back();
    if (depth > 8) continue;
    each_child(folder, [&, depth = depth](const stdfs::path& p, ChildKind kind) {
      if (kind != ChildKind::folder) return;
      // A "skills" folder is recorded but not searched for further ones inside it.
      if (p.filename() == "skills")
        found.emplace_back(p, "plugin");
      else
        work.emplace_back(p, depth + 1);
    });
  }
  // Listing order and the stack give no dependable order, and collect_in lets the first of two
  // equal skill names win; sorting by path makes that choice repeatable.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

// The order of the lists is their priority. With "Review" in the first and "review" in the second,
// just "Review" remains, in its own spelling. Case is folded for ASCII letters only.
std::vector<SlashCommandEntry> dedupe_and_sort(const std::vector<std::vector<SlashCommandEntry>>& lists) {
  std::vector<SlashCommandEntry> out;
  std::set<std::string> seen;
  for (const auto& list : lists)
    for (const auto& e : list)
      if (seen.insert(text::ascii_lower(e.name)).second) out.push_back(e);
  sort_by_name(out);
  return out;
}

std::vector<SlashCommandEntry> collect_in(const stdfs::path& ws) {
  const stdfs::path claude = engine::home_from_env("CLAUDE_CONFIG_DIR", ".claude");
  const stdfs::path agents = engine::home_from_env(std::nullopt, ".agents");
  const stdfs::path codex = engine::resolve_codex_home();
  // Workspace folders stand before global ones so that a project's command hides a global one of
  // the same name. Reordering the rows changes which one wins.
  const std::vector<SourcedDir> command_dirs = {
      {ws / ".claude" / "commands", "workspace"},
      {ws / ".agents" / "commands", "workspace"},
      {ws / ".codex" / "commands", "workspace"},
      {ws / ".agent" / "commands", "workspace"},
      {ws / ".commands", "workspace"},
      {ws / "commands", "workspace"},
      {claude / "commands", "global"},
      {agents / "commands", "global"},
      {codex / "commands", "global"},
  };
  // The command folders are walked beside the skill folders: both walks are mostly system calls
  // (a listing per folder, an open and a read per file), and a large plugin cache costs as much
  // as the commands. Each list is built on its own, so the answer does not depend on timing.
  auto command_walk = [&command_dirs] {
    // command_dirs is captured by reference and must outlive this walk. It does so even if the
    // skill walk throws: the future is declared later, so it is destroyed first, and its
    // destructor waits for a started thread.
    std::vector<std::vector<SlashCommandEntry>> commands;
    for (const auto& [dir, source] : existing_once(command_dirs))
      commands.push_back(walk_command_dir(dir, dir, source));
    return dedupe_and_sort(commands);
  };
  // Where no thread can be started, the walk runs on this one when its answer is asked for.
  std::future<std::vector<SlashCommandEntry>> command_list =
      std::async(std::launch::async | std::launch::deferred, std::move(command_walk));

  std::vector<SourcedDir> skill_dirs = {
      {ws / ".claude" / "skills", "workspace"},
      {ws / ".agents" / "skills", "workspace"},
      {ws / ".codex" / "skills", "workspace"},
      {ws / ".skills", "workspace"},
      {ws / "skills", "workspace"},
      {ws / ".agent" / "skills", "workspace"},
      {ws / ".cursor" / "skills", "workspace"},
      {ws / ".github" / "skills", "workspace"},
      {claude / "skills", "global"},
      {codex / "skills", "global"},
      {agents / "skills", "global"},
  };
  // Plugin folders go last, so a workspace or global skill wins over a plugin's skill of the same
  // name.
  for (auto& d : plugin_command_dirs(codex)) skill_dirs.push_back(std::move(d));
  std::vector<std::vector<SlashCommandEntry>> skills;
  for (const auto& [dir, source] : existing_once(skill_dirs)) {
    std::vector<SlashCommandEntry> list;
    walk_skill_dir(dir, source, 0, list);
    sort_by_name(list);
    skills.push_back(std::move(list));
  }
  auto s = dedupe_and_sort(skills);
  // Waits for the command walk, or runs it here if it was deferred, and rethrows what it threw.
  // Commands and skills are deduplicated apart, so a command and a skill may share a name in the
  // answer.
  std::vector<SlashCommandEntry> out = command_list.get();
  out.insert(out.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
  return out;
}

Result<std::vector<SlashCommandEntry>> collect_slash_commands(db::Db& db, std::string_view workspace) {
  // QTRY hands a failure to resolve the workspace straight back to the caller, before any folder
  // is walked.
  stdfs::path ws = QTRY(files::resolve_workspace_path(workspace, db));
  return collect_in(ws);
}

Result<std::vector<SlashCommandEntry>> list_slash_commands(db::Db& db, std::string path) {
  return collect_slash_commands(db, path);
}

}  // namespace quilm::slash_commands

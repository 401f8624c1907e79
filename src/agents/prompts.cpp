/*
 * Lists, creates, edits, moves and deletes markdown prompts in two folders, and copies older
 * prompts in once. Each command first gets the folders from prompt_dirs, workspace before global.
 * A path given by the caller must exist and pass ensure_prompt_path_allowed before the file is
 * read, changed or removed. File text is split by parse_prompt_file on the way in and put together
 * by render_prompt_file on the way out. The import keeps a marker in the database, written only
 * after its copying is done.
 */
#include "agents/prompts.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "settings/db.h"
#include "settings/legacy_import.h"
#include "settings/paths.h"
#include "settings/workspace_guard.h"

namespace quilm::prompts {

QUILM_JSON_DEFINE(CustomPromptEntry) = {
    {"name", &R::name},
    {"path", &R::path},
    {"description", &R::description},
    {"argumentHint", &R::argumentHint},
    {"content", &R::content},
    {"scope", &R::scope},
};

QUILM_JSON_DEFINE(PromptsDirs) = {
    {"workspace", &R::workspace},
    {"global", &R::global},
};

QUILM_JSON_DEFINE(PromptUpdates) = {
    {"name", &R::name},
    {"description", &R::description},
    {"argumentHint", &R::argumentHint},
    {"content", &R::content},
};

namespace {

namespace stdfs = std::filesystem;

// Stored in the database as the sign that the import is done; with another text here the import
// would run again on databases that already had it.
constexpr std::string_view kImportMarker = "legacy_prompts_import_v1";

std::string system_text(const std::error_code& ec) { return fs::errno_text(ec.value()); }

bool exists_at(const stdfs::path& p) {
  // lstat does not follow links, so a name held by a dangling symbolic link counts as taken.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_md(const stdfs::path& p) {
  // The extension includes its dot, so the size test rules out "" and "." before substr(1). "a.MD"
  // passes; a file named just ".md" has no extension and does not.
  const std::string ext = p.extension().string();
  return ext.size() >= 2 && text::ascii_lower(std::string_view(ext).substr(1)) == "md";
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A front-matter value: trimmed, one pair of matching quotes removed (inside double quotes a
// backslash before a double quote is dropped), trimmed again.
std::string front_matter_value(std::string_view v) {
  v = text::trim(v);
  // The size test keeps a lone quote character from being taken as both ends of a pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    std::string_view inner = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t k = 0; k < inner.size(); ++k) {
      // Only a backslash directly before a double quote is dropped; any other stays. The inner
      // text say \"hi\" becomes say "hi", while a backslash at the very end is kept.
      if (q == '"' && inner[k] == '\\' && k + 1 < inner.size() && inner[k + 1] == '"') continue;
      out.push_back(inner[k]);
    }
    return std::string(text::trim(out));
  }
  return std::string(v);
}

std::string clean_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(text::trim(line));
}

// The scope of the folder whose scope text is `scope`.
const ScopedDir* folder_of_scope(const std::vector<ScopedDir>& dirs, std::string_view scope) {
  // The pointer refers into the caller's vector and is valid only as long as that is; an unknown
  // scope gives null, which callers report as "Invalid scope."
  for (const auto& d : dirs)
    if (d.second == scope) return &d;
  return nullptr;
}

Result<void> create_dirs(const stdfs::path& p) {
  std::error_code ec;
  quilm::fs::create_dirs(p, ec);
  if (ec) return fail(system_text(ec));
  return {};
}

// The file's mode, for a copy that must keep it.
mode_t mode_of(const stdfs::path& p) {
  // stat follows links, so for a linked prompt this is the mode of the file whose bytes are read.
  // 0644 is the fallback when the mode cannot be had.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
}

}  // namespace

stdfs::path workspace_prompts_dir(const stdfs::path& workspace) { return workspace / ".quilm" / "prompts"; }
stdfs::path global_prompts_dir() { return paths::app_home() / "prompts"; }

// The order is relied on: prompts_dirs returns entry 0 as the workspace folder and entry 1 as the
// global one, and prompts_list shows them in this order.
Result<std::vector<ScopedDir>> prompt_dirs(db::Db& db, std::string_view workspace) {
  stdfs::path ws = QTRY(files::resolve_workspace_path(workspace, db));
  return std::vector<ScopedDir>{{workspace_prompts_dir(ws), "workspace"}, {global_prompts_dir(), "global"}};
}

// Splits a prompt into front matter and body. Keys match without regard to case, unknown keys and
// empty values are passed over, and the last of repeated keys wins. A block that is never closed
// is no front matter: the whole text is then the body.
ParsedPrompt parse_prompt_file(std::string_view text) {
  ParsedPrompt out;
  if (text.empty()) return out;
  // Lines with their endings, so the body can start byte-exact after the closing line.
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // begin, end (after the line feed)
  // "a\nb" gives the ranges (0, 2) and (2, 3); a last line without a line feed ends at the text's
  // end.
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(start, end);
    start = end;
  }
  auto line = [&](std::size_t k) { return text.substr(lines[k].first, lines[k].second - lines[k].first); };
  if (clean_line(line(0)) != "---") {
    out.body = std::string(text);
    return out;
  }
  // Values are gathered apart from out, so an unclosed block leaves no description or hint behind
  // in the result.
  ParsedPrompt fm;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::string clean = clean_line(line(k));
    if (clean == "---") {
      fm.body = std::string(text.substr(lines[k].second));
      return fm;
    }
    if (clean.empty() || clean.starts_with('#')) continue;
    // The first colon splits the line, so "description: a: b" keeps "a: b" as its value.
    auto colon = clean.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = text::ascii_lower(text::trim(std::string_view(clean).substr(0, colon)));
    std::string value = front_matter_value(std::string_view(clean).substr(colon + 1));
    if (value.empty()) continue;
    if (key == "description")
      fm.description = std::move(value);
    else if (key == "argument-hint" || key == "argument_hint" || key == "argumenthint")
      fm.argument_hint = std::move(value);
  }
  out.body = std::string(text);  // never closed: no front matter
  return out;
}

std::string render_prompt_file(const std::optional<std::string>& description,
                               const std::optional<std::string>& argument_hint, std::string_view content) {
  auto d = trimmed_or_none(description);
  auto h = trimmed_or_none(argument_hint);
  // Without a description or hint the content is written as it is, with no empty block in front.
  if (!d && !h) return std::string(content);
  auto quoted = [](const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
      // Only double quotes are escaped, not backslashes. This mirrors front_matter_value, which
      // drops a backslash only before a double quote; the two must change together.
      if (c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string out = "---\n";
  if (d) out += "description: " + quoted(*d) + "\n";
  if (h) out += "argument-hint: " + quoted(*h) + "\n";
  out += "---\n";
  out += content;
  return out;
}

// Returns the name trimmed, so " fix " becomes "fix", while "fix it" is refused. Callers must use
// the returned text, since it becomes the file's stem.
Result<std::string> validate_prompt_name(std::string_view name) {
  std::string_view t = text::trim(name);
  if (t.empty()) return fail("Prompt name is required.");
  std::string s(t);
  for (std::size_t k = 0; k < s.size();) {
    // Any Unicode white space inside the name.
    char32_t cp = 0;
    // A byte that starts no complete sequence is passed as code point 0, one byte at a time, so
    // the loop always advances.
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && k + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[k + 1] & 0x3F), len = 2;
    } else if ((c >> 4) == 14 && k + 2 < s.size()) {
      // The ideographic space E3 80 80 gives 3 << 12, which is 0x3000.
      cp = ((c & 0x0F) << 12) | ((s[k + 1] & 0x3F) << 6) | (s[k + 2] & 0x3F), len = 3;
    } else if ((c >> 3) == 30 && k + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[k + 1] & 0x3F) << 12) | ((s[k + 2] & 0x3F) << 6) | (s[k + 3] & 0x3F),
      len = 4;
    }
    if (text::is_white_space(cp)) return fail("Prompt name cannot include whitespace.");
    k += len;
  }
  if (s.find_first_of("/\\") != std::string::npos) return fail("Prompt name cannot include path separators.");
  return s;
}

// Compares canonical forms of both the prompt and the folders rather than the path as given. A
// folder that cannot be resolved is skipped and so allows nothing.
Result<void> ensure_prompt_path_allowed(const stdfs::path& prompt, const std::vector<ScopedDir>& dirs) {
  auto canonical = files::canonicalize(prompt);
  if (!canonical) return fail("Invalid prompt path.");
  for (const auto& [dir, scope] : dirs) {
    auto root = files::canonicalize(dir);
    if (!root) continue;
    if (fs::is_within(*root, *canonical)) return {};
  }
  return fail("Prompt path is not within allowed directories.");
}

// Gives none for a file that cannot be read or whose stem or content is not UTF-8. prompts_list
// leaves such a file out; prompts_move turns it into an error.
std::optional<CustomPromptEntry> read_prompt_entry(const stdfs::path& file, std::string_view scope) {
  const std::string stem = file.stem().string();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  auto body = fs::read_file(file);
  if (!body || !text::is_valid_utf8(*body)) return std::nullopt;
  ParsedPrompt p = parse_prompt_file(*body);
  return CustomPromptEntry{stem,
                           text::from_utf8_lossy(file.string()),
                           p.description,
                           p.argument_hint,
                           std::move(p.body),
                           std::string(scope)};
}

std::optional<std::string> merge_optional_text(const std::optional<std::string>& given,
                                               const std::optional<std::string>& current) {
  // An absent value keeps the current one, while a blank one clears it: given "  ", the result is
  // none, not the old text.
  if (!given) return current;
  return trimmed_or_none(given);
}

Result<PromptsDirs> prompts_dirs(db::Db& db, std::string path) {
  auto dirs = QTRY(prompt_dirs(db, path));
  // A folder that cannot be created fails this call, whereas prompts_list goes on with the other
  // folder.
  for (const auto& d : dirs) QTRY_VOID(create_dirs(d.first));
  return PromptsDirs{text::from_utf8_lossy(dirs[0].first.string()),
                     text::from_utf8_lossy(dirs[1].first.string())};
}

Result<std::vector<CustomPromptEntry>> prompts_list(db::Db& db, std::string path) {
  auto dirs = QTRY(prompt_dirs(db, path));
  std::vector<CustomPromptEntry> out;
  for (const auto& [dir, scope] : dirs) {
    (void)create_dirs(dir);
    std::vector<CustomPromptEntry> here;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened is left out, so the prompts of the other one are still
    // listed.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code fe;
      if (!stdfs::is_regular_file(it->path(), fe) || !is_md(it->path())) continue;
      if (auto e = read_prompt_entry(it->path(), scope)) here.push_back(std::move(*e));
    }
    // Sorted within each folder by bytes, so "Zeta" comes before "alpha". A name present in both
    // folders is listed twice, told apart by scope.
    std::stable_sort(here.begin(), here.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    out.insert(out.end(), std::make_move_iterator(here.begin()), std::make_move_iterator(here.end()));
  }
  return out;
}

Result<CustomPromptEntry> prompts_create(db::Db& db, std::string path, std::string scope, std::string name,
                                         std::optional<std::string> description,
                                         std::optional<std::string> argument_hint, std::string content) {
  // Name and scope are checked before anything is created, so a refused call leaves no folder
  // behind.
  const std::string clean = QTRY(validate_prompt_name(name));
  auto dirs = QTRY(prompt_dirs(db, path));
  const ScopedDir* target_dir = folder_of_scope(dirs, scope);
  if (!target_dir) return fail("Invalid scope.");
  QTRY_VOID(create_dirs(target_dir->first));
  const stdfs::path target = target_dir->first / (clean + ".md");
  if (exists_at(target)) return fail("Prompt already exists.");
  // Written whole beside the target and renamed without replacing: a failed write leaves no
  // half-written prompt, and of two creates of one name only one succeeds.
  fs::WriteOptions once;
  once.no_replace = true;
  if (auto w = fs::write_file_atomic(target, render_prompt_file(description, argument_hint, content), once);
      !w) {
    // A target that exists after the failed write is taken to mean that another create won the
    // name since the check above.
    if (exists_at(target)) return fail("Prompt already exists.");
    return fail(w.error());
  }
  // Built from the arguments without reading the file again; the description and hint are trimmed
  // as render_prompt_file trimmed them.
  return CustomPromptEntry{clean,
                           text::from_utf8_lossy(target.string()),
                           trimmed_or_none(description),
                           trimmed_or_none(argument_hint),
                           std::move(content),
                           scope};
}

Result<CustomPromptEntry> prompts_update(db::Db& db, std::string path, std::string prompt_path,
                                         PromptUpdates updates) {
  auto dirs = QTRY(prompt_dirs(db, path));
  const stdfs::path current(prompt_path);
  if (!exists_at(current)) return fail("Prompt not found.");
  QTRY_VOID(ensure_prompt_path_allowed(current, dirs));
  auto read = fs::read_file(current);
  if (!read) return fail(read.error());
  if (!text::is_valid_utf8(*read)) return fail("stream did not contain valid UTF-8");
  ParsedPrompt parsed = parse_prompt_file(*read);
  const std::string stem = current.stem().string();
  if (!text::is_valid_utf8(stem)) return fail("Invalid prompt path.");
  // A kept name is not validated, so a file such as "my prompt.md" can still have its text edited.
  const std::string new_name = updates.name ? QTRY(validate_prompt_name(*updates.name)) : stem;
  const auto description = merge_optional_text(updates.description, parsed.description);
  const auto argument_hint = merge_optional_text(updates.argumentHint, parsed.argument_hint);
  // Only absent content keeps the old body; an empty string empties it.
  std::string body = updates.content ? std::move(*updates.content) : std::move(parsed.body);
  const stdfs::path folder = current.parent_path();
  if (folder.empty()) return fail("Unable to resolve prompt directory.");
  const stdfs::path target = folder / (new_name + ".md");
  // The target always ends in ".md", so a prompt stored as "a.MD" counts as renamed even when its
  // name is unchanged.
  const bool renamed = target != current;
  if (renamed && exists_at(target)) return fail("Prompt with that name already exists.");
  const std::string text = render_prompt_file(description, argument_hint, body);
  // Replaced through a temporary file: a failed write keeps the prompt as it was.
  fs::WriteOptions opts;
  // An edit in place has to replace the file; a rename must not overwrite another prompt.
  opts.no_replace = renamed;
  if (auto w = fs::write_file_atomic(target, text, opts); !w) {
    if (renamed && exists_at(target)) return fail("Prompt with that name already exists.");
    return fail(w.error());
  }
  if (renamed) {
    std::error_code ec;
    // The old file goes only after the new one is written, so a failed write leaves the prompt
    // under its former name.
    stdfs::remove(current, ec);
    if (ec) return fail(system_text(ec));
  }
  const ScopedDir* scope = nullptr;
  for (const auto& d : dirs)
    if (fs::is_within(d.first, target)) {
      scope = &d;
      break;
    }
  if (!scope) return fail("Prompt path is not within allowed directories.");
  return CustomPromptEntry{new_name,        text::from_utf8_lossy(target.string()),
                           description,     argument_hint,
                           std::move(body), scope->second};
}

Result<bool> prompts_delete(db::Db& db, std::string path, std::string prompt_path) {
  auto dirs = QTRY(prompt_dirs(db, path));
  const stdfs::path p(prompt_path);
  // A missing prompt is the answer false, not an error, and is settled before the folder check.
  if (!exists_at(p)) return false;
  QTRY_VOID(ensure_prompt_path_allowed(p, dirs));
  std::error_code ec;
  stdfs::remove(p, ec);
  if (ec) return fail(system_text(ec));
  return true;
}

Result<CustomPromptEntry> prompts_move(db::Db& db, std::string path, std::string prompt_path,
                                       std::string scope) {
  auto dirs = QTRY(prompt_dirs(db, path));
  const stdfs::path source(prompt_path);
  if (!exists_at(source)) return fail("Prompt not found.");
  QTRY_VOID(ensure_prompt_path_allowed(source, dirs));
  const std::string file_name = source.filename().string();
  if (file_name.empty() || !text::is_valid_utf8(file_name)) return fail("Invalid prompt path.");
  const ScopedDir* target_dir = folder_of_scope(dirs, scope);
  if (!target_dir) return fail("Invalid scope.");
  const stdfs::path target = target_dir->first / file_name;
  // Tested before exists_at, which would otherwise find the prompt itself and report a name
  // conflict.
  if (target == source) return fail("Prompt is already in that scope.");
  if (exists_at(target)) return fail("Prompt with that name already exists.");
  QTRY_VOID(create_dirs(target_dir->first));
  // The kernel refuses an existing target in the same step as the rename, which covers a file that
  // appears after the check above.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, since later calls may change errno.
    int e = errno;
    if (e == EEXIST) return fail("Prompt with that name already exists.");
    if (e != EXDEV) return fail(fs::errno_text(e));
    // Another file system (the workspace on a removable disk, the home on tmpfs): a durable copy
    // first, the source removed only once the copy is safely there.
    auto bytes = fs::read_file(source);
    if (!bytes) return fail(bytes.error());
    fs::WriteOptions copy;
    copy.no_replace = true;
    // A rename keeps the file's mode by itself; the copy has to be given it.
    copy.mode = mode_of(source);
    if (auto w = fs::write_file_atomic(target, *bytes, copy); !w) {
      if (exists_at(target)) return fail("Prompt with that name already exists.");
      return fail(w.error());
    }
    std::error_code ec;
    stdfs::remove(source, ec);
    if (ec) return fail(system_text(ec));
  }
  // Read from its new place, so the entry carries the new path and scope. The move itself works on
  // bytes, whatever they hold.
  auto entry = read_prompt_entry(target, target_dir->second);
  if (!entry) return fail("Moved prompt could not be read.");
  return std::move(*entry);
}

// ---- the one-time import ---------------------------------------------------------------------

void copy_markdown_files(const stdfs::path& from, const stdfs::path& to) {
  // Copies the markdown files directly in one folder, without its subfolders. A source that cannot
  // be opened is skipped in silence; a file that fails is logged and the rest go on.
  std::error_code ec;
  stdfs::directory_iterator it(from, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::path src = it->path();
    std::error_code fe;
    if (!stdfs::is_regular_file(src, fe) || !is_md(src)) continue;
    const stdfs::path target = to / src.filename();
    // The file already there wins, so among several sources the one copied first does. This also
    // makes a repeated import harmless to existing prompts.
    if (exists_at(target)) continue;
    std::error_code ce;
    // Made only once there is a file to copy, so a source without prompts creates no empty folder.
    quilm::fs::create_dirs(to, ce);
    if (!ce) stdfs::copy_file(src, target, stdfs::copy_options::none, ce);
    if (ce) log::line("prompts", "skipping " + src.string() + " during legacy import: " + system_text(ce));
  }
}

Result<void> import_legacy_prompts(db::Db& db) {
  const stdfs::path workspaces_json = paths::legacy_workspaces_json_path();
  const stdfs::path legacy_data = paths::legacy_bundle_data_dir();
  const stdfs::path codex_prompts = paths::codex_prompts_dir();
  const stdfs::path global = global_prompts_dir();
  {
    // The writer is given up at the end of this block and taken again for the marker, so it is not
    // held while files are copied.
    auto w = db.writer();
    if (db::marker_set(*w, kImportMarker)) return {};
  }
  copy_markdown_files(codex_prompts, global);
  std::error_code ec;
  if (stdfs::is_regular_file(workspaces_json, ec)) {
    auto text = fs::read_file(workspaces_json);
    // This and the failures below return before the marker is written, so the next start tries the
    // import again.
    if (!text) return fail("read " + workspaces_json.string() + ": " + text.error());
    if (!text::is_valid_utf8(*text))
      return fail("read " + workspaces_json.string() + ": stream did not contain valid UTF-8");
    auto doc = json::parse(*text);
    if (!doc) return fail("parse " + workspaces_json.string() + ": " + doc.error());
    if (!doc->is_array())
      return fail("parse " + workspaces_json.string() + ": invalid type: " + std::string(doc->type_name()) +
                  ", expected a sequence");
    // Filled in a pass of its own, so a workspace may come before its parent in the file. The
    // pointers refer into doc; of repeated ids the last wins.
    std::map<std::string, const Json*> by_id;
    auto string_at = [](const Json& v, const char* pointer) -> const std::string* {
      if (!v.is_object()) return nullptr;
      Json::json_pointer p(pointer);
      if (!v.contains(p)) return nullptr;
      const Json& s = v.at(p);
      return s.is_string() ? &s.get_ref<const std::string&>() : nullptr;
    };
    for (const Json& e : *doc)
      if (const std::string* id = string_at(e, "/id")) by_id[*id] = &e;
    const stdfs::path default_codex_home = codex_prompts.parent_path();
    for (const Json& e : *doc) {
      const std::string* id = string_at(e, "/id");
      const std::string* path = string_at(e, "/path");
      if (!id || !path) continue;
      const std::string ws(text::trim(*path));
      std::error_code de;
      // A workspace whose folder is gone is skipped, so the import does not create it anew.
      if (ws.empty() || !stdfs::is_directory(ws, de)) continue;
      const stdfs::path target = workspace_prompts_dir(ws);
      // Copied ahead of the Codex home's prompts, so on equal file names these are the ones kept.
      copy_markdown_files(legacy_data / "workspaces" / *id / "prompts", target);
      const std::string* home = string_at(e, "/settings/codexHome");
      stdfs::path base = *path;
      // Without a Codex home of its own a workspace takes its parent's, one level up only. A
      // relative home is then resolved against the parent's path: "codex" set in /w/main means
      // /w/main/codex. A home that is present but blank does not fall back to the parent.
      if (!home) {
        const std::string* parent = string_at(e, "/parentId");
        if (!parent) continue;
        auto it = by_id.find(*parent);
        if (it == by_id.end()) continue;
        home = string_at(*it->second, "/settings/codexHome");
        const std::string* parent_path = string_at(*it->second, "/path");
        if (!home || !parent_path) continue;
        base = *parent_path;
      }
      std::string_view h = text::trim(*home);
      if (h.empty()) continue;
      stdfs::path codex_home;
      if (h == "~")
        codex_home = paths::home_dir();
      else if (h.starts_with("~/"))
        codex_home = paths::home_dir() / std::string(h.substr(2));
      else
        codex_home = std::string(h);
      if (!codex_home.is_absolute()) codex_home = base / codex_home;
      // The default home's prompts already went into the global folder above; copying them here
      // would list them in both scopes.
      if (codex_home == default_codex_home) continue;
      copy_markdown_files(codex_home / "prompts", target);
    }
  }
  // Reached also when there is no workspaces file, so the import counts as done then too.
  auto w = db.writer();
  return db::write_marker(*w, kImportMarker);
}

}  // namespace quilm::prompts

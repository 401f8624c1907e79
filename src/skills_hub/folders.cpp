/*
 * Finds skill folders, reads a name and description from a skill file's text, hashes folder
 * contents, and turns relative path text into places on disk. Path text goes through
 * normalize_rel_path, which judges the text alone; resolve_inside then joins it to a root and
 * checks the disk for links on the way. copy_skill_tree checks nesting, clears the destination and
 * copies, in that order, because clearing cannot be undone. Nothing here keeps state between calls
 * or takes the hub lock.
 */
#include "skills_hub/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace quilm::skills_hub {

namespace {
bool regular_file_at(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::optional<stdfs::path> first_dir_with_skill_md(const std::vector<stdfs::path>& folders) {
  for (const auto& f : folders)
    if (regular_file_at(f / "SKILL.md")) return f;
  return std::nullopt;
}

namespace scan {

std::optional<stdfs::path> find_skill_md(const stdfs::path& folder) {
  if (regular_file_at(folder / "SKILL.md")) return folder / "SKILL.md";
  if (regular_file_at(folder / "skill.md")) return folder / "skill.md";
  return std::nullopt;
}

// Returns the first line holding `field:` at any indentation, so a nested key counts if it comes
// first. The colon must follow at once: for "name", both "names: x" and "name : x" are passed
// over. No match gives an empty string.
std::string front_matter_field(std::string_view text, std::string_view field) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto indent_of = [](std::string_view l) {
    size_t n = 0;
    while (n < l.size() && is_space(l[n])) ++n;
    return n;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t indent = indent_of(lines[i]);
    std::string_view rest = lines[i].substr(indent);
    if (!rest.starts_with(field) || rest.size() <= field.size() || rest[field.size()] != ':') continue;
    std::string_view value = text::trim(rest.substr(field.size() + 1));
    static constexpr std::string_view kBlocks[] = {">", "|", ">+", ">-", "|+", "|-"};
    // A lone block marker means the text sits on the deeper-indented lines below. Both styles are
    // joined with spaces: "description: |" over "  Reads" and "  PDFs" gives "Reads PDFs".
    if (std::find(std::begin(kBlocks), std::end(kBlocks), value) != std::end(kBlocks)) {
      std::string out;
      bool first = true;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        std::string_view piece = text::trim(lines[j]);
        // Blank lines never end the block; the first filled line indented no deeper than the key
        // does.
        if (!piece.empty() && indent_of(lines[j]) <= indent) break;
        if (!first) out += ' ';
        out += piece;
        first = false;
      }
      return out;
    }
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    if (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

// Searches only the block between the dashes when it is closed, else the whole text. For
// "---\nname: a\n---", first_nl is 0 and end is 8, so matter is the 7 characters "name: a".
std::pair<std::string, std::string> read_skill_meta(std::string_view text, std::string_view fallback) {
  std::string_view matter = text;
  if (text.starts_with("---")) {
    std::string_view rest = text.substr(3);
    size_t ws = 0;
    while (ws < rest.size() && is_space(rest[ws])) ++ws;
    size_t first_nl = rest.substr(0, ws).find('\n');
    if (first_nl != std::string_view::npos) {
      // Searched from the first line feed itself, so "---" on the next line closes an empty block.
      size_t end = rest.find("\n---", first_nl);
      // With end equal to first_nl the length would be 0 - 1, which wraps to the largest size_t
      // and takes in all the remaining text, hence the separate empty case.
      if (end != std::string_view::npos)
        matter = end == first_nl ? std::string_view() : rest.substr(first_nl + 1, end - first_nl - 1);
    }
  }
  std::string name(text::trim(front_matter_field(matter, "name")));
  if (name.empty()) name = std::string(fallback);
  if (name.empty()) name = "Skill";
  std::string desc;
  for (char c : front_matter_field(matter, "description")) {
    if (is_space(c)) {
      if (!desc.empty() && desc.back() != ' ') desc += ' ';
    } else {
      desc += c;
    }
  }
  while (!desc.empty() && desc.back() == ' ') desc.pop_back();
  return {std::move(name), std::move(desc)};
}

}  // namespace scan

bool core::is_dir(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace fsutil {

namespace {

bool ignored_name(std::string_view n) {
  return n == ".git" || n == ".DS_Store" || n == "Thumbs.db" || n == ".gitignore";
}

constexpr int kMaxSignatureDepth = 256;

// Entries are opened relative to dir; prefix only builds the path that is hashed. One buf serves
// every level because no file is being read while a subfolder is walked.
void sign_folder(int dir, const std::string& prefix, ids::Sha256& d, std::vector<char>& buf, int depth) {
  if (depth > kMaxSignatureDepth) return;
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate; dir is
  // still needed for fstatat and openat.
  int copy = ::dup(dir);
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(listing)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(listing);
  // readdir order is unspecified, so sorting makes the hash repeatable. It sorts per folder: "a/b"
  // is hashed before "a.txt", although '.' precedes '/' in byte order.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (ignored_name(n)) continue;
    const std::string rel = prefix.empty() ? n : prefix + "/" + n;
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) sign_folder(child.get(), rel, d, buf, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    d.update(text::from_utf8_lossy(rel));
    // The literal is split because "\00" would be read as one octal escape, and the length is
    // given because a plain conversion would stop at the first zero byte.
    d.update(
        std::string_view("\0"
                         "0"
                         "\0",
                         3));
    UniqueFd f = fs::open_placed_at(dir, n, n, {.follow_links = false}).value_or(UniqueFd());
    if (f) {
      for (;;) {
        ssize_t got = ::read(f.get(), buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        d.update(std::string_view(buf.data(), size_t(got)));
      }
    }
    d.update(std::string_view("\0", 1));
  }
}

}  // namespace

std::string tree_signature(const stdfs::path& folder) {
  ids::Sha256 d;
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root) {
    std::vector<char> buf(size_t(1) << 20);
    sign_folder(root.get(), "", d, buf, 0);
  }
  return d.hex();
}

// Recognises both separator styles on every platform. "C:/x" is absolute; "C:x" is not, but
// normalize_rel_path refuses it for its colon.
bool is_absolute_like(std::string_view t) {
  if (!t.empty() && (t[0] == '/' || t[0] == '\\')) return true;
  return t.size() > 2 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':' &&
         (t[2] == '/' || t[2] == '\\');
}

// Never touches the disk. Separators are unified and surplus ones dropped: " skills\pdf//docs/ "
// becomes "skills/pdf/docs". A "." or ".." part is refused rather than resolved, so "a/../b" gives
// nothing.
std::optional<std::string> normalize_rel_path(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  std::string s(trimmed);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.empty() || s.find('\0') != std::string::npos || s[0] == '/') return std::nullopt;
  if (is_absolute_like(trimmed) || is_absolute_like(s)) return std::nullopt;
  std::string out;
  size_t parts = 0;
  for (size_t start = 0; start <= s.size();) {
    size_t slash = s.find('/', start);
    if (slash == std::string::npos) slash = s.size();
    std::string_view part(s.data() + start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
    if (parts++) out += '/';
    out += part;
  }
  if (parts == 0) return std::nullopt;
  return out;
}

std::optional<std::string> visible_rel_path(std::string_view text) {
  auto n = normalize_rel_path(text);
  if (!n) return n;
  std::string_view s = *n;
  for (size_t start = 0; start <= s.size();) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    // In range because normalized text has no empty or trailing component.
    if (s[start] == '.') return std::nullopt;
    start = slash + 1;
  }
  return n;
}

std::optional<std::string> safe_name(std::string_view text) {
  auto n = normalize_rel_path(text);
  if (!n) return std::nullopt;
  std::string_view last = *n;
  if (auto at = last.rfind('/'); at != std::string_view::npos) last = last.substr(at + 1);
  last = text::trim(last);
  // Checked again because trimming can expose a bad name: in "a/ .." the last part is " ..", which
  // normalize_rel_path accepts, and only here does it become "..".
  if (last.empty() || last == "." || last == ".." || last.find_first_of("/\\") != std::string_view::npos ||
      last.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(last);
}

// Resolves "." and ".." by text, so links are not followed and the path need not exist. A ".." at
// the root is dropped: "/a/../../b" becomes "/b".
stdfs::path lexical_absolute(const stdfs::path& p) {
  stdfs::path base;
  if (p.is_relative()) {
    std::error_code ec;
    base = stdfs::current_path(ec);
    if (ec) base = "/";
  }
  stdfs::path joined = base.empty() ? p : base / p;
  stdfs::path out;
  for (const auto& part : joined) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}

// Compares whole components, so "/a/bc" is not inside "/a/b". Equal paths are not inside each
// other. Callers here pass lexical_absolute results, as ".." would be compared like any other
// name.
bool strictly_inside(const stdfs::path& base, const stdfs::path& p) {
  auto b = base.begin(), pe = p.begin();
  for (; b != base.end(); ++b, ++pe) {
    if (b->empty()) continue;  // a trailing separator
    if (pe == p.end() || *b != *pe) return false;
  }
  for (; pe != p.end(); ++pe)
    if (!pe->empty()) return true;
  return false;
}

// The last component is not examined: the result may not exist or may itself be a link, which a
// caller that writes there has to handle.
std::optional<stdfs::path> resolve_inside(const stdfs::path& root, std::string_view rel) {
  auto norm = normalize_rel_path(rel);
  if (!norm) return std::nullopt;
  const stdfs::path b = lexical_absolute(root);
  const stdfs::path c = lexical_absolute(b / *norm);
  if (!strictly_inside(b, c)) return std::nullopt;
  struct stat st {};
  if (::lstat(b.c_str(), &st) == 0) {
    // The root may itself be reached through a link (a home folder on another disk).
    if (S_ISLNK(st.st_mode) && ::stat(b.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  // Each folder above the target is checked with lstat, which shows a link as a link: for "a/b/c",
  // a and then a/b. Missing folders are accepted.
  stdfs::path walk = b;
  const stdfs::path relp(*norm);
  auto last = std::prev(relp.end());
  for (auto it = relp.begin(); it != last; ++it) {
    walk /= *it;
    if (::lstat(walk.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;  // a link or a file on the way
  }
  return c;
}

HubResult<stdfs::path> managed_path(std::string_view rel) {
  if (auto p = resolve_inside(managed_dir(), rel)) return *p;
  return std::unexpected(HubError::internal("Invalid skill directory: " + std::string(rel)));
}

bool is_symlink(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Refuses nesting both ways. With source inside dest, clearing dest would delete the source before
// the copy; with dest inside source, the copy would write into the tree it is reading.
HubResult<void> guard_not_nested(const stdfs::path& source, const stdfs::path& dest) {
  const auto s = lexical_absolute(source), d = lexical_absolute(dest);
  if (s == d) return {};
  if (strictly_inside(s, d) || strictly_inside(d, s))
    return std::unexpected(HubError::internal("Refusing to sync a skill into its own directory tree"));
  return {};
}

HubResult<void> copy_skill_tree(const stdfs::path& source, const stdfs::path& dest) {
  if (auto g = guard_not_nested(source, dest); !g) return g;
  remove_path(dest);
  // remove_path reports no failure, so dest is looked at again: copying onto a link left there
  // could write into the folder it points to.
  if (fsutil::is_symlink(dest))
    return std::unexpected(HubError::internal("Could not clear symbolic link before copy: " + dest.string()));
  auto r = fs::copy_tree(source, dest);
  if (!r) {
    // An error without a number counts as EIO, which from_io files as internal; the message is
    // then replaced by the copy's own text.
    HubError e = HubError::from_io(r.error().error_number ? r.error().error_number : EIO);
    e.message = r.error().text;
    return std::unexpected(e);
  }
  return {};
}

void remove_path(const stdfs::path& p) { (void)fs::remove_tree(p); }

// Tries p first, then its parents, and never stop itself: with stop "/h/managed" and p
// "/h/managed/a/b", b goes and then a. rmdir refuses a folder with contents, and any failure ends
// the walk.
void remove_empty_parents(const stdfs::path& p, const stdfs::path& stop) {
  const auto s = lexical_absolute(stop);
  auto cur = lexical_absolute(p);
  while (strictly_inside(s, cur)) {
    if (::rmdir(cur.c_str()) != 0) return;
    cur = cur.parent_path();
  }
}

}  // namespace fsutil
}  // namespace quilm::skills_hub

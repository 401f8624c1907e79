/*
 * Decides whether a path is excluded by ignore files, using gitignore-style patterns. parse turns
 * a file's text into rules, match runs them against one path through wildmatch, and Stack holds
 * the rules of each folder from the filesystem root down to the current one. A walker builds the
 * Stack at its root, pushes a folder when entering it and pops it when leaving, so the levels must
 * mirror its position. ignored asks the levels from the deepest outwards and turns to the user's
 * global rules last.
 */
#include "workspace/ignore_rules.h"

#include <cstring>

#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"

namespace quilm::files::ignore {

namespace stdfs = std::filesystem;

namespace {

// One "[...]" class at `p` (just after "["). Sets `end` past the "]"; false when the class is
// unterminated (the "[" is then an ordinary character).
bool class_matches(std::string_view pat, size_t p, char c, size_t& end, bool& matched) {
  bool negate = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negate = true;
    ++p;
  }
  bool hit = false;
  bool first = true;
  // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
  while (p < pat.size() && (pat[p] != ']' || first)) {
    first = false;
    char lo = pat[p];
    if (lo == '\\' && p + 1 < pat.size()) lo = pat[++p];
    ++p;
    char hi = lo;
    // A "-" just before the closing "]" is not a range, so "[a-]" matches "a" or "-".
    if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
      hi = pat[p + 1];
      if (hi == '\\' && p + 2 < pat.size()) hi = pat[++p + 1];
      p += 2;
    }
    // Compared as unsigned bytes, so that bytes above 127 sort after ASCII even where char is
    // signed.
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      hit = true;
  }
  if (p >= pat.size()) return false;
  end = p + 1;
  // A "/" is refused even by a negated class: "[!a]" cannot step over a folder boundary.
  matched = c != '/' && (hit != negate);
  return true;
}

// Matches the rest of the pattern from `p` against the rest of the text from `t`. Ordinary
// characters advance both in the loop; a star recurses once for each length it could take, so the
// cost grows with the number of stars.
bool wm(std::string_view pat, size_t p, std::string_view txt, size_t t) {
  while (p < pat.size()) {
    const char c = pat[p];
    if (c == '*') {
      if (p + 1 < pat.size() && pat[p + 1] == '*') {
        const bool at_start = p == 0 || pat[p - 1] == '/';
        const size_t q = p + 2;
        if (at_start && q == pat.size()) return true;  // "x/**": everything below
        // Reading pat[q] is within bounds here: a pattern that ends after "**" at a folder start
        // has already returned.
        if (at_start && pat[q] == '/') {
          // "**/": zero or more whole folders.
          for (size_t s = t;;) {
            if (wm(pat, q + 1, txt, s)) return true;
            const size_t slash = txt.find('/', s);
            if (slash == std::string_view::npos) return false;
            s = slash + 1;
          }
        }
        while (p + 1 < pat.size() && pat[p + 1] == '*') ++p;  // otherwise a plain "*"
      }
      ++p;
      for (size_t s = t;; ++s) {
        if (wm(pat, p, txt, s)) return true;
        if (s == txt.size() || txt[s] == '/') return false;
      }
    }
    // Must follow the star case, as a trailing star can still match when no text is left, while
    // everything below needs a character.
    if (t == txt.size()) return false;
    if (c == '?') {
      if (txt[t] == '/') return false;
      ++p, ++t;
      continue;
    }
    if (c == '[') {
      size_t end = 0;
      bool matched = false;
      if (class_matches(pat, p + 1, txt[t], end, matched)) {
        if (!matched) return false;
        p = end, ++t;
        continue;
      }
    }
    char want = c;
    // An escaped character stands for itself, so "\*" matches a real star; a lone backslash at the
    // end of the pattern matches a backslash.
    if (c == '\\' && p + 1 < pat.size()) want = pat[++p];
    if (want != txt[t]) return false;
    ++p, ++t;
  }
  return t == txt.size();
}

std::string read_small(const stdfs::path& path) {
  // Ignore files are small; a huge one is cut rather than read whole.
  auto text = fs::read_file(path, size_t(8) << 20);
  // A file that cannot be read gives empty text and therefore no rules, so callers need not check
  // that it exists.
  return text ? std::move(*text) : std::string();
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return wm(pattern, 0, text, 0); }

std::vector<Rule> parse(std::string_view text) {
  std::vector<Rule> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks go unless escaped with a backslash.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Rule r;
    if (line[0] == '!') {
      r.negated = true;
      line.erase(0, 1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.erase(0, 1);
    }
    // The closing slash goes before the test for an inner one, so "build/" stays unanchored and
    // matches folders at any depth, while "src/build/" is tied to its base.
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    if (line.find('/') != std::string::npos) {
      r.anchored = true;
      if (line[0] == '/') line.erase(0, 1);
    }
    r.pattern = std::move(line);
    out.push_back(std::move(r));
  }
  return out;
}

Verdict match(const std::vector<Rule>& rules, std::string_view rel, bool is_dir) {
  const size_t slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Read backwards so that the last matching rule decides: after "*.log", a later "!keep.log"
  // keeps that file.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    // Only the given path is tested, not its parents: "build/" matches the folder "build" but not
    // the file "build/a.o", so a walker has to stop at an ignored folder.
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->pattern, it->anchored ? rel : base))
      return it->negated ? Verdict::keep : Verdict::ignore;
  }
  return Verdict::none;
}

std::optional<stdfs::path> global_excludes_file() {
  const auto home = env::get("HOME").value_or("");
  const auto xdg_env = env::get("XDG_CONFIG_HOME");
  const stdfs::path xdg =
      xdg_env && !xdg_env->empty() ? stdfs::path(*xdg_env) : stdfs::path(home) / ".config";
  std::optional<stdfs::path> configured;
  // The later file wins, as in git: the XDG config is read before ~/.gitconfig.
  for (const stdfs::path& config : {xdg / "git" / "config", stdfs::path(home) / ".gitconfig"}) {
    const std::string text = read_small(config);
    bool in_core = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line = text::trim_ascii(std::string_view(text).substr(pos, nl - pos));
      pos = nl + 1;
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        in_core = text::ascii_lower(line) == "[core]";
        continue;
      }
      if (!in_core) continue;
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      if (text::ascii_lower(text::trim_ascii(line.substr(0, eq))) != "excludesfile") continue;
      std::string value(text::trim_ascii(line.substr(eq + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // Dropping just the "~" keeps the slash: with HOME "/home/u", "~/x" becomes "/home/u/x".
      if (value.starts_with("~/")) value = home + value.substr(1);
      configured = stdfs::path(value);
    }
  }
  if (configured) return configured;
  return xdg / "git" / "ignore";
}

Stack::Level Stack::read_level(const stdfs::path& dir) const {
  Level l;
  l.base = dir.string();
  while (l.base.size() > 1 && l.base.back() == '/') l.base.pop_back();
  l.ignore = parse(read_small(dir / ".ignore"));
  l.gitignore = parse(read_small(dir / ".gitignore"));
  l.exclude = parse(read_small(dir / ".git" / "info" / "exclude"));
  return l;
}

Stack::Stack(const stdfs::path& root) {
  std::vector<stdfs::path> chain;
  for (stdfs::path p = root;; p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.parent_path() || p.empty()) break;
  }
  // The chain was gathered from the root upwards and is added in reverse, which puts the outermost
  // folder first and the deepest last, as push and ignored expect.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) levels_.push_back(read_level(*it));
  if (auto global = global_excludes_file()) global_ = parse(read_small(*global));
  // Taken before any push, while the last level is still the root's, so global rules are matched
  // relative to the root.
  global_base_ = levels_.back().base;
}

void Stack::push(const stdfs::path& dir) { levels_.push_back(read_level(dir)); }
void Stack::pop() { levels_.pop_back(); }

namespace {
// `abs` relative to `base`, or none when it is not below it.
std::optional<std::string_view> below(std::string_view abs, std::string_view base) {
  if (base == "/") return abs.size() > 1 ? std::optional(abs.substr(1)) : std::nullopt;
  // The character after the base must be a slash, so "/a/bc" is not below "/a/b"; the base itself
  // does not count either.
  if (abs.size() <= base.size() + 1 || !abs.starts_with(base) || abs[base.size()] != '/') return std::nullopt;
  return abs.substr(base.size() + 1);
}
}  // namespace

// Each kind of file takes its verdict from the deepest level that has one, then the kinds are
// ranked: ".ignore", ".gitignore", "exclude". The kind outweighs the depth: "!a.log" in an outer
// ".ignore" keeps the file although an inner ".gitignore" lists "*.log".
bool Stack::ignored(const std::string& abs_path, bool is_dir) const {
  Verdict v_ignore = Verdict::none, v_git = Verdict::none, v_exclude = Verdict::none;
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    auto rel = below(abs_path, it->base);
    if (!rel) continue;
    if (v_ignore == Verdict::none) v_ignore = match(it->ignore, *rel, is_dir);
    if (v_git == Verdict::none) v_git = match(it->gitignore, *rel, is_dir);
    if (v_exclude == Verdict::none) v_exclude = match(it->exclude, *rel, is_dir);
  }
  for (Verdict v : {v_ignore, v_git, v_exclude})
    if (v != Verdict::none) return v == Verdict::ignore;
  if (auto rel = below(abs_path, global_base_)) return match(global_, *rel, is_dir) == Verdict::ignore;
  return false;
}

}  // namespace quilm::files::ignore

// The ignore files git honours, read and matched by git's pattern rules, for walks that must leave
// out what a repository ignores, also in a folder that is not (yet) a repository.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::files::ignore {

// Git's wildcard match: "*" and "?" never match "/", "[...]" classes ("!" or "^" negates, ranges,
// never "/"), "\" escapes, "**/" any number of folders, a trailing "/**" everything below.
bool wildmatch(std::string_view pattern, std::string_view text);

struct Rule {
  std::string pattern;    // matched against the base name when `anchored` is false
  bool anchored = false;  // the pattern held a "/" before its end: matched against the relative path
  bool negated = false;   // "!": a match keeps the entry
  bool dir_only = false;  // a trailing "/": folders only
};

// The rules of one ignore file's text, in file order. Comments, blank lines and unescaped trailing
// blanks are dropped.
std::vector<Rule> parse(std::string_view text);

enum class Verdict { none, ignore, keep };
// The last rule of `rules` that matches `rel` (relative to the file's folder, "/" separators)
// decides.
Verdict match(const std::vector<Rule>& rules, std::string_view rel, bool is_dir);

// The ignore sources of one walk: per folder (the parents of the walked folder and every folder
// entered) its ".gitignore", ".ignore" and ".git/info/exclude", plus the user's global excludes
// file. The innermost folder's rules win over outer ones; ".ignore" rules win over ".gitignore"
// rules, which win over info/exclude, which win over the global file.
class Stack {
 public:
  // Reads the ignore files of `root`'s parents and of `root`, and the global excludes file.
  explicit Stack(const std::filesystem::path& root);
  // Enters / leaves a folder below the root (given by its absolute path), reading its ignore files.
  void push(const std::filesystem::path& dir);
  void pop();
  bool ignored(const std::string& abs_path, bool is_dir) const;

 private:
  struct Level {
    std::string base;  // absolute folder, no trailing "/"
    std::vector<Rule> ignore, gitignore, exclude;
  };
  Level read_level(const std::filesystem::path& dir) const;
  std::vector<Level> levels_;
  std::vector<Rule> global_;
  std::string global_base_;
};

// The user's excludes file: git's core.excludesFile when set in ~/.gitconfig or
// $XDG_CONFIG_HOME/git/config, else $XDG_CONFIG_HOME/git/ignore ($HOME/.config when unset).
std::optional<std::filesystem::path> global_excludes_file();

}  // namespace quilm::files::ignore

/*
 * Renders the patch of one file as text, either HEAD against the index or the index against the
 * working tree. diff_file builds the diff and git_diff_print feeds it piece by piece to
 * print_line, which appends to a shared Printer. At the size cap the callback stops the printing,
 * and diff_file returns the text so far with a note instead of an error.
 */
#include <git2.h>

#include "core/text.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"

namespace quilm::git {

namespace {

constexpr size_t kPatchCap = 2097152;
constexpr const char* kTruncatedNote = "[... diff truncated: file too large to preview ...]\n";

struct Printer {
  std::string text;
  bool truncated = false;
};

int print_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* l, void* p) {
  auto& out = *static_cast<Printer*>(p);
  // Lines that are not UTF-8 are shown with their bytes replaced, keeping the line and its ending.
  std::string_view raw(l->content, l->content_len);
  // Declared outside the branch because `raw` may point into it until the append.
  std::string lossy;
  if (!text::is_valid_utf8(raw)) {
    lossy = text::from_utf8_lossy(raw);
    raw = lossy;
  }
  // The extra byte is room for the origin sign, so the cap holds and no line is cut in half.
  if (out.text.size() + raw.size() + 1 > kPatchCap) {
    out.truncated = true;
    return GIT_EUSER;
  }
  // File and hunk headers already carry their full text; only these three kinds need their ' ',
  // '+' or '-' put in front.
  if (l->origin == GIT_DIFF_LINE_CONTEXT || l->origin == GIT_DIFF_LINE_ADDITION ||
      l->origin == GIT_DIFF_LINE_DELETION)
    out.text.push_back(l->origin);
  out.text.append(raw);
  return 0;
}

}  // namespace

Result<std::string> diff_file(const std::string& path, const std::string& file, bool staged) {
  Repo repo = QTRY(open_repo(path));
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  std::string spec = file;
  char* specs[] = {spec.data()};
  opts.pathspec.strings = specs;
  opts.pathspec.count = 1;
  git_diff* raw = nullptr;
  if (staged) {
    // Stays null before the first commit, which libgit2 treats as an empty tree: the staged file
    // then shows as wholly added.
    TreePtr tree;
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, repo.get(), "HEAD^{tree}") == 0)
      tree.reset(reinterpret_cast<git_tree*>(obj));
    IndexPtr index = QTRY(repo_index(repo.get()));
    QGIT(git_diff_tree_to_index(&raw, repo.get(), tree.get(), index.get(), &opts));
  } else {
    opts.flags |=
        GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
    QGIT(git_diff_index_to_workdir(&raw, repo.get(), nullptr, &opts));
  }
  DiffPtr diff(raw);
  Printer out;
  const int rc = git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, print_line, &out);
  // A stop that print_line asked for is not a failure.
  if (rc != 0 && !(rc == GIT_EUSER && out.truncated)) return fail(library_error_text(rc));
  if (out.truncated) {
    if (out.text.empty() || out.text.back() != '\n') out.text.push_back('\n');
    out.text += kTruncatedNote;
  }
  return std::move(out.text);
}

}  // namespace quilm::git

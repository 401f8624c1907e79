/*
 * Runs git as a child process and holds the parsers and path helpers that the worktree code builds
 * on. run_git gathers both output streams, the exit status and a possible cancel in one poll loop;
 * list_worktrees hands its output to parse_porcelain_list, and worktree_list puts a repository
 * check in front of that. The other functions work from their arguments alone: they compare and
 * normalize paths, split remote branch names, test a sparse checkout, and read pull request
 * numbers and GitHub remotes.
 */
#include <fcntl.h>
#include <git2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "core/fs.h"
#include "core/record.h"
#include "core/text.h"
#include "git/git.h"
#include "git/handles.h"
#include "git/internal.h"
#include "git/worktree.h"
#include "platform/process.h"

namespace quilm::git_worktree {

using namespace json::flags;
// clang-format off
QUILM_JSON_DEFINE(WorktreeInfo,
    {"path", &R::path},
    {"branch", &R::branch},
    {"head", &R::head},
    {"isMain", &R::is_main},
    {"locked", &R::locked},
    {"lockReason", &R::lock_reason, skip_none},
    {"prunable", &R::prunable});
// clang-format on

namespace {

// drain_pipe reads until the pipe is empty, so on a blocking descriptor its last read would hang
// and stall the other pipe and the cancel. The current flags are read first so that they are kept.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false once the stream has ended (or failed: the bytes so far are kept).
bool drain_pipe(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe that a writer still holds open stays in the poll set; a read of 0 bytes, the
    // end of the stream, falls through to false.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

// Fails only when git cannot be spawned or waited for. A non-zero exit or a cancel is still a
// successful Result, so callers have to look at exit_code and canceled themselves.
Result<GitRunOutput> run_git(const std::string& repo, const std::vector<std::string>& args,
                             const std::shared_ptr<CancellationToken>& cancel) {
  platform::SpawnOptions o;
  o.argv = {"git", "-C", repo};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = platform::Stdio::null();
  o.out = platform::Stdio::pipe();
  o.err = platform::Stdio::pipe();
  auto child = platform::spawn(o);
  if (!child) return fail("spawn git: " + child.error().reason);
  // Whatever git leaves running in its group ends with the run.
  platform::ProcessGroup group = child->group();
  UniqueFd out = child->take_stdout(), err = child->take_stderr();
  set_nonblocking(out.get());
  set_nonblocking(err.get());

  // A cancel wakes the wait through an eventfd; the callback keeps the descriptor alive itself, so
  // a cancel that arrives after the run ended writes to a descriptor nobody reads any more. A token
  // cancelled before this point still counts: on_cancel then fires at once and the first poll sees it.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without a token or an eventfd the run goes ahead, but no cancel can interrupt it.
  const bool watch_cancel = cancel && *wake;
  if (watch_cancel) {
    cancel->on_cancel([wake] {
      const uint64_t one = 1;
      (void)!::write(wake->get(), &one, sizeof one);
    });
  }

  GitRunOutput result;
  std::string out_bytes, err_bytes;
  std::optional<platform::ExitStatus> status;
  bool canceled = false;
  // All three have to finish: output may still sit in a pipe after git exits, and git may close
  // its outputs before it exits.
  while (out || err || !status) {
    pollfd fds[4];
    int n = 0, i_out = -1, i_err = -1, i_pid = -1, i_wake = -1;
    // Slots are packed anew each round and -1 marks a descriptor that is not polled. Once stdout
    // has ended, for instance, stderr takes slot 0 and the pidfd slot 1.
    if (out) fds[i_out = n++] = {out.get(), POLLIN, 0};
    if (err) fds[i_err = n++] = {err.get(), POLLIN, 0};
    if (!status) fds[i_pid = n++] = {child->pidfd(), POLLIN, 0};
    if (watch_cancel && !canceled) fds[i_wake = n++] = {wake->get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return fail("wait git: " + fs::errno_text(errno));
    }
    // Any event counts, not just POLLIN: a pipe whose writers are gone can report POLLHUP alone,
    // and only the read that then returns 0 takes it out of the loop.
    if (i_out >= 0 && fds[i_out].revents && !drain_pipe(out.get(), out_bytes)) out.reset();
    if (i_err >= 0 && fds[i_err].revents && !drain_pipe(err.get(), err_bytes)) err.reset();
    if (i_wake >= 0 && fds[i_wake].revents) {
      // The eventfd is not read, so it stays readable; this flag takes it out of the next poll,
      // which would otherwise return at once each time. The loop itself goes on, to collect the
      // exit status and the remaining output.
      canceled = true;
      (void)platform::tree_kill(child->pid());
      (void)child->kill();
    }
    if (i_pid >= 0 && fds[i_pid].revents) {
      auto st = child->try_wait();
      if (!st) return fail("wait git: " + st.error());
      // No status yet means the pidfd is simply polled again.
      if (*st) {
        status = **st;
        // git is gone; what it started and left holding the pipes goes with it.
        group.kill();
      }
    }
  }
  result.out = text::from_utf8_lossy(out_bytes);
  result.err = text::from_utf8_lossy(err_bytes);
  // A child ended by a signal has no exit code and gets the shell's form instead: signal 9 becomes
  // 137.
  result.exit_code = status->code ? static_cast<uint32_t>(*status->code)
                                  : 128u + static_cast<uint32_t>(status->signal.value_or(0));
  result.canceled = canceled;
  return result;
}

// Shortens git's output for an error message. The limit counts bytes, not characters, and the cut
// falls between characters so that the text stays valid UTF-8; the ellipsis comes on top.
std::string truncate_output(std::string_view in) {
  const std::string_view t = text::trim(in);
  if (t.size() <= 300) return std::string(t);
  return std::string(text::cut_at_char_boundary(t, 300)) + "…";
}

// A "worktree " line opens a record and the lines after it belong to that record until the next
// such line. Lines ahead of the first record and unknown attributes are passed over.
std::vector<WorktreeInfo> parse_porcelain_list(std::string_view text) {
  std::vector<WorktreeInfo> out;
  std::optional<WorktreeInfo> cur;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("worktree ")) {
      if (cur) out.push_back(std::move(*cur));
      cur = WorktreeInfo{};
      cur->path = std::string(line.substr(9));
      // The previous record was pushed just above, so the list is empty only for the first one,
      // and git lists the main worktree first.
      cur->is_main = out.empty();
      continue;
    }
    if (!cur) continue;
    if (line.starts_with("HEAD ")) {
      cur->head = std::string(line.substr(5));
    } else if (line.starts_with("branch ")) {
      std::string_view b = line.substr(7);
      // "refs/heads/feature/x" becomes "feature/x"; a ref outside refs/heads keeps its full name.
      if (b.starts_with("refs/heads/")) b.remove_prefix(11);
      cur->branch = std::string(b);
    } else if (line == "detached") {
      cur->branch.reset();
    } else if (line == "locked") {
      cur->locked = true;
    } else if (line.starts_with("locked ")) {
      // "locked on a usb disk" sets both the flag and the reason, while a bare "locked" sets the
      // flag alone.
      cur->locked = true;
      cur->lock_reason = std::string(line.substr(7));
    } else if (line == "prunable" || line.starts_with("prunable ")) {
      cur->prunable = true;
    }
  }
  if (cur) out.push_back(std::move(*cur));
  return out;
}

Result<std::vector<WorktreeInfo>> list_worktrees(const std::string& repo) {
  auto run = QTRY(run_git(repo, {"worktree", "list", "--porcelain"}));
  if (run.exit_code != 0) return fail(truncate_output(run.err));
  return parse_porcelain_list(run.out);
}

// The repository is opened only as a check, so that a bad path returns the library's error before
// git is spawned.
Result<std::vector<WorktreeInfo>> worktree_list(const std::string& repo_path) {
  { QTRY(git::open_repo(repo_path)); }
  return list_worktrees(repo_path);
}

// Returns the message first and the kind second; check_args_and_open unpacks the pair in that
// order.
std::pair<std::string, std::string> open_error_kind(const std::string& repo,
                                                    const git::OpenFailure& failure) {
  if (failure.kind == git::OpenFailure::Kind::not_a_repo)
    return {repo + " is not a git repository", "not_a_repo"};
  return {failure.text(), "repo_open_failed"};
}

// Splits "origin/feature/x" into "origin" and "feature/x". Names are matched against the
// configured remotes, because a remote's name may itself contain a slash. "origin/" has no branch
// part and gives nothing.
std::optional<std::pair<std::string, std::string>> find_remote_branch(git_repository* repo,
                                                                      const std::string& ref) {
  for (const std::string& r : git::remote_names(repo)) {
    if (ref.size() > r.size() + 1 && ref.starts_with(r) && ref[r.size()] == '/')
      return std::pair(r, ref.substr(r.size() + 1));
  }
  return std::nullopt;
}

// True only if the index has entries and each of them carries the skip-worktree mark. Errors and
// an empty index give false, so a repository without files does not pass for one hidden by sparse
// rules.
bool sparse_excludes_all(const std::string& folder) {
  git::ensure_init();
  git_repository* raw = nullptr;
  // NO_SEARCH opens this folder itself, not a repository further up.
  if (git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return false;
  git::RepoPtr repo(raw);
  git_index* index_raw = nullptr;
  if (git_repository_index(&index_raw, repo.get()) != 0) return false;
  git::IndexPtr index(index_raw);
  const size_t n = git_index_entrycount(index.get());
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    if (!e || !(e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE)) return false;
  }
  return true;
}

// Resolves links in the part of a path that exists and keeps the rest as text. If /tmp/l links to
// /data and a is missing, /tmp/l/a/b collects b and a, resolves /tmp/l, and gives /data/a/b.
std::string normalize_path(const std::string& path) {
  namespace sfs = std::filesystem;
  std::error_code ec;
  auto c = sfs::canonical(path, ec);
  if (!ec) return c.string();
  sfs::path cur(path);
  std::vector<sfs::path> tail;
  for (;;) {
    // Nothing is left to strip, as with a missing relative name "foo" or a missing path that ends
    // in a slash: the input comes back unchanged.
    if (!cur.has_filename() || !cur.has_parent_path() || cur.parent_path() == cur) return path;
    tail.push_back(cur.filename());
    cur = cur.parent_path();
    auto base = sfs::canonical(cur, ec);
    if (!ec) {
      // The names were collected from the end, so they are put back in reverse.
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) base /= *it;
      return base.string();
    }
  }
}

// Works on the text alone, without following links: "/a/./b/../c" gives "/a/c". A ".." at the root
// is dropped, and so is one that leads a relative path.
std::string lexical_normalize(const std::string& path) {
  std::filesystem::path out;
  for (const auto& c : std::filesystem::path(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (out.has_filename()) out = out.parent_path();
      continue;
    }
    // A trailing slash yields an empty last component, which would put the slash back.
    if (c.empty()) continue;
    out /= c;
  }
  return out.string();
}

// If either path cannot be resolved, for instance a listed worktree whose folder is gone, the
// texts are compared without their trailing separators.
bool same_path(const std::string& a, const std::string& b) {
  auto ca = git::canonical(a), cb = git::canonical(b);
  if (ca && cb) return std::filesystem::path(*ca) == std::filesystem::path(*cb);
  auto strip = [](std::string s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
  };
  return strip(a) == strip(b);
}

std::optional<uint64_t> parse_pr_input(std::string_view input) {
  const std::string_view t = text::trim(input);
  auto read_number = [](std::string_view s) -> std::optional<uint64_t> {
    // from_chars takes no plus sign, so it is removed here.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects trailing text ("42x") as well as a number too large for 64 bits.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  std::string_view num = t;
  if (num.starts_with('#')) num.remove_prefix(1);
  // A plain 0 is turned down here, without trying the URL form.
  if (auto v = read_number(num)) return *v == 0 ? std::nullopt : v;
  // Takes the digits right after "/pull/", so ".../pull/42/files" gives 42.
  if (auto at = t.find("/pull/"); at != std::string_view::npos) {
    std::string_view rest = t.substr(at + 6);
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (auto v = read_number(rest.substr(0, n)); v && rest.substr(0, n).size() == n && n > 0 && *v != 0)
      return v;
  }
  return std::nullopt;
}

std::optional<std::string> parse_github_remote(std::string_view url) {
  static constexpr std::string_view kPrefixes[] = {"git@github.com:", "https://github.com/",
                                                   "http://github.com/", "ssh://git@github.com/"};
  bool matched = false;
  for (auto p : kPrefixes) {
    if (url.starts_with(p)) {
      url.remove_prefix(p.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  while (url.ends_with('/')) url.remove_suffix(1);
  while (url.ends_with(".git")) url.remove_suffix(4);
  // What remains must be exactly owner/name. Slashes went before ".git", so "owner/name.git/"
  // gives "owner/name", while "owner/.git" has shrunk to "owner/" and is refused.
  const size_t slash = url.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == url.size()) return std::nullopt;
  if (url.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::string(url);
}

}  // namespace quilm::git_worktree

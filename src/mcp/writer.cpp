/*
 * Replaces agent files in one step and makes the daily backups. A write first resolves links to
 * the real target, then takes that path's lock, and then loops: read, edit, write a temporary file
 * beside the target, compare the target with what was read, rename. The lock orders threads of
 * this process, while the comparison notices changes by other programs and starts the loop again.
 * The backup is a separate step that callers run from their edit callback, before the new text is
 * written.
 */
#include "mcp/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/fs.h"
#include "core/random_token.h"
#include "core/time.h"
#include "core/unique_fd.h"

namespace quilm::mcp {

namespace stdfs = std::filesystem;

namespace config {

PathLocks WRITE_LOCK;

// mu_ guards only the map and is released before waiting on the file's own mutex, so a slow write
// to one file does not hold up the others. The mutex sits on the heap, so its address stays valid
// as the map grows. Pass a resolved path: two spellings would get two mutexes.
std::unique_lock<std::mutex> PathLocks::lock(const stdfs::path& canonical) {
  std::mutex* m = nullptr;
  {
    std::lock_guard g(mu_);
    auto& slot = locks_[canonical.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

namespace {

McpError outside(const stdfs::path& p) {
  return McpError::permission(path_text(p) + ": the file resolves outside the workspace");
}

// Bytes of the file, none when it does not exist.
McpResult<std::optional<std::string>> read_current(const stdfs::path& target) {
  // lstat looks at the link itself, so a dangling link is not mistaken for a missing file.
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(McpError::from_io(target, errno));
  }
  auto t = read_text_file(target);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// write may take fewer bytes than asked: if 4 of 10 go out, the loop continues with the remaining
// 6. An interrupted call is simply repeated.
McpResult<void> write_all(int fd, std::string_view bytes, const stdfs::path& tmp) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(McpError::internal("write " + path_text(tmp) + ": " + fs::errno_text(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Without a workspace, links may lead anywhere. With one, the path as given, its existing parent
// folders and the final target must each lie inside the workspace.
McpResult<stdfs::path> write_target(const stdfs::path& file, const std::optional<stdfs::path>& workspace) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(file, ec);
  if (ec) return std::unexpected(McpError::internal(path_text(file) + ": " + ec.message()));
  if (!workspace) {
    // Follow a link chain to the file it names (a dangling link's target is created).
    stdfs::path p = abs;
    for (int hops = 0; hops < 40 && stdfs::is_symlink(p, ec); ++hops) {
      stdfs::path to = stdfs::read_symlink(p, ec);
      if (ec) return std::unexpected(McpError::internal("read link " + path_text(p) + ": " + ec.message()));
      p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return stdfs::weakly_canonical(p, ec);
  }
  const stdfs::path root = stdfs::canonical(*workspace, ec);
  if (ec) return std::unexpected(McpError::from_io(*workspace, ec.value()));
  // Folds ".." before the check, so that /ws/a/../../x is judged as /x.
  abs = abs.lexically_normal();
  if (!fs::is_within(root, abs)) return std::unexpected(outside(file));
  // Every existing folder between the workspace and the file must resolve inside it.
  for (stdfs::path p = abs.parent_path(); fs::is_within(root, p) && p != root; p = p.parent_path()) {
    if (!stdfs::exists(p, ec)) continue;
    stdfs::path c = stdfs::canonical(p, ec);
    if (ec || !fs::is_within(root, c)) return std::unexpected(outside(file));
  }
  // The file itself, through any link, and a dangling link's target too.
  stdfs::path target = abs;
  // The limit ends a circle of links. Here too long a chain is refused, while the branch without a
  // workspace just stops following.
  for (int hops = 0; stdfs::is_symlink(target, ec); ++hops) {
    if (hops >= 40) return std::unexpected(outside(file));
    stdfs::path to = stdfs::read_symlink(target, ec);
    if (ec)
      return std::unexpected(McpError::internal("read link " + path_text(target) + ": " + ec.message()));
    // A relative link counts from the folder that holds it: /ws/a/l pointing to ../b.json gives
    // /ws/b.json.
    target = (to.is_absolute() ? to : target.parent_path() / to).lexically_normal();
  }
  target = stdfs::weakly_canonical(target, ec);
  if (ec || !fs::is_within(root, target)) return std::unexpected(outside(file));
  return target;
}

McpResult<stdfs::path> write_agent_file(const stdfs::path& file, const AgentWrite& w) {
  auto target = write_target(file, w.workspace);
  if (!target) return std::unexpected(target.error());
  const stdfs::path folder = target->parent_path();
  if (w.create_parents) {
    std::error_code ec;
    stdfs::path missing;
    // Walks up to the highest folder that does not exist yet. With only /h present and /h/a/b
    // wanted, `missing` ends as /h/a.
    for (stdfs::path p = folder; !p.empty() && !stdfs::exists(p, ec); p = p.parent_path()) missing = p;
    if (!missing.empty()) {
      quilm::fs::create_dirs(folder, ec);
      if (ec) return std::unexpected(McpError::from_io(folder, ec.value()));
      // Restricts just the folders made here, from the deepest up to `missing`; folders that were
      // there before keep their mode.
      for (stdfs::path p = folder; p.string().size() >= missing.string().size(); p = p.parent_path()) {
        ::chmod(p.c_str(), 0700);
        if (p == missing) break;
      }
    }
    // A folder made through a link must not have led outside either.
    if (w.workspace) {
      auto again = write_target(file, w.workspace);
      if (!again) return std::unexpected(again.error());
    }
  }
  // Held across all attempts until the function returns. The mutex is not recursive, so neither
  // w.edit nor w.before_commit may write the same file through this function.
  auto guard = WRITE_LOCK.lock(*target);
  for (int attempt = 0; attempt < kWriteTries; ++attempt) {
    auto current = read_current(*target);
    if (!current) return std::unexpected(current.error());
    auto next = w.edit(*current, attempt > 0);
    if (!next) return std::unexpected(next.error());

    struct stat st {};
    const bool existed = ::stat(target->c_str(), &st) == 0;
    const mode_t mode = existed ? (st.st_mode & 07777) : 0600;
    // The temporary file shares the target's folder because rename replaces atomically only within
    // one file system.
    const stdfs::path tmp =
        folder / ("." + target->filename().string() + "." + random_hex_token(16) + ".tmp");
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
      return std::unexpected(McpError::internal("write " + path_text(tmp) + ": " + fs::errno_text(errno)));
    auto drop = [&] { ::unlink(tmp.c_str()); };
    // The owner is set before the mode because changing the owner can clear the set-uid and
    // set-gid bits.
    if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
      (void)::fchown(fd.get(), st.st_uid, st.st_gid);  // only a privileged process may; EPERM leaves it ours
    ::fchmod(fd.get(), mode);
    if (auto r = write_all(fd.get(), *next, tmp); !r) {
      drop();
      return std::unexpected(r.error());
    }
    // The data must reach the disk before the rename, or a crash could leave the name pointing at
    // an incomplete file. errno is saved first because the unlink in drop may change it.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
      const int e = errno;
      drop();
      return std::unexpected(McpError::internal("write " + path_text(tmp) + ": " + fs::errno_text(e)));
    }
    // Runs between writing the temporary file and the comparison, so a change the hook makes to
    // the target is noticed and leads to a retry.
    if (w.before_commit) w.before_commit();
    auto again = read_current(*target);
    // A file that has appeared or vanished also counts as changed. A failed read goes round again
    // too, and if it persists the read at the top of the loop returns the error.
    if (!again || *again != *current) {
      drop();
      continue;  // changed under us: redo the edit on what is there now
    }
    if (::rename(tmp.c_str(), target->c_str()) != 0) {
      const int e = errno;
      drop();
      return std::unexpected(McpError::internal("rename " + path_text(tmp) + " -> " + path_text(*target) +
                                                ": " + fs::errno_text(e)));
    }
    // Syncing the folder makes the rename itself durable. Failure is ignored, as the new file is
    // already in place.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return *target;
  }
  return std::unexpected(McpError::conflict(std::string(kConflictText)));
}

}  // namespace config

namespace templates {

// The date is in UTC: 86400000 ms is 86400 s and gives "19700102".
std::string backup_date(std::int64_t now_ms) {
  if (now_ms < 0) return "unknown";
  const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Copies x.json to .x.json.bak-19700102 in the same folder, with the file's mode.
Result<void> backup_before_write(const stdfs::path& file) {
  const stdfs::path backup =
      file.parent_path() / ("." + file.filename().string() + ".bak-" + backup_date(util::now_ms()));
  struct stat bst {};
  // The first copy of the day stands, so it shows the file as it was before that day's first
  // rewrite.
  if (::lstat(backup.c_str(), &bst) == 0) return {};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  auto bytes = fs::read_file(file);
  if (!bytes) return fail("备份失败: " + bytes.error());
  UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("备份失败: " + backup.string() + ": " + fs::errno_text(errno));
  ::fchmod(fd.get(), st.st_mode & 07777);
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the unlink can change it. The partial copy has to go, since its mere presence
      // would make later calls that day skip the backup.
      const int e = errno;
      ::unlink(backup.c_str());
      return fail("备份失败: " + backup.string() + ": " + fs::errno_text(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace templates

}  // namespace quilm::mcp

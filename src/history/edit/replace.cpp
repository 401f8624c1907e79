#include "history/edit/replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "history/edit/backup.h"

namespace quilm::history::edit {

namespace fr = platform::file_replace;
namespace stdfs = std::filesystem;

namespace {

// Reads that go a piece at a time use one buffer of this size, small enough to stay in the cache.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

std::string conflict(std::string_view stage) { return fmt::format("{}: {}", kConflict, stage); }

// A source checked and its folder held open, so later steps act on the same folder.
struct Located {
  UniqueFd dir;
  std::string name;
  SourceSnapshot snap;
};

Result<Located> locate(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(fmt::format("native source {} is unavailable: {}", path.string(), fs::errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return fail(
        fmt::format("native source must be an existing regular file, not a symlink: {}", path.string()));
  stdfs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = fr::open_dir_nofollow(parent);
  if (!dir) {
    if (dir.error().is_link || dir.error().err == ELOOP)
      return fail(fmt::format("native source directory is a symlink: {}", dir.error().at.string()));
    return fail(fmt::format("native source directory {} is unavailable: {}", dir.error().at.string(),
                            fs::errno_text(dir.error().err)));
  }
  Located l{std::move(*dir), path.filename().string(), {}};
  auto snap = fr::snapshot_at(l.dir.get(), l.name);
  if (!snap) return fail(fmt::format("native source {} is unavailable: {}", path.string(), snap.error()));
  if (snap->kind != fr::Kind::regular)
    return fail(
        fmt::format("native source must be an existing regular file, not a symlink: {}", path.string()));
  l.snap.file = *snap;
  l.snap.read_only = fr::read_only_at(l.dir.get(), l.name);
  return l;
}

Result<UniqueFd> open_at(int dir, const std::string& name) {
  auto fd = fs::open_placed_at(dir, name, name, {.follow_links = false});
  if (!fd) return fail(fs::cause_text(fd.error()));
  return std::move(*fd);
}

}  // namespace

Result<std::string> read_up_to(int fd, std::uint64_t expected_size, std::uint64_t limit) {
  std::string out;
  // One byte past the expected size, so the read that finds the end needs no growth (growing a
  // 64 MiB buffer copies it whole). The buffer is read into as it is, not cleared first.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, limit) + 1);
  std::size_t got = 0;
  int err = 0;
  for (;;) {
    out.resize_and_overwrite(want, [&](char* p, std::size_t n) {
      // Large pages for a large buffer: a 64 MiB read otherwise spends about as long taking
      // 16384 page faults as copying.
      if (got == 0 && n >= (std::size_t{4} << 20)) {
        const auto page = std::uintptr_t{2} << 20;
        const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
        if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
      }
      while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) {
          want = 0;  // the end (or an error): no further round
          break;
        }
        got += static_cast<std::size_t>(r);
      }
      return got;
    });
    if (err != 0) return fail(fs::errno_text(err));
    if (want == 0 || out.size() > limit) break;
    want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() + 65536, limit + 1));
  }
  return out;
}

namespace {

// Removes a staging file unless it was consumed.
struct Staged {
  int dir;
  std::string name;
  bool keep = false;
  ~Staged() {
    if (!keep && !name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
};

Result<void> backup_destination_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("inspect native backup: {}", fs::errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode) || fr::read_only_at(dir, name))
    return fail(std::string("native backup must be a writable regular file, not a symlink"));
  return {};
}

Result<stdfs::path> backup_impl(const stdfs::path& source, std::string_view content, bool hidden,
                                bool private_copy) {
  QTRY_VOID(check_document_limit(content.size()));
  UniqueFd source_fd;
  if (!private_copy) {
    auto a = QTRY(locate(source));
    auto fd = open_at(a.dir.get(), a.name);
    if (!fd) return fail(fmt::format("open backup security source: {}", fd.error()));
    auto b = fr::snapshot_fd(fd->get());
    if (!b) return fail(fmt::format("inspect backup security source: {}", b.error()));
    if (!fr::same(a.snap.file, *b)) return fail(conflict("native backup security source changed"));
    source_fd = std::move(*fd);
  }
  auto target = backup_path(source, hidden);
  if (!target) return fail(std::string("backup source has no filename"));
  stdfs::path folder = target->parent_path();
  if (folder.empty()) return fail(std::string("backup source has no parent"));
  auto dir = fr::open_dir_nofollow(folder);
  if (!dir) {
    if (dir.error().is_link || dir.error().err == ELOOP)
      return fail(std::string("backup directory must not be a symlink"));
    return fail(fmt::format("inspect backup directory: {}", fs::errno_text(dir.error().err)));
  }
  std::string name = target->filename().string();
  QTRY_VOID(backup_destination_at(dir->get(), name));
  Staged staged{dir->get(), fmt::format(".quilm-backup-{}.tmp", ids::uuid_v4())};
  auto out = fr::create_exclusive(dir->get(), staged.name);
  if (!out) {
    staged.name.clear();
    return fail(fmt::format("stage native backup: {}", out.error()));
  }
  if (private_copy) {
    if (::fchmod(out->get(), 0600) != 0)
      return fail(fmt::format("restrict private backup: {}", fs::errno_text(errno)));
  } else if (auto c = fr::copy_access(source_fd.get(), out->get()); !c) {
    return fail(fmt::format("preserve native permissions: {}", c.error()));
  }
  if (auto w = fr::write_all_and_sync(out->get(), content); !w)
    return fail(fmt::format("write native backup: {}", w.error()));
  out->reset();
  QTRY_VOID(backup_destination_at(dir->get(), name));
  if (::renameat(dir->get(), staged.name.c_str(), dir->get(), name.c_str()) != 0)
    return fail(fmt::format("publish native backup: {}", fs::errno_text(errno)));
  staged.keep = true;
  (void)fr::sync_dir(dir->get());
  return *target;
}

// A writer that opened the path in the moment between our swap and the swap back appended to the
// new file; what it wrote past our content goes back onto the restored transcript.
void carry_late_appends(int dir, const std::string& from, const std::string& to, std::size_t ours) {
  UniqueFd src = fs::open_placed_at(dir, from, from, {.follow_links = false}).value_or(UniqueFd());
  if (!src) return;
  const int in = src.get();
  struct stat st {};
  if (::fstat(in, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= ours) return;
  std::string tail(static_cast<std::size_t>(st.st_size) - ours, '\0');
  ssize_t got = ::pread(in, tail.data(), tail.size(), static_cast<off_t>(ours));
  if (got <= 0) return;
  tail.resize(static_cast<std::size_t>(got));
  int out = ::openat(dir, to.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return;
  UniqueFd dst(out);
  (void)fr::write_all_and_sync(out, tail);
}

// Whether the open file holds exactly the pieces of `want` one after another, read a piece at a
// time.
bool same_content_fd(int fd, std::span<const std::string_view> want) {
  std::string buf(kReadPiece, '\0');
  std::size_t part = 0, in_part = 0;  // the next expected byte: want[part][in_part]
  std::uint64_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      while (part < want.size() && in_part == want[part].size()) ++part, in_part = 0;
      return part == want.size();
    }
    at += static_cast<std::uint64_t>(n);
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      if (part == want.size()) return false;
      const std::size_t k = std::min(got.size(), want[part].size() - in_part);
      if (std::memcmp(got.data(), want[part].data() + in_part, k) != 0) return false;
      got.remove_prefix(k);
      in_part += k;
      if (in_part == want[part].size()) ++part, in_part = 0;
    }
  }
}

bool same_content(int dir, const std::string& name, std::span<const std::string_view> want) {
  UniqueFd owned = fs::open_placed_at(dir, name, name, {.follow_links = false}).value_or(UniqueFd());
  return owned && same_content_fd(owned.get(), want);
}

Result<void> write_at(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(fmt::format("write staged native source: {}", fs::errno_text(n < 0 ? errno : EIO)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// `len` bytes of `in` at `from` to `out` at `to`, copied inside the kernel; false when the system
// or the file system cannot, or the source ends first.
bool copy_range(int in, std::uint64_t from, int out, std::uint64_t to, std::size_t len) {
  auto a = static_cast<loff_t>(from), b = static_cast<loff_t>(to);
  while (len > 0) {
    ssize_t n = ::copy_file_range(in, &a, out, &b, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// The new bytes into the staging file `out` (named `name` in the folder). The stretches they share
// with the source at its start and end are copied from the source inside the kernel, which costs a
// fraction of copying them out of our memory, and the file is then read back against the bytes:
// when the source no longer held what was read there, or the system cannot copy, the bytes are
// written from memory instead. Either way the staging file holds exactly `bytes`.
Result<void> write_staged(int dir, const std::string& name, int out, int src, std::uint64_t src_size,
                          std::string_view bytes, SharedEnds shared) {
  const std::size_t copied = shared.prefix + shared.suffix;
  if (copied >= kReadPiece && copied <= bytes.size() && copied <= src_size) {
    const std::size_t mid_end = bytes.size() - shared.suffix;
    bool ok = copy_range(src, 0, out, 0, shared.prefix) &&
              write_at(out, bytes.substr(shared.prefix, mid_end - shared.prefix), shared.prefix) &&
              copy_range(src, src_size - shared.suffix, out, mid_end, shared.suffix);
    if (ok) {
      int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      UniqueFd back(fd);
      struct stat a {
      }, b{};
      const std::string_view want[] = {bytes};
      ok = fd >= 0 && ::fstat(fd, &a) == 0 && ::fstat(out, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino && same_content_fd(fd, want);
    }
    if (ok) return {};
    if (::ftruncate(out, 0) != 0)
      return fail(fmt::format("write staged native source: {}", fs::errno_text(errno)));
  }
  return write_at(out, bytes, 0);
}

std::string holder_text(pid_t pid) {
  return fmt::format("native source is open in another process (pid {}); close that session first", pid);
}

}  // namespace

Result<void> check_document_limit(std::size_t length) {
  if (length > COMPLETE_DOCUMENT_LIMIT)
    return fail(
        std::string("native session document exceeds the complete-document limit (64 MiB); no editable "
                    "prefix was returned"));
  return {};
}

bool same_snapshot(const SourceSnapshot& a, const SourceSnapshot& b) { return fr::same(a.file, b.file); }

Result<SourceSnapshot> check_native_source(const stdfs::path& path) { return QTRY(locate(path)).snap; }

namespace {

// The checks around a read of the source: snapshot A of the path, the open file the same as A,
// `body` reading the open file, and the path still A afterwards.
Result<SourceSnapshot> read_checked(const stdfs::path& path,
                                    const std::function<Result<void>(int fd, std::uint64_t size)>& body) {
  auto a = QTRY(locate(path));
  QTRY_VOID(check_document_limit(a.snap.file.size));
  auto fd = open_at(a.dir.get(), a.name);
  if (!fd) return fail(fmt::format("read native source {}: {}", path.string(), fd.error()));
  auto b = QTRY(fr::snapshot_fd(fd->get()));
  if (!fr::same(a.snap.file, b)) return fail(conflict("native source changed during read"));
  QTRY_VOID(body(fd->get(), a.snap.file.size));
  auto c = QTRY(locate(path));
  if (!same_snapshot(a.snap, c.snap)) return fail(conflict("native source changed during read"));
  return a.snap;
}

}  // namespace

Result<SourceRead> read_native_source(const stdfs::path& path) {
  SourceRead out;
  out.snapshot = QTRY(read_checked(path, [&](int fd, std::uint64_t size) -> Result<void> {
    auto bytes = read_up_to(fd, size, COMPLETE_DOCUMENT_LIMIT);
    if (!bytes) return fail(fmt::format("read native source {}: {}", path.string(), bytes.error()));
    QTRY_VOID(check_document_limit(bytes->size()));
    out.bytes = std::move(*bytes);
    return {};
  }));
  return out;
}

Result<SourceSnapshot> read_native_source_in_pieces(const stdfs::path& path,
                                                    const std::function<void(std::string_view)>& sink) {
  return read_checked(path, [&](int fd, std::uint64_t) -> Result<void> {
    std::string buf(kReadPiece, '\0');
    std::uint64_t total = 0;
    // Stops after one byte past the limit, as the whole read does.
    while (total <= COMPLETE_DOCUMENT_LIMIT) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), COMPLETE_DOCUMENT_LIMIT + 1 - total));
      ssize_t r = ::read(fd, buf.data(), want);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(fmt::format("read native source {}: {}", path.string(), fs::errno_text(errno)));
      if (r == 0) break;
      total += static_cast<std::uint64_t>(r);
      sink(std::string_view(buf.data(), static_cast<std::size_t>(r)));
    }
    return check_document_limit(static_cast<std::size_t>(total));
  });
}

Result<void> check_backup_destination(const stdfs::path& backup) {
  stdfs::path folder = backup.parent_path();
  auto dir = fr::open_dir_nofollow(folder.empty() ? stdfs::path(".") : folder);
  if (!dir) {
    if (dir.error().is_link || dir.error().err == ELOOP)
      return fail(std::string("backup directory must not be a symlink"));
    return fail(fmt::format("inspect backup directory: {}", fs::errno_text(dir.error().err)));
  }
  return backup_destination_at(dir->get(), backup.filename().string());
}

void drop_cached_backup(const stdfs::path& source) {
  auto target = backup_path(source, false);
  if (!target) return;
  auto dir = fr::open_dir_nofollow(target->parent_path().empty() ? stdfs::path(".") : target->parent_path());
  if (!dir) return;
  const std::string name = target->filename().string();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd owned(fd);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

Result<stdfs::path> write_backup(const stdfs::path& source, std::string_view content, bool hidden) {
  return backup_impl(source, content, hidden, false);
}

Result<stdfs::path> write_private_backup(const stdfs::path& source, std::string_view content, bool hidden) {
  return backup_impl(source, content, hidden, true);
}

Result<StagedSave> StagedSave::stage(const stdfs::path& path, std::string_view bytes,
                                     const SourceSnapshot& expected, SharedEnds shared) {
  QTRY_VOID(check_document_limit(bytes.size()));
  auto m = QTRY(locate(path));
  if (!same_snapshot(expected, m.snap)) return fail(conflict("native source changed while preparing save"));
  if (expected.read_only) return fail(fmt::format("native source is read-only: {}", path.string()));
  auto src = open_at(m.dir.get(), m.name);
  if (!src) return fail(fmt::format("open native source security metadata: {}", src.error()));
  auto h = fr::snapshot_fd(src->get());
  if (!h) return fail(fmt::format("inspect native source: {}", h.error()));
  if (!fr::same(expected.file, *h))
    return fail(conflict("native source changed before security metadata snapshot"));

  StagedSave save;
  save.path_ = path;
  save.expected_ = expected;
  save.size_ = bytes.size();
  save.name_ = m.name;
  save.staged_ = fmt::format(".quilm-session-{}.tmp", ids::uuid_v4());
  auto out = fr::create_exclusive(m.dir.get(), save.staged_);
  if (!out) {
    save.staged_.clear();
    return fail(fmt::format("stage native source: {}", out.error()));
  }
  save.dir_ = std::move(m.dir);
  // Written and flushed before it takes the name: a crash after the swap never leaves an empty file.
  QTRY_VOID(
      write_staged(save.dir_.get(), save.staged_, out->get(), src->get(), expected.file.size, bytes, shared));
  if (auto c = fr::copy_access(src->get(), out->get()); !c)
    return fail(fmt::format("preserve native permissions: {}", c.error()));
  if (::fsync(out->get()) != 0)
    return fail(fmt::format("flush staged native source: {}", fs::errno_text(errno)));
  out->reset();
  return save;
}

StagedSave::~StagedSave() {
  if (!staged_.empty() && dir_) ::unlinkat(dir_.get(), staged_.c_str(), 0);
}

namespace {

// The file a save swaps out, and what it is checked against.
struct SwappedOut {
  int dir;
  const stdfs::path& path;
  const SourceSnapshot& expected;
  std::optional<std::span<const std::string_view>> replaced;
  bool keep_backup;
  const std::string& backup_name;
};

// Takes the backup's name for the swapped-out file: before that, the source must still be the one
// that was read and the destination a place a backup may go.
Result<void> prepare_backup(const SwappedOut& o) {
  auto again = locate(o.path);
  if (!again || !same_snapshot(o.expected, again->snap))
    return fail(conflict("native source changed while preparing backup"));
  QTRY_VOID(backup_destination_at(o.dir, o.backup_name));
  auto after = locate(o.path);
  if (!after || !same_snapshot(o.expected, after->snap))
    return fail(conflict("native source changed while backing up"));
  return {};
}

// After the swap nobody may hold the swapped-out file open, and it must still be the one that was
// read (device, inode, size, mtime, in that order). The holder walk comes first: a writer that
// opened the old file before the swap is either still holding it (seen) or has closed it, and then
// its write is complete and shows in the size.
Result<void> verify_swapped_out(const SwappedOut& o, const std::string& old_name) {
  if (auto pid = fr::open_holder(o.expected.file.dev, o.expected.file.ino)) return fail(holder_text(*pid));
  auto old = fr::snapshot_at(o.dir, old_name);
  if (!old || old->dev != o.expected.file.dev || old->ino != o.expected.file.ino ||
      old->size != o.expected.file.size || old->mtime_ns != o.expected.file.mtime_ns)
    return fail(conflict("native source changed while saving"));
  // What becomes the backup is exactly the content that was read: a rewrite in place that kept
  // size and time is caught here too.
  if (o.replaced && !same_content(o.dir, old_name, *o.replaced))
    return fail(conflict("native source changed while saving"));
  return {};
}

// The replaced file, checked, under `old_name`: it becomes the backup (true: the name is kept),
// or goes.
bool settle_swapped_out(const SwappedOut& o, const std::string& old_name) {
  if (o.keep_backup) {
    // The destination was checked before the swap; one that turned into a folder since makes
    // the rename fail, and the replaced content then stays where it is, named in the log.
    if (backup_destination_at(o.dir, o.backup_name) &&
        ::renameat(o.dir, old_name.c_str(), o.dir, o.backup_name.c_str()) == 0)
      return true;
    log::line("history", fmt::format("native backup of {} not refreshed; the replaced content is kept at {}",
                                     o.path.string(), (o.path.parent_path() / old_name).string()));
    return true;
  }
  ::unlinkat(o.dir, old_name.c_str(), 0);
  return false;
}

// Without an exchange: keep the old file under a second name, move the new one in, and move the
// old one back when it turns out changed.
Result<void> replace_by_link(const SwappedOut& o, Staged& staged, const std::string& name) {
  std::string bak = fmt::format(".quilm-original-{}.bak", ids::uuid_v4());
  if (::linkat(o.dir, name.c_str(), o.dir, bak.c_str(), 0) != 0) {
    int e = errno;
    return fail(fmt::format("replace native source {}: native replacement failed ({}): {}", o.path.string(),
                            e, fs::errno_text(e)));
  }
  if (::renameat(o.dir, staged.name.c_str(), o.dir, name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(o.dir, bak.c_str(), 0);
    return fail(fmt::format(
        "replace native source {}: native replacement failed ({}): {}; destination was not overwritten",
        o.path.string(), e, fs::errno_text(e)));
  }
  staged.keep = true;
  if (auto ok = verify_swapped_out(o, bak); !ok) {
    if (::renameat(o.dir, bak.c_str(), o.dir, name.c_str()) != 0)
      return fail(fmt::format("{}; restoration failed: {}; original preserved at {}", ok.error(),
                              fs::errno_text(errno), (o.path.parent_path() / bak).string()));
    return fail(ok.error() + "; original source restored");
  }
  (void)settle_swapped_out(o, bak);
  (void)fr::sync_dir(o.dir);
  return {};
}

}  // namespace

Result<void> StagedSave::commit(bool keep_backup, const StageHook& hook,
                                std::optional<std::span<const std::string_view>> replaced) && {
  auto stage = [&](std::string_view s) {
    if (hook) hook(s);
  };
  const stdfs::path& path = path_;
  const SourceSnapshot& expected = expected_;
  const int dir = dir_.get();
  // Removes the staging file on every way out unless it was consumed.
  Staged staged{dir, std::exchange(staged_, std::string())};
  const std::string& name = name_;
  stage("staged");

  auto n = QTRY(locate(path));
  if (n.snap.read_only || !same_snapshot(expected, n.snap))
    return fail(conflict("native source changed while saving"));
  stage("checked");

  // The backup is the replaced file itself: once the swap is checked, the file that held the read
  // content (same inode, size and time, held by nobody) takes the backup's name. So it has the
  // source's mode, owner, group and ACL, costs no copy, and an earlier backup stays as it was
  // whenever a save fails.
  const std::string backup_name = backup_path(path, false).value_or(stdfs::path()).filename().string();
  const SwappedOut old{dir, path, expected, replaced, keep_backup, backup_name};
  if (keep_backup) {
    QTRY_VOID(prepare_backup(old));
    stage("backed-up");
  }

  // An engine that keeps the transcript open would go on writing into the replaced file and lose
  // everything it writes after the save.
  if (auto pid = fr::open_holder(expected.file.dev, expected.file.ino)) return fail(holder_text(*pid));

  const int ex = fr::exchange(dir, staged.name, name);
  if (ex == 0) {
    stage("swapped");
    if (auto ok = verify_swapped_out(old, staged.name); !ok) {
      if (fr::exchange(dir, staged.name, name) != 0)
        return fail(fmt::format("{}; original preserved at {}", ok.error(),
                                (path.parent_path() / staged.name).string()));
      carry_late_appends(dir, staged.name, name, size_);
      return ok;
    }
    staged.keep = settle_swapped_out(old, staged.name);
    (void)fr::sync_dir(dir);
    return {};
  }
  if (!fr::exchange_unsupported(ex))
    return fail(fmt::format("replace native source {}: native replacement failed ({}): {}", path.string(), ex,
                            fs::errno_text(ex)));
  return replace_by_link(old, staged, name);
}

Result<void> replace_with_backup(const stdfs::path& path, std::string_view bytes,
                                 const SourceSnapshot& expected, bool keep_backup, const StageHook& hook) {
  auto staged = QTRY(StagedSave::stage(path, bytes, expected));
  return std::move(staged).commit(keep_backup, hook);
}

Result<void> replace_without_backup(const stdfs::path& path, std::string_view bytes) {
  auto snap = QTRY(check_native_source(path));
  return replace_with_backup(path, bytes, snap, false);
}

}  // namespace quilm::history::edit

/*
 * Brings a transcript from a remote workspace to a local file and reads one page from it.
 * `load_remote_session_page` drives the work: the transport's text goes into `Base64Stream::feed`,
 * which hands decoded bytes to `RemoteCopyWriter::write`, which fills a temporary file. The order
 * matters: `finish` must push out the decoder's last bytes before `commit` compares and renames
 * the file, and paging starts only after that. A failure at any step ends the fetch and leaves the
 * earlier copy in place until the rename.
 */
#include "history/reader/remote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/fs.h"
#include "core/ids.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/wsl_transport.h"
#include "history/reader.h"
#include "history/reader/pages.h"
#include "settings/paths.h"

namespace quilm::history::reader {

namespace stdfs = std::filesystem;
namespace wsl = engine::wsl_transport;

namespace {

// Raw script output the fetch accepts: the Base64 of the largest transcript plus room for the
// transport's own noise lines.
constexpr std::size_t kRemoteOutputCap = (kRemoteTranscriptLimit + 2) / 3 * 4 + (1 << 20);
// An 89 MB transfer over a slow link takes minutes, not the 30 s a small script gets.
constexpr std::chrono::minutes kRemoteFetchDeadline{10};

// Gives the symbol's six-bit value, so 'b' is 27, or -1 for anything else. "=" also gives -1;
// `feed` handles it before calling here.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string errno_text(int e) { return std::strerror(e); }

// A write may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
// After an error, part of `bytes` may already be in the file.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether the file at `path` holds exactly the bytes of the open file `fd` (of `size` bytes).
bool same_bytes(const stdfs::path& path, int fd, std::uint64_t size) {
  // A missing copy, as on the first fetch, or a symbolic link in its place fails to open and
  // counts as different.
  UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (other.get() < 0) return false;
  struct stat st {};
  if (::fstat(other.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  // Writing left the offset at the end of the file, so it is rewound before reading.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::array<char, 64 * 1024> a{}, b{};
  for (;;) {
    ssize_t n = ::read(fd, a.data(), a.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // The open file has ended; the other must end here too, even if it grew after its size was
      // taken.
      char extra;
      return ::read(other.get(), &extra, 1) == 0;
    }
    // Reads may come back short, so `b` is filled until it holds as many bytes as `a` before the
    // two are compared.
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      ssize_t m = ::read(other.get(), b.data() + got, static_cast<std::size_t>(n) - got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(a.data(), b.data(), got) != 0) return false;
  }
}

}  // namespace

std::string remote_page_script(std::string_view remote_path) {
  const std::string p = wsl::shell_quote(remote_path);
  // The size test is strict, so a file of exactly the limit passes. `-w0` is needed because the
  // decoder refuses a line break between symbols. Doubled braces come out of the format as single
  // ones.
  return fmt::format(
      "sz=$(stat -c %s -- {0} 2>/dev/null) || {{ echo '远程会话文件不可读' >&2; exit 3; }}; "
      "if [ \"$sz\" -gt {1} ]; then echo \"远程会话文件过大(${{sz}}B,上限 {1}B)\" >&2; exit 4; fi; "
      "base64 -w0 -- {0}\n",
      p, kRemoteTranscriptLimit);
}

stdfs::path remote_copy_path(std::string_view workspace_path, std::string_view engine,
                             std::string_view session_id, std::string_view remote_path) {
  // Hashing keeps the slashes of the paths out of the file name, while the same four values lead
  // back to the same copy.
  std::string name = fmt::format("{}|{}|{}|{}", workspace_path, engine, session_id, remote_path);
  return paths::app_home() / "remote-sessions" / (ids::sha256_hex(name) + ".jsonl");
}

// ---- Base64 ----

Result<void> Base64Stream::feed(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Counts every input byte across calls, white space included, so an error gives the position
    // in the whole stream.
    const std::uint64_t at = offset_++;
    // Space before the first symbol is skipped; after it, space ends the text. "QUJD" with a final
    // newline passes, but "QU JD" fails at offset 3.
    if (is_space(c)) {
      if (started_) trailing_ws_ = true;
      continue;
    }
    if (trailing_ws_ || ended_) return fail(fmt::format("invalid byte {} at offset {}", c, at));
    started_ = true;
    if (c == '=') {
      // One byte needs two symbols, so "=" cannot be the first or second of a group.
      if (have_ < 2) return fail(fmt::format("invalid byte {} at offset {}", c, at));
      ++fill_;
      ++have_;
      quad_ <<= 6;
    } else {
      int v = base64_value(c);
      if (v < 0 || fill_ > 0) return fail(fmt::format("invalid byte {} at offset {}", c, at));
      quad_ = (quad_ << 6) | static_cast<std::uint32_t>(v);
      ++have_;
    }
    // For "QUI=" the values 16, 20, 8 and the fill's 0 make 0x414200; with one fill only the bytes
    // 0x41 and 0x42 are kept. A group may be split between calls, since its state lives in the
    // members.
    if (have_ == 4) {
      out_ += static_cast<char>((quad_ >> 16) & 0xFF);
      if (fill_ < 2) out_ += static_cast<char>((quad_ >> 8) & 0xFF);
      if (fill_ < 1) out_ += static_cast<char>(quad_ & 0xFF);
      // A padded group is the last one: any symbol after it is refused.
      if (fill_ > 0) ended_ = true;
      quad_ = 0;
      have_ = 0;
      fill_ = 0;
    }
  }
  if (out_.size() >= (1 << 20)) return flush();
  return {};
}

// The buffer is cleared even when the sink fails, so no bytes are offered to it twice.
Result<void> Base64Stream::flush() {
  if (out_.empty()) return {};
  auto r = sink_(out_);
  out_.clear();
  if (!r) sink_failed_ = true;
  return r;
}

// Call it once after the last `feed`: it refuses an incomplete group and delivers the bytes still
// below the 1 MiB mark.
Result<void> Base64Stream::finish() {
  if (have_ != 0) return fail(fmt::format("invalid length: {} symbol(s) left over at the end", have_));
  return flush();
}

// ---- the copy ----

Result<RemoteCopyWriter> RemoteCopyWriter::open(const stdfs::path& copy) {
  // The temporary file sits beside the copy because a rename cannot cross file systems; the random
  // part keeps simultaneous fetches apart.
  stdfs::path temp =
      copy.parent_path() / fmt::format(".{}.{}.tmp", copy.filename().string(), ids::uuid_v4_simple());
  // Opened for reading too, since `commit` reads the bytes back to compare them.
  UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(fmt::format("写缓存失败: {}", errno_text(errno)));
  return RemoteCopyWriter(copy, std::move(temp), std::move(fd));
}

// A moved-from path need not be empty, so `temp_` is emptied explicitly; otherwise the old
// object's destructor would unlink the file the new one owns.
RemoteCopyWriter::RemoteCopyWriter(RemoteCopyWriter&& o) noexcept
    : copy_(std::move(o.copy_)),
      temp_(std::exchange(o.temp_, {})),
      fd_(std::move(o.fd_)),
      buffer_(std::move(o.buffer_)),
      size_(o.size_) {}

RemoteCopyWriter::~RemoteCopyWriter() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Gathers small pieces into writes of at least 4 MiB. `size_` counts buffered bytes as well,
// because `commit` compares the full length.
Result<void> RemoteCopyWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  size_ += bytes.size();
  if (buffer_.size() < (4 << 20)) return {};
  auto r = write_all(fd_.get(), buffer_);
  buffer_.clear();
  if (!r) return fail(fmt::format("写缓存失败: {}", r.error()));
  return {};
}

Result<bool> RemoteCopyWriter::commit() {
  // The buffered rest must reach the file first, or the comparison would see a shorter transcript.
  if (auto r = write_all(fd_.get(), buffer_); !r) return fail(fmt::format("写缓存失败: {}", r.error()));
  buffer_.clear();
  // The copy's size and time are the page cache's key: an unchanged transcript keeps both.
  if (same_bytes(copy_, fd_.get(), size_)) return false;
  // Synced before the rename, so that a crash does not leave the copy's name on contents that
  // never reached the disk.
  if (::fsync(fd_.get()) != 0) return fail(fmt::format("写缓存失败: {}", errno_text(errno)));
  if (::rename(temp_.c_str(), copy_.c_str()) != 0)
    return fail(fmt::format("缓存落位失败: {}", errno_text(errno)));
  // The temporary name no longer exists, so the destructor has nothing to remove.
  temp_.clear();
  UniqueFd dir(::open(copy_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return true;
}

// ---- the command ----

namespace {

std::optional<engine::RemoteTransport> transport_of(std::shared_ptr<db::Db> db, std::string workspace) {
  return wsl::transport_for_workspace(*db, workspace);
}

Result<stdfs::path> prepare_copy_folder(std::string workspace, std::string engine, std::string session,
                                        std::string remote) {
  stdfs::path copy = remote_copy_path(workspace, engine, session, remote);
  std::error_code ec;
  quilm::fs::create_dirs(copy.parent_path(), ec);
  if (ec) return fail(fmt::format("创建缓存目录失败: {}", ec.message()));
  // The copies hold whole transcripts: the folder is the owner's alone.
  if (::chmod(copy.parent_path().c_str(), 0700) != 0)
    return fail(fmt::format("创建缓存目录失败: {}", errno_text(errno)));
  return copy;
}

}  // namespace

// `services` is a reference used after suspension points, so the caller must keep it alive until
// the task ends.
runtime::Task<Result<SessionPage>> load_remote_session_page(HistoryServices& services,
                                                            std::string workspace_path, std::string engine,
                                                            std::string session_id, std::string remote_path,
                                                            std::optional<std::uint64_t> limit,
                                                            std::optional<std::int64_t> before_seq,
                                                            std::optional<bool> force_reload) {
  if (!is_native_session_path(engine, remote_path))
    co_return fail(fmt::format("远程会话路径不合法: {}", remote_path));
  if (!services.db || !services.page_cache) co_return fail(std::string("the session history is not open"));
  auto transport = co_await runtime::on_blocking(transport_of, services.db, workspace_path);
  if (!transport) co_return fail(fmt::format("工作区 {} 未登记远程传输", workspace_path));

  auto copy =
      co_await runtime::on_blocking(prepare_copy_folder, workspace_path, engine, session_id, remote_path);
  if (!copy) co_return std::unexpected(std::move(copy).error());
  auto writer = RemoteCopyWriter::open(*copy);
  if (!writer) co_return std::unexpected(std::move(writer).error());

  // Decoded as it arrives: the transcript (up to 64 MiB, 89 MB as text) is never held whole.
  auto out = std::make_shared<RemoteCopyWriter>(std::move(*writer));
  // Shared pointers are used because `std::function` needs a copyable callable and the writer can
  // only be moved.
  auto decoder = std::make_shared<Base64Stream>([out](std::string_view bytes) { return out->write(bytes); });
  std::function<Result<void>(std::string_view)> sink = [decoder](std::string_view text) -> Result<void> {
    auto r = decoder->feed(text);
    // Only the decoder's own errors get this prefix; the writer's errors already carry theirs.
    if (!r && !decoder->sink_failed()) return fail(fmt::format("远程转录本解码失败: {}", r.error()));
    return r;
  };
  wsl::StreamedOptions options;
  options.deadline = kRemoteFetchDeadline;
  options.cap = kRemoteOutputCap;
  auto run = wsl::run_remote_script_streamed(std::move(*transport), remote_page_script(remote_path), options,
                                             std::move(sink));
  auto ran = co_await std::move(run);
  if (!ran) co_return fail(std::move(ran.error().text));
  // The cap is 90527064 bytes: 89478488 of Base64 for 64 MiB, plus 1 MiB. Output cut short must
  // not become the copy.
  if (ran->truncated)
    co_return fail(fmt::format("远程转录本解码失败: output exceeds {} bytes", kRemoteOutputCap));
  if (auto r = decoder->finish(); !r) {
    if (decoder->sink_failed()) co_return std::unexpected(std::move(r).error());
    co_return fail(fmt::format("远程转录本解码失败: {}", r.error()));
  }
  auto commit = [out] { return out->commit(); };
  auto committed = co_await runtime::on_blocking(std::move(commit));
  // Whether the copy was replaced does not matter here: after success it holds the fetched bytes
  // either way.
  if (!committed) co_return std::unexpected(std::move(committed).error());

  auto page = [db = services.db, cache = services.page_cache, engine = std::move(engine),
               session_id = std::move(session_id), path = copy->string(), limit, before_seq,
               force = force_reload.value_or(false)] {
    return load_remote_page(*db, *cache, engine, session_id, path, limit, before_seq, force);
  };
  co_return co_await runtime::on_blocking(std::move(page));
}

}  // namespace quilm::history::reader

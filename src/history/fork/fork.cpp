#include "history/fork/fork.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zstd.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/beside.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/time.h"
#include "history/discovery.h"
#include "history/extract/line_json.h"
#include "history/extract/messages.h"
#include "history/extract/summary.h"
#include "history/fork/claude_source.h"
#include "history/fork/lines.h"
#include "history/reader.h"
#include "history/text.h"
#include "settings/db.h"

namespace quilm::history::fork {

QUILM_JSON_DEFINE(ForkPlan) = {
    {"sourceSessionId", &R::source_session_id},
    {"sourceEngine", &R::source_engine},
    {"workspacePath", &R::workspace_path},
    {"targetSessionId", &R::target_session_id},
    {"atTip", &R::at_tip},
    {"keepRecords", &R::keep_records, skip_none},
    {"sourceTitle", &R::source_title},
    {"degraded", &R::degraded, skip_empty},
};

namespace stdfs = std::filesystem;

namespace {

constexpr std::int64_t kFramesPerSession = 5000;
constexpr std::int64_t kFramesTotal = 100000;

std::optional<std::string> trimmed_text(const std::optional<std::string>& v) {
  if (v && !text::trim(*v).empty()) return v;
  return std::nullopt;
}

bool blank_bytes(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

// One block of the line copy: a block of the source's bytes (whole lines, read into it and copied
// from it without being moved; a value of the same length is replaced in place) and, in order,
// the ranges of it and of text made here (a new value, a rewritten line, a line end) that are
// written. The block is used again once written, so its memory is touched once.
struct Piece {
  struct Range {
    bool made;
    std::size_t at, len;
  };
  std::string src;
  std::size_t src_len = 0;
  std::string made;
  std::vector<Range> ranges;

  void clear() {
    src_len = 0;
    made.clear();
    ranges.clear();
  }
  void source(std::size_t at, std::size_t len) { add(false, at, len); }
  void text(std::string_view t) {
    const std::size_t mark = made.size();
    made.append(t);
    made_since(mark);
  }
  // The bytes appended to `made` since `mark`.
  void made_since(std::size_t mark) { add(true, mark, made.size() - mark); }
  std::string_view range(const Range& r) const {
    return std::string_view(r.made ? made.data() : src.data(), r.made ? made.size() : src_len)
        .substr(r.at, r.len);
  }

 private:
  void add(bool in_made, std::size_t at, std::size_t len) {
    if (len == 0) return;
    if (!ranges.empty() && ranges.back().made == in_made && ranges.back().at + ranges.back().len == at)
      ranges.back().len += len;
    else
      ranges.push_back({in_made, at, len});
  }
};

// The new transcript is written under a temporary name in its final folder, flushed, and only then
// linked to its final name (link fails when the name exists, so nothing is ever overwritten): a
// scan or the engine's own session list never sees a half-written fork.
class ForkFile {
 public:
  static Result<ForkFile> create(const stdfs::path& final_path, mode_t mode) {
    ForkFile f;
    f.final_ = final_path;
    f.temp_ = final_path.parent_path() / fmt::format(".quilm-fork-{}.tmp", ids::uuid_v4());
    int fd = ::open(f.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fs::errno_text(errno));
    f.fd_ = UniqueFd(fd);
    // The engines keep transcripts private; the fork gets the source's permission bits.
    if (::fchmod(fd, mode & 0777) != 0) return fail(fs::errno_text(errno));
    return f;
  }
  ForkFile() = default;
  ForkFile(ForkFile&&) = default;
  ForkFile& operator=(ForkFile&&) = default;
  ~ForkFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  Result<void> write(std::string_view bytes) {
    const off_t at = written_;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fs::errno_text(n < 0 ? errno : EIO));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written_ += n;
    }
    start_flush(at);
    return {};
  }
  // The piece's ranges in one gathered write each IOV_MAX of them.
  Result<void> write(const Piece& piece) {
    const off_t at = written_;
    iov_.clear();
    for (const Piece::Range& r : piece.ranges) {
      std::string_view b = piece.range(r);
      iov_.push_back({const_cast<char*>(b.data()), b.size()});
    }
    std::size_t k = 0;
    while (k < iov_.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(iov_.size() - k, IOV_MAX));
      ssize_t n = ::writev(fd_.get(), iov_.data() + k, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fs::errno_text(n < 0 ? errno : EIO));
      written_ += n;
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        if (iov_[k].iov_len <= left) {
          left -= iov_[k++].iov_len;
        } else {
          iov_[k].iov_base = static_cast<char*>(iov_[k].iov_base) + left;
          iov_[k].iov_len -= left;
          left = 0;
        }
      }
    }
    start_flush(at);
    return {};
  }
  // A descriptor that reads the file being written.
  Result<UniqueFd> reader() const {
    UniqueFd fd(::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(fs::errno_text(errno));
    return fd;
  }
  std::uint64_t size() const { return static_cast<std::uint64_t>(written_); }
  Result<void> publish() {
    if (::fsync(fd_.get()) != 0) return fail(fs::errno_text(errno));
    fd_.reset();
    if (::link(temp_.c_str(), final_.c_str()) != 0) return fail(fs::errno_text(errno));
    ::unlink(temp_.c_str());
    temp_.clear();
    int dir = ::open(final_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

 private:
  // The disk starts on what is written while the rest is still being copied, so the flush at the
  // end waits only for the last piece.
  void start_flush(off_t at) {
    if (written_ - at >= (off_t{1} << 19))
      (void)::sync_file_range(fd_.get(), at, written_ - at, SYNC_FILE_RANGE_WRITE);
  }
  stdfs::path final_, temp_;
  UniqueFd fd_;
  off_t written_ = 0;
  std::vector<iovec> iov_;
};

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode : 0600;
}

// Whether the line can hold the key `key`: it names it, or writes some character as a \u escape
// (the only way a letter of a key can be written otherwise).
bool may_name(std::string_view line, std::string_view key) {
  return line.find(key) != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

// The fork's file read back while it is written: a read waits until the copy has written more or
// has ended, so a reader sees exactly the bytes on disk, in order, and never the rest of a piece.
class WrittenBytes : public extract::ByteSource {
 public:
  explicit WrittenBytes(UniqueFd fd) : fd_(std::move(fd)) {}
  // The file now holds `size` bytes.
  void grown(std::uint64_t size) {
    std::lock_guard lock(mu_);
    size_ = size;
    cv_.notify_all();
  }
  // No more bytes come.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Result<std::size_t> read(char* out, std::size_t n) override {
    std::uint64_t size = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || size_ > at_; });
      size = size_;
    }
    if (at_ >= size) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at_));
    for (;;) {
      ssize_t r = ::pread(fd_.get(), out, n, static_cast<off_t>(at_));
      if (r > 0) {
        at_ += static_cast<std::uint64_t>(r);
        return static_cast<std::size_t>(r);
      }
      if (r == 0 || errno != EINTR) {
        failed_ = true;
        return fail(r == 0 ? std::string("short read") : fs::errno_text(errno));
      }
    }
  }
  // Whether a read failed, which ends the reading early.
  bool failed() const { return failed_; }

 private:
  UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t size_ = 0, at_ = 0;
  bool closed_ = false, failed_ = false;
};

// Summarises the fork's file beside the copy, on the blocking pool, as a read of the finished file
// does: the copy and its flush to disk go on meanwhile. With no pool thread free the reading runs
// on the copying thread once the copy has ended, and reads the finished file.
class WrittenSummary {
 public:
  WrittenSummary(const WrittenSummary&) = delete;
  WrittenSummary(std::string engine, const std::set<std::string>& accepted, UniqueFd written)
      : reading_(std::make_shared<Reading>(std::move(engine), accepted, std::move(written))) {
    reader_ = runtime::beside([r = reading_] { r->run(); });
  }
  ~WrittenSummary() {
    reading_->bytes->close();
    reader_.reset();
  }
  void grown(std::uint64_t size) { reading_->bytes->grown(size); }
  // None when the file could not be read back whole.
  std::optional<SessionSummary> finish() {
    reading_->bytes->close();
    reader_.get();
    if (reading_->bytes->failed()) return std::nullopt;
    return reading_->feed.finish();
  }

 private:
  // What the reading owns, shared with the piece that reads.
  struct Reading {
    Reading(std::string engine, const std::set<std::string>& frames, UniqueFd written)
        : accepted(frames), feed(std::move(engine), accepted) {
      auto source = std::make_unique<WrittenBytes>(std::move(written));
      bytes = source.get();
      lines.emplace(std::move(source));
    }
    void run() {
      // The line is parsed where it lies in the reader's buffer, which has room after it.
      static_assert(extract::LineReader::kViewPadding >= extract::SummaryFeed::kLinePadding);
      std::string_view line;
      for (;;) {
        auto got = lines->next_view(line);
        if (got == extract::LineReader::Got::end) return;
        if (got == extract::LineReader::Got::unreadable) continue;
        feed.padded_line(line);
      }
    }
    const std::set<std::string> accepted;
    extract::SummaryFeed feed;
    WrittenBytes* bytes = nullptr;  // owned by `lines`
    std::optional<extract::LineReader> lines;
  };
  std::shared_ptr<Reading> reading_;
  runtime::Beside<void> reader_;
};

// How the Claude and Codex writers change a line: `member` set to `value` in every object that has
// it, or `rewrite` (which answers whether it changed the object) for the lines `wants` picks.
struct LineRule {
  std::string_view member, value;
  std::function<bool(std::string_view line)> wants;
  std::function<bool(Json&)> rewrite;
};

const auto read_failed = [](const std::string& e) { return fail("读取源转录本失败: " + e); };
const auto write_failed = [](const std::string& e) { return fail("写入分支转录本失败: " + e); };

// The copy of one JSON-lines transcript by the shared rules, a block of the source at a time: the
// next line is found in the block (reading more, or writing the finished lines to make room), the
// rule changes it, and the block's lines go to the fork's file together.
class LineCopy {
 public:
  LineCopy(const LineRule& rule, UniqueFd in, ForkFile& out, std::optional<WrittenSummary>& summing)
      : rule_(rule), in_(std::move(in)), out_(out), summing_(summing) {
    json::append_quoted(quoted_, rule.value);
  }

  // Copies up to `cut` lines (blank ones count but are left out); a last line without its line end
  // only when it is whole.
  Result<void> run(Cut cut) {
    for (std::uint64_t n = 0; !cut || n < *cut; ++n) {
      std::string_view line;
      bool terminated = false;
      std::size_t at = 0;
      if (!QTRY(next_line(line, terminated, at))) break;
      const bool cr = line.ends_with('\r');
      if (cr) line.remove_suffix(1);
      if (blank_bytes(line)) continue;
      // An agent still writing the transcript may have left its last line half written.
      if (!terminated && (!simdjson::validate_utf8(line.data(), line.size()) || !json::parse(line))) break;
      if (!rewrite(line, at)) cur_.source(at, line.size());
      // The line's own "\n" where it has one and nothing comes between.
      if (terminated && !cr)
        cur_.source(at + line.size(), 1);
      else
        cur_.text("\n");
    }
    if (!cur_.ranges.empty())
      if (auto w = out_.write(cur_); !w) return write_failed(w.error());
    if (summing_) summing_->grown(out_.size());
    return {};
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  // The next line of the source (its start in the block at `at`), or false at the end.
  Result<bool> next_line(std::string_view& line, bool& terminated, std::size_t& at) {
    for (;;) {
      const std::string_view have(cur_.src.data(), cur_.src_len);
      const std::size_t nl = have.find('\n', looked_);
      if (nl == std::string_view::npos && !at_end_) {
        looked_ = cur_.src_len;
        if (cur_.src_len == cur_.src.size()) {
          if (pos_ > 0) {
            if (auto w = flush(); !w) return write_failed(w.error());
          } else {
            room_for(cur_.src.size() * 2);  // one line fills the block
          }
          continue;
        }
        QTRY_VOID(read_more());
        continue;
      }
      if (pos_ >= cur_.src_len) return false;
      terminated = nl != std::string_view::npos;
      at = pos_;
      line = have.substr(at, terminated ? nl - at : std::string_view::npos);
      pos_ = looked_ = terminated ? nl + 1 : cur_.src_len;
      return true;
    }
  }

  // Reads into the free end of the block, up to one byte past the source limit.
  Result<void> read_more() {
    const std::size_t want =
        std::min<std::uint64_t>(cur_.src.size() - cur_.src_len, kForkSourceLimit + 1 - total_);
    if (want == 0) return read_failed("larger than 64 MiB");
    ssize_t r;
    do r = ::read(in_.get(), cur_.src.data() + cur_.src_len, want);
    while (r < 0 && errno == EINTR);
    if (r < 0) return read_failed(fs::errno_text(errno));
    if (r == 0) at_end_ = true;
    cur_.src_len += static_cast<std::size_t>(r);
    total_ += static_cast<std::uint64_t>(r);
    return {};
  }

  void room_for(std::size_t at_least) {
    const std::size_t size = std::max(kBlock, at_least);
    if (cur_.src.size() < size) cur_.src.resize_and_overwrite(size, [](char*, std::size_t k) { return k; });
  }

  // Writes the lines of the block and hands it on; its unfinished line starts the next one.
  Result<void> flush() {
    const std::size_t tail = cur_.src_len - pos_;
    if (!cur_.ranges.empty()) {
      QTRY_VOID(out_.write(cur_));
      if (summing_) summing_->grown(out_.size());
    }
    std::memmove(cur_.src.data(), cur_.src.data() + pos_, tail);
    cur_.clear();
    cur_.src_len = tail;
    looked_ -= pos_;
    pos_ = 0;
    return {};
  }

  // The line at `at` of the block as the rule changes it, when it does; answers whether it was
  // written that way (else it is copied as it is).
  bool rewrite(std::string_view line, std::size_t at) {
    if (!rule_.member.empty() && may_name(line, rule_.member) &&
        simdjson::validate_utf8(line.data(), line.size())) {
      const extract::WrittenMember m = extract::find_written_member(line, rule_.member);
      using Form = extract::WrittenMember::Form;
      if (m.form == Form::with_key) {
        // Written as our writer writes it: only the value changes.
        if (m.end - m.begin == quoted_.size()) {
          std::memcpy(cur_.src.data() + at + m.begin, quoted_.data(), quoted_.size());
          return false;
        }
        cur_.source(at, m.begin);
        cur_.text(quoted_);
        cur_.source(at + m.end, line.size() - m.end);
        return true;
      }
      if (m.form == Form::other) {
        const std::size_t mark = cur_.made.size();
        if (extract::rewrite_member(line, rule_.member, rule_.value, cur_.made) ==
            extract::LineRewrite::rewritten) {
          cur_.made_since(mark);
          return true;
        }
      }
      return false;
    }
    if (rule_.rewrite && rule_.wants(line) && simdjson::validate_utf8(line.data(), line.size())) {
      if (auto v = json::parse(line); v && v->is_object() && rule_.rewrite(*v)) {
        const std::size_t mark = cur_.made.size();
        json::dump_to(cur_.made, *v);
        cur_.made_since(mark);
        return true;
      }
    }
    return false;
  }

  const LineRule& rule_;
  std::string quoted_;  // the rule's value as a JSON string
  UniqueFd in_;
  ForkFile& out_;
  std::optional<WrittenSummary>& summing_;
  Piece cur_;
  std::size_t pos_ = 0, looked_ = 0;  // the next line in `cur_`, and how far its end was looked for
  std::uint64_t total_ = 0;           // bytes read from the source
  bool at_end_ = false;
};

// Copies the lines of a JSON-lines transcript by the shared rules into a new file at `target`.
Result<stdfs::path> copy_lines(const stdfs::path& source, const stdfs::path& target, Cut cut,
                               const LineRule& rule, ForkSummary* summary) {
  if (::access(target.c_str(), F_OK) == 0) return fail("分支转录本路径已被占用: " + target.string());
  auto opened = fs::open_placed(source);
  if (!opened) return fail("打开源转录本失败: " + fs::cause_text(opened.error()));
  auto out = ForkFile::create(target, mode_of(source));
  if (!out) return fail("创建分支转录本失败: " + out.error());
  std::optional<WrittenSummary> summing;
  if (summary) {
    auto written = out->reader();
    if (!written) return fail("创建分支转录本失败: " + written.error());
    summing.emplace(summary->engine, summary->accepted, std::move(*written));
  }
  QTRY_VOID(LineCopy(rule, std::move(*opened), *out, summing).run(cut));
  if (auto p = out->publish(); !p) return write_failed(p.error());
  if (summing) summary->result = summing->finish();
  return target;
}

std::tm local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string fmt_tm(const std::tm& tm, const char* f) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

bool dsh_id_ok(std::string_view id) {
  if (id.starts_with("session-")) {
    id.remove_prefix(8);
    if (id.empty()) return false;
  }
  return parses_as_uuid(id);
}

std::string plain_uuid() { return ids::uuid_v4(); }
std::string dsh_uuid() { return "session-" + ids::uuid_v4(); }

const ForkAdapter kAdapters[] = {
    {"claude", parses_as_uuid, plain_uuid, claude_cut, write_claude_fork, remove_fork_file},
    {"codex", parses_as_uuid, plain_uuid, codex_cut, write_codex_fork, remove_fork_file},
    {"dsh", dsh_id_ok, dsh_uuid, dsh_cut, write_dsh_fork, remove_dsh_fork},
};

// Removes the written transcript unless the fork got through: on an error return and when an
// exception unwinds the fork.
class Rollback {
 public:
  Rollback(std::string_view engine, stdfs::path path) : engine_(engine), path_(std::move(path)) {}
  ~Rollback() {
    if (done_) return;
    if (std::uncaught_exceptions() > exceptions_)
      log::line("fork",
                "分支落盘后发生 "
                "panic，回滚已写出的产物: " +
                    path_.string());
    discard_fork(engine_, path_);
  }
  void commit() { done_ = true; }

 private:
  std::string engine_;
  stdfs::path path_;
  bool done_ = false;
  int exceptions_ = std::uncaught_exceptions();
};

Result<SessionMeta> load_meta(db::Db& db, std::string_view engine, std::string_view id, bool vanished_text) {
  auto meta = QTRY(reader::load_session_meta(db, engine, id));
  if (!meta) {
    if (vanished_text) return fail(fmt::format("fork source vanished: {}", id));
    return fail(fmt::format("session not found: {}/{}", engine, id));
  }
  return std::move(*meta);
}

Result<std::uint64_t> source_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(fmt::format("读取源会话大小失败({}): {}", path, fs::errno_text(errno)));
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (path.ends_with(".zstd")) {
    if (auto src = extract::ByteSource::open(path, true)) {
      std::string buf(65536, '\0');
      std::uint64_t counted = 0;
      bool ok = true;
      while (counted <= kForkSourceLimit) {
        auto n = (*src)->read(buf.data(), buf.size());
        if (!n) {
          ok = false;
          break;
        }
        if (*n == 0) break;
        counted += *n;
      }
      if (ok) size = counted;
    }
  }
  return size;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!ids::hex_digit_value(c)) return false;
  return true;
}

Result<void> register_fork(db::Db& db, std::string_view engine, const std::string& new_id,
                           const SessionMeta& meta, const stdfs::path& written, const FileStat& st,
                           const SessionSummary& summary, const std::set<std::string>& source_frames,
                           const std::string& title) {
  auto conn = db.writer();
  auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail("开始登记事务失败: " + tx.error().message);
  const std::int64_t n = static_cast<std::int64_t>(source_frames.size());
  if (n > 0) {
    auto counts = conn->query_row(
        "SELECT\n(SELECT COUNT(*) FROM accepted_internal_frames\nWHERE engine=?1 AND "
        "session_id=?2),\n(SELECT COUNT(*) FROM accepted_internal_frames)",
        [](const sqlite::Row& r) -> sqlite::Result<std::pair<std::int64_t, std::int64_t>> {
          auto a = r.i64(0);
          auto b = r.i64(1);
          if (!a) return std::unexpected(a.error());
          if (!b) return std::unexpected(b.error());
          return std::pair{*a, *b};
        },
        engine, new_id);
    if (!counts) return fail("读取已记录的内部帧身份数失败: " + counts.error().message);
    std::int64_t room =
        std::max<std::int64_t>(0, std::min(kFramesPerSession - counts->first, kFramesTotal - counts->second));
    if (n > room)
      return fail(
          fmt::format("已记录的内部帧身份已达上限（每会"
                      "话 {} / 全局 {}），无法把源会话的 {} "
                      "条身份复制到分支，分叉已取消",
                      kFramesPerSession, kFramesTotal, n));
    auto copied = conn->execute(
        "INSERT OR IGNORE INTO accepted_internal_frames(engine, session_id, frame_hash, "
        "workspace_path)\nSELECT ?1, ?2, frame_hash, ?3 FROM accepted_internal_frames\nWHERE engine=?1 AND "
        "session_id=?4\nORDER BY rowid\nLIMIT ?5",
        engine, new_id, meta.workspace_path, meta.session_id, n);
    if (!copied) return fail("复制已记录的内部帧身份失败: " + copied.error().message);
  }
  if (auto r = conn->execute("DELETE FROM fts_state WHERE engine=?1 AND session_id=?2", engine, new_id); !r)
    return fail("重置分支会话索引标记失败: " + r.error().message);
  auto frames = db::select_accepted_frame_hashes(*conn, engine, new_id);
  if (!frames) return fail(frames.error());
  auto first = summary.first_ms.value_or(st.mtime_ms), last = summary.last_ms.value_or(st.mtime_ms);
  auto up = conn->execute(
      "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size,\nfile_mtime_ms, title, "
      "preview, created_at, updated_at,\nmessage_count, "
      "accepted_frames_signature)\nVALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\nON CONFLICT(engine, "
      "session_id) DO UPDATE "
      "SET\nworkspace_path=excluded.workspace_path,\nfile_path=excluded.file_path,\nfile_size=excluded.file_"
      "size,\nfile_mtime_ms=excluded.file_mtime_ms,\ntitle=excluded.title,\npreview=excluded.preview,"
      "\nupdated_at=excluded.updated_at,\nmessage_count=excluded.message_count,\naccepted_frames_signature="
      "excluded.accepted_frames_signature",
      engine, new_id, meta.workspace_path, written.string(), static_cast<std::int64_t>(st.size), st.mtime_ms,
      std::string(text::trim(summary.title)), summary.preview, first, last,
      static_cast<std::int64_t>(summary.message_count), frames->signature);
  if (!up) return fail("登记分支会话失败: " + up.error().message);
  if (auto r = conn->execute("UPDATE sessions SET custom_title=?3 WHERE engine=?1 AND session_id=?2", engine,
                             new_id, std::string(text::trim(title)));
      !r)
    return fail("设置分支标题失败: " + r.error().message);
  if (auto c = tx->commit(); !c) return fail("登记分支会话失败: " + c.error().message);
  return {};
}

}  // namespace

std::mutex& fork_lock() {
  static std::mutex mu;
  return mu;
}

bool parses_as_uuid(std::string_view id) {
  if (id.starts_with("urn:uuid:")) id.remove_prefix(9);
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
  auto hex = [](char c) { return ids::hex_digit_value(c).has_value(); };
  if (id.size() == 32) return std::all_of(id.begin(), id.end(), hex);
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !hex(id[i])) return false;
  }
  return true;
}

Result<stdfs::path> source_parent(const stdfs::path& path) {
  stdfs::path p = path.parent_path();
  if (p.empty()) return fail("源转录本没有父目录: " + path.string());
  return p;
}

Result<stdfs::path> write_claude_fork(const stdfs::path& source, std::string_view new_id, Cut cut,
                                      ForkSummary* summary) {
  stdfs::path folder = QTRY(source_parent(source));
  LineRule rule;
  rule.member = "sessionId";
  rule.value = new_id;
  return copy_lines(source, folder / (std::string(new_id) + ".jsonl"), cut, rule, summary);
}

Result<stdfs::path> write_codex_fork(const stdfs::path& source, std::string_view new_id, Cut cut,
                                     ForkSummary* summary) {
  const std::tm now = local_now();
  stdfs::path folder = QTRY(source_parent(source));
  for (stdfs::path a = source.parent_path(); !a.empty() && a != a.root_path(); a = a.parent_path()) {
    if (a.filename() == "sessions" || a.filename() == "archived_sessions") {
      folder = a.parent_path() / "sessions" / fmt_tm(now, "%Y") / fmt_tm(now, "%m") / fmt_tm(now, "%d");
      break;
    }
  }
  std::error_code ec;
  quilm::fs::create_dirs(folder, ec);
  if (ec) return fail("创建分支会话目录失败: " + ec.message());
  stdfs::path target = folder / fmt::format("rollout-{}-{}.jsonl", fmt_tm(now, "%Y-%m-%dT%H-%M-%S"), new_id);
  bool done = false;
  LineRule rule;
  // Only the first session_meta line changes; the others are copied as they are, unread.
  rule.wants = [&](std::string_view line) { return !done && may_name(line, "session_meta"); };
  rule.rewrite = [&](Json& v) {
    if (done || extract::json_type(v) != "session_meta") return false;
    auto pl = v.find("payload");
    if (pl == v.end() || !pl->is_object()) return false;
    done = true;
    Json& p = *pl;
    std::optional<std::string> origin;
    if (auto id = p.find("id"); id != p.end() && id->is_string() &&
                                !text::trim(id->get_ref<const std::string&>()).empty() &&
                                *id != std::string(new_id))
      origin = id->get<std::string>();
    p["id"] = std::string(new_id);
    if (p.contains("session_id")) p["session_id"] = std::string(new_id);
    auto f = p.find("forked_from_id");
    bool has_origin = f != p.end() && f->is_string() && !text::trim(f->get_ref<const std::string&>()).empty();
    if (!has_origin && origin) p["forked_from_id"] = *origin;
    return true;
  };
  return copy_lines(source, target, cut, rule, summary);
}

Result<stdfs::path> write_dsh_fork(const stdfs::path& source, std::string_view new_id, Cut cut,
                                   ForkSummary*) {
  std::string name = source.filename().string();
  if (!text::is_valid_utf8(name)) return fail("源转录本文件名不可读: " + source.string());
  auto [is_log, generation] = discovery::is_dsh_session_log(name);
  if (!is_log)
    return fail(
        "源转录本不是 dsh "
        "会话日志（session.v<N>.jsonl.zstd）: " +
        source.string());
  stdfs::path sdir = QTRY(source_parent(source));
  stdfs::path parent = sdir.parent_path();
  if (parent.empty()) return fail("源会话目录没有父目录: " + source.string());
  std::string id(new_id);
  stdfs::path folder = parent / (id.starts_with("session-") ? id : "session-" + id);
  stdfs::path log = folder / (generation == 0 ? std::string("session.jsonl.zstd")
                                              : fmt::format("session.v{}.jsonl.zstd", generation));
  std::error_code ec;
  if (stdfs::exists(folder, ec) && !stdfs::is_empty(folder, ec))
    return fail("分支会话目录已被占用: " + folder.string());
  auto reader = QTRY(extract::open_session_reader("dsh", source.string()));
  std::string line;
  auto got = reader->next(line);
  if (got == extract::LineReader::Got::end) return fail(std::string("源转录本为空（没有 header）"));
  if (got == extract::LineReader::Got::unreadable)
    return fail(std::string("读取源转录本失败: line too long"));
  auto header = json::parse(text::trim(line));
  if (!header) return fail(std::string("源转录本首行不是合法 JSON（dsh header）"));
  const Json* version = header->is_object() && header->contains("version") ? &(*header)["version"] : nullptr;
  bool version_ok = version && version->is_number_unsigned() && version->get<std::uint64_t>() == generation;
  if (!version_ok)
    return fail(
        fmt::format("dsh 转录本的世代号与 header 的 version "
                    "不一致（文件名 v{} / header {}）: {}",
                    generation, version ? json::dump(*version) : std::string("-"), source.string()));
  if (extract::json_type(*header) != "session")
    return fail(std::string("源转录本首行不是 dsh 会话 header（type=session）"));
  (*header)["id"] = id;
  std::string plain = json::dump(*header) + "\n";

  bool made_folder = !stdfs::exists(folder, ec);
  quilm::fs::create_dirs(folder, ec);
  if (ec) return fail("创建分支会话目录失败: " + ec.message());
  auto cleanup_folder = [&] {
    if (made_folder) ::rmdir(folder.c_str());
  };
  auto out = ForkFile::create(log, mode_of(source));
  if (!out) {
    cleanup_folder();
    return fail("创建分支转录本失败: " + out.error());
  }
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> z(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!z || ZSTD_isError(ZSTD_CCtx_setParameter(z.get(), ZSTD_c_compressionLevel, 0))) {
    cleanup_folder();
    return fail(std::string("初始化 zstd 编码器失败: cannot create an encoder"));
  }
  std::string packed(ZSTD_CStreamOutSize(), '\0');
  auto push = [&](std::string_view data, ZSTD_EndDirective mode) -> Result<void> {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{packed.data(), packed.size(), 0};
      std::size_t left = ZSTD_compressStream2(z.get(), &ob, &in, mode);
      if (ZSTD_isError(left)) return fail(std::string(ZSTD_getErrorName(left)));
      QTRY_VOID(out->write(std::string_view(packed.data(), ob.pos)));
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return {};
    }
  };
  auto failed = [&](std::string text) -> Result<stdfs::path> {
    out = fail(std::string());  // closes and removes the temporary file
    cleanup_folder();
    return fail(std::move(text));
  };
  if (auto w = push(plain, ZSTD_e_continue); !w) return failed("写入分支转录本失败: " + w.error());
  for (std::uint64_t n = 1; !cut || n < *cut; ++n) {
    got = reader->next(line);
    if (got == extract::LineReader::Got::end) break;
    if (got == extract::LineReader::Got::unreadable) continue;
    if (text::trim(line).empty()) continue;
    line += '\n';
    if (auto w = push(line, ZSTD_e_continue); !w) return failed("写入分支转录本失败: " + w.error());
  }
  if (auto w = push({}, ZSTD_e_end); !w) return failed("刷新分支转录本失败: " + w.error());
  if (auto p = out->publish(); !p) return failed("写入分支转录本失败: " + p.error());
  return log;
}

void remove_fork_file(const stdfs::path& path) { ::unlink(path.c_str()); }

void remove_dsh_fork(const stdfs::path& path) {
  ::unlink(path.c_str());
  ::rmdir(path.parent_path().c_str());
}

Result<const ForkAdapter*> adapter_for(std::string_view engine) {
  for (const ForkAdapter& a : kAdapters)
    if (a.engine == engine) return &a;
  return fail(fmt::format("该引擎暂不支持会话分叉: {}", engine));
}

void discard_fork(std::string_view engine, const stdfs::path& path) {
  auto a = adapter_for(engine);
  if (a)
    (*a)->discard(path);
  else
    remove_fork_file(path);
}

namespace {

// The checks before the source is read: an engine that forks, a session the index knows whose
// transcript is within the size limit, a valid session id and a valid anchor.
Result<const ForkAdapter*> check_fork_source(db::Db& db, std::string_view engine, std::string_view id,
                                             const std::optional<ForkAnchor>& anchor) {
  const ForkAdapter* adapter = QTRY(adapter_for(engine));
  SessionMeta meta = QTRY(load_meta(db, engine, id, false));
  std::uint64_t size = QTRY(source_size(meta.file_path));
  if (size > kForkSourceLimit)
    return fail(
        fmt::format("源会话转录本 {} MiB 超过 {} MiB "
                    "上限，已拒绝分叉",
                    size / 1048576, 64));
  if (!adapter->valid_session_id(id)) return fail(fmt::format("会话 id 不是合法 UUID: {}", id));
  if (anchor && !is_hex64(anchor->user_text_sha256)) return fail(std::string("分叉点锚点不是合法的 SHA-256"));
  return adapter;
}

// Where the fork ends: at the tip without an anchor, else after the anchored turn.
struct ForkPoint {
  Cut cut;
  // A Claude source is parsed once: the same parse finds the anchor and gives the fork's summary.
  std::optional<ClaudeSource> claude;
  std::string claude_path;
  // The messages another source was parsed into, let go beside the writing of the fork.
  runtime::Beside<void> let_go;
};

Result<void> find_fork_point(db::Db& db, std::string_view engine, std::string_view id,
                             const std::optional<ForkAnchor>& anchor, const ForkAdapter& adapter,
                             const SessionMeta& meta, ForkPoint& point) {
  if (!anchor) return {};
  auto frames = db.accepted_frame_hashes(engine, id);
  if (!frames) return fail(frames.error());
  if (engine == "claude") {
    point.claude = ClaudeSource::read(meta.file_path, frames->hashes, anchor->user_text_sha256);
    point.claude_path = meta.file_path;
  }
  std::optional<Cut> found;
  if (point.claude) {
    if (auto k = locate_turn(point.claude->user_turns(), *anchor))
      found = claude_turn_cut(meta.file_path, *k, frames->hashes, &point.claude->turn_lines());
  } else {
    // One pass gives both the messages and the lines their user turns come from.
    std::vector<std::uint64_t> turn_lines;
    std::vector<Message> messages =
        QTRY(extract::read_session_messages(engine, meta.file_path, frames->hashes, turn_lines));
    found = adapter.locate_cut(meta.file_path, *anchor, messages, frames->hashes, &turn_lines);
    point.let_go =
        runtime::beside([parsed = std::move(messages)]() mutable { std::vector<Message>().swap(parsed); });
  }
  if (!found)
    return fail(
        std::string("未能在转录本中定义该轮的分叉"
                    "点：该轮可能尚未结束（进程被"
                    "中断时会缺结束标记），或源文"
                    "件已被外部修改"));
  point.cut = *found;
  return {};
}

ForkPlan plan_for(std::string_view engine, std::string_view id, const SessionMeta& meta,
                  const std::string& new_id, Cut cut) {
  ForkPlan plan;
  plan.source_session_id = std::string(id);
  plan.source_engine = std::string(engine);
  plan.workspace_path = meta.workspace_path;
  plan.target_session_id = new_id;
  plan.at_tip = !cut.has_value();
  plan.keep_records = cut;
  plan.source_title = trimmed_text(meta.custom_title).value_or(meta.title);
  return plan;
}

// The fork's transcript as written, with the summary made of it on the way when one was.
struct WrittenFork {
  stdfs::path path;
  std::optional<ForkSummary> summing;
};

Result<WrittenFork> write_fork_file(db::Db& db, std::string_view engine, std::string_view id,
                                    const ForkAdapter& adapter, const std::string& new_id,
                                    const ForkPoint& point) {
  SessionMeta meta = QTRY(load_meta(db, engine, id, true));
  // The writer summarises what it writes with the frames accepted now; when they are still the same
  // at registration, that summary is the one a read of the new file would give.
  WrittenFork out;
  if (auto pre = db.accepted_frame_hashes(engine, id))
    out.summing.emplace(ForkSummary{std::string(engine), pre->hashes, {}});
  // The summary of a source parsed for the anchor is known already, unless the source moved or
  // changed before it was copied.
  std::optional<SessionSummary> known;
  if (point.claude && point.claude_path == meta.file_path) known = point.claude->summary(point.cut);
  out.path =
      QTRY(adapter.write(meta.file_path, new_id, point.cut, out.summing && !known ? &*out.summing : nullptr));
  if (known && point.claude->unchanged(meta.file_path))
    out.summing = ForkSummary{std::string(engine), point.claude->accepted(), std::move(known)};
  return out;
}

// Enters the written fork into the index under its title; answers the source's record as it is now.
Result<SessionMeta> register_written(db::Db& db, std::string_view engine, std::string_view id,
                                     const std::string& new_id, WrittenFork& written,
                                     const std::string& title) {
  SessionMeta meta = QTRY(load_meta(db, engine, id, true));
  if (!stdfs::is_regular_file(written.path))
    return fail("分支转录本未被登记（文件不存在）: " + written.path.string());
  auto frames = db.accepted_frame_hashes(engine, id);
  if (!frames) return fail(frames.error());
  SessionSummary summary;
  if (written.summing && written.summing->result && written.summing->accepted == frames->hashes)
    summary = std::move(*written.summing->result);
  else
    summary = QTRY(extract::summarize_session_file(engine, written.path.string(), frames->hashes));
  auto st = file_stat(written.path.string());
  if (!st) return fail("无法读取分支转录本: " + written.path.string());
  QTRY_VOID(register_fork(db, engine, new_id, meta, written.path, *st, summary, frames->hashes, title));
  return meta;
}

// The source's model, effort and provider go to the fork; one that cannot be stored is named in
// the plan's `degraded` and the fork stands.
void carry_session_choices(db::Db& db, std::string_view engine, const std::string& new_id,
                           const SessionMeta& meta, ForkPlan& plan) {
  struct Carry {
    const char* key;
    std::optional<std::string> value;
    Result<void> (db::Db::*store)(std::string_view, std::string_view, std::string_view, std::int64_t);
    const char* what;
  };
  const Carry carries[] = {
      {"model", meta.model, &db::Db::remember_session_model, "模型"},
      {"effort", meta.effort, &db::Db::remember_session_effort, "思考档位"},
      {"provider", meta.provider, &db::Db::remember_session_provider, "供应商"},
  };
  for (const Carry& c : carries) {
    auto v = trimmed_text(c.value);
    if (!v) continue;
    if (auto r = (db.*c.store)(engine, new_id, *v, util::unique_now_ms()); !r) {
      plan.degraded.emplace_back(c.key);
      log::line("fork", fmt::format("分支 {} 未能继承{}（{}）", new_id, c.what, r.error()));
    }
  }
}

}  // namespace

Result<ForkPlan> run_fork(db::Db& db, std::string_view engine, std::string_view id,
                          const std::optional<ForkAnchor>& anchor, const AfterWriteHook& after_write) {
  std::lock_guard lock(fork_lock());
  const ForkAdapter* adapter = QTRY(check_fork_source(db, engine, id, anchor));
  SessionMeta meta = QTRY(load_meta(db, engine, id, false));
  ForkPoint point;
  QTRY_VOID(find_fork_point(db, engine, id, anchor, *adapter, meta, point));
  std::string new_id = adapter->new_session_id();
  ForkPlan plan = plan_for(engine, id, meta, new_id, point.cut);
  std::string title;
  {
    auto conn = db.writer();
    title = QTRY(next_fork_title(*conn, engine, plan.source_title));
  }
  WrittenFork written = QTRY(write_fork_file(db, engine, id, *adapter, new_id, point));
  Rollback rollback(engine, written.path);
  if (after_write) QTRY_VOID(after_write(written.path));
  meta = QTRY(register_written(db, engine, id, new_id, written, title));
  rollback.commit();
  carry_session_choices(db, engine, new_id, meta, plan);
  return plan;
}

}  // namespace quilm::history::fork

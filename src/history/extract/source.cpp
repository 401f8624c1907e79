#include "history/extract/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace quilm::history::extract {

namespace {

class FileSource : public ByteSource {
 public:
  explicit FileSource(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_.get(), out, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return fail(fs::errno_text(errno));
    }
  }

 private:
  UniqueFd fd_;
};

class RangeSource : public ByteSource {
 public:
  RangeSource(UniqueFd fd, std::uint64_t begin, std::uint64_t end)
      : fd_(std::move(fd)), at_(begin), end_(end) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    if (at_ >= end_) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - at_));
    for (;;) {
      ssize_t r = ::pread(fd_.get(), out, n, static_cast<off_t>(at_));
      if (r >= 0) {
        at_ += static_cast<std::uint64_t>(r);
        if (r == 0) at_ = end_;  // the file is shorter than it was
        return static_cast<std::size_t>(r);
      }
      if (errno != EINTR) return fail(fs::errno_text(errno));
    }
  }

 private:
  UniqueFd fd_;
  std::uint64_t at_, end_;
};

// A stream decoder with its input buffer. A thread keeps those of its finished sources for its next
// ones, so that reading many small logs does not set up a decoder (and map fresh memory) for each.
struct Decoder {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> z{nullptr, &ZSTD_freeDStream};
  std::unique_ptr<char[]> in;
  std::size_t in_size = 0;
};
constexpr std::size_t kSpareDecodersMost = 2;
// A decoder that grew past this for a log with a large window is not kept.
constexpr std::size_t kSpareDecoderBytesMost = std::size_t{4} << 20;
thread_local std::vector<Decoder> t_spare_decoders;

// A decoder ready for a new frame; none when one cannot be made (the error's name in `error`).
std::optional<Decoder> take_decoder(std::string& error) {
  Decoder d;
  auto& kept = t_spare_decoders;
  kept.reserve(kSpareDecodersMost);  // so that giving one back never allocates
  if (!kept.empty()) {
    d = std::move(kept.back());
    kept.pop_back();
  } else {
    d.z.reset(ZSTD_createDStream());
    if (!d.z) {
      error = "cannot create a decoder";
      return std::nullopt;
    }
    d.in_size = ZSTD_DStreamInSize();
    d.in = std::make_unique_for_overwrite<char[]>(d.in_size);
  }
  const std::size_t rc = ZSTD_initDStream(d.z.get());
  if (ZSTD_isError(rc)) {
    error = ZSTD_getErrorName(rc);
    return std::nullopt;
  }
  return d;
}

class ZstdSource : public ByteSource {
 public:
  ZstdSource(std::unique_ptr<ByteSource> raw, Decoder d) : raw_(std::move(raw)), d_(std::move(d)) {}
  ~ZstdSource() override {
    auto& kept = t_spare_decoders;
    if (kept.capacity() < kSpareDecodersMost) return;  // reserved on the first log; no growth here
    if (kept.size() < kSpareDecodersMost && ZSTD_sizeof_DStream(d_.z.get()) <= kSpareDecoderBytesMost)
      kept.push_back(std::move(d_));
  }
  Result<std::size_t> read(char* out, std::size_t n) override {
    ZSTD_outBuffer ob{out, n, 0};
    while (ob.pos == 0) {
      if (ib_.pos == ib_.size) {
        if (raw_eof_) return std::size_t{0};
        std::size_t got = QTRY(raw_->read(d_.in.get(), d_.in_size));
        if (got == 0) {
          raw_eof_ = true;
          return std::size_t{0};
        }
        ib_ = {d_.in.get(), got, 0};
      }
      std::size_t rc = ZSTD_decompressStream(d_.z.get(), &ob, &ib_);
      if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
    }
    return ob.pos;
  }

 private:
  std::unique_ptr<ByteSource> raw_;
  Decoder d_;
  ZSTD_inBuffer ib_{nullptr, 0, 0};
  bool raw_eof_ = false;
};

// Bytes in memory, with room for the padding after them.
class HeldSource : public ByteSource {
 public:
  HeldSource(std::unique_ptr<char[]> bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    n = std::min(n, size_ - at_);
    std::memcpy(out, bytes_.get() + at_, n);
    at_ += n;
    return n;
  }
  std::optional<Held> held() const override { return Held{{bytes_.get(), size_}, at_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_, at_ = 0;
};

class PrefixedSource : public ByteSource {
 public:
  PrefixedSource(std::string head, std::unique_ptr<ByteSource> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    if (at_ < head_.size()) {
      n = std::min(n, head_.size() - at_);
      std::memcpy(out, head_.data() + at_, n);
      at_ += n;
      return n;
    }
    return rest_->read(out, n);
  }

 private:
  std::string head_;
  std::size_t at_ = 0;
  std::unique_ptr<ByteSource> rest_;
};

}  // namespace

std::unique_ptr<ByteSource> ByteSource::prefixed(std::string head, std::unique_ptr<ByteSource> rest) {
  return std::make_unique<PrefixedSource>(std::move(head), std::move(rest));
}

namespace {

// A compressed file of one frame that states its size is decoded in one call, straight into memory
// that its lines are then read from, when it and what it decodes to are at most this large.
constexpr std::uint64_t kMostHeld = std::uint64_t{16} << 20;

// The whole file decoded; none when it is not of the kind above, or does not decode whole (then the
// decoder is run over it as it is read, which gives what it can). `raw` gets the bytes read.
std::unique_ptr<ByteSource> decoded_whole(int fd, std::string& raw) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMostHeld)
    return nullptr;
  // (One byte more than the size tells whether the file grew meanwhile.)
  const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t got = 0;
  raw.resize_and_overwrite(want, [&](char* p, std::size_t) {
    while (got < want) {
      const ssize_t r = fd_io::read_some(fd, p + got, want - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  if (got == 0 || got == want) return nullptr;
  // (One frame that is the whole file.)
  if (ZSTD_findFrameCompressedSize(raw.data(), raw.size()) != raw.size()) return nullptr;
  const unsigned long long size = ZSTD_getFrameContentSize(raw.data(), raw.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMostHeld) return nullptr;
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return nullptr;
  const auto n = static_cast<std::size_t>(size);
  auto bytes = std::make_unique_for_overwrite<char[]>(n + ByteSource::kHeldPadding);
  const std::size_t r = ZSTD_decompressDCtx(dctx.get(), bytes.get(), n, raw.data(), raw.size());
  if (ZSTD_isError(r) || r != n) return nullptr;
  return std::make_unique<HeldSource>(std::move(bytes), n);
}

}  // namespace

Result<std::unique_ptr<ByteSource>> ByteSource::open(const std::filesystem::path& path, bool compressed,
                                                     bool whole) {
  auto fd = fs::open_placed(path);
  if (!fd) return fail("open " + fd.error().text);
  return open(std::move(*fd), path, compressed, whole);
}

Result<std::unique_ptr<ByteSource>> ByteSource::open(UniqueFd fd, const std::filesystem::path& path,
                                                     bool compressed, bool whole) {
  std::string read_first;
  if (compressed && whole)
    if (auto held = decoded_whole(fd.get(), read_first)) return held;
  std::unique_ptr<ByteSource> raw = std::make_unique<FileSource>(std::move(fd));
  if (!read_first.empty()) raw = prefixed(std::move(read_first), std::move(raw));
  if (!compressed) return raw;
  std::string error;
  auto d = take_decoder(error);
  if (!d) return fail("zstd " + path.string() + ": " + error);
  return std::unique_ptr<ByteSource>(std::make_unique<ZstdSource>(std::move(raw), std::move(*d)));
}

Result<std::unique_ptr<ByteSource>> ByteSource::open_range(const std::filesystem::path& path,
                                                           std::uint64_t begin, std::uint64_t end) {
  auto fd = fs::open_placed(path);
  if (!fd) return fail("open " + fd.error().text);
  return std::unique_ptr<ByteSource>(std::make_unique<RangeSource>(std::move(*fd), begin, end));
}

namespace {
// A finished reader's buffer, for the thread's next reader; one larger than this is let go.
thread_local std::string t_spare_buffer;
constexpr std::size_t kSpareBufferMost = std::size_t{2} << 20;
}  // namespace

LineReader::LineReader(std::unique_ptr<ByteSource> src, std::size_t max_line)
    : src_(std::move(src)), max_line_(max_line) {
  held_ = src_->held();
  if (held_) return;
  buf_.swap(t_spare_buffer);
  buf_.clear();
}

LineReader::~LineReader() {
  if (buf_.capacity() <= kSpareBufferMost && buf_.capacity() > t_spare_buffer.capacity())
    t_spare_buffer.swap(buf_);
}

bool LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  // The room after the bytes is kept, so that a line given as a view is followed by readable bytes.
  buf_.reserve(old + kChunk + kViewPadding);
  // A buffer grown for a long line is filled in few reads (and its tail moved to the front less
  // often), up to kMostRead at once so that what is touched stays near what a line needs.
  const std::size_t want = std::clamp(buf_.capacity() - old - kViewPadding, kChunk, kMostRead);
  buf_.reserve(old + want + kViewPadding);
  std::size_t got = 0;
  // (Read straight into the room, which is not cleared first.)
  buf_.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
    if (auto r = src_->read(p + old, want)) got = *r;
    return old + got;
  });
  if (got == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

std::string_view LineReader::ahead() {
  if (held_) return held_->bytes.substr(std::min(held_->at, held_->bytes.size()));
  if (pos_ >= buf_.size()) {
    buf_.clear();
    pos_ = 0;
    fill();
  }
  return std::string_view(buf_).substr(pos_);
}

void LineReader::pass(std::size_t n) {
  (held_ ? held_->at : pos_) += n + 1;
  terminated_ = true;
}

LineReader::Got LineReader::next(std::string& line) {
  std::string_view view;
  const Got got = next_view(view);
  if (got == Got::line) line.assign(view);
  return got;
}

LineReader::Got LineReader::next_held(std::string_view& line) {
  const std::string_view bytes = held_->bytes;
  std::size_t& at = held_->at;
  if (at >= bytes.size()) return Got::end;
  const std::size_t start = at;
  const auto* nl = static_cast<const char*>(std::memchr(bytes.data() + start, '\n', bytes.size() - start));
  const std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - bytes.data()) : bytes.size();
  at = nl != nullptr ? end + 1 : bytes.size();
  if (end - start > max_line_) {
    ++skipped_;
    return Got::unreadable;
  }
  line = bytes.substr(start, end - start);
  terminated_ = nl != nullptr;
  return Got::line;
}

LineReader::Got LineReader::next_view(std::string_view& line) {
  if (held_) return next_held(line);
  bool skipping = false;
  std::size_t scanned = 0;  // bytes after pos_ already known to hold no line feed
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::size_t start = pos_;
      pos_ = nl + 1;
      if (skipping || nl - start > max_line_) {
        ++skipped_;
        return Got::unreadable;
      }
      line = std::string_view(buf_).substr(start, nl - start);
      terminated_ = true;
      return Got::line;
    }
    if (buf_.size() - pos_ > max_line_) {
      // Drop what was read of the over-long line and look only for its end.
      skipping = true;
      buf_.clear();
      pos_ = 0;
    }
    scanned = buf_.size() - pos_;
    if (!fill()) {
      if (skipping || buf_.size() - pos_ > max_line_) {
        // The over-long last line has no end: none of it is a line.
        buf_.clear();
        pos_ = 0;
        ++skipped_;
        return Got::unreadable;
      }
      if (pos_ >= buf_.size()) return Got::end;
      if (buf_.capacity() - buf_.size() < kViewPadding) buf_.reserve(buf_.size() + kViewPadding);
      line = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      terminated_ = false;
      return Got::line;
    }
  }
}

}  // namespace quilm::history::extract

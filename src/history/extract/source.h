// Reading a transcript as bytes or lines: plain files as they are, DSH logs through a zstd decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quilm::history::extract {

class ByteSource {
 public:
  // "open {path}: {error}"; for a compressed file a decoder that cannot start gives "zstd {path}: …".
  // `whole`, for a reader of all its lines: a compressed file is decoded at once where it can be
  // (see `held`).
  static Result<std::unique_ptr<ByteSource>> open(const std::filesystem::path& path, bool compressed,
                                                  bool whole = false);
  // The same over the file open for reading at `fd` (`path` names it in the errors).
  static Result<std::unique_ptr<ByteSource>> open(UniqueFd fd, const std::filesystem::path& path,
                                                  bool compressed, bool whole = false);
  // The bytes [begin, end) of a plain file, read with pread: "open {path}: {error}".
  static Result<std::unique_ptr<ByteSource>> open_range(const std::filesystem::path& path,
                                                        std::uint64_t begin, std::uint64_t end);
  // The bytes `head`, then what `rest` gives (a reader that has taken a file's first bytes from
  // `rest` hands them on with the rest of the file).
  static std::unique_ptr<ByteSource> prefixed(std::string head, std::unique_ptr<ByteSource> rest);
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<std::size_t> read(char* out, std::size_t n) = 0;
  // A source that holds all its bytes in memory (a compressed file decoded whole): them, followed
  // by at least kHeldPadding readable bytes, and the place of the next byte `read` gives.
  struct Held {
    std::string_view bytes;
    std::size_t at = 0;
  };
  static constexpr std::size_t kHeldPadding = 64;
  virtual std::optional<Held> held() const { return std::nullopt; }
};

// Lines split at "\n" (a trailing "\r" kept for the caller's trim). A line longer than the bound is
// passed over whole and reported as unreadable, so one huge line (or a decompression bomb without
// line feeds) cannot exhaust memory: the buffer never holds much more than the bound.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{256} << 20;
  // The buffer of the thread's last reader is taken over (and handed back at the end), so that a
  // pass over many files does not fault in fresh pages for each.
  explicit LineReader(std::unique_ptr<ByteSource> src, std::size_t max_line = kMaxLine);
  ~LineReader();
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;
  enum class Got { line, unreadable, end };
  // A read error ends the reading (reported as the end).
  Got next(std::string& line);
  // The same line as a view into the reader's buffer, valid until the next call; at least
  // kViewPadding readable bytes follow it in memory (whatever they hold), so that a parser may read
  // it where it lies.
  static constexpr std::size_t kViewPadding = 64;
  static_assert(ByteSource::kHeldPadding >= kViewPadding);
  Got next_view(std::string_view& line);
  // The bytes from the next line's start to the end of those read so far, more read first when
  // none are held (empty at the end); at least kViewPadding readable bytes follow them in memory.
  // For a reader that finds a line's end itself and then passes over it with `pass`.
  std::string_view ahead();
  // Passes over the next line, whose line feed is `n` bytes on in `ahead()`.
  void pass(std::size_t n);
  // Whether the line last given ended in a line feed: not when the source ended inside it.
  bool terminated() const { return terminated_; }
  // How many lines were passed over for their length.
  std::size_t skipped_lines() const { return skipped_; }
  std::size_t max_line() const { return max_line_; }

 private:
  static constexpr std::size_t kChunk = 65536;
  static constexpr std::size_t kMostRead = std::size_t{1} << 20;
  bool fill();
  Got next_held(std::string_view& line);
  std::unique_ptr<ByteSource> src_;
  // A source that holds its bytes gives its lines where they lie (`at` the next one's place).
  std::optional<ByteSource::Held> held_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool terminated_ = true;
  std::size_t max_line_;
  std::size_t skipped_ = 0;
};

// Whether an engine keeps its transcripts zstd-compressed.
inline bool is_compressed_engine(std::string_view engine) { return engine == "dsh"; }

}  // namespace quilm::history::extract

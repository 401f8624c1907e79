// Reading an agent's output line by line with a hard length limit.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
#include "platform/process_asio.h"

namespace quilm::engine::reader {

// The longest line accepted, without its newline: 16 MiB (exactly 16 MiB is accepted).
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// How many readable bytes follow every line that take_buffered_line gives (the next lines or
// spare room of the buffer), so that a parser that reads a little past a text's end can take such
// a line where it lies.
inline constexpr std::size_t kLinePadding = 64;

struct LineOutcome {
  enum class Status { line, end, too_long, error };
  Status status = Status::end;
  std::string error;  // the read error's text

  bool is_line() const { return status == Status::line; }
};

// A buffered reader over a pipe. Each byte is scanned once for the newline and copied once into the
// caller's line, so a line of any length costs time linear in its length.
class LineReader {
 public:
  explicit LineReader(platform::PipeStream stream, std::size_t max_line = kMaxLineBytes);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  platform::PipeStream& stream();
  std::size_t max_line() const;

  struct State;

 private:
  friend runtime::Task<LineOutcome> read_line_capped(LineReader& reader, std::string& line);
  friend std::optional<std::string_view> take_buffered_line(LineReader& reader);
  std::unique_ptr<State> s_;
};

// Reads up to the next newline into `line` (newline removed): a line; at the end of the stream a
// non-empty partial line is still a line, an empty one gives end. A line longer than the reader's
// limit gives too_long at once; the reader then skips the rest of it up to the next newline, so
// the following call returns the line after it. A read error gives error (a partial line is
// dropped). Once end or error has been returned, every further call returns end.
runtime::Task<LineOutcome> read_line_capped(LineReader& reader, std::string& line);

// The next line when it is already whole in the reader's buffer (newline removed, within the
// limit), as a view into the buffer that stays valid until the reader is used again and is followed
// by kLinePadding readable bytes; nullopt when
// getting it needs read_line_capped (a read, an over-long line, the end). Agents that write large
// blocks leave many lines per read: taking them this way costs neither a copy nor a coroutine.
std::optional<std::string_view> take_buffered_line(LineReader& reader);

}  // namespace quilm::engine::reader

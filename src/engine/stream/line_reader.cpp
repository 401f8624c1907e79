#include "engine/stream/line_reader.h"

#include <fcntl.h>

#include <boost/asio/redirect_error.hpp>
#include <cstring>
#include <vector>

#include "core/runtime_asio.h"

namespace quilm::engine::reader {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kChunk = 256 * 1024;
// Reads that found data waiting in a row before the reader lets other work on its thread run.
constexpr int kReadsBeforeYield = 64;
// The pipe's buffer, asked for once: a reader that falls behind then takes many lines per read.
constexpr int kPipeBytes = 1024 * 1024;
}  // namespace

struct LineReader::State {
  State(platform::PipeStream s, std::size_t max)
      : stream(std::move(s)), max_line(max), buf(kChunk + kLinePadding) {
    if (stream.is_open()) {
      // Best effort: a larger pipe (the system may cap it) and our own non-blocking reads.
      (void)::fcntl(stream.native_handle(), F_SETPIPE_SZ, kPipeBytes);
      boost::system::error_code ec;
      stream.non_blocking(true, ec);
      direct = !ec;
    }
  }
  platform::PipeStream stream;
  std::size_t max_line;
  std::vector<char> buf;           // reads fill kChunk bytes at most; the rest is the lines' padding
  std::size_t begin = 0, end = 0;  // the unread bytes are buf[begin, end)
  bool skipping = false;           // inside a line that was already reported too long
  bool finished = false;           // end of stream or a read error was reached
  bool direct = false;             // reads go straight to the descriptor until it has nothing
  int reads_in_a_row = 0;
};

LineReader::LineReader(platform::PipeStream stream, std::size_t max_line)
    : s_(std::make_unique<State>(std::move(stream), max_line)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

platform::PipeStream& LineReader::stream() { return s_->stream; }
std::size_t LineReader::max_line() const { return s_->max_line; }

std::optional<std::string_view> take_buffered_line(LineReader& reader) {
  LineReader::State& s = *reader.s_;
  if (s.skipping || s.begin >= s.end) return std::nullopt;
  const char* from = s.buf.data() + s.begin;
  const std::size_t avail = s.end - s.begin;
  const char* nl = static_cast<const char*>(std::memchr(from, '\n', avail));
  if (!nl) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(nl - from);
  if (n > s.max_line) return std::nullopt;
  s.begin += n + 1;
  return std::string_view(from, n);
}

runtime::Task<LineOutcome> read_line_capped(LineReader& reader, std::string& line) {
  using Status = LineOutcome::Status;
  LineReader::State& s = *reader.s_;
  line.clear();
  for (;;) {
    if (s.begin < s.end) {
      char* from = s.buf.data() + s.begin;
      const std::size_t avail = s.end - s.begin;
      char* nl = static_cast<char*>(std::memchr(from, '\n', avail));
      const std::size_t n = nl ? static_cast<std::size_t>(nl - from) : avail;
      if (s.skipping) {
        s.begin += nl ? n + 1 : n;
        if (nl) s.skipping = false;
        continue;
      }
      if (line.size() + n > s.max_line) {
        // Over the limit: report it now, without waiting for the newline, and skip up to it.
        s.begin += nl ? n + 1 : n;
        s.skipping = !nl;
        line.clear();
        co_return LineOutcome{Status::too_long, {}};
      }
      line.append(from, n);
      if (nl) {
        s.begin += n + 1;
        co_return LineOutcome{Status::line, {}};
      }
      s.begin = s.end;
      continue;
    }
    if (s.finished) {
      if (!line.empty() && !s.skipping) co_return LineOutcome{Status::line, {}};
      line.clear();
      co_return LineOutcome{Status::end, {}};
    }
    s.begin = s.end = 0;
    boost::system::error_code ec;
    std::size_t got = 0;
    // Data that is already waiting is read at once: going through the reactor for every write of
    // the agent costs a thread hand-off each time, which is most of what a line costs. Every so
    // often the read still goes through the reactor, so that the strand's other work gets its turn
    // (and a cancel of the stream always meets a pending read).
    if (s.direct && ++s.reads_in_a_row <= kReadsBeforeYield) {
      got = s.stream.read_some(asio::buffer(s.buf.data(), kChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        got = 0;
        s.reads_in_a_row = kReadsBeforeYield;  // nothing waiting: the next read waits in the reactor
        continue;
      }
    } else {
      s.reads_in_a_row = 0;
      got = co_await s.stream.async_read_some(asio::buffer(s.buf.data(), kChunk),
                                              asio::redirect_error(asio::use_awaitable, ec));
    }
    s.end = got;
    if (ec) {
      s.finished = true;
      if (ec == asio::error::eof) continue;
      // A read error drops what was collected of the unfinished line.
      s.begin = s.end = 0;
      line.clear();
      co_return LineOutcome{Status::error, ec.message()};
    }
  }
}

}  // namespace quilm::engine::reader

#include "history/edit/shared_bytes.h"

#include <algorithm>
#include <cstring>

#include "core/ids.h"

namespace quilm::history::edit {

namespace {

constexpr std::size_t kBlock = 4096;

// The first index below `n` at which a and b differ, or n.
std::size_t first_difference(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  while (i + 8 <= n && std::memcmp(a + i, b + i, 8) == 0) i += 8;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// One past the last index below `n` at which a and b differ, or 0.
std::size_t last_difference_end(const char* a, const char* b, std::size_t n) {
  std::size_t e = n;
  while (e >= kBlock && std::memcmp(a + e - kBlock, b + e - kBlock, kBlock) == 0) e -= kBlock;
  while (e >= 8 && std::memcmp(a + e - 8, b + e - 8, 8) == 0) e -= 8;
  while (e > 0 && a[e - 1] == b[e - 1]) --e;
  return e;
}

}  // namespace

SharedBytes::SharedBytes(std::string_view text, std::uint64_t expected_size)
    : text_(text),
      expected_(expected_size),
      shift_(static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(expected_size)) {}

void SharedBytes::feed(std::string_view piece) {
  if (piece.empty()) return;
  const std::uint64_t at = fed_;
  const std::uint64_t end = at + piece.size();
  if (prefix_open_) {
    const std::size_t k =
        at < text_.size() ? static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), text_.size() - at))
                          : 0;
    const std::size_t m = first_difference(piece.data(), text_.data() + at, k);
    prefix_ = static_cast<std::size_t>(at + m);
    if (m < piece.size()) prefix_open_ = false;
  }
  // File position i lines up with text position i + shift_; positions without a partner differ.
  const std::int64_t first_pair = std::max<std::int64_t>(static_cast<std::int64_t>(at), -shift_);
  const std::uint64_t lo =
      static_cast<std::uint64_t>(std::min<std::int64_t>(first_pair, static_cast<std::int64_t>(end)));
  const std::uint64_t hi = std::max(lo, std::min(end, expected_));
  std::uint64_t last_end = 0;  // one past the last differing position of this piece, 0 for none
  if (hi < end) {
    last_end = end;
  } else {
    const std::size_t e = hi > lo ? last_difference_end(piece.data() + (lo - at),
                                                        text_.data() + static_cast<std::int64_t>(lo) + shift_,
                                                        static_cast<std::size_t>(hi - lo))
                                  : 0;
    if (e > 0)
      last_end = lo + e;
    else if (lo > at)
      last_end = lo;
  }
  if (last_end > 0) note_mismatch(static_cast<std::size_t>(last_end), at, piece);
  fed_ = end;
}

void SharedBytes::note_mismatch(std::size_t last_end, std::uint64_t piece_at, std::string_view piece) {
  if (!prefix_open_) {
    // Keep the file bytes from where the kept ones end (at least the shared start) up to here:
    // those before this piece matched the end-aligned text, so they are taken from it.
    const std::size_t from = std::max(prefix_, mid_end_);
    const auto piece_start = static_cast<std::size_t>(piece_at);
    if (last_end > from) {
      if (from < piece_start)
        middle_.append(text_.substr(static_cast<std::size_t>(static_cast<std::int64_t>(from) + shift_),
                                    piece_start - from));
      const std::size_t own = std::max(from, piece_start);
      middle_.append(piece.substr(own - piece_start, last_end - own));
    }
  }
  mid_end_ = std::max(mid_end_, last_end);
}

std::string SharedBytes::sha256_hex() const {
  // Over the pieces, which are the bytes fed: so it can run after the read, beside what follows.
  ids::Sha256 digest;
  for (std::string_view p : pieces()) digest.update(p);
  return digest.hex();
}

char SharedBytes::at(std::size_t i) const {
  if (i < prefix_) return text_[i];
  const std::size_t kept_end = std::max(prefix_, mid_end_);
  if (i >= kept_end) return text_[static_cast<std::size_t>(static_cast<std::int64_t>(i) + shift_)];
  return middle_[i - prefix_];
}

std::array<std::string_view, 3> SharedBytes::pieces() const {
  const std::size_t kept_end = std::max(prefix_, mid_end_);
  return {text_.substr(0, prefix_), std::string_view(middle_),
          text_.substr(static_cast<std::size_t>(static_cast<std::int64_t>(kept_end) + shift_),
                       size() - kept_end)};
}

}  // namespace quilm::history::edit

// A file read a piece at a time, told against a text held whole (the content a save writes over
// it): its SHA-256, the bytes both share at the start, the bytes both share at the end (the two
// aligned at their ends), and the bytes in between, which alone are kept. A save that replaces a
// large transcript with a small edit of it so never holds the transcript a second time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilm::history::edit {

class SharedBytes {
 public:
  // `expected_size`: how long the file is said to be; the shared end is aligned with it.
  SharedBytes(std::string_view text, std::uint64_t expected_size);

  // The next bytes of the file.
  void feed(std::string_view piece);

  // After the last piece. Exactly the expected size was fed; only then do the figures below hold.
  bool complete() const { return fed_ == expected_; }
  std::size_t size() const { return static_cast<std::size_t>(fed_); }
  // Lower-case hexadecimal SHA-256 of every byte fed.
  std::string sha256_hex() const;
  // Bytes equal at the start of the file and the text.
  std::size_t prefix() const { return prefix_; }
  // Bytes equal at the end of the file and the text (may overlap the shared start).
  std::size_t suffix() const { return size() - mid_end_; }
  // One byte of the file.
  char at(std::size_t i) const;
  // The file as the shared start, the kept bytes in between and the shared end.
  std::array<std::string_view, 3> pieces() const;

 private:
  void note_mismatch(std::size_t last, std::uint64_t piece_at, std::string_view piece);

  std::string_view text_;
  std::uint64_t expected_;
  std::int64_t shift_;  // text position minus file position, for bytes aligned at the end
  std::uint64_t fed_ = 0;
  std::size_t prefix_ = 0;
  bool prefix_open_ = true;
  std::size_t mid_end_ = 0;  // one past the last file byte that differs from the end-aligned text
  std::string middle_;       // file bytes from the shared start up to mid_end_
};

}  // namespace quilm::history::edit

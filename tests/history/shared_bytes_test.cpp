// A file read a piece at a time against the text a save writes: for every edit and every piece
// size, its digest, shared start, shared end, bytes and pieces are those of the file held whole.

#include "history/edit/shared_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/ids.h"

namespace quilm::history::edit {
namespace {

std::size_t whole_prefix(std::string_view a, std::string_view b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  return p;
}

std::size_t whole_suffix(std::string_view a, std::string_view b) {
  std::size_t t = 0;
  while (t < a.size() && t < b.size() && a[a.size() - t - 1] == b[b.size() - t - 1]) ++t;
  return t;
}

// Every figure the save reads, compared with the file held whole.
void expect_same(const std::string& file, const std::string& text, std::size_t piece) {
  SCOPED_TRACE(::testing::Message() << "file size " << file.size() << ", text size " << text.size()
                                    << ", piece " << piece);
  SharedBytes s(text, file.size());
  for (std::size_t at = 0; at < file.size(); at += piece) s.feed(std::string_view(file).substr(at, piece));
  ASSERT_TRUE(s.complete());
  EXPECT_EQ(s.size(), file.size());
  EXPECT_EQ(s.sha256_hex(), ids::sha256_hex(file));
  EXPECT_EQ(s.prefix(), whole_prefix(file, text));
  EXPECT_EQ(s.suffix(), whole_suffix(file, text));
  std::string bytes;
  for (std::size_t i = 0; i < file.size(); ++i) bytes += s.at(i);
  EXPECT_EQ(bytes, file);
  std::string joined;
  for (std::string_view p : s.pieces()) joined += p;
  EXPECT_EQ(joined, file);
  // Only the bytes between the shared start and the shared end are kept.
  const auto kept = s.pieces()[1].size();
  EXPECT_EQ(kept,
            file.size() - std::min(file.size(), s.prefix() + std::min(s.suffix(), file.size() - s.prefix())));
}

TEST(HistoryEditSharedBytes, EditsOfEveryKind) {
  struct Case {
    const char* name;
    std::string file, text;
  };
  const std::string base = "{\"a\":1}\n{\"b\":\"two\"}\n{\"c\":[3,3,3]}\n";
  const Case cases[] = {
      {"same", base, base},
      {"both empty", "", ""},
      {"file empty", "", base},
      {"text empty", base, ""},
      {"insert at start", base, "x" + base},
      {"insert in the middle", base, std::string(base).insert(12, "inserted")},
      {"insert at end", base, base + "{}\n"},
      {"remove from start", base, base.substr(8)},
      {"remove from the middle", base, std::string(base).erase(10, 5)},
      {"remove from end", base, base.substr(0, base.size() - 3)},
      {"one byte changed", base, std::string(base).replace(15, 1, "T")},
      {"changes at start and end", base, "X" + base.substr(1, base.size() - 2) + "Y"},
      {"repeated bytes shifted", "aaaaaaaaaa", "aaaaaaaaaaaa"},
      {"repeated bytes shortened", "aaaaaaaaaaaa", "aaaaaaa"},
      {"nothing shared", "abcdef", "uvwxyz"},
      {"text inside the file", "__" + base + "__", base},
      {"file inside the text", base, "__" + base + "__"},
  };
  for (const Case& c : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                              std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name);
      expect_same(c.file, c.text, piece);
    }
}

// Large files with edits scattered over them, read in pieces that do not line up with the blocks
// compared at once.
TEST(HistoryEditSharedBytes, GeneratedEdits) {
  std::mt19937 rng(11);
  auto random_text = [&](std::size_t n) {
    std::string t(n, '\0');
    for (char& c : t) c = static_cast<char>("ab\n{}\"x"[rng() % 7]);
    return t;
  };
  for (int round = 0; round < 60; ++round) {
    const std::string file = random_text(1 + rng() % 40000);
    std::string text = file;
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.insert(at, random_text(1 + rng() % 300));
          break;
        case 1:
          text.erase(at, rng() % 300);
          break;
        default:
          if (!text.empty()) text[at] = static_cast<char>(text[at] + 1);
      }
    }
    for (std::size_t piece : {std::size_t{1000}, std::size_t{4097}, std::size_t{65536}})
      expect_same(file, text, piece);
  }
}

// A file that turns out longer or shorter than it was said to be is told as incomplete, so the
// save reads it again whole.
TEST(HistoryEditSharedBytes, OtherLengthThanExpectedIsIncomplete) {
  const std::string file = "{\"a\":1}\n{\"b\":2}\n";
  for (std::size_t said : {file.size() - 1, file.size() + 1, std::size_t{0}}) {
    SharedBytes s(file, said);
    s.feed(file);
    EXPECT_FALSE(s.complete()) << said;
  }
}

}  // namespace
}  // namespace quilm::history::edit

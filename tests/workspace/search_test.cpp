/*
 * Tests finding text in a workspace folder and listing its files, mostly through real files on
 * disk. The fixture-based tests write a small tree under ws, with outside and base as places
 * beyond it, then call search_text, list_file_index or index_tree and compare the result with a
 * fixed list. Two tests take ripgrep's output as the expected result and skip themselves when rg
 * does not run. The scan test needs no files: it feeds the same strings to scan_lines and
 * scan_candidates and wants equal hits. The last test checks the ignore patterns' wildcard matcher
 * by table.
 */
#include "workspace/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "core/text.h"
#include "workspace/ignore_rules.h"
#include "workspace/search_scan.h"
#include "workspace_fixture.h"

namespace quilm::files {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;
using testing::run_capture;
using Fixture = testing::WorkspaceTest;

class SearchText : public Fixture {
 protected:
  // A failed search is recorded as a test failure but still returns an empty list, so the calling
  // test goes on and reports its own mismatches too.
  std::vector<SearchHit> search(const std::string& query) {
    auto r = search_text(*db_, ws.string(), query);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<SearchHit>{};
  }
  // Being a set of paths relative to ws, the result drops repeated hits in one file and says
  // nothing about the order of hits.
  std::set<std::string> files_hit(const std::string& query) {
    std::set<std::string> out;
    for (const auto& h : search(query)) out.insert(stdfs::path(h.path).lexically_relative(ws).string());
    return out;
  }
};

TEST_F(SearchText, MatchingRulesAndSkippedNames) {
  write(ws / "a.txt", "one\n  FOO bar  \r\nthree foo\n");
  write(ws / "u.txt", "Élan\nélan\nelan\n");
  write(ws / "bad.txt", "needle first\n\xff needle\nneedle third\n");
  for (const char* skipped : {".git/x.txt", ".hidden/x.txt", ".x.txt", "sub/node_modules/x.txt",
                              "target/x.txt", "deep/er/target/x.txt"})
    write(ws / skipped, "needle\n");
  write(ws / "sub" / "target", "needle\n");  // a file named "target" too
  write(ws / "sub" / "kept.txt", "needle\n");
  // The filler, the newline and the six letters of "needle" add up to the limit: (max - 7) + 1 + 6
  // = max, so this file is still searched. The next one is a single byte larger and must be left
  // out.
  write(ws / "exact.txt", std::string(kMaxSearchFileBytes - 7, 'x') + "\nneedle");
  write(ws / "over.txt", std::string(kMaxSearchFileBytes - 6, 'x') + "\nneedle");

  // A query that is blank after trimming finds nothing, rather than matching each line.
  EXPECT_TRUE(search("   ").empty());
  const auto foo = search(" Foo ");
  ASSERT_EQ(foo.size(), 2u);
  EXPECT_EQ(Json(foo[0]).dump(),
            R"({"path":")" + (ws / "a.txt").string() + R"(","line":2,"text":"FOO bar"})");
  EXPECT_EQ(foo[1].line, 3u);
  // Non-ASCII queries go through Unicode lower-casing.
  std::vector<uint64_t> lines;
  for (const auto& h : search("É")) lines.push_back(h.line);
  EXPECT_EQ(lines, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(files_hit("needle"), (std::set<std::string>{"bad.txt", "sub/kept.txt", "exact.txt"}));
  // The file stops at its first line that is not UTF-8.
  for (const auto& h : search("needle"))
    if (h.path == (ws / "bad.txt").string()) {
      EXPECT_EQ(h.line, 1u);
    }
  // A folder outside the workspace is an error with this exact text, not an empty result.
  EXPECT_EQ(search_text(*db_, outside.string(), "x").error(), outside_text(outside));
}

TEST_F(SearchText, LimitsOnHitsAndHitText) {
  std::string many;
  // More matching lines than the hit limit, so this file alone can fill the result.
  for (int i = 0; i < 250; ++i) many += "match line\n";
  write(ws / "many.txt", many);
  // The match starts at the last "m", far past the part of the line that is kept as text. By name
  // "long" sorts before "many.txt", so the check that each hit is from many.txt also fails if the
  // subfolder's file takes a slot first.
  write(ws / "long" / "l.txt", "\t" + std::string(300, 'm') + "atch\n");
  auto hits = search("match");
  ASSERT_EQ(hits.size(), kMaxSearchHits);
  EXPECT_TRUE(std::all_of(hits.begin(), hits.end(),
                          [&](const SearchHit& h) { return h.path == (ws / "many.txt").string(); }));
  // With the large file gone there is room for the hit in long/l.txt.
  stdfs::remove(ws / "many.txt");
  hits = search("match");
  ASSERT_EQ(hits.size(), 1u);
  // The tab is trimmed first and the text is then cut at 200 characters from the start of the
  // line, so the matched word itself need not appear in it.
  EXPECT_EQ(hits[0].text, std::string(200, 'm'));
  // Characters, not bytes.
  write(ws / "long" / "l.txt", std::string(150, 'a') + "é" + std::string(100, 'b') + " query");
  hits = search("query");
  ASSERT_EQ(hits.size(), 1u);
  // 150 + 1 + 49 = 200 characters but 201 bytes, since "é" takes two bytes in UTF-8. A cut by
  // bytes would give one "b" fewer.
  EXPECT_EQ(hits[0].text, std::string(150, 'a') + "é" + std::string(49, 'b'));
}

TEST_F(SearchText, NeverOpensLinksOrWaitsOnSpecialFiles) {
  write(outside / "id_ed25519", "PRIVATE KEY secret\n");
  // Both links lead to a file that holds the query, so following either one would add a path to
  // the result.
  stdfs::create_symlink(outside / "id_ed25519", ws / "key");
  stdfs::create_directory_symlink(outside, ws / "outdir");
  // Opening a FIFO for reading blocks until a writer comes, and none does here; the search has to
  // pass it by on its file type.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  write(ws / "plain.txt", "secret in the workspace\n");
  auto done = std::async(std::launch::async, [&] { return files_hit("secret"); });
  EXPECT_EQ(done.get(), (std::set<std::string>{"plain.txt"}));
}

TEST_F(SearchText, AsciiHitsMatchRipgrep) {
  if (!run_capture({"rg", "--version"}, ws))
    GTEST_SKIP() << "rg is not installed (scripts/setup installs ripgrep)";
  write(ws / "a.rs", "fn Main() {}\nlet main_x = 1;\nnothing\nMAIN\n");
  write(ws / "src" / "b.py", "def main():\n    pass\n# mAiN\n");
  write(ws / "src" / "deeper" / "c.md", "Domain\nmain\r\nnone\n");
  write(ws / "crlf.txt", "x\r\nmain\r\n\r\nmain");
  write(ws / ".gitignore", "src\n");  // ignored by neither side
  write(ws / "node_modules" / "m.js", "main\n");
  write(ws / "target" / "t.txt", "main\n");
  write(ws / ".cache" / "h.txt", "main\n");
  write(ws / "big.txt", std::string(kMaxSearchFileBytes, 'x') + "\nmain\n");
  // The options bring rg to the search's own rules: literal text, any case, no ignore files, the
  // same size limit. rg skips hidden names by default, while node_modules and target have to be
  // excluded by hand. File name and line number are forced on because the parser below needs both.
  auto rg = run_capture(
      {"rg", "-i", "-F", "-n", "--no-ignore", "--no-heading", "--with-filename", "-j1", "--max-filesize",
       std::to_string(kMaxSearchFileBytes), "-g", "!node_modules", "-g", "!target", "main", ws.string()},
      ws);
  ASSERT_TRUE(rg);
  std::set<std::pair<std::string, uint64_t>> want, got;
  std::istringstream in(*rg);
  for (std::string line; std::getline(in, line);) {
    // Output lines have the form path:line:text. The first two colons are taken as the separators,
    // so the workspace path must not contain one; colons in the text do no harm.
    const auto c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    want.insert({line.substr(0, c1), std::stoull(line.substr(c1 + 1, c2 - c1 - 1))});
  }
  for (const auto& h : search("main")) got.insert({h.path, h.line});
  EXPECT_EQ(got, want);
  // Three hits in a.rs, two each in b.py, c.md ("Domain" counts) and crlf.txt. The fixed number
  // keeps the comparison from passing with both sets empty.
  EXPECT_EQ(got.size(), 9u);
}

// The candidate scan against the line-by-line scan: the same hits, lines and texts, on a table of
// needles and contents chosen for the cases where a byte scan could go wrong, then on random files.
TEST(SearchScan, CandidatesGiveTheSameHitsAsEveryLine) {
  using namespace search_scan;
  // Runs both scans with one needle and the same room, the most hits a scan may return, and
  // compares line numbers and texts in order. It returns the count from the line-by-line scan, so
  // callers can also check that the agreed answer is the right one.
  auto same = [](const std::string& query, const std::string& data, size_t room = kMaxSearchHits) {
    const Needle n = make_needle(text::trim(query));
    auto a = scan_lines(data, n, room), b = scan_candidates(data, n, room);
    std::vector<std::pair<uint64_t, std::string>> x, y;
    for (const auto& h : a) x.emplace_back(h.line, std::string(h.text));
    for (const auto& h : b) y.emplace_back(h.line, std::string(h.text));
    EXPECT_EQ(x, y) << "query " << ::testing::PrintToString(query) << " in "
                    << ::testing::PrintToString(data);
    return x.size();
  };
  // Neither character is ASCII, yet the lower-case form of each contains an ASCII letter. A scan
  // that looked only for the bytes of "k" or "i" would miss them.
  const std::string kelvin = "\u212A", dotted_i = "\u0130";
  struct Case {
    std::string query, data;
    size_t hits;
  } cases[] = {
      {"foo", "foo\nFOO\nfOo bar\nnothing\nf\noo\n", 3},
      {"foo", "foo", 1},                                         // no newline at the end
      {"foo", "\n\nfoo\r\n\r\nxx FOO\r\n", 2},                   // CRLF, leading blank lines
      {"a-b", "a-b\nA-B\na_b\n-\nb-a\n", 2},                     // the anchor is "-"
      {"Needle", "haystack\nneedle\n\xff needle\nneedle\n", 1},  // stops at the line that is not UTF-8
      {"needle", "n\xff\nneedle\n", 0},                          // the bad line holds no candidate
      {"needle", "needle\nabc\xe2\x82", 1},                      // an incomplete character at the end
      {"needle", "needle\n\xe2\x82needle", 1},                   // ... on the candidate's own line
      {"élan", "Élan\nELAN\nélan\n", 2},                         // non-ASCII needle: every line
      {"kelvin", kelvin + "elvin\nkelvin\nKELVIN\n", 3},         // U+212A lower-cases to "k"
      {"k1", kelvin + "1\nk1\nK 1\n", 2},
      {"ik", dotted_i + kelvin + "\nik\n", 1},  // only "i" and "k": no anchor
      {"si", "S" + dotted_i + "\nsi\n", 2},     // U+0130 gives "i" plus a combining dot
      {"ab", "x\rab\ny\r\nAB\r\r\n", 2},        // a lone "\r" stays inside its line
      {"a\rb", "a\rb\nA\rB\nab\n", 2},
      {"a\nb", "a\nb\n", 0},  // a line never holds a newline
      {"ß", "STRASSE\nstraße\n", 1},
      {"x", std::string(300, ' ') + "x" + std::string(300, 'y') + "\n", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(same(c.query, c.data), c.hits) << c.query;
  std::string many;
  // Each third line is a bare "-", which shares a character with the needle but is no match. Of
  // the 250 values of i, 84 are multiples of 3, leaving 166 matches: below a room of 200, above a
  // room of 7.
  for (int i = 0; i < 250; ++i) many += (i % 3 ? "Match-line\n" : "-\n");
  EXPECT_EQ(same("match-", many, 200), 166u);
  EXPECT_EQ(same("match-", many, 7), 7u);

  // Random files over an alphabet that holds both cases, the anchors, the two characters that
  // lower-case to ASCII, other non-ASCII letters, "\r" and bytes that are not UTF-8.
  const std::vector<std::string> alphabet = {"a",      "A", "b",  "-",    "k",        "K",  "i",
                                             "I",      " ", "\r", "\n",   "\n",       "\n", kelvin,
                                             dotted_i, "é", "É",  "\xff", "\xe2\x82", "ab", "Ab-"};
  const std::vector<std::string> queries = {"ab", "a-b", "Ab-", "b", "k",  "ka",
                                            "ib", "é",   "a b", "-", "bk", "AB-A"};
  // The fixed seed makes a failing round come up again on the next run of the same build.
  std::mt19937 rng(11);
  size_t total = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string data;
    // Zero to 59 pieces, so empty files are among those tried.
    const int pieces = int(rng() % 60);
    for (int i = 0; i < pieces; ++i) {
      // For the two pieces that are not valid UTF-8, rng() % 8 is non-zero seven times in eight
      // and the piece is dropped.
      const auto& piece = alphabet[rng() % alphabet.size()];
      // Bytes that are not UTF-8 only now and then, so that most files are read to the end.
      if ((piece[0] & 0x80) && piece != kelvin && piece != dotted_i && piece != "é" && piece != "É" &&
          rng() % 8)
        continue;
      data += piece;
    }
    // A room of 1 to 5 makes many scans end at the limit, so stopping early is compared as well.
    total += same(queries[rng() % queries.size()], data, 1 + rng() % 5);
  }
  EXPECT_GT(total, 1000u);  // the random files do hold hits
}

class FileIndex : public Fixture {
 protected:
  // Folders get a trailing "/" to tell them from files. The index's own order is kept, which the
  // check on folder order relies on; other tests sort the result themselves.
  std::vector<std::string> rels(bool include_ignored) {
    auto r = list_file_index(*db_, ws.string(), include_ignored);
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    for (const auto& e : *r) out.push_back(e.rel + (e.is_dir ? "/" : ""));
    return out;
  }
};

TEST_F(FileIndex, IgnoreFilesWithoutARepositoryAndIncludeIgnored) {
  // The later "!keep.log" takes one name back out of "*.log". The leading "/" ties only-top.txt to
  // this folder, so the file of that name in src stays listed.
  write(ws / ".gitignore", "dist\n*.log\n!keep.log\n/only-top.txt\n");
  write(ws / "dist" / "bundle.js", "");
  write(ws / "src" / "main.rs", "");
  write(ws / "src" / "x.log", "");
  write(ws / "src" / "keep.log", "");
  write(ws / "src" / "only-top.txt", "");
  write(ws / "only-top.txt", "");
  write(ws / "src" / "__pycache__" / "m.pyc", "");
  write(ws / "node_modules" / "p" / "i.js", "");
  write(ws / ".env", "");
  // The link must appear as a plain entry without "/", and o.txt behind it must not appear at all.
  stdfs::create_symlink(outside, ws / "out-link");
  write(outside / "o.txt", "");

  auto plain = rels(false);
  std::sort(plain.begin(), plain.end());
  // __pycache__ is listed here because no ignore rule names it. The listing that includes ignored
  // files leaves it out, so that one is not simply a superset of this. node_modules and the hidden
  // .env are in neither.
  EXPECT_EQ(plain, (std::vector<std::string>{"out-link", "src/", "src/__pycache__/", "src/__pycache__/m.pyc",
                                             "src/keep.log", "src/main.rs", "src/only-top.txt"}));
  auto all = rels(true);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"dist/", "dist/bundle.js", "only-top.txt", "out-link", "src/",
                                           "src/keep.log", "src/main.rs", "src/only-top.txt", "src/x.log"}));
  // A folder comes before its contents.
  auto order = rels(true);
  EXPECT_LT(std::find(order.begin(), order.end(), "src/"),
            std::find(order.begin(), order.end(), "src/main.rs"));
}

TEST_F(FileIndex, RulesFromParentsExcludeFilesAndNestedIgnoreFiles) {
  // Rules above the indexed folder, a nested .gitignore, an .ignore that re-includes, a
  // repository's info/exclude, and the user's excludes file.
  write(base / ".gitignore", "ws/from-parent.txt\n");
  write(ws / "from-parent.txt", "");
  stdfs::create_directories(ws / ".git" / "info");
  write(ws / ".git" / "info" / "exclude", "excluded.txt\n");
  write(ws / "excluded.txt", "");
  write(base / "config" / "git" / "ignore", "*.global\n");
  write(ws / "a.global", "");
  // A nested file rules only its own folder: docs/x.tmp goes, x.tmp at the top stays.
  write(ws / "docs" / ".gitignore", "*.tmp\n");
  write(ws / "docs" / "x.tmp", "");
  write(ws / "docs" / "y.md", "");
  write(ws / "x.tmp", "");
  write(ws / ".gitignore", "*.gen\n");
  // An .ignore outranks the .gitignore beside it: wanted.gen comes back while other.gen stays out.
  write(ws / ".ignore", "!wanted.gen\n");
  write(ws / "wanted.gen", "");
  write(ws / "other.gen", "");
  auto got = rels(false);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"docs/", "docs/y.md", "wanted.gen", "x.tmp"}));
}

TEST_F(FileIndex, SameFilesAsRipgrep) {
  if (!run_capture({"rg", "--version"}, ws))
    GTEST_SKIP() << "rg is not installed (scripts/setup installs ripgrep)";
  write(base / ".gitignore", "*.parent\n");
  // One pattern per rule that is easy to get wrong: folder only, anchored, "**" standing for no
  // folder at all (a/z.txt), a bracket set with a later exception, an escaped "#" that is no
  // comment, and trailing spaces that do not count.
  write(ws / ".gitignore",
        "build/\n/root-only\n**/gen/**\na/**/z.txt\n*.[oa]\n!important.o\n\\#hash\ntrailing   \n");
  for (const char* f :
       {"build/x",     "sub/build/y", "root-only",        "sub/root-only", "gen/g.txt",   "sub/gen/h.txt",
        "a/z.txt",     "a/b/c/z.txt", "a/b/k.txt",        "m.o",           "m.a",         "m.c",
        "important.o", "#hash",       "trailing",         "x.parent",      "sub/.ignore", "sub/q.keep",
        "sub/q.drop",  "src/main.rs", "weird [name].txt", "ünïcode.txt"})
    write(ws / f, "");
  // The loop above made this file empty; now it gets a rule, which applies below sub only.
  write(ws / "sub" / ".ignore", "*.drop\n");
  // The fixture has no repository here, and without --no-require-git rg would then disregard
  // .gitignore files. No path is passed, so rg prints names relative to ws, the same form as
  // e.rel.
  auto rg =
      run_capture({"rg", "--files", "-j1", "--no-require-git", "-g", "!node_modules", "-g", "!target"}, ws);
  ASSERT_TRUE(rg);
  std::set<std::string> want, got;
  std::istringstream in(*rg);
  for (std::string line; std::getline(in, line);) want.insert(line);
  // rg --files prints no folders, so they are left out of the comparison.
  for (const auto& e : index_tree(ws, false))
    if (!e.is_dir) got.insert(e.rel);
  EXPECT_EQ(got, want);
}

TEST_F(FileIndex, StopsAtTheEntryLimit) {
  stdfs::create_directories(ws / "many");
  // With the folder itself this makes 30001 entries. The test needs kMaxIndexEntries to be no
  // larger than that; raising the constant further means raising this count.
  for (int i = 0; i < 30000; ++i) {
    const std::string name = (ws / "many" / std::to_string(i)).string();
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  EXPECT_EQ(index_tree(ws, false).size(), kMaxIndexEntries);
  EXPECT_EQ(index_tree(ws, true).size(), kMaxIndexEntries);
}

TEST(IgnoreRules, WildmatchTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true}, {"*.txt", "d/a.txt", false},
      {"a?c", "abc", true},     {"a?c", "a/c", false},
      {"**/x", "x", true},      {"**/x", "a/b/x", true},
      {"a/**", "a/b/c", true},  {"a/**", "a", false},
      {"a/**/b", "a/b", true},  {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},  {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false}, {"[!a-c]x", "dx", true},
      {"[]]", "]", true},       {"x[/]y", "x/y", false},
      {"\\*", "*", true},       {"\\*", "a", false},
      {"[ab", "[ab", true},     {"a**b", "axxb", true},
      {"a**b", "a/b", false},   {"*", "", true},
      {"", "", true},           {"abc", "abcd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ignore::wildmatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace quilm::files

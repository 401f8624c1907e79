/*
 * Tests parsing, lookup and in-place editing of TOML text through Document. Unedited text must
 * come back byte for byte, and an edited document is compared with the whole expected text, so a
 * stray change to a comment, blank line or line ending fails. Matching text alone does not prove
 * that the result means the right thing, so the edited outputs are also read by Python's tomllib,
 * and the table of edits by toml++ as well. Running these tests therefore needs a python3 that has
 * tomllib.
 */
#include "core/toml_edit.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_dir.h"

namespace quilm::toml_edit {
namespace {

// What Python's tomllib reads from each text, as JSON: an independent reader of our output. One
// interpreter for all texts, since starting Python costs far more than reading them.
std::vector<nlohmann::json> tomllib_values(const std::vector<std::string>& texts) {
  // The files must still exist while python3 runs, so the directory object is kept to the end of
  // the function.
  quilm::testing::TempDir dir;
  std::string cmd =
      "python3 -c 'import json,sys,tomllib\nfor f in sys.argv[1:]: "
      "print(json.dumps(tomllib.load(open(f,\"rb\")), "
      "default=str))'";
  // Files are named 0.toml, 1.toml and so on and are passed in that order, so the k-th line of
  // output belongs to texts[k].
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const auto file = dir.path() / (std::to_string(k) + ".toml");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // python3 starts. Binary mode keeps "\r\n" as it stands.
    std::ofstream(file, std::ios::binary) << texts[k];
    cmd += " " + file.string();
  }
  // Standard error joins the output, so a Python traceback ends up in `out`, fails the JSON check
  // below and is shown in the message.
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  std::vector<nlohmann::json> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // With false as the last argument a bad line gives a discarded value instead of an exception,
    // and the remaining lines are still read.
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    values.push_back(std::move(j));
  }
  EXPECT_EQ(values.size(), texts.size()) << out;
  // Gives callers one value per text even when the count check has failed, so indexing by k stays
  // in range; missing entries are null.
  values.resize(texts.size());
  return values;
}

// Reads the text with toml++ and goes through JSON, so that the result has the same type as those
// of tomllib_values and the two can be compared with ==. Bad input throws, which fails the calling
// test.
nlohmann::json tomlpp_values(const std::string& text) {
  std::ostringstream os;
  os << toml::json_formatter{toml::parse(text)};
  return nlohmann::json::parse(os.str());
}

TEST(TomlEdit, UneditedTextIsTheInputByteForByte) {
  // Inputs whose layout would be lost by parsing and writing them out again: CRLF, tabs, literal
  // and multi-line strings, quoted keys, an array over several lines, [a.b] ahead of [a], and a
  // last line without a newline.
  const std::string cases[] = {
      "",
      "# only a comment",
      "model = \"o3\"  # trailing comment\n\n\n[model_providers.x]\nname='lit'\n",
      "a = 1\r\nb = \"two\"\r\n[t]\r\nc.d = true\r\n",
      "\tindented\t=\t\"tabs\"\t# c\n",
      "s = \"\"\"\nmulti\n\"line\" \\\n  text\"\"\"\nl = '''\nraw \\n ''''\n",
      "site.\"google.com\" = true\n3.14159 = \"pi\"\n\"quoted key\" = 'x'\n",
      "inline = { a = 1, b = { c = \"d\" }, \"e f\" = [1, 2] }\n",
      "arr = [\n  1, # one\n  2,\n]\n[[products]]\nname = \"x\"\n\n[[products]]\n",
      "when = 1979-05-27 07:32:00Z # date with a space\nf = -inf\n",
      "[a.b]\nx = 1\n[a]\ny = 2",
  };
  for (const auto& c : cases) {
    auto d = Document::parse(c);
    ASSERT_TRUE(d) << c << ": " << d.error();
    EXPECT_EQ(d->text(), c);
  }
}

TEST(TomlEdit, BadTomlGivesTheParsersMessage) {
  // Two of these are broken syntax; the other two are well formed line by line but define a table
  // or a key twice.
  for (std::string bad : {"a = ", "[t]\n[t]\n", "a = 1\na = 2\n", "x = \"unterminated\n"}) {
    auto d = Document::parse(bad);
    ASSERT_FALSE(d) << bad;
    // The expected message is taken from toml++ itself, so the test asks that the parser's
    // description is passed on unchanged, whatever its wording.
    std::string expected;
    try {
      (void)toml::parse(bad);
    } catch (const toml::parse_error& e) {
      expected = std::string(e.description());
    }
    EXPECT_EQ(d.error(), expected);
  }
}

TEST(TomlEdit, LookupsFollowTheDocumentOrder) {
  // The names are deliberately out of alphabetical order (zeta before alpha, second before first,
  // b before a), so a lookup that went through a sorted map would fail.
  auto d = Document::parse(
      "zeta = 'z'\nalpha = \"a\"\nnested.k = \"v\"\n"
      "[model_providers.second]\nbase_url = \"https://two\"\n"
      "[model_providers.first]\nbase_url = 'https://one'\n"
      "[inl]\nt = { b = \"x\\ty\", a = 2 }\n");
  ASSERT_TRUE(d) << d.error();
  // nested occurs only in a dotted key and model_providers only in the headers of its sub-tables;
  // both still count as top-level keys, once each.
  EXPECT_EQ(d->keys({}), (std::vector<std::string>{"zeta", "alpha", "nested", "model_providers", "inl"}));
  EXPECT_EQ(d->keys({"model_providers"}), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(d->keys({"inl", "t"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d->get_string({"model_providers", "first"}, "base_url"), "https://one");
  // get_string decodes the value, so the escape \t becomes a real tab, while copy_table below
  // returns the escape as written.
  EXPECT_EQ(d->get_string({"inl", "t"}, "b"), "x\ty");
  EXPECT_EQ(d->get_string({"nested"}, "k"), "v");
  // The value is the integer 2: get_string gives nothing for it, raw_value gives its source text.
  EXPECT_EQ(d->get_string({"inl", "t"}, "a"), std::nullopt);
  EXPECT_EQ(d->raw_value({"inl", "t"}, "a"), "2");
  EXPECT_TRUE(d->is_table({"model_providers"}));  // implicit
  EXPECT_TRUE(d->is_table({"inl", "t"}));         // inline
  EXPECT_FALSE(d->is_table({"zeta"}));
  EXPECT_EQ(d->copy_table({"inl", "t"}), (std::vector<Member>{{"b", "\"x\\ty\""}, {"a", "2"}}));
  EXPECT_EQ(d->copy_table({"zeta"}), std::nullopt);
}

// One edit case: `edit` gets the freshly parsed document, and `expected` is the complete text
// afterwards, not just the part that changes.
struct EditCase {
  const char* name;
  std::string input;
  std::function<Result<void>(Document&)> edit;
  std::string expected;
};

TEST(TomlEdit, EditsChangeOnlyTheirOwnLines) {
  const std::vector<EditCase> cases = {
      {"value replaced in place, comment and spacing kept", "# head\nmodel   =   'o3'   # mine\nother = 1\n",
       [](Document& d) -> Result<void> { return d.set_string({}, "model", "gpt"); },
       "# head\nmodel   =   \"gpt\"   # mine\nother = 1\n"},
      {"new top-level key after the last key line, before the tables", "a = 1\n\n# tables\n[t]\nx = 2\n",
       [](Document& d) -> Result<void> { return d.set_string({}, "b", "v"); },
       "a = 1\nb = \"v\"\n\n# tables\n[t]\nx = 2\n"},
      {"new top-level key with only tables, above their comment", "# tables\n[t]\nx = 2\n",
       [](Document& d) -> Result<void> { return d.set_string({}, "b", "v"); },
       "b = \"v\"\n\n# tables\n[t]\nx = 2\n"},
      {"new key in a table after its last key line", "[t]\nx = 2\n\n# next\n[u]\n",
       [](Document& d) -> Result<void> { return d.set_string({"t"}, "y", "v"); },
       "[t]\nx = 2\ny = \"v\"\n\n# next\n[u]\n"},
      {"a new sub-table goes after the last table under its parent",
       "[mp.a]\nname = \"a\"\n\n[mp.b]\nname = \"b\"\n\n[other]\nk = 1\n",
       [](Document& d) -> Result<void> {
         // Members for set_table are ready TOML source, hence quote_string here; set_string takes
         // the plain value and quotes it itself.
         return d.set_table({"mp", "quilm"}, {{"base_url", quote_string("https://x")}});
       },
       "[mp.a]\nname = \"a\"\n\n[mp.b]\nname = \"b\"\n\n[mp.quilm]\nbase_url = \"https://x\"\n\n[other]\nk = "
       "1\n"},
      {"a new table with no parent goes at the end after one blank line, parent implicit", "model = \"x\"",
       [](Document& d) -> Result<void> {
         return d.set_table({"mp", "quilm"}, {{"a", "\"1\""}, {"b", "\"2\""}});
       },
       "model = \"x\"\n\n[mp.quilm]\na = \"1\"\nb = \"2\"\n"},
      {"set_table keeps held lines, edits them in place, drops the rest, appends new",
       "[p.q]\nkeep = 'old' # note\ndrop = 1\nsame = \"s\"\n[z]\n",
       [](Document& d) -> Result<void> {
         // The order given here does not move lines that are already there: keep stays above same,
         // and add, the one new key, goes below both.
         return d.set_table({"p", "q"}, {{"same", "\"s\""}, {"keep", "\"new\""}, {"add", "\"n\""}});
       },
       "[p.q]\nkeep = \"new\" # note\nsame = \"s\"\nadd = \"n\"\n[z]\n"},
      {"inline table edited in place and extended", "[m]\nt = { a = \"1\", b = 2 }  # c\n",
       [](Document& d) -> Result<void> {
         // The second edit works on the text left by the first, so this also checks that positions
         // within the line are still right after it changed.
         QTRY_VOID(d.set_string({"m", "t"}, "a", "x"));
         return d.set_string({"m", "t"}, "c", "y");
       },
       "[m]\nt = { a = \"x\", b = 2, c = \"y\" }  # c\n"},
      {"inline member removed with its comma", "t = { a = 1, b = 2, c = 3 }\nu = { only = 1 }\n",
       [](Document& d) -> Result<void> {
         // b goes from the middle, and c is the last member by then, so the comma before it has to
         // go too. Removing the sole member leaves the braces and their inner spaces.
         QTRY_VOID(d.remove({"t"}, "b"));
         QTRY_VOID(d.remove({"t"}, "c"));
         return d.remove({"u"}, "only");
       },
       "t = { a = 1 }\nu = {  }\n"},
      {"dotted-key table extended with a dotted key", "a.b.c = 1\n[x]\n",
       [](Document& d) -> Result<void> {
         // The table exists only through a.b.c and has no header to add a line under, so the new
         // key is written in full as a.b.d.
         return d.set_string({"a", "b"}, "d", "v");
       },
       "a.b.c = 1\na.b.d = \"v\"\n[x]\n"},
      {"CRLF files get CRLF lines", "a = 1\r\n[t]\r\nx = 1\r\n",
       [](Document& d) -> Result<void> {
         QTRY_VOID(d.set_string({"t"}, "y", "2"));
         return d.set_string({"n", "m"}, "k", "v");
       },
       "a = 1\r\n[t]\r\nx = 1\r\ny = \"2\"\r\n\r\n[n.m]\r\nk = \"v\"\r\n"},
      {"multi-line value replaced whole", "s = \"\"\"\none\ntwo\"\"\" # c\nt = 1\n",
       [](Document& d) -> Result<void> { return d.set_string({}, "s", "x"); }, "s = \"x\" # c\nt = 1\n"},
      {"keys that are not bare are quoted", "",
       [](Document& d) -> Result<void> {
         return d.set_table({"model", "gpt-4.1 mini"}, {{"model", "\"m\""}});
       },
       "[model.\"gpt-4.1 mini\"]\nmodel = \"m\"\n"},
      {"replace_top_level takes the other's lines verbatim",
       "model = \"old\"\nkeep = 1\n\n[model_providers.old]\nname = \"o\"\n\n[tail]\nz = 1\n",
       [](Document& d) -> Result<void> {
         // Neither document has "absent", so the last call changes nothing and still succeeds. The
         // new provider table takes the place of the old one, ahead of [tail].
         auto other = Document::parse("model = 'new'  # theirs\n[model_providers.n]\nbase_url = 'u' # c\n");
         QTRY_VOID(other);
         QTRY_VOID(d.replace_top_level("model", *other));
         QTRY_VOID(d.replace_top_level("model_providers", *other));
         return d.replace_top_level("absent", *other);
       },
       "model = 'new'  # theirs\nkeep = 1\n\n[model_providers.n]\nbase_url = 'u' # c\n[tail]\nz = 1\n"},
      {"replace_top_level adds what this document lacks", "[tail]\nz = 1",
       [](Document& d) -> Result<void> {
         // The plain key has to go above [tail], since below that header it would belong to the
         // table. The newline missing at the end of the input is supplied before the new table is
         // added.
         auto other = Document::parse("model_provider = \"q\"\n[model_providers.q]\nname = \"Q\"\n");
         QTRY_VOID(other);
         QTRY_VOID(d.replace_top_level("model_provider", *other));
         return d.replace_top_level("model_providers", *other);
       },
       "model_provider = \"q\"\n\n[tail]\nz = 1\n\n[model_providers.q]\nname = \"Q\"\n"},
  };
  std::vector<std::string> outputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Document::parse(c.input);
    ASSERT_TRUE(d) << d.error();
    auto r = c.edit(*d);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(d->text(), c.expected);
    outputs.push_back(d->text());
  }
  // Two independent readers agree on what each edited text means.
  auto read = tomllib_values(outputs);
  for (std::size_t k = 0; k < outputs.size(); ++k)
    EXPECT_EQ(read[k], tomlpp_values(outputs[k])) << outputs[k];
}

// Each refused edit names the path that is in the way, and the last check shows that refusals
// leave the text untouched.
TEST(TomlEdit, ValuesInvalidWhereTheyStand) {
  auto d = Document::parse("a = 1\n[t]\nx = 1\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->set_string({"a"}, "k", "v").error(), "a is not a table");
  EXPECT_EQ(d->set_string({}, "t", "v").error(), "t is a table");
  EXPECT_EQ(d->set_table({"a"}, {}).error(), "a is not a table");
  EXPECT_EQ(d->text(), "a = 1\n[t]\nx = 1\n");
}

TEST(TomlEdit, HostileKeysAndValuesStayOneValue) {
  // Each string serves as key, table name and value. The length 8 is given because the literal
  // contains a NUL (3 + 1 + 4 characters) and would otherwise end after "nul".
  const std::string hostile[] = {
      "x\"\nevil = true\n[injected]\n", std::string("nul\0byte", 8), "back\\slash\\\"",
      "\b\t\n\f\r\x1f\x7f'''\"\"\"",    "# not a comment",           "ünïcødé ✓",
  };
  std::vector<std::string> outputs;
  for (const auto& v : hostile) {
    auto d = Document::parse("[t]\nx = 1\n");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->set_string({"t"}, v, v));
    ASSERT_TRUE(d->set_string({v}, "k", v));
    EXPECT_EQ(d->get_string({"t"}, v), v);
    outputs.push_back(d->text());
  }
  auto read = tomllib_values(outputs);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const std::string& v = hostile[k];
    const auto& parsed = read[k];
    SCOPED_TRACE(outputs[k]);
    // t holds x and the new key, and the root holds t and the new table. If a string broke out of
    // its quotes, extra members such as evil or injected would change one of the two counts.
    EXPECT_EQ(parsed["t"].size(), 2u);
    EXPECT_EQ(parsed["t"][v], v);
    EXPECT_EQ(parsed[v]["k"], v);
    EXPECT_EQ(parsed.size(), 2u);
  }
}

}  // namespace
}  // namespace quilm::toml_edit

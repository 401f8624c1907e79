// The model price table: name resolution, the download conversion and the saved file.
#include "usage/pricing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "settings/paths.h"
#include "support/temp_dir.h"

namespace quilm::usage_stats::pricing {
namespace {

using quilm::testing::TempDir;

// Gives the n-th name the prices n and 2n. No two models share a price, which is what lets a test
// tell from a price which entry was found.
std::unique_ptr<PriceTable> table(const std::vector<std::string>& names) {
  Json models = Json::object();
  double p = 1;
  for (const auto& n : names) models[n] = Json::array({p, p * 2, nullptr, nullptr}), p += 1;
  auto t = build_table(json::dump(Json{{"snapshotDate", "2026-01-01"}, {"models", models}}), "bundled",
                       std::nullopt);
  EXPECT_TRUE(t) << t.error();
  return std::move(*t);
}

TEST(PriceFor, ResolvesNamesAsTheAgentsWriteThem) {
  auto t = table({"gpt-5", "claude-sonnet-4-5", "claude-opus-4-1", "dashscope/qwen-x", "deepseek/qwen-x",
                  "zeta/only", "alpha/only", "o3", "anthropic/claude-haiku-4-5"});
  // Looks the found price up backwards to get the entry's name; this works because table gives
  // each entry a price of its own.
  auto name_of = [&](std::string_view m) -> std::optional<std::string> {
    auto p = t->price_for(m);
    if (!p) return std::nullopt;
    for (const auto& [n, v] : t->prices)
      if (v == *p) return n;
    return std::nullopt;
  };
  struct Case {
    const char* asked;
    std::optional<std::string> found;
  };
  // The cases cover capitals, a dot for a dash, date suffixes, a bracketed suffix, a provider
  // prefix and effort words. For qwen-x the deepseek entry wins although dashscope was added
  // first, and alpha likewise beats zeta. An unknown suffix such as -turbo is not cut off, since
  // that would price a different model, and o3-high finds nothing even though o3 is listed.
  const Case cases[] = {
      {"gpt-5", "gpt-5"},
      {"GPT-5", "gpt-5"},
      {"claude-sonnet-4.5", "claude-sonnet-4-5"},
      {"claude-opus-4.1-20250805", "claude-opus-4-1"},
      {"anthropic/claude-sonnet-4-5-20250929[1m]", "claude-sonnet-4-5"},
      {"qwen-x", "deepseek/qwen-x"},
      {"only", "alpha/only"},
      {"gpt-5-high", "gpt-5"},
      {"gpt-5:free", "gpt-5"},
      {"gpt-5-high-thinking", "gpt-5"},
      {"gpt-5-turbo", std::nullopt},
      {"o3-high", std::nullopt},
      {"claude-haiku-4-5@20251001", "anthropic/claude-haiku-4-5"},
      {"unknown", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.asked), c.found) << c.asked;
}

TEST(PriceFor, TheMemoIsEmptiedWhenFull) {
  auto t = table({"gpt-5"});
  // None of these names is in the table, yet each takes a place in the memo: misses are remembered
  // as well as hits.
  for (size_t i = 0; i < kMemoCapacity; ++i) (void)t->price_for("m" + std::to_string(i));
  EXPECT_EQ(t->memo_size(), kMemoCapacity);
  (void)t->price_for("one-more");
  // The memo is cleared as a whole and then takes the new name, which leaves one entry rather than
  // a full memo with one replaced.
  EXPECT_EQ(t->memo_size(), 1u);
}

TEST(PriceFor, ProviderRanks) {
  EXPECT_EQ(provider_rank("anthropic/x"), 0);
  EXPECT_EQ(provider_rank("vertex_ai/x"), 11);
  // Providers are matched by exact case, so the capital letter turns rank 0 into 12, behind the
  // listed ones tested here.
  EXPECT_EQ(provider_rank("Anthropic/x"), 12);
  EXPECT_EQ(pick_preferred({"openrouter/a", "openai/a", "zzz/a"}), "openai/a");
  EXPECT_EQ(pick_preferred({}), std::nullopt);
}

TEST(BuildTable, RefusesABadDateAndSkipsUnpricedModels) {
  // The text has the shape of a date, but there is no month 13, so a check of digits and dashes
  // alone would let it through.
  auto bad = build_table(R"({"snapshotDate":"2026-13-01","models":{}})", "online", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid date \"2026-13-01\"");
  auto missing = build_table(R"({"models":{}})", "online", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "price table: missing field `snapshotDate`");
  // Model a has no output price and is dropped; b lacks just one cache price and stays. That is
  // why info reports one model, together with the 5 passed in as the update time.
  auto t = build_table(R"({"snapshotDate":"2026-01-01","models":{"a":[1,null,null,null],"b":[1,2,null,3]}})",
                       "online", 5);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->prices.size(), 1u);
  EXPECT_EQ(json::dump(Json((*t)->info())),
            R"({"source":"online","snapshotDate":"2026-01-01","updatedAt":5,"models":1})");
}

// Makes n priced chat models beside a sample_spec entry that looks priced too but describes the
// format, so the conversion must leave it out. Numbering from 1000 keeps the names at equal
// length, so their byte order is also their number order.
Json download(int n) {
  Json j = Json::object();
  j["sample_spec"] = {{"mode", "chat"}, {"input_cost_per_token", 1}, {"output_cost_per_token", 1}};
  for (int i = 0; i < n; ++i)
    j["m" + std::to_string(1000 + i)] = {
        {"mode", "chat"}, {"input_cost_per_token", 1e-6}, {"output_cost_per_token", 2e-6}};
  return j;
}

TEST(ConvertDownload, TakesPricedChatModelsOnly) {
  // None of the four entries added below may count: no price at all, not a chat model, three
  // slashes in the name, a negative price. The message must therefore still say 98.
  auto j = download(98);
  j["zero"] = {{"mode", "chat"}, {"input_cost_per_token", 0}, {"output_cost_per_token", 0}};
  j["embed"] = {{"mode", "embedding"}, {"input_cost_per_token", 1}, {"output_cost_per_token", 1}};
  j["a/b/c/d"] = {{"mode", "chat"}, {"input_cost_per_token", 1}, {"output_cost_per_token", 1}};
  j["neg"] = {{"mode", "chat"}, {"input_cost_per_token", -1}, {"output_cost_per_token", 1}};
  auto few = convert_download(j, "2026-02-02");
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error(), "only 98 priced models in the download; keeping the current table");
  // A document of the wrong shape gets the same refusal with a count of 0, not an error of its
  // own.
  EXPECT_EQ(convert_download(Json::array(), "2026-02-02").error(),
            "only 0 priced models in the download; keeping the current table");

  // A zero input price is accepted because the output has one, and the unreadable cache price
  // becomes null without costing the model its place. With a/b/c, whose two slashes are allowed,
  // the count reaches 100, and that is enough.
  j["free-in"] = {{"mode", "responses"},
                  {"input_cost_per_token", 0},
                  {"output_cost_per_token", 1e-6},
                  {"cache_read_input_token_cost", "x"},
                  {"cache_creation_input_token_cost", 3e-7}};
  j["a/b/c"] = {{"mode", "completion"}, {"input_cost_per_token", 1e-6}, {"output_cost_per_token", 1e-6}};
  auto text = convert_download(j, "2026-02-02");
  ASSERT_TRUE(text) << text.error();
  auto snap = *json::parse(*text);
  // Sorted keys would put models first, so this shows that the order of the top-level fields is
  // the one written.
  EXPECT_EQ(snap.begin().key(), "source");
  EXPECT_EQ(snap["models"].size(), 100u);
  // The row is input, output, cache read, cache creation.
  EXPECT_EQ(json::dump(snap["models"]["free-in"]), "[0.0,1e-6,null,3e-7]");
  EXPECT_EQ(snap["models"].begin().key(), "a/b/c") << "byte order";
  EXPECT_EQ(text->find(' '), std::string::npos) << "compact";
}

TEST(ApplyDownload, ReplacesTheSavedFileAndTheCurrentTable) {
  TempDir dir;
  // The folder sub does not exist yet, so saving has to create it.
  auto path = dir.path() / "sub" / "model-prices.json";
  // The text is parsed before anything is written, so a broken download leaves no file behind.
  auto bad = apply_download("{nope", path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("parse price table: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto info = apply_download(json::dump(download(120)), path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->source, "online");
  EXPECT_EQ(info->models, 120);
  EXPECT_TRUE(info->updatedAt);
  // The download takes effect in the running process as well as on disk, so later lookups use it
  // without a reload.
  EXPECT_EQ(current_table()->info().models, 120);
  EXPECT_TRUE(load_cached_table(path));
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";

  // A failed rename leaves the old file as it was.
  auto before = *fs::read_file(path);
  auto folder = dir.path() / "dirtarget";
  // A non-empty directory stands where the file should go. A rename cannot put a file over a
  // directory, which forces the failure whatever rights the test runs with.
  std::filesystem::create_directories(folder / "model-prices.json" / "x");
  auto r = save_table_file(folder / "model-prices.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("save price table: ", 0), 0u) << r.error();
  EXPECT_EQ(*fs::read_file(path), before);
}

TEST(LoadCachedTable, IgnoresUnreadableOrUnpricedFiles) {
  TempDir dir;
  auto p = dir.path() / "model-prices.json";
  EXPECT_FALSE(load_cached_table(p));
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // file is loaded.
  std::ofstream(p) << R"({"snapshotDate":"2026-01-01","models":{}})";
  EXPECT_FALSE(load_cached_table(p)) << "no priced model";
  std::ofstream(p, std::ios::trunc) << R"({"snapshotDate":"2026-01-01","models":{"x":[1,1,null,null]}})";
  auto t = load_cached_table(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->source, "online");
  // The saved text has no update time, yet the loaded table must report one.
  EXPECT_TRUE(t->updated_at);
}

TEST(BundledSnapshot, ReadsAsATable) {
  auto t = build_table(bundled_snapshot(), "bundled", std::nullopt);
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE((*t)->price_for("claude-sonnet-4-5-20250929"));
  EXPECT_TRUE((*t)->price_for("gpt-5"));
}

// The compiled-in text is the committed data file, laid out as the snapshot script writes it: a
// regenerated file that was not embedded again, or an entry the table would drop, shows here.
TEST(BundledSnapshot, IsTheCommittedFileInItsLayout) {
  const char* source = std::getenv("QUILM_SOURCE_DIR");
  // The test run has to set the variable. Stopping here matters, because building a path from a
  // null pointer is undefined.
  ASSERT_NE(source, nullptr);
  auto file = fs::read_file(std::filesystem::path(source) / "src/usage/data/model-prices-bundled.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, bundled_snapshot()) << "run scripts/usage_price_snapshot.py embed after convert";

  auto doc = json::parse(*file);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["source"], "litellm");
  const auto& models = (*doc)["models"];
  ASSERT_GE(models.size(), 100u) << "fewer than a download must hold";
  auto t = build_table(*file, "bundled", std::nullopt);
  ASSERT_TRUE(t) << t.error();
  // build_table leaves out entries without both prices, so equal counts mean that none was left
  // out.
  EXPECT_EQ((*t)->info().models, static_cast<std::int64_t>(models.size()))
      << "every entry has input and output";

  // One model per line, two-space indent, names in ascending byte order.
  std::vector<std::string> names;
  std::istringstream lines(*file);
  for (std::string line; std::getline(lines, line);) {
    // Model rows are indented by four spaces, which sets them apart from the top-level fields and
    // the braces.
    if (line.rfind("    \"", 0) != 0) continue;
    auto end = line.find("\": [");
    ASSERT_NE(end, std::string::npos) << line;
    // Skips the four spaces and the opening quote: for a row starting with "gpt-5" the closing
    // quote is at 10, and 10 - 5 gives the five characters of the name.
    names.push_back(line.substr(5, end - 5));
  }
  // The lines are counted from the raw text because parsing would fold a repeated name into one.
  // Two models on one line, or one spread over several, would also make the counts differ.
  EXPECT_EQ(names.size(), models.size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Equal names are neighbours in a sorted list, so comparing neighbours is enough to find a
  // duplicate.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

  // Rows as the lists have them, numbers exact: the newer copy's row where it has one (gpt-4o's
  // 2024 row was [5e-6, 1.5e-5, null, null]), the older list's where only it has the name, cache
  // prices absent where the list has none.
  auto gpt4o = (*t)->price_for("gpt-4o");
  ASSERT_TRUE(gpt4o);
  // Exact comparison is fine here: the same decimal read into a double gives the same value on
  // both sides.
  EXPECT_EQ(gpt4o->input, 2.5e-6);
  EXPECT_EQ(gpt4o->output, 1e-5);
  EXPECT_EQ(gpt4o->cache_read, 1.25e-6);
  EXPECT_FALSE(gpt4o->cache_creation);
  auto old = (*t)->price_for("ai21.j2-mid-v1");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->input, 1.25e-5);
  EXPECT_FALSE(old->cache_read);
  auto sonnet = (*t)->price_for("claude-sonnet-4-5");
  ASSERT_TRUE(sonnet);
  EXPECT_EQ(sonnet->cache_read, 3e-7);
  EXPECT_EQ(sonnet->cache_creation, 3.75e-6);
}

}  // namespace
}  // namespace quilm::usage_stats::pricing

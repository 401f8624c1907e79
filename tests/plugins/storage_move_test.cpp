// Moving a plugin's document folder on real files: selection only, adoption, conflicts, refused
// targets, a link in the old tree, and a failure at each rename putting every name back.
#include <gtest/gtest.h>

#include "core/record.h"
#include "plugin_fixture.h"
#include "plugins/storage.h"

namespace quilm::plugins::storage {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::write;

class StorageMove : public plugins::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    install("mv", {"plugin.storage"});
    stdfs::create_directories(target_base());
  }
  stdfs::path target_base() { return home_ / "elsewhere"; }
  stdfs::path old_folder() { return paths::app_home() / "plugin-data" / "mv"; }
  stdfs::path new_folder() { return target_base() / "plugin-data" / "mv"; }
  Result<ResolvedStorageLocation> move(const std::function<bool(std::string_view)>& fail_step = {}) {
    return select_location(registry_path(), *storage_roots(), "mv", StorageLocationKind::custom,
                           " " + target_base().string() + " ", fail_step);
  }
  std::string kind_stored() {
    auto state = read_json_file(registry_path());
    auto it = state->document_storage.find("mv");
    return it == state->document_storage.end() ? "none" : it->second.kind;
  }
  // Every entry below `dir`, with its content, as one text.
  static std::string tree(const stdfs::path& dir) {
    if (!stdfs::exists(dir)) return "<missing>";
    std::vector<std::string> lines;
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
      lines.push_back(e.path().lexically_relative(dir).string() +
                      (e.is_regular_file() ? "=" + slurp(e.path()) : "/"));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> leftovers(const stdfs::path& dir) {
    std::vector<std::string> out;
    if (!stdfs::exists(dir)) return out;
    for (const auto& e : stdfs::directory_iterator(dir))
      if (e.path().filename().string().find(".quilm-") != std::string::npos)
        out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(StorageMove, DocumentsMoveAndTheSelectionFollows) {
  ASSERT_TRUE(write_text_atomic(registry_path(), *storage_roots(), "mv", "a/b.md", "one", std::nullopt));
  ASSERT_TRUE(write_text_atomic(registry_path(), *storage_roots(), "mv", "c.md", "two", std::nullopt));
  const auto before = tree(old_folder());
  auto r = move();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_value(*r),
            Json({{"kind", "custom"}, {"displayPath", new_folder().string()}, {"writable", true}}));
  EXPECT_EQ(tree(new_folder()), before);
  EXPECT_FALSE(stdfs::exists(old_folder()));
  EXPECT_EQ(kind_stored(), "custom");
  EXPECT_TRUE(leftovers(old_folder().parent_path()).empty());
  EXPECT_TRUE(leftovers(new_folder().parent_path()).empty());
  auto read = read_text(registry_path(), *storage_roots(), "mv", "a/b.md");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->content, "one") << "documents are read from the new place";

  // Selecting it again moves nothing.
  auto again = move();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(tree(new_folder()), before);
}

TEST_F(StorageMove, NoDocumentsIdenticalTreesAndConflicts) {
  // No documents at all: only the selection changes.
  ASSERT_TRUE(move());
  EXPECT_EQ(kind_stored(), "custom");
  EXPECT_FALSE(stdfs::exists(new_folder()));
  ASSERT_TRUE(
      select_location(registry_path(), *storage_roots(), "mv", StorageLocationKind::data, std::nullopt));
  EXPECT_EQ(kind_stored(), "data");

  // An identical tree at the target is adopted and the old one removed.
  write(old_folder() / "x.md", "same");
  write(new_folder() / "x.md", "same");
  ASSERT_TRUE(move());
  EXPECT_FALSE(stdfs::exists(old_folder()));
  EXPECT_EQ(slurp(new_folder() / "x.md"), "same");

  // Back to the data folder (the document moves along), then a different tree at the target is a
  // conflict, and nothing changes.
  ASSERT_TRUE(
      select_location(registry_path(), *storage_roots(), "mv", StorageLocationKind::data, std::nullopt));
  EXPECT_EQ(slurp(old_folder() / "x.md"), "same");
  EXPECT_FALSE(stdfs::exists(new_folder()));
  write(new_folder() / "x.md", "theirs");
  const auto old_tree = tree(old_folder()), new_tree = tree(new_folder());
  auto conflict = move();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "storage migration conflict: target " + new_folder().string() +
                                  " contains a different document tree");
  EXPECT_EQ(tree(old_folder()), old_tree);
  EXPECT_EQ(tree(new_folder()), new_tree);
  EXPECT_EQ(kind_stored(), "data");
}

TEST_F(StorageMove, RefusedTargets) {
  const auto app = paths::app_home();
  struct Case {
    std::optional<std::string> path;
    std::string error;
  };
  write(home_ / "file", "x");
  const Case cases[] = {
      {std::nullopt, "customPath is required for custom storage"},
      {"   ", "customPath is required for custom storage"},
      {"relative/dir", "customPath must be absolute"},
      {(home_ / ".ssh" / "docs").string(),
       "refusing a sensitive storage location: " + (home_ / ".ssh" / "docs").string()},
      {app.string(), "refusing a sensitive storage location: " + app.string()},
      {(app / "sub").string(), "refusing a sensitive storage location: " + (app / "sub").string()},
      {home_.path().string(), "refusing a sensitive storage location: " + home_.path().string()},
      {(home_ / "file").string(), (home_ / "file").string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto r = select_location(registry_path(), *storage_roots(), "mv", StorageLocationKind::custom, c.path);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(stdfs::exists(home_ / ".ssh")) << "a refused target is never created";
  EXPECT_EQ(kind_stored(), "none");
  EXPECT_EQ(plugin_document_storage_select_location("mv", "elsewhere", std::nullopt).error(),
            "unknown storage location: elsewhere");
}

TEST_F(StorageMove, ALinkInTheOldTreeIsRefusedBeforeAnyCopy) {
  write(old_folder() / "a.md", "a");
  write(home_ / "secret", "s");
  stdfs::create_symlink(home_ / "secret", old_folder() / "link");
  auto r = move();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to delete " + (old_folder() / "link").string() + ": it is a reparse point");
  EXPECT_FALSE(stdfs::exists(new_folder()));
  EXPECT_TRUE(leftovers(new_folder().parent_path()).empty());
}

TEST_F(StorageMove, AFailureAtEachStepPutsEveryNameBack) {
  write(old_folder() / "doc.md", "old");
  stdfs::create_directories(new_folder());  // an empty target, set aside while the copy goes in
  const auto old_tree = tree(old_folder());
  struct Case {
    std::string step, error;
  };
  const Case cases[] = {
      {"hide", "hide " + old_folder().string() + ": "},
      {"stage", "stage existing target " + new_folder().string() + ": "},
      {"install", "install target " + new_folder().string() + ": "},
      {"registry", "write registry: "},
  };
  for (const auto& c : cases) {
    auto r = move([&](std::string_view step) { return step == c.step; });
    ASSERT_FALSE(r) << c.step;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(r.error().find("rollback failed"), std::string::npos) << r.error();
    EXPECT_EQ(tree(old_folder()), old_tree) << c.step;
    EXPECT_TRUE(stdfs::is_directory(new_folder())) << c.step;
    EXPECT_TRUE(stdfs::is_empty(new_folder())) << c.step;
    EXPECT_TRUE(leftovers(old_folder().parent_path()).empty()) << c.step;
    EXPECT_TRUE(leftovers(new_folder().parent_path()).empty()) << c.step;
    EXPECT_EQ(kind_stored(), "none") << c.step;
  }
  ASSERT_TRUE(move());
  EXPECT_EQ(slurp(new_folder() / "doc.md"), "old");
}

}  // namespace
}  // namespace quilm::plugins::storage

#include "engine/json_util.h"

#include <gtest/gtest.h>

namespace quilm::engine::json_util {
namespace {

TEST(JsonUtil, TextsInList) {
  using Texts = std::optional<std::vector<std::string>>;
  struct Case {
    const char* doc;
    Texts want;
  };
  const Case cases[] = {
      {R"([{"content": "a"}])", std::nullopt},  // not an object
      {R"({})", std::nullopt},
      {R"({"items": {"content": "a"}})", std::nullopt},
      {R"({"items": []})", Texts(std::vector<std::string>{})},
      // Entries that are not objects, or whose member is missing or no text, are skipped.
      {R"({"items": [{"content": "a"}, 3, {"content": 4}, {}, {"content": ""}, {"content": "b", "x": 1}]})",
       Texts(std::vector<std::string>{"a", "", "b"})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(texts_in_list(Json::parse(c.doc), "items", "content"), c.want) << c.doc;
}

}  // namespace
}  // namespace quilm::engine::json_util

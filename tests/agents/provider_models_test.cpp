#include "agents/provider_models.h"

#include <gtest/gtest.h>

namespace quilm::provider_models {
namespace {

TEST(ProviderModels, CandidateEndpoints) {
  struct Case {
    const char* base;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"   ", {}},
      {"https://api.example.com", {"https://api.example.com/v1/models"}},
      {"https://api.example.com/v1/", {"https://api.example.com/v1/v1/models", "https://api.example.com/v1/models"}},
      {"https://h.example:8443/api/anthropic/",
       {"https://h.example:8443/api/anthropic/v1/models", "https://h.example:8443/api/v1/models",
        "https://h.example:8443/v1/models"}},
      {"https://h.example:443/x", {"https://h.example:443/x/v1/models", "https://h.example/v1/models"}},
      {"api.example.com/v1", {"api.example.com/v1/v1/models", "api.example.com/v1/models"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_endpoints(c.base), c.expect) << c.base;
}

TEST(ProviderModels, ModelIds) {
  const Json data = {{"data", Json::array({{{"id", "a"}}, {{"id", " a "}}, {{"id", ""}}, "b", 5})},
                     {"models", Json::array({"ignored"})}};
  EXPECT_EQ(parse_model_ids(data), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_model_ids(Json::array({"x", "y", "x"})), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parse_model_ids({{"data", "no"}, {"models", Json::array({{{"id", "m"}}})}}),
            (std::vector<std::string>{"m"}));
  EXPECT_TRUE(parse_model_ids(Json::object()).empty());
}

TEST(ProviderModels, EmptyBaseSendsNothing) {
  EXPECT_EQ(fetch_model_list("  ", "k").error(), "empty base url");
}

}  // namespace
}  // namespace quilm::provider_models

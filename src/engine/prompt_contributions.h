// Texts the front end attaches to a message for the agent's eyes only, and the placeholder that a
// plan-review answer fills with the user's feedback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quilm::engine {

enum class Placement { SystemTail, RequestTail };
QUILM_JSON_ENUM(Placement);

// "system-tail" or "request-tail".
std::string_view placement_name(Placement p);

struct PromptContribution {
  std::string id;
  std::string content;
  Placement placement = Placement::SystemTail;
  std::string visibility;   // only "internal" ones reach the prompt
  std::string persistence;  // the front end's concern
  friend bool operator==(const PromptContribution&, const PromptContribution&) = default;
};
QUILM_JSON_RECORD(PromptContribution);

// The marker left in parked plan-answer frames where the user's feedback goes.
inline constexpr std::string_view kPlanFeedbackPlaceholder = "__QUILM_PLAN_FEEDBACK__";

// The prompt followed by one marker block per internal, non-blank contribution: every system-tail
// block first, then every request-tail block, each group in list order. A block is
// "\n\n[QUILM internal <placement>]\n" + the content as it stands.
std::string apply_prompt_contributions(std::string_view prompt,
                                       const std::vector<PromptContribution>& contributions);

// The value with every occurrence of the placeholder inside its strings (at any depth, keys left
// alone) replaced by the feedback, or by nothing when there is none.
Json take_plan_feedback(const Json& value, const std::optional<std::string>& feedback);

// A string's own text; any other value as compact JSON.
std::string json_value_text(const Json& value);

}  // namespace quilm::engine

/*
 * Builds the text an agent receives and fills in the text it is answered with. One path appends
 * the qualifying front-end contributions to a prompt. The other walks a parked JSON answer
 * recursively and puts the user's feedback where the marker stands. Both return new values and
 * keep no state, so the caller's input is left as it was.
 */
#include "engine/prompt_contributions.h"

#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/text.h"

namespace quilm::engine {

QUILM_JSON_ENUM_DEFINE(Placement, "system-tail", "request-tail");

QUILM_JSON_DEFINE(PromptContribution, {"id", &R::id}, {"content", &R::content}, {"placement", &R::placement},
                  {"visibility", &R::visibility}, {"persistence", &R::persistence});

std::string_view placement_name(Placement p) {
  return p == Placement::SystemTail ? "system-tail" : "request-tail";
}

std::string apply_prompt_contributions(std::string_view prompt,
                                       const std::vector<PromptContribution>& contributions) {
  std::string out(prompt);
  for (Placement placement : {Placement::SystemTail, Placement::RequestTail}) {
    for (const PromptContribution& c : contributions) {
      // Trimming serves only the blank test; the content is appended untrimmed.
      if (c.placement != placement || c.visibility != "internal" || text::trim(c.content).empty()) continue;
      out += "\n\n[QUILM internal ";
      out += placement_name(placement);
      out += "]\n";
      out += c.content;
    }
  }
  return out;
}

namespace {

// Copies the stretches between matches and never rescans inserted text, so feedback that itself
// contains the marker stays as typed. `what` must not be empty: the search would then match at the
// same position forever.
std::string replace_all(const std::string& s, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(s, from, at - from);
    out += with;
  }
  out.append(s, from, std::string::npos);
  return out;
}

}  // namespace

Json take_plan_feedback(const Json& value, const std::optional<std::string>& feedback) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.find(kPlanFeedbackPlaceholder) == std::string::npos) return value;
    return replace_all(s, kPlanFeedbackPlaceholder,
                       feedback ? std::string_view(*feedback) : std::string_view());
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value) out.push_back(take_plan_feedback(e, feedback));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Only the value is rewritten, so a marker inside a key survives.
    for (const auto& [k, v] : value.items()) out[k] = take_plan_feedback(v, feedback);
    return out;
  }
  return value;
}

std::string json_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

}  // namespace quilm::engine

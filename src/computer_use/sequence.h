// The follow-up screenshot that action tools append, and `sequence`, which runs a batch of
// steps and answers once.
#pragma once

#include <optional>
#include <string>

#include "computer_use/desktop.h"
#include "computer_use/params.h"
#include "computer_use/tools.h"

namespace quilm::computer_use {

inline constexpr size_t kMaxSequenceActions = 32;

// The action's text, then (250 ms later) the image of the display and its size; a failed capture
// becomes a text part instead, since the action itself has happened.
Json with_followup_screenshot(Desktop& desktop, std::string text, std::optional<uint32_t> display_id);

// One step of a sequence, run exactly as the single tool would run it (without its screenshot).
Result<std::string> run_step(Desktop& desktop, const SequenceAction& step,
                             std::optional<uint32_t> display_id);

ToolResult sequence_tool(Desktop& desktop, const SequenceParams& p);

}  // namespace quilm::computer_use

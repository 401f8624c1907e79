/*
 * Runs desktop steps and turns their outcome into a tool answer. sequence_tool checks the batch
 * size, passes each step to run_step, gathers the returned texts into a numbered list and stops at
 * the first failure. After a full run it hands the list to with_followup_screenshot, unless the
 * caller declined the picture.
 */
#include "computer_use/sequence.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "computer_use/actions.h"
#include "computer_use/display.h"

namespace quilm::computer_use {

Json with_followup_screenshot(Desktop& desktop, std::string text, std::optional<uint32_t> display_id) {
  // Give the screen a moment to show what the action did.
  desktop.sleep_ms(250);
  Json content = Json::array({text_content(std::move(text))});
  auto cap = capture_display(desktop, display_id);
  if (cap) {
    // Moves only the image data; the width and height used next are separate members and stay
    // intact.
    content.push_back(image_content(std::move(cap->jpeg_base64)));
    content.push_back(text_content(
        fmt::format("Screen after the action ({}×{} px).", cap->image_width, cap->image_height)));
  } else {
    content.push_back(text_content(fmt::format("(follow-up screenshot failed: {})", cap.error())));
  }
  return tool_result(std::move(content));
}

Result<std::string> run_step(Desktop& desktop, const SequenceAction& s, std::optional<uint32_t> display_id) {
  using T = SequenceAction::Type;
  switch (s.type) {
    case T::left_click:
      return click_at(desktop, Button::left, "Left", s.x, s.y, 1, display_id);
    case T::right_click:
      return click_at(desktop, Button::right, "Right", s.x, s.y, 1, display_id);
    case T::double_click:
      return click_at(desktop, Button::left, "Double", s.x, s.y, 2, display_id);
    case T::mouse_move:
      return move_pointer(desktop, s.x, s.y, display_id);
    case T::drag:
      return drag_pointer(desktop, s.from_x, s.from_y, s.to_x, s.to_y, display_id);
    case T::scroll:
      // A scroll step has no point of its own, so both coordinates are passed as absent.
      return scroll_at(desktop, std::nullopt, std::nullopt, s.delta_x, s.delta_y, display_id);
    case T::type:
      return type_into_focus(desktop, s.text);
    case T::key:
      return parse_key_chord(desktop, s.key);
    case T::wait:
      return wait_for(desktop, s.ms);
  }
  return fail("unknown step");
}

ToolResult sequence_tool(Desktop& desktop, const SequenceParams& p) {
  // Both size checks precede the first step, so a refused batch leaves the desktop untouched.
  if (p.actions.empty()) return tool_failure("actions must not be empty");
  if (p.actions.size() > kMaxSequenceActions)
    return tool_failure("too many actions (max 32); split the batch");
  std::string completed;
  for (size_t i = 0; i < p.actions.size(); ++i) {
    auto text = run_step(desktop, p.actions[i], p.display_id);
    // If step 3 fails, the answer holds its error and the lines of steps 1 and 2. Their effects
    // are not undone, and no screenshot is added.
    if (!text)
      return tool_failure(
          fmt::format("step {} failed: {}\ncompleted steps:\n{}", i + 1, text.error(), completed));
    if (!completed.empty()) completed += '\n';
    completed += fmt::format("{}. {}", i + 1, *text);
    // Runs after the last step too, so a follow-up capture comes after sleeps of 50 and 250 ms.
    desktop.sleep_ms(50);
  }
  std::string text = fmt::format("Executed {} actions:\n{}", p.actions.size(), completed);
  if (p.screenshot_after.value_or(true))
    return with_followup_screenshot(desktop, std::move(text), p.display_id);
  return tool_result(Json::array({text_content(std::move(text))}));
}

}  // namespace quilm::computer_use

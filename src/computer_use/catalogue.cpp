/*
 * Ties each tool name to a description, an input schema and a handler, and renders such an entry
 * as JSON. A handler that takes arguments parses them into a parameter record with QUILM_READ,
 * which answers bad arguments on the spot, and passes the fields to the matching action. Clicks,
 * drags, scrolls, typing, key presses and waits then reply with a follow-up screenshot, so that
 * the agent sees the effect without another call. The advertised schema is generated from the same
 * record type that the handler reads.
 */
#include "computer_use/catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "computer_use/actions.h"
#include "computer_use/display.h"
#include "computer_use/params.h"
#include "computer_use/sequence.h"

namespace quilm::computer_use {
namespace {

// The record's schema as the agent sees it: without the record's name.
template <class R>
const Json* input_schema() {
  // Each record type R has its own static, built on the first call and kept until the process
  // ends, so the returned pointer can be stored in entries. The language makes this first
  // initialisation thread-safe.
  static const Json schema = [] {
    Json s = params_schema<R>();
    if (s.value("type", Json()) != "object") {
      // A record whose schema is not an object cannot be a tool's input: a programming error.
      std::fputs("[computer-use] tool input schema is not an object\n", stderr);
      std::abort();
    }
    // Only the outermost keys go; descriptions of single fields sit deeper, under "properties",
    // and stay. Erasing an absent key does nothing.
    s.erase("title");
    s.erase("description");
    return s;
  }();
  return &schema;
}

const Json* empty_schema() {
  // Json::object() is spelled out because a bare {} would become null, which is not a valid value
  // for "properties".
  static const Json schema = {{"type", "object"}, {"properties", Json::object()}};
  return &schema;
}

// A failed action answers with its error text alone and takes no screenshot; a successful one
// hands its text on to go with the picture.
ToolResult followup_or_failure(Desktop& desktop, Result<std::string> text,
                               std::optional<uint32_t> display_id) {
  if (!text) return tool_failure(text.error());
  return with_followup_screenshot(desktop, std::move(*text), display_id);
}

// A statement expression, a GNU extension that Clang also accepts: the last line is its value,
// while the return inside leaves the enclosing handler. It therefore fits only functions returning
// ToolResult. The record is moved out because params_ ends with the braces.
#define QUILM_READ(R, args)                               \
  ({                                                      \
    auto params_ = read_params<R>(args);                  \
    if (!params_) return params_failure(params_.error()); \
    std::move(*params_);                                  \
  })

// Button, label and count are template arguments so that each instantiation is a plain function,
// as the stateless pointer ToolEntry::handler requires. With Button::left, kDouble and 2 it clicks
// the left button twice and reports "Double click ×2 done."
template <Button B, const char* Label, int Count>
ToolResult click_tool(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(OptionalPointParams, args);
  return followup_or_failure(desktop, click_at(desktop, B, Label, p.x, p.y, Count, p.display_id),
                             p.display_id);
}

// Named arrays, because a string literal cannot be a template argument while the address of an
// object with static storage can.
constexpr char kLeft[] = "Left";
constexpr char kRight[] = "Right";
constexpr char kDouble[] = "Double";
constexpr char kMiddle[] = "Middle";

// One display_id serves both ends of the drag and the picture taken afterwards, so a drag cannot
// start on one display's screenshot and end on another's.
ToolResult drag_tool(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(DragParams, args);
  return followup_or_failure(desktop, drag_pointer(desktop, p.from_x, p.from_y, p.to_x, p.to_y, p.display_id),
                             p.display_id);
}

// The arguments are ignored, in line with the empty schema.
ToolResult get_app_state_tool(Desktop&, const Json&) { return tool_failure(macos_only_error()); }

ToolResult list_displays_handler(Desktop& desktop, const Json&) { return list_displays_tool(desktop); }

ToolResult mouse_move_tool(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(PointParams, args);
  // Unlike a click, a move answers with text only and takes no follow-up screenshot. The text
  // gives the mapped screen position, not the screenshot pixels that were passed in.
  auto text = move_pointer(desktop, p.x, p.y, p.display_id);
  if (!text) return tool_failure(text.error());
  return tool_result(Json::array({text_content(std::move(*text))}));
}

// The arguments are still read, so malformed ones get the parameter error before the platform one;
// the parsed record is then dropped.
ToolResult press_element_tool(Desktop&, const Json& args) {
  (void)QUILM_READ(ElementRefParams, args);
  return tool_failure(macos_only_error());
}

// The display_id chooses only the picture that follows; parse_key_chord is not given it, since a
// chord has no point to map.
ToolResult press_key_tool(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(KeyParams, args);
  return followup_or_failure(desktop, parse_key_chord(desktop, p.key), p.display_id);
}

ToolResult screenshot_handler(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(ScreenshotParams, args);
  return screenshot_tool(desktop, p);
}

ToolResult scroll_tool(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(ScrollParams, args);
  return followup_or_failure(desktop, scroll_at(desktop, p.x, p.y, p.delta_x, p.delta_y, p.display_id),
                             p.display_id);
}

// sequence_tool makes the whole reply, so neither a failure text nor a follow-up is added here.
ToolResult sequence_handler(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(SequenceParams, args);
  return sequence_tool(desktop, p);
}

ToolResult set_element_value_tool(Desktop&, const Json& args) {
  (void)QUILM_READ(SetValueParams, args);
  return tool_failure(macos_only_error());
}

// As with press_key_tool, the display matters only for the picture. A text over the length limit
// comes back as a failure without one.
ToolResult type_text_tool(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(TypeParams, args);
  return followup_or_failure(desktop, type_into_focus(desktop, p.text), p.display_id);
}

// Waiting has no failure to report, so this skips followup_or_failure. The text gives the time
// really slept, which is less than p.ms when that exceeds kMaxWaitMs.
ToolResult wait_tool(Desktop& desktop, const Json& args) {
  auto p = QUILM_READ(WaitParams, args);
  // The tool has no display of its own: the follow-up shows the default display.
  return with_followup_screenshot(desktop, wait_for(desktop, p.ms), std::nullopt);
}

#undef QUILM_READ

}  // namespace

// Nothing sorts the entries, so a new tool must be written in at its place by name:
// "press_element" comes before "press_key" because 'e' is less than 'k'. Each call builds a new
// vector, but the texts are literals and the schemas statics, so a copied entry outlives the
// vector.
std::vector<ToolEntry> tool_router() {
  // The click tools share one record and so one cached schema.
  const Json* point_opt = input_schema<OptionalPointParams>();
  // Schema and handler are paired by hand: the type given to input_schema must be the one the
  // handler reads with QUILM_READ, or the listing would promise fields the handler does not take.
  return {
      {"double_click",
       "Double-click at a point (screenshot pixels), or at the current cursor position when x/y are omitted.",
       point_opt, click_tool<Button::left, kDouble, 2>},
      {"drag", "Drag with the left button from one point to another (screenshot pixels).",
       input_schema<DragParams>(), drag_tool},
      {"get_app_state",
       "Read the frontmost app's accessibility tree (macOS only): a fast text snapshot of its controls — "
       "role, "
       "label, position, supported actions — with refs for press_element/set_element_value. MUCH cheaper and "
       "faster than a screenshot; try this FIRST for app interactions, and fall back to screenshot when the "
       "tree "
       "does not cover the target (canvas, custom-drawn UI).",
       empty_schema(), get_app_state_tool},
      {"left_click",
       "Left-click at a point (screenshot pixels), or at the current cursor position when x/y are omitted.",
       point_opt, click_tool<Button::left, kLeft, 1>},
      {"list_displays", "List connected displays with their ids, sizes and scale factors.", empty_schema(),
       list_displays_handler},
      {"middle_click",
       "Middle-click at a point (screenshot pixels), or at the current cursor position when x/y are omitted.",
       point_opt, click_tool<Button::middle, kMiddle, 1>},
      {"mouse_move", "Move the mouse cursor to a point, in screenshot pixels.", input_schema<PointParams>(),
       mouse_move_tool},
      {"press_element",
       "Press (click) an accessibility element by ref from get_app_state. Precise and does not depend on "
       "pixel "
       "coordinates.",
       input_schema<ElementRefParams>(), press_element_tool},
      {"press_key",
       "Press a key or key chord: \"enter\", \"tab\", \"esc\", \"backspace\", \"delete\", arrows, "
       "\"f1\"-\"f12\", "
       "or combos like \"cmd+c\", \"ctrl+shift+t\", \"alt+tab\".",
       input_schema<KeyParams>(), press_key_tool},
      {"right_click",
       "Right-click at a point (screenshot pixels), or at the current cursor position when x/y are omitted.",
       point_opt, click_tool<Button::right, kRight, 1>},
      {"screenshot",
       "Capture a screenshot of a display. Returns a JPEG image; every coordinate used by the other tools is "
       "in "
       "this image's pixels.",
       input_schema<ScreenshotParams>(), screenshot_handler},
      {"scroll",
       "Scroll the mouse wheel, optionally hovering a point first (screenshot pixels). Positive delta_y "
       "scrolls "
       "content down.",
       input_schema<ScrollParams>(), scroll_tool},
      {"sequence",
       "Execute a batch of actions in one call (clicks, typing, keys, scrolls, drags, waits). Much faster "
       "than one "
       "tool call per action: the model plans several steps from a single screenshot, and only the final "
       "screenshot comes back. Stops at the first failing step.",
       input_schema<SequenceParams>(), sequence_handler},
      {"set_element_value",
       "Set the value of a text-field element by ref from get_app_state. Writes the value directly — no "
       "focusing "
       "click, no typing; better than left_click + type_text whenever the field has a ref.",
       input_schema<SetValueParams>(), set_element_value_tool},
      {"type_text",
       "Type text at the current keyboard focus. Unicode (e.g. Chinese) is supported; this does not click "
       "anything "
       "first.",
       input_schema<TypeParams>(), type_text_tool},
      {"wait", "Wait for the UI to settle (e.g. after opening an app), then take a fresh screenshot.",
       input_schema<WaitParams>(), wait_tool},
  };
}

// Follows input_schema without a check, so it must not be null. The schema is copied, and changing
// the returned object leaves the cached one as it was.
Json tool_object(const ToolEntry& e) {
  return {{"name", e.name}, {"description", e.description}, {"inputSchema", *e.input_schema}};
}

}  // namespace quilm::computer_use

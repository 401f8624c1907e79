/*
 * Defines the JSON form of plugin window bounds: position and size under four keys.
 */
#include "app/window_state.h"
#include "core/record.h"

namespace quilm::window_state {

QUILM_JSON_DEFINE(PluginWindowBounds,
                  {"x", &R::x},
                  {"y", &R::y},
                  {"width", &R::width},
                  {"height", &R::height});

}  // namespace quilm::window_state

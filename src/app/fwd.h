// The classes of the app area that other headers only name (by pointer, reference or smart
// pointer): include this instead of writing the declarations by hand.
#pragma once

namespace quilm::app {
struct AppState;
struct BackgroundChild;
}  // namespace quilm::app

namespace quilm::event_sink {
class EventSink;
class EventHub;
}  // namespace quilm::event_sink

namespace quilm::app::dispatch {
struct NoAnswer;
}  // namespace quilm::app::dispatch

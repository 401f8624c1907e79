// The main window's saved geometry (window-state.json): reading it, choosing where the window
// opens on the monitors present, and writing it back shortly after the user stops moving or
// resizing the window, and at once when it closes or the application exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/fwd.h"
#include "plugins/records.h"

namespace quilm::window_state {

// Inner size and outer position in physical pixels, with the scale they were taken at.
struct SavedState {
  double scale_factor = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const SavedState&) const = default;
};
QUILM_JSON_RECORD(SavedState);

// One display while placing the window; its scale is already a positive finite number.
struct MonitorRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
  bool operator==(const MonitorRect&) const = default;
};

struct Rect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};

struct Placement {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const Placement&) const = default;
};

inline constexpr uint32_t kDefaultWidth = 1400;
inline constexpr uint32_t kDefaultHeight = 900;
inline constexpr uint32_t kMinWidth = 900;
inline constexpr uint32_t kMinHeight = 600;

std::filesystem::path state_file_path();
// Width and height in 1..20000 and |x|, |y| below 20000.
bool is_plausible(const SavedState& s);
// Reads the file's text: width, height, x and y required, a key given twice is an error, unknown
// keys are ignored.
Result<SavedState> parse_state(std::string_view text);
// Pretty JSON, two-space indent, keys width, height, x, y, scaleFactor, maximized, fullscreen, and
// a final line break.
std::string serialize_state(const SavedState& s);

// The width and height of the intersection (0 in a direction where they do not overlap).
std::pair<int64_t, int64_t> rect_overlap(const Rect& a, const Rect& b);
// The primary monitor first, then every other one whose rectangle differs from those already in.
std::vector<MonitorRect> build_monitor_list(const std::optional<host::Monitor>& primary,
                                            const std::vector<host::Monitor>& available);
// Where the window opens: the saved bounds (at least the minimum size times the scale, never more
// than the monitor) when they still lie well enough on a monitor, else 1400 x 900 times the scale
// centred on the first monitor.
Placement choose_placement(const std::optional<SavedState>& saved, const std::vector<MonitorRect>& monitors);

// The current geometry of `window`; the normal bounds stay the tracked ones while the window is
// maximised or fullscreen. Fails when the position or size cannot be read.
Result<SavedState> capture_geometry(host::Window& window, const SavedState& tracked);
// Writes the file (atomically); a failure logs "[window] failed to persist window state: {}".
void write_state(const std::filesystem::path& path, const SavedState& s);

// The process-wide tracker of the main window: its handle, the file, the tracked geometry, when it
// last changed and whether that change is still unwritten.
class Tracker {
 public:
  // Without `writer_thread`, start_writer does nothing and passes run only when called (tests).
  explicit Tracker(const Clock& clock = Clock::system(), bool writer_thread = true)
      : clock_(clock), writer_thread_(writer_thread) {}
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Replaces any previous tracked window; clean.
  void install(std::shared_ptr<host::Window> window, std::filesystem::path path, SavedState geometry);
  bool installed() const;
  std::optional<SavedState> tracked() const;
  bool dirty() const;

  // Dirty, changed now. Nothing without a tracked window.
  void mark_changed();
  // Captures and writes now, changed or not. Nothing without a tracked window.
  void flush_now();
  // One pass of the writer: writes when a change has rested for 500 ms and the geometry differs
  // from the tracked one. Returns whether it wrote.
  bool writer_pass();
  // Starts the "window-state-writer" thread (a pass every 200 ms) unless it runs.
  void start_writer();
  // The main window's own event handler: moves, resizes and scale changes mark the state changed;
  // a close request or the window's end writes it at once.
  void handle_event(const host::WindowEvent& event);

 private:
  struct Slot {
    std::shared_ptr<host::Window> window;
    std::filesystem::path path;
    std::chrono::steady_clock::time_point last_change;
    SavedState geometry;
    bool dirty = false;
  };
  const Clock& clock_;
  const bool writer_thread_;
  mutable std::mutex mu_;
  std::optional<Slot> slot_;
  std::mutex thread_mu_;
  std::thread writer_;
  std::atomic<bool> stop_{false};
};

Tracker& tracker();
void mark_changed();
void flush_now();

// Tracker::handle_event of the process-wide tracker.
void track_main_window_state(host::Window& window, host::WindowEvent& event);

// Opens the main window where the saved state says (or the default place), shows it and starts
// tracking it. Fails only when the window cannot be built ("failed to create main window").
Result<void> open_main_window(host::Host& host, Tracker& t = tracker());

// The main window's bounds as plugins see them (the plugin host's record).
using plugins::PluginWindowBounds;

}  // namespace quilm::window_state

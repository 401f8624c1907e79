// The pet overlay: a small transparent always-on-top window, "pet-overlay", in which the front end
// draws the chosen desktop pet. We own the window (its size from the pet scale, its saved place,
// its visibility), the pet's run-time state (what the agents do, as the main window reports it,
// and where the mouse is relative to the pet) and the click-through switching that lets clicks
// pass everywhere except on the pet itself, driven by a task that follows the mouse every 16 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/cursor.h"
#include "platform/fwd.h"
#include "settings/fwd.h"

namespace quilm::pet_overlay {

inline constexpr std::string_view kWindowLabel = "pet-overlay";

// The pet's geometry in logical pixels for a pet scale. B = clamp(scale, 0.5, 1.5) × 0.6, a
// scale that is not a number counting as 0.5.
struct Geometry {
  double base = 0;           // B
  double window_width = 0;   // 420 × B
  double window_height = 0;  // 208 × B + 64
  double sprite_left = 0;    // 114 × B, from the window's left edge
  double sprite_top = 64;
  double sprite_width = 0;   // 192 × B
  double sprite_height = 0;  // 208 × B
};
Geometry geometry(double pet_scale);

// Where the mouse is relative to the sprite box of a window (all logical).
struct Relation {
  bool over = false;
  bool nearby = false;
  uint8_t look = 0;  // 0 to 15, clockwise from straight up
};
Relation relate(double win_left, double win_top, double win_width, double win_height, double mouse_x,
                double mouse_y);

struct PetRuntimeState {
  std::optional<std::string> session_key;
  std::optional<std::string> session_name;
  std::string status = "idle";
  std::string activity = "idle";
  uint8_t look_direction = 0;
  bool cursor_nearby = false;
  bool cursor_over = false;
  uint64_t changed_at = 0;
  bool operator==(const PetRuntimeState&) const = default;
};
QUILM_JSON_RECORD(PetRuntimeState);

// The argument "next" of pet_set_state. Its lookDirection is read and not used: the look
// direction belongs to the mouse-following task.
struct PetStateUpdate {
  std::optional<std::string> session_key;
  std::optional<std::string> session_name;
  std::string status;
  std::string activity;
  uint8_t look_direction = 0;
  uint64_t changed_at = 0;
};
QUILM_JSON_RECORD(PetStateUpdate);

using CursorSource = std::function<std::optional<platform::CursorPosition>()>;

struct Options {
  host::Host* host = nullptr;
  CursorSource cursor = platform::cursor_position;
  const Clock* clock = &Clock::system();
  bool start_task = true;  // tests drive `tick` themselves
};

// The overlay of one application. The process has one (see `init`); tests make their own.
class PetOverlay {
 public:
  explicit PetOverlay(Options opts);
  ~PetOverlay();
  PetOverlay(const PetOverlay&) = delete;
  PetOverlay& operator=(const PetOverlay&) = delete;

  Result<void> set_visible(bool visible);
  Result<double> set_scale(double scale);
  Result<void> set_state(const PetStateUpdate& next);
  Result<void> save_position(const settings::PetPosition& position);
  PetRuntimeState state() const;

  // Starts the mouse-following task on the runtime once; later calls do nothing.
  void ensure_window_task();
  // One round of that task; what it found decides how long the task waits before the next.
  enum class Tick { no_window, hidden, skipped, done };
  Tick tick();
  // Ends the task (tests; the process's overlay runs until the process ends).
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- the process's overlay and its commands -------------------------------------------------------

// Called by the setup hook once the main window and the tray exist: keeps the host (a second call
// keeps the first), shows the pet when the settings enable one, starts the task.
void init(host::Host& host);

// The commands; without `init` each fails with "pet overlay is not initialized".
Result<void> pet_set_visible(bool visible);
Result<double> pet_set_scale(double scale);
Result<void> pet_set_state(const PetStateUpdate& next);
Result<void> pet_save_position(const settings::PetPosition& position);

// The host is going away (the event loop ended): the mouse-following task ends.
void shutdown();

}  // namespace quilm::pet_overlay

// The cursor overlay: while an agent drives the mouse through quilm-computer-use, that program
// tells us over a small loopback HTTP control channel where it is about to act, and we draw a
// pointer there in the window "cu-cursor", gliding from target to target.
//
// The channel listens on 127.0.0.1 on a port the system picks at each start and accepts only
// requests that carry "Authorization: Bearer <token>", the token being a fresh random UUID per
// start. The token leaves the process only inside the computer-use server entry given to agents
// (never on a command line, never in a log).
//
//   POST /session {"active": bool}   false hides the pointer; true changes nothing
//   POST /cursor  {"x": num, "y": num}  shows the pointer at (x, y), gliding when already shown
//
// Answers: 401 (bearer check, before the body is read), 404/405 (other paths and methods), 415 (no
// JSON content type), 400 (malformed JSON), 422 (JSON that does not fit), 413 (body too large),
// else 200 with an empty body, even when moving the window failed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/fwd.h"

namespace quilm::cu_overlay {

inline constexpr std::string_view kWindowLabel = "cu-cursor";
inline constexpr double kOffsetX = 22;  // the page's pointer tip sits at (22, 17) of its 64 × 64
inline constexpr double kOffsetY = 17;
inline constexpr double kGlideSpeed = 2000;  // logical pixels per second
inline constexpr double kGlideMaxSeconds = 0.5;
inline constexpr auto kGlideStep = std::chrono::nanoseconds(16'666'667);
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kIdleCheckEvery = std::chrono::seconds(5);

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// Request bodies.
struct SessionPayload {
  bool active = false;
};
QUILM_JSON_RECORD(SessionPayload);
struct CursorPayload {
  double x = 0;
  double y = 0;
};
QUILM_JSON_RECORD(CursorPayload);

// One step of the glide from `current` towards `target`: the next position, or none when the
// remaining distance is below one pixel and the pointer snaps onto the target.
std::optional<Point> glide_step(Point current, Point target);

// The pointer's motion state, as a copy.
struct Motion {
  std::chrono::steady_clock::time_point last_move{};
  Point current;
  Point target;
  uint64_t generation = 0;
  bool shown = false;
};

struct Options {
  host::Host* host = nullptr;  // none: moves fail with "overlay has no app handle (test mode)"
  const Clock* clock = &Clock::system();
  bool idle_watchdog = true;  // tests drive `idle_tick` themselves
};

// One control channel with its pointer. The process has one (see `init`); tests make their own.
class CursorOverlay {
 public:
  // Binds 127.0.0.1:0 and starts serving. Errors: "bind cursor control channel: {}",
  // "cursor control channel addr: {}", "cursor control channel nonblocking: {}".
  static Result<std::shared_ptr<CursorOverlay>> start(Options opts);
  ~CursorOverlay();
  CursorOverlay(const CursorOverlay&) = delete;
  CursorOverlay& operator=(const CursorOverlay&) = delete;

  uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Creates the window on the main thread when needed (waiting for it), then shows the pointer
  // at once (first move of a session) or glides to it. Failures are logged "[cu-overlay] …".
  void move_cursor(double x, double y);
  // Hides the pointer; the next move shows it at once.
  void end_session();
  // Ends the session and destroys the window; the next move builds a new one.
  void hide_overlay();
  // One round of the idle watchdog: ends the session when the pointer has been shown without a
  // move for more than 30 seconds.
  void idle_tick();
  Motion motion() const;

  // Stops listening and detaches from the host: afterwards no task touches the host again.
  void stop();

  struct Impl;

 private:
  explicit CursorOverlay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// ---- the process-wide overlay -----------------------------------------------------------------

// Starts the process's control channel once (a second call keeps the first and succeeds). The
// setup hook logs a failure as "[cu-overlay] init failed (overlay disabled): {}" and goes on.
Result<void> init(host::Host& host);
// "http://127.0.0.1:<port>" and the token, while the channel runs; none when it never started.
std::optional<std::string> control_url();
std::optional<std::string> control_token();
void move_cursor(double x, double y);
void end_session();
void hide_overlay();
// The host is going away (the event loop ended): stop listening and never touch it again. The
// URL and token stay published; clients' requests then fail and are ignored.
void shutdown();

}  // namespace quilm::cu_overlay

// Leaving the application: the forced exit with its watchdog, the teardown of everything the
// application started, and the two framework callbacks that react to the main window's events
// and to the end of the event loop.
#pragma once

#include <chrono>

#include "app/fwd.h"
#include "platform/fwd.h"

namespace quilm::quit_guard {

inline constexpr std::chrono::seconds kWatchdog{3};
// How long the teardown waits for a clipboard manager to take the copied files, within the watchdog
// beside the terminals' two seconds.
inline constexpr std::chrono::milliseconds kClipboardSavePatience{500};

// Ends the process with `code`: a watchdog ends it after 3 seconds whatever the steps below are
// doing; the steps tear down every run, server and child process, then write the window state.
[[noreturn]] void force_exit(host::Host& host, int code = 0);
// The restart: the forced exit's teardown, then the same program started afresh in this process.
[[noreturn]] void restart(host::Host& host);
// SIGINT, SIGTERM or SIGHUP (called on the host's signal thread): the same way out as the forced
// exit, ending with 128 + the signal, also when the main thread is stuck.
void on_quit_signal(host::Host& host, int sig);
// Checkpoints and closes the application database, the last step before the process ends.
void close_database(host::Host& host);
// The teardown shared by the forced exit and the main window's destruction; every step ignores
// its own failure.
void teardown(host::Host& host, app::AppState& state);
// Empties the OpenCode server slot, killing its process tree.
void kill_background_child(app::BackgroundChild& slot);

}  // namespace quilm::quit_guard

namespace quilm::app {

// For every window; acts on "main" only: a close request hides it (the tray keeps the application),
// its destruction closes the pet overlay and tears down what the application started.
void on_main_window_event(host::Host& host, host::Window& window, host::WindowEvent& event);
// The end of the event loop writes the window state.
void on_run_event(host::Host& host, const host::RunEvent& event);

}  // namespace quilm::app

// The headless host: our stand-in for the desktop web-view framework.
//
// It owns the main thread's event loop, the windows (records with their geometry and state), the
// monitors, the tray, the URI-scheme handlers, the global shortcuts, the managed-state registry and
// the application's emitter. The web views are the clients of the IPC socket: calls from them reach
// the invoke handler, and events emitted "to the web views" go to every connected client.
//
// Requests with "host" in place of "cmd" are addressed to the host itself. They stand for what a
// desktop would deliver (a second start of the program, clicks, window-manager actions):
//   single-instance {argv, cwd}     a second start hands over; the single-instance handler runs
//   windows / monitors / tray       the records as JSON
//   window {label, action, ...}     action: close, minimize, unminimize, maximize, unmaximize,
//                                   fullscreen {on}, focus, show, hide, move {x, y},
//                                   resize {width, height}, destroy
//   tray-click {id?, button?, kind?} button left|right|middle; kind click (a press and a release),
//                                   double, enter, move, leave
//   tray-menu {id?, item}           pick a menu item
//   shortcut {shortcut, state}      a registered global shortcut is pressed or released
//   scheme {uri, method?, headers?, body?}   fetch a custom-scheme URL; body is Base64 both ways
//   dialog-preset {answer}          the next dialog answers this instead of "cancelled"
// Calls named "plugin:<plugin>|<command>" belong to the framework's plugins and are answered here
// too (process exit, app version and name, dialogs).
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "core/result.h"
#include "platform/host/ipc_types.h"
#include "platform/host/main_loop.h"
#include "platform/host/schemes.h"
#include "platform/host/tray.h"
#include "platform/host/window.h"

namespace quilm::host {

class IpcServer;

struct HostOptions {
  std::filesystem::path app_home;  // holds ipc.sock
  std::string product_name = "app";
  std::string version = "0.0.0";
  std::optional<std::string> default_window_icon;
  std::optional<std::filesystem::path> resource_dir;
  // The displays. Unset: the JSON table in $QUILM_HOST_MONITORS when set, else one 1920x1080
  // display at scale 1. The first entry is the primary monitor.
  std::optional<std::vector<Monitor>> monitors;
  bool serve_ipc = true;
};

enum class RunEventKind { Ready, Exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

enum class ShortcutState { Pressed, Released };

class Host;
using SetupHook = std::function<Result<void>(Host&)>;
using RunEventHandler = std::function<void(Host&, const RunEvent&)>;
using SingleInstanceHandler =
    std::function<void(Host&, const std::vector<std::string>& argv, const std::string& cwd)>;
using GlobalShortcutHandler = std::function<void(Host&, const std::string& shortcut, ShortcutState)>;

class Host final : public WindowSystem {
 public:
  explicit Host(HostOptions opts);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- registrations made before `run`
  SchemeRegistry& schemes() { return schemes_; }
  void set_setup(SetupHook h) { setup_ = std::move(h); }
  void set_window_event_handler(WindowEventHandler h) { window_handler_ = std::move(h); }
  void set_invoke_handler(InvokeHandler h);
  void set_single_instance_handler(SingleInstanceHandler h) { single_instance_ = std::move(h); }
  void set_global_shortcut_handler(GlobalShortcutHandler h) { shortcut_handler_ = std::move(h); }
  // Called on a thread of its own when SIGINT, SIGTERM or SIGHUP arrives (once; a second signal
  // kills at once). Unset: the loop ends like `exit(128 + signal)`.
  void set_signal_handler(std::function<void(int)> h) { signal_handler_ = std::move(h); }

  // Starts the IPC socket, runs the setup hook as the loop's first task and runs the event loop on
  // the calling thread until `exit`. Then delivers the Exit run event and returns the exit code.
  // A failing setup hook logs "[host] setup failed: {}" and ends the loop with code 1. SIGINT,
  // SIGTERM and SIGHUP go to the signal handler (see set_signal_handler).
  int run(RunEventHandler on_run_event);
  // Starts serving the IPC socket (run does it when the options say so); tests call it to talk to
  // a host whose loop they drive themselves.
  Result<void> start_ipc();
  // Ends the event loop (from any thread).
  void exit(int code);
  // Ends the process now with `code`, whatever other threads are doing: removes the socket file,
  // flushes stdio and calls _exit.
  [[noreturn]] void end_process(int code);
  // Replaces the process with a fresh start of the same program and arguments, after the same
  // steps as end_process; our descriptors (the instance lock among them) close on exec. Ends
  // with code 1 when the program cannot be started again.
  [[noreturn]] void exec_self();

  // ---- main thread
  MainLoop& loop() override { return loop_; }
  bool on_main_thread() const { return loop_.on_main_thread(); }
  void run_on_main_thread(std::function<void()> fn) { loop_.post(std::move(fn)); }

  // ---- windows and monitors
  // Fails with "a window labelled `x` already exists". The window opens centred on the primary
  // monitor at its inner size times that monitor's scale.
  Result<std::shared_ptr<Window>> create_window(WindowOptions opts);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const;
  void set_monitors(std::vector<Monitor> ms);

  // ---- tray
  Result<std::shared_ptr<TrayIcon>> add_tray_icon(TrayOptions opts);
  std::shared_ptr<TrayIcon> tray_icon(std::string_view id) const;
  std::optional<std::string> default_window_icon() const { return opts_.default_window_icon; }

  // ---- global shortcuts
  Result<void> register_shortcut(const std::string& shortcut);
  Result<void> unregister_shortcut(const std::string& shortcut);
  bool is_shortcut_registered(const std::string& shortcut) const;

  // ---- the framework's emitter: to every web view (every socket client)
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  // The same from JSON text; a text that is not valid JSON is dropped.
  void emit_json_text(std::string_view event, std::string_view json_text);
  // The same for a text the caller wrote itself with a JSON serialiser (one valid compact JSON text,
  // no line break), sent on unchecked: a large batch is not parsed a second time.
  void emit_valid_json_text(std::string_view event, std::string_view json_text);

  // ---- managed state: one shared value per type
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mu_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lk(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // ---- the control channel (public so tests can drive it without a socket)
  void handle_host_request(const std::string& name, nlohmann::ordered_json args, Reply reply);
  void handle_invocation(Invocation inv, Reply reply);

  const std::filesystem::path& app_home() const { return opts_.app_home; }
  std::filesystem::path socket_path() const { return opts_.app_home / "ipc.sock"; }
  std::optional<std::filesystem::path> resource_dir() const { return opts_.resource_dir; }
  const std::string& product_name() const { return opts_.product_name; }
  const std::string& version() const { return opts_.version; }
  size_t ipc_client_count() const;

 private:
  void deliver(const std::shared_ptr<Window>& w, WindowEvent& e) override;
  void focus_changed(const std::shared_ptr<Window>& w) override;
  void destroyed(const std::string& label) override;
  void handle_plugin_command(const Invocation& inv, const Reply& reply);
  void handle_window_action(const nlohmann::ordered_json& args, const Reply& reply);
  void handle_tray_input(const std::string& name, const nlohmann::ordered_json& args, const Reply& reply);
  void reply_after_events(const Reply& reply);

  HostOptions opts_;
  MainLoop loop_;
  SchemeRegistry schemes_;
  SetupHook setup_;
  std::function<void(int)> signal_handler_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_;
  SingleInstanceHandler single_instance_;
  GlobalShortcutHandler shortcut_handler_;
  std::unique_ptr<IpcServer> ipc_;
  bool ipc_started_ = false;
  // Calls that arrive while the set-up hook has not run yet wait here and go to the handler once
  // it has: the socket is served early (a second start finds the first through it), but a command
  // must never meet the application half set up.
  std::mutex early_mu_;
  bool set_up_ = false;
  std::vector<std::pair<Invocation, Reply>> early_calls_;
  void release_early_calls();

  mutable std::mutex mu_;  // windows, monitors, tray, shortcuts, dialog presets
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::vector<Monitor> monitors_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;
  std::set<std::string> shortcuts_;
  std::deque<nlohmann::ordered_json> dialog_presets_;

  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quilm::host

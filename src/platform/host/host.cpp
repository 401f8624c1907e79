/*
 * Runs the application without a real desktop: windows, monitors, tray icons and shortcuts are
 * kept in memory, and a client on the IPC socket plays the user through host requests. Ordinary
 * commands enter at handle_invocation, which answers plugin commands itself, holds the others back
 * until setup has run and then gives them to the invoke handler. run() starts the socket and the
 * signal thread, posts setup to the main loop, runs the loop and takes things down in reverse. mu_
 * guards the window, monitor, tray, shortcut and dialog lists, early_mu_ the held calls;
 * application handlers are called with neither held.
 */
#include "platform/host/host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/host/ipc_server.h"
#include "platform/host/timers.h"
#include "platform/process.h"

namespace quilm::host {
using Json = nlohmann::ordered_json;

namespace {
// Global because a signal handler receives no context pointer. Both ends are -1 while no pipe is
// open.
int g_signal_pipe[2] = {-1, -1};

// Does nothing but write the signal number as one byte, since little else is allowed inside a
// signal handler. The thread started in run() does the real work.
void on_signal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
}

// A list that does not parse is logged and the single default monitor is used, so a bad setting
// does not stop the start.
std::vector<Monitor> default_monitors() {
  if (auto text = env::get("QUILM_HOST_MONITORS"); text && !text->empty()) {
    if (auto ms = monitors_from_json(*text))
      return *ms;
    else
      log::line("host", fmt::format("ignoring QUILM_HOST_MONITORS: {}", ms.error()));
  }
  return {Monitor{"headless-0", 0, 0, 1920, 1080, 1.0}};
}

// Rounds to whole pixels and clamps to the range of uint32_t: 333 at scale 1.5 is 499.5 and gives
// 500, while 5e9 gives UINT32_MAX.
uint32_t to_physical(double logical, double scale) {
  double v = std::round(logical * scale);
  // Written as a negation so that NaN gives 0 too, along with zero and negative sizes.
  if (!(v > 0)) return 0;
  return v > 4294967295.0 ? UINT32_MAX : uint32_t(v);
}

// Tells a missing field from one of the wrong type, and turns the JSON library's exception into an
// error the client gets as its answer.
template <class T>
Result<T> get_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(fmt::format("missing field `{}`", key));
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fail(fmt::format("invalid field `{}`", key));
  }
}
}  // namespace

Host::Host(HostOptions opts) : opts_(std::move(opts)), ipc_(std::make_unique<IpcServer>()) {
  // A list in the options takes precedence over the environment variable.
  monitors_ = opts_.monitors ? *opts_.monitors : default_monitors();
}

// The server's callbacks hold `this`, so it is stopped before the members go away.
Host::~Host() { ipc_->stop(); }

void Host::set_invoke_handler(InvokeHandler h) { invoke_ = std::move(h); }

Result<void> Host::start_ipc() {
  // Lets a caller start the socket ahead of run(), which then finds it started and does not bind
  // twice.
  if (ipc_started_) return {};
  QTRY_VOID(ipc_->start(
      IpcServerOptions{socket_path()},
      [this](Invocation inv, Reply reply) { handle_invocation(std::move(inv), std::move(reply)); },
      [this](std::string name, Json args, Reply reply) {
        handle_host_request(name, std::move(args), std::move(reply));
      }));
  ipc_started_ = true;
  return {};
}

// Returns the code given to exit(), or 1 when the socket cannot be served; in that case neither
// setup nor the event handler has run.
int Host::run(RunEventHandler on_run_event) {
  if (opts_.serve_ipc) {
    if (auto started = start_ipc(); !started) {
      log::line("host", fmt::format("cannot serve the IPC socket: {}", started.error()));
      return 1;
    }
    // The one line that tells a caller the application is ready for clients.
    log::line("shell", fmt::format("listening on {}", socket_path().string()));
  }

  // Signals end the loop like a desktop session ending; SA_RESETHAND lets a second one kill.
  std::thread signal_thread;
  bool signals = ::pipe2(g_signal_pipe, O_CLOEXEC) == 0;
  if (signals) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    // The thread blocks on the pipe and so handles signals outside signal context. signal_handler_
    // therefore runs on this thread, not on the main loop.
    signal_thread = std::thread([this, fd = g_signal_pipe[0]] {
      set_thread_name("host-signals");
      unsigned char b = 0;
      while (::read(fd, &b, 1) == 1 && b != 0) {
        if (signal_handler_)
          signal_handler_(b);
        else
          exit(128 + b);
      }
    });
  }

  // Setup runs as a job of the loop, and Ready follows only after it succeeded and the held calls
  // were released. Capturing on_run_event by reference works because run() stays on the stack
  // while the loop runs.
  loop_.post([this, &on_run_event] {
    if (setup_) {
      if (auto r = setup_(*this); !r) {
        log::line("host", fmt::format("setup failed: {}", r.error()));
        exit(1);
        return;
      }
    }
    release_early_calls();
    if (on_run_event) on_run_event(*this, RunEvent{RunEventKind::Ready});
  });
  int code = loop_.run();
  // The server is still up here, so events emitted by the Exit handler can reach clients.
  if (on_run_event) on_run_event(*this, RunEvent{RunEventKind::Exit, code});

  if (signals) {
    // The default actions come back before the pipe closes, so a late signal is not written to a
    // closed descriptor.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    // Zero is no signal's number, so it serves as the order to stop.
    unsigned char stop = 0;
    ssize_t ignored = ::write(g_signal_pipe[1], &stop, 1);
    (void)ignored;
    // The thread must be finished before its read end is closed.
    signal_thread.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  ipc_->stop();
  return code;
}

// Only asks the loop to stop; run() then sends Exit and cleans up. end_process, in contrast,
// leaves at once.
void Host::exit(int code) { loop_.quit(code); }

// Ends the process without unwinding. _exit runs no destructors or exit handlers, so the socket
// file, the children and the buffered output are dealt with by hand.
void Host::end_process(int code) {
  ipc_->unlink_socket();
  // Whatever the application started ends with it, escaped descendants included, before the
  // process is gone.
  platform::finish_child_guard();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void Host::exec_self() {
  // The arguments as this process was started with them, read before anything is torn down.
  std::string cmdline;
  if (auto r = fs::read_file("/proc/self/cmdline", 1 << 20)) cmdline = std::move(*r);
  std::vector<std::string> args;
  // Arguments in cmdline each end with a NUL: `a`, NUL, NUL, `b`, NUL gives a, an empty argument
  // and b. An empty argument must survive, or the later ones would shift.
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  // execv needs a program name even when cmdline could not be read.
  if (args.empty()) args.emplace_back("quilm-next");
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so `args` must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ipc_->unlink_socket();
  platform::finish_child_guard();
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing of this image may reach the next one: client connections (their peers must see the
  // end), the instance lock (the new image takes it again), pipes of ended children.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) < 0)
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed. Descriptors were marked close-on-exec rather than closed, so
  // logging still has them.
  log::line("restart", fmt::format("cannot start again: {}", fs::errno_text(errno)));
  ::_exit(1);
}

Result<std::shared_ptr<Window>> Host::create_window(WindowOptions opts) {
  // The lock covers both the check and the insert, so two callers cannot create the same label.
  std::lock_guard lk(mu_);
  if (windows_.contains(opts.label))
    return fail(fmt::format("a window labelled `{}` already exists", opts.label));
  double scale = 1.0;
  PhysicalPosition pos{0, 0};
  PhysicalSize size{to_physical(opts.inner_size.width, 1.0), to_physical(opts.inner_size.height, 1.0)};
  if (!monitors_.empty()) {
    const auto& m = monitors_.front();
    // A zero, negative, NaN or infinite scale is treated as 1.
    scale = (m.scale > 0 && std::isfinite(m.scale)) ? m.scale : 1.0;
    size = {to_physical(opts.inner_size.width, scale), to_physical(opts.inner_size.height, scale)};
    // Centres the window on the first monitor: 800 by 600 on 1920 by 1080 lands at 560, 240. The
    // 64-bit arithmetic lets a window larger than the monitor get a negative offset instead of
    // wrapping round.
    pos = {int32_t(m.x + (int64_t(m.width) - int64_t(size.width)) / 2),
           int32_t(m.y + (int64_t(m.height) - int64_t(size.height)) / 2)};
  }
  // Copied first, as the next line moves `opts` away.
  auto label = opts.label;
  auto w = std::make_shared<Window>(*this, std::move(opts), pos, size);
  windows_.emplace(std::move(label), w);
  return w;
}

std::shared_ptr<Window> Host::get_window(std::string_view label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> Host::windows() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

std::vector<Monitor> Host::monitors() const {
  std::lock_guard lk(mu_);
  return monitors_;
}

std::optional<Monitor> Host::primary_monitor() const {
  std::lock_guard lk(mu_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

// Replaces the list only; windows already created keep their place and size.
void Host::set_monitors(std::vector<Monitor> ms) {
  std::lock_guard lk(mu_);
  monitors_ = std::move(ms);
}

// The host-wide handler goes first, then the window's own. They share one event object, so what an
// earlier handler changes in it the later ones see.
void Host::deliver(const std::shared_ptr<Window>& w, WindowEvent& e) {
  if (window_handler_) window_handler_(*w, e);
  for (auto& h : w->handlers()) h(*w, e);
}

void Host::focus_changed(const std::shared_ptr<Window>& focused) {
  // Works on a copy of the list, so mu_ is free while the flags are set. A null `focused` takes
  // the focus from every window.
  for (auto& w : windows()) w->set_focused_flag(w == focused);
}

void Host::destroyed(const std::string& label) {
  std::lock_guard lk(mu_);
  // Drops the host's reference only; a caller still holding the window keeps the object alive.
  windows_.erase(label);
}

Result<std::shared_ptr<TrayIcon>> Host::add_tray_icon(TrayOptions opts) {
  std::lock_guard lk(mu_);
  // An empty id is refused because tray_icon takes it to mean the first icon.
  if (opts.id.empty()) return fail("tray icon id is empty");
  for (auto& t : trays_)
    if (t->id() == opts.id) return fail(fmt::format("a tray icon `{}` already exists", opts.id));
  auto t = std::make_shared<TrayIcon>(loop_, std::move(opts));
  trays_.push_back(t);
  return t;
}

std::shared_ptr<TrayIcon> Host::tray_icon(std::string_view id) const {
  std::lock_guard lk(mu_);
  for (auto& t : trays_)
    if (id.empty() || t->id() == id) return t;
  return nullptr;
}

// Keeps a record of names and grabs no keys; the `shortcut` host request checks this record before
// it fires the handler.
Result<void> Host::register_shortcut(const std::string& shortcut) {
  std::lock_guard lk(mu_);
  if (shortcut.empty()) return fail("empty shortcut");
  if (!shortcuts_.insert(shortcut).second)
    return fail(fmt::format("shortcut {} is already registered", shortcut));
  return {};
}

Result<void> Host::unregister_shortcut(const std::string& shortcut) {
  std::lock_guard lk(mu_);
  if (!shortcuts_.erase(shortcut)) return fail(fmt::format("shortcut {} is not registered", shortcut));
  return {};
}

bool Host::is_shortcut_registered(const std::string& shortcut) const {
  std::lock_guard lk(mu_);
  return shortcuts_.contains(shortcut);
}

void Host::emit(std::string_view event, const Json& payload) {
  ipc_->broadcast_event(event, json::dump(payload));
}

void Host::emit_json_text(std::string_view event, std::string_view json_text) {
  if (json_text.find_first_of("\r\n") != std::string_view::npos) {
    // The socket is line-framed: a text laid out over several lines is written again compactly.
    auto v = json::parse(json_text);
    // Text that is not JSON is dropped without notice, here and below, so clients never receive a
    // broken line.
    if (!v) return;
    emit(event, *v);
    return;
  }
  // Parsed only to check it; the text goes out as given, which keeps its number formats and key
  // order.
  if (!json::parse(json_text)) return;
  ipc_->broadcast_event(event, json_text);
}

// Skips the check to save the parse. The caller must guarantee valid JSON on a single line, since
// a line break would split the frame.
void Host::emit_valid_json_text(std::string_view event, std::string_view json_text) {
  ipc_->broadcast_event(event, json_text);
}

size_t Host::ipc_client_count() const { return ipc_->client_count(); }

void Host::handle_invocation(Invocation inv, Reply reply) {
  // Plugin commands need nothing from the application, so they are answered even before setup has
  // finished.
  if (inv.cmd.starts_with("plugin:")) {
    handle_plugin_command(inv, reply);
    return;
  }
  {
    std::lock_guard lock(early_mu_);
    // Calls are held only when there is a setup step to wait for.
    if (setup_ && !set_up_) {
      early_calls_.emplace_back(std::move(inv), std::move(reply));
      return;
    }
  }
  if (!invoke_) {
    reply(fail(fmt::format("Command {} not found", inv.cmd)));
    return;
  }
  invoke_(std::move(inv), std::move(reply));
}

void Host::release_early_calls() {
  std::vector<std::pair<Invocation, Reply>> waiting;
  {
    std::lock_guard lock(early_mu_);
    set_up_ = true;
    // Taken out under the lock but run after it is released, because handle_invocation locks
    // early_mu_ itself. set_up_ is already true by then, so no call is queued again.
    waiting.swap(early_calls_);
  }
  // In the order they arrived, as the socket would have handed them over.
  for (auto& [inv, reply] : waiting) handle_invocation(std::move(inv), std::move(reply));
}

void Host::handle_plugin_command(const Invocation& inv, const Reply& reply) {
  const std::string& c = inv.cmd;
  if (c == "plugin:process|exit") {
    int code = inv.args.is_object() ? inv.args.value("code", 0) : 0;
    // The answer goes out before the loop is told to stop.
    reply(Json());
    exit(code);
  } else if (c == "plugin:app|version") {
    reply(Json(opts_.version));
  } else if (c == "plugin:app|name") {
    reply(Json(opts_.product_name));
  } else if (c == "plugin:dialog|open" || c == "plugin:dialog|save" || c == "plugin:dialog|message" ||
             c == "plugin:dialog|ask" || c == "plugin:dialog|confirm") {
    // No one sits in front of a headless host: dialogs are cancelled unless a test preset an answer.
    Json answer = (c == "plugin:dialog|ask" || c == "plugin:dialog|confirm") ? Json(false) : Json();
    {
      std::lock_guard lk(mu_);
      // Presets are used up in the order they were added, one per dialog of whatever kind. Without
      // one, ask and confirm answer false and the others null.
      if (!dialog_presets_.empty()) {
        answer = std::move(dialog_presets_.front());
        dialog_presets_.pop_front();
      }
    }
    reply(std::move(answer));
  } else {
    reply(fail(fmt::format("Command {} not found", c)));
  }
}

void Host::handle_host_request(const std::string& name, Json args, Reply reply) {
  // Reading fields with a default throws on anything but an object, so other values are replaced
  // by an empty one.
  if (!args.is_object()) args = Json::object();
  if (name == "single-instance") {
    std::vector<std::string> argv;
    if (auto it = args.find("argv"); it != args.end() && it->is_array())
      for (auto& a : *it)
        if (a.is_string()) argv.push_back(a.get<std::string>());
    std::string cwd = args.value("cwd", std::string());
    // The handler runs on the main loop and the reply follows it, so the second instance hears
    // back once its arguments have been handled.
    loop_.post([this, argv = std::move(argv), cwd = std::move(cwd), reply] {
      if (single_instance_) single_instance_(*this, argv, cwd);
      reply(Json());
    });
  } else if (name == "windows") {
    Json out = Json::array();
    for (auto& w : windows()) out.push_back(w->snapshot());
    reply(std::move(out));
  } else if (name == "monitors") {
    Json out = Json::array();
    for (auto& m : monitors()) out.push_back(monitor_to_json(m));
    reply(std::move(out));
  } else if (name == "tray") {
    Json out = Json::array();
    {
      std::lock_guard lk(mu_);
      for (auto& t : trays_) out.push_back(t->snapshot());
    }
    reply(std::move(out));
  } else if (name == "window") {
    handle_window_action(args, reply);
  } else if (name == "tray-click" || name == "tray-menu") {
    handle_tray_input(name, args, reply);
  } else if (name == "shortcut") {
    auto sc = get_arg<std::string>(args, "shortcut");
    if (!sc) return reply(fail(sc.error()));
    if (!is_shortcut_registered(*sc)) return reply(fail(fmt::format("shortcut {} is not registered", *sc)));
    // Anything other than `released` counts as pressed.
    auto state = args.value("state", std::string("pressed")) == "released" ? ShortcutState::Released
                                                                           : ShortcutState::Pressed;
    loop_.post([this, sc = *sc, state, reply] {
      if (shortcut_handler_) shortcut_handler_(*this, sc, state);
      reply(Json());
    });
  } else if (name == "scheme") {
    auto uri = get_arg<std::string>(args, "uri");
    if (!uri) return reply(fail(uri.error()));
    SchemeRequest req;
    req.uri = *uri;
    req.method = args.value("method", std::string("GET"));
    if (auto h = args.find("headers"); h != args.end() && h->is_object())
      for (auto& [k, v] : h->items())
        if (v.is_string()) req.headers.emplace_back(k, v.get<std::string>());
    // Bodies travel as Base64 in both directions, because JSON text cannot carry raw bytes.
    if (auto b = args.find("body"); b != args.end() && b->is_string()) {
      auto body = ids::base64_decode(b->get<std::string>());
      if (!body) return reply(fail("body is not Base64"));
      req.body = std::move(*body);
    }
    schemes_.handle(std::move(req), [reply](SchemeResponse resp) {
      std::string body = take_body_base64(resp);  // first: a failed read changes the answer
      Json headers = Json::object();
      for (auto& [k, v] : resp.headers) headers[k] = v;
      reply(Json{{"status", resp.status}, {"headers", std::move(headers)}, {"body", std::move(body)}});
    });
  } else if (name == "dialog-preset") {
    std::lock_guard lk(mu_);
    // A request without `answer` queues null, which is what a cancelled dialog returns.
    dialog_presets_.push_back(args.value("answer", Json()));
    reply(Json());
  } else {
    reply(fail(fmt::format("unknown host request `{}`", name)));
  }
}

void Host::handle_window_action(const Json& args, const Reply& reply) {
  auto label = get_arg<std::string>(args, "label");
  auto action = get_arg<std::string>(args, "action");
  if (!label) return reply(fail(label.error()));
  if (!action) return reply(fail(action.error()));
  auto w = get_window(*label);
  if (!w) return reply(fail(fmt::format("no window labelled `{}`", *label)));
  const std::string& a = *action;
  // Starts as success, so actions that return nothing, such as close and blur, pass the check at
  // the end.
  Result<void> r;
  if (a == "close") {
    w->request_close();
  } else if (a == "minimize") {
    r = w->minimize();
  } else if (a == "unminimize") {
    r = w->unminimize();
  } else if (a == "maximize") {
    r = w->maximize();
  } else if (a == "unmaximize") {
    r = w->unmaximize();
  } else if (a == "fullscreen") {
    r = w->set_fullscreen(args.value("on", true));
  } else if (a == "focus") {
    r = w->set_focus();
  } else if (a == "blur") {
    focus_changed(nullptr);
  } else if (a == "show") {
    r = w->show();
  } else if (a == "hide") {
    r = w->hide();
  } else if (a == "move") {
    auto x = get_arg<int32_t>(args, "x");
    auto y = get_arg<int32_t>(args, "y");
    if (!x || !y) return reply(fail(!x ? x.error() : y.error()));
    r = w->set_position({*x, *y});
  } else if (a == "resize") {
    auto wd = get_arg<uint32_t>(args, "width");
    auto ht = get_arg<uint32_t>(args, "height");
    if (!wd || !ht) return reply(fail(!wd ? wd.error() : ht.error()));
    r = w->set_size({*wd, *ht});
  } else if (a == "destroy") {
    r = w->destroy();
  } else {
    return reply(fail(fmt::format("unknown window action `{}`", a)));
  }
  if (!r) return reply(fail(r.error()));
  reply_after_events(reply);
}

void Host::handle_tray_input(const std::string& name, const Json& args, const Reply& reply) {
  // Without an id the first tray icon is meant.
  auto tray = tray_icon(args.value("id", std::string()));
  if (!tray) return reply(fail("no tray icon"));
  if (name == "tray-menu") {
    auto item = get_arg<std::string>(args, "item");
    if (!item) return reply(fail(item.error()));
    if (auto r = tray->simulate_menu_select(*item); !r) return reply(fail(r.error()));
    return reply_after_events(reply);
  }
  TrayIconEvent e;
  std::string button = args.value("button", std::string("left"));
  if (button == "left")
    e.button = MouseButton::Left;
  else if (button == "right")
    e.button = MouseButton::Right;
  else if (button == "middle")
    e.button = MouseButton::Middle;
  else
    return reply(fail(fmt::format("unknown button `{}`", button)));
  std::string kind = args.value("kind", std::string("click"));
  if (kind == "click") {
    e.kind = TrayIconEvent::Kind::Click;
    e.state = ButtonState::Down;
    tray->simulate_icon_event(e);
    // A click is two events: Down was sent above, and Up goes out through the shared call at the
    // end.
    e.state = ButtonState::Up;
  } else if (kind == "double") {
    e.kind = TrayIconEvent::Kind::DoubleClick;
  } else if (kind == "enter") {
    e.kind = TrayIconEvent::Kind::Enter;
  } else if (kind == "move") {
    e.kind = TrayIconEvent::Kind::Move;
  } else if (kind == "leave") {
    e.kind = TrayIconEvent::Kind::Leave;
  } else {
    return reply(fail(fmt::format("unknown tray event kind `{}`", kind)));
  }
  tray->simulate_icon_event(e);
  reply_after_events(reply);
}

void Host::reply_after_events(const Reply& reply) {
  // The input's events are queued on the main loop now, and handling them may queue more (a close
  // request queues Destroyed): answer two rounds later, once the caller can see their effect.
  loop_.post([this, reply] { loop_.post([reply] { reply(Json()); }); });
}

}  // namespace quilm::host

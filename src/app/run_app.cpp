#include "app/run_app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "app/app_config.h"
#include "app/computer_use/computer_use.h"
#include "app/dispatch/dispatcher.h"
#include "app/quit.h"
#include "app/setup.h"
#include "app/tray.h"
#include "core/log.h"
#include "engine/adapters/hermes.h"
#include "engine/images.h"
#include "mcp/lazy_proxy.h"
#include "memory/mcp_server.h"
#include "platform/allocator.h"
#include "platform/host/host.h"
#include "platform/host/single_instance.h"
#include "platform/process.h"
#include "plugins/asset_protocol.h"
#include "settings/config.h"
#include "settings/paths.h"
#include "settings/proxy.h"
#include "settings/settings.h"
#include "workspace/preview_protocol.h"

namespace quilm::app {
namespace {
constexpr std::string_view kLazyUsage = "usage: --mcp-lazy -- <command> [args…]";
constexpr auto kHandOverPatience = std::chrono::seconds(10);

[[noreturn]] void fatal(std::string_view text) {
  std::fprintf(stderr, "fatal: %.*s\n", int(text.size()), text.data());
  std::fflush(stderr);
  std::_Exit(1);
}

int run_lazy_proxy(const std::vector<std::string>& argv) {
  auto cmd = parse_lazy_args(argv);
  if (!cmd) {
    log::line("mcp-lazy", kLazyUsage);
    return 1;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    log::line("mcp-lazy", fmt::format("read working directory: {}", ec.message()));
    return 1;
  }
  std::vector<std::string> command{cmd->command};
  command.insert(command.end(), cmd->args.begin(), cmd->args.end());
  mcp::lazy::run_proxy(std::move(command), cwd.string(), paths::app_home() / "mcp-lazy-cache");
  return 0;
}

// The framework is built from a generated configuration that embeds the whole front end, too big
// for the main thread's stack; it is made on a thread with 8 MiB and waited for.
AppConfig config_on_big_stack() {
  struct Job {
    AppConfig config;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t(8) << 20);
  pthread_t tid;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->config = generate_app_config();
      j->ok = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "building the application configuration failed: %s\n", e.what());
    }
    return nullptr;
  };
  int rc = pthread_create(&tid, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(tid, nullptr);
  if (!job.ok) {
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.config);
}

std::optional<std::filesystem::path> resource_dir() {
  auto dir = paths::current_exe_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

int run_desktop(const std::vector<std::string>& argv) {
  const auto home = paths::app_home();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec).string();

  // A second start hands over before anything else runs: the clean-up steps below would delete
  // the pasted images and computer-use injections that the running instance still uses.
  auto role = host::lock_or_hand_over(home, home / "ipc.sock", argv, cwd, kHandOverPatience);
  if (!role) {
    log::line("app", role.error());
    return 1;
  }
  if (std::holds_alternative<host::HandedOver>(*role)) return 0;
  auto lock = std::move(std::get<host::InstanceLock>(*role));

  // Before any window: the pasted images, the computer-use entries and the temporary files of
  // interrupted writes that an earlier process left.
  if (auto n = paths::remove_stale_temp_files(); n > 0)
    log::line("app", fmt::format("removed {} temporary files of interrupted writes", n));
  engine::images::sweep_temp_images();
  if (auto n = engine::hermes::sweep_stale_query_files(); n > 0)
    log::line("app", fmt::format("removed {} prompt files of hermes runs an earlier process left", n));
  computer_use::cleanup_stale_injections();
  config::migrate_legacy_config();
  if (auto saved = settings::load_settings()) {
    if (auto r = proxy::apply_proxy_settings(*saved); !r)
      log::line("proxy", fmt::format("failed to apply persisted proxy settings: {}", r.error()));
    settings::apply_codex_home_env(*saved);
  }

  auto config = config_on_big_stack();
  host::HostOptions opts;
  opts.app_home = home;
  opts.product_name = config.product_name;
  opts.version = config.version;
  opts.default_window_icon = config.icons.empty() ? std::nullopt : std::optional(config.icons.front());
  opts.resource_dir = resource_dir();
  host::Host host(std::move(opts));

  host.schemes().register_async(preview_protocol::kPreviewScheme, preview_protocol::scheme_entry);
  host.schemes().register_async("pluginasset", plugins::asset_protocol::scheme_entry);
  host.set_single_instance_handler(focus_main_window);
  host.set_global_shortcut_handler(computer_use::on_global_shortcut);
  host.set_setup(setup_app);
  host.set_signal_handler([&host](int sig) { quit_guard::on_quit_signal(host, sig); });
  host.set_window_event_handler(
      [&host](host::Window& w, host::WindowEvent& e) { on_main_window_event(host, w, e); });
  host.set_invoke_handler([&host](host::Invocation inv, host::Reply reply) {
    dispatch::invoke(host, std::move(inv), std::move(reply));
  });
  // The event loop does not return to a caller: once it has ended (and the exit event has written
  // the window state), the process ends with its code. Tearing the objects down instead would race
  // with the threads that still run (the runtime, the overlay, the writer).
  host.end_process(host.run(on_run_event));
}
}  // namespace

Mode select_mode(const std::vector<std::string>& argv) {
  if (argv.size() > 1 && argv[1] == "--mcp-lazy") return Mode::McpLazy;
  auto any = [&](std::string_view flag) { return std::find(argv.begin(), argv.end(), flag) != argv.end(); };
  if (any("--computer-use-mcp")) return Mode::ComputerUseMcp;
  if (any("--memory-mcp")) return Mode::MemoryMcp;
  return Mode::Desktop;
}

std::optional<LazyCommand> parse_lazy_args(const std::vector<std::string>& argv) {
  if (argv.size() < 4 || argv[2] != "--") return std::nullopt;
  LazyCommand c;
  c.command = argv[3];
  c.args.assign(argv.begin() + 4, argv.end());
  return c;
}

void focus_main_window(host::Host& host, const std::vector<std::string>&, const std::string&) {
  tray::show_main_window(host);
}

int run_app(int argc, char** argv) {
  platform::tune_allocator();
  // First, while this process has one thread: the guard that ends our children's trees once we
  // are gone, however we go.
  if (auto g = platform::start_child_guard(); !g)
    log::line("app", fmt::format("no guard for child processes: {}", g.error()));
  std::vector<std::string> args(argv, argv + argc);
  if (auto r = paths::ensure_app_home(); !r) fatal("failed to create app home");
  auto run = [&]() -> int {
    switch (select_mode(args)) {
      case Mode::McpLazy:
        return run_lazy_proxy(args);
      case Mode::ComputerUseMcp:
        return computer_use::run_driver_passthrough();
      case Mode::MemoryMcp:
        if (auto r = memory::mcp::run_memory_server(args); !r) {
          log::line("memory", "MCP server exited: " + r.error());
          return 1;
        }
        return 0;
      case Mode::Desktop:
        break;
    }
    return run_desktop(args);
  };
  const int code = run();
  // A return (a mode that ended, a hand-over) ends what we started just as the exits do.
  platform::finish_child_guard();
  return code;
}

}  // namespace quilm::app

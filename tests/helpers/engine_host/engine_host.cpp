// The desktop application as quilm-next starts it (setup hook, dispatcher, window and exit
// handlers), except that every engine run's agent is the scripted fake agent. For the tests that
// need the process itself to end, such as the forced exit.
//
//   quilm-test-engine-host [fake agent arguments...]
//
// The arguments are passed to every fake agent after its --script (e.g. --ignore-term, --pidfile F).
// With QUILM_TEST_SERVICES_REPORT set, the start-up writes the slots of every services value it
// filled (name -> filled) to that file as JSON once the setup hook has run.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "app/quit.h"
#include "app/service_slots.h"
#include "app/setup.h"
#include "core/fs.h"
#include "core/json.h"
#include "engine/support.h"
#include "platform/host/host.h"
#include "platform/process.h"
#include "settings/paths.h"

int main(int argc, char** argv) {
  using namespace quilm;
  if (!platform::start_child_guard()) return 1;
  if (!paths::ensure_app_home()) return 1;
  auto launcher = std::make_shared<engine::testing::FakeAgentLauncher>();
  launcher->extra_args.assign(argv + 1, argv + argc);

  host::HostOptions opts;
  opts.app_home = paths::app_home();
  host::Host host(std::move(opts));
  host.set_setup([launcher](host::Host& h) -> Result<void> {
    QTRY_VOID(app::setup_app(h));
    auto services = h.state<engine::EngineServices>();
    if (const char* report = std::getenv("QUILM_TEST_SERVICES_REPORT")) {
      Json slots = Json::object();
      for (const auto& slot : app::started_service_slots(h)) slots[slot.name] = slot.filled;
      QTRY_VOID(fs::write_file_atomic(report, json::dump(slots)));
    }
    if (services) services->launcher = launcher;
    return {};
  });
  host.set_signal_handler([&host](int sig) { quit_guard::on_quit_signal(host, sig); });
  host.set_window_event_handler(
      [&host](host::Window& w, host::WindowEvent& e) { app::on_main_window_event(host, w, e); });
  host.set_invoke_handler([&host](host::Invocation inv, host::Reply reply) {
    app::dispatch::invoke(host, std::move(inv), std::move(reply));
  });
  host.end_process(host.run(app::on_run_event));
}

#include "app/dispatch/app_commands.h"

#include "app/app_config.h"
#include "app/dispatch/bind.h"
#include "app/quit.h"
#include "platform/host/host.h"

namespace quilm::app::dispatch::app_commands {

std::string host_app_version() { return std::string(kVersion); }

NoAnswer norv_force_exit(const App& app) {
  if (host::Host* h = app.host) h->run_on_main_thread([h] { quit_guard::force_exit(*h); });
  return {};
}

}  // namespace quilm::app::dispatch::app_commands

/*
 * Answers a version query, starts a forced exit and rejects other names with an error.
 */
#include "app/interim_commands.h"

#include "app/app_config.h"
#include "app/quit.h"
#include "platform/host/host.h"

namespace quilm::app {

void interim_invoke(host::Host& host, host::Invocation inv, host::Reply reply) {
  if (inv.cmd == "host_app_version") {
    reply(nlohmann::ordered_json(std::string(kVersion)));
  } else if (inv.cmd == "norv_force_exit") {
    // The host is captured by reference and must still exist when the main thread runs this.
    host.run_on_main_thread([&host] { quit_guard::force_exit(host); });
  } else {
    reply(fail(fmt::format("Command {} not found", inv.cmd)));
  }
}

}  // namespace quilm::app

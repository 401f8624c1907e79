// The relay commands and the relay's start at launch: thin bodies that hand the relay client what
// it reaches of the application (the web access section, the relay slot, the hub).
//
// Include this only in .cpp files that use Asio (it declares coroutines).
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "core/task.h"
#include "relay/relay.h"

namespace quilm::host {
class Host;
}

namespace quilm::app::dispatch::relay_commands {

// The relay's view of the application that `host` manages.
relay::RelayContext relay_context(host::Host& host);

runtime::Task<Result<relay::RelayInfo>> web_relay_start(host::Host& host, std::string url, std::string key);
Result<void> web_relay_stop(host::Host& host);
Result<void> web_relay_unattended_set(host::Host& host, bool enabled);
// The client's status; null without a client.
std::optional<relay::RelayInfo> web_relay_status(host::Host& host);

// Starts the relay once at launch when unattended start is on and an address and key are stored;
// a failure is only logged.
void relay_autostart_task(host::Host& host);

}  // namespace quilm::app::dispatch::relay_commands

#include "app/dispatch/dispatcher.h"

#include "app/dispatch/args.h"
#include "app/dispatch/bind.h"
#include "app/dispatch/table.h"
#include "platform/host/host.h"

namespace quilm::app::dispatch {

void invoke(const App& app, Invocation inv, Reply reply) {
  const Entry* entry = find(inv.cmd);
  if (!entry) {
    reply(fail(command_not_found(inv.cmd)));
    return;
  }
  if (!entry->built()) {
    reply(fail(not_available(entry->name)));
    return;
  }
  Window window{inv.window_label};
  entry->body.run(
      Call{.app = app, .inv = std::move(inv), .window = std::move(window), .reply = std::move(reply)});
}

void invoke(host::Host& host, Invocation inv, Reply reply) {
  if (host.on_main_thread()) {
    invoke(App{&host}, std::move(inv), std::move(reply));
    return;
  }
  // The socket's strands deliver the calls; the main thread runs them, one after another in the
  // order they arrived, as the desktop's event loop would.
  host.run_on_main_thread([&host, inv = std::move(inv), reply = std::move(reply)]() mutable {
    // Nobody is left to read the answer: the call is dropped unrun.
    if (inv.abandoned()) return;
    invoke(App{&host}, std::move(inv), std::move(reply));
  });
}

}  // namespace quilm::app::dispatch

#include "app/dispatch/dispatcher.h"

#include "app/dispatch/args.h"
#include "app/dispatch/bind.h"
#include "app/dispatch/table.h"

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

void invoke(AppState& state, Invocation inv, Reply reply) {
  invoke(App{.state = &state}, std::move(inv), std::move(reply));
}

}  // namespace quilm::app::dispatch

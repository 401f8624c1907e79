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

namespace {
// Whether the call may run right here: its body needs nothing of the main thread, and no earlier
// call of its connection is still waiting there (its answer must not overtake theirs).
bool runs_where_read(const Invocation& inv) {
  if (!inv.queued_on_main || inv.queued_on_main->load() != 0) return false;
  const Entry* entry = find(inv.cmd);
  return entry && entry->built() && entry->any_thread();
}
}  // namespace

void invoke(host::Host& host, Invocation inv, Reply reply) {
  if (host.on_main_thread() || runs_where_read(inv)) {
    invoke(App{&host}, std::move(inv), std::move(reply));
    return;
  }
  // The socket's serving thread delivers the calls; the main thread runs them, one after another in the
  // order they arrived, as the desktop's event loop would.
  // Counted until it has run here (a synchronous body has answered by then). A call dropped with
  // the loop at its end stays counted: its connection's later calls go to the ended loop as well.
  std::shared_ptr<std::atomic<size_t>> queued = inv.queued_on_main;
  if (queued) queued->fetch_add(1);
  host.run_on_main_thread([&host, inv = std::move(inv), reply = std::move(reply), queued]() mutable {
    struct Ran {
      std::atomic<size_t>* count;
      ~Ran() {
        if (count) count->fetch_sub(1);
      }
    } ran{queued.get()};
    // Nobody is left to read the answer: the call is dropped unrun.
    if (inv.abandoned()) return;
    invoke(App{&host}, std::move(inv), std::move(reply));
  });
}

}  // namespace quilm::app::dispatch

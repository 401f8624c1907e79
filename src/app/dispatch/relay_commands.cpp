/*
 * Carries the relay commands from the dispatcher to the relay client. Each command first builds a
 * context from the host's application state, and only a context with both the web access section
 * and the relay slot reaches the client. When either is missing, start, stop and the unattended
 * switch answer with an error, the status answers null, and the start at launch does nothing. The
 * context holds the host by pointer and by reference, so the host has to outlive whatever the
 * client still runs with it.
 */
#include "app/dispatch/relay_commands.h"

#include "app/app_state.h"
#include "app/event_hub.h"
#include "core/runtime_asio.h"
#include "platform/host/host.h"

namespace quilm::app::dispatch::relay_commands {

// Does not fail: without a managed AppState, `web` and `status` keep their defaults while `host`
// and `emit_relay` are still set. The commands in this file therefore go through usable_context,
// which turns such a half-filled context into an error.
relay::RelayContext relay_context(host::Host& host) {
  relay::RelayContext ctx;
  if (auto state = host.state<AppState>()) {
    ctx.web = state->web_access;
    ctx.status = state->relay_status;
  }
  ctx.host = &host;
  // The event carries a null payload, so it tells listeners that something about the relay changed
  // but not what; the state itself comes from web_relay_status. The lambda keeps a reference to
  // the host, not a copy.
  ctx.emit_relay = [&host] { emit_event(host, "web://relay", Json(nullptr)); };
  return ctx;
}

namespace {

// Without the application state (a program without its setup) there is no relay to run.
Result<relay::RelayContext> usable_context(host::Host& host) {
  relay::RelayContext ctx = relay_context(host);
  // Both parts are tested, so the client functions called below can count on having the section
  // and the slot; one without the other is refused as well.
  if (!ctx.web || !ctx.status) return fail("relay is not available: the application state is not managed");
  return ctx;
}

}  // namespace

// The address and the key are taken by value because a coroutine's frame keeps its own parameters
// across a suspension, while `host` is only a reference and must stay alive until the start has
// finished. A refused context ends the coroutine before start_relay is called.
runtime::Task<Result<relay::RelayInfo>> web_relay_start(host::Host& host, std::string url, std::string key) {
  auto ctx = usable_context(host);
  if (!ctx) co_return fail(std::move(ctx).error());
  co_return co_await relay::start_relay(std::move(*ctx), std::move(url), std::move(key));
}

Result<void> web_relay_stop(host::Host& host) {
  auto ctx = QTRY(usable_context(host));
  return relay::stop_relay(ctx);
}

Result<void> web_relay_unattended_set(host::Host& host, bool enabled) {
  auto ctx = QTRY(usable_context(host));
  return relay::set_unattended(ctx, enabled);
}

// The error text from usable_context is dropped here, so a caller sees the same null for a missing
// application state as for a missing client.
std::optional<relay::RelayInfo> web_relay_status(host::Host& host) {
  auto ctx = usable_context(host);
  if (!ctx) return std::nullopt;
  return relay::relay_status(*ctx);
}

// The context is a local that ends with this call, so it is moved into the spawned task. The call
// does not wait for the outcome, and without application state it returns silently, with nothing
// spawned.
void relay_autostart_task(host::Host& host) {
  auto ctx = usable_context(host);
  if (ctx) runtime::spawn(relay::autostart_relay(std::move(*ctx)));
}

}  // namespace quilm::app::dispatch::relay_commands

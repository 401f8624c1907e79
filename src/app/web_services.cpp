/*
 * Connects the web server to the application through a record of callbacks, and can start that
 * server at launch. Events pass through the hub in both directions: the emit callback sends to its
 * members, while add_member wraps a server's frame sink in a FrameEmitter and makes it a member
 * too. Commands go to the dispatcher with the host.
 */
#include "app/web_services.h"

#include "app/app_state.h"
#include "app/dispatch/web_dispatch.h"
#include "app/event_hub.h"
#include "core/log.h"
#include "core/runtime_asio.h"
#include "platform/host/host.h"
#include "settings/settings.h"
#include "web/web_access.h"

namespace quilm::app {
namespace {

// A web server's frame sink as a member of the hub.
class FrameEmitter final : public event_sink::Emitter {
 public:
  explicit FrameEmitter(web::FrameSink sink) : sink_(std::move(sink)) {}
  void emit(std::string_view event, std::string_view json_text) override { sink_(event, json_text, false); }
  void emit_valid(std::string_view event, std::string_view json_text) override {
    sink_(event, json_text, true);
  }

 private:
  web::FrameSink sink_;
};

// Takes the pointer by value, so the coroutine itself keeps the slots alive across both awaits.
runtime::Task<void> autostart(std::shared_ptr<web::WebAccessSlots> slots) {
  auto loaded = co_await runtime::on_blocking(settings::load_settings);
  // Settings that fail to load, or that lack the key, count as off and end the task silently.
  if (!loaded || !loaded->webAccessAutoStart.value_or(false)) co_return;
  auto r = co_await web::web_access_start(*slots);
  if (!r) {
    log::line("web", fmt::format("autostart failed: {}", r.error()));
    co_return;
  }
  // The URL without its query: the token never reaches a log.
  const std::string& url = r->url;
  // Without a '?', find returns npos and substr keeps the whole URL.
  log::line("web", fmt::format("autostart: {}", url.substr(0, url.find('?'))));
}

}  // namespace

std::shared_ptr<web::WebAccessSlots> make_web_access(host::Host& host, AppState& state) {
  auto services = std::make_shared<web::WebServices>();
  services->db = state.db;
  std::shared_ptr<event_sink::EventHub> hub = state.event_hub;
  services->emit = [hub](std::string_view event, std::string_view json_text) {
    if (hub) event_sink::hub_emit(*hub, event, json_text);
  };
  services->add_member = [hub](web::FrameSink sink) -> uint64_t {
    // Without a hub nothing is registered and the id is 0.
    return hub ? hub->add(std::make_shared<FrameEmitter>(std::move(sink))) : 0;
  };
  services->remove_member = [hub](uint64_t id) {
    if (hub) hub->remove(id);
  };
  // The host is captured as a plain pointer, so it must outlive the returned slots.
  services->dispatch = [h = &host](web::RemoteCaller caller, std::string cmd, Json args) {
    return web::dispatch::dispatch_web_command(*h, std::move(caller), std::move(cmd), std::move(args));
  };
  services->frontend = web::embedded_frontend();
  return std::make_shared<web::WebAccessSlots>(std::move(services));
}

void web_access_autostart_task(std::shared_ptr<web::WebAccessSlots> slots) {
  if (slots) runtime::spawn(autostart(std::move(slots)));
}

}  // namespace quilm::app

/*
 * Sends each front-end event to a list of receivers. emit_event serialises the payload once and
 * passes the text to the hub held by AppState, or straight to the host while there is no hub. The
 * hub takes a snapshot of its members under its mutex and calls them in turn on the caller's
 * thread, so one slow receiver delays those behind it. Adding and removing receivers uses the same
 * mutex.
 */
#include "app/event_hub.h"

#include "app/app_state.h"
#include "core/json.h"
#include "platform/host/host.h"

namespace quilm::event_sink {
namespace {
// Keeps a plain reference, so the host must outlive every hub that holds this emitter.
class AppEmitter final : public Emitter {
 public:
  explicit AppEmitter(host::Host& host) : host_(host) {}
  void emit(std::string_view event, std::string_view json_text) override {
    host_.emit_json_text(event, json_text);
  }
  void emit_valid(std::string_view event, std::string_view json_text) override {
    host_.emit_valid_json_text(event, json_text);
  }

 private:
  host::Host& host_;
};
}  // namespace

void EventHub::emit(std::string_view event, std::string_view json_text) { hub_emit(*this, event, json_text); }
void EventHub::emit_valid(std::string_view event, std::string_view json_text) {
  hub_emit_valid(*this, event, json_text);
}

uint64_t EventHub::add(std::shared_ptr<Emitter> emitter) {
  std::lock_guard lk(mu);
  uint64_t id = next_id++;
  members.push_back(HubMember{id, std::move(emitter)});
  return id;
}

// An emit that took its snapshot earlier can still call the removed emitter after this returns.
// Returns false for an id that is not in the list.
bool EventHub::remove(uint64_t id) {
  std::lock_guard lk(mu);
  auto it = std::find_if(members.begin(), members.end(), [&](const HubMember& m) { return m.id == id; });
  if (it == members.end()) return false;
  members.erase(it);
  return true;
}

std::shared_ptr<EventHub> new_hub(std::shared_ptr<Emitter> app_emitter) {
  auto hub = std::make_shared<EventHub>();
  // No lock is needed, as no other thread can see the new hub yet. Id 0 is used here, so the first
  // add returns 1.
  hub->members.push_back(HubMember{0, std::move(app_emitter)});
  hub->next_id = 1;
  return hub;
}

namespace {
void emit_to_members(EventHub& hub, std::string_view event, std::string_view json_text, bool valid) {
  // The shared pointers keep a receiver alive through its call even if it is removed meanwhile.
  std::vector<std::shared_ptr<Emitter>> targets;
  {
    std::lock_guard lk(hub.mu);
    targets.reserve(hub.members.size());
    for (auto& m : hub.members) targets.push_back(m.emitter);
  }
  for (auto& e : targets) {
    try {
      if (valid)
        e->emit_valid(event, json_text);
      else
        e->emit(event, json_text);
    } catch (...) {
      // One receiver's failure must not keep the event from the others.
    }
  }
}
}  // namespace

void hub_emit(EventHub& hub, std::string_view event, std::string_view json_text) {
  emit_to_members(hub, event, json_text, false);
}

void hub_emit_valid(EventHub& hub, std::string_view event, std::string_view json_text) {
  emit_to_members(hub, event, json_text, true);
}

std::shared_ptr<Emitter> app_emitter(host::Host& host) { return std::make_shared<AppEmitter>(host); }

}  // namespace quilm::event_sink

namespace quilm {

void emit_event(host::Host& host, std::string_view event, const nlohmann::ordered_json& payload) {
  auto state = host.state<app::AppState>();
  if (!state || !state->event_hub) {
    host.emit(event, payload);
    return;
  }
  // Core's writer: valid, compact, one line.
  event_sink::hub_emit_valid(*state->event_hub, event, json::dump(payload));
}

}  // namespace quilm

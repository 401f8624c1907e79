// The event hub: every receiver of the front end's events (the application's web views first, then
// each connected web-access client), and `emit_event`, the one-call way to send a single event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "platform/fwd.h"

namespace quilm::event_sink {

// Anything that can send one event. `emit` reports nothing and must not throw: a receiver that
// cannot take the event drops it for itself only.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void emit(std::string_view event, std::string_view json_text) = 0;
  // The same for a text that its sender wrote from its own serialisations, so it is known to be one
  // valid compact JSON text without line breaks: a receiver may send it on without checking it again.
  virtual void emit_valid(std::string_view event, std::string_view json_text) { emit(event, json_text); }
};

struct HubMember {
  uint64_t id = 0;
  std::shared_ptr<Emitter> emitter;
};

class EventHub final : public Emitter {
 public:
  std::mutex mu;                   // guards `members` and `next_id`
  std::vector<HubMember> members;  // in the order added
  uint64_t next_id = 0;

  // The hub is the emitter of every sink.
  void emit(std::string_view event, std::string_view json_text) override;
  void emit_valid(std::string_view event, std::string_view json_text) override;

  // Adds a receiver (a web-access client when it connects) and returns its id for `remove`.
  uint64_t add(std::shared_ptr<Emitter> emitter);
  bool remove(uint64_t id);
};

// A hub whose only member is the application emitter, with id 0.
std::shared_ptr<EventHub> new_hub(std::shared_ptr<Emitter> app_emitter);

// Sends the event to every member in member order. The member list is copied under the lock and
// the emitters run outside it, so a slow receiver never blocks one being added or removed.
void hub_emit(EventHub& hub, std::string_view event, std::string_view json_text);
// The same for a text known to be valid compact JSON (see Emitter::emit_valid).
void hub_emit_valid(EventHub& hub, std::string_view event, std::string_view json_text);

// The application emitter: turns the JSON text back into a payload and sends it to all of the
// application's web views; a text that is not valid JSON is dropped.
std::shared_ptr<Emitter> app_emitter(host::Host& host);

}  // namespace quilm::event_sink

namespace quilm {

// Sends one event through the hub of AppState. Before AppState exists the event goes to the
// application's web views only. A payload that cannot be serialised is dropped.
void emit_event(host::Host& host, std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace quilm

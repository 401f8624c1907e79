#include "app/event_sink.h"

#include "core/json.h"
#include "platform/host/timers.h"

namespace quilm::event_sink {

host::Timers& default_timers() {
  static host::RuntimeTimers timers;
  return timers;
}

std::shared_ptr<EventSink> alloc_sink(std::shared_ptr<Emitter> emitter, std::string event_name,
                                      std::chrono::milliseconds interval, host::Timers* timers) {
  auto sink = std::make_shared<EventSink>();
  sink->emitter = std::move(emitter);
  sink->event_name = std::move(event_name);
  sink->interval = interval;
  sink->timers = timers ? timers : &default_timers();
  return sink;
}

std::shared_ptr<EventSink> new_engine_sink(std::shared_ptr<EventHub> hub, host::Timers* timers) {
  return alloc_sink(std::move(hub), "engine://event", kEngineInterval, timers);
}

std::shared_ptr<EventSink> new_sink(std::shared_ptr<EventHub> hub, std::string event_name,
                                    host::Timers* timers) {
  return alloc_sink(std::move(hub), std::move(event_name), kDefaultInterval, timers);
}

namespace {
// Queues one payload that is known to be valid compact JSON.
void queue_valid(const std::shared_ptr<EventSink>& sink, std::string_view json_text) {
  bool schedule = false;
  bool flush_now = false;
  {
    std::lock_guard lk(sink->mu);
    SinkState& st = sink->state;
    st.items += st.items.empty() ? '[' : ',';
    st.items += json_text;
    st.buffered_bytes += json_text.size();
    if (st.buffered_bytes >= kFlushThresholdBytes) {
      flush_now = true;
    } else if (!st.flush_pending) {
      st.flush_pending = true;
      schedule = true;
    }
  }
  // Both outside the lock: a timer that runs the task at once must not find it held.
  if (schedule) sink->timers->after(sink->interval, [sink] { flush(*sink); });
  if (flush_now) flush(*sink);
}

void give_back_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}
}  // namespace

void push(const std::shared_ptr<EventSink>& sink, const nlohmann::ordered_json& payload) {
  // Each pushing thread serialises into a buffer of its own that it keeps.
  thread_local std::string text;
  text.clear();
  // Core's writer, as for every text we send: never throws, and a string that is not UTF-8 is
  // written with U+FFFD rather than costing the whole event.
  json::dump_to(text, payload);
  queue_valid(sink, text);
  give_back_if_large(text);
}

void push_text(const std::shared_ptr<EventSink>& sink, std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value) return;
  if (json_text.find_first_of("\r\n") == std::string_view::npos)
    queue_valid(sink, json_text);
  else
    push(sink, *value);
}

void flush(EventSink& sink) {
  std::lock_guard emit_lk(sink.emit_mu);
  {
    std::lock_guard lk(sink.mu);
    sink.state.flush_pending = false;
    if (sink.state.items.empty()) return;
    // `sending` is empty here; the state keeps collecting into its buffer.
    sink.sending.swap(sink.state.items);
    sink.state.buffered_bytes = 0;
  }
  sink.sending += ']';
  // Every payload in the batch is our serialiser's output (push) or was checked (push_text).
  sink.emitter->emit_valid(sink.event_name, sink.sending);
  sink.sending.clear();
  give_back_if_large(sink.sending);
}

void to_json(nlohmann::ordered_json& j, const ScanProgress& p) {
  j = nlohmann::ordered_json{{"done", p.done}, {"total", p.total}, {"finished", p.finished}};
}

namespace {
void emit_now(EventSink& sink, std::string_view name, const nlohmann::ordered_json& payload) {
  sink.emitter->emit_valid(name, json::dump(payload));
}
}  // namespace

void emit_scan_progress(EventSink& sink, const ScanProgress& p) { emit_now(sink, "scan://progress", p); }
void emit_install_progress(EventSink& sink, const InstallProgress& p) {
  emit_now(sink, "plugin://install-progress", p);
}
void emit_sessions_changed(EventSink& sink) { emit_now(sink, "sessions://changed", nullptr); }

}  // namespace quilm::event_sink

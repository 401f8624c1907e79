#include "app/event_sink.h"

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

void push(const std::shared_ptr<EventSink>& sink, const nlohmann::ordered_json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // e.g. a string that is not UTF-8
  }
  push_text(sink, std::move(text));
}

void push_text(const std::shared_ptr<EventSink>& sink, std::string json_text) {
  bool schedule = false;
  bool flush_now = false;
  {
    std::lock_guard lk(sink->mu);
    sink->state.buffered_bytes += json_text.size();
    sink->state.items.push_back(std::move(json_text));
    if (sink->state.buffered_bytes >= kFlushThresholdBytes) {
      flush_now = true;
    } else if (!sink->state.flush_pending) {
      sink->state.flush_pending = true;
      schedule = true;
    }
  }
  // Both outside the lock: a timer that runs the task at once must not find it held.
  if (schedule) sink->timers->after(sink->interval, [sink] { flush(*sink); });
  if (flush_now) flush(*sink);
}

void flush(EventSink& sink) {
  std::lock_guard emit_lk(sink.emit_mu);
  std::vector<std::string> items;
  {
    std::lock_guard lk(sink.mu);
    sink.state.flush_pending = false;
    if (sink.state.items.empty()) return;
    items.swap(sink.state.items);
    sink.state.buffered_bytes = 0;
  }
  size_t total = 2 + (items.size() - 1);
  for (auto& i : items) total += i.size();
  std::string batch;
  batch.reserve(total);
  batch += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) batch += ',';
    batch += items[i];
  }
  batch += ']';
  sink.emitter->emit(sink.event_name, batch);
}

void to_json(nlohmann::ordered_json& j, const ScanProgress& p) {
  j = nlohmann::ordered_json{{"done", p.done}, {"total", p.total}, {"finished", p.finished}};
}

namespace {
void emit_now(EventSink& sink, std::string_view name, const nlohmann::ordered_json& payload) {
  sink.emitter->emit(name, payload.dump());
}
}  // namespace

void emit_scan_progress(EventSink& sink, const ScanProgress& p) { emit_now(sink, "scan://progress", p); }
void emit_install_progress(EventSink& sink, const InstallProgress& p) {
  emit_now(sink, "plugin://install-progress", p);
}
void emit_sessions_changed(EventSink& sink) { emit_now(sink, "sessions://changed", nullptr); }

}  // namespace quilm::event_sink

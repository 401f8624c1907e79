// Batching event sinks: a channel for one busy event name ("engine://event", "terminal://output",
// ...). Pushed items are collected and sent as one JSON array per interval, or at once when 64 KiB
// have collected, so the front end sees a bounded number of events per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/event_hub.h"
#include "platform/fwd.h"
#include "plugins/records.h"

namespace quilm::event_sink {

inline constexpr size_t kFlushThresholdBytes = 65536;
inline constexpr std::chrono::milliseconds kEngineInterval{16};
inline constexpr std::chrono::milliseconds kDefaultInterval{32};

// A batch buffer that grew past this (one very large payload) is given back after its send; smaller
// ones are kept and reused, so a busy sink does not allocate and free 64 KiB for every batch.
inline constexpr size_t kKeptBufferBytes = 4 * kFlushThresholdBytes;

struct SinkState {
  // The queued payloads, each serialised to a JSON text, in push order, kept as the text of the
  // batch they make: "[" and the texts separated by commas (the closing "]" is added when it is
  // sent); empty while nothing is queued.
  std::string items;
  size_t buffered_bytes = 0;   // sum of the queued payloads' lengths
  bool flush_pending = false;  // a delayed flush is scheduled
};

class EventSink {
 public:
  std::mutex mu;  // guards `state`; never held while emitting
  SinkState state;
  std::shared_ptr<Emitter> emitter;
  std::string event_name;
  std::chrono::milliseconds interval{kDefaultInterval};
  host::Timers* timers = nullptr;  // where the delayed flush waits; outlives the sink
  // Held by a flush from taking its items until its emit returns. Two flushes may race (a
  // threshold flush on a pushing thread and the delayed one); without this the later batch could
  // reach the front end first and garble a terminal's output.
  std::mutex emit_mu;
  // Under emit_mu: the batch being sent. Its buffer and the state's take turns, so both keep their
  // capacity from batch to batch.
  std::string sending;
};

// The timers every sink uses unless given others: those of the asynchronous runtime.
host::Timers& default_timers();

std::shared_ptr<EventSink> alloc_sink(std::shared_ptr<Emitter> emitter, std::string event_name,
                                      std::chrono::milliseconds interval, host::Timers* timers = nullptr);
// "engine://event" with a 16 ms interval.
std::shared_ptr<EventSink> new_engine_sink(std::shared_ptr<EventHub> hub, host::Timers* timers = nullptr);
// Any other name, 32 ms.
std::shared_ptr<EventSink> new_sink(std::shared_ptr<EventHub> hub, std::string event_name,
                                    host::Timers* timers = nullptr);

// Serialises the payload (on the calling thread, outside the lock) and queues it; a payload that
// cannot be serialised is dropped. Reaching 64 KiB flushes at once on this thread.
void push(const std::shared_ptr<EventSink>& sink, const nlohmann::ordered_json& payload);
// The same for a payload given as JSON text: a text that is not valid JSON is dropped, one laid out
// over several lines is queued in its compact form. Batches hold only valid compact JSON, which is
// what lets them go out unchecked.
void push_text(const std::shared_ptr<EventSink>& sink, std::string_view json_text);
// Sends everything queued now as one array; nothing when the queue is empty.
void flush(EventSink& sink);

struct ScanProgress {
  uint64_t done = 0;
  uint64_t total = 0;
  bool finished = false;
};
// The plugin install reports its own record ({"done", "total", "finished"}, like a scan).
using InstallProgress = plugins::InstallProgress;
void to_json(nlohmann::ordered_json& j, const ScanProgress& p);

// Single events through the sink's emitter, at once and without touching its queue.
void emit_scan_progress(EventSink& sink, const ScanProgress& p);
void emit_install_progress(EventSink& sink, const InstallProgress& p);
void emit_sessions_changed(EventSink& sink);

}  // namespace quilm::event_sink

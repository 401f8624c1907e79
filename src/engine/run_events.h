// Run events: how every run of every engine reaches the front end.
//
// Each event is one `RunEventEnvelope` {runId, sessionId, engine, seq, kind, data, ts, genMs?} pushed
// into the run's event sink ("engine://event" for chat runs of the front end, "plugin-agent://event"
// and "mission-agent://event" for plugin and mission runs). `StreamState` is the per-run state that
// numbers, times and gates a run's events; `emit_run_event` is the only routine that builds an
// envelope.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/time.h"
#include "engine/registry.h"
#include "engine/timeline.h"
#include "settings/fwd.h"

namespace quilm::engine {

inline constexpr std::string_view kEngineEvent = "engine://event";
inline constexpr std::string_view kPluginAgentEvent = "plugin-agent://event";
inline constexpr std::string_view kMissionAgentEvent = "mission-agent://event";

// A run's event channel. The application adapts its batching event sinks to this; the engine never
// sees how envelopes are batched or delivered, only that one run's envelopes arrive in push order.
class RunSink {
 public:
  virtual ~RunSink() = default;
  virtual std::string_view event_name() const = 0;
  // Takes one envelope.
  virtual void push(Json envelope) = 0;
  // Sends what is buffered now (the end of a run).
  virtual void flush() = 0;
};

// A sink made of two functions, for callers that keep their own channel (the application wraps its
// batching event sinks this way).
std::shared_ptr<RunSink> make_run_sink(std::string event_name, std::function<void(Json)> push,
                                       std::function<void()> flush);

// The 21 kinds of run events.
enum class RunEventKind {
  Session,
  TurnResumed,
  Delta,
  Thinking,
  Message,
  Usage,
  Error,
  Warn,
  Retry,
  PermissionDenied,
  Question,
  QuestionSettled,
  PlanDraft,
  PlanReview,
  PlanReviewSettled,
  Compaction,
  Done,
  Model,
  Effort,
  Launch,
  Served
};
QUILM_JSON_ENUM(RunEventKind);

// "session", "turn_resumed", ..., "served".
std::string_view kind_name(RunEventKind kind);
std::optional<RunEventKind> kind_from_name(std::string_view name);

struct RunEventEnvelope {
  std::string run_id;
  std::optional<std::string> session_id;  // null until known
  std::string engine;
  std::uint64_t seq = 0;
  RunEventKind kind = RunEventKind::Delta;
  Json data;
  std::int64_t ts = 0;                  // Unix milliseconds; 0 before 1970
  std::optional<std::uint64_t> gen_ms;  // "usage" and "done" only, and only when above zero
};
QUILM_JSON_RECORD(RunEventEnvelope);

// What a run's reader and the dispatcher know of the run.
struct RunContext {
  std::string engine;
  std::string run_id;
  std::optional<LaunchKey> launch_key;  // only for runs whose process may be parked between turns
  std::shared_ptr<RunSink> sink;
  std::shared_ptr<RunRegistry> registry;
  std::shared_ptr<db::Db> db;  // plan drafts are persisted only when present
  // Reads the task list a tool call's input expresses (the engine services' reader; none: tool
  // calls carry only the task lists their engines report).
  tool::InputTodosReader input_todos = nullptr;
};

namespace reader {

// The per-run state that numbers, times and gates a run's events. Owned by whoever reads the run's
// output; never shared between threads.
struct StreamState {
  explicit StreamState(std::optional<std::string> session = std::nullopt,
                       const Clock& clock = Clock::system())
      : session_id(std::move(session)), clock(&clock) {}

  std::optional<std::string> session_id;
  std::optional<std::string> stashed_error;
  std::optional<std::pair<RunEventKind, Json>> held;  // a terminal event waiting for the end of the run

  std::optional<std::chrono::steady_clock::time_point> gen_started;
  std::uint64_t gen_accum_ms = 0;
  bool gen_sticky = false;  // the running timer was started by an explicit turn-start marker

  std::uint64_t seq = 0;
  std::uint64_t background_tasks = 0;

  bool closed = false;          // a final "done" was handled
  bool errored = false;         // an "error" was handled
  bool output_seen = false;     // the reader has read a non-blank line
  bool released = false;        // held terminal events are no longer held
  bool resume_pending = false;  // the next content starts a resumed turn

  const Clock* clock;

  // emit_run_event without a generation time.
  void emit(RunSink& sink, std::string_view run_id, std::string_view engine, RunEventKind kind, Json data);
  // Sets the released flag and emits a held terminal event, if any.
  void flush(const RunContext& ctx);
  void flush(RunSink& sink, std::string_view run_id, std::string_view engine);

  // Starts the generation timer unless one runs.
  void start_gen_timer(bool sticky);
  // Adds the running timer's whole milliseconds to the total and clears it.
  void stop_gen_timer();
  // Stops the timer and hands over the total accumulated since the last call (none when zero).
  std::optional<std::uint64_t> take_gen_ms();
};

// Builds the envelope and pushes it, except that a plugin run ("pa-" run id) of "pi" or "codex" holds
// its "done"/"error" until StreamState::flush, so that it is the run's very last event.
void emit_run_event(StreamState& state, RunSink& sink, std::string_view run_id, std::string_view engine,
                    RunEventKind kind, Json data, std::optional<std::uint64_t> gen_ms = std::nullopt);

// A kind with its data, as one timeline event shows it to the front end.
struct RunEvent {
  RunEventKind kind;
  Json data;
};

// The event a timeline event is shown as, in the exact data shape of its kind; none for the events
// that only change state (message boundaries, pending errors, the end of the stream, control
// requests, MCP reports, background-task counts). The dispatcher adds the state rules around this.
std::optional<RunEvent> run_event_for(const TimelineEvent& event);

// The data of a "message" event: role, text, then path, todos, args, result, toolCallId and
// patch (true) only when present.
Json message_data(const timeline::Item& item);
// The same, taking the item's texts over instead of copying them.
Json message_data(timeline::Item&& item);

}  // namespace reader
}  // namespace quilm::engine

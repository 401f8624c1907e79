// OpenCode runs: one turn on an OpenCode session of the shared server.
//
// The prompt is posted asynchronously; the turn's progress comes from the server's event stream,
// kept to the run's own session and turned into run events. Questions the agent asks are parked
// for the user's answer; permission requests are answered at once. The turn ends when the
// session goes idle or reports an error, when the stream breaks off, or when the user interrupts
// the run. Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/adapters/opencode/helpers.h"
#include "engine/adapters/opencode/opencode.h"
#include "engine/adapters/opencode/server.h"
#include "engine/run_events.h"

namespace quilm::engine::opencode_session {

// What one run brings.
struct RunInputs {
  RunContext ctx;
  std::string workspace;
  std::string prompt;
  std::vector<std::string> image_paths;
  std::optional<std::string> session_id;  // the session the run continues
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permission;
  std::string program;  // the opencode program
  std::shared_ptr<opencode_server::OpencodeServerState> server;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::uint32_t generation = 0;
};

struct OpencodeTurnState {
  std::optional<Json> last_usage;
  std::map<std::pair<std::string, std::string>, std::string> part_types;  // (message id, part id) -> type
  ContextWindows context_windows;
  bool finished = false;  // the session went idle or reported an error
};

// The bounded hand-over between the event-stream reader (a blocking-pool thread) and the turn.
class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Reader side. Waits while the channel is full; false once the turn has stopped listening.
  bool push(Json event);
  // The first call wins.
  void signal_ready(bool ok);
  void close();
  // Set once the turn has stopped listening; the reader's request watches it.
  const std::atomic<bool>* receiver_gone() const { return &gone_; }

  // Turn side.
  std::optional<Json> try_pop();
  bool closed() const;
  std::optional<bool> ready() const;
  // Called (from any thread) after each push, the readiness signal and the close.
  void set_waker(std::function<void()> wake);
  // The turn stops listening: the reader ends at its next event or check.
  void drop_receiver();

 private:
  void wake_locked(std::unique_lock<std::mutex>& lk);
  mutable std::mutex mu_;
  std::condition_variable space_;
  std::deque<Json> events_;
  std::optional<bool> ready_;
  bool closed_ = false;
  std::atomic<bool> gone_{false};
  std::function<void()> wake_;
};

// Reads "<base>/event?directory=…" to its end on the calling thread (blocking pool), forwarding
// the events of `session_id`; signals readiness once the status is known, closes the channel when
// it ends.
void pump_events(const std::string& events_url, const std::string& session_id,
                 std::shared_ptr<EventChannel> channel);
// Starts pump_events on the blocking pool for "<base>/event" with the directory.
std::shared_ptr<EventChannel> spawn_event_stream(const std::string& base_url, const std::string& directory,
                                                 const std::string& session_id);

// The whole run: the turn, then settling what is still parked, the terminal event, the registry
// removal under the run's keys, and the sink's flush.
runtime::Task<void> run_task(RunInputs in, DriverOptions options = {});
// The turn itself; its error text becomes the run's error.
runtime::Task<Result<void>> run_opencode_session(const RunInputs& in, reader::StreamState& state,
                                                 OpencodeTurnState& turn, const DriverOptions& options);

// The answer route of a parked OpenCode question: a reject without answers, else the reply with
// the answers built from the parked request. The route's value is the parked {"opencode": …}
// member's object.
runtime::Task<Result<void>> deliver_answer(Json route, std::optional<Json> answers);

}  // namespace quilm::engine::opencode_session

// The DSH session driver: one run of engine "dsh" is one turn against the DSH host. The turn makes
// sure the host runs, creates or resumes the host's workspace and session, optionally selects the
// model, declares image input and enters plan mode, submits the prompt and follows the session on
// the host's websocket ("follow" and "events" streams) until the turn ends.
//
// The stream handlers turn follow items into timeline events and answer the host's interaction
// requests: approvals at once, questions and plan reviews through the engine core's answer and plan
// decision commands, which call the host with the context parked here.
//
// Include only in .cpp files that use Asio.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/adapters/fwd.h"
#include "engine/engine_command.h"
#include "engine/fwd.h"
#include "engine/run_events.h"

namespace quilm::dsh_session {

// What one turn knows, owned by its task (no lock).
struct DshTurnState {
  bool context_window_known = false;
  std::int64_t context_window = 0;
  std::string workspace;
  std::optional<std::string> events_client_id;
  std::optional<Json> last_usage;
  std::map<std::string, std::string> tool_names;  // call id -> tool name
  bool assistant_streamed = false;
  bool turn_ended = false;
};

// Adds the driver of engine "dsh", over the application's host slot.
void add_dsh_session_driver(engine::launch::SessionDrivers& drivers,
                            std::shared_ptr<dsh_host::DshHostState> host);

// The turn; success or the failure text the run ends with.
runtime::Task<Result<void>> run_dsh_turn(const engine::RunContext& ctx, engine::reader::StreamState& state,
                                         DshTurnState& turn, const engine::RunSpec& spec,
                                         std::shared_ptr<std::atomic<bool>> interrupted,
                                         dsh_host::DshHostState& host);

// ---- follow items and interaction requests ----

void map_event(const engine::RunContext& ctx, engine::reader::StreamState& state, DshTurnState& turn,
               const Json& follow);
runtime::Task<void> handle_events_frame(const engine::RunContext& ctx, engine::reader::StreamState& state,
                                        DshTurnState& turn, Json value, std::string origin);

// The outcome for a parked question: the answers (question text -> answer) or none when dismissed.
Json answer_question(const Json& request, const std::optional<Json>& answers);
runtime::Task<void> reject_request(std::string origin, std::string client_id, std::string event_id,
                                   std::string message);
Json result_frame(const std::string& client_id, const std::string& event_id, Json answer);
std::vector<Json> question_list(const Json& request);
Json parse_question(const Json& question);
std::optional<Json> plan_review_intent(const Json& request);
std::optional<std::string> plan_title(std::string_view text);
Json context_window(Json usage, bool known, std::int64_t window);

// ---- small pieces of the turn ----

// TZ without surrounding double quotes, trimmed, when it names a zone with a "/"; else "UTC".
std::string client_time_zone();
bool has_plan_command(const Json& reply);
std::optional<std::string> command_result_text(const Json& reply);
// "ws://{host:port}/api/remote.mux" for the host's origin.
std::string stream_address(std::string_view origin);

}  // namespace quilm::dsh_session

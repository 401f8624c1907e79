// The run-event dispatcher: where a normalised engine item becomes what the rest of the system
// sees and keeps.
//
// Called for every item an adapter's line parser or a session driver produces, one item at a time,
// from the run's reader or driver task only. It updates the run's stream state, the run registry
// (questions, plan reviews, the session-id copy of the run, parked Claude processes), the plan
// review store and the MCP runtime reports, answers the Claude command line's control requests on
// its standard input, and emits the matching run event. It never waits for the agent: standard
// input writes, input closing and interruptions run as tasks of their own.
#pragma once

#include <string>
#include <string_view>

#include "engine/run_events.h"
#include "engine/timeline.h"

namespace quilm::engine {

namespace reader {

// Handles one item (the gate, the resumed-turn rule and the rule of the item's kind). The item's
// contents are taken over where they lie.
void dispatch_run_event(const RunContext& ctx, StreamState& state, TimelineEvent&& event);

// Records a session id: nothing when it is the known one; otherwise the state takes it, the run is
// filed under it too (unless it is the run id or the key is taken), and with `emit` a "session"
// event follows.
void announce_session(const RunContext& ctx, StreamState& state, const std::string& session_id, bool emit);

// The control-response frames of the Claude command line's standard-input protocol, one line each.
std::string permission_refusal_frame(const std::string& request_id, const std::string& tool_name);
std::string elicitation_refusal_frame(const std::string& request_id);
std::string unsupported_control_frame(const std::string& request_id, const std::string& subtype);

}  // namespace reader

// At the end of a run: takes the plan reviews parked on the run filed under `key`, expires them in
// the plan review store and dispatches a "expired" PlanReviewSettled for each one it changed. Only
// with a database in the context.
void expire_run_plan_reviews(const RunContext& ctx, reader::StreamState& state, std::string_view key);

}  // namespace quilm::engine

// How an agent's "session/update" notifications become timeline events: answer chunks become
// streamed text, reasoning chunks thinking, a starting tool call a tool entry with its input and a
// finished one a tool-result entry. The classification is shared by every ACP engine; the
// application exists in a Qoder flavour (which holds back chunks that announce an agent error) and
// the flavour shared by Grok and Kimi.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "engine/run_events.h"

namespace quilm::engine {

namespace acp_update {
struct Text {
  std::string text;
};
struct Thought {
  std::string text;
};
struct ToolStarted {
  std::string id;
  std::string name;  // "tool" when the agent gives none
  std::optional<Json> input;
};
struct ToolFinished {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> error;
  std::optional<Json> output;
};
struct Nothing {};
}  // namespace acp_update

using AcpUpdate = std::variant<acp_update::Text, acp_update::Thought, acp_update::ToolStarted,
                               acp_update::ToolFinished, acp_update::Nothing>;

// What the update mapping keeps for one session.
struct AcpSessionState {
  std::map<std::string, std::string> tool_names;  // tool call id -> name
  std::vector<std::string> agent_errors;          // Qoder: chunks that began with "[Error]"
};

namespace acp {

AcpUpdate map_session_update(const Json& params);
// A string, an object's "text" or "thinking", or an array's texts joined; empty otherwise.
std::string content_text(const Json* value);
std::string content_text(const Json& value);
std::optional<std::string> tool_call_id_of(const Json& update);
std::optional<std::string> tool_name_of(const Json& update);
std::string tool_error_text(const Json& update);

// The result value of a finished tool call: its output, else {text, isError: true} for an error
// text, else null.
Json tool_result_value(const acp_update::ToolFinished& finished);

// Classifies and applies one notification, Qoder flavour.
void map_tool_result(const RunContext& ctx, reader::StreamState& state, AcpSessionState& session,
                     const Json& params);

// Adds "model_context_window" from "context_window" / "contextWindow" when it is missing.
Json fill_model_context_window(Json usage);

}  // namespace acp

namespace grok_acp {
// Classifies and applies one notification, the Grok and Kimi flavour.
void map_tool_result(const RunContext& ctx, reader::StreamState& state, AcpSessionState& session,
                     const Json& params);
}  // namespace grok_acp

}  // namespace quilm::engine

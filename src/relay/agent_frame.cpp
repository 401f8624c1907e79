/*
 * Ties each AgentFrame alternative to the `t` value that selects it and to its JSON keys; reading
 * and writing both go through these tables.
 */
#include "relay/agent_frame.h"

#include "core/record.h"

namespace quilm::relay {

QUILM_JSON_DEFINE_VARIANT(AgentFrame::Open, "t", "open") = {
    {"id", &R::id},
    {"ws", &R::ws, defaulted},
    {"method", &R::method, defaulted},
    {"path", &R::path, defaulted},
    {"headers", &R::headers, defaulted},
};
QUILM_JSON_DEFINE_VARIANT(AgentFrame::Body, "t", "body") = {
    {"id", &R::id},
    {"b64", &R::b64},
};
QUILM_JSON_DEFINE_VARIANT(AgentFrame::End, "t", "end") = {
    {"id", &R::id},
};
QUILM_JSON_DEFINE_VARIANT(AgentFrame::Data, "t", "data") = {
    {"id", &R::id},
    {"b64", &R::b64},
    {"text", &R::text},
};
QUILM_JSON_DEFINE_VARIANT(AgentFrame::Close, "t", "close") = {
    {"id", &R::id},
};

Result<AgentFrame> read_agent_frame(std::string_view text) {
  AgentFrame f;
  // The frame is read straight into the variant, and a reading error returns here before f is
  // handed out.
  f.frame = QTRY(json::read_text<decltype(AgentFrame::frame)>(text));
  return f;
}

std::string write_agent_frame(const AgentFrame& frame) { return json::write_compact(frame.frame); }

}  // namespace quilm::relay

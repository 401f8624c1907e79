// The frames the relay service sends to the desktop over the relay connection.
//
// One JSON text per frame, tagged by `t` ("open", "body", "end", "data", "close"); the tag may stand
// anywhere among the keys, or the frame may be an array whose first element is the tag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace quilm::relay {

// The variants carry no member initialisers: a variant of nested structs that have them cannot be
// default-constructed inside the enclosing struct. Value-initialise them (`AgentFrame::End{}`).
struct AgentFrame {
  // A new request (or a WebSocket when `ws`) towards the local web-access server.
  struct Open {
    std::uint64_t id;
    bool ws;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
  };
  // A chunk of the request body, Base64.
  struct Body {
    std::uint64_t id;
    std::string b64;
  };
  // The request body is complete.
  struct End {
    std::uint64_t id;
  };
  // A WebSocket message; `text` says whether it is a text message.
  struct Data {
    std::uint64_t id;
    std::string b64;
    std::optional<bool> text;
  };
  // The stream `id` is over.
  struct Close {
    std::uint64_t id;
  };

  std::variant<Open, Body, End, Data, Close> frame;
};

QUILM_JSON_RECORD(AgentFrame::Open);
QUILM_JSON_RECORD(AgentFrame::Body);
QUILM_JSON_RECORD(AgentFrame::End);
QUILM_JSON_RECORD(AgentFrame::Data);
QUILM_JSON_RECORD(AgentFrame::Close);

// Reads one frame as received; errors are the reading texts ("missing field `t` at line 1 column 9").
Result<AgentFrame> read_agent_frame(std::string_view text);

// The frame as compact JSON, tag first (used by tests and diagnostics).
std::string write_agent_frame(const AgentFrame& frame);

}  // namespace quilm::relay

// The frames the desktop sends back to the relay service, and how a received message becomes an
// AgentFrame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "relay/agent_frame.h"

namespace quilm::relay {

// As for AgentFrame: the variants carry no member initialisers; value-initialise them.
struct ClientFrame {
  // The local response's status and headers (lower-case names, one value each).
  struct Head {
    std::uint64_t id;
    std::uint16_t status;
    std::map<std::string, std::string> headers;
  };
  // A piece of a response body (`text` null) or one local WebSocket message (true: text); the
  // same record as the service's data frame.
  using Data = AgentFrame::Data;
  // The stream ended normally.
  using Close = AgentFrame::Close;
  // The stream ended with a reason; nothing more follows for the id.
  struct Error {
    std::uint64_t id;
    std::string message;
  };

  std::variant<Head, Data, Close, Error> frame;
};

QUILM_JSON_RECORD(ClientFrame::Head);
QUILM_JSON_RECORD(ClientFrame::Error);

// Compact JSON, "t" first, the fields in declared order, text outside ASCII unescaped.
std::string write_client_frame(const ClientFrame& frame);

// The data frame of `bytes` for stream `id`, the same text write_client_frame gives for it, with the
// Base64 written straight into place: a body piece is the bulk of everything the relay sends.
std::string write_data_frame(std::uint64_t id, std::string_view bytes, std::optional<bool> text);

// The frame a received message carries: a text message, or a binary one of valid UTF-8, read as an
// AgentFrame. None for any other message and for a frame that cannot be read (dropped silently).
std::optional<AgentFrame> intake_message(std::string_view payload, bool binary);

// Canonical padded Base64 (standard alphabet, zero trailing bits) as bytes; anything else is taken
// as zero bytes, and the frame that carried it is still acted on.
std::string decode_b64(std::string_view text);

}  // namespace quilm::relay

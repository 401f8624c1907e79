#include "relay/client_frame.h"

#include "core/ids.h"
#include "core/record.h"
#include "core/text.h"

namespace quilm::relay {

QUILM_JSON_DEFINE_VARIANT(ClientFrame::Head, "t", "head") = {
    {"id", &R::id},
    {"status", &R::status},
    {"headers", &R::headers},
};
QUILM_JSON_DEFINE_VARIANT(ClientFrame::Error, "t", "error") = {
    {"id", &R::id},
    {"message", &R::message},
};

std::string write_client_frame(const ClientFrame& frame) { return json::write_compact(frame.frame); }

std::optional<AgentFrame> intake_message(std::string_view payload, bool binary) {
  if (binary && !text::is_valid_utf8(payload)) return std::nullopt;
  auto f = read_agent_frame(payload);
  if (!f) return std::nullopt;
  return std::move(*f);
}

std::string decode_b64(std::string_view text) {
  // The decoder leaves trailing bits unchecked and may take unpadded text: a decoding that does not
  // encode back to the very same text was not canonical.
  if (text.size() % 4 != 0) return {};
  auto bytes = ids::base64_decode(text);
  if (!bytes || ids::base64_encode(*bytes) != text) return {};
  return std::move(*bytes);
}

}  // namespace quilm::relay

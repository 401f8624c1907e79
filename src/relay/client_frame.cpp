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

std::string write_data_frame(std::uint64_t id, std::string_view bytes, std::optional<bool> text) {
  // Base64 holds nothing JSON escapes, so the frame is its fixed parts around the encoded bytes.
  std::string out = R"({"t":"data","id":)" + std::to_string(id) + R"(,"b64":")";
  const std::string_view tail = !text   ? R"(","text":null})"
                                : *text ? R"(","text":true})"
                                        : R"(","text":false})";
  out.reserve(out.size() + 4 * ((bytes.size() + 2) / 3) + tail.size());
  ids::base64_append(out, bytes);
  out += tail;
  return out;
}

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

#include "relay/client_frame.h"

#include <openssl/evp.h>

#include <cstring>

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
  const std::string head = R"({"t":"data","id":)" + std::to_string(id) + R"(,"b64":")";
  const std::string_view tail = !text   ? R"(","text":null})"
                                : *text ? R"(","text":true})"
                                        : R"(","text":false})";
  const std::size_t encoded = 4 * ((bytes.size() + 2) / 3);
  std::string out;
  out.resize_and_overwrite(head.size() + encoded + tail.size(), [&](char* to, std::size_t) {
    std::memcpy(to, head.data(), head.size());
    // EVP_EncodeBlock ends the text with a NUL, which the tail then covers.
    const auto n = static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(to + head.size()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
    std::memcpy(to + head.size() + n, tail.data(), tail.size());
    return head.size() + n + tail.size();
  });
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

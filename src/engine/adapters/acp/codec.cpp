/*
 * Turns a message into one line to send, and sorts a received message by whether it has a method
 * and an id. The error member of a response passes through rpc_error_of, which settles the code,
 * adds a short detail to the message and masks the text before the caller sees it.
 */
#include "engine/adapters/acp/codec.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "engine/json_util.h"
#include "engine/stream/tail.h"

namespace quilm::engine::acp {

Result<std::string> encode_line(const Json& message) {
  std::string out;
  try {
    json::dump_to(out, message);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  out.push_back('\n');
  return out;
}

namespace {

// The first line of the error's data detail, trimmed; empty when there is none.
std::string error_detail(const Json& error) {
  const Json* data = json_util::member(error, "data");
  if (!data || !data->is_object()) return {};
  const Json* d = json_util::member(*data, "details");
  if (!d) d = json_util::member(*data, "message");
  if (!d || !d->is_string()) return {};
  std::string_view text = d->get_ref<const std::string&>();
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  // Drops the carriage return of a CRLF ending, so "a\r\nb" gives "a".
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return std::string(text::trim(text));
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC3 shifted right by 5 is 6, so two bytes. A byte that fits
    // no pattern counts as one, so the loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

AcpRpcError rpc_error_of(const Json& error) {
  AcpRpcError e;
  e.code = -32603;
  if (const Json* c = json_util::member(error, "code"); c && c->is_number_integer()) {
    if (c->is_number_unsigned()) {
      auto u = c->get<std::uint64_t>();
      // A code too large for a signed 64-bit integer keeps the default -32603 instead of wrapping
      // to a negative number.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) e.code = static_cast<std::int64_t>(u);
    } else {
      e.code = c->get<std::int64_t>();
    }
  }
  const std::string* m = json_util::text_at(error, "message");
  std::string message = m ? *m : "JSON-RPC error";
  std::string detail = error_detail(error);
  // A detail the message already contains is not repeated; otherwise "Failed" with the detail "no
  // quota" becomes "Failed: no quota".
  if (!detail.empty() && message.find(detail) == std::string::npos)
    message += ": " + first_chars(detail, 512);
  e.message = reader::mask_secrets(message);
  return e;
}

}  // namespace

AcpIncoming parse_incoming(const Json& message) {
  const std::string* method = json_util::text_at(message, "method");
  const Json* id = json_util::member(message, "id");
  // A null id counts as absent: with a method the message is a notification, without one it is
  // ignored, even if it carries an error.
  if (id && id->is_null()) id = nullptr;
  const Json* params = json_util::member(message, "params");
  Json p = params ? *params : Json(nullptr);
  if (method && !id) return incoming::Notification{*method, std::move(p)};
  if (method && id) return incoming::Request{*id, *method, std::move(p)};
  if (!id) return incoming::Ignored{};
  incoming::Response r;
  r.id = *id;
  if (const Json* error = json_util::member(message, "error"); error && !error->is_null())
    r.error = rpc_error_of(*error);
  if (const Json* result = json_util::member(message, "result")) r.result = *result;
  return r;
}

}  // namespace quilm::engine::acp

// What one call from a web view carries into the back end, and how it is answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quilm::host {

// One IPC call: the command name, its arguments (as a rule an object keyed by camelCase names) and
// the label of the window whose web view made the call ("main" for a socket client that names none).
struct Invocation {
  std::string cmd;
  nlohmann::ordered_json args;
  std::string window_label;
  // Set once the connection that made the call has closed: a call still queued then is dropped
  // instead of run for nobody (a client that wrote many requests and left must not keep the main
  // thread busy). Null for callers that cannot go away.
  std::shared_ptr<const std::atomic<bool>> caller_gone;
  // Calls of the same connection that were handed to the main thread and have not run yet. A call
  // that could run on the thread that read it still goes to the main thread behind them while this
  // is not zero, so that one connection's answers keep the order of its requests. Null for callers
  // that keep no such count: their calls always take the main thread's turn.
  std::shared_ptr<std::atomic<size_t>> queued_on_main;

  bool abandoned() const { return caller_gone && caller_gone->load(); }
};

// Why a call failed, as its caller receives it. As a rule a text; a command whose failures are
// records (an error object such as {"code","message"}) answers that JSON value instead, and the
// caller receives the value as it stands. Where a text is needed (a log line, a caller that reads
// texts only) the record stands as its compact JSON text.
class CallError {
 public:
  CallError(std::string text) : value_(std::move(text)) {}
  CallError(const char* text) : value_(text) {}
  static CallError of_value(nlohmann::ordered_json value) {
    CallError e;
    e.value_ = std::move(value);
    return e;
  }

  const nlohmann::ordered_json& value() const { return value_; }
  std::string text() const { return value_.is_string() ? value_.get<std::string>() : json::dump(value_); }
  operator std::string() const { return text(); }

 private:
  CallError() = default;
  nlohmann::ordered_json value_;
};

// A payload that its command wrote as compact JSON text itself travels as a binary value of this
// subtype holding the text: the socket writes those bytes as they stand, and a caller in the process
// that reads the payload as a value takes `payload_value` of it.
inline constexpr std::uint64_t kJsonTextSubtype = 0x4a534f4e;
inline nlohmann::ordered_json json_text_payload(std::vector<std::uint8_t>&& text) {
  return nlohmann::ordered_json::binary(std::move(text), kJsonTextSubtype);
}
inline nlohmann::ordered_json json_text_payload(std::string_view text) {
  return json_text_payload(std::vector<std::uint8_t>(text.begin(), text.end()));
}
// The text of a payload given as JSON text, or null for any other value.
inline const std::vector<std::uint8_t>* json_text_of(const nlohmann::ordered_json& payload) {
  if (!payload.is_binary()) return nullptr;
  const auto& b = payload.get_binary();
  return b.has_subtype() && b.subtype() == kJsonTextSubtype ? &b : nullptr;
}
// Buffers for JSON text payloads, used again: once the socket has written such a payload its
// buffer comes back here (the largest one is kept), and the next long answer is written into it.
// Megabytes written into fresh memory fault in every page, which costs more than writing the
// text, and each thread that writes answers would fault in a copy of its own. A taken buffer is
// empty; its capacity is whatever it had.
std::vector<std::uint8_t> take_text_buffer();
void give_back_text_buffer(std::vector<std::uint8_t>&& bytes);
// The value a payload stands for: the one a JSON text payload reads as, any other as it is. A
// payload text is written by our own writers, so it reads; one that did not would stand as null.
inline nlohmann::ordered_json payload_value(const nlohmann::ordered_json& payload) {
  const auto* t = json_text_of(payload);
  if (!t) return payload;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(t->data()), t->size()));
  return value ? std::move(*value) : nlohmann::ordered_json();
}

// A call's answer: its payload, or why it failed. A Result<Json> converts to it (its text is the
// error) and back (a record becomes its JSON text).
using Answer = std::expected<nlohmann::ordered_json, CallError>;

// Answers the call once: a payload, or an error that the caller receives unchanged. May be
// called from any thread; later calls after the first are ignored. A call whose body ends the
// process simply never calls it.
using Reply = std::function<void(Answer)>;

// The application's invoke handler: receives every call that is not addressed to the host itself.
using InvokeHandler = std::function<void(Invocation, Reply)>;

}  // namespace quilm::host

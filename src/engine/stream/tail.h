// Bounded captures of what an agent prints outside its protocol, and secret masking.
//
// An agent's standard error and the non-JSON lines of its standard output are shown to the user
// only as a short tail: a chatty agent must not grow our memory, and a tail is what explains a
// failure. Whatever is shown or logged from them goes through mask_secrets first.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quilm::engine {

// At most this many bytes are kept of a captured stream.
inline constexpr std::size_t kTailBytes = 4096;

// A shared, mutex-guarded text of at most kTailBytes bytes that never starts inside a UTF-8
// sequence.
class TailBuffer {
 public:
  void append(std::string_view text);
  std::string text() const;
  // The stream feeding the buffer has ended (set by the stderr pump).
  void set_finished();
  bool finished() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  bool finished_ = false;
};
using SharedTail = std::shared_ptr<TailBuffer>;

namespace reader {

// Appends `text`; when the result is longer than kTailBytes the front is dropped so that the last
// kTailBytes remain, moving the cut forward to the next character boundary.
void append_tail(TailBuffer& tail, std::string_view text);

// Replaces every match of the secret patterns with "***", in order: secret API keys ("sk-..."),
// bearer tokens, "api_key=..." / "apikey: ..." and "token=..." assignments (case-insensitive).
std::string mask_secrets(std::string_view text);

}  // namespace reader
}  // namespace quilm::engine

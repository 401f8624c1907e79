// The event broadcast channel of one running server: 512 slots of shared frame texts. A send never
// waits: a short lock, a push, then each receiver's wake-up. A receiver that falls more than 512
// frames behind resumes at the oldest frame still held; the ones in between are lost to it alone.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::web {

using Frame = std::shared_ptr<const std::string>;

class BroadcastChannel {
 public:
  static constexpr size_t kSlots = 512;

  // A receiver's place in the channel: the sequence number of the next frame it wants.
  struct Receiver {
    uint64_t next = 0;
  };

  // A receiver that sees only frames sent from now on; `wake` is called (without the channel's lock,
  // from the sending thread) after each send, and must not block.
  Receiver subscribe(uint64_t id, std::function<void()> wake);
  void unsubscribe(uint64_t id);

  void send(std::string frame);
  // `send` in two steps, for a sender that wakes the receivers later (once for many frames): holds
  // the frame (false once closed), then calls every receiver's wake-up.
  bool push(std::string frame);
  void wake_all();
  // Whether `r` has a frame to take.
  bool has_next(const Receiver& r) const;
  // The next frame for `r`, moving it on; none when it has seen every frame sent.
  std::optional<Frame> next(Receiver& r);
  // After `close` no more frames are sent; receivers learn it from `closed`.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<Frame> frames_;
  uint64_t first_ = 0;  // sequence number of frames_.front()
  bool closed_ = false;
  std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> wakers_;
};

// An event as the frame every web client receives: {"type":"event","name":…,"payload":…}, the
// payload text inserted as it is.
std::string event_frame(std::string_view event, std::string_view payload_json);

}  // namespace quilm::web

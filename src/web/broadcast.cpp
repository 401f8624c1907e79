/*
 * Hands one stored text to many receivers that take frames at their own pace. A send stores the
 * frame under the lock, then the wakers run, and a receiver pulls with its own sequence number
 * until next returns none. The sum first_ + frames_.size() is the number the next frame will get.
 */
#include "web/broadcast.h"

#include "core/json.h"

namespace quilm::web {

BroadcastChannel::Receiver BroadcastChannel::subscribe(uint64_t id, std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wakers_.emplace_back(id, std::make_shared<std::function<void()>>(std::move(wake)));
  return Receiver{first_ + frames_.size()};
}

void BroadcastChannel::unsubscribe(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
}

void BroadcastChannel::send(std::string frame) {
  if (push(std::move(frame))) wake_all();
}

bool BroadcastChannel::push(std::string frame) {
  auto f = std::make_shared<const std::string>(std::move(frame));
  std::lock_guard lk(mu_);
  if (closed_) return false;
  frames_.push_back(std::move(f));
  if (frames_.size() > kSlots) {
    // On the 513th push frame 0 goes and first_ becomes 1, so frames_[n - first_] still finds
    // frame n.
    frames_.pop_front();
    ++first_;
  }
  return true;
}

void BroadcastChannel::wake_all() {
  // The shared pointers keep a waker alive through its call even if it is unsubscribed meanwhile,
  // so a wake-up can still run after unsubscribe has returned.
  std::vector<std::shared_ptr<std::function<void()>>> wake;
  {
    std::lock_guard lk(mu_);
    wake.reserve(wakers_.size());
    for (const auto& w : wakers_) wake.push_back(w.second);
  }
  for (const auto& w : wake) (*w)();
}

bool BroadcastChannel::has_next(const Receiver& r) const {
  std::lock_guard lk(mu_);
  return r.next < first_ + frames_.size();
}

std::optional<Frame> BroadcastChannel::next(Receiver& r) {
  std::lock_guard lk(mu_);
  if (r.next < first_) r.next = first_;  // fell behind: the frames in between are gone
  if (r.next >= first_ + frames_.size()) return std::nullopt;
  return frames_[r.next++ - first_];
}

void BroadcastChannel::close() {
  std::vector<std::shared_ptr<std::function<void()>>> wake;
  {
    std::lock_guard lk(mu_);
    // Frames already held stay, and next still hands them out after the close.
    closed_ = true;
    for (const auto& w : wakers_) wake.push_back(w.second);
  }
  for (const auto& w : wake) (*w)();
}

bool BroadcastChannel::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::string event_frame(std::string_view event, std::string_view payload_json) {
  std::string out;
  out.reserve(payload_json.size() + event.size() + 40);
  out += R"({"type":"event","name":)";
  out += json::dump(Json(std::string(event)));
  out += R"(,"payload":)";
  out += payload_json;
  out += '}';
  return out;
}

}  // namespace quilm::web

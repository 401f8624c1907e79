// What one running server shares with its route handlers and sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "web/broadcast.h"
#include "web/web_access.h"

namespace quilm::web {

// The stopping flag of one server: set once; whoever watches it is called then.
class StopFlag {
 public:
  bool stopped() const { return stopped_.load(); }
  // Calls `on_stop` when the flag is set (at once when it already is); `unwatch` forgets it.
  uint64_t watch(std::function<void()> on_stop);
  void unwatch(uint64_t id);
  void set();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> watchers_;
};

// The sessions whose readers still run. A stop waits for them: a session's end is announced
// ("web://remote" when the last relayed one goes), and after the stop nothing of it is left to say.
class LiveReaders {
 public:
  void enter();
  void leave();
  // Whether none is left within `limit`.
  bool wait_none(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
};

// Bounds of one server, so that no client can take it over.
struct ServerCounters {
  std::atomic<int> connections{0};
  std::atomic<int> sessions{0};
  LiveReaders readers;
};
inline constexpr int kMaxConnections = 256;
inline constexpr int kMaxSessions = 64;

// Gives back, when it goes, a place its holder took in one of the server's counts: a connection's
// from the accept on, a session reader's from the upgrade on.
class CountedPlace {
 public:
  using GiveBack = void (*)(ServerCounters&);
  CountedPlace(std::shared_ptr<ServerCounters> counters, GiveBack give_back)
      : counters_(std::move(counters)), give_back_(give_back) {}
  ~CountedPlace() { give_back_(*counters_); }
  CountedPlace(const CountedPlace&) = delete;
  CountedPlace& operator=(const CountedPlace&) = delete;

 private:
  std::shared_ptr<ServerCounters> counters_;
  GiveBack give_back_;
};

struct WebRouterState {
  std::shared_ptr<WebAccessSlots> app;
  std::shared_ptr<const std::string> token;
  std::shared_ptr<BroadcastChannel> events;
  std::shared_ptr<StopFlag> stopping;
  std::shared_ptr<ServerCounters> counters;
};

struct WebServerHandle {
  std::function<void()> shutdown;  // stops accepting; empty once used
  // Ready once the listening socket is closed (the close runs on the listener's own strand, after
  // `shutdown`): a stop that waits for it leaves the port free for the next start.
  std::shared_future<void> listener_closed;
  WebAccessInfo info;
  std::shared_ptr<StopFlag> stopping;
  uint64_t emitter_id = 0;
  std::shared_ptr<BroadcastChannel> events;
  std::shared_ptr<ServerCounters> counters;
};

}  // namespace quilm::web

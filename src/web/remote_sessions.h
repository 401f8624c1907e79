// How many web-access socket sessions that came through the relay are open right now.
//
// The web access server raises it when such a session opens and lowers it when it closes; the
// desktop reads it to tell whether a phone is connected through the relay. One plain atomic, read
// without any lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace quilm::web {

inline std::atomic<int64_t> REMOTE_SESSIONS{0};

}  // namespace quilm::web

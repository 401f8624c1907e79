// The client side of the desktop application's cursor overlay: where the agent is about to act,
// and whether a computer-use session is live. Both requests are fire-and-forget with a 250 ms
// limit; nothing the overlay answers, or fails to answer, changes what the tools do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::computer_use {

struct OverlayTarget {
  std::string control;  // QUILM_CU_CONTROL: the overlay server's base URL, used as given
  std::string token;    // QUILM_CU_TOKEN: the per-run bearer token (never logged)
};

// Both variables, read on every call; nothing when either is missing or not valid UTF-8.
std::optional<OverlayTarget> overlay_target();

// POSTs `body` (compact JSON) to target.control + path with the bearer token and waits at most
// 250 ms for the answer, which is discarded.
void post_overlay(const OverlayTarget& target, std::string_view path, const std::string& body);

// {"x":…,"y":…} to /cursor, when the variables are set.
void post_cursor(int32_t x, int32_t y);
// {"active":true|false} to /session, when the variables are set.
void post_session(bool active);

}  // namespace quilm::computer_use

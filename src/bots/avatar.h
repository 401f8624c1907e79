// Avatars: the repair of every avatar a bot receives, and the look given to an agent taken over
// from an earlier version.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "bots/records.h"
#include "core/result.h"

namespace quilm::bots {

inline constexpr std::array<std::string_view, 9> kAvatarShapes = {
    "slender", "pocket", "petal", "flower", "star", "heart", "cloud", "diamond", "shield"};
inline constexpr std::array<std::string_view, 16> kAvatarFaces = {
    "neutral", "happy",   "angry",     "thinking", "shook",   "curious", "wink", "sleepy",
    "sad",     "worried", "skeptical", "focused",  "excited", "calm",    "shy",  "confused"};

// An empty kind becomes "generated"; any kind but "generated", "emoji" and "image" fails with
// "Unknown avatar type: {}". Unknown shapes and faces are dropped, colours clamped (non-finite
// ones dropped), the older keys removed, and an emoji or image without a value becomes generated.
Result<BotAvatar> normalize_avatar(BotAvatar avatar);

// An icon with a non-ASCII character (an emoji) is kept as an emoji avatar; otherwise the look is
// picked from a hash of `seed`, so equal seeds give equal looks.
BotAvatar legacy_avatar(std::optional<std::string_view> icon, std::string_view seed);

}  // namespace quilm::bots

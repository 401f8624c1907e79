// What the fork's line copy and its reading of a Claude source share.
#pragma once

#include <cstdint>

namespace quilm::history::fork {

inline constexpr std::uint64_t kForkSourceLimit = std::uint64_t{64} << 20;

}  // namespace quilm::history::fork

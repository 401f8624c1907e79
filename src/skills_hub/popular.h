// Searching the popular-list service, the most-installed skills, and which installed repository
// skills changed at their source.
#pragma once

#include <optional>

#include "skills_hub/client.h"
#include "skills_hub/hub.h"

namespace quilm::skills_hub::updates_popular {

inline constexpr int64_t kPopularLifetimeMs = 21'600'000;
inline constexpr int64_t kUpdatesLifetimeMs = 3'600'000;
inline constexpr size_t kPopularKept = 200;

std::optional<Json> popular_item(const Json& item);
HubTry<Json> search(const http::Client& c, std::string_view query, double limit, double offset);
HubTry<Json> popular(double limit, bool force, const Clock& clock = Clock::system());
HubTry<Json> check_updates(bool force, const Clock& clock = Clock::system());

}  // namespace quilm::skills_hub::updates_popular

// The one-time take-over of agents kept by earlier versions: the legacy application's agent.json
// and this application's former agent store agents.json become bots. Each step marks its end in
// the `meta` table and is not run again; a failed step is tried again at the next start.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"
#include "settings/db.h"

namespace quilm::bots {

inline constexpr std::string_view kLegacyAgentsMarker = "legacy_agents_import_v1";
inline constexpr std::string_view kAgentsToBotsMarker = "agents_to_bots_migration_v1";

// The legacy application's agents (read only; the file is never changed).
Result<void> import_legacy_agents(db::Db& db);

// agents.json: backed up once as agents.json.migrated.bak, its agents written as bots, then
// retired as agents.json.v1. Answers the number of bots written.
Result<std::size_t> migrate_agents_json(db::Db& db);

}  // namespace quilm::bots

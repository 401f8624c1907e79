// Full-text search over indexed session messages.
#pragma once

namespace quilm::db {
class Db;
}

namespace quilm::history::search {

// Brings the message-search rows up to date after a scan. The message index is not part of this
// build yet, so there is nothing to refresh.
void refresh_index(db::Db& db);

}  // namespace quilm::history::search

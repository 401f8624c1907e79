/*
 * Defines a `refresh_index` overload taking the database by reference, which returns at once and
 * leaves the index untouched.
 */
#include "history/search.h"

namespace quilm::history::search {

void refresh_index(db::Db&) {}

}  // namespace quilm::history::search

#include "history/extract/line_json.h"

#include "core/json_fast.h"

namespace quilm::history::extract {

std::optional<Json> parse_line(std::string_view text) { return json::parse_fast(text); }

}  // namespace quilm::history::extract

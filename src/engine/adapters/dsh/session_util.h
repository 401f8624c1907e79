// Small lookups and the event hand-off that the DSH turn and its event mapping share.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"

namespace quilm::dsh_session {

inline constexpr auto& at = engine::json_util::member_or_null;
inline constexpr auto& ptr = engine::json_util::pointer_or_null;

inline bool is_text(const Json& v, std::string_view want) {
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

inline void emit(const engine::RunContext& ctx, engine::reader::StreamState& st, engine::TimelineEvent e) {
  engine::reader::dispatch_run_event(ctx, st, std::move(e));
}

}  // namespace quilm::dsh_session

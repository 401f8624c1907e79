#include "skills_hub/commands.h"

#include <cmath>
#include <limits>

#include "skills_hub/sync.h"
#include "skills_hub/targets.h"

namespace quilm::skills_hub {

namespace {

const Json kNoParams = Json::object();

// Members are looked up only in an object; anything else reads as an object without members.
const Json& as_params(const Json& v) { return v.is_object() ? v : kNoParams; }

int64_t saturating_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(std::trunc(d));
}

HubError not_in_this_build(std::string_view what) {
  return HubError::internal(std::string(what) + " is not available in this build");
}

// The work of a blocking mode; an exception escaping it is the task failing.
template <class F>
HubResult<Json> blocking_task(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(HubError::internal(std::string("skills task failed: ") + e.what()));
  }
}

}  // namespace

bool force_param(const Json& params) {
  const Json* f = member(params, "force");
  return f && f->is_string() && f->get_ref<const std::string&>() == "1";
}

HubResult<Json> query(std::string_view mode_in, const Json& raw_params, const Clock& clock) {
  const Json& params = as_params(raw_params);
  const std::string_view mode = mode_in.empty() ? std::string_view("installed") : mode_in;
  if (mode == "installed")
    return blocking_task([&]() -> HubResult<Json> {
      Json out = Json::object();
      out["targets"] = core::target_views();
      out["skills"] = target_sync::list_skills(clock);
      out["generatedAt"] = clock.wall_ms();
      return out;
    });
  if (mode == "repos" || mode == "discover" || mode == "search" || mode == "popular" || mode == "updates")
    return std::unexpected(not_in_this_build("the skills mode \"" + std::string(mode) + "\""));
  if (mode == "activity") {
    const int64_t limit = saturating_i64(json_number_or(member(params, "limit"), 50));
    return blocking_task([&]() -> HubResult<Json> {
      Json list = Json::array();
      for (auto& r : registry::read_activity(limit)) list.push_back(std::move(r));
      return Json{{"activity", std::move(list)}};
    });
  }
  if (mode == "skill_content") {
    const std::string directory = json_text(member(params, "directory"));
    return blocking_task([&]() { return target_sync::skill_content(directory); });
  }
  if (mode == "remote_skill_content" || mode == "skill_usage")
    return std::unexpected(not_in_this_build("the skills mode \"" + std::string(mode) + "\""));
  return std::unexpected(HubError::invalid_input("Unknown skills mode"));
}

HubResult<Json> mutate(std::string_view action, const Json& raw_payload, const lifecycle::Env& env) {
  const Json& payload = as_params(raw_payload);
  auto text = [&](std::string_view key) { return json_text(member(payload, key)); };
  auto targets = [&] { return string_list(payload, "targets").value_or(std::vector<std::string>{}); };
  if (action == "install") return std::unexpected(not_in_this_build("installing skills from a repository"));
  if (action == "uninstall") return lifecycle::uninstall(text("id"), env);
  if (action == "restore") return lifecycle::restore(text("id"), env);
  if (action == "set_targets") {
    auto t = targets();
    return lifecycle::set_targets(text("id"), t, env);
  }
  if (action == "import_local") {
    auto t = targets();
    return lifecycle::import_local(text("directory"), t, env);
  }
  if (action == "delete_local") {
    auto t = targets();
    return lifecycle::delete_local(text("directory"), t, env);
  }
  if (action == "add_repo" || action == "remove_repo")
    return std::unexpected(not_in_this_build("changing the repository list"));
  return std::unexpected(HubError::invalid_input("Unknown skills action"));
}

Result<Json> query_command(std::string mode, Json params) {
  auto r = query(mode, params);
  if (!r) return fail(error_text(r.error()));
  return std::move(*r);
}

Result<Json> mutate_command(std::string action, Json payload) {
  auto r = mutate(action, payload);
  if (!r) return fail(error_text(r.error()));
  return std::move(*r);
}

}  // namespace quilm::skills_hub

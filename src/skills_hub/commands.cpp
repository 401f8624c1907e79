/*
 * Turns the hub's textual commands into calls on the modules that do the work. query picks a read
 * by its mode and mutate a change by its action; both first swap parameters that are not an object
 * for an empty one, so a malformed request behaves like one with no fields. Network-backed modes
 * report a HubFailure, converted to HubError on the way out, while the installed, activity,
 * skill_content and skill_usage modes run inside blocking_task, which turns exceptions into an
 * internal error. Nothing is remembered between calls: the clock and the lifecycle environment are
 * passed in.
 */
#include "skills_hub/commands.h"

#include <cmath>
#include <limits>

#include "core/text.h"
#include "platform/host/host.h"
#include "skills_hub/client.h"
#include "skills_hub/creator.h"
#include "skills_hub/discover.h"
#include "skills_hub/folders.h"
#include "skills_hub/install.h"
#include "skills_hub/popular.h"
#include "skills_hub/sync.h"
#include "skills_hub/targets.h"
#include "skills_hub/usage.h"

namespace quilm::skills_hub {

namespace {

// as_params hands out a reference to this object, so it needs static lifetime; a temporary there
// would dangle.
const Json kNoParams = Json::object();

// Members are looked up only in an object; anything else reads as an object without members.
const Json& as_params(const Json& v) { return v.is_object() ? v : kNoParams; }

// Converting a double outside the int64 range is undefined behaviour, so NaN becomes 0 and larger
// magnitudes stick to the nearest limit before the cast.
int64_t saturating_i64(double d) {
  if (std::isnan(d)) return 0;
  // The literal is 2^63 as a double. The int64 maximum, 2^63 - 1, has no exact double, so the test
  // has to be >= here: 2^63 itself would already overflow the cast.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  // Rounds toward zero: 50.9 gives 50 and -0.5 gives 0.
  return int64_t(std::trunc(d));
}

// The work of a blocking mode; an exception escaping it is the task failing.
template <class F>
HubResult<Json> blocking_task(F&& f) {
  // An error that f returns passes through untouched; only a thrown std::exception is rewritten,
  // and any other thrown type keeps propagating.
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(HubError::internal(std::string("skills task failed: ") + e.what()));
  }
}

}  // namespace

namespace query_detail {

// Works in three steps: read the repository's file tree, settle on one SKILL.md path in it, then
// fetch that file's beginning. A failure at any step returns at once, so no partial answer is
// built.
HubTry<Json> remote_skill_content(std::string_view owner_in, std::string_view name_in, std::string branch,
                                  std::string_view directory) {
  // 512 KiB. A longer file is cut there and the answer says so in "truncated".
  constexpr size_t kCap = 524'288;
  const std::string owner(text::trim(owner_in)), name(text::trim(name_in));
  // Trimmed, lowercased and with colons turned into dashes, as best_skill_dir does with folder
  // names: "PDF:Tools" becomes "pdf-tools".
  const std::string target = discover::normalize_skill_name(directory);
  if (branch.empty()) branch = "main";
  if (owner.empty() || name.empty() || target.empty())
    return std::unexpected(
        HubFailure::of(HubError::invalid_input("Missing skill or repository information")));
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  auto tree = http::repo_tree(*client, owner, name, branch);
  if (!tree) return std::unexpected(tree.error());
  std::optional<std::string> path;
  // best_skill_dir yields only a folder, so the tree is walked again for the file itself. Its
  // exact spelling is needed for the URL, because the match ignores letter case and the file may
  // be called "skill.md".
  if (auto folder = discover::best_skill_dir(tree->tree, target)) {
    for (const auto& e : tree->tree) {
      const std::string p = json_text(member(e, "path"));
      if (json_text(member(e, "type")) == "blob" && discover::is_skill_file_path(p) &&
          discover::skill_dir_of(p) == *folder) {
        path = p;
        break;
      }
    }
  }
  // A SKILL.md at the repository root has no folder name to match. It is accepted only when it is
  // the sole skill file: with a second one at tools/pdf/SKILL.md the request stays ambiguous and
  // ends in not_found.
  if (!path) {
    std::vector<std::string> all;
    for (const auto& e : tree->tree) {
      const std::string p = json_text(member(e, "path"));
      if (json_text(member(e, "type")) == "blob" && discover::is_skill_file_path(p)) all.push_back(p);
    }
    if (all.size() == 1 && discover::skill_dir_of(all[0]).empty()) path = all[0];
  }
  if (!path)
    return std::unexpected(
        HubFailure::of(HubError::not_found("No SKILL.md for \"" + target + "\" in " + owner + "/" + name)));
  auto head = http::get_text_prefix(*client, http::raw_url(owner, name, tree->branch, *path), kCap);
  if (!head) return std::unexpected(head.error());
  const bool truncated = head->second;
  const std::string& body = head->first;
  // The cut at kCap can fall inside a multi-byte character, so the bytes are decoded leniently
  // before they go into JSON.
  const std::string markdown = text::from_utf8_lossy(body);
  auto [meta_name, description] = scan::read_skill_meta(markdown, target);
  std::string dir = discover::skill_dir_of(*path);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return Json{{"name", meta_name},
              {"description", description},
              {"directory", dir},
              {"path", *path},
              {"url", http::blob_url(owner, name, tree->branch, *path)},
              {"repoUrl", endpoints().web_base + "/" + owner + "/" + name},
              {"markdown", markdown},
              {"truncated", truncated},
              {"branch", tree->branch}};
}

}  // namespace query_detail

// A JSON true or the number 1 does not count here, whereas the install action in mutate accepts
// only a boolean.
bool force_param(const Json& params) {
  const Json* f = member(params, "force");
  return f && f->is_string() && f->get_ref<const std::string&>() == "1";
}

// Modes are compared exactly, letter case included; an empty mode means "installed" and an unknown
// one is invalid_input.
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
  if (mode == "repos") return Json{{"repos", repos::list_repos()}};
  if (mode == "discover") {
    auto r = discover::discover(force_param(params), clock);
    if (!r) return std::unexpected(r.error().into_hub_error());
    return std::move(*r);
  }
  // The modules below answer with HubFailure, but callers of query see only HubError, so their
  // results go through this conversion.
  auto lift = [](HubTry<Json> r) -> HubResult<Json> {
    if (!r) return std::unexpected(r.error().into_hub_error());
    return std::move(*r);
  };
  if (mode == "search") {
    auto client = http::client();
    if (!client) return std::unexpected(client.error().into_hub_error());
    return lift(updates_popular::search(*client, json_text(member(params, "q")),
                                        json_number_or(member(params, "limit"), 20),
                                        json_number_or(member(params, "offset"), 0)));
  }
  if (mode == "popular")
    return lift(
        updates_popular::popular(json_number_or(member(params, "limit"), 60), force_param(params), clock));
  if (mode == "updates") return lift(updates_popular::check_updates(force_param(params), clock));
  if (mode == "activity") {
    // The limit arrives as a double; one such as 1e300 becomes the int64 maximum instead of an
    // undefined cast.
    const int64_t limit = saturating_i64(json_number_or(member(params, "limit"), 50));
    return blocking_task([&]() -> HubResult<Json> {
      Json list = Json::array();
      for (auto& r : registry::read_activity(limit)) list.push_back(std::move(r));
      return Json{{"activity", std::move(list)}};
    });
  }
  if (mode == "skill_content") {
    const std::string directory = json_text(member(params, "directory"));
    // Capturing by reference is fine because blocking_task runs the lambda before it returns.
    return blocking_task([&]() { return target_sync::skill_content(directory); });
  }
  if (mode == "remote_skill_content") {
    auto r = query_detail::remote_skill_content(
        json_text(member(params, "owner")), json_text(member(params, "name")),
        json_text(member(params, "branch")), json_text(member(params, "directory")));
    if (!r) return std::unexpected(r.error().into_hub_error());
    return std::move(*r);
  }
  if (mode == "skill_usage") {
    const bool refresh = force_param(params);
    return blocking_task([&]() -> HubResult<Json> { return usage::scan_usage(refresh, clock); });
  }
  return std::unexpected(HubError::invalid_input("Unknown skills mode"));
}

// Unlike query, there is no blocking_task here, so an exception thrown by an action leaves mutate
// as an exception.
HubResult<Json> mutate(std::string_view action, const Json& raw_payload, const lifecycle::Env& env) {
  const Json& payload = as_params(raw_payload);
  auto text = [&](std::string_view key) { return json_text(member(payload, key)); };
  // When string_list finds no list, these actions get an empty one; install has its own default of
  // claude and codex.
  auto targets = [&] { return string_list(payload, "targets").value_or(std::vector<std::string>{}); };
  if (action == "install") {
    const Json* skill = member(payload, "skill");
    const auto chosen = string_list(payload, "targets").value_or(std::vector<std::string>{"claude", "codex"});
    const Json* force = member(payload, "force");
    // An absent skill is passed on as JSON null, and force needs a real JSON true: the string "1"
    // that query understands is ignored here.
    return lifecycle::install(skill ? *skill : Json(nullptr), chosen,
                              force && force->is_boolean() && force->get<bool>(), env);
  }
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
  auto lift = [](HubTry<Json> r) -> HubResult<Json> {
    if (!r) return std::unexpected(r.error().into_hub_error());
    return std::move(*r);
  };
  if (action == "add_repo") {
    const Json* repo = member(payload, "repo");
    return lift(repos::add_repo(repo ? *repo : Json(nullptr)));
  }
  if (action == "remove_repo") return lift(repos::remove_repo(text("owner"), text("name")));
  return std::unexpected(HubError::invalid_input("Unknown skills action"));
}

// Failures appear per target inside the returned report, so there is no error channel.
Json creator_skill_install(host::Host& app) {
  return to_json(creator_skill::install_creator_skill(app.resource_dir()));
}

// Runs with the system clock, the default argument of query.
HubResult<Json> query_command(std::string mode, Json params) { return query(mode, params); }

HubResult<Json> mutate_command(std::string action, Json payload) { return mutate(action, payload); }

}  // namespace quilm::skills_hub

/*
 * Turns structs of callables and pointers into flat rows of a dotted name and a filled flag. A
 * small helper per struct unpacks its members and tests each one without calling it. The engine's
 * struct is flattened by one function, which also unpacks the nested hooks and adapters and pulls
 * in the memory rows. The host-wide function looks up each registered value, passes it to the
 * matching helper and prefixes the resulting names. Nothing here changes the values it inspects,
 * but the result is a snapshot, so a slot filled later shows only in a new call.
 */
#include "app/service_slots.h"

#include <memory>
#include <optional>
#include <string_view>

#include "app/app_state.h"
#include "engine/adapters/drivers.h"
#include "engine/memory_services.h"
#include "engine/run_start.h"
#include "git/worktree.h"
#include "history/history.h"
#include "platform/host/host.h"
#include "settings/settings.h"
#include "usage/schedule.h"

namespace quilm::app {
namespace {

// Each list below binds its struct's members by position: a member added to the struct breaks the
// binding until it is listed as well, filled or named as optional.

std::vector<ServiceSlot> memory_slots(const engine::MemoryServices& m) {
  const auto& [list_profile, add_profile_entry, recall_block, extract_turn, now_ms] = m;
  // Optional: empty means the system clock.
  (void)now_ms;
  // Five members are bound but four rows come out: an unset now_ms is legitimate, so it must not
  // appear as an unfilled slot.
  return {
      {"list_profile", static_cast<bool>(list_profile)},
      {"add_profile_entry", static_cast<bool>(add_profile_entry)},
      {"recall_block", static_cast<bool>(recall_block)},
      {"extract_turn", static_cast<bool>(extract_turn)},
  };
}

std::vector<ServiceSlot> history_slots(const history::HistoryServices& h) {
  const auto& [db, scan_progress, sessions_changed, runs, page_cache, open_text_editor] = h;
  // For the pointer members, filled means only that the pointer is set; what it points to is not
  // examined.
  return {
      {"db", db != nullptr},
      {"scan_progress", static_cast<bool>(scan_progress)},
      {"sessions_changed", static_cast<bool>(sessions_changed)},
      {"runs", runs != nullptr},
      {"page_cache", page_cache != nullptr},
      {"open_text_editor", static_cast<bool>(open_text_editor)},
  };
}

std::vector<ServiceSlot> worktree_slots(const git_worktree::WorktreeServices& w) {
  const auto& [upsert_workspace, emit] = w;
  return {
      {"upsert_workspace", static_cast<bool>(upsert_workspace)},
      {"emit", static_cast<bool>(emit)},
  };
}

std::vector<ServiceSlot> settings_changed_slots(const settings::SettingsChangedRoute& r) {
  const auto& [send] = r;
  return {{"send", static_cast<bool>(send)}};
}

std::vector<ServiceSlot> usage_events_slots(const usage_stats::Events& e) {
  const auto& [emit] = e;
  return {{"emit", static_cast<bool>(emit)}};
}

// Adds the rows to the end of `out` in their given order, so nested calls build up the name:
// "recall_block" becomes "memory.recall_block" here and "engine.memory.recall_block" in the
// host-wide list.
void append(std::vector<ServiceSlot>& out, std::string_view prefix, std::vector<ServiceSlot> slots) {
  for (auto& s : slots) out.push_back({std::string(prefix) + s.name, s.filled});
}

// The slots of one registered value under `prefix` ("history."), or the prefix alone, unfilled,
// when start-up registered none.
template <class T, class Slots>
void append_value(std::vector<ServiceSlot>& out, std::string_view prefix, const T* value, Slots slots) {
  if (!value) {
    // Cuts the last character, so "history." gives the single row "history". The prefix must
    // therefore end in its one-character dot; without it a letter of the name would be lost.
    out.push_back({std::string(prefix.substr(0, prefix.size() - 1)), false});
    return;
  }
  append(out, prefix, slots(*value));
}

}  // namespace

std::vector<ServiceSlot> service_slots(const engine::EngineServices& s) {
  const auto& [runs, engine_events, plugin_agent_events, mission_agent_events, db, launcher, session_drivers,
               output_reader, hooks, answer_builders, input_todos, memory, workspace_injector,
               computer_use_server, memory_server, install_skill, adapters] = s;
  // Unpacks the `hooks` bound just above, so this has to follow the outer binding; the same holds
  // for `adapters` below.
  const auto& [provider_env, grok_legacy_provider, apply_codex_channel, sync_provider_files,
               claude_model_table, release_injections, on_demand_mcp, mcp_bridge_servers] = hooks;
  const auto& [engine_for, engine_list, hermes_remote_command, pi_models_file, pi_models_variables,
               pi_served_models_file, host_request, answer_deliverers] = adapters;
  // Optional: empty means the engine's own default.
  (void)launcher;
  (void)output_reader;
  std::vector<ServiceSlot> out = {
      {"runs", runs != nullptr},
      {"engine_events", engine_events != nullptr},
      {"plugin_agent_events", plugin_agent_events != nullptr},
      {"mission_agent_events", mission_agent_events != nullptr},
      {"db", db != nullptr},
      {"session_drivers", session_drivers && !session_drivers->by_engine.empty()},
      {"hooks.provider_env", static_cast<bool>(provider_env)},
      {"hooks.grok_legacy_provider", static_cast<bool>(grok_legacy_provider)},
      {"hooks.apply_codex_channel", static_cast<bool>(apply_codex_channel)},
      {"hooks.sync_provider_files", static_cast<bool>(sync_provider_files)},
      {"hooks.claude_model_table", static_cast<bool>(claude_model_table)},
      {"hooks.release_injections", static_cast<bool>(release_injections)},
      {"hooks.on_demand_mcp", static_cast<bool>(on_demand_mcp)},
      {"hooks.mcp_bridge_servers", static_cast<bool>(mcp_bridge_servers)},
      {"answer_builders", !answer_builders.empty()},
      {"input_todos", input_todos != nullptr},
  };
  // Inserted between the two lists because memory sits between input_todos and workspace_injector
  // in the struct; moving this call would break the declaration order of the rows.
  append(out, "memory.", memory_slots(memory));
  const std::vector<ServiceSlot> rest = {
      {"workspace_injector", static_cast<bool>(workspace_injector)},
      {"computer_use_server", static_cast<bool>(computer_use_server)},
      {"memory_server", static_cast<bool>(memory_server)},
      {"install_skill", static_cast<bool>(install_skill)},
      {"adapters.engine_for", static_cast<bool>(engine_for)},
      {"adapters.engine_list", static_cast<bool>(engine_list)},
      {"adapters.hermes_remote_command", static_cast<bool>(hermes_remote_command)},
      {"adapters.pi_models_file", static_cast<bool>(pi_models_file)},
      {"adapters.pi_models_variables", static_cast<bool>(pi_models_variables)},
      {"adapters.pi_served_models_file", static_cast<bool>(pi_served_models_file)},
      {"adapters.host_request", static_cast<bool>(host_request)},
      {"adapters.answer_deliverers", !answer_deliverers.empty()},
  };
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Each looked-up handle stays in a local variable while its raw pointer is read. A missing value
// adds one unfilled row and the remaining structs are still listed.
std::vector<ServiceSlot> started_service_slots(host::Host& host) {
  std::vector<ServiceSlot> out;
  auto engine = host.state<engine::EngineServices>();
  append_value(out, "engine.", engine.get(), [](const auto& v) { return service_slots(v); });
  auto history = host.state<history::HistoryServices>();
  append_value(out, "history.", history.get(), history_slots);
  auto state = host.state<AppState>();
  // The worktree services are reached through AppState, so a missing AppState and a null
  // worktree_services both give the one unfilled row "worktree".
  append_value(out, "worktree.", state ? state->worktree_services.get() : nullptr, worktree_slots);
  auto route = host.state<settings::SettingsChangedRoute>();
  append_value(out, "settings_changed.", route.get(), settings_changed_slots);
  // The usage scans keep the handle they were given (they run before and without AppState).
  const std::optional<usage_stats::Events> usage = usage_stats::schedule().remembered();
  // The pointer refers to the local optional, which outlives the call; an empty optional becomes
  // null and gives the row "usage_events".
  append_value(out, "usage_events.", usage ? &*usage : nullptr, usage_events_slots);
  return out;
}

// Empty, so no slot is declared as intentionally unfilled.
std::vector<std::string> slots_not_in_build() { return {}; }

}  // namespace quilm::app

/*
 * Holds the behaviour that engine adapters share, and writes an engine's description as JSON.
 * Output lines are parsed once here and passed on to the engine's own handler, while commands
 * start from a resolved program to which the engine adds its arguments. Services stay empty until
 * use_services has been called.
 */
#include "engine/adapter.h"

#include "core/record.h"
#include "engine/run_start.h"

namespace quilm::engine {

std::string EngineAdapter::resolve_permission(const std::optional<std::string>& requested) const {
  auto modes = permission_modes();
  if (requested) {
    for (const auto& m : modes) {
      if (m == *requested) return m;
    }
  }
  // The order of permission_modes decides the default; an engine without modes yields an empty
  // string.
  return modes.empty() ? std::string() : modes.front();
}

const EngineServices& EngineAdapter::services() const {
  // Static, so the returned reference stays valid after the call.
  static const EngineServices none;
  return services_ ? *services_ : none;
}

void JsonLineAdapter::parse_line(std::string_view line, std::vector<TimelineEvent>& events) {
  auto parsed = json::parse(line);
  // A line that is not JSON still reaches the engine, with a null value. The pointer refers to a
  // local, so a handler must not keep it after returning.
  parse_parsed_line(line, parsed ? &*parsed : nullptr, events);
}

std::unexpected<std::string> not_available(std::string_view engine_id) {
  return fail(fmt::format("engine {} is not available in this build", engine_id));
}

EngineCommand placeholder_command() {
  EngineCommand c;
  c.program = "unused-virtual-engine";
  return c;
}

EngineCommand command_from_program(const std::string& program) {
  // The resolved command may bring arguments of its own, so callers should append to args rather
  // than replace them.
  resolve::Command base = resolve::command_for_program(program);
  EngineCommand c;
  c.program = std::move(base.program);
  c.args = std::move(base.args);
  return c;
}

// Each kind writes only the fields that belong to it, so readers have to check "kind" first.
Json plan_approval_json(const PlanApproval& p) {
  Json j = Json::object();
  switch (p.kind) {
    case PlanApproval::Kind::typed:
      j["kind"] = "typed";
      j["reviewKind"] = std::string(review_kind_name(p.review_kind));
      j["evidence"] = p.evidence;
      j["limitations"] = p.limitations;
      break;
    case PlanApproval::Kind::legacy:
      j["kind"] = "legacy";
      break;
    case PlanApproval::Kind::unavailable:
      j["kind"] = "unavailable";
      j["reason"] = p.reason;
      break;
  }
  return j;
}

// The plan approval has a writer of its own (plan_approval_json), so it is written after the table.
QUILM_JSON_DEFINE(EngineInfo) = {
    {"id", &R::id},
    {"available", &R::available},
    {"enabled", &R::enabled},
    {"supportsImages", &R::supports_images},
    {"supportsComputerUse", &R::supports_computer_use},
    {"supportsMemory", &R::supports_memory},
    {"supportsEffort", &R::supports_effort},
    {"supportsToolConstraints", &R::supports_tool_constraints},
    {"permissions", &R::permissions},
};

Json engine_info_json(const EngineInfo& info) {
  Json j = json::to_value(info);
  // The field table has no entry for plan, so without this line it would be missing from the
  // output.
  j["plan"] = plan_approval_json(info.plan);
  return j;
}

}  // namespace quilm::engine

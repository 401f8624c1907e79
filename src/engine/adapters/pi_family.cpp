// The pi-family agents ("pi" and "omp"): the served-model file slot and how "omp" receives a
// run's MCP servers (through the workspace's own .omp/mcp.json).
#include <mutex>

#include "engine/adapters/adapters.h"

namespace quilm::engine {

namespace {

// Holds the process-wide injector; the mutex must be held for each read or replacement of it.
struct InjectorSlot {
  std::mutex mu;
  WorkspaceInjector injector;
};
// Created on first use, so it is ready even when called during static initialisation.
InjectorSlot& injector_slot() {
  static InjectorSlot s;
  return s;
}

}  // namespace

void set_workspace_injector(WorkspaceInjector injector) {
  auto& s = injector_slot();
  std::lock_guard lk(s.mu);
  s.injector = std::move(injector);
}

// Checks and converts one server definition. "command" must be a non-empty text; "args" and "env"
// may be missing or null, but one wrong element fails the whole server instead of being skipped.
Result<McpServerSpec> server_spec_of(const std::string& name, const Json& definition) {
  McpServerSpec spec;
  spec.name = name;
  auto cmd = definition.is_object() ? definition.find("command") : definition.end();
  // The object test comes first, so the iterator is not dereferenced for a definition of another
  // kind.
  if (!definition.is_object() || cmd == definition.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return fail("stdio entry without command");
  spec.command = cmd->get<std::string>();
  if (auto args = definition.find("args"); args != definition.end() && !args->is_null()) {
    if (!args->is_array()) return fail("\"args\" is not a list of texts");
    for (const auto& a : *args) {
      if (!a.is_string()) return fail("\"args\" is not a list of texts");
      spec.args.push_back(a.get<std::string>());
    }
  }
  if (auto env = definition.find("env"); env != definition.end() && !env->is_null()) {
    if (!env->is_object()) return fail("\"env\" is not a map of texts");
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (!it.value().is_string()) return fail("\"env\" is not a map of texts");
      spec.env.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  return spec;
}

std::unique_ptr<PiFamilyEngine> PiFamilyEngine::new_pi() {
  return std::unique_ptr<PiFamilyEngine>(new PiFamilyEngine(
      {"pi", false, false, Transport::never, true, false, false, true, true, {"auto"}}, ".pi"));
}

std::unique_ptr<PiFamilyEngine> PiFamilyEngine::new_omp() {
  return std::unique_ptr<PiFamilyEngine>(new PiFamilyEngine(
      {"omp", false, false, Transport::never, true, true, true, true, false, {"auto", "bypass", "plan"}}, ".omp"));
}

// The first path stays: later calls change nothing.
void PiFamilyEngine::set_served_model_file(const std::string& path) {
  if (!served_model_file_) served_model_file_ = path;
}

// For pi this succeeds without doing anything. For omp all definitions are converted before the
// injector runs, so one bad server fails the call with the workspace not yet handed over.
Result<void> PiFamilyEngine::attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                               const std::filesystem::path& workspace) {
  if (id() == "pi") return {};
  std::vector<McpServerSpec> specs;
  for (const auto& [name, definition] : servers) specs.push_back(QTRY(server_spec_of(name, definition)));
  // Copied under the lock and called after its release, so a slow injector does not block
  // set_workspace_injector.
  WorkspaceInjector injector;
  {
    auto& s = injector_slot();
    std::lock_guard lk(s.mu);
    injector = s.injector;
  }
  if (!injector) return fail("workspace MCP injection is not available in this build");
  auto records = QTRY(injector(workspace, specs));
  // The records are added to the command, so whoever runs it knows what was injected.
  append_injections(command.computer_use_injections, records);
  return {};
}

// Only pi is reported as unavailable, with the reason; otherwise approval is a native request with
// its limits described.
PlanApproval PiFamilyEngine::plan_approval() const {
  if (id() == "pi") return PlanApproval::unavailable("pi exposes no plan mode; a plan request would silently degrade to auto");
  return PlanApproval::typed(PlanReviewKind::NativeRequest,
                             "OMP 18.0.11 acp-agent.ts elicitation.form 握手 + 计划文件全文（行号见 P0）",
                             "ACP 反馈仅二值 Refine 信号无文本载体；审批点跨重启不可恢复；仅新会话可进入计划模式");
}

}  // namespace quilm::engine

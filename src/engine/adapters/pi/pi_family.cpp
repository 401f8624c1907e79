// The pi-family adapter: engine values, the launch command, the served-models file, MCP servers
// through the workspace's .omp/mcp.json, and stored image blobs as data URLs.
#include "engine/adapters/pi/pi_family.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/adapters/pi/pi_family_env.h"
#include "engine/images.h"
#include "engine/launch/lazy_mcp.h"
#include "engine/run_start.h"
#include "settings/paths.h"

namespace quilm::engine {

namespace stdfs = std::filesystem;

namespace {

bool is_read_only_tool(std::string_view t) { return t == "read" || t == "grep" || t == "find" || t == "ls"; }

Result<std::vector<WorkspaceInjection>> inject(const EngineServices& services, const stdfs::path& workspace,
                                               const std::vector<McpServerSpec>& specs) {
  if (specs.empty()) return std::vector<WorkspaceInjection>{};
  if (!services.workspace_injector) return fail(std::string(kWorkspaceInjectionNotInBuild));
  return services.workspace_injector(workspace, specs);
}

// The memory server of a run with a memory bot: the variable and the entry. The server is
// started without a bot id and takes the bot from QUILM_MEMORY_BOT.
Result<void> add_memory_server(const EngineServices& services, const RunSpec& spec, EngineCommand& command,
                               std::vector<McpServerSpec>& entries) {
  if (!spec.memory_bot) return {};
  entries.push_back(QTRY(describe_server(services.memory_server, kMemoryServerNotInBuild)));
  command.set_env("QUILM_MEMORY_BOT", *spec.memory_bot);
  return {};
}

// "--service-tier" for an OpenAI Codex model of omp.
Result<void> add_service_tier(const RunSpec& spec, EngineCommand& command) {
  constexpr std::string_view prefix = "openai-codex/";
  if (!spec.model || !spec.service_tier) return {};
  if (!spec.model->starts_with(prefix) || spec.model->size() == prefix.size()) return {};
  if (*spec.service_tier != "default" && *spec.service_tier != "priority")
    return fail("Invalid OMP OpenAI service tier");
  command.args.push_back("--service-tier");
  command.args.push_back(*spec.service_tier);
  return {};
}

std::once_flag& sweep_once() {
  static std::once_flag f;
  return f;
}

}  // namespace

Result<McpServerSpec> server_spec_of(const std::string& name, const Json& definition) {
  McpServerSpec spec;
  spec.name = name;
  auto cmd = definition.is_object() ? definition.find("command") : definition.end();
  if (!definition.is_object() || cmd == definition.end() || !cmd->is_string() ||
      cmd->get_ref<const std::string&>().empty())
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
      {"omp", false, false, Transport::never, true, true, true, true, false, {"auto", "bypass", "plan"}},
      ".omp"));
}

void PiFamilyEngine::set_served_model_file(const std::string& path) {
  if (!served_model_file_) served_model_file_ = path;
}

std::size_t PiFamilyEngine::pending_chunks() const {
  std::lock_guard lk(chunks_mu_);
  return chunks_.size();
}

namespace {

// Read-only runs: pi's built-in reading tools and nothing else, and never a session file to write.
Result<void> add_read_only_tools(const RunSpec& spec, bool omp, EngineCommand& command) {
  const auto& tools = *spec.tool_constraints;
  if (omp || tools.empty() || spec.computer_use ||
      !std::all_of(tools.begin(), tools.end(), [](const std::string& t) { return is_read_only_tool(t); }))
    return fail(
        "read-only tool constraints require Pi built-in read/grep/find/ls tools without computer use");
  if (spec.session_id) {
    const std::string& s = *spec.session_id;
    if (s.find('/') != std::string::npos || s.find('\\') != std::string::npos || s.ends_with(".jsonl"))
      return fail("read-only Pi runs accept session IDs, not writable session file paths");
  }
  std::string joined;
  for (const auto& t : tools) joined += (joined.empty() ? "" : ",") + t;
  command.args.insert(command.args.end(), {"--no-extensions", "--tools", joined});
  return {};
}

// An omp plan run speaks ACP: its driver sets the model and drives the session, so the command
// carries only the mode, the service tier and the memory server. It starts a fresh session (the
// approval point lives in OMP's memory) and leaves computer use out.
Result<EngineCommand> omp_plan_command(const EngineServices& services, const RunSpec& spec,
                                       EngineCommand command) {
  if (spec.session_id)
    return fail(
        "OMP ACP 计划会话必须从全新会话开始：审批点（planModeState 与 proposal "
        "handler）是纯内存状态，session/load "
        "不会重新注册（acp-agent.ts:670-736 vs "
        "1844-1866），恢复的会话没有可核验的人工等待点。请开新会话发起计划请求。");
  if (spec.computer_use)
    return fail("操作电脑与 OMP ACP 计划会话不兼容：.omp/mcp.json 注入未在 ACP 传输验证");
  std::vector<McpServerSpec> entries;
  QTRY_VOID(add_memory_server(services, spec, command, entries));
  command.args.insert(command.args.end(), {"--mode", "acp"});
  QTRY_VOID(add_service_tier(spec, command));
  append_injections(command.computer_use_injections, QTRY(inject(services, spec.cwd, entries)));
  command.keep_stdin_open = false;
  return command;
}

// The commands the run writes to the agent's standard input, one JSON object a line (the last
// one ended too): omp's protocol negotiation, the effort, a state request, then the prompt with
// its images (or, for an omp compaction run without images, the compact command).
Result<std::string> rpc_input(const RunSpec& spec, bool omp) {
  std::vector<Json> lines;
  auto obj = [](std::initializer_list<std::pair<const char*, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
  };
  if (omp)
    lines.push_back(obj({{"id", "quilm-negotiate"}, {"type", "negotiate_protocol"}, {"protocolVersion", 2}}));
  if (spec.effort) {
    std::string level(text::trim(*spec.effort));
    if (!level.empty())
      lines.push_back(obj({{"id", "quilm-effort"}, {"type", "set_thinking_level"}, {"level", level}}));
  }
  lines.push_back(obj({{"id", "quilm-state"}, {"type", "get_state"}}));
  if (omp && spec.native_compact && spec.image_paths.empty()) {
    lines.push_back(obj({{"id", "quilm-compact"}, {"type", "compact"}}));
  } else {
    Json prompt = obj({{"id", "quilm-prompt"}, {"type", "prompt"}, {"message", spec.prompt}});
    if (!spec.image_paths.empty()) {
      Json images = Json::array();
      for (const auto& path : spec.image_paths) {
        images::ImageAttachment image = QTRY(images::load_image_attachment(path, spec.cwd));
        images.push_back(obj({{"type", "image"}, {"data", image.data}, {"mimeType", image.mime_type}}));
      }
      prompt["images"] = std::move(images);
    }
    lines.push_back(std::move(prompt));
  }
  std::string input;
  for (const auto& l : lines) {
    if (!input.empty()) input += "\n";
    input += json::dump(l);
  }
  // Each object must stand on a line of its own, the last one included.
  input += "\n";
  return input;
}

}  // namespace

Result<EngineCommand> PiFamilyEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  const std::string engine = id();
  const bool omp = engine == "omp";
  EngineCommand command = command_from_program(program);

  if (spec.tool_constraints) QTRY_VOID(add_read_only_tools(spec, omp, command));

  // The mode: ACP for an omp plan run, else the RPC mode with the ask bridge (omp's through its UI
  // extension; pi's unless the run is read-only).
  if (omp && pi_family::is_plan_permission(spec))
    return omp_plan_command(services(), spec, std::move(command));
  if (omp) {
    stdfs::path bridge = QTRY(pi_family::write_ask_bridge());
    command.args.insert(command.args.end(), {"--mode", "rpc-ui", "--extension", bridge.string()});
  } else {
    command.args.insert(command.args.end(), {"--mode", "rpc"});
    if (!spec.tool_constraints) {
      stdfs::path bridge = QTRY(pi_family::write_ask_bridge());
      command.args.insert(command.args.end(), {"--extension", bridge.string()});
    }
  }

  // Model (and the OpenAI service tier of omp).
  if (spec.model) {
    command.args.insert(command.args.end(), {"--model", *spec.model});
    if (omp) QTRY_VOID(add_service_tier(spec, command));
  }
  // Effort, as given.
  if (spec.effort) command.args.insert(command.args.end(), {"--thinking", *spec.effort});
  // Permission.
  if (resolve_permission(spec.permission) == "bypass") command.args.push_back("--auto-approve");
  // Session: an id that looks like an option is never passed.
  if (spec.session_id && !spec.session_id->starts_with("-"))
    command.args.insert(command.args.end(), {omp ? "--resume" : "--session", *spec.session_id});

  command.stdin_text = QTRY(rpc_input(spec, omp));

  // MCP servers go into the workspace.
  std::vector<McpServerSpec> entries;
  if (omp && spec.computer_use)
    entries.push_back(QTRY(describe_server(services().computer_use_server, kComputerUseServerNotInBuild)));
  QTRY_VOID(add_memory_server(services(), spec, command, entries));
  append_injections(command.computer_use_injections, QTRY(inject(services(), spec.cwd, entries)));
  command.keep_stdin_open = true;
  return command;
}

Result<void> PiFamilyEngine::attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                               const std::filesystem::path& workspace) {
  if (id() == "pi") return {};
  // Each server goes into the workspace's file wrapped in our lazy proxy. That file lies in the
  // user's project, so a server's environment values (tokens, often) are never written there: such
  // a server keeps its own entry and starts eagerly, as it would without us.
  std::vector<McpServerSpec> specs;
  for (const McpMount& mount : servers) {
    const launch::McpLaunchServer server = launch::from_mount(mount);
    Result<launch::WrappedCommand> wrapped =
        server.env.empty() ? launch::lazy_wrapper_entry(server)
                           : Result<launch::WrappedCommand>(
                                 fail(server.name + ": entries with env are not written to the workspace"));
    if (!wrapped) {
      log::info("mcp-lazy", "omp: stays eager: {}", wrapped.error());
      continue;
    }
    specs.push_back({server.name, std::move(wrapped->command), std::move(wrapped->args), {}});
  }
  append_injections(command.computer_use_injections, QTRY(inject(services(), workspace, specs)));
  return {};
}

PlanApproval PiFamilyEngine::plan_approval() const {
  if (id() == "pi")
    return PlanApproval::unavailable(
        "pi exposes no plan mode; a plan request would silently degrade to auto");
  return PlanApproval::typed(
      PlanReviewKind::NativeRequest,
      "OMP 18.0.11 acp-agent.ts elicitation.form 握手 + 计划文件全文（行号见 P0）",
      "ACP 反馈仅二值 Refine 信号无文本载体；审批点跨重启不可恢复；仅新会话可进入计划模式");
}

namespace pi_family {

bool is_plan_permission(const RunSpec& spec) { return spec.permission && *spec.permission == "plan"; }

bool uses_rpc_mode(std::string_view engine_id, const RunSpec& spec) {
  if (engine_id == "pi") return true;
  return engine_id == "omp" && !is_plan_permission(spec);
}

bool loads_ask_bridge(std::string_view engine_id, const RunSpec& spec) {
  if (engine_id == "omp") return !is_plan_permission(spec);
  if (engine_id == "pi") return !spec.tool_constraints.has_value();
  return false;
}

stdfs::path served_models_dir() { return paths::app_home() / "served-models"; }

std::optional<stdfs::path> served_models_path(std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return std::nullopt;
  return served_models_dir() / (std::string(run_id) + ".tsv");
}

void sweep_served_models() {
  std::error_code ec;
  const auto now = stdfs::file_time_type::clock::now();
  for (stdfs::directory_iterator it(served_models_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& p = it->path();
    if (p.extension() != ".tsv") continue;
    std::error_code tec;
    auto t = stdfs::last_write_time(p, tec);
    if (tec) continue;
    if (now - t >= std::chrono::hours(24)) stdfs::remove(p, tec);
  }
}

std::optional<stdfs::path> prepare_served_models_file(std::string_view run_id) {
  std::optional<stdfs::path> path = served_models_path(run_id);
  if (!path) return std::nullopt;
  std::error_code ec;
  quilm::fs::create_dirs(served_models_dir(), ec);
  if (ec) return std::nullopt;
  std::call_once(sweep_once(), sweep_served_models);
  stdfs::remove(*path, ec);
  // Present (and empty) from the launch on, readable by the user only; the extension appends.
  auto fd = fs::open_nofollow(*path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::nullopt;
  return path;
}

std::optional<std::string> served_model_for(const stdfs::path& file, std::string_view response_id) {
  auto text = fs::read_file(file, 16u << 20);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.substr(0, tab) != response_id) continue;
    std::string_view model = text::trim(line.substr(tab + 1));
    if (model.empty()) return std::nullopt;
    return std::string(model);
  }
  return std::nullopt;
}

std::optional<std::string> image_block_data_url(std::string_view engine_id, const Json& block) {
  if (!block.is_object()) return std::nullopt;
  auto type = block.find("type");
  auto data = block.find("data");
  if (type == block.end() || *type != "image" || data == block.end() || !data->is_string())
    return std::nullopt;
  const std::string& d = data->get_ref<const std::string&>();
  if (d.empty()) return std::nullopt;
  std::string mime = "image/png";
  if (auto m = block.find("mimeType"); m != block.end() && m->is_string()) mime = m->get<std::string>();
  constexpr std::string_view prefix = "blob:sha256:";
  if (!std::string_view(d).starts_with(prefix)) return "data:" + mime + ";base64," + d;
  std::string_view hash = std::string_view(d).substr(prefix.size());
  if (hash.size() != 64 || !std::all_of(hash.begin(), hash.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  auto dir = pi_family_auth::agent_dir(engine_id);
  if (!dir) return std::nullopt;
  const stdfs::path blobs = *dir / "blobs";
  std::error_code ec;
  stdfs::path file = blobs / std::string(hash);
  if (!stdfs::exists(file, ec)) {
    const char* ext = mime == "image/jpeg"   ? "jpg"
                      : mime == "image/gif"  ? "gif"
                      : mime == "image/webp" ? "webp"
                                             : "png";
    file = blobs / (std::string(hash) + "." + ext);
    if (!stdfs::exists(file, ec)) return std::nullopt;
  }
  constexpr std::uintmax_t kMax = 8u << 20;
  std::uintmax_t size = stdfs::file_size(file, ec);
  if (ec || size > kMax) return std::nullopt;
  auto bytes = fs::read_file(file, kMax);
  if (!bytes) return std::nullopt;
  return "data:" + mime + ";base64," + ids::base64_encode(*bytes);
}

}  // namespace pi_family
}  // namespace quilm::engine

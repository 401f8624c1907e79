// One interface for every agent program: `EngineAdapter`, its factory and the engine list.
//
// An adapter knows how to build its agent's command lines, how to turn the agent's output lines
// into timeline events, and which features the engine supports. `engine_for` builds a fresh one per
// call; launch preparation keeps it for the whole run, and the engine list asks it for its
// capabilities. The operations keep the order in which the interface lists them.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_fast.h"
#include "core/result.h"
#include "engine/engine_command.h"
#include "engine/fwd.h"
#include "engine/plan_review.h"
#include "engine/resolve.h"
#include "engine/timeline.h"

namespace quilm::engine {

// The engines the application offers, in listing order: the engine list, the CLI version check and
// update, and every command that checks an engine against the registered list admit exactly these.
inline constexpr std::array<std::string_view, 2> ENGINE_IDS{"api", "hermes"};

// How a plan produced by an engine is approved; written as {"kind": ...} with the tag first.
struct PlanApproval {
  enum class Kind { typed, legacy, unavailable };
  Kind kind = Kind::legacy;
  PlanReviewKind review_kind = PlanReviewKind::NativeRequest;  // typed only
  std::string evidence;                                        // typed only
  std::string limitations;                                     // typed only
  std::string reason;                                          // unavailable only

  static PlanApproval legacy() { return {}; }
  static PlanApproval typed(PlanReviewKind k, std::string evidence, std::string limitations) {
    return {Kind::typed, k, std::move(evidence), std::move(limitations), {}};
  }
  static PlanApproval unavailable(std::string reason) {
    return {Kind::unavailable, PlanReviewKind::NativeRequest, {}, {}, std::move(reason)};
  }
  friend bool operator==(const PlanApproval&, const PlanApproval&) = default;
};
// "typed": {kind, reviewKind, evidence, limitations}; "legacy": {kind}; "unavailable": {kind, reason}.
Json plan_approval_json(const PlanApproval& p);

// One MCP server of a run: its name and its definition ({"command", "args", "env"} for a server on
// standard streams).
using McpMount = std::pair<std::string, Json>;

class EngineAdapter {
 public:
  virtual ~EngineAdapter() = default;

  // The engine id.
  virtual std::string id() const = 0;
  // The one-shot command line (print or exec mode) of a run that does not use the engine's own
  // session transport.
  virtual Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) = 0;
  // The same for a run on a provider channel; the default is build_cli_command. (Kimi leaves
  // the model out: the channel's environment names it.)
  virtual Result<EngineCommand> build_channel_cli_command(const RunSpec& spec, const std::string& program) {
    return build_cli_command(spec, program);
  }
  // The command line of the long-lived session transport.
  virtual Result<EngineCommand> build_session_command(const RunSpec& spec, const std::string& program) = 0;
  // Turns one output line into zero or more timeline events.
  virtual void parse_line(std::string_view line, std::vector<TimelineEvent>& events) = 0;
  // The same for a line the stream reader has already parsed (`value` is null when the line is
  // not JSON), so that a line is parsed once. Adapters that read JSON lines override it; the
  // default hands the text to parse_line.
  virtual void parse_parsed_line(std::string_view line, const Json* value,
                                 std::vector<TimelineEvent>& events) {
    (void)value;
    parse_line(line, events);
  }
  // The same, read in place, for a JSON line that the stream reader has parsed without building
  // its value (`value` is the line's root). An adapter that knows the line's kind adds exactly
  // the events parse_parsed_line would add and answers true; false (with nothing added) leaves
  // the line to parse_parsed_line. The default answers false.
  virtual bool parse_line_view(std::string_view line, const json::FastValue& value,
                               std::vector<TimelineEvent>& events) {
    (void)line;
    (void)value;
    (void)events;
    return false;
  }
  // The file in which the agent reports the model that served the run.
  virtual void set_served_model_file(const std::string& path) = 0;
  // Whether the run reports the model that actually served it.
  virtual bool reports_served_model() const = 0;
  // Whether the engine has a session driver of its own.
  virtual bool runs_native_session() const = 0;
  // Whether the run goes through the engine's own session transport (remote: the run goes over
  // the WSL-over-SSH transport).
  virtual bool drives_own_transport(bool remote) const = 0;
  // What the engine can take: images, the computer-use server, the memory server.
  virtual bool supports_images() const = 0;
  virtual bool supports_computer_use() const = 0;
  virtual bool supports_memory() const = 0;
  // Adds the run's MCP servers to the command (the workspace is where a file-based injection
  // goes). An MCP server's environment values never reach a command line.
  virtual Result<void> attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                         const std::filesystem::path& workspace) = 0;
  // Whether the engine takes an effort and tool constraints.
  virtual bool supports_effort() const = 0;
  virtual bool supports_tool_constraints() const = 0;
  // The permission modes in display order.
  virtual std::vector<std::string> permission_modes() const = 0;
  // The requested mode when it is one of permission_modes (compared exactly), else the first.
  virtual std::string resolve_permission(const std::optional<std::string>& requested) const;
  // How a plan of this engine is approved.
  virtual PlanApproval plan_approval() const = 0;

  // The application's services that the commands of this run reach (the workspace injector, the
  // computer-use and memory servers). Launch preparation hands them over; the services outlive
  // every run. Until then the adapter sees empty services.
  void use_services(const EngineServices& services) { services_ = &services; }

 protected:
  const EngineServices& services() const;

 private:
  const EngineServices* services_ = nullptr;
};

// The answer of a build that belongs to an engine whose own code is not in this build:
// "engine {id} is not available in this build".
std::unexpected<std::string> not_available(std::string_view engine_id);

// The command that is never started (engines that drive their own session): the program
// "unused-virtual-engine" with nothing else.
EngineCommand placeholder_command();

// Starts an engine command from the program's command (command_for_program) and the arguments.
EngineCommand command_from_program(const std::string& program);

// The capability answers that several engines share; engines with a state or a command builder of
// their own derive from it and override what they do differently.
class TableAdapter : public EngineAdapter {
 public:
  // Which runs use the engine's own session transport.
  enum class Transport { never, always, local_only };
  struct Table {
    const char* id;
    bool reports_served_model;
    bool native_session;
    Transport transport;
    bool images, computer_use, memory, effort, tool_constraints;
    std::vector<std::string> permissions;
  };
  explicit TableAdapter(Table table) : t_(std::move(table)) {}

  std::string id() const override { return t_.id; }
  Result<EngineCommand> build_cli_command(const RunSpec&, const std::string&) override {
    return not_available(t_.id);
  }
  Result<EngineCommand> build_session_command(const RunSpec&, const std::string&) override {
    return placeholder_command();
  }
  void parse_line(std::string_view, std::vector<TimelineEvent>&) override {}
  void set_served_model_file(const std::string&) override {}
  bool reports_served_model() const override { return t_.reports_served_model; }
  bool runs_native_session() const override { return t_.native_session; }
  bool drives_own_transport(bool remote) const override {
    return t_.transport == Transport::always || (t_.transport == Transport::local_only && !remote);
  }
  bool supports_images() const override { return t_.images; }
  bool supports_computer_use() const override { return t_.computer_use; }
  bool supports_memory() const override { return t_.memory; }
  Result<void> attach_mcp_config(EngineCommand&, const std::vector<McpMount>&,
                                 const std::filesystem::path&) override {
    return {};
  }
  bool supports_effort() const override { return t_.effort; }
  bool supports_tool_constraints() const override { return t_.tool_constraints; }
  std::vector<std::string> permission_modes() const override { return t_.permissions; }
  PlanApproval plan_approval() const override { return PlanApproval::legacy(); }

 protected:
  const Table& table() const { return t_; }

 private:
  Table t_;
};

// An engine whose output lines are each one JSON value: parse_line parses the line (null when it
// is not JSON) and hands it to parse_parsed_line, which the engine gives.
class JsonLineAdapter : public TableAdapter {
 public:
  using TableAdapter::TableAdapter;
  void parse_line(std::string_view line, std::vector<TimelineEvent>& events) final;
  void parse_parsed_line(std::string_view line, const Json* value,
                         std::vector<TimelineEvent>& events) override = 0;
};

// An engine as the front end lists it. Only written.
struct EngineInfo {
  std::string id;
  bool available = false;
  bool enabled = true;
  bool supports_images = false;
  bool supports_computer_use = false;
  bool supports_memory = false;
  bool supports_effort = false;
  bool supports_tool_constraints = false;
  std::vector<std::string> permissions;
  PlanApproval plan;
};
QUILM_JSON_RECORD(EngineInfo);
// {"id","available","enabled","supportsImages","supportsComputerUse","supportsMemory",
//  "supportsEffort","supportsToolConstraints","permissions","plan"}
Json engine_info_json(const EngineInfo& info);

}  // namespace quilm::engine

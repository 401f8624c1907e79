// The pi-family agents, "pi" and "omp": one adapter for both, their JSON-lines RPC protocol on the
// standard streams, the ask-bridge extension they load, and the per-run served-models file.
//
// A run in RPC mode crosses three processes: we write JSON commands to the agent's standard input
// and read JSON events from its standard output; the agent loads our ask-bridge extension, whose
// dialogs come back as "extension_ui_request" lines and are answered with "extension_ui_response"
// lines; the extension appends the model that served each provider response to the run's
// served-models file, which the output mapping reads when a message ends.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/adapter.h"
#include "engine/mcp_servers.h"

namespace quilm::engine {

// The definition of an MCP server as a server description: "command" (a text), "args" (texts) and
// "env" (texts); an error for a definition without a command.
Result<McpServerSpec> server_spec_of(const std::string& name, const Json& definition);

// A chunked RPC message being put together: one slot per chunk index.
struct RpcChunkAssembly {
  std::vector<std::optional<std::string>> parts;
  std::size_t received = 0;
  std::size_t bytes = 0;     // encoded data held
  std::uint64_t opened = 0;  // arrival order, for dropping the oldest
};

// What the agent may make us hold: parts per message, encoded bytes per message (what omp's own
// "ready" line announces as its largest message), and messages put together at once. A message
// past a limit is dropped with the frame-error warning.
inline constexpr std::uint64_t kMaxRpcChunkCount = 4096;
inline constexpr std::size_t kMaxRpcAssemblyBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxOpenRpcAssemblies = 16;

class PiFamilyEngine final : public TableAdapter {
 public:
  static std::unique_ptr<PiFamilyEngine> new_pi();
  static std::unique_ptr<PiFamilyEngine> new_omp();

  // The home folder's name: ".pi" or ".omp".
  const std::string& home_dir_name() const { return home_dir_; }
  const std::optional<std::string>& served_model_file() const { return served_model_file_; }

  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  // Reassembles chunk frames and maps every complete message onto timeline events.
  void parse_line(std::string_view line, std::vector<TimelineEvent>& events) override;
  // Keeps the first path it is given.
  void set_served_model_file(const std::string& path) override;
  bool reports_served_model() const override { return served_model_file_.has_value(); }
  // "pi": nothing. "omp": the servers go into the workspace's .omp/mcp.json; the records of the
  // injection join the command's list, to be released when the run ends.
  Result<void> attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                 const std::filesystem::path& workspace) override;
  PlanApproval plan_approval() const override;

  // Assemblies still waiting for parts (for tests).
  std::size_t pending_chunks() const;

 private:
  PiFamilyEngine(Table table, std::string home_dir)
      : TableAdapter(std::move(table)), home_dir_(std::move(home_dir)) {}
  std::string home_dir_;
  std::optional<std::string> served_model_file_;
  mutable std::mutex chunks_mu_;
  std::map<std::string, RpcChunkAssembly, std::less<>> chunks_;
  std::uint64_t chunks_opened_ = 0;
  // Ids of the last dropped messages: their later frames are ignored without another warning.
  std::deque<std::string> dropped_chunks_;
};

namespace pi_family {

// Whether the run's permission is "plan".
bool is_plan_permission(const RunSpec& spec);
// Whether the pi-family run speaks RPC: "pi" always, "omp" unless it is a plan run.
bool uses_rpc_mode(std::string_view engine_id, const RunSpec& spec);
// Whether the run loads the ask bridge (and so has a served-models file): "omp" unless it is a
// plan run; "pi" when the run has no tool constraints; no other engine.
bool loads_ask_bridge(std::string_view engine_id, const RunSpec& spec);

// <application home>/served-models.
std::filesystem::path served_models_dir();
// <served-models>/<run id>.tsv; none for a run id that is not a plain name (1 to 128 ASCII
// letters, digits, "-" and "_"), so that a run id can never point the file elsewhere.
std::optional<std::filesystem::path> served_models_path(std::string_view run_id);
// Creates the folder (once per process sweeping files of a day or older out of it first),
// removes any file left at the run's path and answers the path; none when the folder cannot be
// made or the run id is not a plain name.
std::optional<std::filesystem::path> prepare_served_models_file(std::string_view run_id);
// Removes every "*.tsv" file of the folder whose modification time is at least a day old.
void sweep_served_models();
// The served model recorded for a response id: the text after the tab of the first line whose
// text before its first tab is the id, trimmed; none when missing, blank or unreadable.
std::optional<std::string> served_model_for(const std::filesystem::path& file, std::string_view response_id);

// The ask-bridge extension: written to <application home>/pi-extensions/quilm-ask-bridge.ts
// when the file there differs from the text we ship.
std::string_view ask_bridge_source();
Result<std::filesystem::path> write_ask_bridge();

// A transcript image block as a data URL: inline Base64 as it is; "blob:sha256:<hash>" read from
// the agent's "blobs" folder (at most 8 MiB). None when the block cannot be converted.
std::optional<std::string> image_block_data_url(std::string_view engine_id, const Json& block);

// ---- the RPC output stream ----

// One complete RPC message.
void dispatch_rpc_line(std::string_view engine_id,
                       const std::optional<std::filesystem::path>& served_model_file, std::string_view text,
                       std::vector<TimelineEvent>& events);
void map_rpc_event(std::string_view text, std::vector<TimelineEvent>& events,
                   const std::optional<std::filesystem::path>& served_model_file);
// The first non-blank error text (trimmed): obj[key].errorMessage for each key, obj.errorMessage,
// obj.error.message, then obj[key].error for each key.
// The first candidate whose text is not blank, trimmed; a missing candidate is skipped.
std::optional<std::string> first_non_blank(const std::vector<std::optional<std::string_view>>& candidates);
std::optional<std::string> error_message_of(const Json& obj, const std::vector<std::string>& keys);
// "name · intent" (cut to 120 characters) when the trimmed intent is not blank and differs from
// the name; else the name.
std::string join_with_middle_dot(std::string_view name, const std::optional<std::string>& intent);
// {"label": option} with the description of details[index] when that is a text; none for an
// option that is not a text.
std::optional<Json> select_option(std::size_t index, const Json& option, const Json* details);
// The "extension_ui_response" that answers a parked dialog.
Json answer_question(std::string_view method, std::string_view request_id,
                     const std::optional<Json>& answers);

}  // namespace pi_family
}  // namespace quilm::engine

// The internal engine "hermes": the Hermes agent program run once per message against the model
// gateway, signed in with the gateway account's key, read as stream-json lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/adapter.h"
#include "settings/account_records.h"

namespace quilm::engine {

namespace hermes {

// The Hermes command line. In the query-file form the prompt goes into a private file in the
// temporary folder, which the run removes when it ends; in the standard-input form (runs on a
// remote transport, where that file does not exist) the prompt is written to the agent's input
// and the agent runs under the account's profile.
Result<EngineCommand> build_hermes_command(const RunSpec& spec, const std::string& program, bool stdin_form);

// At start: removes the prompt files in `dir` (the temporary folder when empty) that a process of
// this program left when it was killed before its runs could remove them. A file counts when it is
// a regular file of this user named after a process that no longer exists; files of live processes
// (another instance, another profile) stay. Answers the number removed.
std::size_t sweep_stale_query_files(const std::filesystem::path& dir = {});

}  // namespace hermes

class HermesEngine final : public JsonLineAdapter {
 public:
  HermesEngine();
  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  void parse_parsed_line(std::string_view line, const Json* value,
                         std::vector<TimelineEvent>& events) override;
};

}  // namespace quilm::engine

// The internal engine "hermes": the Hermes agent program run once per message against the model
// gateway, signed in with the gateway account's key, read as stream-json lines.
#pragma once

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

}  // namespace hermes

class HermesEngine final : public TableAdapter {
 public:
  HermesEngine();
  Result<EngineCommand> build_cli_command(const RunSpec& spec, const std::string& program) override;
  void parse_line(std::string_view line, std::vector<TimelineEvent>& events) override;
  void parse_parsed_line(std::string_view line, const Json* value, std::vector<TimelineEvent>& events) override;
};

}  // namespace quilm::engine

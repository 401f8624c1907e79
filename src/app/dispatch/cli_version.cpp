#include "app/dispatch/cli_version.h"

#include <fmt/format.h>

#include <chrono>

#include "core/record.h"
#include "core/text.h"
#include "platform/process.h"

namespace quilm::app::dispatch::cli {

QUILM_JSON_DEFINE(CliVersionStatus,                           //
                  {"engine", &R::engine},                     //
                  {"installed", &R::installed},               //
                  {"localVersion", &R::local_version},        //
                  {"latestVersion", &R::latest_version},      //
                  {"updateAvailable", &R::update_available},  //
                  {"updateKind", &R::update_kind});

Result<std::string> check_engine(std::string_view engine) {
  const std::string_view id = text::trim(engine);
  for (std::string_view offered : kOfferedEngines)
    if (id == offered) return std::string(id);
  return fail(fmt::format("未知引擎：{}", engine));
}

ProbeResult probe_cli_version(const std::string& program) {
  platform::SpawnOptions spawn;
  spawn.argv = {program, "--version"};
  auto run =
      platform::run_captured(std::move(spawn), {.cap = 64 * 1024, .timeout = std::chrono::seconds(10)});
  if (!run) return {};
  ProbeResult probe{.ran = true};
  std::string_view rest = run->out.data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    if (!line.empty()) {
      probe.version = std::string(line);
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return probe;
}

std::string engine_program(const std::string& engine_id) {
  // Neither offered engine has a bundled or engine-specific location: its program is found on the
  // search path under the engine's name.
  return engine_id;
}

Result<CliVersionStatus> cli_version_status(const std::string& engine) {
  std::string id = QTRY(check_engine(engine));
  const ProbeResult probe = probe_cli_version(engine_program(id));
  return CliVersionStatus{.engine = std::move(id), .installed = probe.ran, .local_version = probe.version};
}

Result<void> cli_update(const std::string& engine, const std::string&, AppState&) {
  const std::string id = QTRY(check_engine(engine));
  // Neither offered engine is installed from npm or by a native installer, so there is no install
  // kind whatever program the settings name: nothing is installed, started or announced.
  return fail(fmt::format("{} 不支持一键安装/更新。", id));
}

}  // namespace quilm::app::dispatch::cli

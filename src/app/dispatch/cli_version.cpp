#include "app/dispatch/cli_version.h"

#include <fmt/format.h>

#include "core/record.h"
#include "core/text.h"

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

Result<void> cli_update(const std::string& engine, const std::string&, AppState&) {
  const std::string id = QTRY(check_engine(engine));
  // Neither offered engine is installed from npm or by a native installer, so there is no install
  // kind whatever program the settings name: nothing is installed, started or announced.
  return fail(fmt::format("{} 不支持一键安装/更新。", id));
}

}  // namespace quilm::app::dispatch::cli

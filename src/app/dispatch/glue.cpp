#include "app/dispatch/glue.h"

#include <fmt/format.h>

#include "engine/launch/prepare.h"

namespace quilm::app::dispatch::glue {

Result<PluginRunPlan> plan_plugin_agent_run(std::string_view plugin_id, std::string_view engine,
                                            std::optional<std::string> model, std::optional<bool> read_only,
                                            const std::optional<std::string>& request_id) {
  const bool ro = read_only.value_or(false);
  PluginRunPlan plan;
  plan.run_id = QTRY(agent_run_id(plugin_id, request_id));
  plan.allowed_tools = QTRY(::quilm::engine::plugin_read_only_tools(engine, ro));
  // A read-only Codex run uses Codex's own read-only planning mode: no model from the plugin, and the
  // plugin read-only permission.
  const bool codex_read_only = ro && engine == "codex";
  if (!codex_read_only) plan.model = std::move(model);
  if (codex_read_only) plan.permission = "plugin-read-only";
  return plan;
}

runtime::Task<Result<void>> wait_for_dsh_port(int port, std::string origin, bool ended_own_host,
                                              DshProbe probe, Sleep sleep) {
  for (int i = 0; i < kDshStopProbes; ++i) {
    if (!co_await probe(origin)) co_return Result<void>{};
    co_await sleep(kDshStopProbeGap);
  }
  if (ended_own_host)
    co_return fail(
        fmt::format("已结束 Velamor 启动的 dsh web，但端口 {} 仍有程序在应答。Velamor "
                    "不会结束不是它启动的进程，请手动关闭占用该端口的程序。",
                    port));
  co_return fail(fmt::format(
      "端口 {} 上的 DSH host 不是由 Velamor 启动的，Velamor 不会结束它。请在启动它的终端或程序里关闭。",
      port));
}

}  // namespace quilm::app::dispatch::glue

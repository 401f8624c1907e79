#include "app/dispatch/glue.h"

#include <fmt/format.h>

#include "core/ids.h"
#include "engine/launch/prepare.h"

namespace quilm::app::dispatch::glue {

namespace {

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<std::string> agent_run_id(std::string_view plugin_id, const std::optional<std::string>& request_id) {
  std::string tail;
  if (request_id) {
    if (request_id->size() != 32 || !std::all_of(request_id->begin(), request_id->end(), is_ascii_hex))
      return fail("requestId must contain exactly 32 ASCII hexadecimal characters");
    tail = *request_id;
  } else {
    tail = ids::uuid_v4_simple();
  }
  return fmt::format("pa-{}-{}", plugin_id, tail);
}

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

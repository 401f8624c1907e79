/*
 * Plans agent runs for plugins and drives the local DSH host through status, start and stop. Each
 * host command first loads the settings on the blocking pool, then works from that one snapshot,
 * so the endpoint stays the same throughout the command. Stopping ends the managed host and then
 * polls the port until nothing answers; the probe and the sleep are passed in, so the waiting loop
 * itself does no network or timer work. The state's dsh_host must be set before any host command
 * runs.
 */
#include "app/dispatch/glue.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "core/ids.h"
#include "core/runtime_asio.h"
#include "engine/adapters/dsh.h"
#include "engine/launch.h"

namespace quilm::app::dispatch::glue {

Result<PluginRunPlan> plan_plugin_agent_run(std::string_view plugin_id, std::string_view engine,
                                            std::optional<std::string> model, std::optional<bool> read_only,
                                            const std::optional<std::string>& request_id) {
  // An absent flag counts as false, so a run is read-only only on request.
  const bool ro = read_only.value_or(false);
  PluginRunPlan plan;
  plan.run_id = QTRY(agent_run_id(plugin_id, request_id));
  plan.allowed_tools = QTRY(::quilm::engine::plugin_read_only_tools(engine, ro));
  // A read-only Codex run uses Codex's own read-only planning mode: no model from the plugin, and the
  // plugin read-only permission.
  const bool codex_read_only = ro && engine == "codex";
  // For example, "codex" with read_only true and model "m" leaves the plan's model unset and sets
  // the permission; another engine with the same input keeps "m" and the default permission.
  if (!codex_read_only) plan.model = std::move(model);
  if (codex_read_only) plan.permission = "plugin-read-only";
  return plan;
}

runtime::Task<Result<void>> wait_for_dsh_port(int port, std::string origin, bool ended_own_host,
                                              DshProbe probe, Sleep sleep) {
  for (int i = 0; i < kDshStopProbes; ++i) {
    // True means something still answers. A port that is quiet at the first probe succeeds without
    // sleeping.
    if (!co_await probe(origin)) co_return Result<void>{};
    // The sleep also follows the last probe, so a limit of 3 would give three probes and three
    // gaps before the failure.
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

namespace {

settings::AppSettings settings_or_defaults() {
  auto s = settings::load_settings();
  // Settings that fail to load do not stop a host command; it goes on with the defaults.
  return s ? std::move(*s) : settings::AppSettings{};
}

}  // namespace

runtime::Task<dsh_host::DshHostStatus> dsh_host_status(AppState& state) {
  settings::AppSettings s = co_await runtime::on_blocking(settings_or_defaults);
  co_return co_await dsh_host::host_status(*state.dsh_host, std::move(s));
}

runtime::Task<Result<dsh_host::DshHostStatus>> dsh_host_start(AppState& state) {
  settings::AppSettings s = co_await runtime::on_blocking(settings_or_defaults);
  // The settings are passed without a move because the status call below needs them again.
  if (auto started = co_await dsh_host::spawn_host(*state.dsh_host, s); !started)
    co_return fail(std::move(started).error());
  co_return co_await dsh_host::host_status(*state.dsh_host, std::move(s));
}

runtime::Task<Result<settings::OkResult>> dsh_host_stop(AppState& state) {
  settings::AppSettings s = co_await runtime::on_blocking(settings_or_defaults);
  const dsh_host::DshHostEndpoint ep = dsh_host::host_endpoint(s);
  dsh_host::DshHostState& host = *state.dsh_host;
  // The result only picks the error text. With no managed host to end, the port is still probed,
  // and a silent one counts as stopped.
  const bool ended = co_await runtime::on_blocking([&host] { return dsh_host::stop_managed_host(host); });
  // Neither lambda captures anything, so their coroutines need no closure after suspending.
  DshProbe probe = [](const std::string& origin) -> runtime::Task<bool> {
    // Only a request that got no HTTP answer at all means the port is free; a 401 is an answer.
    co_return (co_await dsh_host::describe_host(origin)).kind != dsh_host::DescribeOutcome::Kind::unreachable;
  };
  Sleep sleep = [](std::chrono::steady_clock::duration d) -> runtime::Task<void> {
    co_await runtime::sleep_for(d);
  };
  if (auto quiet = co_await wait_for_dsh_port(ep.port, ep.origin, ended, std::move(probe), std::move(sleep));
      !quiet)
    co_return fail(std::move(quiet).error());
  co_return settings::OkResult{true};
}

}  // namespace quilm::app::dispatch::glue

// The DSH host's status for the settings page: read-only, never fails.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/timed_child.h"
#include "settings/settings.h"

namespace quilm::dsh_host {

Json to_json(const DshHostStatus& s) {
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["installed"] = s.installed;
  j["version"] = opt(s.version);
  j["host"] = s.host;
  j["port"] = s.port;
  j["origin"] = s.origin;
  j["autoStart"] = s.auto_start;
  j["running"] = s.running;
  j["ownership"] = opt(s.ownership);
  j["describe"] = s.describe ? *s.describe : Json(nullptr);
  j["webUrl"] = opt(s.web_url);
  j["error"] = opt(s.error);
  return j;
}

// Takes provider and model from the first namespaces entry whose ns is "agent-default-model". Each
// unexpected shape on the way yields an empty object instead of an error, and a blank or
// non-string member is left out: a value of {"provider": " x ", "model": ""} gives {"provider":
// "x"}.
Json describe_summary(const Json& describe) {
  Json out = Json::object();
  if (!describe.is_object()) return out;
  auto ns = describe.find("namespaces");
  if (ns == describe.end() || !ns->is_array()) return out;
  for (const Json& n : *ns) {
    if (!n.is_object()) continue;
    auto name = n.find("ns");
    if (name == n.end() || !name->is_string() || name->get_ref<const std::string&>() != "agent-default-model")
      continue;
    auto value = n.find("value");
    // A matching entry without an object value ends the search too, so a later duplicate of the
    // namespace is not consulted.
    if (value == n.end() || !value->is_object()) return out;
    for (const char* key : {"provider", "model"}) {
      auto v = value->find(key);
      if (v == value->end() || !v->is_string()) continue;
      const std::string_view t = text::trim(v->get_ref<const std::string&>());
      if (!t.empty()) out[key] = std::string(t);
    }
    return out;
  }
  return out;
}

std::optional<std::string> web_url(const std::string& origin, bool spawned_here,
                                   const std::optional<HostCredentials>& credentials) {
  // The link carries the launch token, so it needs both a host spawned here and loaded
  // credentials; with either one lacking there is no link.
  if (!spawned_here || !credentials) return std::nullopt;
  return fmt::format("{}/?token={}", origin, credentials->launch_token);
}

namespace {

// started can be true while version stays empty: the program ran but failed later, or printed only
// blank lines.
struct VersionProbe {
  bool started = false;
  std::optional<std::string> version;
};

// `program --version` within 10 seconds: whether it could be run, and the first non-empty line.
runtime::Task<VersionProbe> probe_version(std::string program) {
  engine::TimedRun run;
  run.spawn.argv = {program, "--version"};
  run.timeout = std::chrono::seconds(10);
  run.cap = 64 * 1024;
  auto r = co_await engine::run_timed(std::move(run));
  VersionProbe out;
  if (!r) {
    // Only a failure to start the program counts as "not installed"; with every other failure kind
    // it did run.
    out.started = r.error().kind != engine::TimedFailure::Kind::start;
    co_return out;
  }
  out.started = true;
  // For the output "\n dsh 1.2 \nmore" the first pass finds a blank line and goes on, the second
  // stores "dsh 1.2" and stops.
  std::string_view rest = r->out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, nl));
    if (!line.empty()) {
      out.version = std::string(line);
      break;
    }
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and a blank last line
    // would loop forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  co_return out;
}

}  // namespace

runtime::Task<DshHostStatus> host_status(DshHostState& state, settings::AppSettings settings) {
  using namespace boost::asio::experimental::awaitable_operators;
  const DshHostEndpoint ep = host_endpoint(settings);
  const std::string program = resolve_dsh_binary(settings);
  // Both probes run concurrently and the operator waits for both, so a slow version check doesn't
  // delay the start of the host probe.
  auto [version, probe] = co_await (probe_version(program) && describe_host(ep.origin));

  DshHostStatus s;
  s.installed = version.started;
  s.version = version.version;
  s.host = ep.host;
  s.port = ep.port;
  s.origin = ep.origin;
  s.auto_start = ep.auto_start;
  // Decides between "spawned" and "adopted" for a ready host, and whether a 401 is explained as
  // stale credentials of our own host or as a port taken by something else.
  const bool managed_here = managed_host_origin(state) == ep.origin;
  switch (probe.kind) {
    case DescribeOutcome::Kind::ready:
      s.running = true;
      s.ownership = managed_here ? "spawned" : "adopted";
      s.describe = describe_summary(probe.value);
      break;
    case DescribeOutcome::Kind::unauthorized:
      s.error = managed_here
                    ? std::string("host 已运行但凭据无效（401）。点「立即启动」重新拉起，凭据会随之更新。")
                    : port_in_use_message(ep.port, "HTTP 401");
      break;
    case DescribeOutcome::Kind::rejected:
      s.error = port_in_use_message(ep.port, probe.message);
      break;
    case DescribeOutcome::Kind::unreachable:
      s.error = probe.message;
      break;
  }
  const bool spawned = is_spawned_origin(ep.origin);
  // Capturing ep by reference holds because it lives in this coroutine's frame, which stays
  // suspended here until the load has finished.
  auto creds = co_await runtime::on_blocking([&ep] { return load_credentials(ep.origin); });
  s.web_url = web_url(ep.origin, spawned, creds);
  co_return s;
}

}  // namespace quilm::dsh_host

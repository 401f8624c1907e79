// The dsh, qoder, minimax and codebuddy catalogues: the running DSH host, a short agent session
// that lists what the agent offers (kept for the rest of the process), and CodeBuddy's help text.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agents/models/models.h"
#include "core/fs.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/dsh.h"
#include "engine/adapters/model_probes.h"
#include "engine/resolve.h"
#include "engine/timeline.h"
#include "settings/settings.h"

namespace quilm::models {

namespace {

// Guards g_qoder_cache. It is held for a lookup or a store and released before the probe is
// awaited, so a slow agent never blocks other callers. Two callers that both miss will both probe,
// and the later store replaces the earlier one.
std::mutex g_qoder_mu;
std::map<std::string, std::vector<EngineModel>> g_qoder_cache;  // engine id -> models
std::mutex g_minimax_mu;
// Unset means no probe has yet returned a usable list. An empty result and the fixed list are
// never stored here, so a failed probe is tried again on the next call.
std::optional<std::vector<EngineModel>> g_minimax_cache;

// The bound that the short overloads of qoder_catalog and minimax_catalog hand to the overloads
// with an explicit limit.
constexpr std::chrono::seconds kProbeLimit{20};

// Picks the folder handed to the agent probes. The error_code overload is used so that a missing
// temporary folder leads to the fallback instead of an exception.
std::string temp_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

// Folds a non-object, a missing key, a value that is not a string and a blank string into nullopt,
// so callers may pass any JSON value and need just one test. A value of "  m1 " comes back as
// "m1".
std::optional<std::string> trimmed_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string t(text::trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Settings that fail to load are replaced by the defaults, so a catalogue can still be attempted.
settings::AppSettings app_settings() { return settings::load_settings().value_or(settings::AppSettings{}); }

}  // namespace

// The first lock is released at the end of its block, before the second is taken. The two mutexes
// are never held together, so there is no lock order to respect.
void reset_probe_caches_for_tests() {
  {
    std::lock_guard lock(g_qoder_mu);
    g_qoder_cache.clear();
  }
  std::lock_guard lock(g_minimax_mu);
  g_minimax_cache.reset();
}

// ---- dsh ----

std::vector<EngineModel> dsh_catalog(const Json& answer) {
  std::vector<EngineModel> out;
  if (!answer.is_object()) return out;
  std::optional<std::string> def;
  // Both halves are needed, because the result must have the same "group/model" form as the ids
  // built below: provider "a" and model "b" give "a/b". With one half missing, the per-model flag
  // is used instead.
  if (auto d = answer.find("default"); d != answer.end() && d->is_object()) {
    auto p = trimmed_member(*d, "provider");
    auto m = trimmed_member(*d, "model");
    if (p && m) def = *p + "/" + *m;
  }
  auto groups = answer.find("groups");
  if (groups != answer.end() && groups->is_array()) {
    for (const Json& g : *groups) {
      if (!g.is_object()) continue;
      // "unknown" stands in when the id is missing or is not a string. An id that is a blank
      // string trims to empty instead, and then each model of that group is skipped further down.
      std::string group_id = "unknown";
      if (auto id = g.find("id"); id != g.end() && id->is_string()) group_id = id->get<std::string>();
      group_id = std::string(text::trim(group_id));
      auto models = g.find("models");
      if (models == g.end() || !models->is_array()) continue;
      for (const Json& m : *models) {
        if (!m.is_object()) continue;
        std::string model_id;
        if (auto id = m.find("id"); id != m.end() && id->is_string())
          model_id = std::string(text::trim(id->get_ref<const std::string&>()));
        if (group_id.empty() || model_id.empty()) continue;
        EngineModel e{.id = group_id + "/" + model_id, .provider = group_id};
        // Consulted while no default is known, so the answer's top-level default wins over flags,
        // and among flagged models the first one wins.
        if (!def)
          if (auto flag = m.find("default"); flag != m.end() && flag->is_boolean() && flag->get<bool>())
            def = e.id;
        // A name equal to the model's own id adds nothing and is left unset.
        if (auto name = trimmed_member(m, "name"); name && *name != model_id) e.name = *name;
        e.description = trimmed_member(m, "description");
        out.push_back(std::move(e));
      }
    }
  }
  if (def) put_first(out, *def);
  return out;
}

runtime::Task<Result<EngineCatalog>> dsh_engine_catalog() {
  auto load = [] { return app_settings(); };
  // Loading the settings goes through on_blocking, since it should not hold up the coroutine's
  // thread.
  settings::AppSettings s = co_await runtime::on_blocking(std::move(load));
  std::string origin = dsh_host::host_origin(s);
  std::string method = "session/modelCatalog";
  Result<Json> answer = co_await dsh_host::host_rpc(origin, std::move(method), Json::object());
  // Whatever the RPC error was, the caller gets this one message, which names the origin that was
  // tried.
  if (!answer) co_return fail("DSH host 未运行（" + origin + "）。在设置 → DeepSeek Harness 里启动后再试。");
  co_return EngineCatalog{.models = dsh_catalog(*answer), .authoritative = true};
}

// ---- qoder, qoder-cn ----

std::vector<EngineModel> qoder_models(std::string_view engine, const Json& reply) {
  std::vector<EngineModel> out;
  std::optional<std::string> current;
  for (const auto& m : engine::acp::available_models(reply)) {
    out.push_back(EngineModel{.id = m.id, .name = m.name, .provider = std::string(engine)});
    // The first model marked current is remembered and moved to the front after the loop, once the
    // list is complete.
    if (m.current && !current) current = m.id;
  }
  if (current) put_first(out, *current);
  return out;
}

// Resolves the program from the settings, then delegates to the four-argument overload, which
// holds the cache, the check and the time limit. The lambda copies the engine id, so it does not
// depend on this coroutine's parameter, which is moved from below.
runtime::Task<Result<EngineCatalog>> qoder_catalog(std::string engine) {
  auto load = [engine] { return engine::resolve::resolve_engine_binary(app_settings(), engine); };
  std::string program = co_await runtime::on_blocking(std::move(load));
  // Captures nothing, so the task it returns cannot refer to a closure that has already been
  // destroyed.
  QoderProbe probe = [](std::string program, std::string folder) -> runtime::Task<Result<Json>> {
    return engine::acp::list_models(std::move(program), std::move(folder));
  };
  co_return co_await qoder_catalog(std::move(engine), std::move(program), std::move(probe), kProbeLimit);
}

// The steps run in order: cache, program check, probe, store. Taking the probe and the limit as
// parameters lets a caller replace the agent process and shorten the wait.
runtime::Task<Result<EngineCatalog>> qoder_catalog(std::string engine, std::string program, QoderProbe probe,
                                                   std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(g_qoder_mu);
    // The cache is keyed by engine id alone, so once a list is stored the program argument is no
    // longer looked at for that engine. The list is copied while the lock is held.
    if (auto it = g_qoder_cache.find(engine); it != g_qoder_cache.end())
      co_return EngineCatalog{.models = it->second, .authoritative = true};
  }
  // Checked before the probe, so the IDE launcher is never started by it.
  if (engine::is_qoder_binary(program))
    co_return fail("qoderBin must point to qodercli, not the Qoder IDE launcher (`qoder`)");
  // The bound wraps the whole probe: when it strikes, the probe's task is cancelled, which drops
  // its agent process and so kills the agent's process group.
  auto raced = co_await (probe(program, temp_folder()) || runtime::sleep_for(limit));
  // The index follows the order of the operands: 0 is the probe, 1 is the timer. A probe that
  // returns an error still counts as finished, so it arrives with index 0 and is handled below.
  if (raced.index() == 1) co_return fail("Qoder 模型目录探测超时");
  Result<Json> reply = std::move(std::get<0>(raced));
  if (!reply) co_return fail(std::move(reply).error());
  std::vector<EngineModel> models = qoder_models(engine, *reply);
  // An empty list is returned but not stored, so the next call asks the agent again.
  if (!models.empty()) {
    std::lock_guard lock(g_qoder_mu);
    g_qoder_cache[engine] = models;
  }
  co_return EngineCatalog{.models = std::move(models), .authoritative = true};
}

// ---- minimax ----

namespace minimax {

// The provider is the part before the first slash: "minimax/MiniMax-M3" gives "minimax". Without a
// slash, find returns npos and substr yields the whole id.
EngineModel probe_model_entry(const std::string& id, const std::optional<std::string>& name) {
  const auto slash = id.find('/');
  return EngineModel{.id = id, .name = name, .provider = id.substr(0, slash)};
}

// The list shown when the probe gives nothing usable. Its ids keep the "provider/model" form that
// probe_model_entry splits.
std::vector<EngineModel> fixed_models() {
  return {
      EngineModel{.id = "minimax/MiniMax-M3", .name = "MiniMax-M3", .provider = "minimax"},
      EngineModel{.id = "minimax/MiniMax-M2.7",
                  .name = "MiniMax-M2.7",
                  .provider = "minimax",
                  .context_window = 200000},
      EngineModel{.id = "minimax/MiniMax-M2.7-highspeed",
                  .name = "MiniMax-M2.7-highspeed",
                  .provider = "minimax",
                  .context_window = 200000},
  };
}

}  // namespace minimax

runtime::Task<EngineCatalog> minimax_catalog() {
  auto load = [] { return engine::resolve::resolve_engine_binary(app_settings(), "minimax"); };
  std::string program = co_await runtime::on_blocking(std::move(load));
  co_return co_await minimax_catalog(std::move(program), kProbeLimit);
}

// Unlike the Qoder version this cannot report an error: a failed probe, a timeout and an empty
// list all end in the fixed list, marked as not authoritative.
runtime::Task<EngineCatalog> minimax_catalog(std::string program, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(g_minimax_mu);
    if (g_minimax_cache) co_return EngineCatalog{.models = *g_minimax_cache, .authoritative = true};
  }
  auto raced =
      co_await (engine::minimax_acp::list_models(program, temp_folder()) || runtime::sleep_for(limit));
  if (raced.index() == 0) {
    auto& probed = std::get<0>(raced);
    if (probed && !probed->empty()) {
      std::vector<EngineModel> models;
      for (const auto& m : *probed) models.push_back(minimax::probe_model_entry(m.id, m.name));
      // Taken after the list is built, and held just for the store and the return. No co_await may
      // be added below it in this block, or the mutex would stay locked across a suspension.
      std::lock_guard lock(g_minimax_mu);
      g_minimax_cache = models;
      co_return EngineCatalog{.models = std::move(models), .authoritative = true};
    }
  }
  co_return EngineCatalog{.models = minimax::fixed_models(), .authoritative = false};
}

// ---- codebuddy ----

namespace codebuddy {

namespace {
// The keys and values are views of string literals, which live as long as the program. Lookup is
// exact and case-sensitive, and model_entry shows the id itself when it finds no entry.
const std::map<std::string_view, std::string_view>& display_names() {
  static const std::map<std::string_view, std::string_view> names = {
      {"hy4-preview", "Hunyuan 4 Preview"},
      {"hy3", "Hunyuan 3"},
      {"hy3-x", "Hunyuan 3X"},
      {"step-5-preview", "Step 5 Preview"},
      {"space-bunny", "Space Bunny"},
      {"deepseek-v4-pro", "DeepSeek V4 Pro"},
      {"deepseek-v4.1-flash", "DeepSeek V4.1 Flash"},
      {"deepseek-flash", "DeepSeek Flash"},
      {"glm-5.3", "GLM 5.3"},
      {"glm-5.3-flash", "GLM 5.3 Flash"},
      {"glm-5.3-flashx", "GLM 5.3 FlashX"},
      {"glm-5.2", "GLM 5.2"},
      {"glm-5.1", "GLM 5.1"},
      {"glm-5v-turbo", "GLM 5V Turbo"},
      {"minimax-m3.1-flash", "MiniMax M3.1 Flash"},
      {"minimax-m3-pay", "MiniMax M3"},
      {"minimax-m2.7", "MiniMax M2.7"},
      {"kimi-k3", "Kimi K3"},
      {"kimi-k3.1-pro", "Kimi K3.1 Pro"},
      {"kimi-k3.1-pro-highspeed", "Kimi K3.1 Pro Highspeed"},
      {"kimi-k3-2", "Kimi K3.2"},
      {"kimi-k2.8-preview", "Kimi K2.8 Preview"},
      {"kimi-k2.7", "Kimi K2.7"},
      {"kimi-k2.6", "Kimi K2.6"},
      {"mimo-v2.6-pro", "MiMo V2.6 Pro"},
  };
  return names;
}
}  // namespace

// The files are tried in order, and within one file "model" comes before the environment entry. A
// CODEBUDDY_MODEL in settings.local.json therefore wins over a "model" in settings.json.
std::optional<std::string> current_model() {
  const auto dir = engine::home_from_env("CODEBUDDY_CONFIG_DIR", ".codebuddy");
  for (const char* name : {"settings.local.json", "settings.json"}) {
    auto text = fs::read_file(dir / name, 16u << 20);
    if (!text) continue;
    auto doc = json::parse(*text);
    // A file that does not parse to an object is passed over like a missing one, and the next file
    // is tried.
    if (!doc || !doc->is_object()) continue;
    if (auto m = trimmed_member(*doc, "model")) return m;
    // The type of "env" needs no check here, since trimmed_member returns nullopt for anything but
    // an object.
    if (auto env = doc->find("env"); env != doc->end())
      if (auto m = trimmed_member(*env, "CODEBUDDY_MODEL")) return m;
  }
  return std::nullopt;
}

// The id is kept whole, and just the name is built from its parts. For "custom:acme/glm-5.3" the
// prefix is "acme" and the model part "glm-5.3", which gives the name "acme/GLM 5.3" and the
// provider "enterprise".
EngineModel model_entry(std::string_view id) {
  std::string_view rest = id;
  const bool custom = rest.starts_with("custom:");
  // 7 is the length of "custom:".
  if (custom) rest.remove_prefix(7);
  std::optional<std::string_view> prefix;
  std::string_view model_part = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    prefix = rest.substr(0, slash);
    model_part = rest.substr(slash + 1);
  }
  std::string display(model_part);
  if (auto it = display_names().find(model_part); it != display_names().end())
    display = std::string(it->second);
  EngineModel m{.id = std::string(id), .name = prefix ? std::string(*prefix) + "/" + display : display};
  // Lower case serves the provider tests alone. They run top down and the first match wins;
  // "space-bunny" matches none and falls to "codebuddy".
  const std::string lower = text::to_lower(id);
  if (custom)
    m.provider = "enterprise";
  else if (lower.starts_with("hy") || lower.find("hunyuan") != std::string::npos)
    m.provider = "hunyuan";
  else if (lower.find("kimi") != std::string::npos)
    m.provider = "kimi";
  else if (lower.find("deepseek") != std::string::npos)
    m.provider = "deepseek";
  else if (lower.find("glm") != std::string::npos)
    m.provider = "chatglm";
  else if (lower.find("minimax") != std::string::npos)
    m.provider = "minimax";
  else if (lower.find("step") != std::string::npos)
    m.provider = "stepfun";
  else
    m.provider = "codebuddy";
  return m;
}

// Reads the parenthesised list after the marker. "(glm-5.3, custom:a/b, hy3|x, glm-5.3)" yields
// glm-5.3, hy3 and custom:a/b: the text from the bar on is cut, the repeat is dropped and custom
// models go last. Without the marker or the closing parenthesis the result is empty, and
// codebuddy_catalog then uses its fixed list.
std::vector<EngineModel> parse_help(std::string_view text) {
  constexpr std::string_view kMarker = "Currently supported: (";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + kMarker.size());
  const auto close = rest.find(')');
  if (close == std::string_view::npos) return {};
  rest = rest.substr(0, close);
  std::vector<std::string> ids;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) {
      const std::string id(text::trim(piece.substr(0, piece.find('|'))));
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    // Must come before remove_prefix: with no comma left, npos + 1 wraps to 0, nothing would be
    // removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<EngineModel> out;
  std::vector<EngineModel> custom;
  // The conditional picks which vector to append to, so both groups keep the order of the help
  // text.
  for (const auto& id : ids) (id.starts_with("custom:") ? custom : out).push_back(model_entry(id));
  out.insert(out.end(), custom.begin(), custom.end());
  return out;
}

// A selected model that the list lacks is added at the front, so the user's current choice still
// appears in the catalogue. Without a selection the order is left alone.
void put_current_first(std::vector<EngineModel>& models, const std::optional<std::string>& id) {
  if (!id) return;
  for (const auto& m : models)
    if (m.id == *id) {
      put_first(models, *id);
      return;
    }
  models.insert(models.begin(), model_entry(*id));
}

std::vector<EngineModel> fixed_models() {
  return {
      EngineModel{
          .id = "hy4-preview", .name = "Hunyuan 4 Preview", .provider = "hunyuan", .context_window = 256000},
      EngineModel{.id = "hy3", .name = "Hunyuan 3", .provider = "hunyuan", .context_window = 128000},
      EngineModel{.id = "deepseek-v4-pro",
                  .name = "DeepSeek V4 Pro",
                  .provider = "deepseek",
                  .context_window = 128000},
      EngineModel{.id = "glm-5.3", .name = "GLM 5.3", .provider = "chatglm", .context_window = 128000},
  };
}

}  // namespace codebuddy

runtime::Task<EngineCatalog> codebuddy_catalog() {
  auto read = [] { return codebuddy::current_model(); };
  std::optional<std::string> current = co_await runtime::on_blocking(std::move(read));
  std::vector<std::string> args = {"--help"};
  Result<std::string> out = co_await run_engine_cli("codebuddy", std::move(args));
  EngineCatalog c;
  if (out) c.models = codebuddy::parse_help(*out);
  // Has to be set before the fallback fills the list, or the fixed models would be reported as
  // authoritative.
  c.authoritative = !c.models.empty();
  if (c.models.empty()) c.models = codebuddy::fixed_models();
  // Runs after the fallback, so the current model leads whichever list is used. It has no effect
  // on the authoritative flag.
  codebuddy::put_current_first(c.models, current);
  co_return c;
}

}  // namespace quilm::models

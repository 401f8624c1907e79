/*
 * Builds the list of models an engine offers and turns it into JSON. list_engine_models() refuses
 * a disabled engine, then engine_catalog() asks whether the workspace is reached through a remote
 * transport. If it is, the engine's own commands run there and their output is parsed; if not, the
 * engine's local catalogue is used. The gateway request and the transport lookup go through
 * runtime::on_blocking, so they do not hold up the coroutines. On the remote and gateway paths a
 * failed source shortens the list, possibly to nothing, instead of becoming an error.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/client.h"
#include "agents/models/models.h"
#include "core/env.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/resolve.h"
#include "engine/timed_child.h"
#include "settings/config.h"
#include "settings/settings.h"

namespace quilm::models {

// `name` and `contextWindow` are written as null when unknown, while `description` is left out, so
// a reader can count on the first two keys being present.
Json to_json(const EngineModel& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name ? Json(*m.name) : Json(nullptr);
  if (m.description) j["description"] = *m.description;
  j["provider"] = m.provider;
  j["contextWindow"] = m.context_window ? Json(*m.context_window) : Json(nullptr);
  return j;
}

Json to_json(const EngineCatalog& c) {
  Json models = Json::array();
  for (const auto& m : c.models) models.push_back(to_json(m));
  Json j = Json::object();
  j["models"] = std::move(models);
  j["authoritative"] = c.authoritative;
  j["remote"] = c.remote;
  return j;
}

// An empty array is a success; only a missing or wrongly typed `models`, or text that is not a
// JSON object, fails. `label` starts the message to show whose output was bad.
Result<Json> models_array(std::string_view text, std::string_view label) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return fail(std::string(label) + ": not a JSON object");
  auto list = doc->find("models");
  if (list == doc->end() || !list->is_array()) return fail(std::string(label) + ": no models array");
  return std::move(*list);
}

// Null for a missing member or one of another type. The result points into `obj`, so it must not
// be kept longer than that.
const std::string* json_string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Takes integers only: 200000 is accepted, while 200000.0, "200000" and -1 give nullopt.
std::optional<std::uint64_t> json_count_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // nlohmann stores parsed non-negative integers as unsigned; the signed path below is for
  // negative numbers and for values built from signed integers in code.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

bool has_model(const std::vector<EngineModel>& models, std::string_view id) {
  return std::ranges::any_of(models, [&](const EngineModel& m) { return m.id == id; });
}

// The others keep their order: putting c first in a, b, c gives c, a, b. An id that is not listed
// changes nothing.
void put_first(std::vector<EngineModel>& models, std::string_view id) {
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (models[i].id != id) continue;
    if (i > 0) {
      EngineModel m = std::move(models[i]);
      models.erase(models.begin() + static_cast<std::ptrdiff_t>(i));
      models.insert(models.begin(), std::move(m));
    }
    return;
  }
}

// An entry already listed wins and is only moved, so its own name and context window stay; `model`
// itself is inserted only when its id is not listed.
void put_or_insert_first(std::vector<EngineModel>& models, const std::optional<EngineModel>& model) {
  if (!model) return;
  for (const auto& m : models) {
    if (m.id == model->id) {
      put_first(models, model->id);
      // The move invalidated the loop's iterators, so the loop must not go on.
      return;
    }
  }
  models.insert(models.begin(), *model);
}

// Runs a program to its end and returns both streams. A failed start, a run over 15 seconds or an
// unsuccessful exit status is an error, and the captured output is then dropped. The arguments are
// taken by value so that they live in the coroutine across its suspension.
runtime::Task<Result<CliOutput>> run_model_cli_streams(std::string program, std::vector<std::string> args) {
  const engine::resolve::Command command = engine::resolve::command_for_program(program);
  engine::TimedRun run;
  // The order matters: the resolved program, then the arguments command_for_program() puts before
  // the caller's, then the caller's own.
  run.spawn.argv.push_back(command.program);
  run.spawn.argv.insert(run.spawn.argv.end(), command.args.begin(), command.args.end());
  run.spawn.argv.insert(run.spawn.argv.end(), args.begin(), args.end());
  // The PATH an agent process gets, so that a script program finds its interpreter.
  auto vars = env::snapshot();
  vars["PATH"] = engine::resolve::child_path_value(program);
  run.spawn.env = std::move(vars);
  run.capture_out = true;
  run.capture_err = true;
  run.timeout = std::chrono::seconds(15);
  auto done = co_await engine::run_timed(std::move(run));
  if (!done) {
    if (done.error().kind == engine::TimedFailure::Kind::timeout) co_return fail("model command timed out");
    co_return fail(done.error().text);
  }
  if (!done->status.success()) co_return fail("model command ended with " + done->status.text());
  co_return CliOutput{text::from_utf8_lossy(done->out), text::from_utf8_lossy(done->err)};
}

runtime::Task<Result<std::string>> run_model_cli(std::string program, std::vector<std::string> args) {
  QCO_ASSIGN_OR_RETURN(CliOutput out, co_await run_model_cli_streams(std::move(program), std::move(args)));
  co_return std::move(out.out);
}

// Settings that fail to load are replaced by defaults, so the engine's program is still looked up.
runtime::Task<Result<CliOutput>> run_engine_cli_streams(std::string engine, std::vector<std::string> args) {
  settings::AppSettings s = settings::load_settings().value_or(settings::AppSettings{});
  std::string program = engine::resolve::resolve_engine_binary(s, engine);
  co_return co_await run_model_cli_streams(std::move(program), std::move(args));
}

runtime::Task<Result<std::string>> run_engine_cli(std::string engine, std::vector<std::string> args) {
  QCO_ASSIGN_OR_RETURN(CliOutput out, co_await run_engine_cli_streams(std::move(engine), std::move(args)));
  co_return std::move(out.out);
}

// ---- api ----

std::vector<EngineModel> api_models(const std::vector<std::string>& ids) {
  std::vector<EngineModel> out;
  // Views into `ids`, which outlives this vector; views into `out` could dangle when it grows. The
  // first of equal ids is kept and blank ones are dropped: a, " ", b, a gives a, b.
  std::vector<std::string_view> taken;
  for (const auto& id : ids) {
    if (text::trim(id).empty()) continue;
    if (std::find(taken.begin(), taken.end(), std::string_view(id)) != taken.end()) continue;
    taken.push_back(id);
    out.push_back(EngineModel{.id = id, .provider = "norv"});
  }
  return out;
}

// Makes a blocking request, so it belongs on a blocking thread, where api_catalog() runs it.
// Unreadable settings, no address, a failed request, a status outside 200 to 299 or an unexpected
// body all give an empty list, which api_catalog() takes as a reason to keep the stored ids.
std::vector<std::string> gateway_model_ids(const std::string& key) {
  auto s = settings::load_settings();
  if (!s) return {};
  auto it = s->extra.find("gatewayBaseUrl");
  if (it == s->extra.end() || !it->is_string()) return {};
  // Trailing slashes are cut so that an address ending in "/v1" and one ending in "/v1/" both lead
  // to "/v1/models".
  std::string base(text::trim(it->get_ref<const std::string&>()));
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return {};
  // The stored address already ends in "/v1"; the list is under it.
  auto r = account::http_client().get(base + "/models", {{"Authorization", "Bearer " + key}});
  if (!r || r->status < 200 || r->status > 299) return {};
  auto doc = json::parse(r->body);
  if (!doc || !doc->is_object()) return {};
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) return {};
  std::vector<std::string> ids;
  for (const Json& e : *data)
    if (e.is_object())
      if (auto id = e.find("id"); id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
  return ids;
}

// Supplies the selected account key and the HTTP fetch; the overload below takes both as arguments
// and so works with another fetch.
runtime::Task<EngineCatalog> api_catalog() {
  GatewayModelFetch fetch = gateway_model_ids;
  std::optional<std::string> key = account::selected_api_key();
  co_return co_await api_catalog(std::move(key), std::move(fetch));
}

// Starts from the ids stored under customModels["api"]. With a key, a non-empty fetch replaces
// them and is stored for the next call; without a key, or when nothing is fetched, the stored ids
// are the answer.
runtime::Task<EngineCatalog> api_catalog(std::optional<std::string> key, GatewayModelFetch fetch) {
  std::vector<std::string> ids;
  if (auto s = settings::load_settings())
    if (auto it = s->customModels.find("api"); it != s->customModels.end()) ids = it->second;
  if (key) {
    // An exception from the fetch counts as an empty result, so it does not fail the catalogue.
    auto job = [fetch = std::move(fetch), key = *key]() -> std::vector<std::string> {
      try {
        return fetch(key);
      } catch (const std::exception&) {
        return {};
      }
    };
    std::vector<std::string> fetched = co_await runtime::on_blocking(std::move(job));
    if (!fetched.empty()) {
      // The settings are loaded again under the lock, because the copy read at the start may be
      // stale after the fetch and saving it would undo changes made meanwhile. `fetched` is copied
      // in, as it is still needed below.
      auto store = [fetched]() {
        auto lock = settings::lock_settings();
        auto s = settings::load_settings();
        if (!s) return;
        s->customModels["api"] = fetched;
        (void)settings::save_settings(*s);
      };
      co_await runtime::on_blocking(std::move(store));
      ids = std::move(fetched);
    }
  }
  co_return EngineCatalog{.models = api_models(ids), .authoritative = false, .remote = false};
}

// ---- remote ----

namespace wsl {

// The path is put unquoted into a shell line, where the remote shell can expand a leading ~. One
// character other than a letter, a digit or - . / _ ~ rejects it: "~/bin/codex" passes, "/opt/my
// tools/codex" does not.
std::optional<std::string> remote_program(const engine::RemoteTransport& t, std::string_view engine) {
  auto it = t.engine_paths.find(std::string(engine));
  if (it == t.engine_paths.end() || it->second.empty()) return std::nullopt;
  const std::string& p = it->second;
  std::size_t i = 0;
  while (i < p.size()) {
    // Advances `i` past a whole character, so multi-byte letters are tested as letters and not
    // byte by byte.
    const char32_t cp = text::next_code_point(p, i);
    if (text::is_alphanumeric(cp)) continue;
    if (cp == '-' || cp == '.' || cp == '/' || cp == '_' || cp == '~') continue;
    return std::nullopt;
  }
  return p;
}

// Without a workspace the home folder is used. A workspace that is_shell_safe() rejects gives
// none, since it goes into the shell line unquoted as well.
std::optional<std::string> remote_folder(const engine::RemoteTransport& t) {
  if (!t.workspace) return std::string("~");
  if (!engine::wsl_transport::is_shell_safe(*t.workspace)) return std::nullopt;
  return *t.workspace;
}

// A failed command counts as empty output, so the worst result is an empty catalogue, still marked
// authoritative and remote; an engine without a branch here gets the same. `t` is a reference kept
// across suspensions, so the caller must keep the transport alive until the task ends.
runtime::Task<EngineCatalog> remote_catalog(const engine::RemoteTransport& t, std::string engine,
                                            ScriptRunner run) {
  EngineCatalog c{.authoritative = true, .remote = true};
  auto output_of = [&run](std::string script) -> runtime::Task<std::string> {
    Result<std::string> out = co_await run(std::move(script));
    co_return out ? std::move(*out) : std::string();
  };
  if (engine == "claude") {
    // The new UUID makes it practically impossible for the output to contain the separator by
    // chance. The script and the parser must be given the same one.
    const std::string separator = "=QUILM_SEP_" + ids::uuid_v4() + "=";
    std::string out = co_await output_of(claude::remote_script(separator));
    c.models = claude::remote_catalog_from_output(out, separator);
    co_return c;
  }
  if (engine != "pi" && engine != "omp" && engine != "codex" && engine != "kimi") co_return c;
  const std::optional<std::string> program = remote_program(t, engine);
  const std::optional<std::string> folder = remote_folder(t);
  if (!program || !folder) co_return c;
  // With ";" instead of "&&" the program runs even if the folder cannot be entered. Folder
  // "~/work" and program "codex" give `cd ~/work 2>/dev/null; codex`, to which each branch appends
  // its arguments.
  const std::string prefix = "cd " + *folder + " 2>/dev/null; " + *program;
  if (engine == "pi" || engine == "omp") {
    std::string out = co_await output_of(prefix + " models --json");
    if (auto listed = pi::parse_models_json(out)) c.models = std::move(*listed);
    co_return c;
  }
  if (engine == "codex") {
    std::string listed_out = co_await output_of(prefix + " debug models 2>/dev/null");
    // The variable is expanded by the remote shell, so this reads the configuration on that side,
    // not the local one.
    std::string config = co_await output_of("cat \"${CODEX_HOME:-$HOME/.codex}/config.toml\" 2>/dev/null");
    Result<std::vector<EngineModel>> listed = codex::parse_debug_models(listed_out);
    std::optional<EngineModel> configured = codex_config_model(config);
    // The configured model leads the list, or is the only entry when the listing failed or came
    // back empty.
    if (listed && !listed->empty()) {
      put_or_insert_first(*listed, configured);
      c.models = std::move(*listed);
    } else if (configured) {
      c.models = {*configured};
    }
    co_return c;
  }
  // kimi
  std::string config =
      co_await output_of("cat \"${KIMI_CODE_HOME:-$HOME/.kimi-code}/config.toml\" 2>/dev/null");
  std::optional<EngineModel> def = kimi::default_model_of(config);
  std::string listed_out = co_await output_of(prefix + " provider list --json 2>/dev/null");
  // Same rule as for Codex: the default model goes first, or stands alone when nothing is listed.
  std::vector<EngineModel> listed = kimi::parse_provider_list(listed_out);
  if (!listed.empty()) {
    put_or_insert_first(listed, def);
    c.models = std::move(listed);
  } else if (def) {
    c.models = {*def};
  }
  co_return c;
}

}  // namespace wsl

// ---- the command ----

namespace {

// claude_catalog() and grok_catalog() are plain calls and go to a blocking thread; the other
// engines' catalogues are coroutines and are awaited directly. An unknown engine gives an empty,
// authoritative catalogue.
runtime::Task<EngineCatalog> local_catalog_of(std::string engine) {
  if (engine == "claude") {
    auto job = [] { return claude_catalog(); };
    co_return co_await runtime::on_blocking(std::move(job));
  }
  if (engine == "codex") co_return co_await codex_catalog();
  if (engine == "kimi") co_return co_await kimi_catalog();
  if (engine == "grok") {
    auto job = [] { return grok_catalog(); };
    co_return co_await runtime::on_blocking(std::move(job));
  }
  if (engine == "pi" || engine == "omp") co_return co_await pi_catalog(engine);
  if (engine == "agy") co_return co_await agy_catalog();
  if (engine == "opencode") co_return co_await opencode_catalog();
  if (engine == "minimax") co_return co_await minimax_catalog();
  if (engine == "codebuddy") co_return co_await codebuddy_catalog();
  if (engine == "api") co_return co_await api_catalog();
  co_return EngineCatalog{.authoritative = true};
}

}  // namespace

// The check for a disabled engine is made only here; engine_catalog() does not repeat it for those
// who call it directly.
runtime::Task<Result<EngineCatalog>> list_engine_models(db::Db& db, std::string engine,
                                                        std::optional<std::string> workspace) {
  if (auto enabled = config::ensure_engine_enabled(engine); !enabled) co_return fail(enabled.error());
  auto task = engine_catalog(db, std::move(engine), std::move(workspace));
  co_return co_await std::move(task);
}

// The remote check comes first, so dsh or qoder in a remote workspace goes to remote_catalog(),
// which has no branch for them and returns an empty list. `db` must outlive the task.
runtime::Task<Result<EngineCatalog>> engine_catalog(db::Db& db, std::string engine,
                                                    std::optional<std::string> workspace) {
  if (workspace) {
    db::Db* dbp = &db;
    auto find = [dbp, path = *workspace] {
      return engine::wsl_transport::transport_for_workspace(*dbp, path);
    };
    std::optional<engine::RemoteTransport> t = co_await runtime::on_blocking(std::move(find));
    if (t) {
      // The runner holds its own copy of the transport, so the scripts it starts do not depend on
      // the local `t`.
      wsl::ScriptRunner run = [t = *t](std::string script) -> runtime::Task<Result<std::string>> {
        return engine::wsl_transport::run_remote_script(t, std::move(script));
      };
      co_return co_await wsl::remote_catalog(*t, std::move(engine), std::move(run));
    }
  }
  if (engine == "dsh") co_return co_await dsh_engine_catalog();
  if (engine == "qoder" || engine == "qoder-cn") co_return co_await qoder_catalog(std::move(engine));
  co_return co_await local_catalog_of(std::move(engine));
}

}  // namespace quilm::models

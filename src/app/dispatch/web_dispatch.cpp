#include "app/dispatch/web_dispatch.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/dispatch/app_commands.h"
#include "app/dispatch/dispatcher.h"
#include "app/dispatch/table.h"
#include "core/files.h"
#include "core/record.h"
#include "core/runtime_asio.h"
#include "platform/host/host.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/settings.h"
#include "web/dispatch/policy.h"
#include "web/dispatch/records.h"

namespace quilm::web::dispatch {
namespace {

namespace app_dispatch = ::quilm::app::dispatch;
namespace asio = boost::asio;
using host::Answer;
using host::CallError;

Answer refuse(std::string text) { return std::unexpected(CallError(std::move(text))); }

// The clipboard commands a remote client may name: the desktop's clipboard is the desktop user's,
// so they answer as an empty clipboard would, and nothing is read or written.
std::optional<Answer> answered_here(std::string_view name) {
  if (name == "clipboard_file_snapshot") return Json{{"paths", Json::array()}, {"changeCount", nullptr}};
  if (name == "clipboard_change_count" || name == "clipboard_set_file_paths") return Json(nullptr);
  if (name == "paste_clipboard_items") return Json{{"created", Json::array()}, {"failed", Json::array()}};
  return std::nullopt;
}

// The object the command's line reads: the record's, checked; "invalid args: " and the reader's
// message when the value does not fit.
Result<Json> line_arguments(const app_dispatch::Entry& e, Json&& args) {
  Json object = Json::object();
  if (e.record) {
    auto read = e.record->read(std::move(args));
    if (!read) return fail("invalid args: " + read.error());
    object = std::move(*read);
  }
  // The market is fetched afresh only when the desktop asks: a remote client cannot make the
  // application hammer the market.
  if (e.name == "plugin_fetch_index" || e.name == "plugin_fetch_featured") object = Json{{"force", false}};
  // The line reads the flag as required; the record lets it be left out.
  if (e.name == "list_file_index" && object.is_object()) {
    auto it = object.find("includeIgnored");
    if (it == object.end() || it->is_null()) object["includeIgnored"] = false;
  }
  return object;
}

// A text argument of the object, or "".
std::string text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file commands do not read the places that hold secrets (the application home, key and login
// folders), even inside a workspace: with a workspace at the home folder they would hand out what
// the masks keep back. The refusal is the workspace guard's own.
std::optional<std::string> secret_file_refusal(std::string_view name, const Json& object) {
  const bool path_command =
      name == "read_file" || name == "list_dir" || name == "search_text" || name == "list_file_index";
  if (!path_command && name != "git_diff") return std::nullopt;
  const std::string path = text_at(object, "path");
  std::vector<std::string> looked_at{path};
  if (name == "git_diff")
    looked_at.push_back((std::filesystem::path(path) / text_at(object, "file")).string());
  SecretPlaces secrets;
  for (const std::string& p : looked_at)
    // The guard within no folder at all refuses every path, in its own words.
    if (secrets.hold(p)) return files::guard_within(path, {}).error();
  return std::nullopt;
}

// Hits and entries of a search or an index below a workspace that lie in such places.
void drop_secret_entries(std::string_view name, const Json& object, Json& payload) {
  if (!payload.is_array()) return;
  const std::filesystem::path root = text_at(object, "path");
  const char* key = name == "search_text" ? "path" : "rel";
  Json kept = Json::array();
  SecretPlaces secrets;
  for (auto& item : payload) {
    auto it = item.is_object() ? item.find(key) : item.end();
    if (it != item.end() && it->is_string() && secrets.hold((root / it->get<std::string>()).string()))
      continue;
    kept.push_back(std::move(item));
  }
  payload = std::move(kept);
}

// Runs the call through the dispatcher and resumes with its answer. A call the dispatcher drops
// unrun (its session closed while it waited for the main thread) answers an error, so that the
// invocation still ends and gives back what it holds.
runtime::Task<Answer> await_invoke(host::Host& host, host::Invocation inv) {
  auto initiate = [&host, &inv](auto handler) {
    using H = decltype(handler);
    struct Completion {
      std::optional<H> handler;
      asio::any_io_executor ex;
      std::atomic<bool> answered{false};
      void complete(Answer a) {
        if (answered.exchange(true)) return;
        asio::post(ex, [h = std::move(*handler), a = std::move(a)]() mutable { std::move(h)(std::move(a)); });
      }
      ~Completion() {
        if (!answered.load()) complete(refuse("the session has closed"));
      }
    };
    auto done = std::make_shared<Completion>();
    done->ex = asio::get_associated_executor(handler, runtime::executor());
    done->handler.emplace(std::move(handler));
    app_dispatch::invoke(host, std::move(inv), [done](Answer a) { done->complete(std::move(a)); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(initiate,
                                                                                        asio::use_awaitable);
}

runtime::Task<Answer> update_settings(host::Host& host, Json object) {
  auto it = object.find("settings");
  auto incoming = json::read_value<settings::AppSettings>(it == object.end() ? Json() : *it);
  if (!incoming) co_return refuse("invalid args: " + incoming.error());
  auto job = [&host, in = std::move(*incoming)]() mutable {
    auto keep = [](settings::AppSettings sent, const settings::AppSettings& stored) {
      return keep_masked_credentials(keep_desktop_owned_settings(std::move(sent), stored), stored);
    };
    return settings::apply_settings_update(app_dispatch::app_commands::settings_update_effects(host),
                                           std::move(in), keep);
  };
  auto text = co_await runtime::on_blocking(std::move(job));
  if (text) co_return refuse(std::move(*text));
  co_return Json(nullptr);
}

// A provider entry sent back with the placeholders of a masked `get_cli_config` keeps the stored
// credentials there.
void keep_provider_credentials(Json& object) {
  auto entry = object.find("json");
  if (entry == object.end() || !entry->is_object()) return;
  auto config = config::load_cli_config();
  if (!config) return;  // the body reports the unreadable file itself
  const Json* stored = nullptr;
  const config::ProviderSection* section = config->section(text_at(object, "engine"));
  const std::string id = text_at(object, "id");
  if (section && section->providers.is_object() && section->providers.contains(id))
    stored = &section->providers[id];
  keep_masked_provider_fields(*entry, stored);
}

// A listed handle names its device again; any other value goes to the body as it came.
void device_for_handle(host::Host& host, Json& object) {
  auto db = host.state<db::Db>();
  auto id = object.find("id");
  if (!db || id == object.end() || !id->is_string()) return;
  auto devices = db->list_web_devices();
  if (!devices) return;
  const std::string handle = id->get<std::string>();
  for (const auto& d : *devices)
    if (device_handle(d.id) == handle) {
      *id = d.id;
      return;
    }
}

// The secrets a remote answer never carries.
void mask_answer(std::string_view name, const RemoteCaller& caller, Answer& answer) {
  if (name == "web_relay_status" && !answer) {
    std::string text = answer.error().text();
    mask_relay_key(text);
    answer = refuse(std::move(text));
    return;
  }
  if (!answer) return;
  const bool masked = name == "get_app_settings" || name == "get_cli_config" || name == "web_devices" ||
                      name == "web_relay_status" || (name == "web_access_status" && caller.relayed);
  if (!masked) return;
  Json v = host::payload_value(*answer);
  if (name == "get_app_settings")
    mask_app_settings(v);
  else if (name == "get_cli_config")
    mask_cli_config(v);
  else if (name == "web_devices")
    mask_device_ids(v);
  else if (name == "web_relay_status")
    mask_relay_key(v);
  else
    mask_access_token(v);
  *answer = std::move(v);
}

}  // namespace

runtime::Task<Answer> dispatch_web_command(host::Host& host, RemoteCaller caller, std::string name,
                                           Json args) {
  if (auto refused = reject_desktop_only(name)) co_return refuse(std::move(*refused));
  const app_dispatch::Entry* e = app_dispatch::find(name);
  if (!e || e->reach != app_dispatch::Reach::web) co_return refuse("unknown command: " + name);
  if (auto here = answered_here(name)) co_return std::move(*here);

  auto object = line_arguments(*e, std::move(args));
  if (!object) co_return refuse(std::move(object.error()));
  if (name == "update_app_settings") co_return co_await update_settings(host, std::move(*object));

  const bool file_command = name == "read_file" || name == "list_dir" || name == "search_text" ||
                            name == "list_file_index" || name == "git_diff";
  if (file_command) {
    auto refusal = co_await runtime::on_blocking(secret_file_refusal, std::string(name), *object);
    if (refusal) co_return refuse(std::move(*refusal));
  } else if (name == "upsert_provider") {
    auto job = [&object] { keep_provider_credentials(*object); };
    co_await runtime::on_blocking(std::move(job));
  } else if (name == "web_device_revoke") {
    auto job = [&host, &object] { device_for_handle(host, *object); };
    co_await runtime::on_blocking(std::move(job));
  }

  host::Invocation inv;
  inv.cmd = name;
  // search_text and list_file_index filter their answers against the object afterwards.
  const bool filtered = name == "search_text" || name == "list_file_index";
  inv.args = filtered ? *object : std::move(*object);
  inv.window_label = "web";
  inv.caller_gone = caller.closed;
  Answer answer = co_await await_invoke(host, std::move(inv));

  if (filtered && answer) {
    Json payload = host::payload_value(*answer);
    auto job = [&name, &object, &payload] { drop_secret_entries(name, *object, payload); };
    co_await runtime::on_blocking(std::move(job));
    *answer = std::move(payload);
  }
  mask_answer(name, caller, answer);
  co_return answer;
}

}  // namespace quilm::web::dispatch

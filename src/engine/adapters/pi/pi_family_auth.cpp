/*
 * Lists, stores and deletes provider API keys for two agents, "pi" with a JSON file and "omp" with
 * an SQLite table. The commands at the end resolve the agent directory first, which also rejects
 * other engine ids, and then take the branch for the engine. The two that change a store check the
 * provider before they open it and finish by reading it again, so a successful answer shows what
 * is stored and not what was asked for. Both listing paths meet in snapshot_of, which turns a key
 * or its absence into the entry of a known provider. No state is kept between calls.
 */
#include "engine/adapters/pi/pi_family_auth.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/sqlite.h"
#include "core/text.h"
#include "engine/adapters/pi/pi_family_env.h"

namespace quilm::engine::pi_family_auth {

namespace stdfs = std::filesystem;

namespace {

// Shared by replacing and deleting. The type filter keeps a provider's OAuth row out of reach, and
// the statement removes every api_key row of the provider, including rows with a disabled_cause
// that the listing skips.
constexpr std::string_view kDeleteApiKey =
    "DELETE FROM auth_credentials WHERE provider = ?1 AND credential_type = 'api_key'";

// symlink_status does not follow a link, so a link whose target is gone still counts as existing.
// The error code overload keeps a failing lookup from throwing.
bool file_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

std::string db_error(std::string_view what, const sqlite::Error& e) {
  return "[PI_FAMILY_AUTH_DB] " + std::string(what) + ": " + e.message;
}

// A null key means that none is stored. The pointer is used only during the call, so callers may
// pass the address of a local; the snapshot keeps what mask_key and key_source make of the key.
AuthProviderSnapshot snapshot_of(const KnownProvider& p, const std::string* key) {
  AuthProviderSnapshot s;
  s.id = std::string(p.id);
  if (p.env_var) s.env_var = std::string(*p.env_var);
  if (key) {
    s.state = "configured";
    s.masked_key = mask_key(*key);
    s.key_source = key_source(*key);
  } else {
    s.state = "none";
  }
  return s;
}

// Counts rows whatever their disabled_cause, unlike read_db_credentials. A key that the listing
// leaves out as disabled is therefore still found, and removed, by auth_delete_credential.
Result<std::int64_t> count_rows(sqlite::Connection& db, std::string_view provider, std::string_view type) {
  auto n = db.query_row(
      "SELECT COUNT(*) FROM auth_credentials WHERE provider = ?1 AND credential_type = ?2",
      [](const sqlite::Row& r) { return r.i64(0); }, provider, type);
  if (!n) return fail(db_error("count", n.error()));
  return *n;
}

// What agent.db holds: the last API key of each provider and the OAuth providers in row order.
struct DbCredentials {
  std::map<std::string, std::string> keys;
  std::vector<std::string> oauth;
};

Result<DbCredentials> read_db_credentials(sqlite::Connection& db) {
  auto st =
      db.prepare("SELECT provider, credential_type, data FROM auth_credentials WHERE disabled_cause IS NULL");
  if (!st) return fail(db_error("query", st.error()));
  DbCredentials out;
  // step() has three outcomes: an error, false at the end of the rows, and true with a row to
  // read. An error halfway drops what was gathered, so a partial list is never returned as a
  // complete one.
  for (;;) {
    auto more = st->step();
    if (!more) return fail(db_error("read credentials", more.error()));
    if (!*more) break;
    const sqlite::Row row = st->row();
    auto provider = row.text(0);
    if (!provider) return fail(db_error("row", provider.error()));
    auto type = row.opt_text(1);
    if (!type) return fail(db_error("row", type.error()));
    if (*type == "api_key") {
      // Only a JSON object with a text "key" is a usable key; anything else the agent wrote is
      // left for the agent to make sense of.
      auto data = row.value(2);
      const auto* text = std::get_if<std::string>(&data);
      if (!text) continue;
      auto parsed = json::parse(*text);
      if (!parsed || !parsed->is_object()) continue;
      auto key = parsed->find("key");
      if (key == parsed->end() || !key->is_string()) continue;
      // Assignment and not insert, so with two usable rows for one provider the later one replaces
      // the earlier. A later row without a usable key was skipped above and leaves the earlier key
      // in place.
      out.keys[*provider] = key->get<std::string>();
    } else if (*type == "oauth") {
      if (std::find(out.oauth.begin(), out.oauth.end(), *provider) == out.oauth.end())
        out.oauth.push_back(*provider);
    }
  }
  return out;
}

// A missing auth.json is a normal answer with exists = false and each provider unconfigured; an
// unreadable or corrupt one is an error.
Result<AuthListResult> list_pi(const stdfs::path& dir, ProviderList providers) {
  const stdfs::path path = dir / "auth.json";
  auto auth = QTRY(read_auth_json(path));
  AuthListResult out;
  out.store = {path.string(), "authJson", auth.has_value()};
  if (!auth) {
    out.providers = snapshot_unconfigured(providers);
    return out;
  }
  out.providers = snapshot_from_auth_json(providers, *auth);
  // Walks the whole file and not the provider list, so an OAuth login is reported even for an id
  // the caller's table lacks. A known provider with {"type": "oauth"} shows up twice: with state
  // "none" among the providers, and by its id here.
  for (auto it = auth->begin(); it != auth->end(); ++it) {
    // For a member that is not an object, end() stands for "no type", so the test below needs no
    // separate case.
    auto type = it.value().is_object() ? it.value().find("type") : it.value().end();
    if (type != it.value().end() && type->is_string() && type->get<std::string>() == "oauth")
      out.oauth_providers.push_back(it.key());
  }
  return out;
}

Result<AuthListResult> list_omp(const stdfs::path& dir, ProviderList providers) {
  const stdfs::path path = dir / "agent.db";
  AuthListResult out;
  out.store = {path.string(), "sqlite", false};
  // Checked before opening because open_agent_db reports a missing file as an error, while for a
  // listing it only means that nothing is stored yet.
  if (!file_exists(path)) {
    out.providers = snapshot_unconfigured(providers);
    return out;
  }
  sqlite::Connection db = QTRY(open_agent_db(dir, true));
  DbCredentials creds = QTRY(read_db_credentials(db));
  out.store.exists = true;
  out.providers = snapshot_from_agent_db(providers, creds.keys);
  out.oauth_providers = std::move(creds.oauth);
  return out;
}

}  // namespace

// The path goes through the lossy conversion because nlohmann's dump by default throws on strings
// that are not valid UTF-8, and a file name on Linux may hold any bytes.
Json models_file_info(const std::filesystem::path& path, std::string_view format, bool exists) {
  return Json{
      {"path", text::from_utf8_lossy(path.string())}, {"format", std::string(format)}, {"exists", exists}};
}

Json to_json(const AuthStoreInfo& v) {
  return Json{{"path", v.path}, {"kind", v.kind}, {"exists", v.exists}};
}

Json to_json(const AuthProviderSnapshot& v) {
  // envVar is present even without a value, as null, while maskedKey and keySource are left out
  // altogether when unset.
  Json j{{"id", v.id}, {"envVar", v.env_var ? Json(*v.env_var) : Json(nullptr)}, {"state", v.state}};
  if (v.masked_key) j["maskedKey"] = *v.masked_key;
  if (v.key_source) j["keySource"] = *v.key_source;
  return j;
}

Json to_json(const AuthListResult& v) {
  Json providers = Json::array();
  for (const auto& p : v.providers) providers.push_back(to_json(p));
  return Json{{"store", to_json(v.store)},
              {"providers", std::move(providers)},
              {"oauthProviders", v.oauth_providers}};
}

// The result points into the caller's list, so it is valid only as long as the table behind the
// span. Null means that the id is unknown.
const KnownProvider* known_provider(ProviderList providers, std::string_view id) {
  for (const auto& p : providers)
    if (p.id == id) return &p;
  return nullptr;
}

// Touches no store, which lets auth_set_api_key call it before anything is opened. The returned
// copy is trimmed, and that is the form that gets stored.
Result<std::string> validate_api_key(ProviderList providers, std::string_view provider,
                                     std::string_view key) {
  const KnownProvider* row = known_provider(providers, provider);
  if (!row) return fail("[PI_FAMILY_AUTH_UNKNOWN_PROVIDER] unknown provider: " + std::string(provider));
  if (!row->env_var)
    return fail("[PI_FAMILY_AUTH_OAUTH_ONLY] " + std::string(provider) +
                " is OAuth-only; log in from the CLI instead");
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return fail("[PI_FAMILY_AUTH_EMPTY_KEY] API key must not be empty");
  // Runs on the trimmed text, so only a line break that trimming left in place, as in "ab\ncd", is
  // refused.
  if (trimmed.find_first_of("\r\n") != std::string_view::npos)
    return fail("[PI_FAMILY_AUTH_INVALID_KEY] API key must not contain newlines");
  return std::string(trimmed);
}

// Goes by the provider list, so members of the file with other ids are ignored here. An entry
// counts only when its type is "api_key" and its key is a string; otherwise the provider comes out
// as "none".
std::vector<AuthProviderSnapshot> snapshot_from_auth_json(ProviderList providers, const Json& auth) {
  std::vector<AuthProviderSnapshot> out;
  out.reserve(providers.size());
  for (const auto& p : providers) {
    std::string key;
    bool found = false;
    auto entry = auth.is_object() ? auth.find(std::string(p.id)) : auth.end();
    if (entry != auth.end() && entry->is_object()) {
      auto type = entry->find("type");
      auto k = entry->find("key");
      if (type != entry->end() && type->is_string() && type->get<std::string>() == "api_key" &&
          k != entry->end() && k->is_string()) {
        key = k->get<std::string>();
        found = true;
      }
    }
    out.push_back(snapshot_of(p, found ? &key : nullptr));
  }
  return out;
}

std::vector<AuthProviderSnapshot> snapshot_from_agent_db(ProviderList providers,
                                                         const std::map<std::string, std::string>& keys) {
  std::vector<AuthProviderSnapshot> out;
  out.reserve(providers.size());
  for (const auto& p : providers) {
    auto it = keys.find(std::string(p.id));
    out.push_back(snapshot_of(p, it == keys.end() ? nullptr : &it->second));
  }
  return out;
}

std::vector<AuthProviderSnapshot> snapshot_unconfigured(ProviderList providers) {
  std::vector<AuthProviderSnapshot> out;
  out.reserve(providers.size());
  for (const auto& p : providers) out.push_back(snapshot_of(p, nullptr));
  return out;
}

// With no_mutex SQLite does not serialize calls on the connection, so it must not be used by two
// threads at once. Callers here keep it local to one command.
Result<sqlite::Connection> open_agent_db(const stdfs::path& agent_dir, bool read_only) {
  const stdfs::path path = agent_dir / "agent.db";
  int flags = sqlite::open_flags::no_mutex;
  if (read_only) {
    if (!file_exists(path)) return fail("[PI_FAMILY_AUTH_DB_MISSING] agent.db does not exist yet");
    flags |= sqlite::open_flags::read_only;
  } else {
    flags |= sqlite::open_flags::read_write | sqlite::open_flags::create;
  }
  // A plain file name, not a URI: a folder name holding "?" or "#" must not become open options.
  auto db = sqlite::Connection::open(path.string(), flags);
  if (!db) return fail("[PI_FAMILY_AUTH_DB] open " + path.string() + ": " + db.error().message);
  // The agent may be writing its store at the same moment.
  if (auto r = db->set_busy_timeout(std::chrono::seconds(5)); !r)
    return fail(db_error("busy_timeout", r.error()));
  // SQLite reads the file only when a first statement needs it, so this query also brings to light
  // a file that is not a database, not just a missing table.
  auto tables =
      db->query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'auth_credentials'",
                    [](const sqlite::Row& r) { return r.i64(0); });
  if (!tables) return fail(db_error("schema probe", tables.error()));
  if (*tables == 0)
    return fail(
        "[PI_FAMILY_AUTH_DB_SCHEMA] auth_credentials table missing \u2014 run omp once to initialize its "
        "store");
  return std::move(*db);
}

// agent_dir has already refused ids other than "pi" and "omp", so whatever is not "omp" here is
// "pi". The commands below rely on the same order.
Result<AuthListResult> auth_list(std::string_view engine_id, ProviderList providers) {
  const stdfs::path dir = QTRY(agent_dir(engine_id));
  if (engine_id == "omp") return list_omp(dir, providers);
  return list_pi(dir, providers);
}

Result<AuthListResult> auth_set_api_key(std::string_view engine_id, ProviderList providers,
                                        std::string_view provider_id, std::string_view key) {
  const stdfs::path dir = QTRY(agent_dir(engine_id));
  const std::string trimmed = QTRY(validate_api_key(providers, provider_id, key));
  const Json entry = {{"type", "api_key"}, {"key", trimmed}};
  if (engine_id == "omp") {
    sqlite::Connection db = QTRY(open_agent_db(dir, false));
    // The old key goes only together with the new one going in: a failing INSERT rolls the
    // DELETE back instead of losing the stored key.
    auto tx = db.transaction(sqlite::Transaction::Kind::immediate);
    if (!tx) return fail(db_error("replace key", tx.error()));
    if (auto r = db.execute(kDeleteApiKey, provider_id); !r) return fail(db_error("replace key", r.error()));
    const std::string data = json::dump(Json{{"key", trimmed}});
    if (auto r = db.execute("INSERT INTO auth_credentials (provider, credential_type, data, identity_key) "
                            "VALUES (?1, 'api_key', ?2, NULL)",
                            provider_id, data);
        !r)
      return fail(db_error("insert key", r.error()));
    if (auto r = tx->commit(); !r) return fail(db_error("insert key", r.error()));
    // Opens a second, read-only connection, which sees the new row only because the commit came
    // first.
    return list_omp(dir, providers);
  }
  const stdfs::path path = dir / "auth.json";
  // A missing file starts an empty object, but a corrupt one returns its error here, so it is not
  // replaced by a file holding just the new key. Members of other providers are carried over by
  // the rewrite.
  Json auth = QTRY(read_auth_json(path)).value_or(Json::object());
  auth[std::string(provider_id)] = entry;
  QTRY_VOID(write_auth_json(path, auth));
  return list_pi(dir, providers);
}

Result<AuthListResult> auth_delete_credential(std::string_view engine_id, ProviderList providers,
                                              std::string_view provider_id) {
  const stdfs::path dir = QTRY(agent_dir(engine_id));
  if (!known_provider(providers, provider_id))
    return fail("[PI_FAMILY_AUTH_UNKNOWN_PROVIDER] unknown provider: " + std::string(provider_id));
  const std::string id(provider_id);
  if (engine_id == "omp") {
    // Opening for writing would create the database, so a delete with no store just answers the
    // empty listing.
    if (!file_exists(dir / "agent.db")) return list_omp(dir, providers);
    sqlite::Connection db = QTRY(open_agent_db(dir, false));
    // The API key is looked for first. With both an api_key and an oauth row, one call removes the
    // key and succeeds, and a second call finds only the OAuth row and is refused. With neither
    // row the call changes nothing and still succeeds.
    if (QTRY(count_rows(db, id, "api_key")) > 0) {
      if (auto r = db.execute(kDeleteApiKey, id); !r) return fail(db_error("delete", r.error()));
    } else if (QTRY(count_rows(db, id, "oauth")) > 0) {
      return fail("[PI_FAMILY_AUTH_OAUTH_MANAGED] " + id +
                  " is an OAuth credential managed by omp itself; run `omp auth-broker logout " + id +
                  "` in a terminal");
    }
    return list_omp(dir, providers);
  }
  const stdfs::path path = dir / "auth.json";
  auto auth = QTRY(read_auth_json(path));
  if (!auth) return list_pi(dir, providers);
  // Only an entry of type "oauth" is refused; one of another type, or one that is not an object,
  // is erased. A missing entry is no error.
  if (auto entry = auth->find(id); entry != auth->end()) {
    auto type = entry->is_object() ? entry->find("type") : entry->end();
    if (type != entry->end() && type->is_string() && type->get<std::string>() == "oauth")
      return fail("[PI_FAMILY_AUTH_OAUTH_MANAGED] " + id +
                  " is an OAuth credential managed by pi itself; run `pi /logout` in a terminal");
    auth->erase(entry);
  }
  QTRY_VOID(write_auth_json(path, *auth));
  return list_pi(dir, providers);
}

}  // namespace quilm::engine::pi_family_auth

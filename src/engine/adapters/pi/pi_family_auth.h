// The pi-family credential stores and the three commands on them: list the stored API keys per
// known provider, store one, delete one. pi keeps its credentials in "auth.json" (a JSON object,
// one member per provider); omp keeps them in its SQLite database "agent.db", table
// auth_credentials. Both stores also hold OAuth logins, which the agents manage themselves: they are
// listed, never written or deleted from here.
//
// Keys are secrets: answers carry them masked only, and no text of this module logs one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fwd.h"
#include "core/json.h"
#include "core/result.h"

namespace quilm::engine::pi_family_auth {

// One provider the commands know: its id and the variable that carries its API key (none for a
// provider that only logs in with OAuth). The caller passes the well-known provider table.
struct KnownProvider {
  std::string_view id;
  std::optional<std::string_view> env_var;
};
using ProviderList = std::span<const KnownProvider>;

struct AuthStoreInfo {
  std::string path;
  std::string kind;  // "authJson" or "sqlite"
  bool exists = false;
};

struct AuthProviderSnapshot {
  std::string id;
  std::optional<std::string> env_var;
  std::string state;                      // "configured" or "none"
  std::optional<std::string> masked_key;  // left out of the JSON when none
  std::optional<std::string> key_source;  // left out of the JSON when none
};

struct AuthListResult {
  AuthStoreInfo store;
  std::vector<AuthProviderSnapshot> providers;
  std::vector<std::string> oauth_providers;
};

Json to_json(const AuthStoreInfo& v);
Json to_json(const AuthProviderSnapshot& v);
Json to_json(const AuthListResult& v);

// {"path", "format" ("json" or "yaml"), "exists"} of a models file; the path as text, characters
// it cannot hold replaced.
Json models_file_info(const std::filesystem::path& path, std::string_view format, bool exists);

// The first row with exactly this id.
const KnownProvider* known_provider(ProviderList providers, std::string_view id);
// The trimmed key, or "[PI_FAMILY_AUTH_UNKNOWN_PROVIDER] …", "[PI_FAMILY_AUTH_OAUTH_ONLY] …",
// "[PI_FAMILY_AUTH_EMPTY_KEY] …", "[PI_FAMILY_AUTH_INVALID_KEY] …" (first failure wins).
Result<std::string> validate_api_key(ProviderList providers, std::string_view provider, std::string_view key);

// One snapshot per provider, in list order. From an auth.json object: a member {"type": "api_key",
// "key": text}. From agent.db: the key read for the provider. Unconfigured: no key anywhere.
std::vector<AuthProviderSnapshot> snapshot_from_auth_json(ProviderList providers, const Json& auth);
std::vector<AuthProviderSnapshot> snapshot_from_agent_db(ProviderList providers,
                                                         const std::map<std::string, std::string>& keys);
std::vector<AuthProviderSnapshot> snapshot_unconfigured(ProviderList providers);

// "agent.db" in the agent directory. Read-only: the file must exist and is never created. For
// writing it is created when missing, as the agent itself would. Either way the auth_credentials
// table must be there. Errors "[PI_FAMILY_AUTH_DB_MISSING] …", "[PI_FAMILY_AUTH_DB] …",
// "[PI_FAMILY_AUTH_DB_SCHEMA] …".
Result<sqlite::Connection> open_agent_db(const std::filesystem::path& agent_dir, bool read_only);

// The commands ("pi" or "omp"). Setting and deleting answer the list as it is afterwards.
Result<AuthListResult> auth_list(std::string_view engine_id, ProviderList providers);
Result<AuthListResult> auth_set_api_key(std::string_view engine_id, ProviderList providers,
                                        std::string_view provider_id, std::string_view key);
Result<AuthListResult> auth_delete_credential(std::string_view engine_id, ProviderList providers,
                                              std::string_view provider_id);

}  // namespace quilm::engine::pi_family_auth

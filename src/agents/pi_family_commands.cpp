/*
 * Passes the list, set and delete calls for credentials on to the engine's module, adding the same
 * provider rows to each and returning its result unchanged.
 */
#include "agents/pi_family_commands.h"

#include <array>

#include "agents/provider_files.h"

namespace quilm::pi_family_commands {

namespace auth = engine::pi_family_auth;

namespace {

// KNOWN_PROVIDER_ENV_KEYS in the engine's row type, same rows, same order.
auth::ProviderList known_providers() {
  // Converted once, on the first call; the static array then lives until the program ends, so a
  // list that only refers to it stays valid.
  static const auto rows = [] {
    // Sized from the source table, so a row added there arrives here without a change.
    std::array<auth::KnownProvider, provider_files::KNOWN_PROVIDER_ENV_KEYS.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = {provider_files::KNOWN_PROVIDER_ENV_KEYS[i].id,
                provider_files::KNOWN_PROVIDER_ENV_KEYS[i].variable};
    return out;
  }();
  return rows;
}

}  // namespace

Result<auth::AuthListResult> auth_list(std::string_view engine_id) {
  return auth::auth_list(engine_id, known_providers());
}

Result<auth::AuthListResult> auth_set_api_key(std::string_view engine_id, std::string_view provider_id,
                                              std::string_view key) {
  return auth::auth_set_api_key(engine_id, known_providers(), provider_id, key);
}

Result<auth::AuthListResult> auth_delete_credential(std::string_view engine_id,
                                                    std::string_view provider_id) {
  return auth::auth_delete_credential(engine_id, known_providers(), provider_id);
}

}  // namespace quilm::pi_family_commands

// What a web-access client may not do or see that the desktop may: the desktop-only commands, the
// settings only the desktop changes, and the secrets taken out of remote answers.
//
// A remote client reaches the command bodies over plain HTTP on the LAN or through the relay, and
// its pages and caches live on a phone. Masking is no barrier against an approved client (it has
// terminals); it keeps secrets that no remote feature needs off its screens and out of its frames.
// Answers over the IPC socket stay as they are.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "settings/settings.h"

namespace quilm::web::dispatch {

// What a remote answer holds in place of a credential value.
inline constexpr std::string_view kMaskedSecret = "********";

// "desktop-only: {name} is only available on the desktop" for the seven commands that pair devices
// or drive the relay, none for any other name.
std::optional<std::string> reject_desktop_only(std::string_view name);

// The incoming record with the web access, pairing, relay and analytics settings (nine fields)
// copied whole from the stored one.
settings::AppSettings keep_desktop_owned_settings(settings::AppSettings incoming,
                                                  const settings::AppSettings& stored);
// The account credentials that came back as the placeholder take the stored values: the token,
// the API key, and each key matched by its prefix. A value typed over the placeholder stands.
settings::AppSettings keep_masked_credentials(settings::AppSettings incoming,
                                              const settings::AppSettings& stored);

// Every non-empty credential value of an `AppSettings` answer becomes the placeholder.
void mask_app_settings(Json& settings_json);
// Every non-empty string at a credential field of every provider entry of a `CliConfig` answer.
void mask_cli_config(Json& config_json);
// A provider entry sent back: credential fields that hold the placeholder take the stored entry's
// value there, or are left out when it has none.
void keep_masked_provider_fields(Json& entry, const Json* stored_entry);
// A `WebAccessInfo` answer: the token and the URL's token parameter.
void mask_access_token(Json& info_json);
// The relay key after "/agent?key=" in every text of the value (strings nested anywhere).
void mask_relay_key(Json& value);
void mask_relay_key(std::string& text);

// The name a remote client knows a device by: the device id is the cookie the gate admits, so a
// list that shows it would let any client act as every other one.
std::string device_handle(std::string_view device_id);
// A `WebDevice` list answer with every `id` replaced by its handle.
void mask_device_ids(Json& devices_json);

// The places under the profile folder whose files hold secrets (keys, cloud and login credentials,
// the application's home), which no remote client reads. They are looked up on disk when the value
// is made; one value serves a batch of paths (the hits of one search), on one thread.
class SecretPlaces {
 public:
  SecretPlaces();
  ~SecretPlaces();

  // Whether `path` lies in one of them, without reading the file: by name, taken through its links
  // as far as they exist, and by identity for what exists of it, so that a hard link to a secret
  // file or a secret folder mounted elsewhere counts as well.
  bool hold(std::string_view path);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether an open file may leave the machine: it lies in the user's profile folder (HOME, else the
// password database's home; with neither, nothing does), in none of the places `SecretPlaces` names,
// and is no agent's login file. `real` is the path the kernel reports for the descriptor and `st`
// its fstat. The places are looked up on disk anew for every file (a folder made later, a link put
// in place of one count at once).
bool servable_file(std::string_view real, const struct stat& st);

}  // namespace quilm::web::dispatch

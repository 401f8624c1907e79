#include "web/dispatch/policy.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "core/env.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/record.h"
#include "settings/config.h"
#include "settings/paths.h"

namespace quilm::web::dispatch {
namespace stdfs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 7> kDesktopOnly = {
    "web_relay_start",   "web_relay_stop", "web_relay_unattended", "web_relay_unattended_set",
    "relay_deploy_pack", "relay_deploy",   "web_device_approve",
};

// Every string leaf of `v`.
template <class F>
void each_string(Json& v, F&& f) {
  if (v.is_string()) {
    f(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& x : v) each_string(x, f);
  }
}

stdfs::path settle(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

std::optional<std::string> reject_desktop_only(std::string_view name) {
  for (std::string_view d : kDesktopOnly)
    if (name == d) return "desktop-only: " + std::string(name) + " is only available on the desktop";
  return std::nullopt;
}

settings::AppSettings keep_desktop_owned_settings(settings::AppSettings incoming,
                                                  const settings::AppSettings& stored) {
  incoming.webAuthEnabled = stored.webAuthEnabled;
  incoming.webAuthKey = stored.webAuthKey;
  incoming.webRelayUrl = stored.webRelayUrl;
  incoming.webRelayKey = stored.webRelayKey;
  incoming.webRelayUnattended = stored.webRelayUnattended;
  incoming.webAccessAutoStart = stored.webAccessAutoStart;
  incoming.webAccessPort = stored.webAccessPort;
  incoming.webAccessToken = stored.webAccessToken;
  incoming.analyticsEnabled = stored.analyticsEnabled;
  return incoming;
}

settings::AppSettings keep_masked_credentials(settings::AppSettings incoming,
                                              const settings::AppSettings& stored) {
  if (!incoming.norvAccount) return incoming;
  auto& in = *incoming.norvAccount;
  const settings::NorvAccount* old = stored.norvAccount ? &*stored.norvAccount : nullptr;
  // A placeholder with nothing stored behind it was never a value: it goes, rather than become
  // the credential.
  if (in.token == kMaskedSecret) in.token = old ? old->token : std::string();
  if (in.apiKey == kMaskedSecret) in.apiKey = old ? old->apiKey : std::string();
  for (auto& k : in.keys) {
    if (k.key != kMaskedSecret) continue;
    std::string kept;
    if (old)
      for (const auto& o : old->keys)
        if (o.prefix == k.prefix) {
          kept = o.key;
          break;
        }
    k.key = std::move(kept);
  }
  return incoming;
}

void mask_app_settings(Json& settings_json) {
  auto read = json::read_value<settings::AppSettings>(settings_json);
  if (!read) return;
  // The credential list is the store's own: the same names the save moves out of settings.json.
  constexpr std::string_view kStorePrefix = "/settings";
  for (const auto& [name, value] : settings::credential_values(*read)) {
    if (!name.starts_with(kStorePrefix)) continue;
    const Json::json_pointer at(name.substr(kStorePrefix.size()));
    if (settings_json.contains(at) && settings_json.at(at).is_string()) settings_json.at(at) = kMaskedSecret;
  }
}

void mask_cli_config(Json& config_json) {
  config::visit_config_credentials(config_json, [](const std::string&, Json& v) {
    if (!v.get_ref<const std::string&>().empty()) v = kMaskedSecret;
  });
}

void keep_masked_provider_fields(Json& entry, const Json* stored_entry) {
  std::vector<std::string> masked;
  config::visit_provider_credentials(entry, [&](const std::string& at, Json& v) {
    if (v.get_ref<const std::string&>() == kMaskedSecret) masked.push_back(at);
  });
  for (const std::string& at : masked) {
    const Json::json_pointer p(at);
    if (stored_entry && stored_entry->contains(p) && stored_entry->at(p).is_string()) {
      entry.at(p) = stored_entry->at(p);
      continue;
    }
    Json& parent = entry.at(p.parent_pointer());
    if (parent.is_object()) parent.erase(p.back());
  }
}

void mask_access_token(Json& info_json) {
  if (!info_json.is_object()) return;
  auto token = info_json.find("token");
  if (token == info_json.end() || !token->is_string()) return;
  const std::string value = token->get<std::string>();
  if (value.empty()) return;
  *token = kMaskedSecret;
  auto url = info_json.find("url");
  if (url == info_json.end() || !url->is_string()) return;
  std::string text = url->get<std::string>();
  for (size_t at = text.find(value); at != std::string::npos;
       at = text.find(value, at + kMaskedSecret.size()))
    text.replace(at, value.size(), kMaskedSecret);
  *url = std::move(text);
}

void mask_relay_key(std::string& text) {
  constexpr std::string_view kMark = "/agent?key=";
  for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at)) {
    at += kMark.size();
    // The key runs to the end of its query value; in a message the URL may be followed by text.
    size_t end = text.find_first_of("&# \t\r\n\"'<>", at);
    if (end == std::string::npos) end = text.size();
    if (end > at) text.replace(at, end - at, kMaskedSecret);
    at += end > at ? kMaskedSecret.size() : 0;
  }
}

void mask_relay_key(Json& value) {
  each_string(value, [](std::string& text) { mask_relay_key(text); });
}

std::string device_handle(std::string_view device_id) { return ids::sha256_hex(device_id).substr(0, 16); }

void mask_device_ids(Json& devices_json) {
  if (!devices_json.is_array()) return;
  for (auto& d : devices_json) {
    if (!d.is_object()) continue;
    auto id = d.find("id");
    if (id != d.end() && id->is_string()) *id = device_handle(id->get<std::string>());
  }
}

namespace {

// The profile folder's name as the system gives it: HOME, else the password database's entry.
std::optional<std::string> profile_name() {
  if (auto h = env::get("HOME"); h && !h->empty()) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir ||
      !*out->pw_dir)
    return std::nullopt;
  return std::string(out->pw_dir);
}

// The profile folder of that name, canonical; none when it names nothing that exists (never the current
// folder that `paths::home_dir` falls back to).
std::optional<stdfs::path> profile_folder(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  std::error_code ec;
  auto canonical = stdfs::canonical(*home, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// On Linux these are plain files, so each is named.
constexpr std::string_view kDenied[] = {
    ".ssh",       ".aws",   ".gnupg",           ".quilm-next", ".local/share/keyrings",
    ".config/gh", ".netrc", ".git-credentials",
};

// Agent logins, wherever the agent keeps its home.
bool login_file_name(std::string_view name) { return name == ".credentials.json" || name == "auth.json"; }

// A file or folder as the kernel knows it: the same pair is the same object, whatever path reached
// it (links, a renamed parent, a bind mount).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The secret places of a profile folder: the application home, then each of kDenied in it.
std::array<std::string, std::size(kDenied) + 1> secret_places(const std::string& profile) {
  std::array<std::string, std::size(kDenied) + 1> places;
  places[0] = paths::app_home().string();
  for (size_t i = 0; i < std::size(kDenied); ++i)
    places[i + 1] = (stdfs::path(profile) / kDenied[i]).string();
  return places;
}

// The identities of the secret places that exist now.
class SecretIds {
 public:
  explicit SecretIds(const std::string& profile) {
    for (const std::string& p : secret_places(profile))
      if (auto id = id_of(p.c_str())) ids_[count_++] = *id;
  }
  bool has(const FileId& id) const {
    return std::find(ids_.begin(), ids_.begin() + count_, id) != ids_.begin() + count_;
  }

 private:
  std::array<FileId, std::size(kDenied) + 1> ids_{};
  size_t count_ = 0;
};

// `path` and the folders above it, innermost first, up to "/".
template <class F>
bool any_folder_up(const std::string& path, F&& f) {
  std::string at;
  for (size_t end = path.rfind('/'); end != std::string::npos;
       end = end == 0 ? std::string::npos : path.rfind('/', end - 1)) {
    at.assign(path.data(), end == 0 ? 1 : end);
    if (f(at)) return true;
  }
  return false;
}

}  // namespace

struct SecretPlaces::State {
  stdfs::path app_home;             // through its links
  std::vector<stdfs::path> denied;  // kDenied in the profile folder, through their links
  std::optional<SecretIds> ids;     // with a profile folder named
  std::unordered_set<std::string> clear_folders;

  // Without a profile folder only the application home and the login files' names are known.
  bool named(const stdfs::path& real) const {
    if (fs::is_within(app_home, real)) return true;
    for (const stdfs::path& d : denied)
      if (fs::is_within(d, real)) return true;
    return login_file_name(real.filename().string());
  }
};

SecretPlaces::SecretPlaces() : state_(std::make_unique<State>()) {
  const auto name = profile_name();
  state_->app_home = settle(paths::app_home());
  if (const auto profile = profile_folder(name))
    for (std::string_view d : kDenied) state_->denied.push_back(settle(*profile / d));
  if (name) state_->ids.emplace(*name);
}

SecretPlaces::~SecretPlaces() = default;

bool SecretPlaces::hold(std::string_view path) {
  if (path.empty()) return false;
  const stdfs::path real = settle(stdfs::path(std::string(path)));
  if (state_->named(real)) return true;
  if (!state_->ids) return false;
  // What does not exist yet has no identity; the folders above it that do still count.
  const std::string text = real.string();
  if (auto id = id_of(text.c_str()); id && state_->ids->has(*id)) return true;
  return any_folder_up(text, [&](const std::string& folder) {
    if (state_->clear_folders.contains(folder)) return false;
    auto id = id_of(folder.c_str());
    if (id && state_->ids->has(*id)) return true;
    state_->clear_folders.insert(folder);
    return false;
  });
}

bool servable_file(std::string_view real, const struct stat& st) {
  if (real.empty() || real.front() != '/') return false;
  if (login_file_name(real.substr(real.rfind('/') + 1))) return false;
  auto name = profile_name();
  if (!name) return false;
  const auto profile = id_of(name->c_str());
  if (!profile) return false;
  // Looked up on disk for every file: a place made later, or a link put in place of one, counts at once.
  const SecretIds secret(*name);
  // The file and every folder above it, up to the root: one of them must be the profile folder and
  // none a secret place. Identities, not names, so that a place reached by another path counts.
  bool in_profile = false;
  auto refused = [&](const std::optional<FileId>& id) {
    if (!id || secret.has(*id)) return true;
    in_profile = in_profile || *id == *profile;
    return false;
  };
  if (refused(FileId{st.st_dev, st.st_ino})) return false;
  if (any_folder_up(std::string(real),
                    [&](const std::string& folder) { return refused(id_of(folder.c_str())); }))
    return false;
  return in_profile;
}

}  // namespace quilm::web::dispatch

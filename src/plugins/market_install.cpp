/*
 * Installs a plugin from the market by downloading its release assets into a private temporary
 * folder, checking them against the index, and handing that folder to install_package. The index
 * entry decides which files are fetched and which digest each must have. Nothing reaches
 * install_package until each pinned asset has matched and the manifest agrees with the index on id
 * and version. The temporary folder is removed whether the install succeeds or returns an error.
 */
#include "plugins/market_install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/fs.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "plugins/fsutil.h"
#include "plugins/manifest.h"

namespace quilm::plugins::market {

namespace {

// A JSON value as the error texts show it: Null, String("…"), Number(…), Bool(…), Array […],
// Object {…}.
std::string debug_form(const Json* v) {
  // A missing member and an explicit null both read as "Null", since member returns nullptr for
  // the former.
  if (!v || v->is_null()) return "Null";
  if (v->is_string()) return "String(" + fsutil::quoted(v->get<std::string>()) + ")";
  if (v->is_number()) return "Number(" + v->dump() + ")";
  if (v->is_boolean()) return std::string("Bool(") + (v->get<bool>() ? "true" : "false") + ")";
  if (v->is_array()) return "Array " + v->dump();
  return "Object " + v->dump();
}

// The pointer refers into v and is valid only while v lives unchanged.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A release asset: redirects to the download host followed (at most five, on the allowed
// protocols only), the body capped while it arrives.
Result<std::string> get_asset(const std::string& url, const std::string& protocols) {
  // Built for each call instead of using market_client, which sets no redirect limit or protocol
  // list; the protocols come from the market's configuration.
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(300);
  o.follow_redirects = true;
  o.max_redirects = kMaxAssetRedirects;
  o.max_body_bytes = kAssetCap;
  o.allowed_protocols = protocols;
  const http::Client client(o);
  auto target = http::parse_url_parts(url);
  if (!target) return fail(fmt::format("GET {}: {}", url, target.error()));
  http::Request req;
  req.target = *target;
  auto resp = client.fetch(req);
  if (!resp) {
    if (resp.error().kind == http::Error::Kind::body_too_large)
      return fail(fmt::format("GET {}: exceeds the {} byte cap", url, kAssetCap));
    return fail(fmt::format("GET {}: {}", url, resp.error().text));
  }
  if (resp->status < 200 || resp->status > 299)
    return fail(fmt::format("GET {}: HTTP {} {}", url, resp->status, http::reason_phrase(resp->status)));
  return std::move(resp->body);
}

}  // namespace

// An asset name serves both as the last URL segment and as the file name in the temporary folder,
// so it must be one plain component.
bool is_valid_asset_name(std::string_view name) { return is_plain_name(name); }

Result<PluginInfo> install_from_marketplace(Market& market, const std::filesystem::path& plugins_folder,
                                            const std::filesystem::path& registry, std::string_view id,
                                            const ProgressSink& progress, const std::filesystem::path& temp) {
  // All checks on the index entry come before the folder is made, so a failure among them leaves
  // nothing to clean up.
  QTRY_VOID(is_valid_id(id));
  auto list = QTRY(market.load_index(false));
  auto it = std::find_if(list->begin(), list->end(), [&](const MarketPlugin& p) { return p.id == id; });
  if (it == list->end()) return fail(fmt::format("{}: not in the marketplace index", id));
  const MarketPlugin entry = *it;
  if (!is_valid_repo_slug(entry.repo))
    return fail(fmt::format("{}: invalid repo slug {}", id, fsutil::quoted(entry.repo)));
  // The version is also the release tag in the download URL, so its form is settled before any URL
  // is built.
  if (!manifest::parse_version(entry.version))
    return fail(fmt::format("{}: index version {} is not x.y.z", id, fsutil::quoted(entry.version)));
  // The manifest is read back from the folder later and decides what gets installed, so it has to
  // be one of the pinned files.
  if (!entry.sha256.contains("manifest.json"))
    return fail(fmt::format("{}: index pins no manifest.json hash", id));
  for (const auto& [name, digest] : entry.sha256)
    if (!is_valid_asset_name(name))
      return fail(fmt::format("{}: invalid asset name {} in index", id, fsutil::quoted(name)));
  if (entry.sha256.size() > kMaxAssets)
    return fail(fmt::format("{}: index pins more than {} assets", id, kMaxAssets));

  // Our own folder in the shared temporary folder: made here (never one that already exists) and
  // private, so nobody else can put or swap a file among the checked assets.
  const auto folder = temp / fmt::format("quilm-market-{}-{}", id, ids::uuid_v4());
  if (::mkdir(folder.c_str(), 0700) != 0)
    return fail(fmt::format("mkdir {}: {}", folder.string(), fs::errno_text(errno)));
  // The steps run inside a lambda so that each early return, those of QTRY included, ends up at
  // the single remove_tree below.
  auto result = [&]() -> Result<PluginInfo> {
    std::size_t total = 0;
    for (const auto& [name, pin] : entry.sha256) {  // std::map: sorted byte by byte
      const auto url = fmt::format("{}/{}/releases/download/{}/{}", market.config().release_base, entry.repo,
                                   entry.version, name);
      auto bytes = QTRY(get_asset(url, market.config().asset_protocols));
      total += bytes.size();
      // kAssetCap bounds one asset and this bounds their sum. It is tested after each download,
      // before the bytes are hashed or written.
      if (total > kMaxAssetBytes)
        return fail(fmt::format("{}: release assets exceed {} bytes together", id, kMaxAssetBytes));
      const auto digest = ids::sha256_hex(bytes);
      // The digest is taken from the bytes in memory before they are written, so a mismatched
      // asset never reaches the folder. The comparison is of exact text, so a pin must use the
      // same letter case as sha256_hex.
      if (digest != pin)
        return fail(fmt::format("{}: SHA-256 mismatch (index pins {}, got {}) — refusing to install", name,
                                pin, digest));
      const auto file = folder / name;
      if (auto w = fs::write_file_atomic(file, bytes); !w)
        return fail(fmt::format("write {}: {}", file.string(), w.error()));
    }
    auto manifest_bytes = fs::read_file(folder / "manifest.json", kAssetCap);
    if (!manifest_bytes) return fail(manifest_bytes.error());
    auto manifest = json::parse(*manifest_bytes);
    if (!manifest)
      return fail(fmt::format("{}: downloaded manifest.json does not parse: {}", id, manifest.error()));
    // A matching digest shows that the bytes are the ones the index pins, not that they belong to
    // this plugin, so the manifest must name the same id.
    const Json* got_id = member(*manifest, "id");
    if (!got_id || !got_id->is_string() || got_id->get<std::string>() != id)
      return fail(
          fmt::format("{}: downloaded manifest id {} disagrees with the index", id, debug_form(got_id)));
    const Json* got_version = member(*manifest, "version");
    // Compared as text, not as numbers: "+1.2.0" in the index and "1.2.0" in the manifest disagree
    // although both have three numbers.
    if (!got_version || !got_version->is_string() || got_version->get<std::string>() != entry.version)
      return fail(fmt::format("{}: downloaded manifest version {} != index version {}", id,
                              debug_form(got_version), fsutil::quoted(entry.version)));
    // The manifest's icon says where the file goes in the package, and the index's icon is the URL
    // it comes from. Artwork is optional: when it is absent, cannot be fetched or cannot be
    // written, the reason is logged and the install goes on.
    if (auto icon = manifest_icon_path(*manifest)) {
      if (entry.icon) {
        auto bytes = http_get_capped(*entry.icon, kIconCap, std::chrono::seconds(300));
        if (!bytes)
          log::info("market", "{}: artwork unavailable: {}", id, bytes.error());
        else if (auto w = materialize_artwork(folder, *icon, *bytes); !w)
          log::info("market", "{}: artwork not materialized: {}", id, w.error());
      } else {
        log::info("market", "{}: manifest declares {} but the index carries no artwork", id,
                  fsutil::quoted(*icon));
      }
    }
    // Called inside the lambda because the folder must still exist while install_package reads
    // from it.
    return install_package(plugins_folder, registry, folder, "marketplace", progress);
  }();
  (void)fs::remove_tree(folder);
  return result;
}

}  // namespace quilm::plugins::market

/*
 * Downloads the plugin market's JSON documents and READMEs, joins them into one in-memory list,
 * and answers featured, README and update queries from it. load_index is the centre: it merges
 * index rows with plugin details and download counts, and the other queries look plugins up in the
 * list it returns. Results are cached with the time they were stored, each cache behind its own
 * mutex, held for cache access and not during downloads. Without a base address, load_index fails
 * before it sends a request. The artwork helpers near the end serve the install, which also reads
 * its digests from this list.
 */
#include "plugins/market.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "plugins/fsutil.h"
#include "plugins/manifest.h"
#include "plugins/plugins.h"
#include "plugins/registry.h"

namespace quilm::plugins::market {

QUILM_JSON_DEFINE(IndexEntry) = {
    {"id", &R::id},
    {"repo", &R::repo},
    {"name", &R::name},
    {"description", &R::description, defaulted},
    {"author", &R::author, defaulted},
};
QUILM_JSON_DEFINE(IndexDetail) = {
    {"id", &R::id},
    {"version", &R::version},
    {"tier", &R::tier, defaulted},
    {"updatedAt", &R::updated_at},
    {"minAppVersion", &R::min_app_version},
    {"sdkVersion", &R::sdk_version},
    {"permissions", &R::permissions, defaulted},
    {"sha256", &R::sha256, defaulted},
    {"screenshots", &R::screenshots, defaulted},
    {"icon", &R::icon},
};
// sha256 has no row here, which keeps the digests out of the JSON while install_from_marketplace
// still reads them from the in-memory list.
QUILM_JSON_DEFINE(MarketPlugin) = {
    {"id", &R::id},
    {"repo", &R::repo},
    {"name", &R::name},
    {"description", &R::description},
    {"author", &R::author},
    {"tier", &R::tier},
    {"version", &R::version},
    {"updatedAt", &R::updated_at},
    {"minAppVersion", &R::min_app_version},
    {"sdkVersion", &R::sdk_version},
    {"permissions", &R::permissions},
    {"downloads", &R::downloads},
    {"screenshots", &R::screenshots},
    {"icon", &R::icon},
};
QUILM_JSON_DEFINE(FeaturedRow) = {
    {"id", &R::id}, {"tagline", &R::tagline}, {"note", &R::note}, {"image", &R::image}};
QUILM_JSON_DEFINE(FeaturedPlugin) = {
    {"id", &R::id}, {"tagline", &R::tagline}, {"note", &R::note}, {"image", &R::image}};
QUILM_JSON_DEFINE(PluginUpdate) = {
    {"id", &R::id}, {"currentVersion", &R::current_version}, {"latestVersion", &R::latest_version}};

namespace {

// "/", "%", "?" and "#" are outside this set, so a name that passes cannot add a path segment, an
// escape or a query to the URLs built from it.
bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Code points 0-31 and 127-159 (the latter as their two-byte UTF-8 forms).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast a byte such as 0xC2 would be negative and count
    // as below 0x20.
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7f) return true;
    // U+0085 arrives as C2 85 and is caught, while U+00A9 is C2 A9 and passes. A C2 in the last
    // position has no second byte to test and is let through.
    if (u == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// One client is shared by all callers, including the detail workers of load_index running at the
// same time. It is built on the first call, and the language makes that initialization happen once
// even when threads race to it.
const http::Client& market_client() {
  static const http::Client client([] {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.max_body_bytes = 0;  // each document's own cap applies while streaming
    return o;
  }());
  return client;
}

template <class T>
Result<T> parse_as(std::string_view text, std::string_view what) {
  auto r = json::read_text<T>(text);
  if (!r) return fail(fmt::format("parse {}: {}", what, r.error()));
  return std::move(*r);
}

}  // namespace

// The body is collected chunk by chunk through on_body, so the cap works without trusting any
// announced length. When send yields a response, its status is judged before the cap, so an
// oversized error page is reported by its HTTP status.
Result<std::string> http_get_capped(const std::string& url, std::size_t cap,
                                    std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  std::string body;
  bool over = false;
  auto on_body = [&](std::string_view chunk) {
    // Tested before the append, so body never grows past the cap. With a cap of 65536 and 60000
    // bytes held, a chunk of 5536 still fits exactly; one of 5537 is dropped whole and ends the
    // transfer.
    if (body.size() + chunk.size() > cap) {
      over = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = market_client().send(req, on_body);
  if (!resp) return fail(fmt::format("GET {}: {}", url, resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return fail(fmt::format("GET {}: HTTP {} {}", url, resp->status, http::reason_phrase(resp->status)));
  if (over) return fail(fmt::format("GET {}: exceeds the {} byte cap", url, cap));
  return body;
}

// Splitting at the first "/" is enough: for "a/b/c" the name becomes "b/c", and slug_char refuses
// the second slash.
bool is_valid_repo_slug(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = repo.substr(0, slash), name = repo.substr(slash + 1);
  return !owner.empty() && !name.empty() && std::all_of(owner.begin(), owner.end(), slug_char) &&
         std::all_of(name.begin(), name.end(), slug_char);
}

std::string raw_repo_url(std::string_view raw_base, std::string_view repo) {
  return fmt::format("{}/{}/HEAD/", raw_base, repo);
}

std::optional<std::string> artwork_url(std::string_view raw_base, std::string_view repo,
                                       std::string_view path) {
  if (!is_valid_repo_slug(repo)) return std::nullopt;
  path = text::trim(path);
  if (path.empty() || path.size() > 1024 || has_control(path)) return std::nullopt;
  // An absolute https URL is returned in its parsed form and skips the repository prefix test
  // below; that test applies to relative paths.
  if (path.starts_with("https://")) {
    auto u = http::parse_url_parts(path);
    if (!u || u->host.empty()) return std::nullopt;
    return u->to_string();
  }
  // A relative path must not carry another scheme, start at the host's root or use backslashes,
  // since each could resolve to somewhere other than the repository folder.
  if (path.find("://") != std::string_view::npos || path.starts_with('/') ||
      path.find('\\') != std::string_view::npos)
    return std::nullopt;
  const auto base_text = raw_repo_url(raw_base, repo);
  auto base = http::parse_url_parts(base_text);
  if (!base) return std::nullopt;
  auto resolved = http::resolve_url(*base, path);
  if (!resolved) return std::nullopt;
  auto out = resolved->to_string();
  // Dot segments are judged after resolution, not in the raw text. For repository "o/r",
  // "docs/../a.png" becomes ".../o/r/HEAD/a.png" and is kept, while "../a.png" becomes
  // ".../o/r/a.png", lacks the "HEAD/" prefix and gives none. The base goes through to_string too,
  // so both sides are compared in the same form.
  if (!out.starts_with(base->to_string())) return std::nullopt;
  return out;
}

std::optional<std::string> clean_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = text::trim(*text);
  if (t.empty() || has_control(t)) return std::nullopt;
  return std::string(t);
}

// Pairs each installed id and version with the listed plugin of that id. Plugins missing from the
// list are passed over, and the result is sorted by id whatever order the input had.
std::vector<PluginUpdate> compute_updates(const std::vector<MarketPlugin>& list,
                                          const std::vector<std::pair<std::string, std::string>>& installed) {
  std::vector<PluginUpdate> out;
  for (const auto& [id, current] : installed) {
    auto it = std::find_if(list.begin(), list.end(), [&](const MarketPlugin& p) { return p.id == id; });
    if (it == list.end()) continue;
    auto a = manifest::parse_version(current), b = manifest::parse_version(it->version);
    // Arrays compare number by number from the left, so 1.9.0 is older than 1.10.0 because 9 < 10,
    // where a text comparison would say the opposite. An equal or newer installed version, or one
    // that does not parse on either side, yields no update.
    if (a && b && *a < *b) out.push_back({id, current, it->version});
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  return out;
}

MarketConfig default_config() {
  // The environment is read on the first call and kept; changing the variables afterwards has no
  // effect on this process.
  static const MarketConfig config = [] {
    MarketConfig c;
    // The market repository has no built-in address: the market answers that it is not configured
    // until one is named.
    c.base_url = std::string(text::trim(env::get("QUILM_MARKET_BASE_URL").value_or("")));
    c.raw_base = env::get("QUILM_MARKET_RAW_BASE").value_or("https://raw.githubusercontent.com");
    c.release_base = env::get("QUILM_MARKET_RELEASE_BASE").value_or("https://github.com");
    return c;
  }();
  return config;
}

Result<void> Market::require_address() const {
  if (config_.base_url.empty()) return fail(std::string(kMarketNotConfigured));
  return {};
}

// The id goes into the URL as given, so callers must have checked it with is_valid_id first, as
// load_index does.
Result<IndexDetail> Market::fetch_detail(std::string_view id) {
  QTRY_VOID(require_address());
  const auto url = fmt::format("{}/plugins/{}.json", config_.base_url, id);
  auto bytes = QTRY(http_get_capped(url, kDetailCap));
  return parse_as<IndexDetail>(bytes, url);
}

// force skips the cached copy, but the new list still replaces it. The lock is released before the
// downloads, so two callers that both find a stale cache may both fetch, and the later one to
// finish leaves its list in place. Callers hold a shared pointer to a const list, so a replacement
// never changes a list already handed out.
Result<Market::List> Market::load_index(bool force) {
  QTRY_VOID(require_address());
  if (!force) {
    std::lock_guard lk(index_mu_);
    if (index_ && fresh(index_->first)) return index_->second;
  }
  auto index_bytes = QTRY(http_get_capped(config_.base_url + "/community-plugins.json", kIndexCap));
  auto rows = QTRY(parse_as<std::vector<IndexEntry>>(index_bytes, "community-plugins.json"));

  std::map<std::string, std::uint64_t> counts;
  {
    // The counts are optional: a failed download or parse is logged and the list is built without
    // them. A plugin then has no downloads value, which is different from zero.
    auto bytes = http_get_capped(config_.base_url + "/download-counts.json", kCountsCap);
    Result<std::map<std::string, std::uint64_t>> parsed =
        bytes ? parse_as<std::map<std::string, std::uint64_t>>(*bytes, "download-counts.json")
              : Result<std::map<std::string, std::uint64_t>>(std::unexpected(bytes.error()));
    if (parsed)
      counts = std::move(*parsed);
    else
      log::line("market", "download counts unavailable: " + parsed.error());
  }

  // The details, at most 16 at a time: a few thousand rows at once would run out of descriptors and
  // silently lose plugins. Results keep the order of the rows.
  std::vector<std::optional<Result<IndexDetail>>> details(rows.size());
  {
    // fetch_add hands each index to exactly one worker, and details already has its full size, so
    // the workers write separate slots and need no lock. A slot stays empty when its row has an
    // invalid id.
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < rows.size();) {
        if (!is_valid_id(rows[i].id)) continue;
        details[i] = fetch_detail(rows[i].id);
      }
    };
    // The jthreads join when this block ends, so every slot is final before the loop below reads
    // it. pool is declared after next and worker because it must be destroyed, and so joined,
    // before the things its threads refer to. Three rows start three threads; no rows start none.
    std::vector<std::jthread> pool;
    for (std::size_t n = 0; n < std::min(kMaxParallelDetails, rows.size()); ++n) pool.emplace_back(worker);
  }

  auto list = std::make_shared<std::vector<MarketPlugin>>();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (auto valid = is_valid_id(row.id); !valid) {
      log::line("market", "skipping index row: " + valid.error());
      continue;
    }
    // Dereferencing is allowed because the id has just passed the same test that made a worker
    // fill this slot. The check that follows is on the fetch result, not on the optional.
    auto& detail = *details[i];
    if (!detail) {
      log::info("market", "skipping {}: {}", row.id, detail.error());
      continue;
    }
    // A detail for another id would attach that plugin's version and digests to this row, so the
    // row is dropped.
    if (detail->id != row.id) {
      log::info("market", "skipping {}: detail id {} disagrees", row.id, detail->id);
      continue;
    }
    MarketPlugin p;
    p.id = row.id;
    p.repo = row.repo;
    p.name = row.name.empty() ? row.id : row.name;
    p.description = row.description;
    p.author = row.author;
    p.tier = detail->tier;
    p.version = detail->version;
    p.updated_at = detail->updated_at;
    p.min_app_version = detail->min_app_version;
    p.sdk_version = detail->sdk_version;
    p.permissions = detail->permissions;
    if (auto c = counts.find(row.id); c != counts.end()) p.downloads = c->second;
    // An entry artwork_url refuses is left out on its own; the plugin and its other screenshots
    // stay.
    for (const auto& s : detail->screenshots)
      if (auto url = artwork_url(config_.raw_base, row.repo, s)) p.screenshots.push_back(*url);
    if (detail->icon) p.icon = artwork_url(config_.raw_base, row.repo, *detail->icon);
    p.sha256 = detail->sha256;
    list->push_back(std::move(p));
  }
  List shared = std::move(list);
  std::lock_guard lk(index_mu_);
  // The hour counts from here, after all downloads are done, not from the start of the fetch.
  index_ = {config_.now(), shared};
  return shared;
}

// Keeps the order of the rows and joins each with its index entry, whose repo is needed to resolve
// the image. Only rows that make it into the result count towards the limit, so duplicates and
// unknown ids take no place.
std::vector<FeaturedPlugin> Market::parse_featured(const std::vector<FeaturedRow>& rows,
                                                   const std::vector<MarketPlugin>& list) {
  std::vector<FeaturedPlugin> out;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (out.size() == kMaxFeatured) {
      log::info("market", "featured.json has more than {} rows — ignoring the rest", kMaxFeatured);
      break;
    }
    // The first row of an id wins. The id is recorded before the index lookup, so a repeated
    // unknown id is logged once.
    if (!seen.insert(row.id).second) continue;
    auto it = std::find_if(list.begin(), list.end(), [&](const MarketPlugin& p) { return p.id == row.id; });
    if (it == list.end()) {
      log::info("market", "featured row {} is not in the index — skipped", row.id);
      continue;
    }
    FeaturedPlugin f;
    f.id = row.id;
    f.tagline = clean_text(row.tagline);
    f.note = clean_text(row.note);
    if (row.image) f.image = artwork_url(config_.raw_base, it->repo, *row.image);
    out.push_back(std::move(f));
  }
  return out;
}

// Caches the raw rows rather than the joined plugins, so every call matches them against the
// current index. force refreshes featured.json alone; the index may still come from its cache.
Result<std::vector<FeaturedPlugin>> Market::fetch_featured(bool force) {
  QTRY_VOID(require_address());
  std::optional<std::vector<FeaturedRow>> rows;
  if (!force) {
    std::lock_guard lk(featured_mu_);
    if (featured_ && fresh(featured_->first)) rows = featured_->second;
  }
  if (!rows) {
    auto bytes = http_get_capped(config_.base_url + "/featured.json", kFeaturedCap);
    auto parsed = bytes ? parse_as<std::vector<FeaturedRow>>(*bytes, "featured.json")
                        : Result<std::vector<FeaturedRow>>(std::unexpected(bytes.error()));
    if (parsed) {
      std::lock_guard lk(featured_mu_);
      featured_ = {config_.now(), *parsed};
      rows = std::move(*parsed);
    } else {
      log::line("market", "featured list unavailable: " + parsed.error());
      // A failed fetch is treated as an empty list and is not cached, so the next call tries
      // again.
      rows.emplace();
    }
  }
  if (rows->empty()) return std::vector<FeaturedPlugin>{};
  auto list = QTRY(load_index(false));
  return parse_featured(*rows, *list);
}

void Market::readme_cache_put(const std::string& id, std::string text) {
  std::lock_guard lk(readme_mu_);
  std::erase_if(readmes_, [&](const auto& e) { return !fresh(e.second.first); });
  // Expired entries are already gone at this point. If 64 fresh ones remain and the id is new, the
  // whole cache is emptied and holds one entry afterwards; refreshing an id already present clears
  // nothing. The map thus never exceeds its limit.
  if (readmes_.size() >= kReadmeCacheEntries && !readmes_.contains(id)) readmes_.clear();
  readmes_[id] = {config_.now(), std::move(text)};
}

// A fresh cached text is returned without consulting the index. Otherwise both spellings of the
// file name are tried in order, and if neither works the error of the second attempt is the one
// returned.
Result<std::string> Market::fetch_readme(std::string_view id) {
  QTRY_VOID(is_valid_id(id));
  {
    std::lock_guard lk(readme_mu_);
    if (auto it = readmes_.find(std::string(id)); it != readmes_.end() && fresh(it->second.first))
      return it->second.second;
  }
  auto list = QTRY(load_index(false));
  auto it = std::find_if(list->begin(), list->end(), [&](const MarketPlugin& p) { return p.id == id; });
  if (it == list->end()) return fail(fmt::format("{}: not in the marketplace index", id));
  if (!is_valid_repo_slug(it->repo)) return fail(fmt::format("{}: invalid repo slug {}", id, it->repo));
  std::string error;
  for (auto name : {"README.md", "readme.md"}) {
    auto bytes = http_get_capped(raw_repo_url(config_.raw_base, it->repo) + name, kReadmeCap);
    if (!bytes) {
      error = bytes.error();
      continue;
    }
    if (!text::is_valid_utf8(*bytes)) {
      error = fmt::format("{}: not UTF-8: invalid utf-8 sequence", id);
      continue;
    }
    readme_cache_put(std::string(id), *bytes);
    return std::move(*bytes);
  }
  return fail(error);
}

Result<std::vector<PluginUpdate>> Market::check_updates(const std::filesystem::path& registry,
                                                        const std::filesystem::path& plugins_folder) {
  auto list = QTRY(load_index(false));
  auto state = QTRY(read_json_file(registry));
  std::vector<std::pair<std::string, std::string>> installed;
  // Records from other sources are left out, so they never show up as updates.
  for (const auto& [id, record] : state.plugins)
    if (record.source == "marketplace" || record.source == "local")
      installed.emplace_back(id, plugin_info(plugins_folder, id, record).version);
  std::sort(installed.begin(), installed.end());
  return compute_updates(*list, installed);
}

// With no "/" in the allowed set, a passing text is a single path component. Only the whole names
// "." and ".." are refused; "a..b" passes.
bool is_plain_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && std::all_of(text.begin(), text.end(), slug_char);
}

// "icon.png?v=2" makes sense as a URL but would be an odd file name, so paths with a query or
// fragment are refused here.
std::optional<std::string> materializable_artwork_path(std::string_view text) {
  auto safe = is_safe_artwork_path(text);
  if (!safe || safe->starts_with("https://") || safe->find_first_of("?#") != std::string::npos)
    return std::nullopt;
  return safe;
}

// A missing icon, one that is not a string, or a manifest that is not an object gives none rather
// than an error.
std::optional<std::string> manifest_icon_path(const Json& manifest) {
  if (!manifest.is_object() || !manifest.contains("icon") || !manifest["icon"].is_string())
    return std::nullopt;
  return materializable_artwork_path(manifest["icon"].get<std::string>());
}

Result<void> materialize_artwork(const std::filesystem::path& package, std::string_view path,
                                 std::string_view bytes) {
  auto rel = materializable_artwork_path(path);
  // Checked again here because joining with an absolute path would discard the package folder
  // altogether.
  if (!rel) return fail(fmt::format("{}: not a materializable artwork path", fsutil::quoted(path)));
  const auto file = package / *rel;
  std::error_code ec;
  quilm::fs::create_dirs(file.parent_path(), ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", file.parent_path().string(), fsutil::error_text(ec)));
  if (auto w = fs::write_file_atomic(file, bytes); !w)
    return fail(fmt::format("write {}: {}", file.string(), w.error()));
  return {};
}

// Built on first use and shared by the commands below, so they all see the same caches.
Market& market() {
  static Market m(default_config());
  return m;
}

Result<std::vector<MarketPlugin>> plugin_fetch_index(bool force) {
  auto list = QTRY(market().load_index(force));
  // Copies the list, so the caller owns its result and the cached one stays untouched.
  return *list;
}

Result<std::vector<FeaturedPlugin>> plugin_fetch_featured(bool force) {
  return market().fetch_featured(force);
}

Result<std::string> plugin_fetch_market_readme(std::string id) { return market().fetch_readme(id); }

Result<std::vector<PluginUpdate>> plugin_check_updates() {
  return market().check_updates(registry_path(), plugins_dir());
}

}  // namespace quilm::plugins::market

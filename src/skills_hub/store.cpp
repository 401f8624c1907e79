/*
 * Lists and searches a remote skill store and installs its packages as managed skills. Listings
 * arrive as JSON and become SkillhubEntry values; an item without a slug string is dropped. An
 * install normalizes the slug, downloads the zip from the main address or else the mirror, unpacks
 * it into a staging folder, checks for a SKILL.md, swaps the folder into place and then writes the
 * registry entry. The store mutex is held for the whole local part of an install, and the hub
 * mutex only around the two replacement checks, the swap and the registry write. Failures come
 * back as Result texts.
 */
#include "skills_hub/store.h"

#include <sys/stat.h>
#include <zip.h>

#include <mutex>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "skills_hub/client.h"
#include "skills_hub/folders.h"

namespace quilm::skills_hub {

Json to_json(const SkillhubEntry& e) {
  // An absent optional becomes a JSON null, so the object has the same keys for each entry and a
  // reader need not test for missing ones.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"slug", e.slug},
              {"name", e.name},
              {"description", e.description},
              {"version", e.version},
              {"downloads", e.downloads},
              {"stars", e.stars},
              {"category", opt(e.category)},
              {"publisher", opt(e.publisher)},
              {"iconUrl", opt(e.iconUrl)},
              {"homepage", opt(e.homepage)},
              {"verified", e.verified},
              {"installed", e.installed}};
}

bool scan::has_skill_md(std::string_view slug) {
  // A slug that managed_path refuses counts as not installed and raises no error.
  auto m = fsutil::managed_path(slug);
  return m && find_skill_md(*m).has_value();
}

namespace skillhub {

namespace {

// A string member trimmed; a string of blanks is the empty text and still counts as given.
// (provider_files::trimmed_string answers nothing for blanks, which would drop such items.)
std::optional<std::string> text_of(const Json& item, std::string_view key) {
  const Json* v = member(item, key);
  // A number, an object or a missing key gives nothing, which callers can tell apart from a blank
  // text.
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(text::trim(v->get_ref<const std::string&>()));
}

// The first key that holds a string wins, even a blank one: with the keys name and displayName, a
// name of two spaces and a displayName of "Foo" give "" and not "Foo".
std::string first_text(const Json& item, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto t = text_of(item, k)) return *t;
  return {};
}

// Reads a count that cannot fail: 7 gives 7, while -3, 2.5, the string "7" and a missing key give
// 0.
uint64_t count_of(const Json& item, std::string_view key) {
  const Json* v = member(item, key);
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return 0;
}

std::string store_host() {
  std::string base = endpoints().store_api_base;
  // The scheme goes first, because the cut at the first ':' or '/' below would otherwise stop
  // right behind the scheme's name. A base with neither character is kept whole.
  auto s = base.find("://");
  if (s != std::string::npos) base = base.substr(s + 3);
  return base.substr(0, base.find_first_of("/:"));
}

// One store install at a time: staging, swap and registry steps never interleave.
std::mutex& store_install_mutex() {
  // Created on the first call; the language makes that initialization happen once, even with
  // several threads.
  static std::mutex m;
  return m;
}

std::string fs_error_text(const std::error_code& ec) { return fs::errno_text(ec.value()); }

// Discards the archive on each way out of unpack_package. An opened archive owns its source, so
// the source is released with it.
struct ZipGuard {
  zip_t* z = nullptr;
  ~ZipGuard() {
    if (z) zip_discard(z);
  }
};

// Removes the staging folder when an install ends early. An empty path switches it off, which
// install_blocking uses once the folder has been swapped into place.
struct StagingGuard {
  stdfs::path path;
  ~StagingGuard() {
    if (!path.empty()) fsutil::remove_path(path);
  }
};

}  // namespace

std::optional<std::string> normalize_slug(std::string_view text) {
  // After trimming, 1 to 100 bytes are allowed and no dot at either end, so "." and ".." fail, as
  // does "a/b" for its slash. " my-skill " gives "my-skill". The result names a folder and goes
  // into URLs unescaped, so widening the character set affects both.
  std::string_view s = text::trim(text);
  if (s.empty() || s.size() > 100 || s.front() == '.' || s.back() == '.') return std::nullopt;
  // The unsigned char matters: std::isalnum is undefined for the negative values a plain char can
  // have.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return std::nullopt;
  return std::string(s);
}

std::string percent_encode(std::string_view t) { return ids::percent_encode(t, "-._~"); }

// What every listing gives: the slug (none: no entry), the name and description from the first of
// their keys that holds a text, the version, and whether the skill is installed here.
std::optional<SkillhubEntry> listed_entry(const Json& item, std::initializer_list<std::string_view> name_keys,
                                          std::initializer_list<std::string_view> description_keys) {
  auto slug = text_of(item, "slug");
  if (!slug) return std::nullopt;
  SkillhubEntry e;
  e.slug = *slug;
  e.name = first_text(item, name_keys);
  e.description = first_text(item, description_keys);
  e.version = first_text(item, {"version"});
  // Asked of the disk and not of the registry, so a managed skill of this folder name counts as
  // installed whatever its origin.
  e.installed = scan::has_skill_md(e.slug);
  return e;
}

std::optional<SkillhubEntry> showcase_entry(const Json& item) {
  // The first key present wins, so name goes before displayName here, the reverse of search_entry.
  auto listed = listed_entry(item, {"name", "displayName"}, {"description_zh", "description", "summary"});
  if (!listed) return std::nullopt;
  SkillhubEntry& e = *listed;
  e.downloads = count_of(item, "downloads");
  e.stars = count_of(item, "stars");
  e.category = text_of(item, "category");
  // Unlike the other texts the publisher's name is taken as it is, untrimmed.
  if (const Json* p = member(member(item, "publisher"), "name"); p && p->is_string())
    e.publisher = p->get<std::string>();
  e.iconUrl = text_of(item, "iconUrl");
  e.homepage = text_of(item, "homepage");
  // Only a JSON true counts; 1 or the string "true" leaves the entry unverified.
  const Json* v = member(item, "verified");
  e.verified = v && v->is_boolean() && v->get<bool>();
  return listed;
}

std::optional<SkillhubEntry> search_entry(const Json& item) {
  // Search results carry the shared members only; counts stay 0, the optional texts stay empty and
  // verified stays false.
  return listed_entry(item, {"displayName", "name"}, {"summary", "description"});
}

// Each step that can fail (client, request, status, parsing) returns a text of its own. The host
// in these texts comes from the configured store base, not from the url argument.
Result<Json> fetch_json(const std::string& url) {
  auto client = http::client();
  if (!client) return fail(client.error().into_hub_error().message);
  auto r = client->client.get(url, {{"Accept", "application/json"}});
  if (!r) return fail("请求 " + store_host() + " 失败: " + r.error());
  if (r->status < 200 || r->status > 299)
    return fail(store_host() + " 返回 HTTP " + std::to_string(r->status));
  auto value = json::parse(r->body);
  if (!value) return fail("解析 " + store_host() + " 响应失败: " + value.error());
  return value;
}

Result<std::string> download_package(const std::string& url) {
  auto client = http::client();
  if (!client) return fail(client.error().into_hub_error().message);
  std::string body;
  bool too_big = false;
  quilm::http::Request req;
  req.url = url;
  auto r = client->client.send(req, [&](std::string_view chunk) {
    // Tested before the append, so body does not grow past the limit: exactly 16,777,216 bytes
    // pass, and the chunk that would exceed that is dropped and stops the transfer.
    if (body.size() + chunk.size() > kMaxPackageBytes) {
      too_big = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!r) return fail("下载技能包失败: " + r.error());
  // The status is judged before the bytes, so an error page is reported by its HTTP code and not
  // as a broken zip.
  if (r->status < 200 || r->status > 299) return fail("下载技能包失败: HTTP " + std::to_string(r->status));
  if (too_big) return fail("读取技能包失败: larger than " + std::to_string(kMaxPackageBytes) + " bytes");
  // A cheap look at the signature; whether the archive can really be read shows in unpack_package.
  if (body.size() < 4 || !body.starts_with("PK")) return fail("技能包不是有效的 zip 文件");
  return body;
}

namespace {

// The entries `entry` makes of the items listed under `key` in the store's answer from `url`.
Result<std::vector<SkillhubEntry>> fetch_entries(const std::string& url, const char* key,
                                                 std::optional<SkillhubEntry> (*entry)(const Json&)) {
  auto answer = fetch_json(url);
  if (!answer) return fail(answer.error());
  // An answer without an array under the key gives an empty list and not a failure, and items that
  // the entry function rejects are left out one by one.
  std::vector<SkillhubEntry> out;
  if (const Json* list = member(*answer, key); list && list->is_array())
    for (const auto& item : *list)
      if (auto e = entry(item)) out.push_back(std::move(*e));
  return out;
}

}  // namespace

Result<std::vector<SkillhubEntry>> catalog(std::string_view section_in) {
  std::string section(section_in);
  static constexpr std::string_view kSections[] = {"hot", "trending", "newest", "recommended", "featured"};
  // An unknown section falls back to "hot", so the text put into the URL is one of the five names
  // and needs no escaping.
  if (std::find(std::begin(kSections), std::end(kSections), section) == std::end(kSections)) section = "hot";
  return fetch_entries(endpoints().store_api_base + "/api/v1/showcase/" + section, "skills", &showcase_entry);
}

Result<std::vector<SkillhubEntry>> search(std::string_view query) {
  const std::string q(text::trim(query));
  // A blank query answers with an empty list and sends no request.
  if (q.empty()) return std::vector<SkillhubEntry>{};
  return fetch_entries(endpoints().store_api_base + "/api/v1/search?q=" + percent_encode(q) + "&limit=40",
                       "results", &search_entry);
}

namespace {

// A skill of that folder name from a repository, or a store copy edited since its install, is not
// replaced without the user's say: the same refusal as a repository install.
Result<void> refuse_replacing(std::string_view slug, const std::string& id, const stdfs::path& managed) {
  for (const auto& e : registry::load().skills) {
    // Case is ignored because "Demo" and "demo" are one folder on a file system that ignores case.
    if (!same_text_ignoring_case(json_text(member(e, "directory")), slug)) continue;
    if (json_text(member(e, "id")) != id)
      return fail("Skill directory \"" + std::string(slug) + "\" is already managed by " +
                  json_text(member(e, "repoOwner")) + "/" + json_text(member(e, "repoName")));
    // The signature stored at install time is compared with one taken now. Without a recorded
    // hash, or with nothing at the managed path, there is no edit to protect and the install may
    // go on.
    const Json* hash = member(e, "contentHash");
    struct stat st {};
    if (hash && hash->is_string() && ::lstat(managed.c_str(), &st) == 0 &&
        fsutil::tree_signature(managed) != hash->get<std::string>())
      return fail("The managed copy has local changes; reinstalling would overwrite them");
  }
  return {};
}

// Writes member `i` of the archive below `staging` (a folder, or a file of at most kMaxMemberBytes
// that adds to `total`); link members and names that would leave the folder are passed over.
Result<void> unpack_member(zip_t* archive, zip_uint64_t i, const stdfs::path& staging, std::vector<char>& buf,
                           size_t& total) {
  std::error_code ec;
  zip_stat_t st;
  zip_stat_init(&st);
  // libzip marks in st.valid which fields it filled, so the name is used only after its bit has
  // been checked.
  if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return fail(std::string("读取压缩包条目失败: ") + zip_strerror(archive));
  const std::string raw_name = st.name;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // For Unix archives the upper 16 bits of the attributes are the file mode. Attributes of
  // 0xA1FF0000 shift to 0xA1FF, and the type bits 0xA000 mean a symbolic link.
  if (zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
      ((attributes >> 16) & S_IFMT) == S_IFLNK)
    return {};  // a link member: never created
  // The name is first normalized as text and then resolved against the staging folder. Either
  // refusal returns success, so the remaining members are still unpacked.
  auto clean = fsutil::normalize_rel_path(raw_name);
  if (!clean) return {};
  auto out = fsutil::resolve_inside(staging, *clean);
  if (!out) return {};
  // Zip marks a folder by a trailing slash, so the raw name is tested and not the normalized one.
  if (raw_name.ends_with("/")) {
    quilm::fs::create_dirs(*out, ec);
    if (ec) return fail("创建目录失败: " + fs_error_text(ec));
    return {};
  }
  // An archive may hold a file without listing its folders, so the parents are made here too.
  quilm::fs::create_dirs(out->parent_path(), ec);
  if (ec) return fail("创建目录失败: " + fs_error_text(ec));
  // Encrypted members and methods libzip cannot decompress (the 0 asks about decompression) are
  // refused before opening, with the member's name in the text.
  if (((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) ||
      ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)))
    return fail("解压文件失败: " + raw_name);
  zip_file_t* f = zip_fopen_index(archive, i, 0);
  if (!f) return fail(std::string("解压文件失败: ") + zip_strerror(archive));
  std::string content;
  bool failed = false;
  // Inflating stops one byte past the member limit, whatever the member's header claims.
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    content.append(buf.data(), size_t(n));
    // Tested after the append, so content can reach one buffer beyond the limit, 2,097,152 +
    // 65,536 = 2,162,688 bytes, before the loop ends.
    if (content.size() > kMaxMemberBytes) break;
  }
  // Copied before zip_fclose, which frees the handle that owns the error text.
  std::string why = failed ? zip_file_strerror(f) : "";
  zip_fclose(f);
  if (failed) return fail("解压文件失败: " + why);
  if (content.size() > kMaxMemberBytes) return fail("压缩包内文件过大: " + raw_name);
  // The sum runs over all members and is tested before the write. Sixteen members of 2 MiB reach
  // exactly 32 MiB and pass; one more byte in a later member fails the package.
  total += content.size();
  if (total > kMaxUnpackedBytes) return fail("压缩包内文件过大: " + raw_name);
  if (auto w = fs::replace_within(staging, *clean, content); !w)
    return fail("写入文件失败: " + w.error().text);
  return {};
}

// Unpacks the downloaded package into the staging folder, within the member count and size limits.
Result<void> unpack_package(const std::string& package, const stdfs::path& staging) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip reads straight from package, which must
  // outlive the archive.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &zerr);
  ZipGuard archive;
  if (src) archive.z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!archive.z) {
    std::string why = zip_error_strerror(&zerr);
    // Opening takes over the source only when it succeeds, so after a failure it is freed by hand.
    // The error text is copied above before zip_error_fini releases it.
    if (src) zip_source_free(src);
    zip_error_fini(&zerr);
    return fail("读取压缩包失败: " + why);
  }
  zip_error_fini(&zerr);
  const zip_int64_t count = zip_get_num_entries(archive.z, 0);
  // The negative case comes first, since the cast to size_t would turn -1 into a huge number. 1000
  // members pass and 1001 do not.
  if (count < 0 || size_t(count) > kMaxMembers)
    return fail("读取压缩包失败: more than " + std::to_string(kMaxMembers) + " members");
  size_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i)
    QTRY_VOID(unpack_member(archive.z, i, staging, buf, total));
  return {};
}

// The installed skill's registry entry replaces any entry of the same id or folder; the install
// is noted in the activity log.
Result<void> record_install(const Json& entry, std::string_view slug, const std::string& name,
                            const Clock& clock) {
  const std::string& id = entry["id"].get_ref<const std::string&>();
  // Loading, changing and saving form one update, so the caller must hold the hub mutex across
  // this call. The fresh load keeps entries that were written while the package was being
  // unpacked.
  auto reg = registry::load();
  Json kept = Json::array();
  for (const auto& e : reg.skills) {
    const Json* eid = member(e, "id");
    // Both tests are needed: the id finds an earlier install of this skill, the folder name an
    // entry with another id that points at the same folder. Kept entries stay in order and the new
    // one goes last.
    if (eid && eid->is_string() && *eid == id) continue;
    if (text::ascii_lower(json_text(member(e, "directory"))) == text::ascii_lower(slug)) continue;
    kept.push_back(e);
  }
  kept.push_back(entry);
  reg.skills = std::move(kept);
  if (auto s = registry::save(reg, clock); !s) return fail(s.error().message);
  // Logged only after the registry was saved, so a failed save leaves no install in the log.
  registry::append_activity(Json{{"action", "install"},
                                 {"name", name},
                                 {"directory", std::string(slug)},
                                 {"targets", Json::array()},
                                 {"source", "skillhub/" + std::string(slug)}},
                            clock);
  return {};
}

}  // namespace

Result<Json> install_blocking(std::string_view slug, const std::string& package, const Clock& clock) {
  // The store mutex is taken before the hub mutex. Code that took them in the other order could
  // deadlock with this.
  std::lock_guard store_lock(store_install_mutex());
  const std::string id = "skillhub:" + std::string(slug);
  auto managed = fsutil::managed_path(slug);
  if (!managed) return fail(managed.error().message);
  {
    // An early refusal saves the unpacking. The lock ends with this block, so other hub work can
    // go on meanwhile.
    std::lock_guard lock(hub_mutex());
    if (auto r = refuse_replacing(slug, id, *managed); !r) return fail(r.error());
  }

  // Unpacked into a staging folder of its own first, so that a failure leaves the managed copy.
  std::error_code ec;
  // Slug, time and eight random characters make the folder name, as in "demo-1000-1a2b3c4d", so
  // installs in separate processes do not share one.
  StagingGuard staging{staging_dir() / (std::string(slug) + "-" + std::to_string(clock.wall_ms()) + "-" +
                                        ids::uuid_v4_simple().substr(0, 8))};
  fsutil::remove_path(staging.path);
  quilm::fs::create_dirs(staging.path, ec);
  if (ec) return fail(fs_error_text(ec));
  QTRY_VOID(unpack_package(package, staging.path));
  // Checked in the staging folder, so a package without the file leaves the managed copy as it
  // was.
  auto md = scan::find_skill_md(staging.path);
  if (!md) return fail("压缩包内没有 SKILL.md，不是有效的 SkillHub 技能");
  auto [name, description] = scan::read_skill_meta(read_text(*md).value_or(""), slug);

  // Asked again under the hub's lock, which the swap into place holds.
  std::lock_guard lock(hub_mutex());
  // The first answer may be stale by now: the hub mutex was free during the unpacking, and a
  // repository install or an edit may have come in between.
  if (auto r = refuse_replacing(slug, id, *managed); !r) return fail(r.error());
  quilm::fs::create_dirs(managed->parent_path(), ec);
  if (ec) return fail(fs_error_text(ec));
  if (auto r = fs::replace_dir(staging.path, *managed); !r) return fail("落盘失败: " + r.error().text);
  // The files now belong to the managed folder, so the guard has nothing left to remove.
  staging.path.clear();

  // contentHash is taken from the folder after the swap and is what refuse_replacing later
  // compares with to notice edits; packageSha256 covers the downloaded zip itself.
  Json entry{{"id", id},
             {"key", id},
             {"name", name},
             {"description", description},
             {"directory", std::string(slug)},
             {"sourceDirectory", std::string(slug)},
             {"readmeUrl", endpoints().store_api_base + "/skills/" + std::string(slug)},
             {"repoOwner", "skillhub"},
             {"repoName", std::string(slug)},
             {"repoBranch", ""},
             {"installedAt", clock.wall_ms()},
             {"contentHash", fsutil::tree_signature(*managed)},
             {"packageSha256", ids::sha256_hex(package)},
             {"targets", Json::array()}};
  QTRY_VOID(record_install(entry, slug, name, clock));
  // Set after the entry was recorded, so the flag is in the answer but not in the registry.
  entry["managed"] = true;
  return Json{{"ok", true}, {"skill", entry}};
}

Result<Json> install_skill(std::string_view raw, const Clock& clock) {
  auto slug = normalize_slug(raw);
  if (!slug) return fail("无效的技能标识");
  auto package = download_package(endpoints().store_api_base + "/api/v1/download?slug=" + *slug);
  // A failure of any kind sends the install to the mirror, including an oversized body or one that
  // is not a zip. If both fail, the text holds both reasons.
  if (!package) {
    auto mirror = download_package(endpoints().store_mirror_base + "/" + *slug + ".zip");
    if (!mirror) return fail("主源与回落源均下载失败：" + package.error() + "；" + mirror.error());
    package = std::move(mirror);
  }
  // JSON access and file system calls may throw; here that becomes an ordinary failure, after the
  // guards and locks have been unwound.
  try {
    return install_blocking(*slug, *package, clock);
  } catch (const std::exception& e) {
    return fail(std::string("安装任务失败: ") + e.what());
  }
}

void preinstall(const Clock& clock) {
  if (endpoints().store_api_base.empty()) return;  // no store configured
  const auto marker = core::hub_home() / ".skillhub-preinstalled";
  std::error_code ec;
  // The marker itself is looked at and not what it points to, so even a dangling link counts as
  // done.
  if (stdfs::exists(stdfs::symlink_status(marker, ec))) return;
  auto hot = catalog("hot");
  if (!hot || hot->empty()) return;
  int installed = 0;
  // Skills already present use up places: with two of the first five installed, at most three are
  // added.
  for (size_t i = 0; i < hot->size() && i < 5; ++i) {
    const auto& e = (*hot)[i];
    if (scan::has_skill_md(e.slug)) continue;
    if (install_skill(e.slug, clock)) ++installed;
  }
  // The marker is written even when some or all of the installs failed, so they are not tried
  // again at the next start.
  quilm::fs::create_dirs(core::hub_home(), ec);
  (void)fs::write_file_atomic(
      marker, "installed=" + std::to_string(installed) + " at " + std::to_string(clock.wall_ms()));
}

namespace {
Json entries_json(const std::vector<SkillhubEntry>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}
}  // namespace

Result<Json> catalog_command(std::string section) {
  auto r = catalog(section);
  if (!r) return fail(r.error());
  return entries_json(*r);
}

Result<Json> search_command(std::string q) {
  auto r = search(q);
  if (!r) return fail(r.error());
  return entries_json(*r);
}

// Runs with the default system clock; the slug is checked in install_skill.
Result<Json> install_command(std::string slug) { return install_skill(slug); }

}  // namespace skillhub
}  // namespace quilm::skills_hub

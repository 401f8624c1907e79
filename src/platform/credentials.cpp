/*
 * Keeps named secrets in memory and mirrors changes to one of two backends behind the Backing
 * interface: the Secret Service through libsecret, or a JSON file. CredentialStore::open picks the
 * backend, fills cache_ from it and may carry a leftover file over into the Secret Service; from
 * then on reads come from cache_ alone. put_all and remove_except work out the difference against
 * cache_ and pass just that to Backing::apply, which changes the backend first and the cache
 * after. mu_ guards cache_ and broken_ and is held across the backend call, so a reader waits
 * while a write is under way.
 */
#include "platform/credentials.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"

namespace quilm::platform {
namespace stdfs = std::filesystem;
using Cache = std::map<std::string, std::string, std::less<>>;

class CredentialStore::Backing {
 public:
  virtual ~Backing() = default;
  virtual std::string_view name() const = 0;
  // Applies the puts and removes to the backend and to `cache`; on failure `cache` still tells
  // what the backend holds.
  virtual Result<void> apply(const std::map<std::string, std::string>& puts,
                             const std::vector<std::string>& removes, Cache& cache) = 0;
};

namespace {

constexpr size_t kMaxFileBytes = 16u << 20;

// ---- the file ---------------------------------------------------------------------------------

// Reads the file into `out`. A missing file is an empty store.
Result<void> read_credentials_file(const stdfs::path& file, Cache& out) {
  // A missing file is told apart from one that exists but cannot be read: the first is a normal
  // first start, the second must be reported.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("credentials " + file.string() + ": " + fs::errno_text(errno));
  }
  auto text = fs::read_file(file, kMaxFileBytes);
  if (!text) return fail("credentials " + text.error());
  // A blank file counts as an empty store, not as broken JSON.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return {};
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return fail("credentials " + file.string() + ": not a JSON object");
  // Values that are not strings are skipped. Nothing reaches `out` before the whole text has
  // parsed, so the failures above leave it as it was.
  for (auto& [k, v] : doc->items())
    if (v.is_string()) out.insert_or_assign(k, v.get<std::string>());
  return {};
}

// Rewrites the whole map, since one entry cannot be changed in place. An empty map becomes `{}`.
Result<void> write_credentials_file(const stdfs::path& file, const Cache& values) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [k, v] : values) doc[k] = v;
  fs::WriteOptions opts;
  // Only the owner may read or write the file, as the values stand in it as plain text.
  opts.mode = 0600;
  if (auto r = fs::write_file_atomic(file, doc.dump(2) + "\n", opts); !r)
    return fail("credentials " + r.error());
  return {};
}

class FileBacking final : public CredentialStore::Backing {
 public:
  explicit FileBacking(stdfs::path file) : file_(std::move(file)) {}
  std::string_view name() const override { return "file"; }
  Result<void> apply(const std::map<std::string, std::string>& puts, const std::vector<std::string>& removes,
                     Cache& cache) override {
    // The new state is built in a copy, because `cache` must go on matching the file when the
    // write fails. Removes come after puts, so a name in both ends up gone.
    Cache next = cache;
    for (const auto& [k, v] : puts) next.insert_or_assign(k, v);
    for (const auto& k : removes) next.erase(k);
    // With nothing stored before or after, no file is created. Removing the last entry still
    // writes, so that the old secret leaves the file.
    if (next.empty() && cache.empty()) return {};
    QTRY_VOID(write_credentials_file(file_, next));
    cache = std::move(next);
    return {};
  }

 private:
  stdfs::path file_;
};

// ---- the Secret Service -----------------------------------------------------------------------

const SecretSchema* schema() {
  // The schema name is matched along with the attributes, so changing it or an attribute name
  // would make entries already stored impossible to find. The null name ends the list.
  static const SecretSchema s = {"org.quilm.next.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Frees the GError and nulls the caller's pointer, so the same variable can go into another
// libsecret call. Without an error the text is `what` alone, as when there is simply no default
// collection.
std::string take_error(GError*& err, std::string_view what) {
  std::string text(what);
  if (err) {
    text += ": ";
    text += err->message;
    g_error_free(err);
    err = nullptr;
  }
  return text;
}

// Owns the attribute table of one libsecret call. Keys and values are copied, because a
// string_view need not end in a NUL, and the table frees the copies with g_free.
struct HashTable {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~HashTable() { g_hash_table_unref(t); }
  void add(std::string_view k, std::string_view v) {
    g_hash_table_insert(t, g_strndup(k.data(), k.size()), g_strndup(v.data(), v.size()));
  }
};

class SecretServiceBacking final : public CredentialStore::Backing {
 public:
  // Takes over the caller's reference to `service`; the destructor drops it.
  SecretServiceBacking(SecretService* service, std::string scope)
      : service_(service), scope_(std::move(scope)) {}
  ~SecretServiceBacking() override { g_object_unref(service_); }

  std::string_view name() const override { return "secret-service"; }

  // Loads every entry of this scope, secrets included, in one search.
  Result<void> load(Cache& out) {
    HashTable attrs;
    attrs.add("scope", scope_);
    GError* err = nullptr;
    // Without SECRET_SEARCH_ALL the search would stop at the first match. SECRET_SEARCH_UNLOCK is
    // left out, so locked items stay locked and no prompt arises.
    GList* items = secret_service_search_sync(
        service_, schema(), attrs.t,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err);
    if (err) return fail(take_error(err, "search"));
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      GHashTable* a = secret_item_get_attributes(item);
      const char* name = a ? static_cast<const char*>(g_hash_table_lookup(a, "name")) : nullptr;
      SecretValue* value = secret_item_get_secret(item);
      // An item without a name or a loaded secret is skipped. The value is copied by length, so
      // NUL bytes inside it survive.
      if (name && value) {
        gsize len = 0;
        const gchar* bytes = secret_value_get(value, &len);
        out.insert_or_assign(name, std::string(bytes, len));
      }
      if (value) secret_value_unref(value);
      if (a) g_hash_table_unref(a);
    }
    g_list_free_full(items, g_object_unref);
    return {};
  }

  Result<void> apply(const std::map<std::string, std::string>& puts, const std::vector<std::string>& removes,
                     Cache& cache) override {
    // Entries go out one call at a time and the cache follows after each success. If the second of
    // three puts fails, the first is in both places and the rest are in neither.
    for (const auto& [k, v] : puts) {
      HashTable attrs;
      attrs.add("scope", scope_);
      attrs.add("name", k);
      SecretValue* value = secret_value_new(v.data(), static_cast<gssize>(v.size()), "text/plain");
      std::string label = "quilm-next: " + k;
      GError* err = nullptr;
      gboolean ok = secret_service_store_sync(service_, schema(), attrs.t, SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value, nullptr, &err);
      secret_value_unref(value);
      if (!ok || err) return fail(take_error(err, "credential store: cannot store " + k));
      cache.insert_or_assign(k, v);
    }
    for (const auto& k : removes) {
      HashTable attrs;
      attrs.add("scope", scope_);
      attrs.add("name", k);
      GError* err = nullptr;
      secret_service_clear_sync(service_, schema(), attrs.t, nullptr, &err);
      // The error alone decides: the call also returns false when nothing matched, and a name that
      // is already gone counts as removed.
      if (err) return fail(take_error(err, "credential store: cannot remove " + k));
      cache.erase(k);
    }
    return {};
  }

 private:
  SecretService* service_;
  std::string scope_;
};

// The Secret Service when it answers with an unlocked default collection; the reason otherwise.
// Nothing here may prompt: there is no one to answer a prompt.
Result<std::unique_ptr<SecretServiceBacking>> open_secret_service(const std::string& scope, Cache& cache) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) return fail(take_error(err, "no secret service"));
  // From here the backing owns `service`, so the early returns below release it.
  auto backing = std::make_unique<SecretServiceBacking>(service, scope);
  SecretCollection* coll = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &err);
  if (!coll) return fail(take_error(err, "no default collection"));
  bool locked = secret_collection_get_locked(coll);
  g_object_unref(coll);
  if (locked) return fail("the default collection is locked");
  QTRY_VOID(backing->load(cache));
  return backing;
}

}  // namespace

std::unique_ptr<CredentialStore> CredentialStore::open(const stdfs::path& file, std::string scope,
                                                       Backend backend) {
  std::unique_ptr<CredentialStore> store(new CredentialStore());
  if (backend == Backend::automatic) {
    // Loading goes into a local map, so a Secret Service that fails part way leaves cache_ empty
    // for the file backend below.
    Cache cache;
    auto ss = open_secret_service(scope, cache);
    if (ss) {
      store->cache_ = std::move(cache);
      store->backing_ = std::move(*ss);
      // Entries left in the file by a run without a Secret Service move into it, then the file
      // goes: a secret is kept in one place only.
      Cache from_file;
      if (read_credentials_file(file, from_file) && !from_file.empty()) {
        // The Secret Service wins over the file. If it holds a=1 and the file holds a=2 and b=3,
        // only b=3 moves and a stays 1.
        std::map<std::string, std::string> missing;
        for (auto& [k, v] : from_file)
          if (!store->cache_.contains(k)) missing.emplace(k, v);
        // With nothing missing this succeeds at once and the file still goes. After a failure the
        // file stays, and the next open tries whatever is still missing.
        if (auto r = store->backing_->apply(missing, {}, store->cache_); r)
          ::unlink(file.c_str());
        else
          log::line("credentials", "keeping " + file.string() + ": " + r.error());
      }
      return store;
    }
    log::line("credentials", "secret service unavailable (" + ss.error() + "); using " + file.string());
  }
  store->backing_ = std::make_unique<FileBacking>(file);
  if (auto r = read_credentials_file(file, store->cache_); !r) {
    store->cache_.clear();
    store->broken_ = r.error();
    log::line("credentials", r.error());
  }
  return store;
}

CredentialStore::~CredentialStore() = default;

// Needs no lock: backing_ is set in open, before the caller gets the store, and is not replaced
// later.
std::string_view CredentialStore::backend_name() const { return backing_->name(); }

std::optional<std::string> CredentialStore::broken() const {
  std::lock_guard lk(mu_);
  return broken_;
}

std::optional<std::string> CredentialStore::get(std::string_view name) const {
  std::lock_guard lk(mu_);
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, std::string> CredentialStore::entries(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  // Names are sorted, so those sharing a prefix lie side by side. For `bot.` among app, bot.1,
  // bot.2 and box, the walk starts at bot.1 and stops at box. An empty prefix matches everything.
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.starts_with(prefix); ++it)
    out.emplace(it->first, it->second);
  return out;
}

Result<void> CredentialStore::put_all(const std::map<std::string, std::string>& values) {
  std::lock_guard lk(mu_);
  if (broken_) return fail(*broken_);
  std::map<std::string, std::string> changed;
  // With a=1 and b=2 cached, a call with a=1, b=3 and c=4 passes on b and c only.
  for (const auto& [k, v] : values)
    if (auto it = cache_.find(k); it == cache_.end() || it->second != v) changed.emplace(k, v);
  if (changed.empty()) return {};
  return backing_->apply(changed, {}, cache_);
}

Result<void> CredentialStore::remove_except(std::string_view prefix, const std::set<std::string>& keep) {
  std::lock_guard lk(mu_);
  if (broken_) return fail(*broken_);
  // Names are collected first because apply erases from the very map being walked. `keep` holds
  // full names, prefix included.
  std::vector<std::string> gone;
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.starts_with(prefix); ++it)
    if (!keep.contains(it->first)) gone.push_back(it->first);
  if (gone.empty()) return {};
  return backing_->apply({}, gone, cache_);
}

}  // namespace quilm::platform

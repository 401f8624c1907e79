/*
 * Holds parsed transcripts in an ordered map, with a running byte total under its own mutex. A
 * builder reads the generation, parses without a lock, then offers the result to `store`, which
 * compares generations under the same entries lock that `invalidate` holds while raising it.
 * Sources are shared pointers, so a page can go on using one after it is evicted.
 */
#include "history/page_cache.h"

#include "history/text.h"

namespace quilm::history::reader {

SharedPageSource PageCache::find(const PageCacheKey& key) const {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

PageCache::Stored PageCache::store(PageCacheKey key, SharedPageSource source, std::uint64_t generation,
                                   bool replace) {
  if (!source) return {};
  std::lock_guard lock(entries_mu_);
  // An invalidation ran while this source was parsed: it may predate a rewrite.
  if (generation != generation_.load()) return {std::move(source), false};
  // The caller gets the earlier build's source, and its own parse is dropped.
  if (!replace)
    if (auto it = entries_.find(key); it != entries_.end()) return {it->second, true};
  std::lock_guard size_lock(bytes_mu_);
  // Older stamps or signatures of the same file can never be asked for again.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // This also removes an entry with the very same key, so a replaced source's weight is not
    // counted twice.
    if (same_components(it->first.path, key.path)) {
      bytes_ -= it->second->approx_bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  const std::uint64_t weight = source->approx_bytes;
  // Tested before evicting: an oversized source would otherwise empty the cache and still not fit.
  if (weight > kMaxBytes) return {std::move(source), false};
  // No recency order: the map's own first entry goes.
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + weight > kMaxBytes)) {
    auto victim = entries_.begin();
    bytes_ -= victim->second->approx_bytes;
    entries_.erase(victim);
  }
  bytes_ += weight;
  // Copied, not moved, because `source` is also returned.
  entries_.insert_or_assign(std::move(key), source);
  return {std::move(source), true};
}

std::size_t PageCache::invalidate(std::string_view path) {
  std::lock_guard lock(entries_mu_);
  std::lock_guard size_lock(bytes_mu_);
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (same_components(it->first.path, path)) {
      bytes_ -= it->second->approx_bytes;
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // Raised even when nothing was removed, since a parse of this file may be under way. The counter
  // is shared, so running parses of other files go uncached too.
  generation_.fetch_add(1);
  return removed;
}

std::uint64_t PageCache::bytes() const {
  std::lock_guard size_lock(bytes_mu_);
  return bytes_;
}

std::size_t PageCache::entries() const {
  std::lock_guard lock(entries_mu_);
  return entries_.size();
}

std::uint64_t PageCache::weight_of_entries() const {
  std::lock_guard lock(entries_mu_);
  std::uint64_t n = 0;
  for (const auto& [key, source] : entries_) n += source->approx_bytes;
  return n;
}

void invalidate_page_cache(PageCache& cache, std::string_view path) { cache.invalidate(path); }

}  // namespace quilm::history::reader

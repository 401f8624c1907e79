#include "history/page_cache.h"

#include "history/text.h"

namespace quilm::history::reader {

PageCache::Messages PageCache::find(const PageCacheKey& key) const {
  std::lock_guard lock(entries_mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.messages;
}

bool PageCache::store(PageCacheKey key, Messages messages, std::uint64_t generation) {
  if (!messages) return false;
  std::size_t weight = 0;
  for (const Message& m : *messages) weight += m.approx_size();
  std::lock_guard lock(entries_mu_);
  std::lock_guard size_lock(bytes_mu_);
  if (generation != generation_.load()) return false;
  // A source too large to keep also makes older entries of its file useless.
  if (weight > kMaxBytes) {
    for (auto it = entries_.begin(); it != entries_.end();)
      if (it->first.path == key.path) {
        bytes_ -= it->second.bytes;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    return false;
  }
  if (auto old = entries_.find(key); old != entries_.end()) {
    bytes_ -= old->second.bytes;
    entries_.erase(old);
  }
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + weight > kMaxBytes)) {
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.used < victim->second.used) victim = it;
    bytes_ -= victim->second.bytes;
    entries_.erase(victim);
  }
  entries_.emplace(std::move(key), Entry{std::move(messages), weight, ++clock_});
  bytes_ += weight;
  return true;
}

std::size_t PageCache::invalidate(std::string_view path) {
  std::lock_guard lock(entries_mu_);
  std::lock_guard size_lock(bytes_mu_);
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (same_components(it->first.path, path)) {
      bytes_ -= it->second.bytes;
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  generation_.fetch_add(1);
  return removed;
}

std::size_t PageCache::bytes() const {
  std::lock_guard size_lock(bytes_mu_);
  return bytes_;
}

std::size_t PageCache::entries() const {
  std::lock_guard lock(entries_mu_);
  return entries_.size();
}

void invalidate_page_cache(PageCache& cache, std::string_view path) { cache.invalidate(path); }

}  // namespace quilm::history::reader

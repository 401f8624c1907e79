// The parsed transcripts the session pages keep in memory, keyed by file and its state. A save of
// a transcript drops every entry of that file and moves the generation on, so a parse that began
// before the save cannot store its (now stale) result.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "history/records.h"

namespace quilm::history::reader {

struct PageCacheKey {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string frames_signature;
  auto operator<=>(const PageCacheKey&) const = default;
};

class PageCache {
 public:
  using Messages = std::shared_ptr<const std::vector<Message>>;
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxBytes = std::size_t{128} << 20;

  // The generation to hand back to `store` for a parse that starts now.
  std::uint64_t generation() const { return generation_.load(); }
  Messages find(const PageCacheKey& key) const;
  // Keeps the parse unless the cache moved on since `generation`, or it is too large to keep.
  bool store(PageCacheKey key, Messages messages, std::uint64_t generation);
  // Drops every entry whose file has the same path components; answers how many went.
  std::size_t invalidate(std::string_view path);
  std::size_t bytes() const;
  std::size_t entries() const;

 private:
  struct Entry {
    Messages messages;
    std::size_t bytes = 0;
    std::uint64_t used = 0;
  };
  // Lock order: entries, then bytes.
  mutable std::mutex entries_mu_;
  mutable std::mutex bytes_mu_;
  std::map<PageCacheKey, Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
  std::atomic<std::uint64_t> generation_{0};
};

void invalidate_page_cache(PageCache& cache, std::string_view path);

}  // namespace quilm::history::reader

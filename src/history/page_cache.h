// The parsed transcripts the session pages keep in memory, keyed by file and its state. A save of
// a transcript drops every entry of that file and moves the generation on, so a parse that began
// before the save cannot store its (now stale) result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "history/records.h"

namespace quilm::history::reader {

// A sub-agent or task message (or a turn around it) set apart from the page, with the index of
// the message whose handling produced it.
struct SubagentEntry {
  static constexpr std::uint64_t kAfterLast = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t anchor = 0;
  Message message;
  friend bool operator==(const SubagentEntry&, const SubagentEntry&) = default;
};

// One session's transcript as the pages cut it: its messages (ascending seq), its sub-agent
// history (ascending anchor) and its weight in the cache. Never changed once built; shared.
struct PageSource {
  std::vector<Message> messages;
  std::vector<SubagentEntry> subagent_entries;
  std::uint64_t approx_bytes = 0;
};
using SharedPageSource = std::shared_ptr<const PageSource>;

struct PageCacheKey {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string frames_signature;
  auto operator<=>(const PageCacheKey&) const = default;
};

class PageCache {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{128} << 20;

  // The generation to hand back to `store` for a parse that starts now.
  std::uint64_t generation() const { return generation_.load(); }
  SharedPageSource find(const PageCacheKey& key) const;

  struct Stored {
    SharedPageSource source;  // the new source, or the one another build cached meanwhile
    bool cached = false;      // whether `source` is (now) in the cache
  };
  // Keeps a new parse unless an invalidation ran since `generation` or it weighs more than the
  // cache may hold; either way older entries of the same file go. Without `replace`, an entry
  // another build stored for the same key meanwhile wins.
  Stored store(PageCacheKey key, SharedPageSource source, std::uint64_t generation, bool replace = false);
  // Drops every entry whose file has the same path components; answers how many went.
  std::size_t invalidate(std::string_view path);
  std::uint64_t bytes() const;
  std::size_t entries() const;
  // The sum of the entries' weights, counted afresh (the byte total must always equal it).
  std::uint64_t weight_of_entries() const;

  // Tests only: runs between a build's parse and its store, with no lock held.
  std::function<void()> after_parse_hook;

 private:
  // Lock order: entries, then bytes.
  mutable std::mutex entries_mu_;
  mutable std::mutex bytes_mu_;
  std::map<PageCacheKey, SharedPageSource> entries_;
  std::uint64_t bytes_ = 0;
  std::atomic<std::uint64_t> generation_{0};
};

void invalidate_page_cache(PageCache& cache, std::string_view path);

}  // namespace quilm::history::reader

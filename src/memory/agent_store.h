// Agent memory: short facts the api engine learns about the user and the work, found again by a
// similarity score that needs no model (hashed character n-grams, character-bigram sets, keyword
// hits), merged with near duplicates on add.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::memory::agent_store {

inline constexpr std::size_t kDims = 192;
inline constexpr std::size_t kMaxContentChars = 500;

struct AgentMemoryEntry {
  std::string id;
  std::string scope;
  std::string kind;
  std::string content;
  std::string keywords;
  std::int64_t importance = 5;
  std::string status;
  std::optional<std::string> supersededBy;
  std::string source;
  std::string originSession;
  std::int64_t accessCount = 0;
  std::optional<std::int64_t> lastAccessedAt;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
};
Json to_json(const AgentMemoryEntry& e);
Json to_json(const std::vector<AgentMemoryEntry>& v);

struct Recalled {
  AgentMemoryEntry entry;
  float score = 0;
};
Json to_json(const Recalled& r);
Json to_json(const std::vector<Recalled>& v);

using Vector = std::array<std::uint8_t, kDims>;

std::int64_t now_secs();
std::string normalize(std::string_view text);
Vector embed(std::string_view text);
float cosine(const Vector& a, const Vector& b);
std::unordered_set<std::u32string> token_set(std::string_view text);
float jaccard(std::string_view a, std::string_view b);
std::string clip_text(std::string_view text);
// "事实", "事件" or "经验".
std::string_view kind_label(std::string_view kind);

Result<void> ensure_schema(db::Db& db);
Result<std::string> add(db::Db& db, std::string_view scope, std::string_view kind, std::string_view content,
                        std::string_view keywords, std::int64_t importance, std::string_view source,
                        std::string_view origin_session);
Result<std::optional<std::pair<std::string, float>>> find_duplicate(db::Db& db, std::string_view scope,
                                                                    const Vector& vector,
                                                                    std::string_view content);
Result<void> update_content(db::Db& db, std::string_view id, std::string_view content,
                            std::string_view keywords, std::int64_t importance);
// Inserts the replacement and marks the old entry superseded in one transaction: never two
// active versions of one fact.
Result<std::string> insert_superseding(db::Db& db, std::string_view old_id, std::string_view content,
                                       std::string_view keywords, std::int64_t importance,
                                       std::string_view source);
Result<std::optional<AgentMemoryEntry>> get(db::Db& db, std::string_view id);
Result<std::vector<AgentMemoryEntry>> list(db::Db& db, const std::optional<std::string>& kind,
                                           const std::optional<std::string>& status,
                                           const std::optional<std::string>& text, std::uint32_t limit);
Result<std::vector<std::pair<std::string, std::int64_t>>> counts(db::Db& db);
Result<void> remove(db::Db& db, std::string_view id);
Result<void> set_status(db::Db& db, std::string_view id, std::string_view status);
Result<std::vector<Recalled>> recall(db::Db& db, std::string_view query,
                                     const std::vector<std::string>& scopes, std::uint32_t top_k,
                                     std::uint64_t budget);
std::optional<float> score_candidate(const AgentMemoryEntry& e, std::string_view normalized_query,
                                     const Vector& query_vector, const std::vector<std::string>& scopes,
                                     std::int64_t now);

}  // namespace quilm::memory::agent_store

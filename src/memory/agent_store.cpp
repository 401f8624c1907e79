/*
 * Stores agent memories in one SQLite table and finds them again by text similarity, without any
 * model. Text passes through normalize and is then compared in two ways: embed and cosine give a
 * quick, fuzzy measure, token_set and jaccard an exact overlap. add uses both to avoid storing a
 * fact twice, while recall combines the cosine with keywords, age, importance and use. Vectors are
 * not stored but recomputed from the content on each comparison. The table must exist, through
 * ensure_schema, before the other database functions can work.
 */
#include "memory/agent_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "settings/agent_memory_schema.h"
#include "settings/db.h"

namespace quilm::memory::agent_store {
namespace {

// row_to_entry reads these by position, so a column added or moved here needs the same change
// there.
constexpr std::string_view kEntryColumns =
    "id, scope, kind, content, keywords, importance, status, superseded_by, source, origin_session, "
    "access_count, "
    "last_accessed_at, created_at, updated_at";

// Carries a database result over to the general Result type, keeping only the message of the
// error. The void case is separate because it has no value to move out.
template <class T>
Result<T> db_result(sqlite::Result<T> r) {
  if (!r) return fail(r.error().message);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// A write whose count of changed rows does not matter.
Result<void> written(const sqlite::Result<std::int64_t>& r) {
  if (!r) return fail(r.error().message);
  return {};
}

// Index N is the Nth name in kEntryColumns, counted from 0. The first column that cannot be read
// ends the conversion with its error.
sqlite::Result<AgentMemoryEntry> row_to_entry(const sqlite::Row& r) {
  AgentMemoryEntry e;
  e.id = QTRY(r.text(0));
  e.scope = QTRY(r.text(1));
  e.kind = QTRY(r.text(2));
  e.content = QTRY(r.text(3));
  e.keywords = QTRY(r.text(4));
  e.importance = QTRY(r.i64(5));
  e.status = QTRY(r.text(6));
  e.supersededBy = QTRY(r.opt_text(7));
  e.source = QTRY(r.text(8));
  e.originSession = QTRY(r.text(9));
  e.accessCount = QTRY(r.i64(10));
  e.lastAccessedAt = QTRY(r.opt_i64(11));
  e.createdAt = QTRY(r.i64(12));
  e.updatedAt = QTRY(r.i64(13));
  return e;
}

// next_code_point moves i past the character it reads, which is why the loop has no step of its
// own.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(text::next_code_point(s, i));
  return out;
}

std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c);
  return out;
}

// The keyword pieces of an entry: split at the four separators, trimmed, at least 2 characters.
std::vector<std::string> keyword_pieces(std::string_view keywords) {
  // For example "a, 报表；go" gives "报表" and "go"; the single letter is too short to be a useful
  // match.
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string_view t = text::trim(piece);
    if (text::count_code_points(t) >= 2) out.emplace_back(t);
    piece.clear();
  };
  for (size_t i = 0; i < keywords.size();) {
    size_t start = i;
    char32_t c = text::next_code_point(keywords, i);
    if (c == U',' || c == U'，' || c == U';' || c == U'；')
      flush();
    else
      piece.append(keywords.substr(start, i - start));
  }
  // The last piece has no separator after it, so it is flushed here.
  flush();
  return out;
}

}  // namespace

// The two optional fields differ: supersededBy is null when unset, while lastAccessedAt is left
// out altogether.
Json to_json(const AgentMemoryEntry& e) {
  Json j = {{"id", e.id},
            {"scope", e.scope},
            {"kind", e.kind},
            {"content", e.content},
            {"keywords", e.keywords},
            {"importance", e.importance},
            {"status", e.status},
            {"supersededBy", e.supersededBy ? Json(*e.supersededBy) : Json(nullptr)},
            {"source", e.source},
            {"originSession", e.originSession},
            {"accessCount", e.accessCount}};
  if (e.lastAccessedAt) j["lastAccessedAt"] = *e.lastAccessedAt;
  j["createdAt"] = e.createdAt;
  j["updatedAt"] = e.updatedAt;
  return j;
}

Json to_json(const std::vector<AgentMemoryEntry>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(to_json(e));
  return out;
}

Json to_json(const Recalled& r) { return {{"entry", to_json(r.entry)}, {"score", r.score}}; }

Json to_json(const std::vector<Recalled>& v) {
  Json out = Json::array();
  for (const auto& r : v) out.push_back(to_json(r));
  return out;
}

std::int64_t now_secs() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives 0, so stored times are not negative.
  return s < 0 ? 0 : s;
}

// Keeps letters and digits only, in lower case, so "Foo-Bar 2" and "foobar2" become the same text.
// Duplicate checks and keyword matches both rely on this, and both sides of a comparison must go
// through it.
std::string normalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = text::next_code_point(s, i);
    if (!text::is_alphanumeric(c)) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      // Outside ASCII the original bytes of the character are handed on, since lowering may need
      // more than one code point.
      out += text::to_lower(s.substr(start, i - start));
    }
  }
  return out;
}

// Counts every run of 2 and 3 characters in a bucket chosen by its hash, then scales the counts to
// length 1 and stores them as bytes. Different runs may share a bucket, so a high cosine is a
// hint, not proof. "abcd" has five runs (ab, bc, cd, abc, bcd); in separate buckets each becomes
// 255/√5, cut to 114.
Vector embed(std::string_view s) {
  std::u32string cps = code_points(normalize(s));
  std::array<float, kDims> counters{};
  for (size_t n = 2; n <= 3; ++n) {
    if (cps.size() < n) continue;
    for (size_t i = 0; i + n <= cps.size(); ++i) {
      std::string window = utf8_of(std::u32string_view(cps).substr(i, n));
      counters[ids::fnv1a64(window) % kDims] += 1.0f;
    }
  }
  float sum = 0;
  for (float c : counters) sum += c * c;
  float norm = std::sqrt(sum);
  // Text with fewer than two usable characters has no runs; the floor avoids dividing by zero and
  // leaves an all-zero vector, whose cosine with anything is 0.
  if (norm < 1e-9f) norm = 1e-9f;
  Vector v{};
  for (size_t i = 0; i < kDims; ++i)
    v[i] = static_cast<std::uint8_t>(std::clamp(counters[i] / norm * 255.0f, 0.0f, 255.0f));
  return v;
}

// Each vector was scaled by 255, so the dot product is divided by 255² = 65025. Cutting to whole
// bytes costs a little: the "abcd" vector against itself gives 5 · 114² / 65025, about 0.999.
float cosine(const Vector& a, const Vector& b) {
  std::uint32_t dot = 0;
  for (size_t i = 0; i < kDims; ++i) dot += static_cast<std::uint32_t>(a[i]) * b[i];
  return std::min(static_cast<float>(dot) / 65025.0f, 1.0f);
}

// The set holds each pair of neighbouring characters once, however often it occurs; text of one
// character gives an empty set.
std::unordered_set<std::u32string> token_set(std::string_view s) {
  std::u32string cps = code_points(normalize(s));
  std::unordered_set<std::u32string> out;
  for (size_t i = 0; i + 2 <= cps.size(); ++i) out.insert(cps.substr(i, 2));
  return out;
}

// Shared pairs divided by all distinct pairs. "abcd" and "abce" share ab and bc out of four, which
// gives 0.5. If either side has no pairs the result is 0, so two equal one-character texts do not
// count as alike.
float jaccard(std::string_view a, std::string_view b) {
  auto sa = token_set(a), sb = token_set(b);
  if (sa.empty() || sb.empty()) return 0;
  size_t inter = 0;
  for (const auto& t : sa) inter += sb.count(t);
  size_t uni = sa.size() + sb.size() - inter;
  return static_cast<float>(inter) / static_cast<float>(uni);
}

std::string clip_text(std::string_view s) {
  return std::string(text::first_code_points(text::trim(s), kMaxContentChars));
}

std::string_view kind_label(std::string_view kind) {
  if (kind == "episodic") return "事件";
  if (kind == "procedural") return "经验";
  return "事实";
}

// Callers run this on every use, so the schema script has to accept a table that is already there.
Result<void> ensure_schema(db::Db& db) {
  auto w = db.writer();
  return db_result(w->exec(db::kAgentMemorySchema));
}

// The SQL grows clause by clause and each value is collected in the same order, because the plain
// ? marks are filled by position. The limit cuts after sorting by latest update, so callers that
// filter by scope afterwards may see fewer rows than they asked for.
Result<std::vector<AgentMemoryEntry>> list(db::Db& db, const std::optional<std::string>& kind,
                                           const std::optional<std::string>& status,
                                           const std::optional<std::string>& text_filter,
                                           std::uint32_t limit) {
  std::string sql = fmt::format("SELECT {} FROM agent_memory WHERE 1=1", kEntryColumns);
  std::vector<std::string> binds;
  if (kind) {
    sql += " AND kind=?";
    binds.push_back(*kind);
  }
  if (status) {
    sql += " AND status=?";
    binds.push_back(*status);
  }
  // A filter of blanks alone counts as no filter.
  std::string_view filter = text_filter ? text::trim(*text_filter) : std::string_view();
  if (!filter.empty()) {
    sql += " AND (content LIKE ? OR keywords LIKE ?)";
    std::string pattern = "%" + std::string(filter) + "%";
    // Bound twice, once for each of the two LIKE marks.
    binds.push_back(pattern);
    binds.push_back(pattern);
  }
  sql += " ORDER BY updated_at DESC LIMIT ?";
  auto r = db.reader();
  auto st = r->prepare(sql);
  if (!st) return fail(st.error().message);
  int i = 0;
  for (const auto& b : binds) {
    if (auto x = st->bind(++i, b); !x) return fail(x.error().message);
  }
  if (auto x = st->bind(++i, static_cast<std::int64_t>(limit)); !x) return fail(x.error().message);
  return db_result(st->map(row_to_entry));
}

// Returns the most similar active entry of the scope with its overlap, or nothing. An entry needs
// a cosine above 0.3 and then an overlap above 0.75; on equal overlap the first one, which was
// updated last, is kept.
Result<std::optional<std::pair<std::string, float>>> find_duplicate(db::Db& db, std::string_view scope,
                                                                    const Vector& vector,
                                                                    std::string_view content) {
  // Only the 500 most recently updated active entries, of all scopes together, are considered.
  auto entries = QTRY(list(db, std::nullopt, std::string("active"), std::nullopt, 500));
  std::optional<std::pair<std::string, float>> held;
  for (const auto& e : entries) {
    if (e.scope != scope) continue;
    if (cosine(vector, embed(e.content)) <= 0.3f) continue;
    float j = jaccard(content, e.content);
    if (j > 0.75f && (!held || j > held->second)) held = std::make_pair(e.id, j);
  }
  return held;
}

// Kind, source, origin session, creation time and access count stay as they were; the fresh
// updated_at moves the entry to the front of list.
Result<void> update_content(db::Db& db, std::string_view id, std::string_view content,
                            std::string_view keywords, std::int64_t importance) {
  auto w = db.writer();
  return written(
      w->execute("UPDATE agent_memory SET content=?2, keywords=?3, importance=?4, updated_at=?5 WHERE id=?1",
                 id, clip_text(content), keywords, importance, now_secs()));
}

Result<std::string> add(db::Db& db, std::string_view scope, std::string_view kind, std::string_view content,
                        std::string_view keywords, std::int64_t importance, std::string_view source,
                        std::string_view origin_session) {
  // Clipped before the search, so the comparison sees exactly the text that would be stored.
  std::string clipped = clip_text(content);
  auto dup = QTRY(find_duplicate(db, scope, embed(clipped), clipped));
  if (dup) {
    // The existing row takes the new wording and its id is returned, so a caller cannot assume
    // that a new row was made.
    QTRY_VOID(update_content(db, dup->first, clipped, keywords, importance));
    return dup->first;
  }
  std::string id = ids::uuid_v4();
  auto w = db.writer();
  auto n = w->execute(
      "INSERT INTO agent_memory(id, scope, kind, content, keywords, importance, status, source, "
      "origin_session, "
      "created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,'active',?7,?8,?9,?9)",
      id, scope, kind, clipped, keywords, importance, source, origin_session, now_secs());
  if (!n) return fail(n.error().message);
  return id;
}

// Writes the new text as a row of its own and links the old row to it, so the earlier wording is
// kept. The new row inherits scope, kind and origin session from the old one, but starts with new
// timestamps and no accesses.
Result<std::string> insert_superseding(db::Db& db, std::string_view old_id, std::string_view content,
                                       std::string_view keywords, std::int64_t importance,
                                       std::string_view source) {
  // These defaults apply when the old row cannot be read.
  std::string scope = "global", kind = "semantic", origin;
  {
    auto r = db.reader();
    auto row = r->query_row(
        "SELECT scope, kind, origin_session FROM agent_memory WHERE id=?1",
        [](const sqlite::Row& x) -> sqlite::Result<std::tuple<std::string, std::string, std::string>> {
          return std::make_tuple(QTRY(x.text(0)), QTRY(x.text(1)), QTRY(x.text(2)));
        },
        old_id);
    if (row) std::tie(scope, kind, origin) = *row;
  }
  std::string clipped = clip_text(content);
  std::string id = ids::uuid_v4();
  std::int64_t now = now_secs();
  auto w = db.writer();
  // Insert and update commit together: otherwise a failure in between could leave old and new both
  // active. Immediate takes SQLite's write lock at the start rather than at the first write.
  auto tx = w->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail(tx.error().message);
  auto n = w->execute(
      "INSERT INTO agent_memory(id, scope, kind, content, keywords, importance, status, source, "
      "origin_session, "
      "created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,'active',?7,?8,?9,?9)",
      id, scope, kind, clipped, keywords, importance, source, origin, now);
  if (!n) return fail(n.error().message);
  auto m =
      w->execute("UPDATE agent_memory SET status='superseded', superseded_by=?2, updated_at=?3 WHERE id=?1",
                 old_id, id, now);
  if (!m) return fail(m.error().message);
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return id;
}

// There are two layers to check: an outer error when the query fails, and an empty inner optional
// when no row has the id.
Result<std::optional<AgentMemoryEntry>> get(db::Db& db, std::string_view id) {
  auto r = db.reader();
  return db_result(sqlite::optional(
      r->query_row(fmt::format("SELECT {} FROM agent_memory WHERE id=?1", kEntryColumns), row_to_entry, id)));
}

Result<std::vector<std::pair<std::string, std::int64_t>>> counts(db::Db& db) {
  auto r = db.reader();
  // Keys look like "semantic:active"; a combination without rows is absent rather than 0.
  auto st = r->prepare("SELECT kind || ':' || status, COUNT(*) FROM agent_memory GROUP BY kind, status");
  if (!st) return fail(st.error().message);
  return db_result(st->map([](const sqlite::Row& x) -> sqlite::Result<std::pair<std::string, std::int64_t>> {
    return std::make_pair(QTRY(x.text(0)), QTRY(x.i64(1)));
  }));
}

Result<void> remove(db::Db& db, std::string_view id) {
  auto w = db.writer();
  return written(w->execute("DELETE FROM agent_memory WHERE id=?1", id));
}

// Only the status and updated_at change. An id that matches no row is still a success, because
// only a database error is reported.
Result<void> set_status(db::Db& db, std::string_view id, std::string_view status) {
  auto w = db.writer();
  return written(
      w->execute("UPDATE agent_memory SET status=?2, updated_at=?3 WHERE id=?1", id, status, now_secs()));
}

// Rates one entry for a query, or returns nothing when its scope is not wanted or the score is too
// low. The caller passes the query already normalized and embedded, so that is done once and not
// for every entry.
std::optional<float> score_candidate(const AgentMemoryEntry& e, std::string_view normalized_query,
                                     const Vector& query_vector, const std::vector<std::string>& scopes,
                                     std::int64_t now) {
  if (std::find(scopes.begin(), scopes.end(), e.scope) == scopes.end()) return std::nullopt;
  float cos = cosine(query_vector, embed(e.content));
  float kw = 0;
  auto pieces = keyword_pieces(e.keywords);
  if (!pieces.empty()) {
    size_t hits = 0;
    for (const auto& p : pieces) {
      if (normalized_query.find(normalize(p)) != std::string_view::npos) ++hits;
    }
    // The share of matching keywords is worth up to 0.3: one hit out of two adds 0.15.
    kw = static_cast<float>(hits) / static_cast<float>(pieces.size()) * 0.3f;
  }
  // Age runs from the last access, so an entry in use stays fresh; one never recalled ages from
  // its creation.
  std::int64_t ref = e.lastAccessedAt.value_or(e.createdAt);
  float age = std::max(0.0f, static_cast<float>(now - ref) / 86400.0f);
  float imp = static_cast<float>(std::clamp<std::int64_t>(e.importance, 1, 10));
  // Cosine 0.4, half the keywords and importance 5 give 0.22 + 0.15 + 0.075 = 0.445 on the first
  // day, and about 0.16 after 90 days. The access term lies outside the decay and does not fade.
  float score = std::exp(-age / 90.0f) * (0.55f * cos + kw + 0.15f * imp / 10.0f) +
                std::log(1.0f + static_cast<float>(e.accessCount)) / 20.0f;
  score = std::clamp(score, 0.0f, 1.5f);
  // With nothing matching, a new and unused entry of importance 5 scores 0.075 and is dropped,
  // while importance 6 scores 0.09 and stays. The negated form also rejects a NaN.
  if (!(score > 0.08f)) return std::nullopt;
  return score;
}

// Scores the active entries, takes the best within top_k and the character budget, and records the
// access. The returned entries still carry the counts from before this call.
Result<std::vector<Recalled>> recall(db::Db& db, std::string_view query,
                                     const std::vector<std::string>& scopes, std::uint32_t top_k,
                                     std::uint64_t budget) {
  auto entries = QTRY(list(db, std::nullopt, std::string("active"), std::nullopt, 1000));
  if (entries.empty()) return std::vector<Recalled>{};
  std::string nq = normalize(query);
  Vector qv = embed(query);
  std::int64_t now = now_secs();
  std::vector<Recalled> scored;
  for (auto& e : entries) {
    // The entry is moved out only after it has been scored, so entries is not to be used after
    // this loop.
    if (auto s = score_candidate(e, nq, qv, scopes, now)) scored.push_back({std::move(e), *s});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Recalled& a, const Recalled& b) { return a.score > b.score; });
  std::vector<Recalled> out;
  std::uint64_t total = 0;
  for (auto& r : scored) {
    if (out.size() >= top_k) break;
    total += text::count_code_points(r.entry.content);
    // The first entry that would exceed the budget ends the selection, even if a later one would
    // fit: with 1200, sizes 700, 600 and 100 return only the first.
    if (total > budget) break;
    out.push_back(std::move(r));
  }
  auto w = db.writer();
  // updated_at is left alone, so being recalled does not change an entry's place in list. A failed
  // update is ignored, as the result is already complete.
  for (const auto& r : out) {
    (void)w->execute("UPDATE agent_memory SET access_count=access_count+1, last_accessed_at=?2 WHERE id=?1",
                     r.entry.id, now);
  }
  return out;
}

}  // namespace quilm::memory::agent_store

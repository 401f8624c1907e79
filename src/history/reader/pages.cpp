/*
 * Serves a session's messages in pages, going backwards from the newest by sequence number, and
 * records accepted internal frames. A transcript is parsed into a page source, kept in the page
 * cache and then sliced; the "api" engine's history is converted and sliced afresh on each call,
 * without the cache. The source also holds reduced copies of subagent-related messages, so that a
 * page can carry those lying before it. The accepted frame hashes go into both the parse and the
 * cache key, so storing a new hash affects the next page load as well as the rescan it may
 * request.
 */
#include "history/reader/pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/env.h"
#include "core/text.h"
#include "engine/adapter.h"
#include "engine/adapters/api_history.h"
#include "history/extract/messages.h"
#include "history/reader.h"
#include "history/scanner.h"
#include "history/text.h"
#include "settings/db.h"

namespace quilm::history::reader {

namespace {

// Compared for equality with the result of tool_name_of, so entries have to be lower case with
// underscores: a hyphen or capital here would never match.
constexpr std::array<std::string_view, 12> kSubagentTools{
    "task",         "agent",    "spawn",    "spawn_agent",    "spawn_subagent", "workflow",
    "run_workflow", "pipeline", "dispatch", "dispatch_agent", "delegate",       "todo"};
// Searched for anywhere in the lower-cased head, spaces included. This catches what the exact
// names miss: "my workflow" gives the name "my", yet its head contains "workflow".
constexpr std::array<std::string_view, 6> kSubagentHeads{"spawn agent", "agent swarm", "agent_swarm",
                                                         "workflow",    "subagent",    "todo"};

// A value that is not an object has no keys and answers false, so callers can pass tool arguments
// of whatever JSON type.
bool has_any_key(const Json& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return false;
  for (auto k : keys)
    if (v.contains(std::string(k))) return true;
  return false;
}

// The text before the first middle dot, trimmed, ASCII letters lower-cased.
std::string tool_head(std::string_view text) {
  // Without a dot, find gives npos and substr(0, npos) keeps the whole text as the head.
  auto dot = text.find("\u00b7");
  return text::ascii_lower(text::trim(text.substr(0, dot)));
}

// Takes the first word of the head, up to white space or a slash, and turns hyphens into
// underscores: "Spawn-Agent · build" has the head "spawn-agent" and so the name "spawn_agent",
// which is in kSubagentTools. It steps by code point, so multi-byte characters are copied whole.
std::string tool_name_of(std::string_view head) {
  std::string name;
  std::size_t i = 0;
  while (i < head.size()) {
    std::size_t at = i;
    char32_t cp = text::next_code_point(head, i);
    if (text::is_white_space(cp) || cp == U'/' || cp == U'\\') break;
    std::string_view piece = head.substr(at, i - at);
    if (piece == "-")
      name += '_';
    else
      name.append(piece);
  }
  return name;
}

bool is_subagent_message(const Message& m) {
  if (m.role != "tool") return false;
  if (m.todos) return true;
  if (m.args && has_any_key(*m.args, {"tasks", "ids", "todos", "op"})) return true;
  if (m.result && m.result->is_object()) {
    auto d = m.result->find("details");
    if (d != m.result->end()) {
      if (has_any_key(*d, {"jobs", "peers", "progress", "phases"})) return true;
      if (d->is_object()) {
        auto op = d->find("op");
        if (op != d->end() && op->is_string() && op->get_ref<const std::string&>() == "jobs") return true;
      }
    }
  }
  std::string head = tool_head(m.text);
  std::string name = tool_name_of(head);
  if (std::find(kSubagentTools.begin(), kSubagentTools.end(), name) != kSubagentTools.end()) return true;
  for (auto h : kSubagentHeads)
    if (head.find(h) != std::string::npos) return true;
  return false;
}

// The subagent entries are copies with their own storage, so they are weighed in addition to the
// messages they came from.
std::uint64_t source_weight(const PageSource& s) {
  std::uint64_t n = 0;
  for (const Message& m : s.messages) n += m.approx_size();
  for (const SubagentEntry& e : s.subagent_entries) n += e.message.approx_size();
  return n;
}

// A missing key, a non-string value and a non-object all read as the empty string, so history
// records of unexpected shape do not throw here.
std::string text_field(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A page waits on one whole transcript: a large one is read by as many threads as this process may
// run on (at most four).
extract::ParallelRead page_read() { return {std::clamp<std::size_t>(env::usable_processors(), 1, 4)}; }

}  // namespace

std::uint64_t json_approx_size(const Json& value) { return json_weight(value); }

Message subagent_copy(const Message& message, bool full) {
  Message out;
  out.seq = message.seq;
  out.role = message.role;
  if (!full) return out;
  out.text = message.text;
  out.args = message.args;
  out.todos = message.todos;
  if (message.result) {
    if (message.result->is_object() && message.result->contains("details"))
      out.result = Json::object({{"details", message.result->at("details")}});
    else
      out.result = Json(true);
  }
  return out;
}

// Keeps each subagent message in full, plus bare copies of the next assistant or thinking message
// and of the last user message before a kept one. For user, task, ordinary tool, assistant,
// assistant at indexes 0 to 4, the entries are user and task, both anchored at 1, and the
// assistant at 3; the one at 4 is dropped. Anchors come out in ascending order, which slice_page
// relies on.
std::vector<SubagentEntry> group_subagent_runs(const std::vector<Message>& messages) {
  std::vector<SubagentEntry> out;
  const Message* pending_user = nullptr;
  bool follow = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role == "user") {
      pending_user = &m;
      continue;
    }
    const bool sub = is_subagent_message(m);
    // A skipped message leaves follow as it was, so the reply is still found when ordinary tool
    // messages stand between it and the subagent call.
    if (!sub && !(follow && (m.role == "assistant" || m.role == "thinking"))) continue;
    // The user message takes the anchor of the message it introduces, not its own index, so the
    // two enter a page's history together.
    if (pending_user) out.push_back({i, subagent_copy(*pending_user, false)});
    out.push_back({i, subagent_copy(m, sub)});
    follow = sub;
    pending_user = nullptr;
  }
  // A user message still waiting at the end has no later message to anchor to, hence the special
  // anchor. With no entries at all there is no history for it to close.
  if (!out.empty() && pending_user)
    out.push_back({SubagentEntry::kAfterLast, subagent_copy(*pending_user, false)});
  return out;
}

Result<SharedPageSource> build_page_source(PageCache& cache, std::string_view engine, const std::string& path,
                                           const std::set<std::string>& accepted,
                                           const std::string& signature, bool force_reload) {
  // Read before the stat and the parse: if it were read afterwards, a generation change during the
  // parse would not show in the value handed to store.
  const std::uint64_t generation = cache.generation();
  // The stamp has to be taken before the parse. If the file grows meanwhile, the older contents
  // are filed under the older stamp and the next load misses; a stamp taken afterwards would pass
  // them off as current.
  auto stamp = file_stat(path);
  auto parse = [&]() -> Result<std::shared_ptr<PageSource>> {
    auto source = std::make_shared<PageSource>();
    source->messages = QTRY(extract::read_session_messages(engine, path, accepted, page_read()));
    source->subagent_entries = group_subagent_runs(source->messages);
    return source;
  };
  if (!stamp) {
    // Without a stamp nothing can tell a later change apart: never cached, weight 0.
    auto source = QTRY(parse());
    return SharedPageSource(std::move(source));
  }
  // The signature belongs in the key because the parse depends on the accepted hashes too: the
  // same unchanged file can yield different messages once a frame is accepted.
  PageCacheKey key{path, stamp->size, stamp->mtime_ms, signature};
  // A forced reload skips the lookup alone; its result is still stored for later loads.
  if (!force_reload)
    if (auto hit = cache.find(key)) return hit;
  auto source = QTRY(parse());
  source->approx_bytes = source_weight(*source);
  if (cache.after_parse_hook) cache.after_parse_hook();
  return cache.store(std::move(key), std::move(source), generation, force_reload).source;
}

// Takes the last messages before before_seq, or the newest ones without it; sequence numbers must
// ascend. With seqs 1 to 10, a limit of 3 and before_seq 8, e is 7 and start is 4: the page holds
// 5, 6 and 7, and next_before is 5. Passing that back gives 2 to 4, then 1 alone with no
// next_before, which ends the walk.
SessionPage slice_page(const PageSource& source, std::optional<std::uint64_t> limit_in,
                       std::optional<std::int64_t> before_seq) {
  std::uint64_t limit = std::clamp<std::uint64_t>(limit_in.value_or(kDefaultPageLimit), 1, kMaxPageLimit);
  const auto& msgs = source.messages;
  std::size_t e = msgs.size();
  if (before_seq) {
    auto it = std::find_if(msgs.begin(), msgs.end(), [&](const Message& m) { return m.seq >= *before_seq; });
    e = static_cast<std::size_t>(it - msgs.begin());
  }
  std::size_t start = e > limit ? e - limit : 0;
  SessionPage page;
  page.messages.assign(msgs.begin() + static_cast<std::ptrdiff_t>(start),
                       msgs.begin() + static_cast<std::ptrdiff_t>(e));
  if (e > limit) page.next_before = msgs[start].seq;
  for (const SubagentEntry& entry : source.subagent_entries) {
    // Anchors ascend, so the first one at or after the page start ends the search; later entries
    // belong to messages on the page or after it.
    if (entry.anchor >= start) break;
    page.subagent_history.push_back(entry.message);
  }
  if (!page.subagent_history.empty()) {
    // Adds the nearest user message before the page, so the history shows which turn the page
    // opens in. An entry anchored between that message and the page means group_subagent_runs
    // already put it out, and adding it again would show it twice. With users at 0 and 3, entries
    // anchored at 1 and 2 and start 5, the user at 3 is added; with start 3, the user at 0 is
    // already there.
    for (std::size_t u = start; u-- > 0;) {
      if (msgs[u].role != "user") continue;
      bool between = std::any_of(source.subagent_entries.begin(), source.subagent_entries.end(),
                                 [&](const SubagentEntry& s) { return s.anchor > u && s.anchor < start; });
      if (!between) page.subagent_history.push_back(subagent_copy(msgs[u], false));
      break;
    }
  }
  return page;
}

Message api_history_message(std::int64_t seq, std::string role, std::string text, std::optional<Json> args,
                            std::optional<Json> result) {
  Message m;
  m.seq = seq;
  m.role = std::move(role);
  m.text = std::move(text);
  m.args = std::move(args);
  m.result = std::move(result);
  return m;
}

// Numbers the messages from 1 without gaps, which api_history_page depends on. Tool calls wait in
// pending until their result arrives and take their number then, so a call is listed at the place
// of its result. Records of other roles are skipped and use up no number.
std::vector<Message> api_history_messages(const std::vector<Json>& history) {
  struct Call {
    std::string name;
    Json args;
  };
  std::vector<Message> out;
  std::map<std::string, Call> pending;
  std::int64_t n = 0;
  for (const Json& msg : history) {
    const std::string role = text_field(msg, "role");
    if (role == "user") {
      out.push_back(api_history_message(
          ++n, "user", engine::openai_api::strip_internal_tail_blocks(text_field(msg, "content")),
          std::nullopt, std::nullopt));
    } else if (role == "assistant") {
      std::string content = text_field(msg, "content");
      // An assistant record that carries just tool calls has blank text and gets no message of its
      // own; its calls are still collected below.
      if (!text::trim(content).empty())
        out.push_back(api_history_message(++n, "assistant", std::move(content), std::nullopt, std::nullopt));
      auto calls = msg.find("tool_calls");
      if (calls != msg.end() && calls->is_array()) {
        for (const Json& call : *calls) {
          std::string id = text_field(call, "id");
          Call c{"tool", Json::object()};
          auto fn = call.is_object() ? call.find("function") : call.end();
          if (fn != call.end() && fn->is_object()) {
            if (auto nm = fn->find("name"); nm != fn->end() && nm->is_string())
              c.name = nm->get<std::string>();
            // The arguments arrive as JSON text inside a string. Text that does not parse leaves
            // the empty object in place, and the call is still shown.
            if (auto a = fn->find("arguments"); a != fn->end() && a->is_string())
              if (auto parsed = json::parse(a->get_ref<const std::string&>())) c.args = std::move(*parsed);
          }
          pending.insert_or_assign(std::move(id), std::move(c));
        }
      }
    } else if (role == "tool") {
      std::string id = text_field(msg, "tool_call_id");
      std::string content = text_field(msg, "content");
      Json result;
      // Output that is not JSON is wrapped as an object with an "output" key, so plain text
      // survives as a result.
      if (auto parsed = json::parse(content))
        result = std::move(*parsed);
      else
        result = Json::object({{"output", content}});
      // These defaults stand when no call with this id is waiting: the result is then listed under
      // the name "tool" with empty arguments.
      Call c{"tool", Json::object()};
      if (auto it = pending.find(id); it != pending.end()) {
        c = std::move(it->second);
        // Erased so that the closing loop, which lists unanswered calls, does not list this one a
        // second time.
        pending.erase(it);
      }
      out.push_back(
          api_history_message(++n, "tool", std::move(c.name), std::move(c.args), std::move(result)));
    }
  }
  // Calls that got no result come last, without a result and in the order of their ids, since the
  // map is sorted by id.
  for (auto& [id, c] : pending)
    out.push_back(api_history_message(++n, "tool", std::move(c.name), std::move(c.args), std::nullopt));
  return out;
}

// Computes the range from the numbers themselves, so the messages must be numbered 1 to count.
// Unlike slice_page, no limit means the whole history, and a before_seq outside 1 to count + 1 is
// ignored. With 10 messages, limit 3 and before_seq 8, first is 5 and the page holds 5 to 7; with
// before_seq 4, first is 1 and no next_before is set.
SessionPage api_history_page(const std::vector<Message>& messages, std::optional<std::uint64_t> limit,
                             std::optional<std::int64_t> before_seq) {
  const std::int64_t count = static_cast<std::int64_t>(messages.size());
  std::int64_t end = count + 1;
  if (before_seq && *before_seq >= 1 && *before_seq <= count + 1) end = *before_seq;
  // A take beyond the history reaches its start either way; 0 reads as 1.
  std::uint64_t take_u = limit ? std::max<std::uint64_t>(*limit, 1) : static_cast<std::uint64_t>(count);
  // Capped before the conversion, because a huge unsigned limit would turn negative as a signed
  // number and push first past end. The cap of count + 2 still reaches the start, since end is at
  // most count + 1.
  std::int64_t take =
      static_cast<std::int64_t>(std::min<std::uint64_t>(take_u, static_cast<std::uint64_t>(count) + 2));
  std::int64_t first = end - take;
  std::int64_t start = first < 2 ? 1 : first;
  SessionPage page;
  for (const Message& m : messages)
    if (m.seq >= start && m.seq < end) page.messages.push_back(m);
  // A first of 2 or more means that at least message 1 lies before the page.
  if (first >= 2) page.next_before = start;
  return page;
}

// For "api" the history is loaded and converted anew, so force_reload has no effect there. For the
// others, a failed path or frame lookup ends the call before a transcript is parsed.
Result<SessionPage> load_local_page(db::Db& db, PageCache& cache, std::string_view engine,
                                    std::string_view session_id, std::optional<std::uint64_t> limit,
                                    std::optional<std::int64_t> before_seq, bool force_reload) {
  if (engine == "api")
    return api_history_page(api_history_messages(engine::openai_api::load_api_history(session_id)), limit,
                            before_seq);
  std::string path = QTRY(session_file_path(db, engine, session_id));
  db::AcceptedFrames frames = QTRY(db.accepted_frame_hashes(engine, session_id));
  SharedPageSource source =
      QTRY(build_page_source(cache, engine, path, frames.hashes, frames.signature, force_reload));
  return slice_page(*source, limit, before_seq);
}

// The caller names the copy to read, so no path is looked up; engine and session id serve to find
// the accepted frames, and the cache key holds the copy's path.
Result<SessionPage> load_remote_page(db::Db& db, PageCache& cache, std::string_view engine,
                                     std::string_view session_id, const std::string& copy_path,
                                     std::optional<std::uint64_t> limit,
                                     std::optional<std::int64_t> before_seq, bool force_reload) {
  db::AcceptedFrames frames = QTRY(db.accepted_frame_hashes(engine, session_id));
  SharedPageSource source =
      QTRY(build_page_source(cache, engine, copy_path, frames.hashes, frames.signature, force_reload));
  return slice_page(*source, limit, before_seq);
}

Result<SessionPage> load_session_page(HistoryServices& services, std::string engine, std::string session_id,
                                      std::optional<std::uint64_t> limit,
                                      std::optional<std::int64_t> before_seq,
                                      std::optional<bool> force_reload) {
  if (!services.db || !services.page_cache) return fail(std::string("the session history is not open"));
  return load_local_page(*services.db, *services.page_cache, engine, session_id, limit, before_seq,
                         force_reload.value_or(false));
}

// Answers the trimmed values, and callers must go on with those rather than their own input. The
// session id may be 1 to 128 bytes long after trimming.
Result<std::pair<std::string, std::string>> validate_frame_target(std::string_view engine_in,
                                                                  std::string_view session_in) {
  std::string engine(text::trim(engine_in));
  std::string session(text::trim(session_in));
  if (std::find(engine::ENGINE_IDS.begin(), engine::ENGINE_IDS.end(), engine) == engine::ENGINE_IDS.end())
    return fail(fmt::format("unknown engine: {}", engine));
  if (session.empty() || session.size() > 128)
    return fail(std::string("session id is empty or longer than a native id"));
  return std::pair{std::move(engine), std::move(session)};
}

// Answers whether a rescan is needed: true for a newly stored hash of a session that is in the
// index, false for a known hash or an unindexed session.
Result<bool> store_accepted_frame(db::Db& db, std::string_view engine, std::string_view session_id,
                                  std::string_view frame_hash, std::string_view workspace_path) {
  auto conn = db.writer();
  auto counts = conn->query_row(
      "SELECT (SELECT COUNT(*) FROM accepted_internal_frames WHERE engine=?1 AND session_id=?2), "
      "(SELECT COUNT(*) FROM accepted_internal_frames)",
      [](const sqlite::Row& row) -> sqlite::Result<std::pair<std::int64_t, std::int64_t>> {
        auto a = row.i64(0);
        if (!a) return std::unexpected(std::move(a).error());
        auto b = row.i64(1);
        if (!b) return std::unexpected(std::move(b).error());
        return std::pair{*a, *b};
      },
      engine, session_id);
  if (!counts) return fail(counts.error().message);
  // The counts are taken before the insert, so the frame that brings a table to its limit is
  // accepted and the next one is refused.
  if (counts->first >= kMaxFramesPerSession || counts->second >= kMaxFrames)
    return fail(fmt::format("accepted-frame table is at capacity for {}/{}", engine, session_id));
  auto inserted = conn->execute(
      "INSERT OR IGNORE INTO accepted_internal_frames(engine, session_id, frame_hash, workspace_path) "
      "VALUES(?1, ?2, ?3, ?4)",
      engine, session_id, frame_hash, workspace_path);
  if (!inserted) return fail(inserted.error().message);
  // No row was inserted because the frame is already recorded; what the transcript yields is
  // unchanged, so the fts_state row can stay.
  if (*inserted == 0) return false;
  // A newly accepted hash changes what the parse yields, so the state kept for the old text must
  // go before the caller asks for a rescan.
  auto reset = conn->execute("DELETE FROM fts_state WHERE engine=?1 AND session_id=?2", engine, session_id);
  if (!reset) return fail(reset.error().message);
  auto indexed = conn->query_row(
      "SELECT COUNT(*) FROM sessions WHERE engine=?1 AND session_id=?2",
      [](const sqlite::Row& row) { return row.i64(0); }, engine, session_id);
  if (!indexed) return fail(indexed.error().message);
  return *indexed > 0;
}

// Target and frame are checked before the database is touched, so bad input leaves no row behind.
// The rescan is requested after store_accepted_frame has returned and let go of its writer handle.
Result<void> record_accepted_internal_frame(HistoryServices& services, std::string engine,
                                            std::string session_id, std::string frame,
                                            std::string workspace_path) {
  auto [e, s] = QTRY(validate_frame_target(engine, session_id));
  std::string workspace(text::trim(workspace_path));
  auto hash = extract::complete_frame_hash(frame);
  if (!hash) return fail(std::string("frame is not one complete internal frame with a JSON payload"));
  if (!services.db) return fail(std::string("the session history is not open"));
  bool rescan = QTRY(store_accepted_frame(*services.db, e, s, *hash, workspace));
  if (rescan) scanner::request_rescan(services);
  return {};
}

}  // namespace quilm::history::reader

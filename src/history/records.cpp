/*
 * Ties the members of the history records to their JSON keys, one table per record, and estimates
 * how many bytes a message takes in the page cache. The estimate starts in `Message::approx_size`,
 * which calls the recursive `json_weight` for the members that hold raw JSON.
 */
#include "history/records.h"

#include "core/record.h"

namespace quilm::history {

QUILM_JSON_DEFINE(SessionMeta) = {
    {"engine", &R::engine},
    {"sessionId", &R::session_id},
    {"workspacePath", &R::workspace_path},
    {"filePath", &R::file_path},
    {"fileSize", &R::file_size},
    {"fileMtimeMs", &R::file_mtime_ms},
    {"title", &R::title},
    {"preview", &R::preview},
    {"createdAt", &R::created_at},
    {"updatedAt", &R::updated_at},
    {"messageCount", &R::message_count},
    {"pinned", &R::pinned},
    {"customTitle", &R::custom_title},
    {"model", &R::model},
    {"effort", &R::effort},
    {"provider", &R::provider},
    {"remote", &R::remote, skip_none | defaulted},
    {"remotePath", &R::remote_path, skip_none | defaulted},
};

// The quoted keys are what clients exchange: a member can be renamed here without their noticing,
// a key cannot. Fields marked `skip_none` are left out when absent.
QUILM_JSON_DEFINE(Message) = {
    {"seq", &R::seq},
    {"role", &R::role},
    {"text", &R::text},
    {"ts", &R::ts},
    {"path", &R::path, skip_none},
    {"args", &R::args, skip_none},
    {"result", &R::result, skip_none},
    {"todos", &R::todos, skip_none},
    {"usage", &R::usage, skip_none},
    {"model", &R::model, skip_none},
    {"effort", &R::effort, skip_none},
    {"durationMs", &R::duration_ms, skip_none},
    {"images", &R::images, skip_empty | defaulted},
};

QUILM_JSON_DEFINE(SessionPage) = {
    {"messages", &R::messages},
    {"nextBefore", &R::next_before},
    {"subagentHistory", &R::subagent_history},
};

QUILM_JSON_DEFINE(ForkAnchor) = {
    {"userTextSha256", &R::user_text_sha256},
    {"seqHint", &R::seq_hint, defaulted},
    {"tailOccurrence", &R::tail_occurrence, defaulted},
};

QUILM_JSON_DEFINE(Workspace) = {
    {"id", &R::id},
    {"path", &R::path},
    {"name", &R::name},
    {"lastOpenedAt", &R::last_opened_at},
    {"sortOrder", &R::sort_order},
    {"pinned", &R::pinned},
    {"groupId", &R::group_id},
    {"kind", &R::kind, skip_none},
    {"parentId", &R::parent_id, skip_none},
    {"meta", &R::meta, skip_none},
};

QUILM_JSON_DEFINE(Line) = {
    {"type", &R::type, defaulted},           {"id", &R::id, defaulted},
    {"timestamp", &R::timestamp, defaulted}, {"cwd", &R::cwd, defaulted},
    {"message", &R::message, defaulted},
};

// For {"a":[1,"xy"]} the array weighs (8 + 32) + (2 + 32) = 74 and the object 1 + 74 + 32 = 107.
// An empty array or object weighs 0 itself; its parent adds the 32.
std::size_t json_weight(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size();
    case Json::value_t::array: {
      std::size_t n = 0;
      for (const Json& e : v) n += json_weight(e) + 32;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 0;
      for (const auto& [k, e] : v.items()) n += k.size() + json_weight(e) + 32;
      return n;
    }
    default:
      return 8;
  }
}

// `role`, `seq` and `duration_ms` are not added separately. A message with text "hello", model
// "abc" and args {"a":1} weighs 128 + 5 + 3 + 41 = 177.
std::size_t Message::approx_size() const {
  std::size_t n = 128 + text.size();
  for (const std::string& i : images) n += i.size();
  // The loops go over pointers to the optionals, so nothing is copied, and an absent one adds
  // nothing.
  for (const auto* t : {&ts, &path, &model, &effort})
    if (*t) n += (*t)->size();
  for (const auto* j : {&args, &result, &usage})
    if (*j) n += json_weight(**j);
  if (todos)
    for (const engine::TodoItem& t : todos->items)
      n += t.content.size() + t.status.size() + (t.id ? t.id->size() : 0) + 32;
  return n;
}

}  // namespace quilm::history

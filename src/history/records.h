// The records the session history exchanges with the front end and the remote clients: one session
// of the list (`SessionMeta`), one transcript message (`Message`), one page of them (`SessionPage`),
// a fork anchor, a workspace row, and the pi-family transcript line the usage statistics read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "engine/todos.h"

namespace quilm::history {

struct SessionMeta {
  std::string engine;
  std::string session_id;
  std::string workspace_path;
  std::string file_path;  // a file, the compound "<db>\x1f<id>" form, or empty
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
  std::string title;
  std::string preview;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::int64_t message_count = 0;
  bool pinned = false;
  std::optional<std::string> custom_title;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> provider;
  // Never set by the index; a client's record keeps them, and an archive snapshot gives them back.
  std::optional<bool> remote;
  std::optional<std::string> remote_path;
  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};
QUILM_JSON_RECORD(SessionMeta);

struct Message {
  std::int64_t seq = 0;
  std::string role;
  std::string text;
  std::optional<std::string> ts;
  std::optional<std::string> path;
  std::optional<Json> args;
  std::optional<Json> result;
  std::optional<engine::TodosPayload> todos;
  std::optional<Json> usage;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::int64_t> duration_ms;
  std::vector<std::string> images;
  friend bool operator==(const Message&, const Message&) = default;

  // How much this message weighs in the page cache: 128 for the record itself, the bytes of its
  // texts and values, 32 per JSON member or element and per todo.
  std::size_t approx_size() const;
};
QUILM_JSON_RECORD(Message);

struct SessionPage {
  std::vector<Message> messages;
  std::optional<std::int64_t> next_before;
  std::vector<Message> subagent_history;
};
QUILM_JSON_RECORD(SessionPage);

// The turn at which a session is forked.
struct ForkAnchor {
  std::string user_text_sha256;
  std::optional<std::int64_t> seq_hint;
  std::optional<std::uint32_t> tail_occurrence;
  friend bool operator==(const ForkAnchor&, const ForkAnchor&) = default;
};
QUILM_JSON_RECORD(ForkAnchor);

// One row of `workspaces`.
struct Workspace {
  std::string id;
  std::string path;
  std::string name;
  std::optional<std::int64_t> last_opened_at;
  std::optional<std::int64_t> sort_order;
  bool pinned = false;
  std::optional<std::string> group_id;
  std::optional<std::string> kind;       // left out when absent
  std::optional<std::string> parent_id;  // left out when absent
  std::optional<Json> meta;              // left out when absent
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
QUILM_JSON_RECORD(Workspace);

// One line of a pi-family transcript: {"type","id","timestamp","cwd","message"} or the same five
// values as an array. The message is kept as its JSON value.
struct Line {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> timestamp;
  std::optional<std::string> cwd;
  std::optional<Json> message;
};
QUILM_JSON_RECORD(Line);

// The size of a JSON value for the page cache: a string's bytes, 8 for a scalar, an array's
// elements + 32 each, an object's keys and values + 32 each.
std::size_t json_weight(const Json& v);

}  // namespace quilm::history

// The session stores of the corpus that are not one transcript file: an OpenCode session in its
// database (message and part rows) and in its JSON storage tree, and an Antigravity conversation
// database (steps holding length-delimited fields) with its prompt history. Deterministic by seed.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>

#include "core/sqlite.h"
#include "corpus.h"

namespace quilm::bench::corpus {

// One OpenCode message with its parts, as the program stores them (ids, times, model, tokens).
struct OpencodeMessage {
  std::string id;
  std::int64_t created = 0;
  // Repeats the id and session that the database also keeps in columns, because in the JSON tree
  // this object is the whole message file.
  nlohmann::json data;
  std::vector<std::pair<std::string, nlohmann::json>> parts;  // (id, data)
};

// Builds the session in memory so that put_opencode_db() and put_opencode_tree() can store the
// same messages. bytes is measured on the dumped JSON of messages and parts, not on the resulting
// files, and 0 gives an empty list.
inline std::vector<OpencodeMessage> opencode_messages(const std::string& session, std::uint64_t bytes,
                                                      Words& words, std::mt19937_64& rng) {
  using nlohmann::json;
  std::vector<OpencodeMessage> out;
  std::uint64_t size = 0;
  std::int64_t t = 1735689600000 + static_cast<std::int64_t>(rng() % 100000000);
  for (std::uint64_t i = 0; size < bytes; ++i) {
    t += 1000 + static_cast<std::int64_t>(rng() % 60000);
    OpencodeMessage m;
    // The time is zero-padded hex of fixed width and grows by at least 1000 per message, so ids
    // within a session are unique and sort as text in creation order.
    m.id = fmt::format("msg_{:016x}{:04}", static_cast<std::uint64_t>(t), i % 10000);
    m.created = t;
    const bool user = i % 2 == 0;
    m.data = {{"id", m.id},
              {"sessionID", session},
              {"role", user ? "user" : "assistant"},
              {"time", {{"created", t}, {"completed", t + 900}}}};
    if (!user) m.data["modelID"] = "claude-sonnet-4-5";
    // Numbers each part by how many the message already has, giving prt_<message>_0, then _1. It
    // works on m by reference, so all parts must be added before m is moved into the list.
    auto part = [&](json p) {
      std::string id = fmt::format("prt_{}_{}", m.id, m.parts.size());
      p["id"] = id;
      p["messageID"] = m.id;
      p["sessionID"] = session;
      size += p.dump().size();
      m.parts.emplace_back(std::move(id), std::move(p));
    };
    if (user) {
      part({{"type", "text"}, {"text", words.text(200 + rng() % 1500)}});
    } else {
      // A reply has four parts in a fixed order: reasoning, text, tool call with its output, and
      // token counts. A user message has just one.
      part({{"type", "reasoning"}, {"text", words.text(200)}, {"time", {{"start", t + 100}}}});
      part({{"type", "text"}, {"text", words.text(300 + rng() % 3000)}, {"time", {{"start", t + 200}}}});
      part({{"type", "tool"},
            {"tool", "bash"},
            {"callID", fmt::format("call_{}", i)},
            {"state", {{"input", {{"command", "ls"}}}, {"output", words.text(100 + rng() % 2000)}}}});
      part({{"type", "step-finish"},
            {"tokens",
             {{"input", rng() % 5000},
              {"output", rng() % 2000},
              {"reasoning", 0},
              {"cache", {{"read", 0}, {"write", 0}}}}}});
    }
    size += m.data.dump().size();
    out.push_back(std::move(m));
  }
  return out;
}

// <home>/opencode.db with the session's rows; answers the session's compound path (db, U+001F, id).
inline std::string put_opencode_db(const stdfs::path& home, const std::string& session,
                                   const std::vector<OpencodeMessage>& messages) {
  stdfs::create_directories(home);
  const stdfs::path db = home / "opencode.db";
  auto c = sqlite::Connection::open(db.string());
  // An empty string tells the caller that the database could not be opened and nothing was stored.
  if (!c) return {};
  (void)c->exec(
      "CREATE TABLE IF NOT EXISTS session(id TEXT PRIMARY KEY, directory TEXT, title TEXT, time_created "
      "INTEGER, time_updated INTEGER, time_archived INTEGER, parent_id TEXT);"
      "CREATE TABLE IF NOT EXISTS message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "
      "time_updated INTEGER, data TEXT);"
      "CREATE TABLE IF NOT EXISTS part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created "
      "INTEGER, time_updated INTEGER, data TEXT);"
      "CREATE INDEX IF NOT EXISTS message_session ON message(session_id, time_created, id);"
      "CREATE INDEX IF NOT EXISTS part_message ON part(message_id, time_created, id);");
  (void)c->exec("BEGIN");
  // A session without messages still gets its row, with both times 0.
  const std::int64_t first = messages.empty() ? 0 : messages.front().created;
  const std::int64_t last = messages.empty() ? 0 : messages.back().created;
  (void)c->execute(
      "INSERT OR REPLACE INTO session VALUES(?1, '/work/proj', 'corpus session', ?2, ?3, NULL, NULL)",
      session, first, last);
  // The inserts run inside one transaction, which spares SQLite a commit for each row. Created and
  // updated times share one bound value.
  for (const OpencodeMessage& m : messages) {
    (void)c->execute("INSERT INTO message VALUES(?1, ?2, ?3, ?3, ?4)", m.id, session, m.created,
                     m.data.dump());
    // Gives the parts times 1, 2, 3 and so on after their message, so sorting by time_created
    // keeps their order. Messages are at least 1000 apart, so part times never reach the next
    // message.
    std::int64_t k = 0;
    for (const auto& [id, data] : m.parts)
      (void)c->execute("INSERT INTO part VALUES(?1, ?2, ?3, ?4, ?4, ?5)", id, m.id, session, m.created + ++k,
                       data.dump());
  }
  (void)c->exec("COMMIT");
  return db.string() + '\x1f' + session;
}

// The same session as OpenCode's JSON storage tree under <root> (session/<project>/<id>.json,
// message/<id>/<message>.json, part/<message>/<part>.json); answers the session file.
inline stdfs::path put_opencode_tree(const stdfs::path& root, const std::string& session,
                                     const std::vector<OpencodeMessage>& messages) {
  const stdfs::path file = root / "session" / "proj" / (session + ".json");
  put(file, nlohmann::json{{"id", session}, {"directory", "/work/proj"}, {"title", "corpus session"}}.dump());
  for (const OpencodeMessage& m : messages) {
    // Messages are filed under the session id but parts under the message id, so a reader has to
    // go through the messages to find a session's parts.
    put(root / "message" / session / (m.id + ".json"), m.data.dump());
    for (const auto& [id, data] : m.parts) put(root / "part" / m.id / (id + ".json"), data.dump());
  }
  return file;
}

namespace agy_bytes {
// Protobuf's variable-length integer: seven bits per byte, lowest group first, with the top bit
// set while more follow. 300 becomes AC 02. The loop body runs at least once, so 0 still gives one
// byte.
inline std::string varint(std::uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}
// The key is the field number times 8 plus wire type 2, length-delimited, followed by the length
// in bytes. field(1, "hi") gives 0A 02 68 69.
inline std::string field(std::uint64_t number, std::string_view value) {
  return varint(number * 8 + 2) + varint(value.size()) + std::string(value);
}
}  // namespace agy_bytes

// <home>/conversations/<id>.db (user steps of type 14, replies of type 15, each a message holding
// its text in a length-delimited field) and the prompts in <home>/history.jsonl; answers the
// database's path.
inline stdfs::path put_agy_conversation(const stdfs::path& home, const std::string& id, std::uint64_t bytes,
                                        Words& words, std::mt19937_64& rng) {
  using namespace agy_bytes;
  const stdfs::path db = home / "conversations" / (id + ".db");
  stdfs::create_directories(db.parent_path());
  auto c = sqlite::Connection::open(db.string());
  // The path is answered even when the database can't be opened; in that case no steps and no
  // history are written.
  if (!c) return db;
  (void)c->exec("CREATE TABLE IF NOT EXISTS steps(idx INTEGER, step_type INTEGER, step_payload BLOB)");
  (void)c->exec("BEGIN");
  std::string history;
  std::uint64_t size = 0;
  std::int64_t t = 1735689600000;
  // Counting from 1 makes odd rows user steps and even rows replies.
  for (int i = 1; size < bytes; ++i) {
    const bool user = i % 2 == 1;
    std::string text = words.text(user ? 200 + rng() % 1500 : 300 + rng() % 3000);
    // Only prompts enter the history, and only they advance t, by 60000 each.
    if (user)
      history +=
          nlohmann::json{{"display", text}, {"timestamp", t += 60000}, {"conversationId", id}}.dump() + "\n";
    // varint(8) is the key of field 1 with wire type 0, and 7 is its value. The text follows in
    // field 2 for a user or field 1 for a reply, so a reader must check the wire type as well as
    // the number. A user's "hi" gives 08 07 12 02 68 69.
    std::string inner = varint(8) + varint(7) + field(user ? 2 : 1, text);
    // Wraps the message as field 1 of the payload; the six bytes of that example get 0A 06 in
    // front.
    std::string payload = field(1, inner);
    size += payload.size();
    (void)c->execute("INSERT INTO steps VALUES(?1, ?2, ?3)", i, user ? 14 : 15,
                     sqlite::Blob{std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())});
  }
  (void)c->exec("COMMIT");
  // Appends, because all conversations under one home share this file and are told apart by
  // conversationId. Generating the same one again adds its prompts a second time.
  std::ofstream(home / "history.jsonl", std::ios::binary | std::ios::app) << history;
  return db;
}

}  // namespace quilm::bench::corpus

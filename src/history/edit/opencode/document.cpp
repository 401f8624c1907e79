/*
 * Turns an OpenCode session, held either in an SQLite database or in a tree of JSON files, into
 * one sorted JSON document, and writes an edited copy of that document back. save_session picks
 * the store from the file path. Both routes render the stored session again, compare its hash with
 * the expected version, match edited records to stored ones by id and refuse additions or changed
 * identities before they write. The database route works inside one transaction. The tree route
 * backs up the files it changes and undoes finished steps when a later one fails.
 */
#include "history/edit/opencode/document.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <set>

#include "core/fs.h"
#include "core/ids.h"
#include "core/record_values.h"
#include "core/text.h"
#include "history/edit/native.h"
#include "history/edit/replace.h"
#include "history/text.h"

namespace quilm::history::edit::opencode {

namespace stdfs = std::filesystem;

namespace {

const std::string kExceeds = "OpenCode native session exceeds 64 MiB";

// Gives null both for a value that is not an object and for a missing key, so callers can probe
// unchecked JSON. A member that holds JSON null still yields a pointer, which keeps "absent" and
// "null" apart.
const Json* oc_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Member order does not count when two values are compared.
bool same_value(const Json& a, const Json& b) {
  // Equal sizes plus every key of a found in b means the key sets are the same, so b need not be
  // walked as well.
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto f = b.find(it.key());
      if (f == b.end() || !same_value(it.value(), *f)) return false;
    }
    return true;
  }
  // Order does count in arrays, which is why both documents go through sort_document before they
  // are compared.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Rows whose stored "data" text holds an integer beyond 64 bits, by table and id.
using Oversized = std::set<std::pair<std::string, std::string>>;

// Reads each row into an object keyed by column name and charges the shared budget as it goes, so
// a huge session stops early. With parse_data set, the "data" text becomes a nested object;
// without it, the column stays plain text. The table name only labels entries added to oversized.
Result<std::vector<Json>> query_rows(sqlite::Connection& conn, std::string_view sql, std::string_view param,
                                     bool parse_data, Budget& budget, const char* table,
                                     Oversized* oversized) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error().message);
  if (auto b = st->bind(1, param); !b) return fail(b.error().message);
  std::vector<Json> out;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    sqlite::Row row = st->row();
    Json obj = Json::object();
    bool big = false;
    for (int i = 0; i < row.column_count(); ++i) {
      std::string name = row.column_name(i);
      // The name is charged for every column, even a null one. An "id" column holding 30 bytes of
      // text costs 2 + 1 + 30 = 33.
      QTRY_VOID(charge_budget(budget, name.size() + 1));
      switch (row.type(i)) {
        case sqlite::Type::null:
          obj[name] = nullptr;
          break;
        case sqlite::Type::integer: {
          QTRY_VOID(charge_budget(budget, 8));
          auto v = row.i64(i);
          if (!v) return fail(v.error().message);
          obj[name] = *v;
          break;
        }
        case sqlite::Type::real: {
          QTRY_VOID(charge_budget(budget, 8));
          auto v = row.f64(i);
          if (!v) return fail(v.error().message);
          // JSON has no notation for infinity or NaN, so such a value could not make the round
          // trip through the edited text.
          if (!std::isfinite(*v))
            return fail(std::string("OpenCode non-finite SQLite value cannot be edited losslessly"));
          obj[name] = *v;
          break;
        }
        case sqlite::Type::text: {
          // The raw bytes are taken so that the size is charged before the copy and the UTF-8
          // check sees exactly what is stored.
          auto raw = row.blob(i);
          if (!raw) return fail(raw.error().message);
          QTRY_VOID(charge_budget(budget, raw->size()));
          std::string t(raw->begin(), raw->end());
          if (!text::is_valid_utf8(t))
            return fail(std::string("OpenCode SQLite text is not UTF-8: invalid sequence"));
          if (parse_data && name == "data") {
            auto v = json::parse(t);
            if (!v) return fail(fmt::format("OpenCode native data JSON is corrupt: {}", v.error()));
            if (!v->is_object()) return fail(std::string("OpenCode data must be an object"));
            // The scan needs the original text, because the parsed value no longer shows the
            // digits of an integer that did not fit.
            big = has_oversized_integer(t);
            obj[name] = std::move(*v);
          } else {
            obj[name] = std::move(t);
          }
          break;
        }
        case sqlite::Type::blob: {
          auto raw = row.blob(i);
          if (!raw) return fail(raw.error().message);
          QTRY_VOID(charge_budget(budget, raw->size()));
          Json bytes = Json::array();
          for (std::uint8_t b : *raw) bytes.push_back(b);
          // Wrapping the byte array in an object with its own key keeps a blob column distinct
          // from text in the document. Bytes 1 and 2 become {"$sqliteBlob": [1, 2]}.
          obj[name] = Json{{"$sqliteBlob", std::move(bytes)}};
          break;
        }
      }
    }
    if (parse_data) {
      // A missing data column, or one that holds null or a number, was not caught in the loop and
      // is refused here.
      const Json* d = oc_member(obj, "data");
      if (!d || !d->is_object())
        return fail(std::string("OpenCode message/part data must be native JSON text"));
      // Reading for display passes no set. A save passes one, so that update_row_data can later
      // refuse to rewrite these rows.
      if (big && oversized)
        if (const Json* id = oc_member(obj, "id"); id && id->is_string())
          oversized->emplace(table, id->get<std::string>());
    }
    out.push_back(std::move(obj));
  }
  return out;
}

// Builds the four-member document that check_document_header expects back: format, sessionId,
// session and messages. A save calls it before its updates, to get the stored state, and again
// after them, to check and return the result.
Result<Json> render_impl(sqlite::Connection& conn, std::string_view session_id, Oversized* oversized) {
  // One budget spans the session row, all messages and all parts, so the limit applies to the
  // whole document and not to each query.
  Budget budget;
  auto sessions = QTRY(
      query_rows(conn, "SELECT * FROM session WHERE id=?1", session_id, false, budget, "session", nullptr));
  if (sessions.size() != 1) return fail(std::string("OpenCode native session row is missing or not unique"));
  if (QTRY(record_id(sessions[0])) != session_id)
    return fail(std::string("OpenCode session row identity mismatch"));
  auto messages = QTRY(query_rows(conn, "SELECT * FROM message WHERE session_id=?1 ORDER BY time_created, id",
                                  session_id, true, budget, "message", oversized));
  // Both sets live for the whole session, so a part id that turns up under two different messages
  // is refused too.
  std::set<std::string> message_ids, part_ids;
  Json entries = Json::array();
  for (Json& m : messages) {
    QTRY_VOID(check_row_ownership(m, session_id, std::nullopt));
    std::string mid = QTRY(record_id(m));
    if (!message_ids.insert(mid).second)
      return fail(std::string("OpenCode message identities are not unique"));
    auto parts = QTRY(query_rows(conn, "SELECT * FROM part WHERE message_id=?1 ORDER BY time_created, id",
                                 mid, true, budget, "part", oversized));
    Json ps = Json::array();
    for (Json& p : parts) {
      // Parts are selected by message id alone, so this check is what catches a part row that
      // names another session.
      QTRY_VOID(check_row_ownership(p, session_id, mid));
      std::string pid = QTRY(record_id(p));
      if (!part_ids.insert(pid).second) return fail(std::string("OpenCode part identities are not unique"));
      ps.push_back(std::move(p));
    }
    Json entry = Json::object();
    entry["message"] = std::move(m);
    entry["parts"] = std::move(ps);
    entries.push_back(std::move(entry));
  }
  Json doc = Json::object();
  doc["format"] = "opencode-sqlite";
  doc["sessionId"] = std::string(session_id);
  doc["session"] = std::move(sessions[0]);
  doc["messages"] = std::move(entries);
  // The queries already order the rows, but the edited document is sorted by this same function,
  // and the two must agree exactly to be compared.
  sort_document(doc);
  return doc;
}

std::optional<std::int64_t> int_key(const Json* v) { return v ? json::int64_of(*v) : std::nullopt; }

// A database row without an integer time_created gives no key, which orders before every number. A
// tree record without time.created gets INT64_MAX instead and so goes after the dated ones.
std::optional<std::int64_t> time_sort_key(const Json& row, bool database) {
  if (database) return int_key(oc_member(row, "time_created"));
  const Json* t = oc_member(row, "time");
  return int_key(t ? oc_member(*t, "created") : nullptr).value_or(INT64_MAX);
}

// A non-string id counts as missing here rather than as an error, since sorting runs on edited
// JSON that has not been checked yet.
std::optional<std::string> id_of(const Json& row) {
  const Json* id = oc_member(row, "id");
  if (id && id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

// Missing keys and ids sort first; ids compare byte by byte.
bool compare_by_time_then_id(const Json& a, const Json& b, bool database) {
  auto ka = time_sort_key(a, database), kb = time_sort_key(b, database);
  if (ka != kb) return ka < kb;
  return id_of(a) < id_of(b);
}

Result<const Json*> expect_object(const Json* v, const char* name) {
  if (!v || !v->is_object()) return fail(fmt::format("OpenCode {} must be an object", name));
  return v;
}
Result<const Json*> expect_array(const Json* v, const char* name) {
  if (!v || !v->is_array()) return fail(fmt::format("OpenCode {} must be an array", name));
  return v;
}

// Returns the messages array as a pointer into doc, so doc must outlive it. Once this passes,
// callers may index "session" directly.
Result<const Json*> check_document_header(const Json& doc, std::string_view format,
                                          std::string_view session_id) {
  QTRY(expect_object(&doc, "document"));
  const Json* f = oc_member(doc, "format");
  const Json* s = oc_member(doc, "sessionId");
  // Exactly four members with these four names leaves no room for extra keys, which would
  // otherwise be dropped silently on save.
  if (doc.size() != 4 || !f || !f->is_string() || *f != std::string(format) || !s || !s->is_string() ||
      *s != std::string(session_id) || !oc_member(doc, "session") || !oc_member(doc, "messages"))
    return fail(std::string("OpenCode document format or session identity changed"));
  return expect_array(oc_member(doc, "messages"), "messages");
}

// Maps ids to pointers into items, so the JSON must neither move nor change while the map is in
// use. With entries set, each item is a message with its parts, keyed by the message's id;
// otherwise the item itself carries the id.
Result<std::map<std::string, const Json*>> index_records(const Json& items, bool entries) {
  std::map<std::string, const Json*> out;
  for (const Json& item : items) {
    std::string key;
    if (entries) {
      QTRY(expect_object(&item, "message entry"));
      if (item.size() != 2 || !oc_member(item, "message") || !oc_member(item, "parts"))
        return fail(std::string("OpenCode message entry must contain message and parts"));
      QTRY(expect_array(oc_member(item, "parts"), "parts"));
      key = QTRY(record_id(item["message"]));
    } else {
      key = QTRY(record_id(item));
    }
    // Two edited records with one id would leave it unclear which of them replaces the stored one.
    if (!out.emplace(key, &item).second) return fail(fmt::format("Duplicate OpenCode native record {}", key));
  }
  return out;
}

// Each named field must be present in both records with the same value, or absent from both.
// Adding a sessionID to a record that never had one is therefore refused, just like changing it.
Result<void> check_identity_fields(const Json& stored, const Json& edited,
                                   std::initializer_list<const char*> names) {
  QTRY(expect_object(&edited, "native record"));
  for (const char* n : names) {
    const Json* a = oc_member(stored, n);
    const Json* b = oc_member(edited, n);
    if ((a == nullptr) != (b == nullptr) || (a && !same_value(*a, *b)))
      return fail(fmt::format("OpenCode {} identity/ownership cannot be changed", n));
  }
  return {};
}

// Lets a single column differ and holds the rest to their stored values. The session row passes
// "title" here; message and part rows pass "data".
Result<void> check_row_edit(const Json& stored, const Json& edited, const char* editable) {
  QTRY(expect_object(&stored, "native row"));
  QTRY(expect_object(&edited, "native row"));
  // Equal counts, together with the lookup of every stored column below, prove that the column
  // sets match.
  if (edited.size() != stored.size())
    return fail(std::string("OpenCode native SQLite columns cannot be added or removed"));
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const Json* e = oc_member(edited, it.key().c_str());
    if (!e) return fail(std::string("OpenCode native SQLite columns cannot be added or removed"));
    if (it.key() != editable && !same_value(*e, it.value()))
      return fail(
          fmt::format("OpenCode native SQLite {} is read-only; edit native data/title instead", it.key()));
  }
  // The data column as a whole may change, but the ids repeated inside it may not, or they would
  // disagree with the row's own columns.
  if (std::string_view(editable) == "data")
    QTRY_VOID(check_identity_fields(stored["data"], edited["data"], {"id", "sessionID", "messageID"}));
  return {};
}

// Writes only rows whose data differs. A row with an oversized integer thus does no harm as long
// as the edit leaves that row alone.
Result<void> update_row_data(sqlite::Connection& conn, const char* table, const Json& stored,
                             const Json& edited, const Oversized& oversized) {
  if (same_value(stored["data"], edited["data"])) return {};
  std::string id = QTRY(record_id(stored));
  // Our writer would round such an integer; refuse rather than corrupt the row.
  if (oversized.contains({table, id}))
    return fail(fmt::format(
        "OpenCode {} {} holds an integer beyond 64 bits and cannot be rewritten losslessly", table, id));
  std::string data = json::dump(edited["data"]);
  auto n = conn.execute(fmt::format("UPDATE {} SET data=?1 WHERE id=?2", table), data, id);
  if (!n) return fail(n.error().message);
  // The id should match exactly one row; any other count stops the save before its commit.
  if (*n != 1) return fail(std::string("OpenCode native row disappeared while saving"));
  return {};
}

using RecordIndex = std::map<std::string, const Json*>;
// The record each file of the tree holds, by path.
using RecordFiles = std::map<stdfs::path, const Json*>;

// The ids go straight into the path. They have passed is_safe_name, which rules out dots and
// slashes, so they cannot step out of the directory.
stdfs::path message_file(const stdfs::path& root, std::string_view session_id, const std::string& mid) {
  return root / "message" / std::string(session_id) / (mid + ".json");
}

stdfs::path part_file(const stdfs::path& root, const std::string& mid, const std::string& pid) {
  return root / "part" / mid / (pid + ".json");
}

// The files the edited document asks for. An edit may change or drop messages and parts but not
// add, rename or reparent them, and keeps every record's identity fields.
Result<RecordFiles> planned_files(const StorageTree& tree, std::string_view session_id, const Json& edited,
                                  const RecordIndex& stored_index, const RecordIndex& edited_index) {
  RecordFiles planned;
  planned[tree.session_file] = &edited["session"];
  for (const auto& [mid, entry] : edited_index) {
    auto s = stored_index.find(mid);
    if (s == stored_index.end()) return fail(std::string("Cannot insert or rename OpenCode messages"));
    QTRY_VOID(check_identity_fields((*s->second)["message"], (*entry)["message"],
                                    {"id", "sessionID", "messageID"}));
    planned[message_file(tree.root, session_id, mid)] = &(*entry)["message"];
    // Only the stored parts of this same message are indexed, so a part moved here from another
    // message is not found and counts as reparented.
    auto sp = QTRY(index_records((*s->second)["parts"], false));
    auto ep = QTRY(index_records((*entry)["parts"], false));
    for (const auto& [pid, part] : ep) {
      auto f = sp.find(pid);
      if (f == sp.end()) return fail(std::string("Cannot insert, rename or reparent OpenCode parts"));
      QTRY_VOID(check_identity_fields(*f->second, *part, {"id", "sessionID", "messageID"}));
      planned[part_file(tree.root, mid, pid)] = part;
    }
  }
  return planned;
}

// The files the stored document came from.
Result<RecordFiles> present_files(const StorageTree& tree, std::string_view session_id,
                                  const RecordIndex& stored_index) {
  const Json& stored = tree.document;
  RecordFiles present;
  present[tree.session_file] = &stored["session"];
  for (const auto& [mid, entry] : stored_index) {
    present[message_file(tree.root, session_id, mid)] = &(*entry)["message"];
    for (const Json& p : (*entry)["parts"]) present[part_file(tree.root, mid, QTRY(record_id(p)))] = &p;
  }
  return present;
}

// One file the save rewrites (`text`) or deletes (no text; `staged` is its name while the deletion
// is pending), with the bytes that were read from it.
struct TreeChange {
  stdfs::path path;
  // Serves two purposes: still_as_read compares the file with it before the change, and the
  // rollback writes it back.
  std::string read;
  std::optional<std::string> text;
  // Empty until the rename has succeeded, so a non-empty value means that a file really waits
  // under this name.
  stdfs::path staged;
};

// The files whose record differs between the stored and the edited document; every file read, kept
// or rewritten, counts against the save's budget.
Result<std::vector<TreeChange>> changed_files(const StorageTree& tree, const RecordFiles& planned,
                                              const RecordFiles& present) {
  std::vector<TreeChange> changes;
  Budget budget;
  for (const auto& [path, bytes] : tree.read) {
    auto pl = planned.find(path);
    auto pr = present.find(path);
    const Json* a = pl == planned.end() ? nullptr : pl->second;
    const Json* b = pr == present.end() ? nullptr : pr->second;
    // A file that belongs to no record is left alone, as is one whose record is equal by value.
    // Formatting does not count, so a record that is merely laid out differently on disk is not
    // rewritten.
    if ((!a && !b) || (a && b && same_value(*a, *b))) {
      QTRY_VOID(charge_budget(budget, bytes.size()));
      continue;
    }
    if (a) {
      std::string text = json::dump_pretty(*a);
      // A rewritten file counts with its new size and a kept one with its size on disk. A deleted
      // file costs nothing, so dropping messages makes room.
      QTRY_VOID(charge_budget(budget, text.size()));
      changes.push_back({path, bytes, std::move(text), {}});
    } else {
      changes.push_back({path, bytes, std::nullopt, {}});
    }
  }
  return changes;
}

// The file is still inside the tree and still holds the bytes that were read.
Result<void> still_as_read(const stdfs::path& root, const TreeChange& c) {
  if (!QTRY(check_native_path(root, c.path, true))) return fail(std::string(kConflict));
  if (!QTRY(file_still_matches(c.path, c.read))) return fail(std::string(kConflict));
  return {};
}

// Rewrites and deletes the changed files in order; when one fails, the ones done are put back,
// newest first, and the error names any that could not be.
Result<void> apply_changes(const stdfs::path& root, std::vector<TreeChange>& changes) {
  // Counts the finished changes and, after a break, is also the index of the one that failed. If
  // the third of three fails, it is 2, and the rollback undoes change 1 and then change 0.
  std::size_t applied = 0;
  Result<void> failure;
  for (; applied < changes.size(); ++applied) {
    TreeChange& c = changes[applied];
    // Checked again right before each change, since the earlier pass in save_tree may be some time
    // ago by now.
    failure = still_as_read(root, c);
    if (!failure) break;
    if (c.text) {
      failure = replace_without_backup(c.path, *c.text);
      if (!failure) break;
    } else {
      // The new name is in the same directory, so the rename stays on one file system and can be
      // reversed by renaming back. The random id keeps names from clashing.
      c.staged = c.path.parent_path() / (".quilm-opencode-delete-" + ids::uuid_v4());
      if (::rename(c.path.c_str(), c.staged.c_str()) != 0) {
        failure = fail(fmt::format("Stage OpenCode deletion: {}", fs::errno_text(errno)));
        // Without this the name would claim a staged file that does not exist.
        c.staged.clear();
        break;
      }
    }
  }
  if (failure) {
    // Files are really removed only once every change has succeeded; until then each deletion can
    // still be undone.
    for (const TreeChange& c : changes)
      if (!c.staged.empty()) ::unlink(c.staged.c_str());
    return {};
  }
  std::vector<std::string> undo_failures;
  // Testing i before lowering it lets an unsigned index run down to 0 and stop, and skips the loop
  // when nothing was applied.
  for (std::size_t i = applied; i-- > 0;) {
    const TreeChange& c = changes[i];
    if (c.text) {
      if (auto r = replace_without_backup(c.path, c.read); !r) undo_failures.push_back(r.error());
    } else if (::rename(c.staged.c_str(), c.path.c_str()) != 0) {
      undo_failures.push_back(fmt::format("restore {}: {}", c.path.string(), fs::errno_text(errno)));
    }
  }
  if (undo_failures.empty()) return fail(failure.error());
  std::string joined;
  for (const std::string& u : undo_failures) joined += (joined.empty() ? "" : "; ") + u;
  return fail(fmt::format("{}; OpenCode rollback failed: {}", failure.error(), joined));
}

// Works in strict order: read, compare versions, check the edit, list the changes, check again,
// back up, apply. Nothing is written before the backups, so a refusal up to that point leaves the
// tree as it was.
Result<std::pair<std::string, std::string>> save_tree(const std::string& file_path,
                                                      std::string_view session_id, const Json& edited,
                                                      std::string_view expected) {
  StorageTree tree = QTRY(read_storage_tree(file_path, session_id));
  auto [stored_text, stored_version] = QTRY(document_text(tree.document));
  QTRY_VOID(check_expected_version(expected, stored_version));
  const Json* edited_messages = QTRY(check_document_header(edited, "opencode-tree", session_id));
  const Json& stored = tree.document;
  QTRY_VOID(check_identity_fields(stored["session"], edited["session"],
                                  {"id", "projectID", "directory", "parentID"}));
  auto stored_index = QTRY(index_records(stored["messages"], true));
  auto edited_index = QTRY(index_records(*edited_messages, true));
  const RecordFiles planned = QTRY(planned_files(tree, session_id, edited, stored_index, edited_index));
  const RecordFiles present = QTRY(present_files(tree, session_id, stored_index));
  std::vector<TreeChange> changes = QTRY(changed_files(tree, planned, present));
  // Made before any write, so an edited document that cannot be rendered as UTF-8 fails while the
  // files are still untouched.
  auto answer = QTRY(document_text(edited));
  for (const TreeChange& c : changes) QTRY_VOID(still_as_read(tree.root, c));
  // The check above covers only the files to be changed. Reading the whole tree again also catches
  // a change in a record that this save would keep.
  StorageTree again = QTRY(read_storage_tree(file_path, session_id));
  QTRY_VOID(check_expected_version(expected, QTRY(document_text(again.document)).second));
  // Placed after the second version check, so even an edit that changes nothing reports a conflict
  // if the session has moved on.
  if (changes.empty()) return answer;
  // Every file the save changes, and the document as it was, are backed up first.
  for (const TreeChange& c : changes) QTRY(write_backup(c.path, c.read, true));
  // A session file ses_1.json gives the backup name ses_1.quilm-session.json beside it.
  stdfs::path session_backup = tree.session_file;
  session_backup.replace_extension("quilm-session.json");
  QTRY(write_private_backup(session_backup, stored_text, true));
  QTRY_VOID(apply_changes(tree.root, changes));
  return answer;
}

}  // namespace

Result<void> check_session_id(std::string_view id) {
  if (!id.starts_with("ses_") || !is_safe_name(id))
    return fail(std::string("Invalid OpenCode session identity"));
  return {};
}

// Allows ASCII letters, digits, hyphen and underscore only. The ranges are spelled out, so the
// result does not depend on the locale.
bool is_safe_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Every id used as a map key, file name or SQL parameter for a record comes through here, so the
// character rule is enforced in one place.
Result<std::string> record_id(const Json& row) {
  const Json* id = oc_member(row, "id");
  if (!id || !id->is_string() || !is_safe_name(id->get_ref<const std::string&>()))
    return fail(std::string("Invalid OpenCode id identity"));
  return id->get<std::string>();
}

Result<void> check_database_address(const stdfs::path& db, std::string_view compound_id,
                                    std::string_view session_id) {
  if (db.filename() != "opencode.db" || compound_id != session_id)
    return fail(std::string("OpenCode database address does not match this session"));
  return {};
}

// The stat call comes first to give a clear error for a missing path or a directory. It follows
// symbolic links, so a link to a regular file is accepted.
Result<sqlite::Connection> open_database(const stdfs::path& db, bool writable) {
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0)
    return fail(fmt::format("OpenCode database is unavailable: {}", fs::errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(std::string("OpenCode database is not a regular file"));
  auto conn = sqlite::Connection::open(
      db.string(), writable ? sqlite::open_flags::read_write : sqlite::open_flags::read_only);
  if (!conn) return fail(conn.error().message);
  // Lets a statement wait up to five seconds for another process's lock instead of failing at
  // once.
  if (auto t = conn->set_busy_timeout(std::chrono::seconds(5)); !t) return fail(t.error().message);
  // SQLite leaves foreign keys unenforced by default and the setting belongs to the connection, so
  // each writable one must turn it on.
  if (writable)
    if (auto f = conn->exec("PRAGMA foreign_keys=ON;"); !f) return fail(f.error().message);
  return std::move(*conn);
}

// For session ses_1 this is opencode.db.ses_1.json in the database's directory. A save passes it
// on as the path for its backup.
stdfs::path sqlite_document_path(const stdfs::path& db, std::string_view session_id) {
  return db.parent_path() / fmt::format("opencode.db.{}.json", session_id);
}

Result<void> charge_budget(Budget& b, std::uint64_t amount) {
  // Comparing with kBudget - amount avoids an overflow in used + amount, and the first test keeps
  // that subtraction from wrapping. Filling the budget exactly is allowed; one byte more fails,
  // and a refused charge leaves used unchanged.
  if (amount > kBudget || b.used > kBudget - amount) return fail(kExceeds);
  b.used += amount;
  return {};
}

Result<Json> render_document(sqlite::Connection& conn, std::string_view session_id) {
  return render_impl(conn, session_id, nullptr);
}

// Must accept any JSON, because save_session calls it on the edited document before the header
// check. Values of the wrong shape are skipped here and refused later.
void sort_document(Json& doc) {
  Json* messages = doc.is_object() && doc.contains("messages") ? &doc["messages"] : nullptr;
  if (!messages || !messages->is_array()) return;
  const Json* f = oc_member(doc, "format");
  bool database = f && f->is_string() && *f == "opencode-sqlite";
  static const Json kNull;
  // An entry without a message sorts as a null record, with neither time nor id, instead of
  // failing inside the comparison.
  auto message_of = [](const Json& e) -> const Json& {
    const Json* m = oc_member(e, "message");
    return m ? *m : kNull;
  };
  std::stable_sort(messages->begin(), messages->end(), [&](const Json& a, const Json& b) {
    return compare_by_time_then_id(message_of(a), message_of(b), database);
  });
  for (Json& e : *messages) {
    if (!e.is_object() || !e.contains("parts") || !e["parts"].is_array()) continue;
    Json& parts = e["parts"];
    // Database parts follow time_created and then id, as in the query. Tree parts are ordered by
    // id alone.
    if (database)
      std::stable_sort(parts.begin(), parts.end(),
                       [](const Json& a, const Json& b) { return compare_by_time_then_id(a, b, true); });
    else
      std::stable_sort(parts.begin(), parts.end(),
                       [](const Json& a, const Json& b) { return id_of(a) < id_of(b); });
  }
}

// Returns the text with its SHA-256 as the version. The hash covers the pretty-printed form, so
// both sides of a version check must be rendered and sorted the same way.
Result<std::pair<std::string, std::string>> document_text(const Json& document) {
  std::string text = json::dump_pretty(document);
  if (!text::is_valid_utf8(text)) return fail(std::string("OpenCode view is not UTF-8: invalid sequence"));
  std::string version = sha256_hex(text);
  return std::pair{std::move(text), std::move(version)};
}

Result<void> check_row_ownership(const Json& row, std::string_view session_id,
                                 const std::optional<std::string>& message_id) {
  std::string id = QTRY(record_id(row));
  // The session_id column is checked only if the row has one, whereas message_id is required
  // whenever the caller names a message.
  if (const Json* s = oc_member(row, "session_id"); s && (!s->is_string() || *s != std::string(session_id)))
    return fail(std::string("OpenCode SQLite row has cross-session ownership"));
  if (message_id) {
    const Json* m = oc_member(row, "message_id");
    if (!m || !m->is_string() || *m != *message_id)
      return fail(std::string("OpenCode SQLite row has cross-session ownership"));
  }
  const Json* data = oc_member(row, "data");
  if (!data || !data->is_object()) return fail(std::string("OpenCode data must be an object"));
  // The ids inside data are optional but must match when present. A message row has no expected
  // messageID, so a message whose data contains that key is refused.
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"id", id}, {"sessionID", std::string(session_id)}, {"messageID", message_id}};
  for (const auto& [key, want] : expected) {
    const Json* v = oc_member(*data, key);
    if (!v) continue;
    if (!want || !v->is_string() || *v != *want)
      return fail(fmt::format("OpenCode data {} does not match native row ownership", key));
  }
  return {};
}

// Scans raw JSON text for integers that fit neither 64-bit type. Strings are skipped, so long
// digit runs inside message text do not count.
bool has_oversized_integer(std::string_view t) {
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      // Skips the escaped character, so that an escaped quote does not end the string early.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t start = i;
    bool negative = c == '-';
    if (negative) ++i;
    std::size_t digits_at = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    std::string_view digits = t.substr(digits_at, i - digits_at);
    bool fraction = i < t.size() && (t[i] == '.' || t[i] == 'e' || t[i] == 'E');
    // Numbers with a fraction or exponent are floating point and not judged here, so the whole
    // rest is consumed; otherwise the digits after the point would be read as a new integer.
    if (fraction) {
      while (i < t.size() && (t[i] == '.' || t[i] == 'e' || t[i] == 'E' || t[i] == '+' || t[i] == '-' ||
                              (t[i] >= '0' && t[i] <= '9')))
        ++i;
    }
    // The inner loops stop one past the number, and the for loop steps forward once more. Without
    // this step back, the character after the number, such as an opening quote, would be missed.
    --i;
    (void)start;
    if (fraction || digits.empty()) continue;
    // Beyond u64 (positive) or below i64's minimum (negative).
    static constexpr std::string_view kU64Max = "18446744073709551615", kI64MinAbs = "9223372036854775808";
    std::string_view limit = negative ? kI64MinAbs : kU64Max;
    // For equal lengths, comparing the text gives the numeric order. 18446744073709551615 passes
    // and 18446744073709551616 does not; for negatives, -9223372036854775808 is the last that
    // passes.
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) return true;
  }
  return false;
}

Result<std::pair<std::string, std::string>> save_session(const std::string& file_path,
                                                         std::string_view session_id,
                                                         std::string_view edited_text,
                                                         std::string_view expected) {
  QTRY_VOID(check_session_id(session_id));
  if (edited_text.size() > kBudget) return fail(std::string("OpenCode editable document exceeds 64 MiB"));
  auto parsed = json::parse(edited_text);
  if (!parsed) return fail(fmt::format("Invalid OpenCode editable JSON: {}", parsed.error()));
  Json edited = std::move(*parsed);
  // Sorting first means that messages or parts merely moved around in the editor do not count as a
  // change.
  sort_document(edited);
  auto split = split_compound_path(file_path);
  // A path that does not split into a database and a session id is taken as a file of the JSON
  // tree.
  if (!split) return save_tree(file_path, session_id, edited, expected);
  stdfs::path db(std::string(split->first));
  QTRY_VOID(check_database_address(db, split->second, session_id));
  auto conn = QTRY(open_database(db, true));
  // An immediate transaction takes the write lock before the stored session is read, so no other
  // writer can change it between the version check and the commit. Returns before the commit leave
  // the database as it was.
  auto tx = conn.transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail(tx.error().message);
  Oversized oversized;
  Json stored = QTRY(render_impl(conn, session_id, &oversized));
  auto [stored_text, stored_version] = QTRY(document_text(stored));
  QTRY_VOID(check_expected_version(expected, stored_version));
  const Json* edited_messages = QTRY(check_document_header(edited, "opencode-sqlite", session_id));
  QTRY_VOID(check_row_edit(stored["session"], edited["session"], "title"));
  auto stored_index = QTRY(index_records(stored["messages"], true));
  auto edited_index = QTRY(index_records(*edited_messages, true));
  // Keeps the part indexes built during checking for the write loop below. They point into edited,
  // which must stay unchanged until then.
  std::map<std::string, std::map<std::string, const Json*>> edited_parts;
  // This whole loop only checks. Writing starts after every message and part has passed.
  for (const auto& [mid, entry] : edited_index) {
    auto s = stored_index.find(mid);
    if (s == stored_index.end()) return fail(std::string("Cannot insert or rename OpenCode SQLite messages"));
    QTRY_VOID(check_row_edit((*s->second)["message"], (*entry)["message"], "data"));
    // The edited data is checked against the row's own columns as well, not just against the
    // stored data.
    QTRY_VOID(check_row_ownership((*entry)["message"], session_id, std::nullopt));
    auto sp = QTRY(index_records((*s->second)["parts"], false));
    auto ep = QTRY(index_records((*entry)["parts"], false));
    for (const auto& [pid, part] : ep) {
      auto f = sp.find(pid);
      if (f == sp.end()) return fail(std::string("Cannot insert, rename or reparent OpenCode SQLite parts"));
      QTRY_VOID(check_row_edit(*f->second, *part, "data"));
      QTRY_VOID(check_row_ownership(*part, session_id, mid));
    }
    edited_parts[mid] = std::move(ep);
  }
  const Json* title = oc_member(edited["session"], "title");
  // Stays empty when the title is null or absent.
  std::optional<std::string> new_title;
  if (title && title->is_string())
    new_title = title->get<std::string>();
  else if (title && !title->is_null())
    return fail(std::string("OpenCode session title must be text or null"));

  // The stored document is backed up before the first update, and not at all when the edit changes
  // nothing.
  if (!same_value(edited, stored))
    QTRY(write_private_backup(sqlite_document_path(db, session_id), stored_text, false));
  const Json* old_title = oc_member(stored["session"], "title");
  if ((old_title == nullptr) != (title == nullptr) || (old_title && !same_value(*old_title, *title))) {
    auto r = conn.execute("UPDATE session SET title=?1 WHERE id=?2", new_title, session_id);
    if (!r) return fail(r.error().message);
  }
  // Walking the stored messages is enough, since the checks above have shown that the edit
  // contains no others. What the edit lacks is deleted.
  for (const auto& [mid, entry] : stored_index) {
    auto e = edited_index.find(mid);
    if (e == edited_index.end()) {
      // Parts go before their message because foreign keys are enforced on this connection, and a
      // message that parts still refer to might not be deletable.
      if (auto r = conn.execute("DELETE FROM part WHERE message_id=?1", mid); !r)
        return fail(r.error().message);
      if (auto r = conn.execute("DELETE FROM message WHERE id=?1 AND session_id=?2", mid, session_id); !r)
        return fail(r.error().message);
      continue;
    }
    QTRY_VOID(update_row_data(conn, "message", (*entry)["message"], (*e->second)["message"], oversized));
    const auto& ep = edited_parts[mid];
    auto sp = QTRY(index_records((*entry)["parts"], false));
    for (const auto& [pid, part] : sp) {
      auto f = ep.find(pid);
      if (f == ep.end()) {
        if (auto r = conn.execute("DELETE FROM part WHERE id=?1 AND message_id=?2", pid, mid); !r)
          return fail(r.error().message);
        continue;
      }
      QTRY_VOID(update_row_data(conn, "part", *part, *f->second, oversized));
    }
  }
  // Rendering again inside the transaction puts the new rows through the same ownership,
  // uniqueness and size checks, and a failure prevents the commit. The caller gets the text and
  // version of what is really stored, ready for the next save.
  Json after = QTRY(render_impl(conn, session_id, nullptr));
  auto result = QTRY(document_text(after));
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return result;
}

}  // namespace quilm::history::edit::opencode

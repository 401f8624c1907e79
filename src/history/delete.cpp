// Session deletion: the engine's own record of the session (only what matches the engine's
// layout), the backups transcript editing left, then the application's rows.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "engine/adapter.h"
#include "engine/plan_review.h"
#include "engine/wsl_transport.h"
#include "history/discovery.h"
#include "history/edit/backup.h"
#include "history/reader.h"
#include "history/scanner.h"
#include "settings/db.h"
#include "settings/paths.h"

namespace quilm::history::reader {

namespace stdfs = std::filesystem;

namespace {

std::string unknown_engine(std::string_view engine) {
  return fmt::format("delete_session: unknown engine {}", engine);
}

// The callers answer success after a refusal, so the deletion goes on to the application's rows
// while the engine's files stay where they are.
void refuse(const std::string& line) { log::line("history", line); }

// The canonical form of a path that may not exist yet; none when it cannot be resolved (such a
// path matches no root).
std::optional<stdfs::path> canonical_form(const stdfs::path& p) {
  auto c = files::canonicalize(p);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// Strictly below a root: a folder equal to a root would take every session of the engine.
bool strictly_under_root(const stdfs::path& folder, const std::vector<stdfs::path>& roots) {
  // Both sides are compared in canonical form, so a folder reached through a link is judged by
  // where it really lies. A root that cannot be resolved is passed over; a folder that cannot be
  // resolved refuses the deletion.
  auto f = canonical_form(folder);
  if (!f) return false;
  for (const auto& r : roots) {
    auto c = canonical_form(r);
    if (!c) continue;
    if (has_component_prefix(f->string(), c->string()) && !same_components(f->string(), c->string()))
      return true;
  }
  return false;
}

bool regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// Removes a file; a missing one is no error.
Result<void> remove_file(const stdfs::path& p) {
  // errno is read only after unlink has failed. On a symbolic link unlink takes away the link, not
  // its target.
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  return fail(fmt::format("remove {}: {}", p.string(), fs::errno_text(errno)));
}

// Removes a folder and everything in it without following any link inside it: a link is removed
// itself, never its target. A missing folder is no error.
Result<void> remove_folder(const stdfs::path& p) {
  auto r = fs::remove_tree(p);
  if (!r) return fail(fmt::format("remove {}: {}", p.string(), r.error().text));
  return {};
}

Result<void> remove_backup(const std::optional<stdfs::path>& b) {
  if (!b) return {};
  if (::unlink(b->c_str()) == 0 || errno == ENOENT) return {};
  return fail(fmt::format("remove session backup {}: {}", b->string(), fs::errno_text(errno)));
}

// Limits the stem to ASCII letters, digits, "-" and "_": "chat-1.json" passes, while "a.b.json"
// fails on the inner dot.
bool stem_is_api_name(std::string_view name) {
  if (!name.ends_with(".json")) return false;
  for (char c : name.substr(0, name.size() - 5))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// One session may be recorded in several files, so the given file's id is worked out first and the
// other files with that id are gathered. The gathering ends before the first removal because the
// id is read from the files themselves.
Result<void> delete_codebuddy(const stdfs::path& file) {
  std::vector<stdfs::path> list{file};
  std::optional<std::string> name;
  auto recorded = discovery::recorded_session_id(file);
  if (recorded && *recorded) {
    name = **recorded;
  } else {
    // A readable file with no recorded id goes by its stem, and so does one that is gone. A file
    // that exists but cannot be read yields no name, so only that file is removed. symlink_status
    // makes a dangling link count as existing.
    std::error_code ec;
    bool missing = !recorded && !stdfs::exists(stdfs::symlink_status(file, ec));
    if (recorded || missing) name = file.stem().string();
  }
  if (name) {
    for (const auto& f : discovery::list_codebuddy_files()) {
      auto id = discovery::recorded_session_id(f);
      if (!id) continue;
      bool same = *id ? **id == *name : f.stem().string() == *name;
      if (!same) continue;
      // The given file heads the list already and the listing may name it again, so paths are
      // compared before adding.
      bool listed = false;
      for (const auto& l : list) listed = listed || same_components(l.string(), f.string());
      if (!listed) list.push_back(f);
    }
  }
  // Stops at the first failure. Running it again is fine for the files already gone, since a
  // missing file is no error.
  for (const auto& f : list) QTRY_VOID(remove_file(f));
  return {};
}

// Deletes one session row of an OpenCode database. An id such as "ses_1" and a file named exactly
// "opencode.db" are required; otherwise the request is logged and dropped.
Result<void> delete_opencode_db(std::string_view db_path, std::string_view id) {
  stdfs::path dbp(db_path);
  if (!id.starts_with("ses_") || dbp.filename() != "opencode.db") {
    refuse(fmt::format("refusing opencode db delete outside opencode.db layout: {}#{}", db_path, id));
    return {};
  }
  struct stat st {};
  // A missing database means the session is gone already, which counts as success; other stat
  // failures are reported.
  if (::stat(dbp.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("stat {}: {}", db_path, fs::errno_text(errno)));
  }
  // Opened by its plain path: never as a URI and never created.
  auto conn = sqlite::Connection::open(std::string(db_path), sqlite::open_flags::read_write);
  if (!conn) return fail(fmt::format("open {}: {}", db_path, conn.error().message));
  if (auto r = conn->exec("PRAGMA foreign_keys=ON;"); !r) return fail(r.error().message);
  if (auto r = conn->execute("DELETE FROM session WHERE id=?1", id); !r) return fail(r.error().message);
  return {};
}

// Works back from the path: for /s/session/p/ses_1.json, grand is /s/session and root is /s, so
// the messages lie in /s/message/ses_1 and the parts of message m in /s/part/m.
Result<void> delete_opencode_files(const stdfs::path& file) {
  stdfs::path grand = file.parent_path().parent_path();
  stdfs::path root = grand.parent_path();
  std::string stem = file.stem().string();
  std::error_code ec;
  bool layout = stem.starts_with("ses_") && file.extension() == ".json" && grand.filename() == "session" &&
                stdfs::is_directory(root / "session", ec);
  if (!layout) {
    refuse(fmt::format("refusing opencode disk delete outside storage/session layout: {}", file.string()));
    return {};
  }
  // The message file names are the only link from this session to its part folders, so they are
  // collected before the message folder is removed.
  std::vector<std::string> message_ids;
  stdfs::path messages = root / "message" / stem;
  for (stdfs::directory_iterator it(messages, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") message_ids.push_back(it->path().stem().string());
  QTRY_VOID(remove_file(file));
  // symlink_status does not follow links, so a link standing in the folder's place is not taken
  // for a directory and is left alone.
  if (stdfs::is_directory(stdfs::symlink_status(messages, ec))) QTRY_VOID(remove_folder(messages));
  for (const auto& m : message_ids) {
    stdfs::path parts = root / "part" / m;
    // An empty id would name the "part" folder itself, which holds the parts of other sessions
    // too.
    if (!m.empty() && stdfs::is_directory(stdfs::symlink_status(parts, ec))) QTRY_VOID(remove_folder(parts));
  }
  return {};
}

// kimi, grok, minimax and dsh keep one folder per session.
Result<void> delete_session_folder(std::string_view engine, const stdfs::path& file) {
  // A kimi path is <session>/agents/main/wire.jsonl, three levels below the session folder; for
  // the others the file lies directly in it.
  int up = engine == "kimi" ? 3 : 1;
  stdfs::path folder = file;
  for (int i = 0; i < up; ++i) {
    // The parent of the root directory is the root itself, so a path too short for the climb ends
    // in an error here.
    if (!folder.has_parent_path() || folder.parent_path() == folder)
      return fail(fmt::format("no session dir for {}", file.string()));
    folder = folder.parent_path();
  }
  if (folder.empty() || folder == folder.root_path())
    return fail(fmt::format("no session dir for {}", file.string()));
  // Besides lying below a root, the folder must hold the files its engine is known by. A folder
  // already gone fails these tests too, so it ends in a logged refusal and success.
  bool layout = strictly_under_root(folder, discovery::session_roots(engine));
  if (layout) {
    if (engine == "kimi")
      layout = regular_file(folder / "agents" / "main" / "wire.jsonl") &&
               same_components((folder / "agents" / "main" / "wire.jsonl").string(), file.string());
    else if (engine == "grok")
      layout = regular_file(folder / "chat_history.jsonl");
    else if (engine == "minimax")
      layout = regular_file(file) && regular_file(folder / "manifest.json");
    else  // dsh
      layout = regular_file(file) && discovery::is_dsh_session_log(file.filename().string()).first;
  }
  if (!layout) {
    refuse(fmt::format("refusing disk delete outside {} home or unexpected layout: {}", engine,
                       folder.string()));
    return {};
  }
  return remove_folder(folder);
}

// Needs both a canonical place below api_history and an accepted file name, because the one path
// given is all there is to go by.
Result<void> delete_api_file(const stdfs::path& file) {
  auto canon = canonical_form(file);
  auto root = canonical_form(paths::app_home() / "api_history");
  bool layout = canon && root && has_component_prefix(canon->string(), root->string()) &&
                !same_components(canon->string(), root->string()) &&
                stem_is_api_name(file.filename().string());
  if (!layout) {
    refuse(fmt::format("refusing disk delete outside api_history or unexpected name: {}", file.string()));
    return {};
  }
  return remove_file(file);
}

// Step 5: the engine's own record. Answers an error for an engine without native storage.
Result<void> remove_native(std::string_view engine, const std::string& file_path) {
  if (engine == "claude" || engine == "codex" || engine == "pi" || engine == "omp" || engine == "agy" ||
      engine == "qoder" || engine == "qoder-cn")
    return remove_file(file_path);
  if (engine == "codebuddy") return delete_codebuddy(file_path);
  if (engine == "opencode") {
    // A compound path names a row in a database; a plain path names a JSON session file with its
    // message and part folders.
    if (auto c = split_compound_path(file_path)) return delete_opencode_db(c->first, c->second);
    return delete_opencode_files(file_path);
  }
  if (engine == "kimi" || engine == "grok" || engine == "minimax" || engine == "dsh")
    return delete_session_folder(engine, file_path);
  if (engine == "api") return delete_api_file(file_path);
  return fail(unknown_engine(engine));
}

// Must run after remove_native. If the session file is still there, for example after a refusal,
// or its absence cannot be confirmed, its backup is kept. A compound path skips that test because
// the database file outlives the session.
Result<void> remove_backups(std::string_view engine, const std::string& file_path) {
  auto compound = split_compound_path(file_path);
  if (!compound) {
    struct stat st {};
    if (::lstat(file_path.c_str(), &st) == 0 || errno != ENOENT) return {};
  }
  // For /d/opencode.db and ses_1 the backup belongs to the name /d/opencode.db.ses_1.json, next to
  // the database.
  if (engine == "opencode" && compound) {
    stdfs::path db(compound->first);
    return remove_backup(
        edit::backup_path(db.parent_path() / fmt::format("opencode.db.{}.json", compound->second), false));
  }
  if (engine == "opencode") {
    stdfs::path f(file_path);
    QTRY_VOID(remove_backup(edit::backup_path(f, false)));
    return remove_backup(edit::backup_path(f.parent_path() / "quilm-session.json", false));
  }
  return remove_backup(edit::backup_path(file_path, false));
}

// An immediate transaction takes the write lock at its start, and all tables are cleared under it.
// An error returns before the commit, so the rows are not left half deleted.
Result<void> delete_rows(db::Db& db, std::string_view engine, std::string_view session_id) {
  auto conn = db.writer();
  auto tx = conn->transaction(sqlite::Transaction::Kind::immediate);
  if (!tx) return fail(tx.error());
  for (const char* table : {"accepted_internal_frames", "sessions", "session_models", "session_efforts",
                            "session_providers", "session_archives"}) {
    // A table name cannot be a bound parameter, so it is formatted in from the fixed list above;
    // the engine and id are bound.
    auto r = conn->execute(fmt::format("DELETE FROM {} WHERE engine=?1 AND session_id=?2", table), engine,
                           session_id);
    if (!r) return fail(r.error().message);
  }
  QTRY_VOID(engine::plan_review::delete_reviews_for_session(*conn, engine, session_id));
  QTRY_VOID(tx->commit());
  return {};
}

}  // namespace

// Holds the scan lock throughout, so a scan that takes the same lock cannot index the session
// again halfway. Files go before rows: when removing a file fails, the rows remain and the
// deletion can be asked for again.
Result<void> delete_native_session(db::Db& db, std::string_view engine, std::string_view session_id) {
  std::lock_guard scan(scanner::SCAN_LOCK);
  auto path = QTRY(find_session_file_path(db, engine, session_id));
  if (!path) {
    // No known path may only mean the session is not indexed yet, so one scan runs and the lookup
    // is repeated. If there is still none, just the rows are deleted.
    if (auto s = scanner::scan_sessions(db, nullptr); !s)
      return fail(fmt::format("scan before deleting {}/{}: {}", engine, session_id, s.error()));
    path = QTRY(find_session_file_path(db, engine, session_id));
  }
  if (path) {
    QTRY_VOID(remove_native(engine, *path));
    QTRY_VOID(remove_backups(engine, *path));
  }
  return delete_rows(db, engine, session_id);
}

// An unregistered engine is turned away here, before the lock, the lookup and a possible scan.
Result<void> delete_session_files(db::Db& db, std::string_view engine, std::string_view session_id) {
  bool registered = false;
  for (std::string_view id : engine::ENGINE_IDS) registered = registered || id == engine;
  if (!registered) return fail(unknown_engine(engine));
  return delete_native_session(db, engine, session_id);
}

Result<std::string> remote_delete_script(std::string_view engine, std::string_view remote_path) {
  if (!is_native_session_path(engine, remote_path))
    return fail(fmt::format("远程会话路径不合法: {}", remote_path));
  std::string q = engine::wsl_transport::shell_quote(remote_path);
  // rm -f accepts missing files, and "|| exit $?" ends the script with the status of a real
  // failure. The suffix stands right after the quoted path, so the shell joins the two into one
  // word.
  std::string s = fmt::format("rm -f -- {} || exit $?\nrm -f -- {}.quilm-backup || exit $?", q, q);
  if (engine == "dsh") {
    s += fmt::format("\ndir=$(dirname -- {}) || exit $?", q);
    // The folder is quoted but the "*" is not, so the shell expands the versioned names. A pattern
    // without a match stays literal, and rm -f ignores it.
    s += "\nrm -f -- \"$dir\"/session.jsonl.zstd \"$dir\"/session.v*.jsonl.zstd "
         "\"$dir\"/session.jsonl.zstd.quilm-backup "
         "\"$dir\"/session.v*.jsonl.zstd.quilm-backup || exit $?";
    // rmdir removes only an empty folder; one that still holds other files stays, and that is no
    // failure.
    s += "\nrmdir -- \"$dir\" 2>/dev/null || true";
  }
  return s;
}

}  // namespace quilm::history::reader

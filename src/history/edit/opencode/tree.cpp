// The OpenCode JSON storage tree as an editable document: session/PROJECT/ID.json, message/ID/*.json,
// part/MESSAGE/*.json under one storage folder, every access checked to stay inside it without
// crossing a link, and a save that rewrites or deletes files one by one with an undo.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "history/edit/native.h"
#include "history/edit/opencode/document.h"
#include "history/edit/replace.h"
#include "history/text.h"

namespace quilm::history::edit::opencode {

namespace stdfs = std::filesystem;

namespace {

// Turns one session's files into a single JSON document and answers whether a file still holds
// given bytes. read_storage_tree drives the work: it derives the storage root from the session
// file's path, then reads the session, its messages and each message's parts in that order,
// because every step supplies the folder name for the next. Listings and reads both pass through
// check_native_path first. One Budget and one ReadFiles map run through all the reads, so the size
// limit covers the whole session and the exact bytes stay available for later comparison.
const Json* tree_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Stopping past the limit is not reported as an error: the result can then be up to one 8192-byte
// buffer longer than the limit, so the caller has to check the size it gets back.
Result<std::string> read_all_fd(int fd, std::size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) break;
  }
  return out;
}

// Ties a record's content to its place on disk. For part/m1/p1.json the id must be p1, sessionID
// the session's id and messageID m1. Message files pass no message_id, which skips the last test.
// A missing or non-string field counts as a mismatch.
Result<void> check_file_ownership(const Json& record, const stdfs::path& file, std::string_view session_id,
                                  const std::optional<std::string>& message_id) {
  auto bad = [] {
    return fail(std::string("OpenCode native record does not match its filename/session ownership"));
  };
  auto id = record_id(record);
  if (!id || *id != file.stem().string()) return bad();
  const Json* s = tree_member(record, "sessionID");
  if (!s || !s->is_string() || *s != std::string(session_id)) return bad();
  if (message_id) {
    const Json* m = tree_member(record, "messageID");
    if (!m || !m->is_string() || *m != *message_id) return bad();
  }
  return {};
}

}  // namespace

// Walks down from the root one component at a time, so a link is caught at whichever level it
// sits. The root must already be canonical, since each canonical prefix is compared with it. The
// root itself is refused as a target, because its relative path is ".".
Result<bool> check_native_path(const stdfs::path& root, const stdfs::path& path, bool want_file) {
  if (!has_component_prefix(path.string(), root.string()))
    return fail(std::string("OpenCode path escapes native storage"));
  stdfs::path rel = path.lexically_relative(root);
  stdfs::path grown = root;
  std::vector<stdfs::path> parts(rel.begin(), rel.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const stdfs::path& c = parts[i];
    if (c.empty() || c == "." || c == ".." || c.has_root_path())
      return fail(std::string("OpenCode native path contains an unsafe component"));
    grown /= c;
    struct stat st {};
    if (::lstat(grown.c_str(), &st) != 0) {
      // A gap at any level, not just the last, means the path does not exist; callers treat this
      // as an answer, not a failure.
      if (errno == ENOENT) return false;
      return fail(fmt::format("Inspect OpenCode {}: {}", grown.string(), fs::errno_text(errno)));
    }
    if (S_ISLNK(st.st_mode))
      return fail(std::string("OpenCode native path crosses a link or invalid directory"));
    std::error_code ec;
    stdfs::path canon = stdfs::canonical(grown, ec);
    if (ec) return fail(ec.message());
    bool last = i + 1 == parts.size();
    if (!has_component_prefix(canon.string(), root.string()) || (!last && !S_ISDIR(st.st_mode)))
      return fail(std::string("OpenCode native path crosses a link or invalid directory"));
    if (last && (want_file ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode)))
      return fail(std::string("OpenCode native path has an unexpected file type"));
  }
  return true;
}

// A missing folder gives an empty list, so a session without messages or a message without parts
// still loads. Only the extension is tested here; a directory named x.json is listed and then
// refused by read_native_json.
Result<std::vector<stdfs::path>> list_native_json(const stdfs::path& root, const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  if (!QTRY(check_native_path(root, folder, false))) return out;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  // A failed open or increment leaves the iterator equal to end, which ends the loop without
  // entering its body. Without this check a partly read folder would pass for a complete one.
  if (ec) return fail(ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

Result<Json> read_native_json(const stdfs::path& root, const stdfs::path& file, Budget& budget,
                              ReadFiles& read) {
  if (!QTRY(check_native_path(root, file, true)))
    return fail(fmt::format("OpenCode native file is missing: {}", file.string()));
  // Links are refused again at the open, because the path may have changed since check_native_path
  // looked at it.
  auto opened = fs::open_placed(file, {.follow_links = false});
  if (!opened) return fail(fs::cause_text(opened.error()));
  UniqueFd fd = std::move(*opened);
  const int raw = fd.get();
  struct stat st {};
  if (::fstat(raw, &st) != 0) return fail(fs::errno_text(errno));
  // With 40 MiB already used, 24 MiB is left, and a 30 MiB file is refused before any of it is
  // read. The read is bounded as well, since the file can grow after fstat.
  const std::uint64_t left = kBudget - budget.used;
  if (static_cast<std::uint64_t>(st.st_size) > left)
    return fail(std::string("OpenCode native session exceeds 64 MiB"));
  std::string bytes = QTRY(read_all_fd(raw, static_cast<std::size_t>(left)));
  QTRY_VOID(charge_budget(budget, bytes.size()));
  auto v = json::parse(bytes);
  if (!v) return fail(fmt::format("Invalid OpenCode native JSON {}: {}", file.string(), v.error()));
  if (!v->is_object()) return fail(std::string("OpenCode native record must be an object"));
  // Recorded only once the text has parsed as an object, keyed by the path as the caller gave it.
  read[file] = std::move(bytes);
  return std::move(*v);
}

// False means the content differs; a file that cannot be opened or read is an error instead.
Result<bool> file_still_matches(const stdfs::path& path, std::string_view expected) {
  auto opened = fs::open_placed(path, {.follow_links = false});
  if (!opened) return fail(fs::cause_text(opened.error()));
  UniqueFd fd = std::move(*opened);
  const int raw = fd.get();
  struct stat st {};
  if (::fstat(raw, &st) != 0) return fail(fs::errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != expected.size()) return false;
  char buf[8192];
  std::size_t at = 0;
  for (;;) {
    ssize_t n = ::read(raw, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) break;
    // Catches a file that grew after the size check as well as changed bytes. For 10000 expected
    // bytes, full reads compare 8192 and then 1808.
    if (at + static_cast<std::size_t>(n) > expected.size() ||
        std::string_view(buf, static_cast<std::size_t>(n)) !=
            expected.substr(at, static_cast<std::size_t>(n)))
      return false;
    at += static_cast<std::size_t>(n);
  }
  // A file that shrank while being read ends early with matching bytes, so the total still has to
  // be compared.
  return at == expected.size();
}

Result<StorageTree> read_storage_tree(const stdfs::path& session_file, std::string_view session_id) {
  stdfs::path project = session_file.parent_path();
  stdfs::path session_dir = project.parent_path();
  // The parent of a filesystem root is that root itself, so equal neighbours reveal a path with
  // too few levels.
  if (project.empty() || session_dir.empty() || project == session_file || session_dir == project)
    return fail(std::string("Invalid OpenCode session path"));
  std::string project_name = project.filename().string();
  if (!text::is_valid_utf8(project_name) || !is_safe_name(project_name))
    return fail(std::string("Invalid OpenCode project directory"));
  if (session_dir.filename() != "session" || session_file.extension() != ".json" ||
      session_file.stem().string() != session_id)
    return fail(std::string("OpenCode session path does not match the native storage layout"));
  stdfs::path storage = session_dir.parent_path();
  if (storage.empty()) return fail(std::string("Invalid OpenCode storage root"));
  std::error_code ec;
  stdfs::path root = stdfs::canonical(storage, ec);
  if (ec) return fail(fmt::format("OpenCode storage root is unavailable: {}", ec.message()));
  StorageTree tree;
  tree.root = root;
  // Rebuilt under the canonical root, so later prefix checks hold even when the caller's path
  // reached the storage folder through a link.
  tree.session_file = root / "session" / project_name / (std::string(session_id) + ".json");
  Budget budget;
  Json session = QTRY(read_native_json(root, tree.session_file, budget, tree.read));
  const Json* pid = tree_member(session, "projectID");
  auto sid = record_id(session);
  // projectID may be absent, but when present it must equal the project folder's name.
  if (!sid || *sid != session_id || (pid && (!pid->is_string() || *pid != project_name)))
    return fail(std::string("OpenCode native session metadata has mismatched ownership"));
  Json entries = Json::array();
  for (const stdfs::path& mf : QTRY(list_native_json(root, root / "message" / std::string(session_id)))) {
    Json message = QTRY(read_native_json(root, mf, budget, tree.read));
    QTRY_VOID(check_file_ownership(message, mf, session_id, std::nullopt));
    // The ownership check has just matched this id to a file name's stem, so it cannot contain a
    // slash when it becomes a folder name under part.
    std::string mid = QTRY(record_id(message));
    Json parts = Json::array();
    for (const stdfs::path& pf : QTRY(list_native_json(root, root / "part" / mid))) {
      Json part = QTRY(read_native_json(root, pf, budget, tree.read));
      QTRY_VOID(check_file_ownership(part, pf, session_id, mid));
      parts.push_back(std::move(part));
    }
    Json entry = Json::object();
    entry["message"] = std::move(message);
    entry["parts"] = std::move(parts);
    entries.push_back(std::move(entry));
  }
  tree.document = Json::object();
  tree.document["format"] = "opencode-tree";
  tree.document["sessionId"] = std::string(session_id);
  tree.document["session"] = std::move(session);
  tree.document["messages"] = std::move(entries);
  sort_document(tree.document);
  return tree;
}

}  // namespace quilm::history::edit::opencode

// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224); Asio allocates and frees them through the same frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/api/tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fd_io.h"
#include "core/files.h"
#include "core/fs.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/api/conversation.h"
#include "engine/stream/questions.h"

namespace quilm::engine::api_tools {

namespace stdfs = std::filesystem;

// ---- catalogue ----

Json function_tool(std::string_view name, std::string_view description, Json properties,
                   const std::vector<std::string>& required) {
  // The description and the parameter schema are nested under "function", the shape of a
  // chat-completions tool. "required" is written even when nothing is required: list_dir gets
  // "required": [].
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(properties);
  Json req = Json::array();
  for (const auto& r : required) req.push_back(r);
  params["required"] = std::move(req);
  Json fn = Json::object();
  fn["name"] = name;
  fn["description"] = description;
  fn["parameters"] = std::move(params);
  Json tool = Json::object();
  tool["type"] = "function";
  tool["function"] = std::move(fn);
  return tool;
}

namespace {
// The braces build a JSON object, because each inner pair starts with a string key.
Json prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// A tool whose parameters are all plain typed values.
struct PlainTool {
  // Plain pointers are enough here because the table in plain_tools() is filled from string
  // literals, which live as long as the program. A row built from a temporary string would dangle.
  struct Param {
    const char* key;
    const char* type;
    const char* description;
  };
  const char* name;
  const char* description;
  std::vector<Param> params;
  // Each name here has to match a key in params, and each key has to match what run_tool looks up
  // through text_arg. Nothing checks either, so a rename must be made in both places.
  std::vector<std::string> required;
};

// The table is built on the first call and shared afterwards. C++ makes that initialisation
// thread-safe, and callers get a const reference, so concurrent turns can read it without a lock.
const std::vector<PlainTool>& plain_tools() {
  static const std::vector<PlainTool> tools = {
      {"run_command",
       "在会话工作区执行一条终端命令并返回输出。Windows 上经 cmd /C、类 Unix 经 sh "
       "-c。适合构建、脚本、一次性系统操作；"
       "git 日常操作优先用 git 工具（结构化更安全）。工作目录固定为工作区根目录。默认 120 "
       "秒超时。输出超长会被截断。",
       {{"command", "string", "完整命令行（一条命令）"},
        {"timeout_secs", "integer", "超时秒数，默认 120，上限 300"}},
       {"command"}},
      {"read_file",
       "读取工作区内的文本文件（代码、配置、文档等）。路径必须是工作区内相对路径。超"
       "过 1MB 截断返回；二进制文件会被拒绝。",
       {{"path", "string", "工作区内相对路径"}},
       {"path"}},
      {"write_file",
       "把文本内容完整写入工作区内文件（新建或整体覆盖）。父目录自动创建。需要局部修"
       "改时先 read_file 再整体写回。",
       {{"path", "string", "工作区内相对路径"}, {"content", "string", "完整文件内容"}},
       {"path", "content"}},
      {"list_dir",
       "列出工作区内目录的条目（名称、类型、大小）。路径默认为工作区根目录。",
       {{"path", "string", "工作区内相对路径，默认 ."}},
       {}},
      {"install_skill",
       "从 SkillHub "
       "技能市场安装一个技能，装完即用（下一轮对话生效）。需要新能力（文档生成、绘图"
       "、深度研究等）而本地没有对应技能时使用。"
       "slug 见市场清单，或按常用技能名尝试。",
       {{"slug", "string", "SkillHub 技能 slug（唯一标识）"}},
       {"slug"}},
  };
  return tools;
}
}  // namespace

std::vector<Json> tool_definitions() {
  std::vector<Json> out;
  for (const PlainTool& tool : plain_tools()) {
    Json p = Json::object();
    for (const auto& param : tool.params) p[param.key] = prop(param.type, param.description);
    out.push_back(function_tool(tool.name, tool.description, std::move(p), tool.required));
  }
  {
    // git is built by hand because its "operation" is an enum and its "files" an array, and a
    // PlainTool row holds only a type and a description. Only "operation" is required; the other
    // properties each belong to one operation, as their descriptions tell the model.
    Json p = Json::object();
    Json op = Json::object();
    op["type"] = "string";
    op["enum"] = Json::array({"status", "diff", "log", "add", "commit", "push", "pull", "branch"});
    p["operation"] = std::move(op);
    Json files = Json::object();
    files["type"] = "array";
    files["items"] = Json::object({{"type", "string"}});
    files["description"] = "add 操作的文件列表，缺省为全部改动（git add -A）";
    p["files"] = std::move(files);
    p["message"] = prop("string", "commit 操作的提交说明");
    p["max_count"] = prop("integer", "log 操作最多显示的条数，默认 20");
    out.push_back(
        function_tool("git",
                      "在会话工作区执行结构化 git "
                      "操作（status/diff/log/add/commit/push/pull/branch）。参数由 operation 决定；push "
                      "会改动远端仓库。工作区必须是 git 仓库。",
                      std::move(p), {"operation"}));
  }
  return out;
}

// run_tool does not ask this itself: run_tool_call in turn.cpp does so first and skips the
// question when the run bypasses approvals. Names not handled here fall through to false, so a new
// tool with side effects must be added or it runs unasked.
bool requires_approval(std::string_view name, const Json& arguments) {
  if (name == "run_command" || name == "write_file" || name == "install_skill") return true;
  if (name.starts_with("mcp_")) return true;
  if (name == "git") {
    if (!arguments.is_object()) return false;
    auto it = arguments.find("operation");
    // Of the git operations only push waits; add, commit and pull run at once. The comparison is
    // exact, and a missing or non-string operation counts as no push.
    return it != arguments.end() && it->is_string() && it->get_ref<const std::string&>() == "push";
  }
  return false;
}

// Turn::approve adds every id it parks and never takes one out, so the list may hold questions
// that were answered long ago. An id that yields no slot is simply passed over; a slot still
// waiting is settled with no reply, which counts as not allowed.
void drop_pending_approvals(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto slot = resolve_pending_approval(id)) slot->settle(std::nullopt);
}

// ---- the workspace guard ----

std::string path_compare_key(const stdfs::path& path) { return text::from_utf8_lossy(path.native()); }

namespace {

// Whether `candidate` is `root` or below it, component by component.
bool within(const stdfs::path& root, const stdfs::path& candidate) {
  // Comparing whole components keeps a sibling with a longer name out: for the root /w/a, the path
  // /w/ab/x fails at "a" against "ab", where a test on the string prefix would have accepted it. A
  // candidate that ends before the root does is outside as well.
  auto r = root.begin(), c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator
    if (c == candidate.end() || path_compare_key(*r) != path_compare_key(*c)) return false;
  }
  return true;
}

}  // namespace

// The check runs in two stages: first on the text of the path, resolving "." and ".." by hand,
// then on the real locations with links followed. Both must put the path inside the root.
Result<stdfs::path> resolve_workspace_path(std::string_view workspace, std::string_view requested) {
  const std::string trimmed(text::trim(requested));
  // A blank request means the workspace itself. It is returned as given, before it is made
  // absolute and before the checks below.
  if (trimmed.empty()) return stdfs::path(workspace);
  // Without a workspace there is nothing a path could be confined to.
  if (text::trim(workspace).empty()) return fail(fmt::format("路径越界（仅允许工作区内）：{}", trimmed));
  std::error_code ec;
  stdfs::path root = stdfs::absolute(stdfs::path(workspace), ec);
  if (ec) root = stdfs::path(workspace);
  root = root.lexically_normal();
  // The normal form of "/w/a/" keeps an empty last component; taking the parent turns it into
  // "/w/a". The first test leaves a bare "/" alone.
  if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();

  const stdfs::path req(trimmed);
  // An absolute request is taken as it stands and not joined to the root, but it has to pass the
  // same checks, so "/w/a/x" is accepted for the workspace /w/a and "/etc/x" is not.
  const stdfs::path candidate = req.is_absolute() ? req : root / req;
  stdfs::path built;
  // The root's own components count too. With the root /w/a, "../b" only drops the depth from 2 to
  // 1 and builds /w/b, which within() then refuses, while "../../../b" meets ".." at depth 0 and
  // fails in the loop with the other message.
  std::size_t depth = 0;  // normal components below the root directory
  for (const auto& part : candidate) {
    if (part == "/") {
      built /= part;
    } else if (part.empty() || part == ".") {
      continue;
    } else if (part == "..") {
      if (depth == 0) return fail(fmt::format("路径越界：{}", trimmed));
      built = built.parent_path();
      --depth;
    } else {
      built /= part;
      ++depth;
    }
  }
  if (!within(root, built)) return fail(fmt::format("路径越界（仅允许工作区内）：{}", trimmed));
  // A link inside the workspace must not lead the tools out of it. A path whose real location
  // cannot be told (a dangling link on the way) is refused rather than taken as written: writing
  // through it would create whatever the link names, wherever that is.
  auto real_root = files::canonicalize(root);
  auto real = files::canonicalize(built);
  if (!real_root || !real || !within(*real_root, *real))
    return fail(fmt::format("路径越界（仅允许工作区内）：{}", trimmed));
  // The path comes back as built, not as its link-free form, so a job that needs the real location
  // must resolve it again, as read_file_job does.
  return built;
}

// ---- memory services ----

Json memory_hit_json(const ProfileEntry& entry) {
  return Json{{"content", entry.content}, {"created_at", entry.created_at}};
}

// Each result is dropped on purpose: one text the store refuses must not keep the following ones
// out. The turn calls this with the entries pulled from the gateway.
void import_memory_items(const MemoryServices& m, db::Db& db, const std::vector<std::string>& texts) {
  if (!m.add_profile_entry) return;
  for (const auto& t : texts) (void)m.add_profile_entry(db, t, "agent");
}

// ---- file tools ----

namespace {

// The pointer refers into args and is valid only while args lives unchanged. Null covers a
// non-object, a missing key and a value of another type; an empty string still gives a pointer,
// which is how callers tell "empty" from "absent".
const std::string* text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}
bool non_blank(const std::string* s) { return s && !text::trim(*s).empty(); }

// The description of read_file tells the model about this limit, so change the two together.
constexpr std::size_t kReadLimit = 1024 * 1024;
constexpr std::size_t kListLimit = 300;

// Opened through a descriptor checked to lie inside the workspace (a link swapped in after the guard
// is refused), regular files only (a FIFO would hold a pool thread until a writer came), and at
// most the limit is read: the size comes from fstat.
Result<Json> read_file_job(std::string workspace, stdfs::path path, std::string shown) {
  std::error_code ec;
  // open_within is given the link-free path, so a link that stays inside the workspace can still
  // be read. If resolving fails, the path is tried as it is and the open reports the real reason.
  stdfs::path real = stdfs::canonical(path, ec);
  if (ec) real = path;
  auto fd = fs::open_within(working_folder(workspace), real, O_RDONLY);
  if (!fd) {
    if (fd.error().kind == fs::PathError::Kind::escapes)
      return fail(fmt::format("路径越界（仅允许工作区内）：{}", text::trim(shown)));
    if (fd.error().error_number == ENXIO) return fail("读取失败: not a regular file");  // a socket
    return fail(fmt::format(
        "读取失败: {}", fd.error().error_number ? fs::errno_text(fd.error().error_number) : fd.error().text));
  }
  auto read = fs::read_regular(fd->get(), kReadLimit);
  if (!read) {
    if (read.error().kind == fs::PathError::Kind::not_regular) return fail("读取失败: not a regular file");
    return fail(fmt::format("读取失败: {}", read.error().text));
  }
  const std::string* bytes = &read->bytes;
  // Only a NUL among the first 1024 bytes marks a file as binary: one at offset 1023 is refused,
  // one at offset 1024 passes. In an empty file nothing is found, so it counts as text.
  const std::size_t probe = std::min<std::size_t>(bytes->size(), 1024);
  if (bytes->find('\0') < probe) {
    Json r = Json::object();
    r["ok"] = false;
    r["error"] = "二进制文件，read_file 只支持文本";
    return r;
  }
  // The reported size can be lower than what was read, for instance 0 for a file under /proc, so
  // the larger number wins. A 3 MiB file gives 3145728, which is above the limit of 1048576, and
  // is marked truncated.
  const std::uint64_t size = std::max<std::uint64_t>(read->size, bytes->size());
  const bool truncated = size > kReadLimit;
  Json r = Json::object();
  r["ok"] = true;
  r["path"] = std::move(shown);
  // The cut at the limit may fall inside a multi-byte character, and the file may not be UTF-8 at
  // all; the lossy step still yields text that can go into JSON.
  r["content"] = text::from_utf8_lossy(*bytes);
  r["truncated"] = truncated;
  r["size_bytes"] = size;
  return r;
}

Result<Json> write_file_job(stdfs::path path, std::string shown, std::string content) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // Opening with O_CREAT makes only the file itself, so missing parent folders have to exist
    // before it.
    quilm::fs::create_dirs(path.parent_path(), ec);
    if (ec) return fail(fmt::format("创建目录失败: {}", ec.message()));
  }
  // No link in the last component: the guard checked where it pointed, but not at this moment.
  auto fd = fs::open_nofollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fail(fmt::format("写入失败: {}", fd.error()));
  if (const int err = fd_io::write_all(fd->get(), content))
    return fail(fmt::format("写入失败: {}", fs::errno_text(err)));
  Json r = Json::object();
  r["ok"] = true;
  r["path"] = std::move(shown);
  // This counts bytes, not characters: "é" in UTF-8 adds 2.
  r["written_bytes"] = content.size();
  return r;
}

Result<Json> list_dir_job(stdfs::path path, std::string shown) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(fmt::format("读取目录失败: {}", fs::errno_text(errno)));
  Json entries = Json::array();
  bool truncated = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;  // the end, or an error: what was taken so far stands
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The test comes after a further real entry was read, so a folder with exactly 300 entries is
    // not marked truncated; the 301st sets the flag. readdir does not sort, so which entries make
    // the list depends on the file system.
    if (entries.size() == kListLimit) {
      truncated = true;
      break;
    }
    struct ::stat st {};
    // Links are not followed, so a link is listed as "symlink" with its own size and tells nothing
    // about its target. An entry that cannot be examined is still listed, as a "file" of size 0.
    const bool have = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    Json item = Json::object();
    item["name"] = text::from_utf8_lossy(name);
    item["type"] = have && S_ISLNK(st.st_mode) ? "symlink" : have && S_ISDIR(st.st_mode) ? "dir" : "file";
    item["size"] = have ? static_cast<std::uint64_t>(st.st_size) : 0;
    entries.push_back(std::move(item));
  }
  ::closedir(d);
  Json r = Json::object();
  r["ok"] = true;
  r["path"] = std::move(shown);
  r["entries"] = std::move(entries);
  r["truncated"] = truncated;
  return r;
}

// The one text argument of a memory tool, trimmed, once the memory can serve the tool: "缺少 <key>
// 参数" when it is missing or blank, then the missing database, then the service not in this build.
Result<std::string_view> memory_argument(const Json& args, const char* key, const db::Db* db, bool served) {
  // The returned view points into args, so args must outlive it. Passing here is what allows the
  // callers to dereference db and call the service without testing them again.
  const std::string* value = text_arg(args, key);
  if (!non_blank(value)) return fail(fmt::format("缺少 {} 参数", key));
  if (!db) return fail("记忆库不可用（数据库未初始化）");
  if (!served) return fail(std::string(kMemoryNotInBuild));
  return text::trim(*value);
}

Result<Json> save_memory(const MemoryServices& m, db::Db* db, const Json& args) {
  const std::string_view content = QTRY(memory_argument(args, "content", db, bool(m.add_profile_entry)));
  auto added = m.add_profile_entry(*db, std::string(content), "agent");
  Json r = Json::object();
  // An entry the store refuses is a normal result with "ok": false and a code, not a failure of
  // the tool. run_tool_call reads "ok" to decide whether the profile is pushed to the gateway.
  if (!added) {
    r["ok"] = false;
    r["code"] = added.error().code;
    r["error"] = added.error().message;
    return r;
  }
  r["ok"] = true;
  r["id"] = added->entry.id;
  r["deduplicated"] = !added->created;
  r["content"] = added->entry.content;
  return r;
}

Result<Json> search_memory(const MemoryServices& m, db::Db* db, const Json& args) {
  const std::string q = text::to_lower(QTRY(memory_argument(args, "query", db, bool(m.list_profile))));
  std::vector<ProfileEntry> entries;
  // If listing fails, entries stays empty and the answer is a successful search with a total of 0.
  if (auto listed = m.list_profile(*db)) entries = std::move(*listed);
  std::vector<std::string> terms;
  std::size_t i = 0;
  std::string cur;
  auto flush = [&] {
    // The length is in bytes: a single ASCII letter is dropped as too vague, while a single
    // Chinese character has three bytes and stays. The query "a 猫 db" gives the terms "猫" and
    // "db".
    if (cur.size() >= 2) terms.push_back(cur);
    cur.clear();
  };
  while (i < q.size()) {
    const std::size_t at = i;
    // next_code_point moves i past one character, so the bytes from at up to i are that character,
    // copied unchanged into the current term.
    char32_t cp = text::next_code_point(q, i);
    if (text::is_white_space(cp))
      flush();
    else
      cur.append(q, at, i - at);
  }
  // The last term has no white space after it and would be lost without this call.
  flush();
  Json hits = Json::array();
  for (const auto& e : entries) {
    const std::string lowered = text::to_lower(e.content);
    // A query that leaves no terms, such as "a", matches every entry. Otherwise one matching term
    // is enough; they need not all occur.
    bool hit = terms.empty();
    for (const auto& t : terms)
      if (lowered.find(t) != std::string::npos) hit = true;
    if (hit) hits.push_back(memory_hit_json(e));
  }
  Json r = Json::object();
  r["ok"] = true;
  // The total is the size of the whole profile, not the number of hits.
  r["total"] = entries.size();
  r["hits"] = std::move(hits);
  return r;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame: the pointers
// text_arg returns into args stay valid across each co_await. A failure returned here reaches the
// model as {"ok": false, "error": ...}, built by run_tool_call.
runtime::Task<Result<Json>> run_tool(std::string name, Json args, std::string workspace,
                                     std::shared_ptr<db::Db> db, MemoryServices memory,
                                     SkillInstaller install_skill) {
  if (name == "run_command") {
    const std::string* command = text_arg(args, "command");
    if (!non_blank(command)) co_return fail("缺少 command 参数");
    CommandOutcome outcome = co_await run_command(std::string(text::trim(*command)),
                                                  working_folder(workspace), command_timeout(args));
    co_return format_command_output(outcome);
  }
  if (name == "read_file") {
    const std::string* path = text_arg(args, "path");
    if (!path) co_return fail("缺少 path 参数");
    auto resolved = resolve_workspace_path(workspace, *path);
    if (!resolved) co_return fail(std::move(resolved).error());
    // File work blocks, so it runs on the blocking pool. The job also gets the workspace, because
    // it checks the location again when it opens the file.
    co_return co_await runtime::on_blocking(read_file_job, workspace, std::move(*resolved), *path);
  }
  if (name == "write_file") {
    const std::string* path = text_arg(args, "path");
    if (!non_blank(path)) co_return fail("缺少 path 参数");
    const std::string* content = text_arg(args, "content");
    // Only absence is an error: empty content is allowed and leaves an empty file.
    if (!content) co_return fail("缺少 content 参数");
    auto resolved = resolve_workspace_path(workspace, *path);
    if (!resolved) co_return fail(std::move(resolved).error());
    co_return co_await runtime::on_blocking(write_file_job, std::move(*resolved), *path, *content);
  }
  if (name == "list_dir") {
    const std::string* given = text_arg(args, "path");
    // A path that is missing or not a string lists the workspace root.
    std::string path = given ? *given : std::string(".");
    auto resolved = resolve_workspace_path(workspace, path);
    if (!resolved) co_return fail(std::move(resolved).error());
    co_return co_await runtime::on_blocking(list_dir_job, std::move(*resolved), path);
  }
  if (name == "install_skill") {
    const std::string* slug = text_arg(args, "slug");
    if (!non_blank(slug)) co_return fail("缺少 slug 参数");
    // The installer is an optional callback, and calling an empty std::function would throw.
    if (!install_skill) co_return fail("installing skills from the skill hub is not available in this build");
    std::string wanted = *slug;
    co_return co_await runtime::on_blocking(install_skill, std::move(wanted));
  }
  if (name == "git") {
    auto plan = git_plan(args);
    if (!plan) co_return fail(std::move(plan).error());
    const stdfs::path folder = working_folder(workspace);
    CommandOutcome total;
    for (std::size_t i = 0; i < plan->runs.size(); ++i) {
      // The arguments go to git as a list without a shell, so spaces and quotes in a commit
      // message or file name need no escaping.
      std::vector<std::string> argv = {"git", "-C", folder.string()};
      argv.insert(argv.end(), plan->runs[i].begin(), plan->runs[i].end());
      // The timeout applies to each run separately, so a plan of two runs may take up to twice as
      // long.
      CommandOutcome one = co_await run_argv(std::move(argv), folder, plan->timeout_secs);
      append_output(total, one);
      // The output of all runs is joined, but the status is that of the last one started. It is
      // copied before the break, so a first run that exits with 128 is reported as 128.
      total.exit_code = one.exit_code;
      total.ok = one.ok;
      total.timed_out = one.timed_out;
      if (!one.ok) break;  // the second run only follows a successful first, like "a && b"
    }
    co_return format_command_output(total);
  }
  // The memory functions take a plain pointer; the shared_ptr in this frame keeps the database
  // alive until they return.
  if (name == "save_memory") co_return save_memory(memory, db.get(), args);
  if (name == "search_memory") co_return search_memory(memory, db.get(), args);
  co_return fail(fmt::format("未知工具: {}", name));
}

}  // namespace quilm::engine::api_tools

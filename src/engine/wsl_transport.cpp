/*
 * Turns the "wsl" settings stored with a workspace into ssh calls that run scripts inside a WSL
 * distribution. The meta JSON is checked once while a RemoteTransport is built, and the command
 * builders then work from that value without I/O. Running a script takes two ssh processes in
 * order: `upload_script` sends the text through standard input to a fresh path, then a second call
 * runs bash on that path. Output is filtered either whole by `clean_output` or chunk by chunk by
 * OutputCleaner, whose state spans chunks and which needs one `finish` after the last `feed`. Both
 * filters have to keep the same line rules.
 */
#include "engine/wsl_transport.h"

#include <algorithm>
#include <filesystem>

#include "core/ids.h"
#include "core/log.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/engine_command.h"
#include "engine/shell_env.h"
#include "engine/timed_child.h"
#include "settings/db.h"

namespace quilm::engine::wsl_transport {

namespace {

// `is_private_script_path` recognises exactly what `fresh_script_path` builds from these two
// constants, so a change here alters both sides together.
constexpr std::string_view kScriptPrefix = "/tmp/quilm-wsl-";
constexpr std::string_view kScriptSuffix = ".sh";

// Written as plain range checks so that the locale plays no part and bytes of 0x80 and above never
// match.
bool is_alnum_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A required text field: trimmed, not empty, from the allowed characters, and (when asked) not
// beginning with "-" (ssh would read it as an option).
std::optional<std::string> checked_field(const Json& obj, const char* key, std::string_view extra_chars,
                                         bool refuse_dash) {
  // A missing key, a value of another type and a blank text all give the same nullopt, which makes
  // `transport_from_meta` refuse the whole transport. Only the outer blanks are trimmed; an inner
  // one must be among extra_chars, as it is for the distribution name.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string_view v = text::trim(it->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  if (refuse_dash && v[0] == '-') return std::nullopt;
  for (char c : v) {
    if (!is_alnum_ascii(c) && extra_chars.find(c) == std::string_view::npos) return std::nullopt;
  }
  return std::string(v);
}

// An optional text kept as written; blank (or not a text) counts as absent.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

// Standard error is decoded and trimmed only; "wsl:" lines stay in it, unlike in standard output.
std::string remote_error_text(std::string_view bytes) {
  return std::string(text::trim(text::from_utf8_lossy(bytes)));
}

}  // namespace

std::optional<RemoteTransport> transport_from_meta(std::string_view meta_json) {
  auto parsed = json::parse(meta_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto wsl = parsed->find("wsl");
  if (wsl == parsed->end() || !wsl->is_object()) return std::nullopt;
  const Json& o = *wsl;
  RemoteTransport t;
  // The sets differ by where the value ends up. Host and user form one ssh argument, so neither
  // may hold a blank or "@"; the host may hold ":" for IPv6 addresses. The distribution name lands
  // between double quotes in `wsl_command_line`, so blanks are allowed there and a quote is not.
  auto host = checked_field(o, "host", "-.:_", true);
  auto user = checked_field(o, "user", "-._", true);
  auto distro = checked_field(o, "distro", " -._", false);
  if (!host || !user || !distro) return std::nullopt;
  t.host = *host;
  t.user = *user;
  t.distro = *distro;
  if (auto port = o.find("port"); port != o.end()) {
    // An absent port keeps the default 22, but a present one that is negative, fractional or a
    // text refuses the whole transport. The range is tested on 64 bits before narrowing: 65558
    // would otherwise wrap to 22.
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() >= 65536) return std::nullopt;
    t.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  if (auto paths = o.find("enginePaths"); paths != o.end() && paths->is_object()) {
    // Entries whose value is not a text cannot name a program; they are passed over.
    for (auto it = paths->begin(); it != paths->end(); ++it) {
      if (it.value().is_string()) t.engine_paths[it.key()] = it.value().get<std::string>();
    }
  }
  t.control_path = optional_text(o, "controlPath");
  t.workspace = optional_text(o, "workspace");
  return t;
}

std::optional<RemoteTransport> transport_for_workspace(db::Db& db, std::string_view workspace_path) {
  std::optional<std::string> meta;
  {
    auto conn = db.reader();
    // A failed query, an unknown path and a NULL meta column all end as nullopt. The connection
    // handle leaves scope with this block, before any JSON is parsed.
    auto row = sqlite::optional(conn->query_row(
        "SELECT meta FROM workspaces WHERE path = ?1",
        [](const sqlite::Row& r) { return r.get<std::optional<std::string>>(0); },
        std::string(workspace_path)));
    if (!row || !*row) return std::nullopt;
    meta = std::move(**row);
  }
  if (!meta) return std::nullopt;
  return transport_from_meta(*meta);
}

std::string shell_quote(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 2);
  out += '\'';
  for (char c : t) {
    // Single quotes cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote is added and the text is reopened: it's becomes 'it'\''s'. Empty input yields '' and
    // so still counts as one word.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool is_shell_safe(std::string_view t) {
  // `all_of` is true for an empty range, so the empty text has to be refused separately.
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return is_alnum_ascii(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
  });
}

std::vector<std::string> ssh_command(const RemoteTransport& t) {
  // "accept-new" records the key of a host seen for the first time but still refuses a changed
  // key. "BatchMode=yes" makes ssh fail instead of waiting for a password nobody can type, and
  // "--" ends the options before the destination.
  std::vector<std::string> argv = {"ssh",
                                   "-o",
                                   "StrictHostKeyChecking=accept-new",
                                   "-o",
                                   "ConnectTimeout=10",
                                   "-p",
                                   std::to_string(t.port)};
  // With a control path, ssh can reuse an already open master connection through that socket.
  if (t.control_path) {
    argv.emplace_back("-o");
    argv.push_back("ControlPath=" + *t.control_path);
  }
  for (const char* a : {"-o", "BatchMode=yes", "--"}) argv.emplace_back(a);
  argv.push_back(t.user + "@" + t.host);
  return argv;
}

std::string wsl_command_line(const RemoteTransport& t, const std::vector<std::string>& args) {
  std::string distro;
  for (char c : t.distro) {
    // The name is placed between double quotes below, so a quote inside it would end that text
    // early. `transport_from_meta` already refuses one; this also covers a transport built by
    // other means.
    if (c != '"') distro += c;
  }
  std::string quoted;
  for (const auto& a : args) {
    if (!quoted.empty()) quoted += ' ';
    quoted += shell_quote(a);
  }
  return fmt::format("wsl.exe -d \"{}\" -- {}", distro, quoted);
}

bool is_private_script_path(std::string_view path) {
  if (!path.starts_with(kScriptPrefix) || !path.ends_with(kScriptSuffix)) return false;
  // The exact length, 15 + 32 + 3 = 50 characters, is settled before `substr`, so id is always 32
  // characters and nothing can stand between it and the suffix.
  if (path.size() != kScriptPrefix.size() + 32 + kScriptSuffix.size()) return false;
  std::string_view id = path.substr(kScriptPrefix.size(), 32);
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> upload_command_line(const RemoteTransport& t, std::string_view script_path) {
  if (!is_private_script_path(script_path)) return fail("invalid private remote script path");
  // The path is quoted here for the inner bash and the whole "-c" text is quoted again by
  // `wsl_command_line` for the outer shell. With umask 077 the new file gets mode 600, and `set
  // -C` makes the redirection fail if the name exists.
  return wsl_command_line(t, {"bash", "-c", "umask 077; set -C; cat > " + shell_quote(script_path)});
}

std::string fresh_script_path() {
  return std::string(kScriptPrefix) + ids::uuid_v4_simple() + std::string(kScriptSuffix);
}

RemoteInvocation remote_invocation(const EngineCommand& command) {
  RemoteInvocation inv;
  inv.program = text::from_utf8_lossy(command.program);
  for (const auto& a : command.args) inv.args.push_back(text::from_utf8_lossy(a));
  for (const auto& [name, value] : command.env) {
    // An empty value stands for a removal and has no counterpart here. The name check matters
    // because `build_remote_script` writes names unquoted; only values pass through `shell_quote`.
    if (value && shell_env::is_env_var_name(name)) inv.env.emplace_back(name, *value);
  }
  return inv;
}

std::string build_remote_script(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                const RemoteTransport& t) {
  // Deleting "$0" while bash runs it is fine on a POSIX system, since bash keeps the file open.
  // `set -e` comes first, so a failing step without its own "||" ends the script.
  std::string s = "set -e\nrm -f \"$0\"\n";
  for (const auto& [name, value] : env) s += "export " + name + "=" + shell_quote(value) + "\n";
  if (t.workspace) {
    const std::string& ws = *t.workspace;
    // Nothing of the command (its variables included) goes into this script; it still removes
    // itself so that no file of ours stays behind in the remote /tmp.
    if (!is_shell_safe(ws)) return "rm -f \"$0\"\necho 'workspace 路径含不支持的字符' >&2; exit 60\n";
    // A folder under the remote home ("~" or "~/..."): the tilde stays outside the quotes so that
    // the remote shell expands it.
    std::string target;
    if (ws == "~") {
      target = "~";
    } else if (ws.starts_with("~/")) {
      // "~/src" becomes ~/'src', which the shell expands to the home folder. A form such as
      // "~name" falls to the last branch, is quoted whole and so means a folder literally called
      // that.
      target = "~/" + shell_quote(ws.substr(2));
    } else {
      target = shell_quote(ws);
    }
    // The "||" takes `cd` out of the reach of `set -e`, so a missing folder gives exit code 61 and
    // not the plain code of `cd`.
    s += "cd " + target + " || exit 61\n";
  }
  std::optional<std::string> remote;
  // The full program text is looked up before its bare file name: for "/opt/x/tool" the key
  // "/opt/x/tool" wins over "tool".
  if (auto it = t.engine_paths.find(program); it != t.engine_paths.end()) {
    remote = it->second;
  } else {
    std::string file_name = std::filesystem::path(program).filename().string();
    if (auto it2 = t.engine_paths.find(file_name); it2 != t.engine_paths.end()) remote = it2->second;
  }
  if (remote) {
    s += "exec " + shell_quote(*remote);
  } else {
    std::string file_name = std::filesystem::path(program).filename().string();
    // A login shell does the search, so PATH entries set in the user's profile count. The name is
    // quoted twice, once for `command -v` and once as part of the "-lc" argument; dropping either
    // layer would break names holding blanks or quotes.
    s += "bin=$(bash -lc " + shell_quote("command -v " + shell_quote(file_name)) + ") || exit 62\n";
    s += "exec \"$bin\"";
  }
  // Since the line starts with `exec`, the program replaces bash and its exit status becomes the
  // script's, to be passed back through ssh. Empty arguments survive as ''.
  for (const auto& a : args) s += " " + shell_quote(a);
  s += "\n";
  return s;
}

std::string clean_output(std::string_view bytes) {
  std::string textv = text::from_utf8_lossy(bytes);
  // UTF-16LE text in the ASCII range carries a zero byte after each letter. Removing these first
  // turns such a "wsl:" message into plain letters, so the prefix test below can match it.
  textv.erase(std::remove(textv.begin(), textv.end(), '\0'), textv.end());
  std::string out;
  size_t start = 0;
  // Text that ends in "\n" gains no extra empty line, while a last line without one is completed:
  // "a\n\nb" gives "a\n\nb\n".
  while (start < textv.size()) {
    size_t end = textv.find('\n', start);
    std::string_view line =
        std::string_view(textv).substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? textv.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blanks are skipped on a copy of the view, so a kept line goes out with its indentation.
    std::string_view lead = line;
    while (!lead.empty() && (lead[0] == ' ' || lead[0] == '\t')) lead.remove_prefix(1);
    if (lead.starts_with("wsl:") || lead.starts_with("wsl.")) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

runtime::Task<Result<void>> upload_script(RemoteTransport t, std::string script, std::string script_path,
                                          std::chrono::milliseconds timeout) {
  // The path is checked before any process starts. The parameters are taken by value because the
  // coroutine still needs them after it has been suspended.
  auto remote = upload_command_line(t, script_path);
  if (!remote) co_return fail(remote.error());
  TimedRun run;
  run.spawn.argv = ssh_command(t);
  run.spawn.argv.push_back(*remote);
  // The script travels as standard input to the remote `cat`, so its text needs no quoting and
  // does not appear on a command line.
  run.input = std::move(script);
  run.capture_out = false;
  run.capture_err = false;
  run.timeout = timeout;
  auto done = co_await run_timed(std::move(run));
  if (!done) {
    const auto& f = done.error();
    switch (f.kind) {
      case TimedFailure::Kind::start:
        co_return fail(fmt::format("ssh 脚本上传失败: {}", f.text));
      case TimedFailure::Kind::write:
        co_return fail(fmt::format("ssh 脚本写入失败: {}", f.text));
      case TimedFailure::Kind::timeout:
        co_return fail(fmt::format("wsl 脚本上传超时({}s,检查远程主机 wsl.exe 是否无响应)",
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      case TimedFailure::Kind::read:
      case TimedFailure::Kind::wait:
      case TimedFailure::Kind::sink:
        co_return fail(fmt::format("ssh 脚本上传等待失败: {}", f.text));
    }
  }
  // ssh passes on the remote exit status and uses 255 for its own errors, so a refused login and a
  // refused redirection both arrive here.
  if (!done->status.success())
    co_return fail(
        "wsl 脚本上传失败(检查远程主机连接/认证;ControlMaster 可能已过期,请在 WSL 主机设置重新连接)");
  co_return Result<void>{};
}

runtime::Task<Result<std::string>> run_remote_script(RemoteTransport t, std::string body,
                                                     std::chrono::milliseconds timeout) {
  std::string path = fresh_script_path();
  std::string script = "rm -f \"$0\"\n" + body;
  // Upload and run each get the full timeout, so the default of 30 seconds allows about 60 in
  // total. The path is not moved, as the second command needs it too.
  QCO_RETURN_IF_ERROR(co_await upload_script(t, std::move(script), path, timeout));

  TimedRun run;
  run.spawn.argv = ssh_command(t);
  run.spawn.argv.push_back(wsl_command_line(t, {"bash", path}));
  run.capture_out = true;
  run.capture_err = true;
  run.timeout = timeout;
  auto done = co_await run_timed(std::move(run));
  if (!done) {
    if (done.error().kind == TimedFailure::Kind::timeout)
      co_return fail(fmt::format("远程命令超时({}s,检查远程主机 wsl.exe 是否无响应)",
                                 std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    co_return fail(fmt::format("远程命令执行失败: {}", done.error().text));
  }
  if (!done->status.success()) {
    // A status without a numeric code is described by its own text instead.
    std::string code = done->status.code ? std::to_string(*done->status.code) : done->status.text();
    co_return fail(fmt::format("远程命令退出码 {}: {}", code, remote_error_text(done->err)));
  }
  co_return clean_output(done->out);
}

// Joins the bytes held from the previous chunk with this one, holds back a cut character at the
// new end and passes the rest to `lines`. `joined` is declared outside the "if" because `bytes`
// may point into it until the function returns.
void OutputCleaner::feed(std::string_view bytes, std::string& out) {
  // Hold back a UTF-8 sequence cut by the chunk's end, so it is judged whole with the next chunk.
  std::string joined;
  if (!utf8_tail_.empty()) {
    joined = std::exchange(utf8_tail_, {});
    joined.append(bytes);
    bytes = joined;
  }
  std::size_t keep = bytes.size();
  // A cut sequence is at most three bytes long, so looking back three is enough. For F0 9F 98 at
  // the end, the lead byte is found at back = 3 and needs 4, so all three wait; a complete C3 A9
  // needs 2 at back = 2 and nothing is held.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xC0 && need > back) keep = bytes.size() - back;
    break;
  }
  utf8_tail_.assign(bytes.substr(keep));
  lines(text::from_utf8_lossy(bytes.substr(0, keep)), out);
}

// Bytes still held are decoded as they are, then a line too short to have been decided is judged.
// Input that ended in "\n" leaves the deciding state with an empty head and adds nothing. The
// state is reset, so the object can take a new stream.
void OutputCleaner::finish(std::string& out) {
  if (!utf8_tail_.empty()) lines(text::from_utf8_lossy(std::exchange(utf8_tail_, {})), out);
  if (state_ == State::deciding && !head_.empty()) {
    decide();
    if (state_ == State::keeping) out += head_;
  }
  // A '\r' that ended the text ends its line and is dropped with it.
  if (state_ == State::keeping) out += '\n';
  pending_cr_ = false;
  head_.clear();
  state_ = State::deciding;
}

// Judges the line from head_ alone and sets state_; the callers write out head_ and clear it. A
// trailing "\r" moves from head_ into pending_cr_, because only the next character shows whether
// it belongs to the line's end.
void OutputCleaner::decide() {
  std::string_view lead = head_;
  if (lead.ends_with('\r')) lead.remove_suffix(1);
  while (!lead.empty() && (lead[0] == ' ' || lead[0] == '\t')) lead.remove_prefix(1);
  state_ = lead.starts_with("wsl:") || lead.starts_with("wsl.") ? State::dropping : State::keeping;
  if (state_ == State::keeping && head_.ends_with('\r')) {
    head_.pop_back();
    pending_cr_ = true;
  }
}

void OutputCleaner::lines(std::string_view text, std::string& out) {
  for (char ch : text) {
    if (ch == '\0') continue;
    switch (state_) {
      case State::deciding: {
        if (ch == '\n') {
          decide();
          if (state_ == State::keeping) out += head_ + "\n";
          head_.clear();
          pending_cr_ = false;
          state_ = State::deciding;
          break;
        }
        head_ += ch;
        std::string_view lead = head_;
        while (!lead.empty() && (lead[0] == ' ' || lead[0] == '\t')) lead.remove_prefix(1);
        // Decided once the line can no longer turn into (or already is) a "wsl:"/"wsl." line.
        bool could = std::string_view("wsl:").starts_with(lead) || std::string_view("wsl.").starts_with(lead);
        // Both prefixes are four characters long, so four settle the question. "ws" waits, "wsx"
        // is kept at its third letter, and leading blanks stay in head_ to be written with it.
        if (lead.size() >= 4 || (!lead.empty() && !could)) {
          decide();
          if (state_ == State::keeping) out += head_;
          head_.clear();
        }
        break;
      }
      case State::keeping:
        // A "\r" is written only once something other than "\n" follows: "a\rb" stays whole,
        // "a\r\n" becomes "a\n" and "a\r\r\n" keeps one "\r", the same as in `clean_output`.
        if (pending_cr_) {
          pending_cr_ = false;
          if (ch != '\n') out += '\r';
        }
        if (ch == '\r') {
          pending_cr_ = true;
        } else if (ch == '\n') {
          out += '\n';
          state_ = State::deciding;
        } else {
          out += ch;
        }
        break;
      case State::dropping:
        // A dropped line is discarded character by character, so its length costs no memory.
        if (ch == '\n') state_ = State::deciding;
        break;
    }
  }
}

runtime::Task<std::expected<StreamedExit, StreamedFailure>> run_remote_script_streamed(
    RemoteTransport t, std::string body, StreamedOptions options,
    std::function<Result<void>(std::string_view)> sink) {
  using Fail = std::unexpected<StreamedFailure>;
  std::string path = fresh_script_path();
  std::string script = "rm -f \"$0\"\n" + body;
  auto uploaded = co_await upload_script(t, std::move(script), path, options.upload_timeout);
  if (!uploaded) co_return Fail(StreamedFailure{uploaded.error(), std::nullopt});

  // Both objects are shared because the closure moves away inside `run`, while this coroutine
  // still needs them after the wait.
  auto cleaner = std::make_shared<OutputCleaner>();
  auto delivered = std::make_shared<std::uint64_t>(0);
  TimedRun run;
  run.spawn.argv = ssh_command(t);
  run.spawn.argv.push_back(wsl_command_line(t, {"bash", path}));
  run.capture_out = true;
  run.capture_err = true;
  run.timeout = options.deadline;
  run.cap = options.cap;
  // Capturing sink by reference works because it lives in this coroutine's frame, which stays
  // suspended until `run_timed` is done.
  run.out_sink = [cleaner, delivered, &sink](std::string_view chunk) -> Result<void> {
    std::string piece;
    cleaner->feed(chunk, piece);
    *delivered += piece.size();
    // A chunk can yield nothing, for instance when it lies within a dropped line; the sink is not
    // called for it.
    if (piece.empty()) return {};
    return sink(piece);
  };
  auto done = co_await run_timed(std::move(run));
  if (!done) {
    const auto& f = done.error();
    if (f.kind == TimedFailure::Kind::timeout)
      co_return Fail(StreamedFailure{
          fmt::format("远程命令超时({}s,检查远程主机 wsl.exe 是否无响应)",
                      std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count()),
          std::nullopt});
    // The sink's own error text goes back unchanged, without the prefix given to transport errors.
    if (f.kind == TimedFailure::Kind::sink) co_return Fail(StreamedFailure{f.text, std::nullopt});
    co_return Fail(StreamedFailure{fmt::format("远程命令执行失败: {}", f.text), std::nullopt});
  }
  // The sink may already have received output by now. The cleaner is not finished on this path, so
  // a line start it still holds is not delivered.
  if (!done->status.success()) {
    std::string code = done->status.code ? std::to_string(*done->status.code) : done->status.text();
    co_return Fail(StreamedFailure{fmt::format("远程命令退出码 {}: {}", code, remote_error_text(done->err)),
                                   done->status.code});
  }
  std::string tail;
  // Flushes what the cleaner holds and ends the last kept line with "\n", which also counts
  // towards the delivered bytes.
  cleaner->finish(tail);
  *delivered += tail.size();
  if (!tail.empty())
    if (auto r = sink(tail); !r) co_return Fail(StreamedFailure{r.error(), std::nullopt});
  co_return StreamedExit{*delivered, done->out_truncated};
}

}  // namespace quilm::engine::wsl_transport

// Workspaces inside a WSL distribution of another Windows machine, reached over SSH.
//
// The far side runs `wsl.exe -d <distro> -- <command>`, so every remote command is a POSIX shell
// command line run by bash inside the distribution. Commands are not sent as command lines of
// their own: each is written into a private single-use script under the remote /tmp (created with
// umask 077 and `set -C`, removing itself as its first step) and that script is run. Every word
// that reaches a remote shell goes through `shell_quote`.
//
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/task.h"
#include "engine/fwd.h"
#include "settings/fwd.h"

namespace quilm::engine {

// The WSL-over-SSH settings of a workspace (the "wsl" object of its row's meta).
struct RemoteTransport {
  std::string host;
  std::string user;
  std::string distro;
  // Program name or local program path -> program path inside the distribution.
  std::map<std::string, std::string> engine_paths;
  std::uint16_t port = 22;
  std::optional<std::string> control_path;
  std::optional<std::string> workspace;  // the workspace folder inside the distribution
  friend bool operator==(const RemoteTransport&, const RemoteTransport&) = default;
};

namespace wsl_transport {

// The transport described by a workspace's meta JSON text; none when there is no "wsl" object or
// any of its values breaks a rule (the workspace is then local).
std::optional<RemoteTransport> transport_from_meta(std::string_view meta_json);

// The transport of the workspace row whose path equals `workspace_path`; none for an unknown
// workspace, a missing or unusable meta, or a database error.
std::optional<RemoteTransport> transport_for_workspace(db::Db& db, std::string_view workspace_path);

// One word for a POSIX shell: the text between single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view text);

// Not empty, and only ASCII letters, digits, "-", ".", "/", "_" and "~".
bool is_shell_safe(std::string_view text);

// "ssh" with its options and user@host; callers append the remote command line as one argument.
std::vector<std::string> ssh_command(const RemoteTransport& t);

// `wsl.exe -d "<distro>" -- <each argument shell-quoted, joined by blanks>`.
std::string wsl_command_line(const RemoteTransport& t, const std::vector<std::string>& args);

// Whether the path is one of our private script names: "/tmp/quilm-wsl-" + 32 lower-case hex
// digits + ".sh".
bool is_private_script_path(std::string_view path);

// The remote command that writes standard input into the script file, owner-only and refusing to
// replace an existing file; "invalid private remote script path" for any other path.
Result<std::string> upload_command_line(const RemoteTransport& t, std::string_view script_path);

// "/tmp/quilm-wsl-<fresh 32 hex digits>.sh".
std::string fresh_script_path();

// A prepared local command as the remote side runs it: its program, its arguments and the
// variables it sets (removals and names that are not variable names are dropped).
struct RemoteInvocation {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
RemoteInvocation remote_invocation(const EngineCommand& command);

// The script that runs the invocation inside the distribution. Exit codes: 60 unsupported
// workspace path, 61 workspace folder missing, 62 program not found by the login shell.
std::string build_remote_script(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                const RemoteTransport& t);

// The remote output as text: UTF-8 with replacement, NUL characters removed, lines that begin
// (after leading blanks) with "wsl:" or "wsl." dropped, every kept line ended with "\n".
std::string clean_output(std::string_view bytes);

inline constexpr std::chrono::seconds kRemoteTimeout{30};

// Writes the script to `script_path` on the far side.
runtime::Task<Result<void>> upload_script(RemoteTransport t, std::string script, std::string script_path,
                                          std::chrono::milliseconds timeout = kRemoteTimeout);

// Uploads the body (after a first line that removes the script), runs it with bash and answers
// its cleaned standard output.
runtime::Task<Result<std::string>> run_remote_script(RemoteTransport t, std::string body,
                                                     std::chrono::milliseconds timeout = kRemoteTimeout);

// `clean_output` for a stream of chunks: each chunk's cleaned text is appended as soon as it can
// be decided, so a single line of many megabytes passes through without being held whole.
class OutputCleaner {
 public:
  void feed(std::string_view bytes, std::string& out);
  // The end of the stream: the last line (without its "\n") is decided and ended.
  void finish(std::string& out);

 private:
  enum class State { deciding, keeping, dropping };
  void lines(std::string_view text, std::string& out);
  void decide();
  State state_ = State::deciding;
  std::string head_;       // the start of a line not yet known to be kept or dropped
  std::string utf8_tail_;  // an incomplete UTF-8 sequence at a chunk's end
  bool pending_cr_ = false;
};

struct StreamedOptions {
  std::chrono::milliseconds upload_timeout = kRemoteTimeout;
  std::chrono::milliseconds deadline = kRemoteTimeout;  // for the run itself
  std::size_t cap = 16 * 1024 * 1024;                   // raw standard-output bytes handed on
};
struct StreamedExit {
  std::uint64_t delivered = 0;  // cleaned bytes handed to the sink
  bool truncated = false;       // the output went past the cap; the rest was dropped
};
struct StreamedFailure {
  std::string text;              // the same texts as `run_remote_script`
  std::optional<int> exit_code;  // set when the script itself exited non-zero
};

// `run_remote_script` for large output: the script's standard output is cleaned as it arrives and
// handed to `sink` chunk by chunk instead of being collected. A failing sink ends the run with
// its text.
runtime::Task<std::expected<StreamedExit, StreamedFailure>> run_remote_script_streamed(
    RemoteTransport t, std::string body, StreamedOptions options,
    std::function<Result<void>(std::string_view)> sink);

}  // namespace wsl_transport
}  // namespace quilm::engine

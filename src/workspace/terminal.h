// Terminal sessions: the user's shell on a pseudo-terminal, named by an id the front end picks.
//
// The table holds at most 32 live sessions. Its mutex is held only for a lookup, an insert or a
// removal, never across starting a shell, a write or a resize, so an open takes it twice and a race
// between two opens of one id is settled in favour of the session stored first. Each session has
// its own three locks (master for resizing, writer for input, child for the shell), so a resize or a
// kill never waits for a write. A write hands the terminal what it takes at once and queues the rest;
// it answers at once (a large paste into a shell that reads slowly keeps nobody waiting), a later
// write queues behind it, a failure of the queued part answers the next write, and a killed
// session's queue goes with it.
//
// Every session has one reader thread. It waits on the master, on a wake-up descriptor and, while
// input is queued, on room in the terminal, which it fills with more of the queue; so a closed
// session's reader ends even while a background job still holds the terminal open. Its
// output goes out in whole UTF-8 characters through the table's sink; when the stream ends, the
// session leaves the table (unless a newer session took its id meanwhile).
//
// Killing a session hangs up its whole terminal session (the shell and every job started in it),
// then kills what is still there after two seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace quilm::terminal {

inline constexpr std::size_t kSessionLimit = 32;

// One piece of a session's output: never empty, always valid UTF-8.
struct TerminalOutput {
  std::string id;
  std::string data;
};
QUILM_JSON_RECORD(TerminalOutput);

struct TerminalHostInfo {
  std::string platform;   // "linux"
  std::string shellPath;  // what a new terminal would run now
};
QUILM_JSON_RECORD(TerminalHostInfo);

// Where output goes; app fills it with the terminal event sink. Called from reader threads.
using OutputSink = std::function<void(const TerminalOutput&)>;

class TerminalSession;

// Made with make_shared only: each reader thread keeps a share of the table.
struct Terminals : std::enable_shared_from_this<Terminals> {
  explicit Terminals(OutputSink sink = {}) : sink(std::move(sink)) {}
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions;
  const OutputSink sink;
  std::atomic<int> readers{0};  // reader threads still running
};

// The four asynchronous commands (blocking; they run on the blocking pool).
Result<void> open_session(Terminals& table, const std::string& id, const std::string& cwd, std::uint16_t cols,
                          std::uint16_t rows);
Result<void> write_session(Terminals& table, const std::string& id, const std::string& data);
Result<void> resize_session(Terminals& table, const std::string& id, std::uint16_t cols, std::uint16_t rows);
Result<void> close_session(Terminals& table, const std::string& id);

// Empties the table and ends every session's processes before returning (the quit-time close):
// a hang-up first, then a kill of whatever is left after two seconds.
void close_all_sessions(Terminals& table);

TerminalHostInfo host_info();

// The shell for terminals, evaluated afresh on every call: `terminalShellPath` when it passes the
// binary check, else $SHELL, else the user's login shell, else /bin/sh.
std::string default_shell_path();

// The locale the shell runs in: LC_ALL if set, else LANG, when it names UTF-8; otherwise
// en_US.UTF-8, or C.UTF-8 where en_US.UTF-8 is not installed.
std::string utf8_locale();

// Takes the longest decodable part of `pending` as text: complete characters are moved out,
// invalid sequences are dropped, and an incomplete character at the end stays for the next read.
std::string take_utf8(std::string& pending);

}  // namespace quilm::terminal

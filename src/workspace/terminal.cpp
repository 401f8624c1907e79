#include "workspace/terminal.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/record.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "settings/settings.h"

namespace quilm::terminal {

class TerminalSession {
 public:
  std::mutex master_mu;
  UniqueFd master;
  std::mutex writer_mu;
  // Non-blocking: a write hands the terminal what it takes now and leaves the rest queued.
  UniqueFd writer;
  // Under writer_mu: input the terminal has not taken yet ([queued_from, end) of `queued`), which
  // the session's reader thread feeds on as the terminal makes room, and the failure of such a
  // later part, which the next write answers.
  std::string queued;
  std::size_t queued_from = 0;
  std::optional<std::string> write_error;
  // Readable when input was queued, so that a reader waiting without watching for room wakes up.
  UniqueFd input_queued;
  std::mutex child_mu;
  platform::Child child;
  // Readable once the session was killed: its reader stops waiting for the end of the stream,
  // which a background job holding the terminal could put off for ever.
  UniqueFd wake;
};

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 8192;
constexpr auto kHangupGrace = 2s;

std::uint16_t at_least_two(std::uint16_t n) { return n < 2 ? 2 : n; }

std::shared_ptr<TerminalSession> find(Terminals& table, const std::string& id) {
  std::lock_guard lk(table.mu);
  auto it = table.sessions.find(id);
  return it == table.sessions.end() ? nullptr : it->second;
}

// The shell's pid while it has not been reaped (the pid is then still ours and cannot be reused).
pid_t live_pid(TerminalSession& s) {
  if (!s.child.valid() || s.child.status()) return -1;
  return s.child.pid();
}

std::size_t session_left(TerminalSession& s) {
  std::lock_guard lk(s.child_mu);
  pid_t pid = live_pid(s);
  if (pid <= 0) return 0;
  auto n = platform::signal_session(pid, 0);
  return n ? *n : 0;
}

void hang_up(TerminalSession& s) {
  {
    std::lock_guard lk(s.child_mu);
    if (pid_t pid = live_pid(s); pid > 0) {
      (void)platform::signal_session(pid, SIGHUP);
      (void)s.child.signal(SIGHUP);
    }
  }
  std::uint64_t one = 1;
  while (::write(s.wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void kill_remaining(TerminalSession& s) {
  std::lock_guard lk(s.child_mu);
  if (pid_t pid = live_pid(s); pid > 0) {
    (void)platform::signal_session(pid, SIGKILL);
    (void)s.child.kill();
  }
}

// Waits (blocking) until nothing of the session runs or the grace time is over, then kills the rest.
void finish_off(const std::vector<std::shared_ptr<TerminalSession>>& sessions) {
  const auto deadline = std::chrono::steady_clock::now() + kHangupGrace;
  for (;;) {
    std::size_t left = 0;
    for (const auto& s : sessions) left += session_left(*s);
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& s : sessions) kill_remaining(*s);
  // A kill takes effect a moment later; the caller may be about to end the process.
  const auto killed_by = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    std::size_t left = 0;
    for (const auto& s : sessions) left += session_left(*s);
    if (left == 0 || std::chrono::steady_clock::now() >= killed_by) break;
    std::this_thread::sleep_for(5ms);
  }
}

// Hangs the session up now and kills what ignores the hang-up later, on the blocking pool; the
// task keeps the session (and so the unreaped shell and its pid) alive until then.
void kill_session_child(const std::shared_ptr<TerminalSession>& s) {
  hang_up(*s);
  runtime::post_blocking([s] { finish_off({s}); });
}

// Hands the terminal as much of `rest` as it takes now. False with `error` set when the write failed.
bool write_what_fits(TerminalSession& s, std::string_view& rest, std::string& error) {
  while (!rest.empty()) {
    const ssize_t n = ::write(s.writer.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) {
      error = fmt::format("failed to write to pty: {}", fs::errno_text(errno));
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool has_queued_input(TerminalSession& s) {
  std::lock_guard lk(s.writer_mu);
  return s.queued_from < s.queued.size();
}

// Called by the reader once the terminal has room: feeds it more of the queued input. A failure
// drops what is left and is kept for the next write to answer.
void feed_queued_input(TerminalSession& s) {
  std::lock_guard lk(s.writer_mu);
  std::string_view rest = std::string_view(s.queued).substr(s.queued_from);
  std::string error;
  const bool ok = write_what_fits(s, rest, error);
  s.queued_from = s.queued.size() - rest.size();
  if (!ok) s.write_error = std::move(error);
  if (!ok || rest.empty()) {
    s.queued.clear();
    s.queued_from = 0;
  } else if (s.queued_from > s.queued.size() / 2) {
    s.queued.erase(0, s.queued_from);  // what was written goes, so a long feed does not hold it all
    s.queued_from = 0;
  }
}

void emit_output(Terminals& table, const std::string& id, std::string data) {
  if (data.empty() || !table.sink) return;
  table.sink(TerminalOutput{.id = id, .data = std::move(data)});
}

void exit_watcher(const std::shared_ptr<Terminals>& table, const std::string& id,
                  const std::shared_ptr<TerminalSession>& session, bool read_failed) {
  if (read_failed) kill_session_child(session);
  std::lock_guard lk(table->mu);
  auto it = table->sessions.find(id);
  if (it != table->sessions.end() && it->second == session) table->sessions.erase(it);
}

void reader_loop(std::shared_ptr<Terminals> table, std::string id, std::shared_ptr<TerminalSession> session,
                 UniqueFd stream) {
  std::string buf(kReadChunk, '\0');
  std::string pending;
  bool failed = false;
  for (;;) {
    // Room in the terminal is watched for only while input waits, or the poll would never sleep.
    const bool feeding = has_queued_input(*session);
    pollfd fds[4] = {{.fd = stream.get(), .events = POLLIN, .revents = 0},
                     {.fd = session->wake.get(), .events = POLLIN, .revents = 0},
                     {.fd = session->input_queued.get(), .events = POLLIN, .revents = 0},
                     {.fd = feeding ? session->writer.get() : -1, .events = POLLOUT, .revents = 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (fds[1].revents) break;  // killed: what is still to come is nobody's
    if (fds[2].revents) {
      std::uint64_t count = 0;
      while (::read(session->input_queued.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    if (fds[3].revents) feed_queued_input(*session);
    if (!fds[0].revents) continue;
    ssize_t n = ::read(stream.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The master answers EIO once the last holder of the terminal has closed it: the plain end.
    if (n < 0) failed = errno != EIO;
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    emit_output(*table, id, take_utf8(pending));
  }
  // An incomplete character at the very end is dropped with the stream.
  stream.reset();
  exit_watcher(table, id, session, failed);
  session.reset();
  table->readers.fetch_sub(1);
}

std::string login_shell() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell)
    return found->pw_shell;
  return {};
}

// Length of the UTF-8 sequence starting at s[i], as Rust's decoder counts it: {valid length, 0} for
// a complete character, {k, k} for an invalid sequence whose first k bytes are to be dropped (k at
// least 1), {0, 0} for an incomplete character that runs into the end.
struct Step {
  std::size_t len;
  std::size_t invalid;
};
Step utf8_step(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, 0};
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, 1};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {0, 0};
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return {k, k};
  }
  return {width, 0};
}

}  // namespace

QUILM_JSON_DEFINE(TerminalOutput, {"id", &R::id}, {"data", &R::data});

QUILM_JSON_DEFINE(TerminalHostInfo, {"platform", &R::platform}, {"shellPath", &R::shellPath});

std::string take_utf8(std::string& pending) {
  std::string out;
  out.reserve(pending.size());
  std::string_view s(pending);
  std::size_t i = 0, run = 0;  // [run, i) is valid and not yet copied
  while (i < s.size()) {
    Step st = utf8_step(s, i);
    if (st.len == 0) break;  // incomplete at the end: kept
    if (st.invalid) {
      out.append(s.substr(run, i - run));
      i += st.invalid;
      run = i;
      continue;
    }
    i += st.len;
  }
  out.append(s.substr(run, i - run));
  pending.erase(0, i);
  return out;
}

std::string default_shell_path() {
  if (auto s = settings::load_settings(); s && s->terminalShellPath) {
    const std::string_view chosen = text::trim(*s->terminalShellPath);
    if (!chosen.empty()) {
      // A FIFO, a folder or a file without the execute bit passes the path check but could only
      // make every terminal fail: such a choice falls back like an unusable one.
      if (auto ok = settings::validate_binary_path(chosen)) {
        struct stat st {};
        if (::stat(ok->c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(ok->c_str(), X_OK) == 0)
          return ok->string();
      }
    }
  }
  if (auto sh = env::get("SHELL"); sh && !sh->empty()) return *sh;
  if (std::string sh = login_shell(); !sh.empty()) return sh;
  return "/bin/sh";
}

std::string utf8_locale() {
  std::optional<std::string> v = env::get("LC_ALL");
  if (!v) v = env::get("LANG");
  if (v) {
    const std::string lower = text::to_lower(*v);
    if (lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos) return *v;
  }
  if (locale_t l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0))) {
    ::freelocale(l);
    return "en_US.UTF-8";
  }
  return "C.UTF-8";
}

TerminalHostInfo host_info() { return {.platform = "linux", .shellPath = default_shell_path()}; }

Result<void> open_session(Terminals& table_ref, const std::string& id, const std::string& cwd,
                          std::uint16_t cols, std::uint16_t rows) {
  const std::shared_ptr<Terminals> table = table_ref.shared_from_this();
  if (id.empty()) return fail("terminal id is required");
  const std::string limit_text =
      fmt::format("terminal session limit ({}) reached; close one first", kSessionLimit);
  {
    std::lock_guard lk(table->mu);
    if (table->sessions.contains(id)) return {};
    if (table->sessions.size() >= kSessionLimit) return fail(limit_text);
  }
  std::error_code ec;
  if (cwd.empty() || !std::filesystem::is_directory(cwd, ec))
    return fail(fmt::format("terminal cwd does not exist: {}", cwd));

  auto pty = platform::open_pty({.rows = at_least_two(rows), .cols = at_least_two(cols)});
  if (!pty) return fail(fmt::format("failed to open pty: {}", pty.error()));

  const std::string locale = utf8_locale();
  std::map<std::string, std::string> env = env::snapshot();
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  env["LANG"] = locale;
  env["LC_ALL"] = locale;
  env["LC_CTYPE"] = locale;
  platform::SpawnOptions opts;
  const std::string shell = default_shell_path();
  opts.argv = {shell};
  opts.env = std::move(env);
  opts.cwd = cwd;
  auto child = platform::spawn_on_pty(std::move(opts), pty->slave.get());
  if (!child) return fail(fmt::format("failed to spawn shell: {}", child.error().reason));
  // Only the shell and its jobs may hold the terminal, so that its end reaches the reader.
  pty->slave.reset();
  auto reader = platform::duplicate_fd(pty->master.get());
  if (!reader) return fail(fmt::format("failed to open pty reader: {}", reader.error()));
  auto writer = platform::duplicate_fd(pty->master.get());
  if (!writer) return fail(fmt::format("failed to open pty writer: {}", writer.error()));
  // The flag belongs to the terminal's one open description, which the reader shares: it reads
  // only after a poll and takes a read that finds nothing for another turn.
  if (const int fl = ::fcntl(writer->get(), F_GETFL);
      fl < 0 || ::fcntl(writer->get(), F_SETFL, fl | O_NONBLOCK) < 0)
    return fail(fmt::format("failed to open pty writer: {}", fs::errno_text(errno)));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(fmt::format("failed to open pty reader: {}", fs::errno_text(errno)));
  UniqueFd input_queued(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!input_queued) return fail(fmt::format("failed to open pty writer: {}", fs::errno_text(errno)));

  auto session = std::make_shared<TerminalSession>();
  session->master = std::move(pty->master);
  session->writer = std::move(*writer);
  session->child = std::move(*child);
  session->wake = std::move(wake);
  session->input_queued = std::move(input_queued);

  {
    std::lock_guard lk(table->mu);
    if (table->sessions.contains(id)) {
      // Another open of this id finished first; its session stays.
      hang_up(*session);
      kill_remaining(*session);
      return {};
    }
    // Several different ids opened at once all passed the first check.
    if (table->sessions.size() >= kSessionLimit) {
      hang_up(*session);
      kill_remaining(*session);
      return fail(limit_text);
    }
    table->sessions.emplace(id, session);
  }
  table->readers.fetch_add(1);
  try {
    std::thread(reader_loop, table, id, session, std::move(*reader)).detach();
  } catch (const std::system_error& e) {
    table->readers.fetch_sub(1);
    exit_watcher(table, id, session, true);
    return fail(fmt::format("failed to open pty reader: {}", e.what()));
  }
  return {};
}

// A paste can be far more than the terminal holds while the shell reads it (a line editor takes a
// byte or a line per read): what the terminal does not take at once is queued for the reader to
// feed on, so the write answers at once and a later write still reaches the shell after it.
Result<void> write_session(Terminals& table, const std::string& id, const std::string& data) {
  auto s = find(table, id);
  if (!s) return fail("Terminal session not found");
  std::lock_guard lk(s->writer_mu);
  if (s->write_error) {
    std::string error = std::move(*s->write_error);
    s->write_error.reset();
    return fail(std::move(error));
  }
  if (s->queued_from < s->queued.size()) {
    s->queued.append(data);
    return {};
  }
  std::string_view rest(data);
  std::string error;
  if (!write_what_fits(*s, rest, error)) return fail(std::move(error));
  if (rest.empty()) return {};
  s->queued.assign(rest);
  s->queued_from = 0;
  const std::uint64_t one = 1;
  while (::write(s->input_queued.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  return {};
}

Result<void> resize_session(Terminals& table, const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  auto s = find(table, id);
  if (!s) return fail("Terminal session not found");
  std::lock_guard lk(s->master_mu);
  if (auto r =
          platform::resize_pty(s->master.get(), {.rows = at_least_two(rows), .cols = at_least_two(cols)});
      !r)
    return fail(fmt::format("failed to resize pty: {}", r.error()));
  return {};
}

Result<void> close_session(Terminals& table, const std::string& id) {
  std::shared_ptr<TerminalSession> s;
  {
    std::lock_guard lk(table.mu);
    auto it = table.sessions.find(id);
    if (it == table.sessions.end()) return {};
    s = std::move(it->second);
    table.sessions.erase(it);
  }
  kill_session_child(s);
  return {};
}

void close_all_sessions(Terminals& table) {
  std::vector<std::shared_ptr<TerminalSession>> all;
  {
    std::lock_guard lk(table.mu);
    for (auto& [id, s] : table.sessions) all.push_back(std::move(s));
    table.sessions.clear();
  }
  for (const auto& s : all) hang_up(*s);
  finish_off(all);
}

}  // namespace quilm::terminal

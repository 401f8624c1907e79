// The DSH host: the local web server ("dsh web") in which the dsh engine's agent lives.
//
// Everything the application asks of the host is one JSON RPC over HTTP to its origin. A host that
// this application started itself hands out a launch token on its output, which is traded for a
// session cookie; that cookie is sent only to the origin of the host we started (the spawned-origin
// mark), never to a host some other program runs at the same address.
//
// This header is light (no Asio): the state kept in AppState, the endpoint, the credentials, the
// spawned-origin mark, the host log and the synchronous parts of the lifecycle. The asynchronous
// operations (RPC, probe, start, status) are in host_rpc.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/process.h"
#include "settings/fwd.h"

namespace quilm::dsh_host {

// ---- endpoint ----

// Where the host is expected; built fresh from the settings on every use.
struct DshHostEndpoint {
  std::string host;
  std::string origin;  // "http://{host}:{port}"
  std::uint16_t port = 3080;
  bool auto_start = true;
};

DshHostEndpoint host_endpoint(const settings::AppSettings& settings);
std::string host_origin(const settings::AppSettings& settings);

// Whether an origin or host text names this machine (loopback or the any-address): such hosts are
// always reached without a proxy.
bool is_allowed_host(std::string_view text);

// ---- credentials ----

// What a host started by this application granted it.
struct HostCredentials {
  std::string cookie;        // "name=value"
  std::string launch_token;  // the token the host printed at start
  friend bool operator==(const HostCredentials&, const HostCredentials&) = default;
};

// <app home>/dsh-host-credentials.json: origin -> credentials, mode 0600.
std::filesystem::path credentials_path();
std::optional<HostCredentials> load_credentials(const std::string& origin);
// Failures are logged, never returned: losing the cookie only means the next start trades a new one.
void save_credentials(const std::string& origin, const HostCredentials& credentials);
// The stored cookie, but only for the origin of the host this application started.
std::optional<std::string> credentials_for_origin(const std::string& origin);

// ---- the spawned-origin mark ----

// Clears the mark for its origin when dropped, unless kept.
class SpawnedOriginGuard {
 public:
  explicit SpawnedOriginGuard(std::string origin) : origin_(std::move(origin)) {}
  SpawnedOriginGuard(SpawnedOriginGuard&& o) noexcept : origin_(std::move(o.origin_)), kept_(o.kept_) {
    o.kept_ = true;
  }
  SpawnedOriginGuard& operator=(SpawnedOriginGuard&&) = delete;
  ~SpawnedOriginGuard();

  // The mark stays after the guard is gone.
  void keep() { kept_ = true; }
  // Clears the mark for this origin now.
  void release();
  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
  bool kept_ = false;
};

SpawnedOriginGuard remember_spawned_origin(const std::string& origin);
void forget_spawned_origin(const std::string& origin);
bool is_spawned_origin(const std::string& origin);

// ---- the host log ----

inline constexpr std::uint64_t kHostLogRotateBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kHostLogsKept = 8;

// One log file per started host: the start line and every line it prints (token lines redacted).
class HostLog {
 public:
  HostLog(std::filesystem::path path, UniqueFd fd, std::uint64_t length);
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const;
  std::uint64_t bytes_written() const { return bytes_.load(); }
  // Appends the text unchanged; rotates to "<name>.1" first once the file is past 4 MiB.
  void write(std::string_view text);

 private:
  std::filesystem::path path_;
  mutable std::mutex mu_;
  UniqueFd fd_;
  std::atomic<std::uint64_t> bytes_{0};
};

// <app home>/dsh-host-logs.
std::filesystem::path host_log_dir();
// Opens dsh-host-{unix seconds}.log in `dir`, pruning all but the eight newest older logs first.
// None only when the clock reads before 1970; a log that cannot be opened has no file.
std::shared_ptr<HostLog> open_host_log();
std::shared_ptr<HostLog> open_host_log_in(const std::filesystem::path& dir,
                                          std::chrono::system_clock::time_point now);
void write_host_log(HostLog& log, std::string_view text);
// "x.log" -> "x.log.1"; a path without an extension gets ".log.1".
std::filesystem::path rotated_log_path(const std::filesystem::path& path);
// (stamp, path) of a file named "dsh-host-<digits>.log".
std::optional<std::pair<std::uint64_t, std::filesystem::path>> parse_log_stamp(
    const std::filesystem::path& entry);

// ---- launch token ----

// The token after a "token=" at the start of the text or after "?" or "&": the run of ASCII
// letters, digits, "-" and "_" that follows.
std::optional<std::string> find_launch_token(std::string_view text);
// The line, or the redaction line when it carries a token.
std::string redact_launch_token(std::string_view line);

// The most recent output of a started host, at most 8192 bytes (cut at a character boundary).
class HostOutput {
 public:
  static constexpr std::size_t kCap = 8192;
  void append(std::string_view text);
  std::string snapshot() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// ---- lifecycle ----

// Times of the start attempt; tests shorten them.
struct LaunchTimings {
  std::chrono::milliseconds ready_wait{45'000};
  std::chrono::milliseconds probe_gap{250};
  std::chrono::milliseconds exchange_gap{1'000};
  int exchange_attempts = 6;
  std::chrono::milliseconds exchange_retry{400};
  std::chrono::milliseconds restart_pause{600};
};

// The host process this application started and still holds.
struct ManagedHost {
  platform::Child child;
  std::string origin;
  platform::ProcessGroup job;  // ends whatever is left of its tree when dropped
};

struct SpawnLock;

// The `dsh_host` member of AppState.
class DshHostState {
 public:
  DshHostState();
  ~DshHostState();
  DshHostState(const DshHostState&) = delete;
  DshHostState& operator=(const DshHostState&) = delete;

  std::mutex managed_mu;
  std::optional<ManagedHost> managed;
  LaunchTimings timings;
  // Serialises start attempts across their waits.
  std::unique_ptr<SpawnLock> spawn_lock;
};

// Ends a managed host: the mark, its process tree, the child, its job. Blocks until the tree is gone
// (a few seconds at most), so async callers run it on the blocking pool.
void discard(ManagedHost host);
// Discards the managed host when its process has exited (or cannot be asked).
void reap_exited_host(DshHostState& state);
// Takes the managed host out and discards it; whether there was one.
bool stop_managed_host(DshHostState& state);
std::optional<std::string> managed_host_origin(DshHostState& state);
// The pid of the managed host, for tests and diagnostics.
std::optional<pid_t> managed_host_pid(DshHostState& state);

// The program "dsh web" is started from: a valid `dshBin` override, else "dsh" on the search path.
std::string resolve_dsh_binary(const settings::AppSettings& settings);

// "端口 {} 已被其他程序占用（{}）。…"
std::string port_in_use_message(std::uint16_t port, std::string_view reason);

// ---- status ----

struct DshHostStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::string host;
  std::uint16_t port = 0;
  std::string origin;
  bool auto_start = false;
  bool running = false;
  std::optional<std::string> ownership;  // "spawned" or "adopted"
  std::optional<Json> describe;
  std::optional<std::string> web_url;
  std::optional<std::string> error;
};
Json to_json(const DshHostStatus& status);

// {"provider", "model"} of the host's "agent-default-model" settings, trimmed; empty when unknown.
Json describe_summary(const Json& describe);
// The host's own sign-in link, for a host started here whose credentials we hold.
std::optional<std::string> web_url(const std::string& origin, bool spawned_here,
                                   const std::optional<HostCredentials>& credentials);

}  // namespace quilm::dsh_host

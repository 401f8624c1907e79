// The lazy MCP proxy: stands in for a stdio MCP server, answers "initialize" and the list requests
// from a cache on disk, and starts the real server only when something else is asked.
//
// The state machine is pure: each event (a client line, a server line, the server's exit, the
// start deadline) changes the state and returns the actions to carry out, in order. The runtime
// (run_proxy) owns the pipes, the child and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quilm::mcp::lazy {

inline constexpr std::size_t kMaxLineBytes = std::size_t(64) << 20;
inline constexpr std::chrono::seconds kCacheLife{604800};
inline constexpr std::chrono::seconds kStartDeadline{60};
inline constexpr std::chrono::seconds kExitDeadline{2};
inline constexpr std::chrono::seconds kStopWait{3};

struct Cache {
  Json initialize;              // the server's initialize result
  Json lists = Json::object();  // list method -> full result
};

enum class Phase { Idle, Starting, Running, Passthrough };
enum class Progress { WaitInitialize, Collecting, CollectingFailed };

struct State {
  std::filesystem::path cache_dir;
  std::vector<std::string> command;  // program first
  std::string cwd;
  std::string client_version = "none";
  std::optional<Json> init_params;
  std::vector<Json> queued_inits;  // ids of initialize requests waiting for the server
  std::vector<std::string> backlog;
  Phase phase = Phase::Idle;
  std::uint64_t generation = 0;
  std::uint64_t starts = 0;
  // While starting.
  std::string init_id;
  std::map<std::string, std::string> pending_lists;  // proxy id -> method
  Json collected = Json::object();
  Progress progress = Progress::WaitInitialize;

  std::optional<Json> live_init;
  std::optional<Cache> cache;
  std::map<std::string, Json> outstanding;     // id's JSON text -> id
  std::map<std::string, std::string> refresh;  // proxy id -> method
  std::uint64_t request_counter = 0;
  // The wall clock the cache's age is measured on.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

struct Action {
  enum class Kind { ToClient, ToServer, Start, Stop, Exit, WriteCache };
  Kind kind;
  std::string line;              // ToClient, ToServer; WriteCache: the cache's text
  std::uint64_t generation = 0;  // Start
  std::filesystem::path path;    // WriteCache
  bool operator==(const Action&) const = default;
};
using Actions = std::vector<Action>;

Actions on_client_line(State& s, std::string_view line);
Actions on_server_line(State& s, std::uint64_t generation, std::string_view line);
Actions on_server_exited(State& s, std::uint64_t generation);
Actions on_start_timeout(State& s, std::uint64_t generation);

// The cache file of the current command line, folder, client protocol version and client
// capabilities: servers list their tools by what the client can do, so two clients that differ
// there must not share a list.
std::filesystem::path cache_path(const State& s);
// SHA-256 of `data` in lower-case hex, as ids::sha256_hex gives it, computed here: the first digest
// through OpenSSL sets up its providers and configuration (about 2 ms), most of what a start of the
// proxy that answers from its cache would otherwise cost.
std::string cache_key_digest(std::string_view data);
std::optional<Cache> read_cache(const State& s);
std::string cache_text(const Cache& c);

std::vector<std::string> advertised_list_methods(const Json& initialize_result);
Json empty_list_result(std::string_view method);
std::vector<std::string> changed_list_notifications(const Cache& old_cache, const Json& new_lists);
bool has_cursor(const Json& params);
std::string next_request_id(State& s);

// Writes the cache through "<digits>.<pid>.tmp" and a rename; failures print "[mcp-lazy] cache
// write failed: ..." and are otherwise ignored.
void write_cache_file(const std::filesystem::path& path, std::string_view text);

// The runtime: reads the client on stdin, writes it on stdout, runs the server as a child.
struct RunOptions {
  std::chrono::milliseconds start_deadline = kStartDeadline;
};
void run_proxy(std::vector<std::string> command, std::string cwd, std::filesystem::path cache_dir,
               RunOptions options = {});

}  // namespace quilm::mcp::lazy

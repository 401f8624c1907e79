/*
 * Stands between an MCP client and a server that is started only when needed, as a state machine.
 * Client lines, server lines, a server exit and a start timeout come in as calls on one State, and
 * each returns Actions that the caller must carry out in order. In Idle, a cached handshake and
 * cached lists can answer the client; a request they cannot answer starts the server, and lines
 * wait in a backlog until its handshake and lists are in. If the client sends a request before
 * "initialize", the proxy gives up its role and passes lines through unchanged. The generation
 * number given with each start must come back with that server's events, so that events from an
 * earlier process are ignored.
 */
#include "mcp/lazy_proxy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "core/jsonrpc.h"
#include "core/log.h"

namespace quilm::mcp::lazy {

namespace stdfs = std::filesystem;

namespace {

// Marks the ids of the proxy's own requests. on_server_line keeps string ids with this prefix from
// the client, so changing it changes which replies are held back.
constexpr std::string_view kOwnPrefix = "quilm-lazy-";

// One JSON-RPC line as the proxy reads it.
struct Message {
  // Set whenever the key is present, even as null, so a line with "id": null counts as having an
  // id.
  std::optional<Json> id;
  std::optional<std::string> method;
  Json params;  // null when absent
  std::optional<Json> result;
  std::optional<std::int64_t> error_code;
  // Kept apart from the code: an error object without an integer code is still an error.
  bool has_error = false;
};

// Gives nothing for text that is no JSON object, such as a batch array, and for a "method" that is
// no string or an "error" that is no object. Callers then treat the line as raw text and cannot
// answer it, as no id is known.
std::optional<Message> parse_message(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Message m;
  const Json& o = *parsed;
  if (auto it = o.find("id"); it != o.end()) m.id = *it;
  if (auto it = o.find("method"); it != o.end()) {
    if (!it->is_string()) return std::nullopt;
    m.method = it->get<std::string>();
  }
  if (auto it = o.find("params"); it != o.end()) m.params = *it;
  if (auto it = o.find("result"); it != o.end()) m.result = *it;
  if (auto it = o.find("error"); it != o.end()) {
    if (!it->is_object()) return std::nullopt;
    m.has_error = true;
    if (auto c = it->find("code"); c != it->end() && c->is_number_integer())
      m.error_code = c->get<std::int64_t>();
  }
  return m;
}

std::string result_reply(const Json& id, const Json& result) {
  return json::dump(jsonrpc::result(id, result));
}

std::string error_reply(const Json& id, int code, std::string_view message) {
  return json::dump(jsonrpc::error(id, code, message));
}

std::string request(const std::string& id, std::string_view method, const Json* params = nullptr) {
  return json::dump(params ? jsonrpc::request(id, method, *params) : jsonrpc::request(id, method));
}

std::string notification(std::string_view method) { return json::dump(jsonrpc::notification(method)); }

Action to_client(std::string line) { return {Action::Kind::ToClient, std::move(line)}; }
Action to_server(std::string line) { return {Action::Kind::ToServer, std::move(line)}; }

// Idle answers 0, a number no start uses because the counter is raised before use. This way,
// output still arriving from a stopped server matches nothing.
std::uint64_t current_generation(const State& s) { return s.phase == Phase::Idle ? 0 : s.generation; }

// The proxy does no handshake of its own here, and the line that caused the switch is the first
// one the server sees. Nothing in this state machine leaves the phase again, so no backlog, cache
// or reply tracking applies afterwards.
void start_passthrough(State& s, std::string_view line, Actions& out) {
  s.phase = Phase::Passthrough;
  s.generation = ++s.starts;
  out.push_back({Action::Kind::Start, {}, s.generation});
  out.push_back(to_server(std::string(line)));
}

// Gives each waiting client request an internal-error reply, so the client does not wait forever:
// queued initializes, requests already sent to the server, and requests still in the backlog.
// Backlog lines that are notifications expect no reply and are dropped. The refresh ids go too,
// since no server is left to answer them.
void fail_pending(State& s, std::string_view message, Actions& out) {
  for (const Json& id : s.queued_inits) out.push_back(to_client(error_reply(id, -32603, message)));
  for (const auto& [_, id] : s.outstanding) out.push_back(to_client(error_reply(id, -32603, message)));
  for (const std::string& line : s.backlog) {
    auto m = parse_message(line);
    if (m && m->id && m->method) out.push_back(to_client(error_reply(*m->id, -32603, message)));
  }
  s.queued_inits.clear();
  s.outstanding.clear();
  s.backlog.clear();
  s.refresh.clear();
}

// Returning to Idle lets a later request try a new start. It also makes the exit event of the
// stopped process stale, so the client is not sent a second round of errors.
void abort_start(State& s, std::string_view message, Actions& out) {
  s.phase = Phase::Idle;
  fail_pending(s, message, out);
  out.push_back({Action::Kind::Stop});
}

// Does nothing unless the phase is Idle, so a second "initialize" during a start simply joins the
// queue. What an earlier attempt collected is cleared first, since it belongs to another process.
void begin_start(State& s, Actions& out) {
  if (s.phase != Phase::Idle) return;
  s.generation = ++s.starts;
  s.phase = Phase::Starting;
  s.init_id = next_request_id(s);
  s.pending_lists.clear();
  s.collected = Json::object();
  s.progress = Progress::WaitInitialize;
  out.push_back({Action::Kind::Start, {}, s.generation});
  // The client's own initialize parameters are replayed, so the server negotiates with the
  // client's protocol version and capabilities rather than the proxy's.
  const Json params = s.init_params ? *s.init_params : Json::object();
  out.push_back(to_server(request(s.init_id, "initialize", &params)));
}

// Sends, holds or triggers a start, depending on the phase. `id` is given only for requests, the
// lines that need a reply if the server dies.
void route_to_server(State& s, const std::optional<Json>& id, std::string_view line, Actions& out) {
  switch (s.phase) {
    case Phase::Starting:
      s.backlog.emplace_back(line);
      break;
    case Phase::Running:
      // The key is the id's JSON text, which keeps the number 1 and the string "1" apart: they
      // become 1 and "1" with its quotes.
      if (id) s.outstanding[json::dump(*id)] = *id;
      out.push_back(to_server(std::string(line)));
      break;
    case Phase::Passthrough:
      out.push_back(to_server(std::string(line)));
      break;
    case Phase::Idle:
      // Without initialize parameters there is nothing to replay in a handshake, so the line can
      // only be passed through.
      if (!s.init_params) {
        start_passthrough(s, line, out);
      } else {
        // Held until the handshake is over; on_server_ready replays it.
        s.backlog.emplace_back(line);
        begin_start(s, out);
      }
      break;
  }
}

// Only describes the write; the caller carries it out. The path is worked out from the current
// State, so it names the file that read_cache looks for.
void write_cache_action(State& s, Actions& out) {
  if (!s.cache) return;
  out.push_back({Action::Kind::WriteCache, cache_text(*s.cache), 0, cache_path(s)});
}

// The phase must change first: the backlog is replayed through on_client_line, which would put the
// lines straight back into the backlog during Starting. Queued initializes are answered before
// anything else goes to the client, as their replies open the session.
void on_server_ready(State& s, Actions& out) {
  s.phase = Phase::Running;
  for (const Json& id : s.queued_inits) out.push_back(to_client(result_reply(id, *s.live_init)));
  s.queued_inits.clear();
  // Skipped after a failed list request. The older cache, if there is one, then stays in use and
  // on disk instead of being replaced by an incomplete one.
  if (s.progress == Progress::Collecting) {
    // A client answered from the old cache may hold outdated lists, so it is told which ones
    // differ. Without a cache there was nothing to compare.
    if (s.cache)
      for (const auto& n : changed_list_notifications(*s.cache, s.collected))
        out.push_back(to_client(notification(n)));
    s.cache = Cache{*s.live_init, s.collected};
    write_cache_action(s, out);
  }
  // Taken out of the State before the loop, since on_client_line works on the same State and may
  // touch its backlog.
  std::vector<std::string> backlog = std::move(s.backlog);
  s.backlog.clear();
  for (const auto& line : backlog) {
    Actions more = on_client_line(s, line);
    out.insert(out.end(), more.begin(), more.end());
  }
}

// Handles replies to the proxy's own requests: a list refresh while running, or the initialize and
// list requests of a start. Ids that match none of these are ignored.
void on_own_response(State& s, const std::string& id, const std::optional<Json>& result, bool not_found,
                     Actions& out) {
  if (auto it = s.refresh.find(id); it != s.refresh.end()) {
    const std::string method = it->second;
    s.refresh.erase(it);
    // A failed refresh leaves the older list in the cache.
    if (s.cache && result) {
      s.cache->lists[method] = *result;
      write_cache_action(s, out);
    }
    return;
  }
  if (s.phase != Phase::Starting) return;
  if (s.progress == Progress::WaitInitialize && id == s.init_id) {
    if (!result || !result->is_object()) {
      abort_start(s, "MCP server rejected initialize", out);
      return;
    }
    s.live_init = *result;
    // MCP expects this notification after the initialize reply and before normal requests, so it
    // goes out ahead of the list requests.
    out.push_back(to_server(notification("notifications/initialized")));
    s.progress = Progress::Collecting;
    // One request per advertised list. A server with "tools" and "resources" gets three, because
    // resources have a separate template list.
    for (const std::string& m : advertised_list_methods(*result)) {
      const std::string pid = next_request_id(s);
      s.pending_lists[pid] = m;
      out.push_back(to_server(request(pid, m)));
    }
    // A server that advertises no lists has nothing to wait for and is ready at once.
    if (s.pending_lists.empty()) on_server_ready(s, out);
    return;
  }
  if (s.progress == Progress::WaitInitialize) return;
  auto it = s.pending_lists.find(id);
  if (it == s.pending_lists.end()) return;
  const std::string method = it->second;
  s.pending_lists.erase(it);
  // "Method not found" counts as an empty list, so a server that advertises a list without serving
  // it can still be cached. Another failure only prevents caching; the server becomes ready once
  // the remaining replies are in.
  if (result) {
    s.collected[method] = *result;
  } else if (not_found) {
    s.collected[method] = empty_list_result(method);
  } else {
    s.progress = Progress::CollectingFailed;
  }
  if (s.pending_lists.empty()) on_server_ready(s, out);
}

// The parameters and version are stored before read_cache because both are part of the cache
// file's name. A running server's own reply is preferred, then the cached one, which needs no
// server; otherwise the request waits for a start.
void on_initialize(State& s, const Json& id, const Json& params, Actions& out) {
  s.init_params = params.is_object() ? params : Json::object();
  auto v = s.init_params->find("protocolVersion");
  s.client_version = v != s.init_params->end() && v->is_string() ? v->get<std::string>() : "none";
  if (s.phase == Phase::Running && s.live_init) {
    out.push_back(to_client(result_reply(id, *s.live_init)));
    return;
  }
  s.cache = read_cache(s);
  if (s.cache) {
    out.push_back(to_client(result_reply(id, s.cache->initialize)));
    return;
  }
  s.queued_inits.push_back(id);
  begin_start(s, out);
}

// Canonical text of a value: object keys sorted at every level, compact.
std::string canonical(const Json& v) { return json::dump(Json(nlohmann::json(v))); }

}  // namespace

// The counter is not reset between starts, so a late reply from one server cannot match a request
// sent to the next. The first id is "quilm-lazy-1".
std::string next_request_id(State& s) {
  return std::string(kOwnPrefix) + std::to_string(++s.request_counter);
}

// A cursor asks for a later page. The cache holds the reply to a request without one, so such a
// request must go to the server.
bool has_cursor(const Json& params) { return params.is_object() && params.contains("cursor"); }

std::vector<std::string> advertised_list_methods(const Json& init) {
  std::vector<std::string> out;
  if (!init.is_object()) return out;
  auto caps = init.find("capabilities");
  if (caps == init.end() || !caps->is_object()) return out;
  if (caps->contains("tools")) out.emplace_back("tools/list");
  if (caps->contains("resources")) {
    out.emplace_back("resources/list");
    out.emplace_back("resources/templates/list");
  }
  if (caps->contains("prompts")) out.emplace_back("prompts/list");
  return out;
}

// Names outside the first three get the "prompts" shape, so pass only the methods that
// advertised_list_methods gives.
Json empty_list_result(std::string_view method) {
  const char* key = method == "tools/list"                 ? "tools"
                    : method == "resources/list"           ? "resources"
                    : method == "resources/templates/list" ? "resourceTemplates"
                                                           : "prompts";
  Json j = Json::object();
  j[key] = Json::array();
  return j;
}

// Both resource lists share one notification: if only the templates changed, or both lists did,
// the result has a single "notifications/resources/list_changed".
std::vector<std::string> changed_list_notifications(const Cache& old_cache, const Json& lists) {
  auto differs = [&](const char* m) {
    const Json* a = old_cache.lists.contains(m) ? &old_cache.lists.at(m) : nullptr;
    const Json* b = lists.contains(m) ? &lists.at(m) : nullptr;
    // At least one pointer is null here, so this is true exactly when one side has the list and
    // the other does not.
    if (!a || !b) return a != b;
    return *a != *b;
  };
  std::vector<std::string> out;
  if (differs("tools/list")) out.emplace_back("notifications/tools/list_changed");
  if (differs("resources/list") || differs("resources/templates/list"))
    out.emplace_back("notifications/resources/list_changed");
  if (differs("prompts/list")) out.emplace_back("notifications/prompts/list_changed");
  return out;
}

// The file name depends on the command, working folder, client version and client capabilities, so
// a change in one of them leads to another cache file. A NUL ends each part before the last, which
// keeps the commands {"a", "bc"} and {"ab", "c"} apart. Capabilities are written with sorted keys,
// so their order in the client's message does not matter.
stdfs::path cache_path(const State& s) {
  std::string key;
  for (const auto& part : s.command) {
    key += part;
    key.push_back('\0');
  }
  key += s.cwd;
  key.push_back('\0');
  key += s.client_version;
  key.push_back('\0');
  const Json* caps = nullptr;
  if (s.init_params && s.init_params->is_object())
    if (auto it = s.init_params->find("capabilities"); it != s.init_params->end()) caps = &*it;
  key += caps ? canonical(*caps) : std::string("null");
  return s.cache_dir / (cache_key_digest(key) + ".json");
}

// Turns a key of any length into 64 hex digits, which makes a short name without separators or
// other special characters. The steps must stay as they are: a change would rename every cache
// file, and the existing ones would no longer be found.
std::string cache_key_digest(std::string_view data) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  // The message, its 0x80 marker, zeros, and its length in bits as a big-endian 64-bit number.
  std::string m(data);
  // Padding fills the last 64-byte block. A 3-byte key gets the marker, 52 zeros and 8 length
  // bytes, 64 in all; a 56-byte key has no room left for the length and grows to 128.
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  // Taken from `data`, as `m` has already grown by the marker.
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  for (std::size_t at = 0; at < m.size(); at += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned bytes, because a plain char above 0x7f could be negative and would spread
      // its sign bits over the word.
      const auto* b = reinterpret_cast<const unsigned char*>(m.data() + at + 4 * i);
      w[i] = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    }
    // Stretches the 16 words of the block to 64. The additions are meant to wrap at 32 bits, which
    // unsigned arithmetic guarantees.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Each block's result is added to the state left by the blocks before it, so the digest
    // depends on all blocks and their order.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  std::string out;
  out.reserve(64);
  // Eight digits per word, zeros in front included, so the length is always 8 times 8.
  for (std::uint32_t v : h) out += fmt::format("{:08x}", v);
  return out;
}

// The two member names must match those read_cache looks up.
std::string cache_text(const Cache& c) {
  Json j = Json::object();
  j["initialize"] = c.initialize;
  j["lists"] = c.lists;
  return json::dump(j);
}

// Returns a cache only if the file is regular, recent and complete; otherwise the answer is the
// same as for no file, and a start fetches fresh data.
std::optional<Cache> read_cache(const State& s) {
  const stdfs::path p = cache_path(s);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const auto age = s.now() - mtime;
  // A file dated in the future counts as a miss, since its age cannot be judged. An age of exactly
  // kCacheLife is still accepted.
  if (age < std::chrono::system_clock::duration::zero() || age > kCacheLife) return std::nullopt;
  std::string text;
  {
    // Non-blocking, so opening does not hang if the path has become a FIFO since the stat call.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Bounds the memory used to the limit plus one buffer of 64 KiB. An object cut short here,
      // or by a read error above, does not parse and so counts as a miss.
      if (text.size() > kMaxLineBytes) break;
    }
    ::close(fd);
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto init = parsed->find("initialize");
  auto lists = parsed->find("lists");
  if (init == parsed->end() || !init->is_object() || lists == parsed->end() || !lists->is_object())
    return std::nullopt;
  // The cached handshake promises these lists to the client, so a file lacking one of them is not
  // used.
  for (const auto& m : advertised_list_methods(*init))
    if (!lists->contains(m)) return std::nullopt;
  return Cache{*init, *lists};
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old text or
// the new one but no half-written file. Failures are only logged, as the proxy works without a
// cache.
void write_cache_file(const stdfs::path& path, std::string_view text) {
  std::error_code ec;
  quilm::fs::create_dirs(path.parent_path(), ec);
  if (ec) {
    log::line("mcp-lazy", "cache write failed: " + ec.message());
    return;
  }
  stdfs::path tmp = path;
  // Process 4711 writes "<digest>.4711.tmp" for "<digest>.json", which keeps proxies that share a
  // cache file out of each other's way.
  tmp.replace_extension(fmt::format("{}.tmp", ::getpid()));
  // Readable by the owner only, and the open fails if the temporary name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log::line("mcp-lazy", fmt::format("cache write failed: {}: {}", tmp.string(), std::strerror(errno)));
    return;
  }
  bool ok = true;
  while (!text.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest; an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    log::line("mcp-lazy", fmt::format("cache write failed: {}", std::strerror(errno)));
    ::unlink(tmp.c_str());
  }
}

// Sorts a client line by whether it has an id and a method: notification, request, or reply to
// something the server asked. Also used by on_server_ready to replay the backlog, so a held line
// takes the same path as a new one.
Actions on_client_line(State& s, std::string_view line) {
  Actions out;
  if (s.phase == Phase::Passthrough) {
    out.push_back(to_server(std::string(line)));
    return out;
  }
  auto m = parse_message(line);
  if (!m) {
    // Forwarded without an id, so it is not tracked for a reply. In Idle it starts the server as a
    // request would.
    route_to_server(s, std::nullopt, line, out);
    return out;
  }
  if (!m->id) {
    // The proxy sends its own "initialized" during the start, so the client's would reach the
    // server a second time. A line with neither id nor method is dropped as well.
    if (!m->method || *m->method == "notifications/initialized") return out;
    // In Idle, notifications are dropped and do not start a server.
    if (s.phase == Phase::Running) {
      out.push_back(to_server(std::string(line)));
    } else if (s.phase == Phase::Starting) {
      s.backlog.emplace_back(line);
    }
    return out;
  }
  if (m->method) {
    const std::string& method = *m->method;
    if (method == "initialize") {
      on_initialize(s, *m->id, m->params, out);
    } else if (method == "ping") {
      // Answered here in each phase but Passthrough, so a client's regular pings do not start the
      // server.
      out.push_back(to_client(result_reply(*m->id, Json::object())));
    } else if (method == "server/discover") {
      // Refused here so that a client trying this before "initialize" does not push the proxy into
      // Passthrough through the branch below.
      out.push_back(to_client(error_reply(*m->id, -32601, "Method not found")));
    } else if (!s.init_params) {
      start_passthrough(s, line, out);
    } else if (s.phase == Phase::Idle && s.cache && !has_cursor(m->params) &&
               s.cache->lists.contains(method)) {
      // The cache answers only while no server runs. During and after a start the server is asked,
      // since its lists may differ.
      out.push_back(to_client(result_reply(*m->id, s.cache->lists.at(method))));
    } else {
      route_to_server(s, m->id, line, out);
    }
    return out;
  }
  // A reply to a server's own request goes out even during Starting. Held in the backlog, it could
  // block a server that waits for it before finishing its handshake.
  if (s.phase == Phase::Running || s.phase == Phase::Starting) out.push_back(to_server(std::string(line)));
  return out;
}

// Replies to the proxy's requests stay here; messages with a method and replies to the client's
// requests are passed on as they came.
Actions on_server_line(State& s, std::uint64_t generation, std::string_view line) {
  Actions out;
  if (generation == 0 || generation != current_generation(s)) return out;
  if (s.phase == Phase::Passthrough) {
    out.push_back(to_client(std::string(line)));
    return out;
  }
  auto m = parse_message(line);
  if (!m) {
    // During Starting such a line is dropped, so stray output printed by a server as it starts
    // does not reach the client.
    if (s.phase == Phase::Running) out.push_back(to_client(std::string(line)));
    return out;
  }
  if (m->id && !m->method && m->id->is_string() &&
      m->id->get_ref<const std::string&>().starts_with(kOwnPrefix)) {
    on_own_response(s, m->id->get<std::string>(), m->result, m->has_error && m->error_code == -32601, out);
    return out;
  }
  // Server requests and notifications reach the client even before the start is complete. A
  // changed tool list is also fetched again, so that the cache is up to date for the next session.
  if (m->method) {
    out.push_back(to_client(std::string(line)));
    if (*m->method == "notifications/tools/list_changed" && s.phase == Phase::Running) {
      const std::string id = next_request_id(s);
      s.refresh[id] = "tools/list";
      out.push_back(to_server(request(id, "tools/list")));
    }
    return out;
  }
  if (m->id) {
    // No longer waiting, so a later exit does not send an error for a request that already has its
    // reply.
    s.outstanding.erase(json::dump(*m->id));
    out.push_back(to_client(std::string(line)));
  }
  return out;
}

// In Passthrough the client spoke to that server directly and no handshake can be replayed, so the
// proxy ends with it. Otherwise it returns to Idle with its cache kept, and a later request starts
// a new server.
Actions on_server_exited(State& s, std::uint64_t generation) {
  Actions out;
  if (generation == 0 || generation != current_generation(s)) return out;
  if (s.phase == Phase::Passthrough) {
    out.push_back({Action::Kind::Exit});
    return out;
  }
  s.phase = Phase::Idle;
  fail_pending(s, "MCP server exited", out);
  return out;
}

// The timer is not cancelled here, so it may fire late: once the server runs, or a newer start is
// under way, phase and generation no longer match and nothing happens.
Actions on_start_timeout(State& s, std::uint64_t generation) {
  Actions out;
  if (s.phase == Phase::Starting && s.generation == generation)
    abort_start(s, "MCP server did not finish starting in time", out);
  return out;
}

}  // namespace quilm::mcp::lazy

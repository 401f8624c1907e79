/*
 * Checks whether a configured MCP server answers, by running a short initialize and tools/list
 * handshake with it over a child process's pipes or over HTTP. A request goes through workspace
 * resolution, entry lookup and the fingerprint check before anything is started; errors in those
 * steps come back as errors, while a handshake that goes wrong comes back as an ordinary result
 * with a failed or needs_auth status. The plan call shares the same lookup but only describes the
 * entry, and both calls rely on one fingerprint function, so a plan and a later probe can be
 * compared. Both transports share the request builders and the reply readers.
 */
#include "mcp/probe.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/ids.h"
#include "core/jsonrpc.h"
#include "core/mcp_wire.h"
#include "core/record.h"
#include "core/text.h"
#include "mcp/inventory.h"
#include "mcp/launch.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace quilm::mcp {

// clang-format off
QUILM_JSON_DEFINE(McpProbeRequest,
    {"entryId", &R::entryId},
    {"workspace", &R::workspace, json::flags::defaulted | json::flags::null_default},
    {"planFingerprint", &R::planFingerprint, json::flags::defaulted | json::flags::null_default});
// clang-format on

namespace {

// An absent value becomes JSON null, which keeps it distinct from an empty string in the
// fingerprint and keeps the key present in the output.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Writes each pair as a two-element array, so the order and any repeated key survive; a JSON
// object would hold one value per key.
Json pair_list(const Pairs& pairs) {
  Json out = Json::array();
  for (const auto& [k, v] : pairs) out.push_back(Json::array({k, v}));
  return out;
}

// Keeps the keys and drops the values, because env and header values can hold tokens and the plan
// is meant for display.
std::vector<std::string> names(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& [k, _] : pairs) out.push_back(k);
  return out;
}

}  // namespace

Json to_json(const McpProbePlan& p) {
  Json j = Json::object();
  j["kind"] = p.kind;
  j["command"] = opt_text(p.command);
  j["args"] = p.args;
  j["cwd"] = opt_text(p.cwd);
  j["envKeys"] = p.env_keys;
  j["url"] = opt_text(p.url);
  j["headerKeys"] = p.header_keys;
  j["fingerprint"] = p.fingerprint;
  return j;
}

namespace probe {

// Hashes a positional array, so the order of these pushes is part of the fingerprint: moving,
// adding or removing one makes fingerprints confirmed earlier stop matching. Env and header values
// and the unmasked URL go in although the plan shows only names and a masked URL, so changing just
// a token still changes the result.
std::string plan_fingerprint(const McpServerDefinition& d) {
  Json a = Json::array();
  a.push_back(launch::transport_of(d));
  a.push_back(opt_text(d.transport));
  a.push_back(opt_text(d.command));
  a.push_back(d.args);
  a.push_back(opt_text(d.cwd));
  a.push_back(pair_list(d.env));
  a.push_back(opt_text(d.url));
  a.push_back(pair_list(d.headers));
  return ids::sha256_hex(json::dump(a));
}

McpProbePlan build_plan(const McpServerDefinition& d) {
  McpProbePlan p;
  p.kind = launch::transport_of(d);
  p.command = d.command;
  p.args = d.args;
  p.cwd = d.cwd;
  p.env_keys = names(d.env);
  // Only the displayed copy is masked; the fingerprint below is taken from the definition itself,
  // not from this plan.
  if (d.url) p.url = redact_url(*d.url);
  p.header_keys = names(d.headers);
  p.fingerprint = plan_fingerprint(d);
  return p;
}

McpResult<void> check_confirmation(const McpServerDefinition& d,
                                   const std::optional<std::string>& fingerprint) {
  // Definitions that do not come from a workspace file pass without a fingerprint, and one sent
  // along is ignored.
  if (!d.workspace_file) return {};
  // The fingerprint is computed afresh from the definition as it was just found. A missing one is
  // treated like a stale one and ends in the conflict below.
  if (fingerprint && *fingerprint == plan_fingerprint(d)) return {};
  return std::unexpected(
      McpError::conflict("workspace MCP config changed since it was confirmed; confirm it again"));
}

}  // namespace probe

namespace probe {

// ---- the probe itself ----

McpProbeResult failed_result(std::string message) {
  McpProbeResult r = McpProbeResult::failed();
  r.message = std::move(message);
  return r;
}

// Uses id 1, and tools_list_request uses id 2. The handshakes look for replies by these same
// numbers, so a change here must be made in stdio_handshake and probe_http as well.
Json initialize_request() {
  Json client = Json::object();
  client["name"] = kClientName;
  client["version"] = settings::kAppVersion;
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = std::move(client);
  return jsonrpc::request(1, "initialize", std::move(params));
}

// A JSON-RPC notification has no id and gets no reply, which is why neither transport looks for
// one after sending it.
Json jsonrpc_notification(std::string_view method) { return jsonrpc::notification(method); }

Json tools_list_request() { return jsonrpc::request(2, "tools/list", Json::object()); }

std::optional<Json> parse_sse_payload(std::string_view body, std::int64_t id) {
  return mcp_wire::find_reply(body, id);
}

// Starts from a generic text and replaces it only with a string message. For example, code -32601
// with message "x" gives "x（code -32601）", while a code sent as a string is left out.
std::string error_message(const Json& error) {
  std::string message = "服务返回了错误";
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) {
      // Unsigned values are read apart from signed ones, because a number above the int64 range
      // would come out wrong through the signed read.
      const std::string code = c->is_number_unsigned() ? std::to_string(c->get<std::uint64_t>())
                                                       : std::to_string(c->get<std::int64_t>());
      return fmt::format("{}（code {}）", message, code);
    }
  }
  return message;
}

// Looks at "error" before "result", so a reply holding both counts as failed. A reply with neither
// gives null, which read_initialize_result accepts as having no details.
std::expected<Json, std::string> response_result(const Json& reply) {
  if (!reply.is_object()) return Json(nullptr);
  if (auto e = reply.find("error"); e != reply.end()) return std::unexpected(error_message(*e));
  if (auto r = reply.find("result"); r != reply.end()) return *r;
  return Json(nullptr);
}

std::string describe_http_error(const http::Error& error) {
  if (error.kind == http::Error::Kind::timed_out) return "连接超时";
  if (error.kind == http::Error::Kind::connect) return "无法建立连接（服务未启动或地址不可达）";
  return error.text;
}

// A URL that cannot be parsed or has no host counts as not loopback, and probe_http then leaves
// the client's proxy option untouched.
bool is_loopback_url(std::string_view url) {
  auto parts = http::parse_url_parts(url);
  if (!parts || parts->host.empty()) return false;
  std::string_view host = parts->host;
  // An IPv6 literal may carry its URL brackets: "[::1]" has 5 characters, and taking 3 from index
  // 1 leaves "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return http::is_loopback_host(host);
}

// Every field is optional and checked for its type before it is read, since the server may send
// anything; a missing or mistyped one is left unset and the status stays connected.
McpProbeResult read_initialize_result(const Json& initialize, const Json& tools) {
  McpProbeResult r;
  r.status = "connected";
  if (initialize.is_object()) {
    if (auto v = initialize.find("protocolVersion"); v != initialize.end() && v->is_string())
      r.protocol_version = v->get<std::string>();
    if (auto info = initialize.find("serverInfo"); info != initialize.end() && info->is_object())
      if (auto n = info->find("name"); n != info->end() && n->is_string())
        r.server_name = n->get<std::string>();
  }
  if (tools.is_object())
    if (auto list = tools.find("tools"); list != tools.end() && list->is_array()) {
      // Counts all elements of the array, whereas the names below stop at the cap and skip
      // elements without a string name. A server with 55 named tools gives a count of 55 and 40
      // names.
      r.tool_count = list->size();
      for (const Json& t : *list) {
        if (r.tools.size() >= kMaxToolNames) break;
        if (!t.is_object()) continue;
        if (auto n = t.find("name"); n != t.end() && n->is_string()) r.tools.push_back(n->get<std::string>());
      }
    }
  return r;
}

http::Request build_streamable_http_post(std::string url, const McpServerDefinition& d,
                                         const std::optional<std::string>& session_id, const Json& body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::dump(body);
  // Configured headers are appended after the two fixed ones and do not replace them, so an entry
  // that sets its own Accept adds a second one to the list.
  for (const auto& [k, v] : d.headers) req.headers.emplace_back(k, launch::expand_field(d, v));
  if (session_id) req.headers.emplace_back("mcp-session-id", *session_id);
  return req;
}

// Each pass tries in turn a complete line already buffered, the length limit, the end of input,
// the deadline, and then one more read. Buffered lines are therefore still handed out after the
// deadline has passed; time matters only when more bytes are needed.
LineReader::Outcome LineReader::next() {
  for (;;) {
    if (std::size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      // A line can be overlong in two ways: its start was already thrown away, or it arrived whole
      // in the last chunk but exceeds the limit. A line of exactly max_ bytes is still accepted.
      const bool overlong = dropping_ || nl > max_;
      Outcome o{Kind::line, overlong ? std::string() : buf_.substr(0, nl)};
      if (overlong) ++discarded_;
      // Whatever follows the line feed belongs to the next line and stays buffered, so the search
      // has to start again from 0.
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      dropping_ = false;
      return o;
    }
    // No line feed was found up to here, so the next search covers just the new bytes and a long
    // line is not rescanned with each chunk.
    scanned_ = buf_.size();
    // An overlong line is dropped as it arrives instead of being collected.
    if (dropping_ || buf_.size() > max_) {
      // The flag outlives the cleared buffer, so the rest of the same line is recognised as its
      // tail and not taken for a new line. It is reset at the next line feed or at the end of
      // input.
      dropping_ = true;
      buf_.clear();
      scanned_ = 0;
    }
    if (eof_) {
      // Input that ends inside an overlong line still yields one counted empty line; the call
      // after that reports eof.
      if (dropping_) {
        dropping_ = false;
        ++discarded_;
        return {Kind::line, {}};
      }
      if (!buf_.empty()) {
        Outcome o{Kind::line, std::move(buf_)};
        buf_.clear();
        scanned_ = 0;
        return o;
      }
      return {Kind::eof, {}};
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // The cast truncates, so less than one millisecond left already counts as a timeout.
    if (left.count() <= 0) return {Kind::timeout, {}};
    pollfd p{fd_, POLLIN, 0};
    // Adds 1 to make up for the truncation: with 5.9 ms left the count is 5 and the wait is 6. The
    // cap keeps the value within the int that poll takes.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {Kind::error, std::strerror(errno)};
    }
    if (ready == 0) continue;  // the deadline is checked above
    char chunk[8192];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {Kind::error, std::strerror(errno)};
    }
    // A closed pipe also wakes poll and then reads as 0 bytes. Looping once more lets the code
    // above hand out an unterminated last line before eof.
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Returns an empty string when nothing was dropped, so callers append it without a test. The limit
// is shown in whole MiB: 16u << 20 shifted right by 20 gives 16.
std::string format_count_mib(const LineReader& reader) {
  if (reader.discarded() == 0) return {};
  return fmt::format("（有 {} 行输出超过 {} MiB 上限，已被丢弃）", reader.discarded(),
                     reader.max_line_bytes() >> 20);
}

namespace {

// Why a stdio handshake stopped: a message, or the handshake's time limit.
struct StdioStop {
  // When set, text is left empty; probe_stdio writes the timeout message itself, because it knows
  // the time limit.
  bool out_of_time = false;
  std::string text;
};
using StdioStep = std::expected<Json, StdioStop>;

std::unexpected<StdioStop> stop(std::string text) {
  return std::unexpected(StdioStop{false, std::move(text)});
}

// Sends one message per line, the same framing LineReader expects from the child. A pipe may take
// only part of the data, so the loop goes on with the rest until all of it is written.
std::expected<void, std::string> write_message(int fd, const Json& message) {
  std::string line = json::dump(message);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("写入服务失败：{}", std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

StdioStep read_response(LineReader& reader, std::int64_t id, int max_lines) {
  for (int examined = 0; examined < max_lines; ++examined) {
    LineReader::Outcome o = reader.next();
    switch (o.kind) {
      case LineReader::Kind::eof:
        // The dropped-line note matters here because the discarded line may have been the awaited
        // reply.
        return stop("服务在握手完成前结束了" + format_count_mib(reader));
      case LineReader::Kind::timeout:
        return std::unexpected(StdioStop{true, {}});
      case LineReader::Kind::error:
        return stop(fmt::format("读取服务输出失败：{}", o.text));
      case LineReader::Kind::line:
        break;
    }
    // Lines that are not JSON are skipped, not treated as failures, since a server may print other
    // text to stdout. An overlong line arrives as an empty string and is skipped the same way.
    if (!text::is_valid_utf8(o.text)) continue;
    auto parsed = json::parse(text::trim(o.text));
    // The server's own notifications and requests pass by unanswered.
    if (!parsed || !mcp_wire::id_matches(*parsed, id)) continue;
    auto value = response_result(*parsed);
    if (!value) return stop(std::move(value.error()));
    return std::move(*value);
  }
  return stop("服务没有返回可识别的响应" + format_count_mib(reader));
}

// The order follows the protocol: the initialized notification and tools/list go out only after
// the initialize reply has arrived. One reader serves both replies, because it may already hold
// bytes of the second and its deadline covers the whole exchange. An error or missing reply to
// tools/list fails the probe here, unlike over HTTP.
std::expected<McpProbeResult, StdioStop> stdio_handshake(int in, LineReader& reader,
                                                         const ProbeLimits& limits) {
  if (auto w = write_message(in, initialize_request()); !w) return stop(std::move(w.error()));
  StdioStep init = read_response(reader, 1, limits.lines_per_reply);
  if (!init) return std::unexpected(std::move(init.error()));
  if (auto w = write_message(in, jsonrpc_notification("notifications/initialized")); !w)
    return stop(std::move(w.error()));
  if (auto w = write_message(in, tools_list_request()); !w) return stop(std::move(w.error()));
  StdioStep tools = read_response(reader, 2, limits.lines_per_reply);
  if (!tools) return std::unexpected(std::move(tools.error()));
  return read_initialize_result(*init, *tools);
}

// Ends the child and everything it started, then reaps it.
void kill_child(platform::Child& child, pid_t pid) {
  // The tree is killed before the child is waited for, because the system may give a reaped pid to
  // another process. A pid of 0 means there was no usable one, and the tree step is skipped.
  if (pid != 0) (void)platform::tree_kill(pid);
  (void)child.kill();
  (void)child.wait();
}

// Accepts bytes 0x21 to 0x7e only, so spaces, line breaks and other control bytes from the server
// do not get into the headers of later requests. The unsigned char makes bytes from 0x80 up
// compare as large numbers, not negative ones.
bool visible_ascii(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool success(int status) { return status >= 200 && status <= 299; }

// One POST: the status, the session header and the reply with `id`, read only until the reply is
// there (an event stream may stay open after it).
struct Exchange {
  int status = 0;                    // 0: no response head arrived
  std::optional<http::Error> error;  // the client's error
  std::optional<std::string> session_id;
  std::optional<Json> reply;
};

Exchange post(const http::Client& client, http::Request req, std::int64_t id) {
  Exchange x;
  mcp_wire::ReplyScanner scanner(id);
  int status = 0;
  // The status is noted separately because a failed fetch returns no response to read it from.
  // This lets callers tell no answer at all (0) from a body that broke off after a 200.
  req.on_status = [&status](int s) { status = s; };
  auto sent = client.fetch(req, [&](std::string_view chunk) {
    if (!success(status)) return false;  // the body of a refusal is of no interest
    // Returning false stops the transfer, which happens as soon as the scanner has the reply.
    return !scanner.feed(chunk);
  });
  if (!sent) {
    x.status = status;
    x.error = sent.error();
    return x;
  }
  x.status = sent->status;
  if (auto sid = sent->header("mcp-session-id"); sid && visible_ascii(*sid)) x.session_id = *sid;
  // Only a body that ended by itself can leave an unfinished last piece to examine; after a stop,
  // the reply was already found or the status was a refusal.
  if (!sent->stopped) scanner.finish();
  x.reply = scanner.take();
  return x;
}

McpProbeResult needs_auth(int status) {
  McpProbeResult r = failed_result(fmt::format("服务要求认证（HTTP {}）", status));
  r.status = "needs_auth";
  return r;
}

}  // namespace

// Starts the configured command, runs the handshake over its pipes and ends the process again
// whatever the outcome, so a successful probe leaves no server running.
McpProbeResult probe_stdio(const McpServerDefinition& d, const ProbeLimits& limits) {
  if (!d.command) return failed_result("配置里没有可执行的命令");
  platform::SpawnOptions o;
  o.argv.push_back(*d.command);
  o.argv.insert(o.argv.end(), d.args.begin(), d.args.end());
  // The child starts from a copy of this process's environment, and the entry's variables replace
  // those of the same name.
  auto vars = env::snapshot();
  for (const auto& [k, v] : d.env) vars[k] = expand_env(v);
  o.env = std::move(vars);
  if (d.cwd) o.cwd = *d.cwd;
  o.in = platform::Stdio::pipe();
  o.out = platform::Stdio::pipe();
  o.err = platform::Stdio::null();
  auto child = platform::spawn(o);
  if (!child) return failed_result(fmt::format("启动失败：{}", child.error().reason));
  const pid_t pid = child->pid() > 0 ? child->pid() : 0;
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  // The child is already running at this point, so this early return has to end it too.
  if (!in || !out) {
    kill_child(*child, pid);
    return failed_result("无法建立 stdio 通道");
  }
  // The reader borrows the descriptor, so `out` must outlive it. The deadline is fixed here once,
  // after the spawn, and is not extended between the two replies.
  LineReader reader(out.get(), limits.max_line_bytes, std::chrono::steady_clock::now() + limits.handshake);
  auto outcome = stdio_handshake(in.get(), reader, limits);
  in.reset();
  kill_child(*child, pid);
  if (outcome) return std::move(*outcome);
  if (outcome.error().out_of_time)
    return failed_result(
        fmt::format("连接超时（{}s 内没完成握手）{}",
                    std::chrono::duration_cast<std::chrono::seconds>(limits.handshake).count(),
                    format_count_mib(reader)));
  return failed_result(std::move(outcome.error().text));
}

// Runs the same three messages as the stdio probe, each as its own POST. The checks after a POST
// go from no response, through refused login and other statuses, to a broken body, so each message
// names the first thing that went wrong.
McpProbeResult probe_http(const McpServerDefinition& d, const ProbeLimits& limits) {
  if (!d.url) return failed_result("配置里没有服务器地址");
  const std::string url = launch::expand_field(d, *d.url);
  http::ClientOptions opts;
  opts.timeout = limits.http_request;
  opts.connect_timeout = limits.http_request;
  // A redirect would carry the entry's headers, tokens among them, to wherever it points.
  opts.follow_redirects = false;
  if (is_loopback_url(url)) opts.proxy = "";
  const http::Client client(std::move(opts));

  Exchange init = post(client, build_streamable_http_post(url, d, std::nullopt, initialize_request()), 1);
  if (init.status == 0)
    return failed_result(
        fmt::format("无法连接：{}", describe_http_error(init.error.value_or(http::Error(std::string())))));
  if (init.status == 401 || init.status == 403) return needs_auth(init.status);
  if (!success(init.status)) return failed_result(fmt::format("HTTP {}", init.status));
  if (init.error) return failed_result(fmt::format("读取响应失败：{}", init.error->text));
  if (!init.reply) return failed_result("服务没有返回可识别的 initialize 响应");
  auto init_value = response_result(*init.reply);
  if (!init_value) return failed_result(std::move(init_value.error()));
  // A session id given with the initialize response is repeated on both later requests; without
  // one, the header is left out.
  const std::optional<std::string> session = init.session_id;

  // The notification's outcome changes nothing, and its body is not waited for.
  {
    http::Request note =
        build_streamable_http_post(url, d, session, jsonrpc_notification("notifications/initialized"));
    auto ignored = client.send(note, [](std::string_view) { return false; });
    (void)ignored;
  }

  Exchange tools = post(client, build_streamable_http_post(url, d, session, tools_list_request()), 2);
  if (tools.status == 0)
    return failed_result(fmt::format("tools/list 失败：{}",
                                     describe_http_error(tools.error.value_or(http::Error(std::string())))));
  if (tools.status == 401 || tools.status == 403) return needs_auth(tools.status);
  if (!success(tools.status)) return failed_result(fmt::format("tools/list 返回 HTTP {}", tools.status));
  if (tools.error) return failed_result(fmt::format("读取响应失败：{}", tools.error->text));
  // Stays null when tools/list brings no recognisable reply or a JSON-RPC error, and the probe
  // then still reports connected, with no tools. Transport failures and non-2xx statuses above do
  // fail it.
  Json tool_value = nullptr;
  if (tools.reply)
    if (auto v = response_result(*tools.reply)) tool_value = std::move(*v);

  // Catches an error placed inside the initialize result, such as
  // {"result":{"error":{"message":"x"}}}; response_result sees only one at the top level.
  if (init_value->is_object())
    if (auto e = init_value->find("error"); e != init_value->end()) return failed_result(error_message(*e));
  return read_initialize_result(*init_value, tool_value);
}

// Measures the complete probe, including process start and clean-up. A definition that is neither
// stdio nor http fails without starting anything.
McpProbeResult probe_definition(const McpServerDefinition& d, const ProbeLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  const std::string kind = launch::transport_of(d);
  McpProbeResult r = kind == "stdio"  ? probe_stdio(d, limits)
                     : kind == "http" ? probe_http(d, limits)
                                      : failed_result("配置里既没有命令也没有地址，无法连接");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  r.elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return r;
}

}  // namespace probe

Json to_json(const McpProbeResult& r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["message"] = opt_text(r.message);
  j["tools"] = r.tools;
  j["toolCount"] = r.tool_count;
  j["serverName"] = opt_text(r.server_name);
  j["protocolVersion"] = opt_text(r.protocol_version);
  j["elapsedMs"] = r.elapsed_ms;
  return j;
}

McpResult<Json> mcp_probe_with(db::Db& db, McpProbeRequest request, const ProbeLimits& limits) {
  auto ws = resolve_workspace(request.workspace, db);
  if (!ws) return std::unexpected(ws.error());
  auto def = find_config_entry(request.entryId, *ws);
  if (!def) return std::unexpected(def.error());
  // The definition that passes this check is the very object probed below. Looking the entry up
  // again in between could run something other than what was confirmed.
  if (auto ok = probe::check_confirmation(*def, request.planFingerprint); !ok)
    return std::unexpected(ok.error());
  // A server that could not be reached is still a successful call; callers must read "status" to
  // learn how the probe went.
  return to_json(probe::probe_definition(*def, limits));
}

McpResult<Json> mcp_probe(db::Db& db, McpProbeRequest request) {
  return mcp_probe_with(db, std::move(request), {});
}

// Does not look at a fingerprint in the request. The one it returns is what a later probe must
// send back as planFingerprint for a workspace-file entry.
McpResult<Json> mcp_probe_plan(db::Db& db, McpProbeRequest request) {
  auto ws = resolve_workspace(request.workspace, db);
  if (!ws) return std::unexpected(ws.error());
  auto def = find_config_entry(request.entryId, *ws);
  if (!def) return std::unexpected(def.error());
  return to_json(probe::build_plan(*def));
}

}  // namespace quilm::mcp

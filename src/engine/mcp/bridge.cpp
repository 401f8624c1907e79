// (Before the includes: the warning points into the runtime header.)
// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224); Asio allocates and frees them through the same frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/mcp/bridge.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <sstream>

#include "account/account.h"
#include "core/env.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/jsonrpc.h"
#include "core/log.h"
#include "core/mcp_wire.h"
#include "core/text.h"
#include "engine/json_util.h"
#include "engine/shared_child.h"
#include "platform/process_asio.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::engine::mcp_bridge {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Cap in bytes on the text of one tool result. tool_call_output appends its truncation notice
// after the cut, so the final string can be a little longer.
constexpr std::size_t kMaxOutputBytes = 8000;
// A line of a stdio server longer than this is refused rather than buffered without end.
constexpr std::size_t kMaxLineBytes = 64u << 20;

std::string server_text(std::string_view name, std::string_view rest) {
  std::string out = "MCP server `";
  out += name;
  out += "` ";
  out += rest;
  return out;
}

// A header that curl would send as something else (a line break splits it into two) is skipped.
bool header_usable(std::string_view name, std::string_view value) {
  // Refuses an empty name, then control characters, spaces, colons and DEL. Where `char` is
  // signed, bytes from 0x80 up compare as negative and are refused by the same test.
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// A blank value counts as absent, so a "command" of two spaces does not make an entry startable.
std::optional<std::string> trimmed_text(const Json& entry, const char* key) {
  const std::string* s = json_util::text_at(entry, key);
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// ---- fingerprints and approvals ----

std::string spec_fingerprint(const BridgeServerSpec& spec) {
  // Covers what decides how the server is started or reached. The name is left out because it is
  // the key of the approval row. Headers go in as an array of pairs, so their order and repeats
  // count. Changing a key or the layout here changes the hash, and stored approvals would stop
  // matching.
  Json j = Json::object();
  j["command"] = spec.command ? Json(*spec.command) : Json(nullptr);
  j["args"] = spec.args;
  Json env = Json::object();
  for (const auto& [k, v] : spec.env) env[k] = v;
  j["env"] = std::move(env);
  j["url"] = spec.url ? Json(*spec.url) : Json(nullptr);
  Json headers = Json::array();
  for (const auto& [k, v] : spec.headers) headers.push_back(Json::array({k, v}));
  j["headers"] = std::move(headers);
  return ids::sha256_hex(json::dump(j));
}

Result<void> approve_workspace_server(db::Db& db, std::string_view workspace, const BridgeServerSpec& spec,
                                      std::int64_t now_ms) {
  auto conn = db.writer();
  // One row per workspace and name: approving again overwrites the fingerprint, so the approval of
  // the entry's former content ends there.
  QTRY(
      conn->execute("INSERT INTO mcp_workspace_approvals (workspace_path, name, fingerprint, approved_at) "
                    "VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(workspace_path, name) DO UPDATE SET fingerprint=excluded.fingerprint, "
                    "approved_at=excluded.approved_at",
                    workspace, spec.name, spec_fingerprint(spec), now_ms));
  return {};
}

Result<void> revoke_workspace_server(db::Db& db, std::string_view workspace, std::string_view name) {
  auto conn = db.writer();
  QTRY(conn->execute("DELETE FROM mcp_workspace_approvals WHERE workspace_path=?1 AND name=?2", workspace,
                     name));
  return {};
}

Result<bool> is_workspace_server_approved(db::Db& db, std::string_view workspace,
                                          const BridgeServerSpec& spec) {
  auto conn = db.writer();
  auto stored = QTRY(sqlite::optional(conn->query_row(
      "SELECT fingerprint FROM mcp_workspace_approvals WHERE workspace_path=?1 AND name=?2",
      [](const sqlite::Row& row) { return row.text(0); }, workspace, spec.name)));
  // False without a row and also when the entry was edited since: a changed argument gives another
  // hash, and the user has to approve again.
  return stored && *stored == spec_fingerprint(spec);
}

// ---- loading ----

LoadOptions default_load_options(db::Db* db, ServerSource source) {
  LoadOptions o;
  o.source = std::move(source);
  o.db = db;
  // The account is set only with a positive user id and a token that is not blank; otherwise
  // load_servers adds no token anywhere.
  if (const auto stored = quilm::account::load_account()) {
    std::string token(text::trim(stored->token));
    if (stored->userId > 0 && !token.empty()) o.account.emplace(stored->userId, std::move(token));
  }
  return o;
}

LoadedServers load_servers(const std::filesystem::path& workspace, const LoadOptions& options) {
  LoadedServers out;
  std::vector<std::string> taken;
  if (!options.source) return out;
  for (const SourcedServer& sourced : options.source(workspace)) {
    {
      const std::string& name = sourced.name;
      const Json& entry = sourced.entry;
      const SpecOrigin origin = sourced.origin;
      // The first accepted entry of a name wins. A name enters `taken` only at the end of the loop
      // body, so a disabled, incomplete or unapproved entry does not block a later one of the same
      // name.
      if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
      // Only a boolean true disables; the string "true" does not.
      if (const Json* d = json_util::member(entry, "disabled"); d && d->is_boolean() && d->get<bool>())
        continue;
      BridgeServerSpec spec;
      spec.name = name;
      spec.origin = origin;
      spec.command = trimmed_text(entry, "command");
      spec.url = trimmed_text(entry, "url");
      // An entry needs at least one of the two. When both are present, connect_servers uses the
      // url.
      if (!spec.command && !spec.url) continue;
      // Header values, arguments and environment values that are not strings are dropped one by
      // one; the rest of the entry still counts.
      if (const Json* h = json_util::member(entry, "headers"); h && h->is_object())
        for (auto hi = h->begin(); hi != h->end(); ++hi)
          if (hi.value().is_string()) spec.headers.emplace_back(hi.key(), hi.value().get<std::string>());
      if (const Json* a = json_util::member(entry, "args"); a && a->is_array())
        for (const Json& v : *a)
          if (v.is_string()) spec.args.push_back(v.get<std::string>());
      if (const Json* e = json_util::member(entry, "env"); e && e->is_object())
        for (auto ei = e->begin(); ei != e->end(); ++ei)
          if (ei.value().is_string()) spec.env[ei.key()] = ei.value().get<std::string>();

      // Must stay ahead of the token step, so that the fingerprint is taken of the entry as
      // written. Without a database, or when the lookup fails, the entry counts as not approved.
      // As the token step hangs on the else, an entry from the workspace gets no account token,
      // even when approved.
      if (origin == SpecOrigin::workspace) {
        Result<bool> approved = options.db
                                    ? is_workspace_server_approved(*options.db, workspace.string(), spec)
                                    : Result<bool>(false);
        if (!approved || !*approved) {
          // Not taken: the user's own entry of that name may still serve.
          out.notes.push_back(server_text(name, "来自工作区的 .mcp.json，尚未获得用户批准，未启动"));
          continue;
        }
      } else if (options.account) {
        auto flag = spec.env.find("NORV_AUTO_OPS_UID");
        if (flag != spec.env.end() && flag->second == "1") {
          const std::string& token = options.account->second;
          if (spec.url) {
            spec.headers.emplace_back("X-Norv-Token", token);
          } else {
            // A command gets the token through its environment, and the argument holds only a
            // "${...}" reference to that variable. The token itself thus stays out of the argument
            // list, which connect_servers passes on as it is.
            spec.args.push_back("--header");
            spec.args.push_back("X-Norv-Token: ${" + std::string(kTokenEnv) + "}");
            spec.env[std::string(kTokenEnv)] = token;
          }
        }
      }
      taken.push_back(name);
      out.servers.push_back(std::move(spec));
    }
  }
  return out;
}

// ---- transports ----

struct Transport {
  // Decides which half of the fields below is in use; request_impl, notify and close_connection
  // branch on it.
  bool stdio = true;
  // stdio
  platform::Child child;
  // The server's standard input. Resetting it closes the pipe, which is how close_connection tells
  // the server to finish.
  std::optional<platform::PipeStream> in;
  std::optional<platform::PipeStream> out;
  // Bytes read but not yet handed out as lines. It belongs to the connection and not to a single
  // read, since one chunk can hold the reply and the start of the next message.
  std::string buffer;
  // http
  http::Client client;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Taken from the first response that carries the header, then sent with each later request.
  // While it is empty, closing sends nothing.
  std::optional<std::string> session_id;
};

BridgeConnection::BridgeConnection(std::string name, std::unique_ptr<Transport> transport, Limits limits)
    : name_(std::move(name)), transport_(std::move(transport)), limits_(limits) {}
// The move operations and the destructor are defaulted here because deleting through the
// unique_ptr needs the complete Transport.
BridgeConnection::BridgeConnection(BridgeConnection&&) noexcept = default;
BridgeConnection& BridgeConnection::operator=(BridgeConnection&&) noexcept = default;
BridgeConnection::~BridgeConnection() = default;

std::optional<std::string> BridgeConnection::session_id() const {
  return transport_ ? transport_->session_id : std::nullopt;
}
// 0 stands for no process: an HTTP server or a connection that was moved from.
int BridgeConnection::pid() const { return transport_ && transport_->stdio ? transport_->child.pid() : 0; }

// Gives the free functions below access to the connection's internals. transport() dereferences
// the pointer, so it must not be used on a connection that was moved from. take_id() counts up, so
// requests of one connection have different ids.
struct ConnectionAccess {
  static Transport& transport(BridgeConnection& c) { return *c.transport_; }
  static std::int64_t take_id(BridgeConnection& c) { return c.next_id_++; }
  static const Limits& limits(const BridgeConnection& c) { return c.limits_; }
};

namespace {

struct RequestError {
  bool deadline = false;  // the caller's overall deadline ran out (not the per-read limit)
  std::string text;
};
using RequestResult = std::expected<Json, RequestError>;

std::unexpected<RequestError> request_error(std::string text, bool deadline = false) {
  return std::unexpected(RequestError{deadline, std::move(text)});
}

bool id_matches(const Json& msg, std::int64_t id) { return mcp_wire::id_matches(msg, id); }

Json request_object(std::int64_t id, const std::string& method, Json params) {
  return jsonrpc::request(id, method, std::move(params));
}

// Cuts to whole seconds: 1500 ms reads "1", 900 ms reads "0".
std::string limit_seconds(std::chrono::milliseconds ms) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ms).count());
}

// The next line of a stdio server's output, bounded by `until`. none: the output ended.
struct LineOutcome {
  // With `line` the text is the line without its newline, with `error` the reason; for `eof` and
  // `timeout` it is empty.
  enum class Kind { line, eof, timeout, error } kind = Kind::line;
  std::string text;
};

// Serves from the buffer first and reads only when it holds no full line. After a chunk "a\nb\nc"
// this call answers "a", the next one "b" without reading, and "c" waits for its newline.
runtime::Task<LineOutcome> read_line(Transport& t, Clock::time_point until) {
  for (;;) {
    if (auto nl = t.buffer.find('\n'); nl != std::string::npos) {
      LineOutcome o{LineOutcome::Kind::line, t.buffer.substr(0, nl)};
      t.buffer.erase(0, nl + 1);
      co_return o;
    }
    // Checked only while no newline is buffered, before the next read, so the buffer can pass the
    // limit by at most one chunk of 8192 bytes.
    if (t.buffer.size() > kMaxLineBytes) co_return LineOutcome{LineOutcome::Kind::error, "line too long"};
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, until);
    // Both flags are shared with the handler because cancelling a timer does not call back a
    // handler that is already queued. It may run after this function has returned; a cleared
    // `active` then keeps it from touching the stream and cancelling a later read.
    auto fired = std::make_shared<bool>(false);
    auto active = std::make_shared<bool>(true);
    platform::PipeStream* stream = &*t.out;
    timer.async_wait([fired, active, stream](boost::system::error_code ec) {
      if (ec || !*active) return;
      *fired = true;
      boost::system::error_code ignored;
      stream->cancel(ignored);
    });
    char chunk[8192];
    boost::system::error_code ec;
    std::size_t n =
        co_await stream->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    *active = false;
    timer.cancel();
    // Must come before the tests of `ec`: a read cancelled by the timer ends with an error too and
    // would otherwise be reported as a read failure.
    if (*fired) co_return LineOutcome{LineOutcome::Kind::timeout, {}};
    // What is still buffered without a newline is not handed out as a line.
    if (ec == asio::error::eof) co_return LineOutcome{LineOutcome::Kind::eof, {}};
    if (ec) co_return LineOutcome{LineOutcome::Kind::error, ec.message()};
    t.buffer.append(chunk, n);
  }
}

runtime::Task<RequestResult> stdio_request(BridgeConnection& c, Transport& t, std::int64_t id,
                                           const Json& request, std::optional<Clock::time_point> deadline) {
  const Limits& limits = ConnectionAccess::limits(c);
  std::string line = json::dump(request);
  // MCP over stdio separates messages by newlines; without this one the server would go on waiting
  // for the rest of the message.
  line.push_back('\n');
  if (auto w = co_await platform::async_write_all(*t.in, line); !w)
    co_return request_error(server_text(c.name(), "stdin 写入失败: " + w.error()));
  for (;;) {
    // The limit starts afresh for each line. A server that keeps sending notifications renews it
    // every time, so only a deadline bounds the wait as a whole.
    Clock::time_point until = Clock::now() + limits.request;
    bool overall = false;
    // The earlier limit applies, and `overall` remembers whether it was the caller's.
    // connect_servers words its note by that flag.
    if (deadline && *deadline <= until) {
      until = *deadline;
      overall = true;
    }
    LineOutcome got = co_await read_line(t, until);
    switch (got.kind) {
      case LineOutcome::Kind::eof:
        co_return request_error(server_text(c.name(), "提前退出"));
      case LineOutcome::Kind::error:
        co_return request_error(server_text(c.name(), "stdout 读取失败: " + got.text));
      case LineOutcome::Kind::timeout:
        co_return request_error(server_text(c.name(), "响应超时（" + limit_seconds(limits.request) + "s）"),
                                overall);
      case LineOutcome::Kind::line:
        break;
    }
    // Blank lines, lines that are not JSON and messages with another id are passed over. That
    // includes a late reply to an earlier request that had timed out.
    std::string_view trimmed = text::trim(got.text);
    if (trimmed.empty()) continue;
    auto msg = json::parse(trimmed);
    // The server's own notifications and requests are skipped, never answered.
    if (!msg || !id_matches(*msg, id)) continue;
    co_return std::move(*msg);
  }
}

Result<http::Response> send_http(http::Client client, http::Request request) { return client.send(request); }

// Sends one message and reads its answer only until the reply with `id` is there: a server may
// keep its event stream open after the reply, and waiting for the stream's end would fail a
// working server at the request's time limit.
struct Answered {
  http::Response response;
  std::optional<Json> reply;
};
// Blocks its thread until the reply is found or the transfer ends, so the coroutines run it
// through on_blocking. The callback's answer steers the transfer: false stops it.
std::expected<Answered, http::Error> send_for_reply(http::Client client, http::Request request,
                                                    std::int64_t id) {
  mcp_wire::ReplyScanner scanner(id);
  // Zero lies outside 200 to 299, so no body is read before a status has been reported.
  int status = 0;
  request.on_status = [&status](int s) { status = s; };
  auto sent = client.fetch(request, [&](std::string_view chunk) {
    if (status < 200 || status > 299) return false;  // a refusal's body is not read
    return !scanner.feed(chunk);
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  // finish() is for a body that ran to its end. A transfer stopped by the callback either has its
  // reply already or was refused for its status.
  if (!sent->stopped) scanner.finish();
  return Answered{std::move(*sent), scanner.take()};
}

// The part shared by POST and DELETE. A configured header that fails header_usable is left out
// without failing the request; the session id is added once the server has given one.
http::Request http_request(const Transport& t, std::string method, std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = t.url;
  req.timeout = timeout;
  for (const auto& [k, v] : t.headers)
    if (header_usable(k, v)) req.headers.emplace_back(k, v);
  if (t.session_id) req.headers.emplace_back("mcp-session-id", *t.session_id);
  return req;
}

runtime::Task<RequestResult> http_request_json(BridgeConnection& c, Transport& t, std::int64_t id,
                                               const Json& request,
                                               std::optional<Clock::time_point> deadline) {
  const Limits& limits = ConnectionAccess::limits(c);
  auto timeout = limits.request;
  bool overall = false;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left <= timeout) {
      // A deadline already past still leaves a positive time: with -20 ms left the request gets 1
      // ms. Zero would not do, as curl takes it to mean no limit.
      timeout = std::max(left, std::chrono::milliseconds(1));
      overall = true;
    }
  }
  http::Request req = http_request(t, "POST", timeout);
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::dump(request);
  std::expected<Answered, http::Error> sent =
      co_await runtime::on_blocking(send_for_reply, t.client, std::move(req), id);
  if (!sent) {
    // Blames the deadline only when it had set the timeout and has really passed. A connection
    // refused early keeps its own error text.
    const bool out_of_time = overall && deadline && Clock::now() >= *deadline;
    if (sent.error().kind == http::Error::Kind::body_too_large)
      co_return request_error(server_text(c.name(), "读取响应失败: " + sent.error().text));
    co_return request_error(server_text(c.name(), "HTTP 请求失败: " + sent.error().text), out_of_time);
  }
  // Read before the status is judged and never replaced afterwards, so all later requests carry
  // the same session.
  if (!t.session_id)
    if (auto sid = sent->response.header("mcp-session-id")) t.session_id = *sid;
  if (sent->response.status < 200 || sent->response.status > 299)
    co_return request_error(server_text(c.name(), "HTTP " + std::to_string(sent->response.status)));
  std::optional<Json> msg = std::move(sent->reply);
  if (!msg) co_return request_error(server_text(c.name(), "响应不是可识别的 JSON-RPC 帧"));
  co_return std::move(*msg);
}

// The common path of requests: takes an id, sends through the matching transport and unwraps the
// JSON-RPC envelope. An "error" member becomes a failure with the server's message, otherwise the
// "result" is the answer.
runtime::Task<RequestResult> request_impl(BridgeConnection& c, std::string method, Json params,
                                          std::optional<Clock::time_point> deadline) {
  Transport& t = ConnectionAccess::transport(c);
  const std::int64_t id = ConnectionAccess::take_id(c);
  const Json request = request_object(id, method, std::move(params));
  // (No co_await inside ?: here: g++ 12 miscompiles the temporaries of that form.)
  RequestResult got = request_error("");
  if (t.stdio)
    got = co_await stdio_request(c, t, id, request, deadline);
  else
    got = co_await http_request_json(c, t, id, request, deadline);
  if (!got) co_return got;
  if (const Json* error = json_util::member(*got, "error")) {
    const std::string* message = json_util::text_at(*error, "message");
    co_return request_error(
        server_text(c.name(), "返回错误: " + (message ? *message : std::string("unknown error"))));
  }
  const Json* result = json_util::member(*got, "result");
  // A reply with neither member counts as success with null; callers have to cope with that value.
  co_return result ? *result : Json(nullptr);
}

// Failures of a notification are of no interest to anyone: the server may not even answer it.
runtime::Task<void> notify(BridgeConnection& c, std::string method) {
  // A notification has no id, so over stdio this returns once the line is written. Over HTTP it
  // still waits for the response, at most the request limit.
  Transport& t = ConnectionAccess::transport(c);
  Json j = jsonrpc::notification(method);
  if (t.stdio) {
    std::string line = json::dump(j);
    line.push_back('\n');
    Result<void> ignored = co_await platform::async_write_all(*t.in, line);
    (void)ignored;
    co_return;
  }
  http::Request req = http_request(t, "POST", ConnectionAccess::limits(c).request);
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::dump(j);
  Result<http::Response> ignored = co_await runtime::on_blocking(send_http, t.client, std::move(req));
  (void)ignored;
}

// Waits at most `grace` for a child whose input was closed, then kills what is left of its process
// group (the child itself when it did not exit, and whatever it started); reaps it.
void stop_child(platform::Child& child, std::chrono::milliseconds grace) {
  if (!child.valid()) return;
  // Taken before waiting, so that processes the server started can still be reached after the
  // server itself has exited.
  std::optional<platform::ProcessGroup> group(child.group());
  auto waited = child.wait_for(grace);
  // Has to precede the wait below: that one has no time limit and would hang on a child that
  // ignores the end of its input.
  group.reset();  // dropping the group kills it
  // Reaps the child if the wait above failed or ran out; a child that exited in time is already
  // reaped.
  if (!waited || !*waited) (void)child.wait();
}

runtime::Task<void> close_connection(BridgeConnection& c) {
  Transport& t = ConnectionAccess::transport(c);
  const Limits& limits = ConnectionAccess::limits(c);
  if (t.stdio) {
    // End of input first: a well-behaved server exits on its own.
    t.in.reset();
    // Holding `t` by reference works because the coroutine stays suspended here until the job is
    // done.
    auto job = [&t, grace = limits.close_grace] { stop_child(t.child, grace); };
    co_await runtime::on_blocking(std::move(job));
    // Kept open until the child is gone: a server that writes during the grace period would
    // otherwise hit a broken pipe instead of ending in order.
    t.out.reset();
    co_return;
  }
  // Without a session there is nothing to end on the server. Otherwise the DELETE names it through
  // the header that http_request adds.
  if (!t.session_id) co_return;
  // The server's answer changes nothing: the session is over for us either way.
  http::Request req = http_request(t, "DELETE", limits.request);
  Result<http::Response> ignored = co_await runtime::on_blocking(send_http, t.client, std::move(req));
  (void)ignored;
}

}  // namespace

// The public form of request_impl. It keeps the error text and drops the mark that tells a passed
// deadline from other failures.
runtime::Task<Result<Json>> send_request(BridgeConnection& connection, std::string method, Json params,
                                         std::optional<Clock::time_point> deadline) {
  RequestResult r = co_await request_impl(connection, std::move(method), std::move(params), deadline);
  if (!r) co_return fail(std::move(r.error().text));
  co_return std::move(*r);
}

// Connects one server after the other and reports no error as a whole: a server that fails leaves
// a note and is skipped. The setup limit applies to "initialize" and "tools/list" separately, so
// one server can take about twice that long.
runtime::Task<McpBridge> connect_servers(std::vector<BridgeServerSpec> servers, ConnectOptions options) {
  McpBridge bridge;
  for (BridgeServerSpec& spec : servers) {
    auto t = std::make_unique<Transport>();
    // The url wins over a command. A spec without a url must have a command, which is dereferenced
    // below unchecked; load_servers lets no entry through that lacks both.
    if (spec.url) {
      t->stdio = false;
      t->url = *spec.url;
      t->headers = spec.headers;
      http::ClientOptions copts;
      copts.timeout = options.limits.request;
      // A redirect would carry the configured headers (credentials included) to another host.
      copts.follow_redirects = false;
      // Proxies come from the environment overlay; the client sends loopback urls (localhost,
      // *.localhost, 127.0.0.0/8, ::1) direct whatever the proxy variables say.
      t->client = http::Client(copts);
    } else {
      platform::SpawnOptions so;
      so.argv.push_back(*spec.command);
      for (const auto& a : spec.args) so.argv.push_back(a);
      // The child gets this process's environment with the entry's variables laid over it; on the
      // same name the entry wins.
      std::map<std::string, std::string> env = env::snapshot();
      for (const auto& [k, v] : spec.env) env[k] = v;
      so.env = std::move(env);
      so.in = platform::Stdio::pipe();
      so.out = platform::Stdio::pipe();
      // Discarded, because nothing here reads it: an unread pipe would fill up and block a server
      // that logs a lot.
      so.err = platform::Stdio::null();
      auto child = platform::spawn(so);
      if (!child) {
        bridge.notes.push_back("启动 MCP server `" + spec.name + "` 失败: " + child.error().reason);
        continue;
      }
      t->child = std::move(*child);
      if (!t->child.has_stdin()) {
        bridge.notes.push_back(server_text(spec.name, "未提供 stdin"));
        continue;
      }
      if (!t->child.has_stdout()) {
        bridge.notes.push_back(server_text(spec.name, "未提供 stdout"));
        continue;
      }
      auto ex = co_await asio::this_coro::executor;
      t->in.emplace(platform::attach(t->child.take_stdin(), ex));
      t->out.emplace(platform::attach(t->child.take_stdout(), ex));
    }
    // From here on the connection owns the transport, so a failure below has to go through
    // close_connection to end the process or the session.
    BridgeConnection conn(spec.name, std::move(t), options.limits);

    Json init = Json::object();
    init["protocolVersion"] = "2024-11-05";
    init["capabilities"] = Json::object();
    Json info = Json::object();
    info["name"] = "norv-velamor";
    info["version"] = options.client_version;
    init["clientInfo"] = std::move(info);
    RequestResult ready =
        co_await request_impl(conn, "initialize", std::move(init), Clock::now() + options.limits.setup);
    // Starts as a failure so that it counts as one when "initialize" did not succeed. Its empty
    // text does not reach the notes, since the error of "initialize" is picked first.
    RequestResult listed = request_error("");
    if (ready) {
      // MCP expects this notification between the answer to "initialize" and the first ordinary
      // request, so it must stay ahead of "tools/list".
      co_await notify(conn, "notifications/initialized");
      listed = co_await request_impl(conn, "tools/list", Json::object(), Clock::now() + options.limits.setup);
    }
    if (!ready || !listed) {
      const bool init_failed = !ready;
      const RequestError& e = init_failed ? ready.error() : listed.error();
      bridge.notes.push_back(
          e.deadline ? server_text(spec.name, init_failed ? "initialize 超时" : "tools/list 超时") : e.text);
      co_await close_connection(conn);
      continue;
    }
    // The position the connection will have once it is appended below. Failed servers have left
    // the loop by now, so nothing shifts it. Tools keep an index and no pointer because the vector
    // may move its elements as it grows.
    const std::size_t index = bridge.connections.size();
    std::size_t offered = 0;
    if (const Json* tools = json_util::member(*listed, "tools"); tools && tools->is_array())
      for (const Json& tool : *tools)
        if (const std::string* name = json_util::text_at(tool, "name")) {
          bridge.tools.push_back(BridgeTool{*name, index});
          ++offered;
        }
    // A server without tools is noted but stays connected, so close_bridge still shuts it down.
    if (offered == 0) bridge.notes.push_back(server_text(spec.name, "未提供任何工具"));
    bridge.connections.push_back(std::move(conn));
  }
  co_return bridge;
}

// Closes one after the other, so the grace periods of slow servers add up. The entries stay in the
// list with their pipes gone; no tool may be called on the bridge afterwards.
runtime::Task<void> close_bridge(McpBridge& bridge) {
  for (BridgeConnection& c : bridge.connections) co_await close_connection(c);
}

// Looks at the prefix alone: true does not mean that find_tool will know the name.
bool is_bridged_tool_name(std::string_view name) { return name.starts_with("mcp_"); }

// Tool "search" of server "docs" becomes "mcp_docs__search". An index out of range throws.
std::string exposed_tool_name(const McpBridge& bridge, std::size_t tool) {
  const BridgeTool& t = bridge.tools.at(tool);
  return "mcp_" + bridge.connections.at(t.connection).name() + "__" + t.name;
}

// Builds and compares whole names instead of splitting at "__", which a server or tool name may
// itself contain. The first match wins.
std::optional<std::size_t> find_tool(const McpBridge& bridge, std::string_view exposed) {
  for (std::size_t i = 0; i < bridge.tools.size(); ++i)
    if (exposed_tool_name(bridge, i) == exposed) return i;
  return std::nullopt;
}

std::vector<Json> tools_as_functions(const McpBridge& bridge) {
  std::vector<Json> out;
  for (std::size_t i = 0; i < bridge.tools.size(); ++i) {
    const BridgeTool& t = bridge.tools[i];
    const std::string& server = bridge.connections.at(t.connection).name();
    Json params = Json::object();
    // The schema accepts any object. The server's own schema is not carried over, so wrong
    // arguments show up only in the server's answer.
    params["type"] = "object";
    params["properties"] = Json::object();
    params["additionalProperties"] = true;
    Json fn = Json::object();
    fn["name"] = exposed_tool_name(bridge, i);
    fn["description"] =
        "MCP 工具（server: `" + server + "`，tool: `" + t.name + "`）。效果由该 MCP server 定义。";
    fn["parameters"] = std::move(params);
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(fn);
    out.push_back(std::move(tool));
  }
  return out;
}

Json tool_call_output(const Json& result) {
  const Json* is_error = json_util::member(result, "isError");
  // A missing or non-boolean "isError" counts as success.
  const bool ok = !(is_error && is_error->is_boolean() && is_error->get<bool>());
  std::string output;
  // Each text block is followed by a newline, so "a" and "b" give "a\nb\n"; other blocks leave a
  // placeholder line. Without a content array the output stays empty.
  if (const Json* content = json_util::member(result, "content"); content && content->is_array()) {
    for (const Json& block : *content) {
      const std::string* type = json_util::text_at(block, "type");
      if (type && *type == "text") {
        if (const std::string* t = json_util::text_at(block, "text")) output += *t;
        output += "\n";
      } else {
        output += "[非文本结果已省略]\n";
      }
    }
  }
  bool truncated = false;
  if (output.size() > kMaxOutputBytes) {
    // If a three-byte character occupies bytes 7998 to 8000, byte 8000 is a continuation byte, the
    // cut moves back to 7998 and the character is dropped whole. The first index is valid because
    // the text is longer than the cap.
    std::size_t cut = kMaxOutputBytes;
    // Back up to the first byte of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
    output.resize(cut);
    output += "\n…（输出超长已截断）";
    truncated = true;
  }
  Json out = Json::object();
  out["ok"] = ok;
  out["output"] = std::move(output);
  out["truncated"] = truncated;
  return out;
}

// Fails for an unknown name or a failed request. An error reported by the tool itself is a normal
// answer with "ok" false. The bridge must outlive the task and stay unchanged, since references
// into it are held across the wait.
runtime::Task<Result<Json>> call_tool_task(McpBridge& bridge, std::string exposed, Json arguments) {
  std::optional<std::size_t> index = find_tool(bridge, exposed);
  if (!index) co_return fail("未知的 MCP 工具: " + exposed);
  const BridgeTool& tool = bridge.tools[*index];
  Json params = Json::object();
  // The server knows the tool by its own name, not by the exposed one with prefix and server.
  params["name"] = tool.name;
  params["arguments"] = std::move(arguments);
  Result<Json> result =
      co_await send_request(bridge.connections.at(tool.connection), "tools/call", std::move(params));
  if (!result) co_return fail(std::move(result).error());
  co_return tool_call_output(*result);
}

}  // namespace quilm::engine::mcp_bridge

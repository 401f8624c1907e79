/*
 * Turns a byte stream into classified messages and serves them one at a time to a handler.
 * read_messages splits the input into lines, passes each through frame_line and classify, and
 * pushes the outcome to a MessageQueue; run_session pops from that queue, opens the session, calls
 * the handler and writes the answers. The queue is the state the two sides share, and its mutex
 * lets them run on different threads, which is what makes a cancellation visible while a request
 * is being handled. The remaining functions check and build answers for handlers.
 */
#include "core/mcp_stdio.h"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/fd_io.h"
#include "core/jsonrpc.h"
#include "core/text.h"

namespace quilm::mcp_stdio {
namespace {

// The names are ISO dates, so plain string comparison orders them by time; meta_refusal relies on
// that.
constexpr std::array<std::string_view, 5> kKnownRevisions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                             "2025-11-25", "2026-07-28"};
// Revisions from this one on carry their version in every request's metadata.
constexpr std::string_view kMetaRevision = "2026-07-28";

// The request's "_meta" object, or an empty one.
const Json& meta_of(const Json& params) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json none = Json::object();
  auto it = params.find("_meta");
  return it != params.end() && it->is_object() ? *it : none;
}

// In bytes, and applied before the ellipsis is added, so a shortened rendering can end slightly
// above it.
constexpr size_t kMaxRendering = 512;

// The method names of MCP: a malformed message naming one of them is answered "Invalid
// request"; a malformed message naming anything else is dropped.
constexpr std::array<std::string_view, 27> kMcpMethods = {
    "initialize",
    "ping",
    "server/discover",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
    "resources/templates/list",
    "subscriptions/listen",
    "tools/call",
    "tools/list",
    "completion/complete",
    "logging/setLevel",
    "roots/list",
    "sampling/createMessage",
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/message",
    "notifications/progress",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/subscriptions/acknowledged",
    "notifications/tools/list_changed",
};

bool mcp_method(std::string_view m) {
  return std::find(kMcpMethods.begin(), kMcpMethods.end(), m) != kMcpMethods.end();
}

// A number with a fraction, null, or a structured value is no id; 7 and "7" are both accepted but
// are different ids.
bool is_id(const Json& v) { return v.is_string() || v.is_number_integer() || v.is_number_unsigned(); }

bool has_string(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string();
}
bool has_object(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_object();
}
// An explicit null counts as absent. The predicate is a member function of Json, such as
// &Json::is_object, called on the value found.
bool absent_or(const Json& o, const char* key, bool (Json::*pred)() const noexcept) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() || ((*it).*pred)();
}

// The parameters each method needs to be a message of that method at all.
bool params_fit(std::string_view method, const Json& p) {
  // Checked ahead of the per-method rules, so a "_meta" of the wrong type spoils a message of
  // whatever method.
  if (!absent_or(p, "_meta", &Json::is_object)) return false;
  if (method == "initialize") {
    auto info = p.find("clientInfo");
    return has_string(p, "protocolVersion") && has_object(p, "capabilities") && info != p.end() &&
           info->is_object() && has_string(*info, "name") && has_string(*info, "version");
  }
  if (method == "tools/call" || method == "prompts/get")
    return has_string(p, "name") && absent_or(p, "arguments", &Json::is_object);
  if (method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
      method == "resources/templates/list")
    return absent_or(p, "cursor", &Json::is_string);
  if (method == "resources/read" || method == "resources/subscribe" || method == "resources/unsubscribe")
    return has_string(p, "uri");
  if (method == "logging/setLevel") return has_string(p, "level");
  if (method == "completion/complete") return has_object(p, "ref") && has_object(p, "argument");
  // contains() has to come first: the const operator[] must not be used with a key that is not
  // there.
  if (method == "notifications/cancelled") return p.contains("requestId") && is_id(p["requestId"]);
  if (method == "notifications/progress")
    return p.contains("progressToken") && is_id(p["progressToken"]) && p.contains("progress") &&
           p["progress"].is_number();
  // Methods without a rule above fit with whatever params object they carry.
  return true;
}

// A UTF-8-safe shortening for the one line on standard error.
std::string render(const Json& msg) {
  std::string s = json::dump(msg);
  if (s.size() <= kMaxRendering) return s;
  return std::string(text::cut_at_char_boundary(s, kMaxRendering)) + "…";
}

Json response(const Json& id, Json answer) { return jsonrpc::reply(id, std::move(answer)); }

std::string line_of(const Json& msg) { return json::dump(msg); }

// The id is null when the message had no usable one, and the answer then carries that null.
Json invalid_request_response(const Incoming& m) {
  return response(m.id, error_answer(kInvalidRequest, "Invalid request"));
}

}  // namespace

// The carriage return goes first, so a line holding nothing else counts as empty. The mark is
// removed after the empty check, so a line of just the mark comes back as an empty view. The
// result points into `raw` and lives no longer than it.
std::optional<std::string_view> frame_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) return std::nullopt;
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  return raw;
}

// There are two ways to reject: an empty result drops the line silently, while returning `m` with
// its initial kind, invalid, makes the session answer "Invalid request". The kind is therefore set
// only once every check has passed.
std::optional<Incoming> classify(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  Json msg = std::move(*parsed);
  Incoming m;
  // Taken before the checks, so that rejected messages have a rendering too.
  m.rendering = render(msg);
  if (!msg.is_object()) return m;  // valid JSON, no JSON-RPC message: answered as invalid
  auto id = msg.find("id");
  if (id != msg.end() && is_id(*id)) m.id = *id;
  // A missing member yields null, which compares unequal to "2.0" just like a wrong version.
  const bool version_ok = msg.value("jsonrpc", Json()) == "2.0";
  auto method = msg.find("method");
  if (method != msg.end()) {
    if (!method->is_string()) return m;
    m.method = method->get<std::string>();
    auto params = msg.find("params");
    // Null params are treated as absent and leave m.params an empty object; an array or a scalar
    // makes the message malformed.
    bool params_ok = params == msg.end() || params->is_null() || params->is_object();
    if (params_ok && params != msg.end() && params->is_object()) m.params = *params;
    // An id that is present but unusable is an error, not a notification: {"jsonrpc": "2.0", "id":
    // null, "method": "ping"} comes out invalid and is answered with a null id.
    bool ok = version_ok && params_ok && params_fit(m.method, m.params) && (id == msg.end() || is_id(*id));
    if (!ok) {
      if (!mcp_method(m.method)) return std::nullopt;
      return m;
    }
    m.kind = id == msg.end() ? Incoming::Kind::notification : Incoming::Kind::request;
    return m;
  }
  bool has_result = msg.contains("result"), has_error = msg.contains("error");
  // Without a method it can only be a response, which needs exactly one of result and error. A
  // null id is allowed here because JSON-RPC uses it in errors for requests whose id could not be
  // read.
  if (version_ok && id != msg.end() && (is_id(*id) || id->is_null()) && has_result != has_error)
    m.kind = Incoming::Kind::response;
  return m;
}

void MessageQueue::push(Incoming m) {
  {
    // The inner scope releases the lock before the notification, so a woken thread does not run
    // straight into a held mutex.
    std::lock_guard lk(mu_);
    items_.push_back(std::move(m));
  }
  cv_.notify_all();
}

void MessageQueue::close(std::chrono::steady_clock::time_point at) {
  {
    std::lock_guard lk(mu_);
    // The first closing time stays, so a second close cannot extend the drain limit counted from
    // it.
    if (!closed_) closed_ = at;
  }
  cv_.notify_all();
}

std::optional<Incoming> MessageQueue::pop() {
  std::unique_lock lk(mu_);
  // Waiting on a condition covers spurious wakeups and messages pushed before the wait began.
  // Items come before the closed state, so what was read before the end of input is still handed
  // out.
  cv_.wait(lk, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Incoming m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<std::chrono::steady_clock::time_point> MessageQueue::closed_at() {
  std::lock_guard lk(mu_);
  return closed_;
}

bool MessageQueue::cancel_waiting(const Json& id) {
  std::lock_guard lk(mu_);
  // Only looks: the notification stays queued and reaches the handler in its turn. The ids are
  // compared as JSON values, so a cancellation of "7" does not touch request 7.
  return std::any_of(items_.begin(), items_.end(), [&](const Incoming& m) {
    if (m.kind != Incoming::Kind::notification || m.method != "notifications/cancelled") return false;
    auto it = m.params.find("requestId");
    return it != m.params.end() && *it == id;
  });
}

// Collects bytes in `pending` until a line feed arrives, since one read may hold several lines or
// just a piece of one. It returns only when reading ends, so cancellations are seen early only if
// the session runs on another thread.
void read_messages(int fd, MessageQueue& queue, const Clock& clock, size_t max_line_bytes) {
  std::string pending;
  bool discarding = false;  // inside a line that grew past the limit
  std::array<char, 1 << 16> buf;
  auto deliver = [&](std::string_view raw) {
    if (auto line = frame_line(raw)) {
      if (auto m = classify(*line)) queue.push(std::move(*m));
    }
  };
  while (true) {
    const ssize_t n = fd_io::read_some(fd, buf.data(), buf.size());
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!discarding) pending.append(chunk);
        // Checked after each append, so `pending` exceeds the limit by at most one read of 64 KiB
        // before it is emptied. From then on the rest of the line is skipped up to its line feed.
        if (pending.size() > max_line_bytes) {
          pending.clear();
          discarding = true;
        }
        break;
      }
      if (!discarding) {
        pending.append(chunk.substr(0, nl));
        // A line can also cross the limit with its last piece, which the check for unfinished
        // lines does not see.
        if (pending.size() <= max_line_bytes) deliver(pending);
      }
      // A line feed ends an oversized line as well, so the next line starts with a clean state.
      pending.clear();
      discarding = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without its line feed still counts.
  if (!discarding && !pending.empty()) deliver(pending);
  // Closing comes after the last delivery: pop reports the end as soon as the queue is closed and
  // empty, and a later message could be missed.
  queue.close(clock.steady());
}

// Works in two phases. The opening loop answers pings and invalid messages until a request opens
// the session, and failing there returns before post_session is ever called. The serving loop then
// handles one message at a time until the queue ends, the drain limit passes or a standard
// exception escapes.
Result<void> run_session(MessageQueue& in, LineOutput& out, Handler& handler, const Clock& clock,
                         const std::function<void(bool)>& post_session) {
  auto post = [&](bool active) {
    // Calling an empty std::function would throw, and the parameter is empty by default.
    if (post_session) post_session(active);
  };
  auto opening_failed = [](std::string text) { return fail("MCP initialize: " + text); };
  auto send_failed = [&](const Result<void>& r, std::string_view step) {
    return opening_failed(fmt::format("Send message error {}, when {}", r.error(), step));
  };

  // Opening: until "initialize", or a request that carries its revision in its metadata.
  std::optional<Incoming> first;
  while (!first) {
    auto m = in.pop();
    if (!m) return opening_failed("connection closed: initialize request");
    // A malformed message does not end the opening, and neither does a failure to write its
    // answer.
    if (m->kind == Incoming::Kind::invalid) {
      (void)out.write_line(line_of(invalid_request_response(*m)));
      continue;
    }
    if (m->kind != Incoming::Kind::request)
      return opening_failed("expect initialized request, but received: " + m->rendering);
    if (m->method == "ping") {
      auto w = out.write_line(line_of(response(m->id, {{"result", Json::object()}})));
      if (!w) return send_failed(w, "sending pre-init ping response");
      continue;
    }
    if (m->method == "initialize") {
      auto w = out.write_line(line_of(response(m->id, handler.initialize(m->params))));
      if (!w) return send_failed(w, "sending initialize response");
      break;
    }
    std::string missing = missing_meta_keys(m->params);
    if (missing.empty()) {
      // This request opens the session and also wants an answer, so it is kept and served first.
      // After "initialize", `first` stays empty because that request has already been answered.
      first = std::move(m);
      break;
    }
    // The client gets its error answer before the session fails, so it can tell which keys were
    // wrong.
    auto w = out.write_line(line_of(response(
        m->id, error_answer(kInvalidParams,
                            "request _meta is missing or has malformed required fields: " + missing))));
    if (!w) return send_failed(w, "sending pre-init metadata error response");
    return opening_failed("expect initialized request, but received: " + m->rendering);
  }

  post(true);
  auto serve_one = [&](const Incoming& m) {
    if (m.kind == Incoming::Kind::invalid) {
      (void)out.write_line(line_of(invalid_request_response(m)));
      return;
    }
    if (m.kind == Incoming::Kind::notification) {
      handler.notification(m.method, m.params);
      return;
    }
    if (m.kind != Incoming::Kind::request) return;  // responses are not awaited
    // A request the client has already given up on is not started; one cancelled while its tool
    // ran keeps what the tool did, but its answer is dropped.
    if (in.cancel_waiting(m.id)) return;
    Json answer = handler.request(m.method, m.params);
    if (in.cancel_waiting(m.id)) return;
    (void)out.write_line(
        line_of(response(m.id, std::move(answer))));  // a lost answer does not end the session
  };
  Result<void> outcome;
  try {
    if (first) serve_one(*first);
    while (auto m = in.pop()) {
      // Checked between messages only, so a running request is never cut short. With input closed
      // at second 10, a message taken at 14.9 is served, and one taken at 15 ends the loop without
      // an error.
      if (auto closed = in.closed_at(); closed && clock.steady() - *closed >= kDrainLimit) break;
      serve_one(*m);
    }
  } catch (const std::exception& e) {
    std::string why = e.what();
    // Keeps the error text on a single line.
    std::replace(why.begin(), why.end(), '\n', ' ');
    outcome = fail("MCP serve: " + why);
  }
  // Reached after a normal end and after a caught exception alike, so it pairs with the post(true)
  // above.
  post(false);
  return outcome;
}

Result<void> StdoutLines::write_line(std::string_view line) {
  // The line and its feed go out together without a copy of the line: a screenshot's answer is
  // megabytes.
  static const char feed = '\n';
  // iovec has no const form; writev only reads through these pointers.
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&feed), 1}};
  iovec* next = parts;
  int left = 2;
  while (left > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, next, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero result does not set errno, so it is reported as EIO; retrying it could loop forever.
    if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
    auto done = static_cast<size_t>(n);
    // Drops the parts that are fully written, then moves into the partly written one. For a
    // 10-byte line, n = 4 leaves 6 bytes and the feed, n = 10 leaves just the feed, and n = 11
    // finishes.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

Json error_answer(int code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}}};
}

Json result_answer(Json result) { return {{"result", std::move(result)}}; }

// The version only has to be present, while the capabilities must also be an object. Whether the
// version is a known string is checked in meta_refusal, not here.
std::string missing_meta_keys(const Json& params) {
  const Json& meta = meta_of(params);
  std::string missing;
  if (!meta.contains(kMetaProtocolVersion)) missing = kMetaProtocolVersion;
  auto caps = meta.find(kMetaClientCapabilities);
  if (caps == meta.end() || !caps->is_object()) {
    if (!missing.empty()) missing += ", ";
    missing += kMetaClientCapabilities;
  }
  return missing;
}

bool known_revision(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return std::find(kKnownRevisions.begin(), kKnownRevisions.end(), s) != kKnownRevisions.end();
}

Json known_revisions() {
  Json out = Json::array();
  for (std::string_view r : kKnownRevisions) out.push_back(r);
  return out;
}

std::string negotiate(const Json& requested) {
  // The metadata revision is known but is not agreed on by handshake. So "2025-03-26" is answered
  // with itself, while "2026-07-28", an unknown string or a non-string gets "2025-11-25".
  if (known_revision(requested) && requested.get_ref<const std::string&>() != kMetaRevision)
    return requested.get<std::string>();
  return std::string(kPreferredRevision);
}

std::optional<Json> meta_refusal(std::string_view method, const Json& params) {
  const Json& meta = meta_of(params);
  auto version = meta.find(kMetaProtocolVersion);
  // Also refuses a version that is not a string, which the get_ref<const std::string&> further
  // down depends on: it would throw on another type.
  if (version != meta.end() && !known_revision(*version)) {
    Json err = error_answer(kUnsupportedProtocolVersion, "Unsupported protocol version");
    err["error"]["data"] = {{"requested", *version}, {"supported", known_revisions()}};
    return err;
  }
  // server/discover needs the keys even when no version is declared; other methods need them only
  // from the metadata revision on.
  bool meta_style = method == "server/discover" ||
                    (version != meta.end() && version->get_ref<const std::string&>() >= kMetaRevision);
  if (meta_style) {
    std::string missing = missing_meta_keys(params);
    if (!missing.empty())
      return error_answer(kInvalidParams,
                          "request _meta is missing or has malformed required fields: " + missing);
    // Comes after the key check, so a ping that lacks a key is told about the key and not that the
    // method is unknown.
    if (method == "ping") return error_answer(kMethodNotFound, "ping");
  }
  return std::nullopt;
}

Json default_answer(std::string_view method) {
  if (method == "prompts/list") return result_answer({{"prompts", Json::array()}});
  if (method == "resources/list") return result_answer({{"resources", Json::array()}});
  if (method == "resources/templates/list") return result_answer({{"resourceTemplates", Json::array()}});
  if (method == "completion/complete") return result_answer({{"completion", {{"values", Json::array()}}}});
  return error_answer(kMethodNotFound, std::string(method));
}

}  // namespace quilm::mcp_stdio

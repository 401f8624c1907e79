/*
 * Converts between OpenCode's JSON and the forms the engine works with. Outgoing, it builds the
 * bodies for creating a session, sending a prompt and answering a question; incoming, it cuts
 * stream bytes into event records and turns tool parts and questions into timeline events. Fields
 * that are missing or of the wrong type mostly lead to a default or are passed over, so one odd
 * record does not end a run. The framer keeps unfinished bytes between reads; the run registry and
 * the stream state belong to the caller.
 */
#include "engine/adapters/opencode/helpers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/unique_fd.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"
#include "engine/timeline.h"

namespace quilm::engine::opencode_session {

namespace {

using json_util::member;
using json_util::text_at;

// Takes one segment per round: "/limit/context" looks up "limit", then "context" inside it. The
// pointer must begin with "/", because the first character of each segment is removed unchecked.
// An empty pointer gives the value itself, and "~" escapes are not decoded.
const Json* at_pointer(const Json& value, const char* pointer) {
  const Json* cur = &value;
  std::string_view rest(pointer);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const std::size_t slash = rest.find('/');
    const std::string key(rest.substr(0, slash));
    cur = member(*cur, key.c_str());
    if (!cur) return nullptr;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return cur;
}

// Anything but a string with visible content gives no value, which lets error_text move on to its
// next candidate.
std::optional<std::string> non_blank(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Counts code points while `i` moves on in bytes, so the cut never splits a character: two
// characters of "é1x" are three bytes. A shorter text comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) (void)text::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

Result<std::uint16_t> free_port() {
  auto failed = [](int err) {
    return fail(fmt::format("no free port for opencode serve: {}", std::strerror(err)));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to choose a port at bind; getsockname then reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed(errno);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

ContextWindows context_windows(const Json& config) {
  ContextWindows out;
  const Json* providers = member(config, "provider");
  if (!providers || !providers->is_object()) return out;
  for (const auto& [provider, entry] : providers->items()) {
    const Json* models = member(entry, "models");
    if (!models || !models->is_object()) continue;
    for (const auto& [model, spec] : models->items()) {
      const Json* limit = at_pointer(spec, "/limit/context");
      if (!limit) continue;
      // The number may be stored as unsigned or as signed, so both are accepted. The sign is
      // tested before the cast, since -1 would otherwise become a huge limit; fractions and
      // strings are skipped.
      if (limit->is_number_unsigned())
        out[provider + "/" + model] = limit->get<std::uint64_t>();
      else if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0)
        out[provider + "/" + model] = static_cast<std::uint64_t>(limit->get<std::int64_t>());
    }
  }
  return out;
}

Json fill_context_window(Json usage, const Json& info, const ContextWindows& windows) {
  if (!usage.is_object() || usage.contains("model_context_window")) return usage;
  const std::string* provider = text_at(info, "providerID");
  const std::string* model = text_at(info, "modelID");
  if (!provider || !model || provider->empty() || model->empty()) return usage;
  // The key must be joined just as context_windows joins it: provider "a" with model "b/c" is
  // looked up as "a/b/c".
  auto it = windows.find(*provider + "/" + *model);
  if (it != windows.end()) usage["model_context_window"] = it->second;
  return usage;
}

std::optional<std::string> error_text(const Json& record) {
  for (const char* pointer : {"/error/data/message", "/error/message", "/data/message"})
    if (auto t = non_blank(at_pointer(record, pointer))) return t;
  // Reached when no nested message was found; it gives a text only when "error" is itself a
  // string, not an object.
  return non_blank(member(record, "error"));
}

std::string permission_reply(const std::optional<std::string>& permission) {
  return permission && *permission == "bypass" ? "always" : "once";
}

Json parse_question(const Json& question) {
  Json out = Json::object();
  const std::string* text = text_at(question, "question");
  out["question"] = text ? *text : std::string();
  const std::string* header = text_at(question, "header");
  out["header"] = header ? *header : std::string("提问");
  const Json* multiple = member(question, "multiple");
  // Only a JSON true counts; a text such as "true" or a number gives false.
  out["multiSelect"] = multiple && multiple->is_boolean() && multiple->get<bool>();
  const Json* options = member(question, "options");
  out["options"] = options ? *options : Json::array();
  return out;
}

Json parse_questions(const Json& request) {
  Json out = Json::array();
  const Json* questions = member(request, "questions");
  if (!questions || !questions->is_array()) return out;
  for (const Json& q : *questions) out.push_back(parse_question(q));
  return out;
}

std::optional<Json> answer_question(const Json& request, const Json& answers) {
  const Json* questions = member(request, "questions");
  if (!questions || !questions->is_array() || !answers.is_object()) return std::nullopt;
  Json out = Json::array();
  for (const Json& q : *questions) {
    // The text goes through parse_question because the answers are keyed by what the user was
    // shown. A change to how that function fills "question" must keep the two equal.
    const std::string text = parse_question(q)["question"].get<std::string>();
    Json list = Json::array();
    if (const Json* given = member(answers, text.c_str())) {
      if (given->is_array()) {
        for (const Json& v : *given)
          if (v.is_string()) list.push_back(v);
      } else if (given->is_string()) {
        list.push_back(*given);
      }
    }
    // Added even when nothing was answered, as the position is what ties an answer to its
    // question: with only the second of two answered "Yes", the result is [[], ["Yes"]].
    out.push_back(std::move(list));
  }
  return out;
}

void map_tool_part(const RunContext& ctx, reader::StreamState& state, const Json& part) {
  const std::string* tool_name = text_at(part, "tool");
  std::string name = tool_name ? *tool_name : std::string("tool");
  const Json& s = json_util::member_or_null(part, "state");
  const std::string* status_text = text_at(s, "status");
  const std::string status = status_text ? *status_text : std::string();
  if (status == "completed" || status == "error") {
    Json result;
    if (status == "error") {
      const std::string* error = text_at(s, "error");
      result = Json::object();
      result["text"] = error ? *error : std::string("tool error");
      result["isError"] = true;
    } else if (const Json* output = member(s, "output")) {
      result = *output;
    }
    // The result is wrapped explicitly so that the optional is set even when it holds JSON null,
    // as it does for a completed part without "output".
    reader::dispatch_run_event(ctx, state,
                               tool::todo_tool_event(std::move(name), std::optional<Json>(result)));
  } else if (status == "running" || status == "pending") {
    std::optional<Json> input;
    if (const Json* in = member(s, "input")) input = *in;
    reader::dispatch_run_event(ctx, state, tool::tool_event(std::move(name), input));
  }
}

void park_question(const RunContext& ctx, reader::StreamState& state, const Json& request,
                   const std::string& origin, const std::string& directory) {
  const std::string* id = text_at(request, "id");
  Json questions = parse_questions(request);
  // Checked before anything is parked or dispatched, so a rejected request leaves no trace in the
  // registry or on the timeline.
  if (!id || id->empty() || questions.empty()) return;
  const std::string request_id = *id;
  Json input = Json::object();
  input["questions"] = std::move(questions);
  // The answer route is parked before the question is shown.
  if (ctx.registry)
    if (std::optional<RunEntry> run = ctx.registry->get_run(ctx.run_id)) {
      Json route = Json::object();
      route["origin"] = origin;
      route["directory"] = directory;
      route["requestId"] = request_id;
      // The request is kept in OpenCode's own form, since answer_question needs its "questions"
      // list to put the answers in order.
      route["request"] = request;
      Json parked = Json::object();
      parked["opencode"] = std::move(route);
      run->questions->put(request_id, std::move(parked));
    }
  reader::dispatch_run_event(ctx, state, timeline::Question{request_id, std::nullopt, std::move(input)});
}

Json session_create_body(std::string_view prompt) {
  Json body = Json::object();
  std::string_view trimmed = text::trim(prompt);
  if (!trimmed.empty()) body["title"] = first_chars(trimmed, 40);
  return body;
}

Json prompt_body(const std::string& prompt, const std::vector<images::ImageAttachment>& images,
                 const std::optional<std::string>& model, const std::optional<std::string>& permission,
                 const std::optional<std::string>& effort) {
  Json parts = Json::array();
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = prompt;
  parts.push_back(std::move(text));
  for (const images::ImageAttachment& image : images) {
    Json file = Json::object();
    file["type"] = "file";
    file["mime"] = image.mime_type;
    // The image data is inserted as it stands, so it must already be base64 text.
    file["url"] = fmt::format("data:{};base64,{}", image.mime_type, image.data);
    parts.push_back(std::move(file));
  }
  Json body = Json::object();
  body["parts"] = std::move(parts);
  if (model) {
    // Only the first slash separates: "a/b/c" gives provider "a" and model "b/c", which matches
    // the keys of context_windows. A model without a slash is left out of the body.
    if (const std::size_t slash = model->find('/'); slash != std::string::npos) {
      Json m = Json::object();
      m["providerID"] = model->substr(0, slash);
      m["modelID"] = model->substr(slash + 1);
      body["model"] = std::move(m);
    }
  }
  if (permission && *permission == "plan") body["agent"] = "plan";
  if (effort) {
    std::string_view variant = text::trim(*effort);
    if (!variant.empty()) body["variant"] = std::string(variant);
  }
  return body;
}

// Each call appends, takes out all finished blocks and keeps the rest. If one read ends in "data:
// {}\n", nine bytes are scanned; when the next brings "\n", the search starts at byte 8 and finds
// the pair there.
Result<std::vector<Json>> EventFramer::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<Json> out;
  std::size_t start = 0;
  // What was searched before holds no blank line; it may still end with the first of its two
  // newlines, so the search resumes one byte early.
  std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  for (std::size_t end; (end = buffer_.find("\n\n", from)) != std::string::npos;) {
    // The view points into the buffer, so the buffer must not change inside this loop; the
    // finished blocks are erased together afterwards.
    take_block(std::string_view(buffer_).substr(start, end - start), out);
    start = from = end + 2;
  }
  buffer_.erase(0, start);
  // What remains has been searched to its end, so its size is where the next call resumes.
  scanned_ = buffer_.size();
  // Measured after the finished blocks are gone, so a large read of many small blocks passes; only
  // the unfinished remainder counts.
  if (buffer_.size() > kMaxBlockBytes)
    return fail(fmt::format("event stream block exceeds {} bytes", kMaxBlockBytes));
  return out;
}

void EventFramer::take_block(std::string_view block, std::vector<Json>& out) const {
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    const std::string data = text::from_utf8_lossy(text::trim(line.substr(5)));
    Result<Json> event = json::parse(data);
    // A line that is not valid JSON is skipped and the rest of the block is still read.
    if (!event) continue;
    const Json* props = member(*event, "properties");
    const std::string* session = props ? text_at(*props, "sessionID") : nullptr;
    // Events without a session id are dropped as well, not only those of other sessions.
    if (session && *session == session_id_) out.push_back(std::move(*event));
  }
}

}  // namespace quilm::engine::opencode_session

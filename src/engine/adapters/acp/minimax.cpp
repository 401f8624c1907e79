/*
 * Connects MiniMax sessions to the shared ACP client and the run's timeline. A permission request
 * is parked as a question together with a map from label to option id, and answer_question uses
 * that map to turn the chosen label into the agent's reply. Mode and model aren't fixed names:
 * they are looked up in the lists the agent sends when it opens a session, with parse_model_key as
 * the common reader of model values. The usage readers drop malformed counts, and Grok's usage
 * builds on one of them. Listing the models needs a real session, so list_models starts an agent,
 * opens one, and ends the process before it reads the reply.
 */
#include "engine/adapters/acp/minimax.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/grok_kimi.h"
#include "engine/adapters/acp/session.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/image_refs.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"
#include "engine/stream/tail.h"
#include "engine/timeline.h"

namespace quilm::engine::minimax_acp {

namespace {

// Absent, fractional and negative values all count as missing. The unsigned case is read first so
// that counts beyond the signed 64-bit range keep their value.
std::optional<std::uint64_t> non_negative(const Json& obj, const char* key) {
  const Json* v = json_util::member(obj, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 have to be
  // cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Prefers the agent's own error, such as "session/new: not logged in", then what the process wrote
// to stderr, then the generic text of the failure.
std::string rpc_error_message(const acp::RpcFailure& failure, const std::string& stderr_text) {
  if (const acp::RpcError* rpc = failure.rpc()) {
    std::string rest(text::trim(fmt::format("{}: {}", rpc->method, rpc->message)));
    if (!rest.empty()) return rest;
  }
  std::string err(text::trim(stderr_text));
  // Stderr is free-form process output that ends up in a message, so it goes through the masking
  // first.
  if (!err.empty()) return reader::mask_secrets(err);
  return acp::rpc_failure_text(failure);
}

std::optional<std::int64_t> rpc_error_code(const acp::RpcFailure& failure) {
  if (const acp::RpcError* rpc = failure.rpc()) return rpc->code;
  return std::nullopt;
}

// The code comes from whichever RPC error occurred, and a failure without one gets -32603,
// JSON-RPC's internal error.
acp::AcpRpcError rpc_error_of_request(const acp::RpcFailure& failure, const std::string& method) {
  acp::AcpRpcError e;
  e.code = rpc_error_code(failure).value_or(-32603);
  e.message = acp::rpc_failure_text(failure);
  // The agent's bare message replaces the generic text only if the error belongs to the method
  // asked about; an error of another request keeps the text that describes the failure as a whole.
  if (const acp::RpcError* rpc = failure.rpc(); rpc && rpc->method == method) {
    std::string msg(text::trim(rpc->message));
    if (!msg.empty()) e.message = msg;
  }
  return e;
}

// Reads the parameters of a "session/update" notification and ignores the other kinds of update.
// Both numbers must be present, since a fill level without the window size (or the reverse) gives
// no usage.
std::optional<Json> usage_update_tokens(const Json& params) {
  const Json* u = json_util::member(params, "update");
  if (!u) return std::nullopt;
  const std::string* kind = json_util::text_at(*u, "sessionUpdate");
  if (!kind || *kind != "usage_update") return std::nullopt;
  auto used = non_negative(*u, "used");
  auto size = non_negative(*u, "size");
  if (!used || !size) return std::nullopt;
  Json usage = Json::object();
  usage["input_tokens"] = *used;
  usage["model_context_window"] = *size;
  return usage;
}

std::optional<Json> prompt_result_usage(const Json& result) {
  const Json* meta = json_util::member(result, "_meta");
  if (!meta || !meta->is_object()) return std::nullopt;
  auto in = non_negative(*meta, "inputTokens");
  auto out = non_negative(*meta, "outputTokens");
  auto total = non_negative(*meta, "totalTokens");
  // The agent's own total has priority. Without it, 1200 input and 300 output tokens give 1500; if
  // just one of the two is known there is no total, and the function returns nothing.
  if (!total && in && out) total = *in + *out;
  if (!total) return std::nullopt;
  Json usage = Json::object();
  usage["totalTokens"] = *total;
  if (in) usage["inputTokens"] = *in;
  if (out) usage["outputTokens"] = *out;
  return usage;
}

// The outcome is nested, {"outcome": {"outcome": "cancelled"}}, unlike Grok's flat form. It
// answers a request that can't be shown as well as a question the user dismissed.
Json cancelled_reply(const Json& id) {
  Json outcome = Json::object();
  outcome["outcome"] = "cancelled";
  Json result = Json::object();
  result["outcome"] = std::move(outcome);
  return acp::jsonrpc_result(id, std::move(result));
}

// Returns a reply only when there is nothing to choose from; otherwise the question is parked and
// the agent waits until answer_question builds the reply from the stored context.
std::optional<Json> permission_question(const RunContext& ctx, reader::StreamState& state, const Json& id,
                                        const Json& params) {
  const Json* options = json_util::member(params, "options");
  if (!options || !options->is_array()) return cancelled_reply(id);
  Json option_map = Json::object();
  Json listed = Json::array();
  for (const Json& o : *options) {
    // The id may stand under either name. An option without one is skipped, because choosing it
    // couldn't be reported back.
    const std::string* oid = json_util::text_at(o, "optionId");
    if (!oid) oid = json_util::text_at(o, "id");
    if (!oid) continue;
    const std::string* kind = json_util::text_at(o, "kind");
    std::string label;
    // The label falls back from a non-blank name to the kind and then to the id, so an option is
    // not shown without a source for its text.
    if (const std::string* name = json_util::text_at(o, "name"); name && !text::trim(*name).empty())
      label = std::string(text::trim(*name));
    else if (kind)
      label = *kind;
    else
      label = *oid;
    // The user's answer carries only the label, so this map is the way back: a name "Allow once"
    // with optionId "a1" is stored as "Allow once" -> "a1".
    option_map[label] = *oid;
    Json entry = Json::object();
    entry["label"] = label;
    entry["description"] = kind ? *kind : std::string();
    listed.push_back(std::move(entry));
  }
  // All options may have been skipped above; a question without choices could not be answered, so
  // the request is cancelled at once.
  if (listed.empty()) return cancelled_reply(id);
  std::string title = "MiniMax 请求执行一个操作";
  std::optional<std::string> tool_use;
  // The tool call is optional. Without a title the default text stays, and without an id the
  // question isn't tied to a tool use.
  if (const Json* call = json_util::member(params, "toolCall")) {
    if (const std::string* t = json_util::text_at(*call, "title"); t && !text::trim(*t).empty())
      title = std::string(text::trim(*t));
    if (const std::string* tid = json_util::text_at(*call, "toolCallId")) tool_use = *tid;
  }
  Json question = Json::object();
  question["question"] = title;
  question["header"] = "MiniMax";
  question["multiSelect"] = false;
  question["options"] = std::move(listed);
  Json context = Json::object();
  context["rpcId"] = id;
  context["options"] = std::move(option_map);
  Json input = Json::object();
  input["questions"] = Json::array({std::move(question)});
  input[std::string(acp::engine_traits("minimax").answer_route)] = std::move(context);
  reader::dispatch_run_event(ctx, state,
                             timeline::Question{acp_question_request_id(id), tool_use, std::move(input)});
  return std::nullopt;
}

// No answers means the question was dismissed and gives the cancelled reply. Otherwise the label
// must be in the stored map, and the reply carries the option id instead of the label.
Result<Json> answer_question(const Json& context, const std::optional<Json>& answers) {
  const Json* rpc_id = json_util::member(context, "rpcId");
  if (!rpc_id || rpc_id->is_null()) return fail("MiniMax permission context is missing the request id");
  if (!answers) return cancelled_reply(*rpc_id);
  if (!answers->is_object()) return fail("MiniMax answers must be an object keyed by the question text");
  const Json* options = json_util::member(context, "options");
  if (!options || !options->is_object()) return fail("MiniMax permission context is missing its option map");
  const std::string* label = nullptr;
  // Takes the first text value and doesn't compare its key, since permission_question asks a
  // single question. Values that aren't texts are passed over, so an array of labels alone is
  // refused.
  for (const auto& [key, value] : answers->items()) {
    if (value.is_string()) {
      label = &value.get_ref<const std::string&>();
      break;
    }
  }
  if (!label) return fail("MiniMax answer must carry the chosen option label");
  const std::string* option_id = json_util::text_at(*options, label->c_str());
  if (!option_id)
    return fail("MiniMax only accepts the declared options for this ask (unknown `" + *label + "`)");
  Json outcome = Json::object();
  outcome["outcome"] = "selected";
  outcome["optionId"] = *option_id;
  Json result = Json::object();
  result["outcome"] = std::move(outcome);
  return acp::jsonrpc_result(*rpc_id, std::move(result));
}

void apply_session_update(const RunContext& ctx, reader::StreamState& state, AcpSessionState& session,
                          const Json& params) {
  // The same application as the Grok and Kimi sessions: no chunk is held back.
  grok_acp::map_tool_result(ctx, state, session, params);
}

// The result is a single text block: image paths don't get blocks of their own but go into the
// note that forms the text.
Json prompt_blocks(const std::string& prompt, const std::vector<std::string>& image_paths,
                   const std::string& workspace) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = images::minimax_image_note(prompt, image_paths, workspace);
  return Json::array({std::move(block)});
}

std::optional<std::string> session_id_of(const Json& reply) {
  return acp::session_id_in(reply, acp::engine_traits("minimax"));
}

// Exact, case-sensitive match against the four known modes; an absent or unknown request becomes
// "auto". select_mode relies on this to have a keyword list for any input.
std::string resolve_permission(const std::optional<std::string>& requested) {
  if (requested)
    for (const char* m : {"auto", "manual", "plan", "bypass"})
      if (*requested == m) return *requested;
  return "auto";
}

// Finds the agent's mode by keywords because its ids aren't fixed. For "bypass", an entry with id
// "m2" and name "Full access" matches through "full" and gives "m2". Nothing is returned if there
// is no list or no match.
std::optional<std::string> select_mode(const std::string& permission, const Json& reply) {
  const Json* list = nullptr;
  if (const Json* modes = json_util::member(reply, "modes"))
    list = json_util::member(*modes, "availableModes");
  // The nested list is preferred; the top-level one is tried when the nested one is missing or
  // isn't an array.
  if (!list || !list->is_array()) list = json_util::member(reply, "availableModes");
  if (!list || !list->is_array()) return std::nullopt;
  const std::string p = resolve_permission(permission);
  std::vector<std::string> keywords;
  if (p == "plan")
    keywords = {"plan"};
  else if (p == "bypass")
    keywords = {"bypass", "full", "yolo", "danger"};
  else if (p == "manual")
    keywords = {"ask", "manual"};
  else
    keywords = {"auto", "accept", "smart"};
  auto matches = [&](const std::string& text) {
    const std::string l = lower(text);
    for (const std::string& k : keywords)
      if (l.find(k) != std::string::npos) return true;
    return false;
  };
  // The agent's order decides, not the order of the keywords: the first entry containing any of
  // them wins. Id and name are searched together, but the id is returned.
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    const std::string* id = json_util::text_at(entry, "id");
    if (!id) continue;
    const std::string* name = json_util::text_at(entry, "name");
    if (matches(*id + " " + (name ? *name : std::string()))) return *id;
  }
  // Entries may also be plain texts that serve as their own id. They are considered only after no
  // object entry has matched.
  for (const Json& entry : *list)
    if (entry.is_string() && matches(entry.get<std::string>())) return entry.get<std::string>();
  return std::nullopt;
}

// Only "manual" and "bypass" have values of their own; everything else, "plan" included, gives
// "auto".
std::string permission_mode_value(const std::string& permission) {
  if (permission == "manual") return "default";
  if (permission == "bypass") return "bypassPermissions";
  return "auto";
}

// Splits a value into "provider/model" and a variant: "m:p1:x1:v:thinking" gives "p1/x1" and
// "thinking", while "m:p1:x1" gives "p1/x1" and an empty variant. Anything without the leading "m"
// or with a blank provider or model is rejected.
std::optional<std::pair<std::string, std::string>> parse_model_key(const std::string& value) {
  std::vector<std::string_view> parts;
  std::string_view rest = value;
  for (;;) {
    auto colon = rest.find(':');
    // Empty parts are kept, so positions stay fixed: "m::x1" has three parts with a blank provider
    // and fails the check below, instead of shifting the model into its place.
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 3 || parts[0] != "m") return std::nullopt;
  std::string provider(text::trim(parts[1]));
  std::string model(text::trim(parts[2]));
  if (provider.empty() || model.empty()) return std::nullopt;
  std::string variant;
  // A fifth part counts as the variant only after the marker "v"; otherwise the variant stays
  // empty and the key is still valid.
  if (parts.size() >= 5 && parts[3] == "v") variant = std::string(text::trim(parts[4]));
  return std::make_pair(provider + "/" + model, variant);
}

namespace {
// Returns a pointer into the reply, so the reply must outlive its use. Null means that the agent
// offers no "model" option.
const Json* model_entry(const Json& reply) {
  const Json* options = json_util::member(reply, "configOptions");
  if (!options || !options->is_array()) return nullptr;
  for (const Json& o : *options) {
    const std::string* id = json_util::text_at(o, "id");
    if (id && *id == "model") return &o;
  }
  return nullptr;
}

bool iequals(std::string_view a, std::string_view b) {
  // The length check also keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

// Returns the agent's full option value, not the parsed name, because that is the text the agent
// itself listed. Nothing is returned if the model isn't offered.
std::optional<std::string> model_option_value(const Json& reply, const std::string& model,
                                              const std::optional<std::string>& effort) {
  // Cuts off a "#" suffix: "p1/x1#fast" is looked up as "p1/x1". Without a "#", find gives npos
  // and the whole name remains.
  std::string wanted(text::trim(std::string_view(model).substr(0, model.find('#'))));
  const Json* entry = model_entry(reply);
  if (!entry) return std::nullopt;
  const Json* options = json_util::member(*entry, "options");
  if (!options || !options->is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> candidates;  // value, variant
  for (const Json& o : *options) {
    const std::string* value = json_util::text_at(o, "value");
    if (!value) continue;
    auto key = parse_model_key(*value);
    if (key && iequals(key->first, wanted)) candidates.emplace_back(*value, key->second);
  }
  if (candidates.empty()) return std::nullopt;
  // Only "off" and "none" ask for the variant-free value; any other effort, and no effort at all,
  // prefers "thinking". With "m:p1:x1" and "m:p1:x1:v:thinking" on offer, "off" picks the first
  // and "high" the second.
  const bool plain = effort && (*effort == "off" || *effort == "none");
  for (const auto& [value, variant] : candidates)
    if (plain ? variant.empty() : variant == "thinking") return value;
  // The model exists but not in the preferred variant, so the first one listed is used.
  return candidates.front().first;
}

// Lists each model once, however many variants the agent offers, with the current one in front.
// Values that parse_model_key rejects are left out.
std::vector<MinimaxProbeModel> config_options_models(const Json& reply) {
  std::vector<MinimaxProbeModel> out;
  const Json* entry = model_entry(reply);
  if (!entry) return out;
  const Json* options = json_util::member(*entry, "options");
  if (!options || !options->is_array() || options->empty()) return out;
  std::optional<std::string> current;
  if (const std::string* cv = json_util::text_at(*entry, "currentValue"))
    if (auto key = parse_model_key(*cv)) current = key->first;
  for (const Json& o : *options) {
    const std::string* value = json_util::text_at(o, "value");
    if (!value) continue;
    auto key = parse_model_key(*value);
    if (!key) continue;
    bool seen = false;
    // The first variant listed provides the entry and its name; later ones with the same id are
    // skipped.
    for (const auto& m : out) seen = seen || m.id == key->first;
    if (seen) continue;
    MinimaxProbeModel m;
    m.id = key->first;
    if (const std::string* name = json_util::text_at(o, "name")) {
      std::string_view n = *name;
      // The part after the separator is cut off, so "X1 · Thinking" is listed as "X1", which fits
      // an entry that stands for all variants.
      if (auto sep = n.find(" \u00b7 "); sep != std::string_view::npos) n = n.substr(0, sep);
      std::string t(text::trim(n));
      if (!t.empty()) m.name = t;
    }
    m.current = current && *current == m.id;
    out.push_back(std::move(m));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Moves the current model to the front and keeps the order of the others: [a, b, c] with c
    // current becomes [c, a, b]. Ids are unique in the list, so at most one entry is current and
    // the loop can stop.
    if (!out[i].current) continue;
    // Has to be moved out before the erase, which destroys the element.
    MinimaxProbeModel first = std::move(out[i]);
    out.erase(out.begin() + static_cast<long>(i));
    out.insert(out.begin(), std::move(first));
    break;
  }
  return out;
}

// Takes its arguments by value, so the coroutine owns them across its suspensions. A failed start
// ends it at once; after that both outcomes of the requests lead through the termination of the
// child.
runtime::Task<Result<std::vector<MinimaxProbeModel>>> list_models(std::string program, std::string folder) {
  using namespace std::chrono_literals;
  MinimaxEngine engine;
  Result<EngineCommand> command = engine.build_session_command(RunSpec{}, program);
  if (!command) co_return fail(std::move(command).error());
  // Owns the command and a copy of the folder, because it is handed to on_blocking and shouldn't
  // depend on this frame's variables.
  auto start = [command = std::move(*command), folder]() {
    return acp::spawn_acp_agent(command, "minimax", folder);
  };
  acp::AcpSession session;
  QCO_ASSIGN_OR_RETURN(session.process, co_await runtime::on_blocking(std::move(start)));
  const std::atomic<bool> never{false};
  const acp::AgentMessageHandler handler = acp::ignore_all_handler();
  const std::optional<std::string> no_session;
  acp::RpcResult<Json> reply = co_await acp::request_and_wait(session, "initialize", acp::initialize_params(),
                                                              15s, never, handler, no_session);
  // The session is requested only after a successful handshake; otherwise reply keeps the first
  // error, which is reported below.
  if (reply) {
    Json params = Json::object();
    std::error_code ec;
    // The error_code overload gives an empty path on failure instead of throwing; an exception
    // here would skip terminate_child.
    params["cwd"] = std::filesystem::temp_directory_path(ec).string();
    params["mcpServers"] = Json::array();
    reply = co_await acp::request_and_wait(session, "session/new", std::move(params), 90s, never, handler,
                                           no_session);
  }
  // Comes before the check of the reply so that the process is ended after a failure too.
  co_await acp::terminate_child(session.process);
  if (!reply) co_return fail(acp::rpc_failure_text(reply.error()));
  co_return config_options_models(*reply);
}

}  // namespace quilm::engine::minimax_acp

/*
 * Translates between the JSON-RPC messages of two agents and the run's timeline. A request for
 * user input becomes a question event whose input holds the questions to show and, under the
 * engine's answer route, the context needed to build the reply later. The handler returns no value
 * once the question is parked, or a finished reply when the request can't be shown. When the user
 * answers or dismisses the question, answer_question receives that stored context and produces the
 * JSON-RPC result, so whatever it reads must have been put there at parking time. The rest maps
 * permissions, models and efforts to values Kimi accepts, reads Grok's usage and session id, and
 * closes questions left open.
 */
#include "engine/adapters/acp/grok_kimi.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/codec.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"

namespace quilm::engine {

// Only names the question in the timeline. The reply uses the id kept as "rpcId" in the route, so
// a numeric id such as 7 becomes "7" here but still goes back to the agent as a number.
std::string acp_question_request_id(const Json& id) {
  if (auto t = acp::json_id_string(id)) return *t;
  return json::dump(id);
}

namespace {

// Empty when the request names no tool call; the question is then parked without a link to one.
std::optional<std::string> tool_use_id(const Json& params) {
  if (const std::string* t = json_util::text_at(params, "toolCallId")) return *t;
  return std::nullopt;
}

// Lines of a text: split at line feeds, a trailing carriage return removed, no line after a final
// line feed.
std::vector<std::string> message_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For "a\r\nb\n" the loop yields "a" and "b": after the second line feed start is 5, the size of
  // the text, so no empty line follows. Blank lines in the middle are kept and count towards the
  // total that parse_form_field compares.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Must leave before the next statement: npos + 1 wraps to 0, and the scan would start again
    // from the beginning.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The index is the rank by which effort_config_value measures distance, so the order matters. A
// new entry also has to be reflected in the loop bound of ladder_position and in the fallback rank
// 4, which is "medium".
constexpr const char* kLadder[] = {"off",  "none",  "minimal", "low",  "medium",
                                   "high", "xhigh", "max",     "ultra"};

// Exact, case-sensitive match. Values such as "on" have no rank and give nothing, which keeps them
// out of the nearest-value search.
std::optional<int> ladder_position(std::string_view effort) {
  for (int i = 0; i < 9; ++i)
    if (effort == kLadder[i]) return i;
  return std::nullopt;
}

}  // namespace

namespace kimi_acp {

// Extends the shared parameters in place, so the other client capabilities stay. The form
// capability announced here is the one whose "elicitation/create" requests the turn handler passes
// to handle_elicitation.
Json initialize_params() {
  Json p = acp::initialize_params();
  Json elicitation = Json::object();
  elicitation["form"] = Json::object();
  p["clientCapabilities"]["elicitation"] = std::move(elicitation);
  return p;
}

std::string session_mode_for_permission(const std::optional<std::string>& permission) {
  return permission && *permission == "plan" ? "plan" : "yolo";
}

// The sentinel wins over a requested model and also stands in when none was requested, so the
// session then gets a "model" option in either case. A change entry without a value doesn't count.
std::optional<std::string> env_model_sentinel(const std::optional<std::string>& model,
                                              const EngineCommand& command) {
  auto change = command.env_change("KIMI_MODEL_API_KEY");
  if (change && *change) return std::string("__kimi_env_model__");
  return model;
}

// Tries the choices from most to least specific: a leading "on" switch, the effort itself, "off"
// for "none", "on" elsewhere in the list, the nearest rank, then the first text value. If the
// reply has no usable "thinking" option, the effort is returned unchanged.
std::string effort_config_value(const std::string& effort, const Json& session_reply) {
  const Json* options = json_util::member(session_reply, "configOptions");
  if (!options || !options->is_array()) return effort;
  const Json* thinking = nullptr;
  for (const Json& o : *options) {
    const std::string* id = json_util::text_at(o, "id");
    if (id && *id == "thinking") {
      thinking = &o;
      break;
    }
  }
  if (!thinking) return effort;
  const Json* values = json_util::member(*thinking, "options");
  if (!values || !values->is_array()) return effort;
  std::vector<const Json*> allowed;
  // An option without a "value" leaves a null pointer in the list, so each later use has to test
  // the pointer first. The pointers refer into session_reply, which outlives them.
  for (const Json& v : *values) allowed.push_back(json_util::member(v, "value"));
  auto is_allowed = [&](std::string_view s) {
    for (const Json* a : allowed)
      if (a && a->is_string() && a->get_ref<const std::string&>() == s) return true;
    return false;
  };
  const bool off_or_none = effort == "off" || effort == "none";
  // The first allowed value that is not "off".
  for (const Json* a : allowed) {
    // Skips leading "off" entries and judges only the first other one. With ["off", "on", "high"]
    // an effort of "high" gives "on", although "high" is listed too; an effort of "off" or "none"
    // goes on to the checks below.
    if (a && a->is_string() && a->get_ref<const std::string&>() == "off") continue;
    if (a && a->is_string() && a->get_ref<const std::string&>() == "on" && !off_or_none) return "on";
    break;
  }
  if (is_allowed(effort)) return effort;
  if (effort == "none" && is_allowed("off")) return "off";
  if (!off_or_none && is_allowed("on")) return "on";
  // An effort that isn't on the ladder is ranked as "medium". For "xhigh" (6) with "low" (3) and
  // "high" (5) on offer the distances are 3 and 1, so "high" is chosen.
  const int want = ladder_position(effort).value_or(4);
  std::optional<std::string> best;
  int best_distance = 0;
  for (const Json* a : allowed) {
    if (!a || !a->is_string()) continue;
    auto pos = ladder_position(a->get_ref<const std::string&>());
    if (!pos) continue;
    const int d = std::abs(*pos - want);
    // The strict comparison lets the earlier option win a tie: "medium" (4) lies one step from
    // both "low" and "high", and whichever the agent lists first is taken.
    if (!best || d < best_distance) {
      best = a->get<std::string>();
      best_distance = d;
    }
  }
  if (best) return *best;
  // Reached when no offered value has a rank, for instance when the list holds only names unknown
  // to the ladder.
  for (const Json* a : allowed)
    if (a && a->is_string()) return a->get<std::string>();
  return effort;
}

// The "const" text is both what the user sees as label and what answer_question later compares and
// sends back, so it must stay unaltered. A missing description becomes null, which keeps the key
// present.
Result<Json> parse_choice(const Json& choice) {
  const std::string* label = json_util::text_at(choice, "const");
  if (!label) return fail("Invalid Kimi choice");
  Json option = Json::object();
  option["label"] = *label;
  const Json* d = json_util::member(choice, "description");
  option["description"] = d ? *d : Json(nullptr);
  return option;
}

// Builds the question for one property of the form's schema. Its result is used twice, as the
// question shown and as the context for checking the answer. One bad choice fails the field, and
// with it the whole form.
Result<Json> parse_form_field(const Json& field_id, std::size_t position, const Json& properties,
                              const std::vector<std::string>& lines, std::size_t field_count) {
  if (!field_id.is_string()) return fail("Invalid Kimi field id");
  const std::string key = field_id.get<std::string>();
  const Json* property = json_util::member(properties, key.c_str());
  if (!property) return fail("Missing Kimi field");
  const std::string* type = json_util::text_at(*property, "type");
  // A multiple choice is an array whose items list the choices under "anyOf"; a single choice
  // lists them under "oneOf" on the property itself. Fields without such a list, like free text,
  // are unsupported.
  const bool multi = type && *type == "array";
  const Json* choices = nullptr;
  if (multi) {
    if (const Json* items = json_util::member(*property, "items"))
      choices = json_util::member(*items, "anyOf");
  } else {
    choices = json_util::member(*property, "oneOf");
  }
  if (!choices || !choices->is_array() || choices->empty()) return fail("Unsupported Kimi choices");
  Json options = Json::array();
  for (const Json& c : *choices) options.push_back(QTRY(parse_choice(c)));
  const std::string* title = json_util::text_at(*property, "title");
  const std::string header = title ? *title : key;
  // The message lines serve as question texts only if there is exactly one per field. With two
  // fields and "Pick a colour\nPick a size", position 1 gets "Pick a size"; with a three-line
  // message it gets "Q2 · " and its header. This text is also the key under which answer_question
  // looks for the answer.
  std::string question = lines.size() == field_count
                             ? lines[position]
                             : "Q" + std::to_string(position + 1) + " \u00b7 " + header;
  Json field = Json::object();
  field["key"] = key;
  field["question"] = std::move(question);
  field["header"] = header;
  field["multiSelect"] = multi;
  // answer_question rejects text that isn't a declared label, so no free entry is offered.
  field["allowOther"] = false;
  field["options"] = std::move(options);
  return field;
}

// "required" decides both which properties are asked and in what order; a property missing from it
// is not asked. An absent message gives zero lines, which never equals the field count, so the
// questions get numbered texts.
Result<Json> form_fields(const Json& params) {
  const std::string* mode = json_util::text_at(params, "mode");
  if (!mode || *mode != "form") return fail("Unsupported Kimi elicitation mode");
  const Json* schema = json_util::member(params, "requestedSchema");
  const Json* properties = schema ? json_util::member(*schema, "properties") : nullptr;
  if (!properties || !properties->is_object()) return fail("Kimi form has no properties");
  const Json* required = json_util::member(*schema, "required");
  if (!required || !required->is_array()) return fail("Kimi form has no field order");
  const std::string* message = json_util::text_at(params, "message");
  const std::vector<std::string> lines = message ? message_lines(*message) : std::vector<std::string>{};
  Json fields = Json::array();
  for (std::size_t i = 0; i < required->size(); ++i)
    fields.push_back(QTRY(parse_form_field((*required)[i], i, *properties, lines, required->size())));
  if (fields.empty()) return fail("Kimi form has no fields");
  return fields;
}

// A form is shown whole or not at all: one unsupported field declines the request, and the failure
// text isn't passed on to the agent.
std::optional<Json> handle_elicitation(const RunContext& ctx, reader::StreamState& state, const Json& id,
                                       const Json& params) {
  Result<Json> fields = form_fields(params);
  if (!fields) {
    Json result = Json::object();
    result["action"] = "decline";
    return acp::jsonrpc_result(id, std::move(result));
  }
  Json route = Json::object();
  route["rpcId"] = id;
  // Copied first because the next statements move the same fields into "questions"; swapping the
  // two would leave the route with emptied fields.
  route["fields"] = *fields;
  Json input = Json::object();
  input["questions"] = std::move(*fields);
  // Under the engine's answer route, whose builder replies to the form (drivers.cpp).
  input[std::string(acp::engine_traits("kimi").answer_route)] = std::move(route);
  reader::dispatch_run_event(
      ctx, state, timeline::Question{acp_question_request_id(id), tool_use_id(params), std::move(input)});
  return std::nullopt;
}

// Turns answers keyed by question text into content keyed by field id. No answers means dismissed
// and gives "cancel"; a missing or undeclared answer fails the call, and no partial reply is
// built.
Result<Json> answer_question(const Json& context, const std::optional<Json>& answers) {
  const Json* rpc_id = json_util::member(context, "rpcId");
  if (!rpc_id || !(rpc_id->is_string() || rpc_id->is_number())) return fail("Missing Kimi request id");
  if (!answers) {
    Json result = Json::object();
    result["action"] = "cancel";
    return acp::jsonrpc_result(*rpc_id, std::move(result));
  }
  if (!answers->is_object()) return fail("Kimi answers must be an object");
  const Json* fields = json_util::member(context, "fields");
  if (!fields || !fields->is_array()) return fail("Missing Kimi question fields");
  Json content = Json::object();
  for (const Json& field : *fields) {
    const std::string* key = json_util::text_at(field, "key");
    if (!key) return fail("Missing Kimi field id");
    const std::string* question = json_util::text_at(field, "question");
    if (!question) return fail("Missing Kimi question");
    const Json* answer = json_util::member(*answers, question->c_str());
    if (!answer) return fail("Answer every Kimi question before submitting");
    const Json* options = json_util::member(field, "options");
    if (!options || !options->is_array()) return fail("Missing Kimi choices");
    // Compares with the labels stored in the route when the form was parked, so the check needs
    // nothing from the agent.
    auto declared = [&](const Json& v) {
      if (!v.is_string()) return false;
      for (const Json& o : *options) {
        const std::string* label = json_util::text_at(o, "label");
        if (label && *label == v.get_ref<const std::string&>()) return true;
      }
      return false;
    };
    const Json* multi = json_util::member(field, "multiSelect");
    bool ok;
    if (multi && multi->is_boolean() && multi->get<bool>()) {
      // A multiple choice needs at least one label, and each element must be declared. A single
      // text for such a field is refused, as is an array for a single choice.
      ok = answer->is_array() && !answer->empty();
      if (ok)
        for (const Json& v : *answer) ok = ok && declared(v);
    } else {
      ok = declared(*answer);
    }
    if (!ok) return fail("Kimi only accepts the declared choices for this question");
    // With key "size" and question "Pick a size", the answer {"Pick a size": "L"} becomes {"size":
    // "L"}.
    content[*key] = *answer;
  }
  Json result = Json::object();
  result["action"] = "accept";
  result["content"] = std::move(content);
  return acp::jsonrpc_result(*rpc_id, std::move(result));
}

}  // namespace kimi_acp

namespace grok_acp {

bool is_ask_user_method(std::string_view method) {
  constexpr std::string_view kSuffix = "/ask_user_question";
  // The length test demands at least one character between the underscore and the suffix:
  // "_x/ask_user_question" matches, "_/ask_user_question" doesn't.
  return method.size() > kSuffix.size() + 1 && method.front() == '_' && method.ends_with(kSuffix);
}

// Lenient where the Kimi parser fails: missing text becomes empty, missing options an empty list,
// and a blank header "Q1", "Q2" and so on. The options pass through as the agent sent them.
Json parse_question(const Json& element, std::size_t position) {
  Json q = Json::object();
  const std::string* text = json_util::text_at(element, "question");
  q["question"] = text ? *text : std::string();
  std::string header;
  if (const std::string* h = json_util::text_at(element, "header")) header = std::string(text::trim(*h));
  q["header"] = header.empty() ? "Q" + std::to_string(position) : header;
  const Json* multi = json_util::member(element, "multiSelect");
  q["multiSelect"] = multi && multi->is_boolean() ? multi->get<bool>() : false;
  const Json* options = json_util::member(element, "options");
  q["options"] = options && options->is_array() ? *options : Json::array();
  return q;
}

namespace {
// A flat "outcome" text, used both for a request without questions and for a dismissed one.
Json cancelled_outcome() {
  Json r = Json::object();
  r["outcome"] = "cancelled";
  return r;
}
}  // namespace

std::optional<Json> park_question(const RunContext& ctx, reader::StreamState& state, const Json& id,
                                  const Json& params) {
  const Json* questions = json_util::member(params, "questions");
  if (!questions || !questions->is_array() || questions->empty())
    return acp::jsonrpc_result(id, cancelled_outcome());
  Json list = Json::array();
  for (std::size_t i = 0; i < questions->size(); ++i) list.push_back(parse_question((*questions)[i], i + 1));
  Json route = Json::object();
  // The id is enough context, because Grok takes the answers back keyed by question text and no
  // mapping to field ids is needed.
  route["rpcId"] = id;
  Json input = Json::object();
  input["questions"] = std::move(list);
  input[std::string(acp::engine_traits("grok").answer_route)] = std::move(route);
  reader::dispatch_run_event(
      ctx, state, timeline::Question{acp_question_request_id(id), tool_use_id(params), std::move(input)});
  return std::nullopt;
}

// Checks only the shape of the answers, not whether a label was offered, since the route holds no
// options. The accepted object goes back unchanged.
Result<Json> answer_question(const Json& context, const std::optional<Json>& answers) {
  const Json* rpc_id = json_util::member(context, "rpcId");
  if (!rpc_id || rpc_id->is_null()) return fail("grok question answer context is missing the request id");
  if (!answers) return acp::jsonrpc_result(*rpc_id, cancelled_outcome());
  if (!answers->is_object())
    return fail("grok question answers must be an object keyed by the question text");
  for (const auto& [key, value] : answers->items()) {
    bool ok = value.is_string();
    if (value.is_array()) {
      // An array passes if all its elements are texts, so an empty one passes as well.
      ok = true;
      for (const Json& v : value) ok = ok && v.is_string();
    }
    if (!ok) return fail("grok answer for question `" + key + "` must be a label or an array of labels");
  }
  Json result = Json::object();
  result["outcome"] = "accepted";
  result["answers"] = *answers;
  return acp::jsonrpc_result(*rpc_id, std::move(result));
}

std::optional<Json> usage_from_update(const Json& prompt_reply) {
  std::optional<Json> usage = minimax_acp::prompt_result_usage(prompt_reply);
  if (!usage) return usage;
  // The lookup can't fail: a usage result exists only if prompt_result_usage found "_meta" to be
  // an object.
  const Json& meta = prompt_reply.at("_meta");
  // A negative or non-integer count is left out, and the other totals are still returned.
  if (const Json* cache = json_util::member(meta, "cachedReadTokens");
      cache && cache->is_number_integer() && (cache->is_number_unsigned() || cache->get<std::int64_t>() >= 0))
    (*usage)["cacheRead"] = cache->get<std::uint64_t>();
  return usage;
}

// An empty result isn't final for a loaded session: the driver then keeps the id the run already
// had.
std::optional<std::string> session_id_of_reply(const Json& reply) {
  return acp::session_id_in(reply, acp::engine_traits("grok"));
}

void settle_pending_questions(const RunContext& ctx, reader::StreamState& state,
                              const std::vector<std::string>& keys) {
  // Without a registry the call ends here, so the plan reviews below aren't expired either.
  if (!ctx.registry) return;
  for (const std::string& key : keys) {
    for (auto& [request_id, value] : ctx.registry->take_pending_requests(key))
      reader::dispatch_run_event(ctx, state, timeline::QuestionSettled{request_id});
  }
  expire_run_plan_reviews(ctx, state, ctx.run_id);
}

}  // namespace grok_acp
}  // namespace quilm::engine

// Kimi and MiniMax in their one-shot print mode, and the grok print-mode line parser. These agents
// normally run through their ACP session drivers; the print mode serves runs that cannot use the
// session transport (a WSL-over-SSH workspace, a kimi run on a provider channel).
#include <sys/stat.h>

#include <cmath>

#include "core/ids.h"
#include "core/text.h"
#include "core/text_optional.h"
#include "engine/adapters/acp/updates.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/image_refs.h"
#include "engine/images.h"
#include "engine/json_util.h"
#include "engine/launch/staging.h"

namespace quilm::engine {

namespace stdfs = std::filesystem;

namespace {

using json_util::member;

using text::trimmed_non_blank;

// The value of the first of `keys` that `obj` holds at all.
const Json* first_member(const Json& obj, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority: with {"arguments", "input"}, an "arguments" member
  // wins even when "input" is there too.
  for (const char* k : keys)
    if (const Json* v = member(obj, k)) return v;
  return nullptr;
}

// The first of `keys` that holds a non-negative integer.
std::optional<std::uint64_t> first_count(const Json& obj, std::initializer_list<const char*> keys) {
  // A member that is present but is not a count does not end the search: for {"totalTokens": "12",
  // "total": 12} the text is passed over and the second key gives 12. Negative numbers and
  // fractions are passed over in the same way.
  for (const char* k : keys) {
    const Json* v = member(obj, k);
    if (!v) continue;
    // Unsigned values are taken first, so a count above the signed 64-bit range never goes through
    // the signed read below.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

// What Kimi, MiniMax and Grok can do: a session of their own, over their ACP transport in local
// workspaces, with images and effort; no computer use, memory or tool constraints.
TableAdapter::Table acp_engine_table(const char* id, std::vector<std::string> permissions) {
  // The values are matched to the table's fields by position, so their order must follow the
  // declaration of TableAdapter::Table.
  return {id,    false,
          true,  TableAdapter::Transport::local_only,
          true,  false,
          false, true,
          false, std::move(permissions)};
}

// Kimi and MiniMax share this start; nothing of the run's spec goes onto the command line here.
EngineCommand acp_session_command(const std::string& program) {
  EngineCommand c = command_from_program(program);
  c.args.emplace_back("acp");
  return c;
}

// A context window written as a number or as "128k", "1.5M", "200000": the whole number of tokens,
// clamped to the signed 64-bit range; 0 when it is not such a value.
std::int64_t grok_context_window(const Json& v) {
  auto clamp = [](double d) -> std::int64_t {
    // Written as a negated comparison so that NaN, which compares false with everything, gives 0
    // together with zero and negative values.
    if (!(d > 0)) return 0;
    // The literal is 2^63, the first double beyond the signed range. Casting it or anything larger
    // to int64_t would be undefined, so the bound is tested before the cast.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    return static_cast<std::int64_t>(d);
  };
  // The cap comes before the cast; without it a value above INT64_MAX would turn negative.
  if (v.is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  // A negative integer comes back unchanged, so a caller has to test for a result above 0, as
  // Grok's "end" line does.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return clamp(v.get<double>());
  if (!v.is_string()) return 0;
  // For " 1.5M " the trim leaves "1.5M", the scans stop at index 3 with the number "1.5", the unit
  // sets the scale to 1e6, and the result is 1500000.
  std::string_view s = text::trim(v.get_ref<const std::string&>());
  // ^(\d+(?:\.\d+)?)\s*([kKmM]?)$
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // At least one digit must stand before the point, so ".5M" gives 0.
  if (i == 0) return 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // A point needs a digit after it: "128.k" gives 0 instead of being read as 128k.
    if (j == i + 1) return 0;
    i = j;
  }
  // strtod needs a terminated string, which a view does not promise. The scan has let through only
  // digits and at most one point, so the exponent, hexadecimal and "inf" forms that strtod also
  // accepts cannot get in.
  std::string number(s.substr(0, i));
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
    ++i;
  double scale = 1;
  if (i < s.size()) {
    char u = s[i];
    if (u == 'k' || u == 'K') {
      scale = 1e3;
    } else if (u == 'm' || u == 'M') {
      scale = 1e6;
    } else {
      return 0;
    }
    ++i;
  }
  // Text after the unit refuses the whole value: "128k" gives 128000, "128kb" gives 0.
  if (i != s.size()) return 0;
  // A digit string too long for a double becomes infinity in strtod, and clamp turns that into
  // INT64_MAX.
  return clamp(std::strtod(number.c_str(), nullptr) * scale);
}

}  // namespace

// ---- kimi ----

KimiEngine::KimiEngine() : JsonLineAdapter(acp_engine_table("kimi", {"auto", "plan", "bypass"})) {}

Result<EngineCommand> KimiEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  return build_print_command(spec, program, true);
}

Result<EngineCommand> KimiEngine::build_session_command(const RunSpec&, const std::string& program) {
  return acp_session_command(program);
}

// Builds the one-shot command, with the prompt as the value of the last option. With with_model
// false, "--model" is left out even when the spec names a model.
Result<EngineCommand> KimiEngine::build_print_command(const RunSpec& spec, const std::string& program,
                                                      bool with_model) {
  // Plan is refused before anything is built. For the other modes no permission flag is written,
  // so they all give the same command line.
  if (resolve_permission(spec.permission) == "plan")
    return fail("Kimi plan mode requires the local ACP transport; prompt mode cannot enforce it");
  EngineCommand c = command_from_program(program);
  c.args.emplace_back("--output-format");
  c.args.emplace_back("stream-json");
  if (with_model && spec.model) {
    c.args.emplace_back("--model");
    c.args.push_back(*spec.model);
  }
  c.add_option("--session", spec.session_id);
  c.args.emplace_back("--prompt");
  // No flag carries the images; kimi_image_note works their paths into the prompt text instead.
  c.args.push_back(cli_prompt_arg(images::kimi_image_note(spec.prompt, spec.image_paths, spec.cwd)));
  // Effort travels in the environment, not as an argument, and a blank effort leaves the variable
  // untouched by this command.
  if (auto effort = trimmed_non_blank(spec.effort)) c.set_env("KIMI_MODEL_THINKING_EFFORT", *effort);
  return c;
}

// One line of kimi's stream-json print mode: messages by role, and the hint that names the session.
void KimiEngine::parse_parsed_line(std::string_view, const Json* value, std::vector<TimelineEvent>& events) {
  if (!value || !value->is_object()) return;
  const Json& obj = *value;
  const std::string* role = json_util::text_at(obj, "role");
  if (!role) return;
  // One assistant message can give several events, in this order: its text, one tool event for
  // each call, then the usage.
  if (*role == "assistant") {
    if (std::string text = content_text(obj); !text.empty())
      events.emplace_back(assistant_event(std::move(text)));
    if (const Json* calls = member(obj, "tool_calls"); calls && calls->is_array()) {
      for (const Json& call : *calls) {
        if (!call.is_object()) continue;
        const Json* function = member(call, "function");
        // A "function" that is not an object counts as absent, so the name and the input are then
        // looked up on the call itself.
        if (function && !function->is_object()) function = nullptr;
        const std::string* name = function ? json_util::text_at(*function, "name") : nullptr;
        if (!name) name = json_util::text_at(call, "name");
        const Json* input = function ? member(*function, "arguments") : nullptr;
        // Both shapes are read: {"function": {"name": "x", "arguments": …}} and the flat {"name":
        // "x", "input": …}. The nested values win where both are present.
        if (!input) input = first_member(call, {"arguments", "input"});
        events.emplace_back(tool::tool_event(name ? *name : std::string("tool"),
                                             input ? std::optional<Json>(*input) : std::nullopt));
      }
    }
    if (const Json* usage = member(obj, "usage"); usage && usage->is_object())
      events.emplace_back(timeline::Usage{acp::fill_model_context_window(*usage)});
  } else if (*role == "tool") {
    const std::string* content = json_util::text_at(obj, "content");
    if (!content) return;
    std::string_view trimmed = text::trim(*content);
    if (trimmed.empty()) return;
    // The tool's output becomes the label of an event without input. Cutting at 200 code points,
    // not bytes, keeps a multi-byte character from being split.
    events.emplace_back(tool::tool_event(std::string(text::first_code_points(trimmed, 200)), std::nullopt));
  } else if (*role == "meta") {
    const std::string* type = json_util::text_at(obj, "type");
    if (type && *type == "session.resume_hint") push_session_id(obj, "session_id", events);
  }
}

// ---- minimax ----

MinimaxEngine::MinimaxEngine()
    : JsonLineAdapter(acp_engine_table("minimax", {"auto", "manual", "plan", "bypass"})) {}

Result<EngineCommand> MinimaxEngine::build_session_command(const RunSpec&, const std::string& program) {
  return acp_session_command(program);
}

Result<EngineCommand> MinimaxEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  std::string mode = resolve_permission(spec.permission);
  // These modes are refused here because the flag below has only two values to offer, and neither
  // stands for them.
  if (mode == "manual" || mode == "plan")
    return fail(
        "MiniMax manual/plan modes require the local ACP transport; remote workspaces only support "
        "auto/bypass");
  EngineCommand c = command_from_program(program);
  for (const char* a : {"exec", "--output-format", "stream-json", "--permission"}) c.args.emplace_back(a);
  // With manual and plan gone, whatever is not bypass becomes "smart", so auto runs as "smart".
  c.args.emplace_back(mode == "bypass" ? "full" : "smart");
  c.add_option("--model", trimmed_non_blank(spec.model));
  c.add_option("--effort", trimmed_non_blank(spec.effort));
  c.add_option("--session", spec.session_id);
  for (const auto& ref : spec.image_paths) {
    // A reference that does not resolve to a path is left out and the run goes on without it; each
    // resolved image gets a "--file" of its own.
    if (auto p = images::resolve_image_path(ref, spec.cwd)) {
      c.args.emplace_back("--file");
      c.args.push_back(p->string());
    }
  }
  // The prompt is a positional argument and follows all the options.
  c.args.push_back(cli_prompt_arg(spec.prompt));
  return c;
}

// One line of mcode's stream-json exec mode.
void MinimaxEngine::parse_parsed_line(std::string_view, const Json* value,
                                      std::vector<TimelineEvent>& events) {
  if (!value || !value->is_object()) return;
  const Json& obj = *value;
  const std::string* type_text = json_util::text_at(obj, "type");
  if (!type_text) return;
  const std::string& type = *type_text;
  if (type == "session.started" || type == "session.resumed") {
    push_session_id(obj, "sessionId", events);
  } else if (type == "turn.failed") {
    const Json* error = member(obj, "error");
    const std::string* message = error ? json_util::text_at(*error, "message") : nullptr;
    events.emplace_back(timeline::Error{message ? *message : std::string("MiniMax turn failed")});
  } else if (type == "turn.completed" || type == "exec.completed") {
    const Json* usage = member(obj, "usage");
    if (!usage || !usage->is_object()) return;
    const auto total = first_count(*usage, {"totalTokens", "total"});
    const auto input = first_count(*usage, {"inputTokens", "input"});
    const auto output = first_count(*usage, {"outputTokens", "output"});
    // With no readable count there is no event, so a turn without figures does not report an empty
    // usage.
    if (!total && !input && !output) return;
    // Either spelling ends up under the long names: {"input": 10, "output": 5} becomes
    // {"inputTokens": 10, "outputTokens": 5}. A missing total is not worked out from the other
    // two.
    Json u = Json::object();
    if (total) u["totalTokens"] = *total;
    if (input) u["inputTokens"] = *input;
    if (output) u["outputTokens"] = *output;
    events.emplace_back(timeline::Usage{std::move(u)});
  } else if (type == "item.completed") {
    const Json* item = member(obj, "item");
    static const Json kEmpty = Json::object();
    // The empty object stands in for a missing or malformed item, so the type lookup below finds
    // nothing and the line is dropped.
    if (!item || !item->is_object()) item = &kEmpty;
    const std::string* item_type = json_util::text_at(*item, "type");
    if (!item_type) return;
    const std::string* content = json_util::text_at(*item, "content");
    // Trimming only decides whether there is something to show; the events carry the content with
    // its original white space.
    const bool has_content = content && !text::trim(*content).empty();
    if (*item_type == "agent_message") {
      if (has_content) events.emplace_back(assistant_event(*content));
    } else if (*item_type == "reasoning") {
      if (has_content) events.emplace_back(timeline::Thinking{*content});
    } else if (*item_type == "tool_call") {
      const Json* call = member(*item, "toolCall");
      if (!call || !call->is_object()) return;
      const std::string* name = json_util::text_at(*call, "name");
      // A call without a name is dropped here, whereas Kimi's parser shows it as "tool".
      if (!name) return;
      const Json* input = first_member(*call, {"arguments", "input"});
      events.emplace_back(tool::tool_event(*name, input ? std::optional<Json>(*input) : std::nullopt));
    }
  }
}

// ---- grok ----

GrokEngine::GrokEngine() : JsonLineAdapter(acp_engine_table("grok", {"bypass"})) {}

// The agent in its ACP mode over its standard streams, approving its own tool calls (Grok runs
// with full access only).
Result<EngineCommand> GrokEngine::build_session_command(const RunSpec& spec, const std::string& program) {
  EngineCommand c = command_from_program(program);
  c.args.emplace_back("agent");
  c.args.emplace_back("--always-approve");
  c.add_option("-m", spec.model);
  c.add_option("--effort", trimmed_non_blank(spec.effort));
  c.args.emplace_back("stdio");
  c.set_env("GROK_DISABLE_AUTOUPDATER", "1");
  return c;
}

// Grok's one-shot streaming-json mode, for workspaces the session transport cannot reach. The build
// names the session of a new run itself ("-s"), so the run knows its id before the agent speaks.
Result<EngineCommand> GrokEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  EngineCommand c = command_from_program(program);
  for (const char* a : {"--output-format", "streaming-json", "--always-approve"}) c.args.emplace_back(a);
  c.add_option("-m", spec.model);
  c.add_option("--effort", trimmed_non_blank(spec.effort));
  // A resumed run passes its known id with "-r" and leaves c.session_id unset. Only a new run
  // stores an id there, which tells the launch that the build chose it.
  if (spec.session_id) {
    c.args.emplace_back("-r");
    c.args.push_back(*spec.session_id);
  } else {
    std::string id = ids::uuid_v4();
    c.args.emplace_back("-s");
    c.args.push_back(id);
    c.session_id = std::move(id);
  }
  std::optional<std::string> blocks = QTRY(images::acp_image_blocks(spec.prompt, spec.image_paths, spec.cwd));
  // Without image blocks the prompt is an argument. With them the blocks, built from prompt and
  // images together, go into a file and only its path is on the command line.
  if (!blocks) {
    c.args.emplace_back("-p");
    c.args.push_back(cli_prompt_arg(spec.prompt));
  } else {
    const stdfs::path dir = launch::grok_staging_dir();
    // The folder must exist before the file is written into it. A failure of either step ends the
    // build, so no command is returned that names a file that was not written.
    if (auto made = launch::create_private_dir(dir); !made)
      return fail("create grok staging dir: " + made.error());
    // Created new and owner-only; on the run's list at once, so the run's end removes it.
    const stdfs::path file = dir / ("grok-prompt-" + ids::uuid_v4() + ".json");
    if (auto written = launch::write_private_file(file, *blocks, 0600); !written)
      return fail("write grok prompt file: " + written.error());
    c.staging_paths.push_back(file);
    c.args.emplace_back("--prompt-file");
    c.args.push_back(file.string());
  }
  c.set_env("GROK_DISABLE_AUTOUPDATER", "1");
  return c;
}

// The "type" text picks the event: "text" and "thought" give pieces of the stream, "end" gives
// Done with session and usage, "error" gives an Error. A line of another type, or with no type
// text, gives nothing.
void GrokEngine::parse_parsed_line(std::string_view, const Json* value, std::vector<TimelineEvent>& events) {
  if (!value || !value->is_object()) return;
  const Json& obj = *value;
  const Json* type = member(obj, "type");
  std::string kind = type && type->is_string() ? type->get<std::string>() : std::string();
  auto data = [&]() -> std::optional<std::string> {
    const Json* d = member(obj, "data");
    // Only a truly empty piece is dropped. One that holds just a space or a line break is kept,
    // since losing it would run the streamed words together.
    if (!d || !d->is_string() || d->get_ref<const std::string&>().empty()) return std::nullopt;
    return d->get<std::string>();
  };
  if (kind == "text") {
    if (auto d = data()) events.emplace_back(timeline::Delta{*d});
  } else if (kind == "thought") {
    if (auto d = data()) events.emplace_back(timeline::Thinking{*d});
  } else if (kind == "end") {
    std::optional<std::string> session;
    if (const Json* s = member(obj, "sessionId"); s && s->is_string())
      session = trimmed_non_blank(std::string_view(s->get_ref<const std::string&>()));
    std::optional<Json> usage;
    // Usage of whatever JSON type is handed on with Done; only an object can have the context
    // window added.
    if (const Json* u = member(obj, "usage")) usage = *u;
    // A "model_context_window" that is already there is kept. Otherwise {"contextWindow": "128k"}
    // gains "model_context_window": 128000 beside the original key.
    if (usage && usage->is_object() && !usage->contains("model_context_window")) {
      const Json* w = member(*usage, "context_window");
      // The second spelling is tried only when the first is absent, not when the first holds an
      // unreadable value.
      if (!w) w = member(*usage, "contextWindow");
      if (w) {
        std::int64_t n = grok_context_window(*w);
        if (n > 0) (*usage)["model_context_window"] = n;
      }
    }
    events.emplace_back(timeline::Done{session, usage});
  } else if (kind == "error") {
    std::optional<std::string> message;
    if (const Json* m = member(obj, "message"); m && m->is_string())
      message = trimmed_non_blank(std::string_view(m->get_ref<const std::string&>()));
    // A message that is missing, blank or not text gives "grok error", so the failure still shows.
    events.emplace_back(timeline::Error{message.value_or("grok error")});
  }
}

PlanApproval GrokEngine::plan_approval() const {
  return PlanApproval::unavailable(
      "Grok plan review would ride two ACP extension methods of the grok CLI, one that toggles plan mode and "
      "one "
      "that exits plan mode, both seen in its 1.0.40 build. The reply schema of exit plan mode (its two "
      "field names "
      "and how approve, revise and abandon are encoded) and the parameters of toggle plan mode are unknown; "
      "wiring it "
      "without a captured live frame would fabricate the approval reply. Until such a frame is captured, a "
      "plan "
      "request today would silently degrade to bypassPermissions instead.");
}

}  // namespace quilm::engine

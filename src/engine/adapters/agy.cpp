// The agy agent in its one-shot print mode.
#include <set>

#include "core/text.h"
#include "core/text_optional.h"
#include "engine/adapters/adapters.h"
#include "engine/json_util.h"

namespace quilm::engine {

namespace {

using json_util::member;

// A string member whose trimmed value is not empty (the trimmed value).
std::optional<std::string> text_field(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The object under `key` when it is one, else the line itself.
const Json& payload(const Json& line, const char* key) {
  // Lets the parser read nested and flat lines alike:
  // {"event":"init","init":{"conversation_id":"a"}} and {"event":"init","conversation_id":"a"}
  // yield the same id.
  const Json* v = member(line, key);
  return v && v->is_object() ? *v : line;
}

// "context_window" (else "contextWindow") of a usage object as a positive integer: a number or a
// text holding digits.
std::optional<std::int64_t> context_window(const Json& usage) {
  for (const char* key : {"context_window", "contextWindow"}) {
    const Json* v = member(usage, key);
    if (!v) continue;
    // The signedness check picks the getter, and unsigned values above INT64_MAX are capped there
    // instead of wrapping to negative. Zero and negative numbers are returned as they are; the
    // caller keeps only values above 0.
    if (v->is_number_integer()) {
      auto n = v->is_number_unsigned()
                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), INT64_MAX))
                   : v->get<std::int64_t>();
      return n;
    }
    if (v->is_string()) {
      std::string_view s = text::trim(v->get_ref<const std::string&>());
      // Any 18-digit number fits in 64 signed bits, so the length limit keeps stoll from throwing.
      if (s.empty() || s.size() > 18 ||
          !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      return std::stoll(std::string(s));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

AgyEngine::AgyEngine()
    : JsonLineAdapter({"agy",
                       false,
                       false,
                       Transport::never,
                       false,
                       false,
                       false,
                       true,
                       false,
                       {"auto", "plan", "bypass"}}) {}

// With effort "low", a model "m-High" gives none and "m-high-2" gives "low", since only the ending
// counts. The model is not trimmed here, so a trailing blank would hide its suffix;
// build_cli_command() passes it trimmed.
std::optional<std::string> agy_effort(const std::optional<std::string>& effort,
                                      const std::optional<std::string>& model) {
  if (!effort) return std::nullopt;
  std::string_view e = text::trim(*effort);
  if (e.empty()) return std::nullopt;
  if (model) {
    std::string lower = text::ascii_lower(*model);
    for (const char* suffix : {"-high", "-medium", "-low"}) {
      if (lower.ends_with(suffix)) return std::nullopt;
    }
  }
  return std::string(e);
}

Result<EngineCommand> AgyEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  EngineCommand c = command_from_program(program);
  for (const char* a :
       {"--output-format", "stream-json", "--print-timeout", "60m", "--disable-slash-commands"})
    c.args.emplace_back(a);
  std::string mode = resolve_permission(spec.permission);
  if (mode == "bypass") {
    c.args.emplace_back("--dangerously-skip-permissions");
  } else {
    c.args.emplace_back("--mode");
    // Every mode besides "bypass" and "plan" ends up as "accept-edits", "auto" included.
    c.args.emplace_back(mode == "plan" ? "plan" : "accept-edits");
  }
  const std::optional<std::string> model = text::trimmed_non_blank(spec.model);
  c.add_option("--model", model);
  c.add_option("--effort", agy_effort(spec.effort, model));
  std::set<std::string> added;
  auto add_dir = [&](const std::string& d) {
    // Folders are compared as spelled, and the first occurrence keeps its place. With cwd "/w" and
    // extras "/w" and " /x ", the command gets "--add-dir /w --add-dir /x".
    if (d.empty() || !added.insert(d).second) return;
    c.args.emplace_back("--add-dir");
    c.args.push_back(d);
  };
  add_dir(spec.cwd.string());
  for (const auto& d : spec.extra_dirs) add_dir(std::string(text::trim(d.string())));
  // A blank id starts a new conversation. Trimming serves only this test; the id itself is passed
  // unchanged.
  if (spec.session_id && !text::trim(*spec.session_id).empty()) {
    c.args.emplace_back("--conversation");
    c.args.push_back(*spec.session_id);
  }
  // The prompt is the value of "--print", so the two must stay adjacent.
  c.args.emplace_back("--print");
  c.args.push_back(cli_prompt_arg(spec.prompt));
  return c;
}

// Lines that are not objects, or whose kind is missing or unknown, add no events. One line can add
// several, and their order in the vector matters: a tool's start goes before its result, and the
// session id and usage go before the closing event.
void AgyEngine::parse_parsed_line(std::string_view, const Json* value, std::vector<TimelineEvent>& events) {
  if (!value || !value->is_object()) return;
  const Json& obj = *value;
  auto kind = text_field(obj, "event");
  // "type" is consulted only when "event" gives no usable text.
  if (!kind) {
    const Json* t = member(obj, "type");
    if (t && t->is_string()) kind = t->get<std::string>();
  }
  if (!kind) return;

  if (*kind == "init") {
    if (auto id = text_field(payload(obj, "init"), "conversation_id"))
      events.emplace_back(timeline::SessionId{*id});
  } else if (*kind == "step_update") {
    const Json& p = payload(obj, "step_update");
    if (const Json* d = member(p, "text_delta");
        d && d->is_string() && !d->get_ref<const std::string&>().empty())
      events.emplace_back(timeline::Delta{d->get<std::string>()});
    const Json* info = member(p, "tool_info");
    if (info && info->is_object()) {
      std::string name = "tool";
      for (const char* key : {"name", "tool_name", "canonical_name"}) {
        if (auto n = text_field(*info, key)) {
          name = *n;
          break;
        }
      }
      std::optional<Json> input;
      // The first present key is taken with its JSON type intact, whether object, text or anything
      // else.
      for (const char* key : {"parameters", "args", "input"}) {
        if (const Json* v = member(*info, key)) {
          input = *v;
          break;
        }
      }
      const Json* output = member(*info, "output");
      // A step with an output but no input is taken as a finish alone, so no second start appears.
      // {"name":"ls"} gives a start, {"name":"ls","output":"a"} a result, and a step with both
      // input and output gives both.
      if (input || !output) events.emplace_back(tool::tool_event(name, input));
      if (output && !output->is_null()) events.emplace_back(tool::todo_tool_event(name, *output));
    }
  } else if (*kind == "result") {
    const Json& p = payload(obj, "result");
    auto session = text_field(p, "conversation_id");
    if (session) events.emplace_back(timeline::SessionId{*session});
    std::optional<Json> usage;
    if (const Json* u = member(p, "usage")) usage = *u;
    // The window is added beside the agent's own keys, and a "model_context_window" it already
    // sent is kept.
    if (usage && usage->is_object() && !usage->contains("model_context_window")) {
      if (auto w = context_window(*usage); w && *w > 0) (*usage)["model_context_window"] = *w;
    }
    if (usage) events.emplace_back(timeline::Usage{*usage});
    auto status = text_field(p, "status");
    // A result closes with exactly one Error or Done. A missing status is no failure by itself,
    // but an "error" text makes even a "success" result an Error.
    if (status && text::ascii_lower(*status) != "success" && text::ascii_lower(*status) != "ok") {
      // The most specific text wins: status "failed" with neither "error" nor "message" reports
      // just "failed".
      std::string message = text_field(p, "error").value_or(text_field(p, "message").value_or(*status));
      events.emplace_back(timeline::Error{message});
    } else if (auto error = text_field(p, "error")) {
      events.emplace_back(timeline::Error{*error});
    } else {
      events.emplace_back(timeline::Done{session, usage});
    }
  } else if (*kind == "error") {
    // Read from the line itself, not from a nested object, and with "message" ahead of "error",
    // the opposite of a failed result.
    std::string message = text_field(obj, "message").value_or(text_field(obj, "error").value_or("agy error"));
    events.emplace_back(timeline::Error{message});
  }
}

}  // namespace quilm::engine

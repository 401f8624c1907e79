// The Codex adapter's exec mode and its MCP configuration overrides.
#include <unistd.h>

#include <charconv>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/image_refs.h"
#include "engine/json_util.h"
#include "engine/launch/lazy_mcp.h"
#include "engine/shell_env.h"

namespace quilm::engine {

namespace {

using json_util::member;
// Null stands for "no such text", so callers test the pointer before they read through it.
constexpr const std::string* (*string_member)(const Json&, const char*) = json_util::text_at;

// The first `n` characters (code points) of a text. A text of at most `n` bytes has at most `n`
// of them, and an ASCII byte is one, so only the other bytes need decoding.
std::string first_chars(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // `i` counts bytes and `count` counts characters. For "aéb" with n = 2 the text has 4 bytes, so
  // it gets past the early return; 'a' moves i to 1, 'é' moves it to 3, and the result is the 3
  // bytes "aé".
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80)
      ++i;
    else
      text::next_code_point(s, i);
    ++count;
  }
  // `i` rests on a character boundary here, so the cut never splits a multi-byte sequence.
  return std::string(s.substr(0, i));
}

// A command the tool input rules keep as the very text: it begins and ends with a printable ASCII
// character (trimming leaves it whole) and cannot begin a JSON value (it is not parsed).
bool is_plain_command(std::string_view c) {
  // Space and DEL are both excluded. A byte of 0x80 or more fails whether char is signed (it is
  // negative) or unsigned (it is above 0x7e).
  auto printable = [](char ch) { return ch > ' ' && ch < 0x7f; };
  if (c.empty() || !printable(c.front()) || !printable(c.back())) return false;
  const char first = c.front();
  // The letters are the first ones of true, false and null. The test is deliberately coarse: "npm
  // test" or "find ." merely takes the slower path through tool_event.
  return first != '{' && first != '[' && first != '"' && first != '-' && !(first >= '0' && first <= '9') &&
         first != 't' && first != 'f' && first != 'n';
}

// Appends the tool entry of a command: what tool::tool_event makes of the command as a text input,
// built where it lies and without its copies for the common command.
void push_command_event(std::string command, std::vector<TimelineEvent>& events) {
  // Copied out first, because both paths below move `command` away.
  std::string name = first_chars(command, 120);
  if (!is_plain_command(command)) {
    events.emplace_back(tool::tool_event(std::move(name), Json(std::move(command))));
    return;
  }
  // The reference points into the vector, so it must not be used after another event is appended.
  auto& item = std::get<timeline::Item>(events.emplace_back(std::in_place_type<timeline::Item>));
  item.role = "tool";
  item.text = std::move(name);
  item.args = Json(std::move(command));
}

// Accepts a text only when all of it is decimal digits that fit 64 bits. Empty text, a sign, a
// space on either side or an overflow gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
  // compared too; otherwise "2x" would pass as 2.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Follows the /proc link of the running process. Where that link cannot be read the result is
// empty, and attach_mcp_config then mounts no server unless a program was given to the
// constructor.
std::optional<std::string> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

// "Reconnecting... 2/5 (reason)" -> Retry; anything else -> Warn.
void push_codex_error(const std::string& message, std::vector<TimelineEvent>& events) {
  constexpr std::string_view kReconnecting = "Reconnecting...";
  if (message.starts_with(kReconnecting)) {
    std::string_view rest = text::trim_start(std::string_view(message).substr(kReconnecting.size()));
    std::string_view counter = rest, reason;
    // Splits at the first '(' and drops a single closing ')', so inner brackets survive: "2/5
    // (lost (eof))" gives the counter "2/5 " and the reason "lost (eof)".
    if (auto open = rest.find('('); open != std::string_view::npos) {
      counter = rest.substr(0, open);
      reason = rest.substr(open + 1);
      if (reason.ends_with(')')) reason.remove_suffix(1);
      reason = text::trim(reason);
    }
    counter = text::trim(counter);
    if (auto slash = counter.find('/'); slash != std::string_view::npos) {
      auto attempt = parse_u64(counter.substr(0, slash));
      auto max = parse_u64(counter.substr(slash + 1));
      // Both numbers must parse for a Retry. "2/5" gives attempt 2 of 5, while "2 / 5" falls
      // through to the warning because parse_u64 refuses the inner spaces.
      if (attempt && max) {
        events.emplace_back(timeline::Retry{std::string(reason), *attempt, *max});
        return;
      }
    }
  }
  // The whole message is kept, prefix included, even when part of it was already split above.
  events.emplace_back(timeline::Warn{message});
}

}  // namespace

// A given `self_program` takes the place of the running executable when attach_mcp_config builds
// the wrapper entries.
CodexEngine::CodexEngine(std::optional<std::string> self_program)
    : JsonLineAdapter({"codex",
                       false,
                       true,
                       Transport::local_only,
                       true,
                       true,
                       true,
                       true,
                       false,
                       {"auto", "manual", "bypass", "plan"}}),
      self_program_(std::move(self_program)) {}

std::string json_quote(std::string_view t) {
  std::string out = "\"";
  for (unsigned char c : t) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Guards names that attach_mcp_config writes unquoted into a dotted override key. With a dot
// allowed, "a.b" would be read as a key b inside a table a.
bool is_name_token(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Looks for the most specific text first: error.message, then an `error` that is itself a string,
// then the line's own `message`, then a fixed text. An `error` object without a text message
// therefore still falls back to the outer message.
std::string codex_error_message(const Json& line) {
  if (const Json* e = member(line, "error")) {
    if (const std::string* m = e->is_object() ? string_member(*e, "message") : nullptr) return *m;
    if (e->is_string()) return e->get<std::string>();
  }
  if (const std::string* m = string_member(line, "message")) return *m;
  return "codex turn failed";
}

// Requests that exec mode cannot honour are refused before any argument is built. The rest is
// order-sensitive: the subcommand comes first, the options follow, and the stdin marker closes the
// list.
Result<EngineCommand> CodexEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  const auto& perm = spec.permission;
  if (perm && *perm == "plugin-read-only")
    return fail("Codex read-only planning requires the local app-server; exec/WSL fallback is forbidden");
  if (perm && *perm == "plan")
    return fail(
        "Codex plan approval runs on the local app-server transport; the exec/WSL fallback cannot honor it");
  if (spec.computer_use) return fail("操作电脑不支持远程工作区(WSL):注入的是本机驱动");
  if (spec.memory_bot) return fail("记忆工具不支持远程工作区(WSL):注入的是本机程序");

  EngineCommand c = command_from_program(program);
  c.args.emplace_back("exec");
  if (spec.session_id) {
    c.args.emplace_back("resume");
    c.args.emplace_back("--json");
    c.args.push_back(*spec.session_id);
  } else {
    c.args.emplace_back("--json");
  }
  c.args.emplace_back("--skip-git-repo-check");
  std::string mode = resolve_permission(perm);
  // Only "bypass" and "manual" are told apart; any other resolved mode runs with the
  // workspace-write sandbox.
  if (mode == "bypass") {
    c.args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    c.args.emplace_back("-c");
    c.args.emplace_back(mode == "manual" ? "sandbox_mode=\"read-only\"" : "sandbox_mode=\"workspace-write\"");
  }
  c.add_option("-m", spec.model);
  // The value of a -c override is read as TOML: quoted as a string, an effort cannot reach other
  // keys or change the value's type.
  if (spec.effort) {
    c.args.emplace_back("-c");
    c.args.push_back("model_reasoning_effort=" + json_quote(*spec.effort));
  }
  if (spec.service_tier) {
    // An unknown tier fails the whole command instead of being left out.
    if (*spec.service_tier != "default" && *spec.service_tier != "priority")
      return fail("Invalid Codex service tier");
    c.args.emplace_back("-c");
    c.args.push_back("service_tier=" + json_quote(*spec.service_tier));
  }
  // A reference that does not resolve against the working directory is left out without an error,
  // and the run goes on with the remaining images.
  for (const auto& ref : spec.image_paths) {
    if (auto p = images::resolve_image_path(ref, spec.cwd)) {
      c.args.emplace_back("-i");
      c.args.push_back(p->string());
    }
  }
  // The dash makes codex read the prompt from standard input, so the prompt's length and any
  // leading dash have no effect on argument parsing.
  c.args.emplace_back("-");
  c.stdin_text = spec.prompt;
  return c;
}

// Turns one line into at most one event; unknown kinds and incomplete items add nothing.
// parse_line_view repeats the reading for thread and item lines, so a change to those branches
// belongs in both.
void CodexEngine::parse_parsed_line(std::string_view, const Json* value, std::vector<TimelineEvent>& events) {
  if (!value || !value->is_object()) return;
  const Json& obj = *value;
  const std::string* type = string_member(obj, "type");
  std::string_view kind = type ? std::string_view(*type) : std::string_view();

  if (kind == "thread.started") {
    push_session_id(obj, "thread_id", events);
  } else if (kind == "item.completed") {
    const Json* item = member(obj, "item");
    if (!item || !item->is_object()) return;
    const std::string* item_type = string_member(*item, "type");
    if (!item_type) return;
    const std::string* textp = string_member(*item, "text");
    if (*item_type == "agent_message") {
      if (textp && !textp->empty()) events.emplace_back(assistant_event(*textp));
    } else if (*item_type == "reasoning") {
      if (textp && !textp->empty()) events.emplace_back(timeline::Thinking{*textp});
    } else if (*item_type == "command_execution") {
      const std::string* cmd = string_member(*item, "command");
      // A command execution without a command text still gets its entry, under the name "tool".
      push_command_event(cmd ? *cmd : std::string("tool"), events);
    }
  } else if (kind == "turn.completed") {
    std::optional<Json> usage;
    if (const Json* u = member(obj, "usage")) usage = *u;
    // The context window may lie beside the usage or under `info`; it is copied in only when the
    // usage lacks it, the outer one winning. {"usage":{},"info":{"model_context_window":1000}}
    // yields a usage with a window of 1000. A line without usage still produces Done.
    if (usage && usage->is_object() && !usage->contains("model_context_window")) {
      if (const Json* w = member(obj, "model_context_window")) {
        (*usage)["model_context_window"] = *w;
      } else if (const Json* info = member(obj, "info"); info && member(*info, "model_context_window")) {
        (*usage)["model_context_window"] = *member(*info, "model_context_window");
      }
    }
    events.emplace_back(timeline::Done{std::nullopt, usage});
  } else if (kind == "turn.failed") {
    events.emplace_back(timeline::Error{codex_error_message(obj)});
  } else if (kind == "error") {
    // Unlike a failed turn, this goes through push_codex_error and ends as a Retry or a warning,
    // not as an Error event.
    push_codex_error(codex_error_message(obj), events);
  }
}

// Returns true when the line is dealt with, even if it gave no event, and false when it needs the
// full reading of parse_parsed_line. No event has been added when it returns false.
bool CodexEngine::parse_line_view(std::string_view, const json::FastValue& value,
                                  std::vector<TimelineEvent>& events) {
  // The same reading as parse_parsed_line's, for the kinds that need texts only.
  using json::FastValue;
  // The positions matter: line[0] is the type, line[1] the thread id and line[2] the item. item[]
  // follows kItemKeys in the same way, so reordering a key list means changing the indexes.
  static constexpr std::string_view kLineKeys[] = {"type", "thread_id", "item"};
  static constexpr std::string_view kItemKeys[] = {"type", "text", "command"};
  std::optional<FastValue> line[3];
  value.members(kLineKeys, line);
  const std::optional<std::string_view> kind = FastValue::text_of(line[0]);
  if (!kind) return true;
  // Completed items first: nearly every line is one.
  if (*kind != "item.completed") {
    // The three kinds named here need whole JSON values. A new kind handled in parse_parsed_line
    // has to be listed too, or this function reports it as dealt with and adds nothing.
    if (*kind != "thread.started")
      return *kind != "turn.completed" && *kind != "turn.failed" && *kind != "error";
    if (const auto id = FastValue::text_of(line[1]))
      if (auto trimmed = optional_string(*id)) events.emplace_back(timeline::SessionId{std::move(*trimmed)});
    return true;
  }
  if (!line[2] || !line[2]->is_object()) return true;
  std::optional<FastValue> item[3];
  line[2]->members(kItemKeys, item);
  const std::optional<std::string_view> item_type = FastValue::text_of(item[0]);
  if (!item_type) return true;
  const bool is_answer = *item_type == "agent_message";
  if (is_answer || *item_type == "reasoning") {
    const std::optional<std::string_view> text = FastValue::text_of(item[1]);
    if (!text || text->empty()) return true;
    // Built where they lie (the answer as assistant_event makes it), not moved into the list.
    if (is_answer) {
      auto& answer = std::get<timeline::Item>(events.emplace_back(std::in_place_type<timeline::Item>));
      answer.role = "assistant";
      answer.text.assign(text->data(), text->size());
    } else {
      events.emplace_back(std::in_place_type<timeline::Thinking>, std::string(*text));
    }
  } else if (*item_type == "command_execution") {
    const std::optional<std::string_view> cmd = FastValue::text_of(item[2]);
    push_command_event(cmd ? std::string(*cmd) : std::string("tool"), events);
  }
  return true;
}

// Mounts each server on its own: one that cannot be mounted is skipped, and the call still
// succeeds. Nothing is written to the command until all checks for that server have passed, so a
// skipped one leaves no stray arguments or variables.
Result<void> CodexEngine::attach_mcp_config(EngineCommand& command, const std::vector<McpMount>& servers,
                                            const std::filesystem::path&) {
  std::optional<std::string> self = self_program_ ? self_program_ : own_executable();
  for (const auto& [name, definition] : servers) {
    if (!is_name_token(name)) continue;
    auto spec = server_spec_of(name, definition);
    if (!spec) {
      log::info("mcp-lazy", "{}: not mounted: {}", name, spec.error());
      continue;
    }
    if (!self) {
      log::info("mcp-lazy", "{}: not mounted: cannot tell our own program", name);
      continue;
    }
    // The variables must reach the server without changing what the agent itself runs with.
    bool clash = false;
    // A variable already set on the command, perhaps by an earlier server in this loop, must have
    // the same value; otherwise the inherited one must. If one server sets MODE=a and the next
    // wants MODE=b, the second is not mounted; with MODE=a both are.
    for (const auto& [k, v] : spec->env) {
      auto set_here = command.env_change(k);
      auto inherited = env::get(k);
      if (!shell_env::is_env_var_name(k) || (set_here && *set_here != v) ||
          (!set_here && inherited && *inherited != v)) {
        log::info("mcp-lazy", "{}: not mounted: its variable {} would change the agent's own environment",
                  name, k);
        clash = true;
        break;
      }
    }
    if (clash) continue;

    // The environment is left empty here because the variables travel through the command's own
    // environment, set below.
    launch::McpLaunchServer server{name, spec->command, spec->args, {}, std::nullopt};
    auto wrapped = launch::lazy_wrapper_entry(server, self);
    if (!wrapped) {
      log::info("mcp-lazy", "{}: not mounted: {}", name, wrapped.error());
      continue;
    }
    // Builds the inside of a TOML array: the arguments run and x y become "run","x y", which ends
    // up as args=["run","x y"].
    std::string args;
    for (const auto& a : wrapped->args) {
      if (!args.empty()) args += ",";
      args += json_quote(a);
    }
    command.args.emplace_back("-c");
    command.args.push_back(fmt::format("mcp_servers.{}.command={}", name, json_quote(wrapped->command)));
    command.args.emplace_back("-c");
    command.args.push_back(fmt::format("mcp_servers.{}.args=[{}]", name, args));
    if (!spec->env.empty()) {
      std::string names;
      // Only the names go into the override; the values are set in the agent's environment and so
      // stay off its command line.
      for (const auto& [k, v] : spec->env) {
        if (!names.empty()) names += ",";
        names += json_quote(k);
        command.set_env(k, v);
      }
      command.args.emplace_back("-c");
      command.args.push_back(fmt::format("mcp_servers.{}.env_vars=[{}]", name, names));
    }
  }
  return {};
}

PlanApproval CodexEngine::plan_approval() const {
  return PlanApproval::typed(
      PlanReviewKind::NextTurn,
      "0.154.0 experimental schema TurnStartParams.collaborationMode + item/completed plan item",
      "全部相关字段 EXPERIMENTAL；审批点=客户端仲裁；跨重启恢复需重取 plan item 比对");
}

}  // namespace quilm::engine

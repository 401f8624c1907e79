#include "memory/mcp_server.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "bots/store.h"
#include "core/log.h"
#include "core/mcp_stdio.h"
#include "core/text.h"
#include "memory/pending.h"
#include "memory/store.h"
#include "settings/db.h"

namespace quilm::memory::mcp {
namespace {

constexpr std::string_view kInstructions =
    "Persistent memory for this bot. Write with the memory tool as soon as something durable appears in the "
    "conversation — a stated preference, a correction, a solved pitfall, an environment fact. Never store "
    "credentials.";

constexpr std::string_view kToolDescription =
    "Read and write persistent memory across sessions. Call this proactively, without waiting to be asked: "
    "when "
    "the user states a preference or habit (target=user); when the user corrects you, or you hit an error "
    "and found "
    "the fix, or a durable project/environment fact emerged (target=memory). Do not save trivia, public "
    "knowledge, "
    "large code or logs, session-only details, anything already in the personality/working-rules, or any "
    "credential. Entries have a character budget: a write that would exceed it is refused with the current "
    "entries "
    "— merge or remove first, then retry. Saying \"I'll remember that\" saves nothing; only this tool writes "
    "memory. "
    "When the reply carries pending=true, the write is waiting for the user's approval: report it as queued "
    "and do "
    "not retry it.";

// The methods of capabilities this server does not declare.
constexpr std::string_view kRefusedMethods[] = {"prompts/get", "resources/read", "resources/subscribe",
                                                "resources/unsubscribe", "logging/setLevel"};

struct MemoryParams {
  std::string action;
  std::string target;
  std::optional<std::string> content;
  std::optional<std::string> old_text;
};

Result<MemoryParams> read_params(const Json& args) {
  if (!args.is_object()) return fail(json::err::invalid_type(args, "struct MemoryParams"));
  MemoryParams p;
  auto required = [&](const char* key, std::string& out) -> Result<void> {
    auto it = args.find(key);
    if (it == args.end()) return fail(json::err::missing_field(key));
    if (!it->is_string()) return fail(json::err::invalid_type(*it, "a string"));
    out = it->get<std::string>();
    return {};
  };
  auto optional = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(json::err::invalid_type(*it, "a string"));
    out = it->get<std::string>();
    return {};
  };
  QTRY_VOID(required("action", p.action));
  QTRY_VOID(required("target", p.target));
  QTRY_VOID(optional("content", p.content));
  QTRY_VOID(optional("old_text", p.old_text));
  return p;
}

struct Failure {
  std::string text;
  MemoryTarget scope = MemoryTarget::Memory;
  bool with_entries = false;
};

Json tool_answer(const Json& result) {
  std::string text;
  try {
    text = json::dump(result);
  } catch (const std::exception& e) {
    text = json::dump(Json{{"success", false}, {"error", std::string("serialize: ") + e.what()}});
  }
  const bool success = result.value("success", false);
  return {{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
          {"isError", !success}};
}

Json failure_result(const MemoryServer& s, const Failure& f) {
  store::BotId bot = s.botId.empty() ? store::BotId() : store::BotId(s.botId);
  Json r = {{"success", false}};
  std::optional<Json> entries;
  if (f.with_entries && s.db) {
    if (auto list = store::list_entries(*s.db, f.scope, bot)) {
      entries = Json::array();
      for (const auto& e : *list) entries->push_back(e.content);
    }
  }
  if (s.db) {
    auto l = store::ledger(*s.db, f.scope, bot);
    r["usage"] = l ? fmt::format("{}/{}", l->used, l->limit) : "unknown (" + l.error().message + ")";
  } else {
    r["usage"] = "unknown (no database)";
  }
  r["error"] = f.text;
  if (entries) r["current_entries"] = std::move(*entries);
  return r;
}

class Handler final : public mcp_stdio::Handler {
 public:
  explicit Handler(const MemoryServer& s) : s_(s) {}

  Json initialize(const Json& params) override {
    Json info = server_info();
    info["protocolVersion"] = mcp_stdio::negotiate(params.value("protocolVersion", Json()));
    return mcp_stdio::result_answer(std::move(info));
  }

  Json request(std::string_view method, const Json& params) override {
    if (method == "initialize") return initialize(params);
    if (auto refused = mcp_stdio::meta_refusal(method, params)) return std::move(*refused);
    if (method == "ping") return mcp_stdio::result_answer(Json::object());
    if (method == "tools/list") return mcp_stdio::result_answer({{"tools", Json::array({memory_tool()})}});
    if (method == "tools/call") {
      if (params.value("name", std::string()) != "memory")
        return mcp_stdio::error_answer(mcp_stdio::kInvalidParams, "tool not found");
      static const Json no_arguments = Json::object();
      auto args = params.find("arguments");
      auto r = handle_memory_tool(s_, args != params.end() && !args->is_null() ? *args : no_arguments);
      if (!r) return mcp_stdio::error_answer(r.error().code, r.error().message);
      return mcp_stdio::result_answer(std::move(*r));
    }
    for (std::string_view m : kRefusedMethods) {
      if (method == m) return mcp_stdio::error_answer(mcp_stdio::kMethodNotFound, std::string(method));
    }
    return mcp_stdio::default_answer(method);
  }

 private:
  const MemoryServer& s_;
};

}  // namespace

std::string resolve_bot_id(const std::vector<std::string>& args,
                           const std::optional<std::string>& env_value) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--bot-id" || i + 1 >= args.size()) continue;
    std::string_view v = text::trim(args[i + 1]);
    if (!v.empty()) return std::string(v);
  }
  if (env_value) return std::string(text::trim(*env_value));
  return "";
}

Json server_info() {
  return {{"protocolVersion", mcp_stdio::kPreferredRevision},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
          {"instructions", kInstructions}};
}

Json memory_tool() {
  Json schema = {
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "MemoryParams"},
      {"type", "object"},
      {"properties",
       {{"action", {{"description", "One of: \"add\" | \"replace\" | \"remove\"."}, {"type", "string"}}},
        {"target",
         {{"description",
           "\"memory\" = this bot's own notes; \"user\" = the global user profile\nshared by every bot. "
           "Preferences "
           "and habits go to \"user\"; project\nfacts, corrections and pitfalls go to \"memory\"."},
          {"type", "string"}}},
        {"content",
         {{"description",
           "The full new entry text. Required for add and replace (replace swaps\nthe whole entry, so this "
           "must be "
           "the complete new wording)."},
          {"type", Json::array({"string", "null"})},
          {"default", nullptr}}},
        {"old_text",
         {{"description",
           "A substring that uniquely identifies one existing entry. Required for\nreplace and remove; if it "
           "matches "
           "several entries, make it longer."},
          {"type", Json::array({"string", "null"})},
          {"default", nullptr}}}}},
      {"required", Json::array({"action", "target"})},
  };
  return {{"name", "memory"}, {"description", kToolDescription}, {"inputSchema", std::move(schema)}};
}

std::expected<Json, ProtocolError> handle_memory_tool(const MemoryServer& s, const Json& arguments) {
  auto params = read_params(arguments);
  if (!params)
    return std::unexpected(
        ProtocolError{mcp_stdio::kInvalidParams, "failed to deserialize parameters: " + params.error()});
  auto failed = [&](Failure f) { return tool_answer(failure_result(s, f)); };
  if (s.botId.empty())
    return failed(
        {"this session is not bound to a bot; the memory tool is unavailable", MemoryTarget::Memory});
  auto target = store::parse_target(params->target);
  if (!target) return failed({target.error().message, MemoryTarget::Memory});
  MemoryOp op;
  if (params->action == "add") {
    if (!params->content) return failed({"add requires content", *target});
    op = {MemoryOp::Kind::add, params->content, std::nullopt};
  } else if (params->action == "replace") {
    if (!params->old_text) return failed({"replace requires old_text", *target});
    if (!params->content) return failed({"replace requires content (the full new entry)", *target});
    op = {MemoryOp::Kind::replace, params->content, params->old_text};
  } else if (params->action == "remove") {
    if (!params->old_text) return failed({"remove requires old_text", *target});
    op = {MemoryOp::Kind::remove, std::nullopt, params->old_text};
  } else {
    return failed(
        {fmt::format("unknown action \"{}\" (expected add|replace|remove)", params->action), *target});
  }
  auto outcome = pending::submit_write(*s.db, *target, s.botId, s.writeApproval, op, "agent");
  if (!outcome) return failed({outcome.error().message, *target, outcome.error().code == "limit"});
  auto l = store::ledger(*s.db, *target, s.botId);
  if (!l) return failed({l.error().message, *target});
  Json r = {{"success", true}, {"usage", fmt::format("{}/{}", l->used, l->limit)}};
  if (outcome->kind == WriteOutcome::Kind::staged) r["pending"] = true;
  return tool_answer(r);
}

Result<void> serve_stdio(const MemoryServer& server) {
  // Never destroyed: a reader left in read() after a failed opening may still use them while the
  // process exits.
  static const Clock& clock = Clock::system();
  auto queue = std::make_shared<mcp_stdio::MessageQueue>();
  std::thread reader;
  try {
    reader = std::thread([queue] { mcp_stdio::read_messages(STDIN_FILENO, *queue, clock); });
  } catch (const std::system_error& e) {
    return fail(std::string("start MCP runtime: ") + e.what());
  }
  Handler handler(server);
  mcp_stdio::StdoutLines out;
  auto r = mcp_stdio::run_session(*queue, out, handler, clock);
  if (queue->closed_at())
    reader.join();
  else
    reader.detach();
  return r;
}

Result<void> run_memory_server(const std::vector<std::string>& args) {
  // An agent that goes away must show up as a failed write, not end us mid-transaction.
  ::signal(SIGPIPE, SIG_IGN);
  const char* env = std::getenv(std::string(kBotVariable).c_str());
  std::optional<std::string> env_value;
  if (env && text::is_valid_utf8(env)) env_value = env;
  std::string bot = resolve_bot_id(args, env_value);
  if (bot.empty())
    log::line("memory",
              fmt::format("no bot bound (--bot-id / {}); target=memory will be refused", kBotVariable));
  auto db = db::open_app_db();
  if (!db) return fail("open app db: " + db.error());
  MemoryServer server{bot, std::move(*db), bot.empty() ? false : bots::bot_requires_write_approval(bot)};
  return serve_stdio(server);
}

Result<engine::McpServerSpec> memory_server_spec(std::vector<std::string> args) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("resolve own exe for memory: " + ec.message());
  engine::McpServerSpec spec;
  spec.name = std::string(kServerName);
  spec.command = text::from_utf8_lossy(exe.string());
  spec.args = std::move(args);
  return spec;
}

Result<engine::McpServerSpec> bot_memory_server_spec(const std::string& bot_id) {
  return memory_server_spec({"--memory-mcp", "--bot-id", bot_id});
}

Result<engine::McpServerSpec> unbound_memory_server_spec() { return memory_server_spec({"--memory-mcp"}); }

}  // namespace quilm::memory::mcp

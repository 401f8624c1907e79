// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224); Asio allocates and frees them through the same frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/api/turn.h"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "core/files.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "core/time.h"
#include "engine/adapters/api/conversation.h"
#include "engine/adapters/api/stream_decode.h"
#include "engine/adapters/api/tools.h"
#include "engine/images.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"
#include "engine/stream/questions.h"
#include "engine/tasks.h"
#include "settings/settings.h"
#include "settings/workspace_guard.h"

namespace quilm::engine::openai_api {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxAttempts = 3;
constexpr std::uint64_t kToolRounds = 12;
constexpr std::size_t kErrorBodyCap = 64 * 1024;
constexpr std::string_view kContextWindowHint =
    "（对话已超出该模型的实际上下文窗口：可在 设置→通用→上下文长度 调低档位，或新建会话继续）";
constexpr std::string_view kRefusal =
    "用户拒绝（或未确认）执行此工具调用。请停止重试该工具，改用其他方式完成任务或直接回答。";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  const std::string lower = text::ascii_lower(text);
  for (auto n : needles)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

// The process-wide time of the last successful memory pull (a race only costs an extra pull).
std::atomic<std::int64_t>& last_memory_pull() {
  static std::atomic<std::int64_t> at{0};
  return at;
}

}  // namespace

bool is_context_overflow(std::string_view text) {
  return contains_any(text, {"context length", "context_length", "maximum context", "too many tokens",
                             "prompt is too long", "token limit", "上下文"});
}

bool is_transient_failure(std::string_view text) {
  return contains_any(
      text, {"upstream stream ended", "调用失败，请稍后重试", "no available channel", "timeout", "timed out",
             "超时", "connection reset", "econnreset", "terminated", "bad gateway", "service unavailable",
             "overloaded", "internal server error", "fetch failed", "上游错误 http 5"});
}

bool withdraw_rejected_effort(Json& body, bool& effort_on, std::string_view error_text) {
  if (!effort_on || !contains_any(error_text, {"reasoning_effort"})) return false;
  if (body.is_object()) body.erase("reasoning_effort");
  effort_on = false;
  return true;
}

GatewayAccess gateway_access() {
  GatewayAccess a;
  auto s = settings::load_settings();
  if (!s) return a;
  if (auto it = s->extra.find("gatewayBaseUrl"); it != s->extra.end() && it->is_string()) {
    std::string url(text::trim(it->get_ref<const std::string&>()));
    while (url.ends_with('/')) url.pop_back();
    if (!url.empty()) a.base_url = std::move(url);
  }
  a.keys_page = "Orvane开发平台/devkeys";
  if (auto it = s->extra.find("devPlatformUrl"); it != s->extra.end() && it->is_string()) {
    std::string site(text::trim(it->get_ref<const std::string&>()));
    if (auto p = site.find("://"); p != std::string::npos) site.erase(0, p + 3);
    while (site.ends_with('/')) site.pop_back();
    if (!site.empty()) a.keys_page = site + "/devkeys";
  }
  if (!s->norvAccount) return a;
  const settings::NorvAccount& acc = *s->norvAccount;
  a.signed_in = true;
  a.key_error = acc.keyError;
  a.api_key = account::selected_api_key(acc);
  return a;
}

namespace {

// ---- memory ----

std::optional<Json> memory_context_message(const api_tools::MemoryServices& m, db::Db* db,
                                           const std::string& query) {
  if (!db) return std::nullopt;
  std::vector<std::string> blocks;
  if (m.list_profile) {
    std::vector<api_tools::ProfileEntry> entries;
    if (auto listed = m.list_profile(*db)) entries = std::move(*listed);
    if (!entries.empty()) {
      std::string section = "【用户画像】\n";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) section += "\n";
        section += "- " + entries[i].content;
      }
      blocks.push_back(std::move(section));
    }
  }
  if (m.recall_block) {
    auto recalled = m.recall_block(*db, query);
    // A store that cannot be used gives the turn no memory message at all.
    if (!recalled) return std::nullopt;
    if (*recalled) blocks.push_back(std::move(**recalled));
  }
  if (blocks.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) joined += "\n\n";
    joined += blocks[i];
  }
  Json msg = Json::object();
  msg["role"] = "system";
  msg["content"] = fmt::format(
      "以下是长期记忆（自动注入，回答时结合参考；信息可能过时，与你确知的最新事实冲突时以最新为准）：\n{}"
      "\n\n你可以用 "
      "save_memory 工具把关键信息写进用户画像记忆。",
      joined);
  return msg;
}

std::int64_t memory_pull_clock(const api_tools::MemoryServices& m) {
  return m.now_ms ? m.now_ms() : util::now_ms();
}

std::vector<std::string> pull_memory_job(std::string url, std::string key, std::int64_t started_at) {
  http::Client client(http::ClientOptions{.timeout = 6s});
  auto r = client.get(std::move(url), {{"Authorization", "Bearer " + key}});
  if (!r || r->status < 200 || r->status > 299) return {};
  auto doc = json::parse(r->body);
  if (!doc) return {};
  std::optional<std::vector<std::string>> texts = json_util::texts_in_list(*doc, "items", "content");
  if (!texts) return {};
  last_memory_pull().store(started_at);
  return std::move(*texts);
}

Result<void> push_memory_job(api_tools::MemoryServices m, std::shared_ptr<db::Db> db, std::string url,
                             std::string key) {
  if (!m.list_profile) return fail(std::string(api_tools::kMemoryNotInBuild));
  auto entries = m.list_profile(*db);
  if (!entries) return fail(entries.error().message);
  Json items = Json::array();
  for (const auto& e : *entries) items.push_back(e.content);
  Json body = Json::object();
  body["items"] = std::move(items);
  http::Client client(http::ClientOptions{.timeout = 10s});
  auto r =
      client.post(std::move(url), json::dump(body), "application/json", {{"Authorization", "Bearer " + key}});
  if (!r) return fail("推送失败: " + r.error());
  if (r->status < 200 || r->status > 299) return fail(fmt::format("云端返回 {}", r->status));
  return {};
}

}  // namespace

runtime::Task<Result<void>> gateway_memory_call(MemoryServices memory, std::shared_ptr<db::Db> db,
                                                GatewayAccess access) {
  if (!access.api_key) co_return fail("未登录");
  if (!access.base_url || !db) co_return fail("未登录");
  co_return co_await runtime::on_blocking(push_memory_job, std::move(memory), std::move(db),
                                          *access.base_url + "/memory", *access.api_key);
}

namespace {

// ---- one streamed request ----

// Shared by the blocking transfer and the turn, which reads the pieces as they arrive.
struct Transfer {
  explicit Transfer(const asio::any_io_executor& executor) : ex(executor), timer(executor) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;  // touched only on the turn's strand
  std::mutex mu;
  std::deque<std::string> pieces;
  bool finished = false;
  bool any_body = false;
  std::optional<Result<http::Response>> outcome;
  std::atomic<bool> cancel{false};
};

void wake(const std::shared_ptr<Transfer>& t) {
  asio::post(t->ex, [t] { t->timer.cancel(); });
}

void run_transfer(std::shared_ptr<Transfer> t, http::Client client, http::Request request) {
  request.cancel = &t->cancel;
  http::BodyCallback on_body = [&t](std::string_view piece) {
    {
      std::lock_guard lk(t->mu);
      t->pieces.emplace_back(piece);
      t->any_body = true;
    }
    wake(t);
    return true;
  };
  auto r = client.send(request, on_body);
  {
    std::lock_guard lk(t->mu);
    t->outcome = std::move(r);
    t->finished = true;
  }
  wake(t);
}

struct RoundState {
  std::string text;
  bool output = false;
  std::optional<Json> usage;
  std::optional<std::string> effort;
  std::vector<ToolCallAccumulator> accs;
};

struct Attempt {
  enum class Kind { streamed, status, connect_failed, read_failed, stream_error };
  Kind kind = Kind::streamed;
  int status = 0;
  std::string body;
  std::string error;
  bool interrupted = false;
};

const Json* effort_in(const Json& raw) {
  static const char* const paths[][3] = {{"choices", "delta", "reasoning_effort"},
                                         {"choices", "reasoning_effort", nullptr}};
  for (const auto& p : paths) {
    const Json* cur = &raw;
    auto choices = cur->find(p[0]);
    if (choices == cur->end() || !choices->is_array() || choices->empty()) continue;
    cur = &(*choices)[0];
    bool found = true;
    for (int i = 1; i < 3 && p[i]; ++i) {
      if (!cur->is_object() || !cur->contains(p[i])) {
        found = false;
        break;
      }
      cur = &(*cur)[p[i]];
    }
    if (found) return cur;
  }
  if (auto it = raw.find("reasoning_effort"); it != raw.end()) return &*it;
  return nullptr;
}

// What one turn carries from step to step.
struct Turn {
  const RunContext& ctx;
  reader::StreamState& state;
  std::shared_ptr<std::atomic<bool>> interrupt;
  std::uint64_t context_tokens = 0;

  void dispatch(TimelineEvent event) { reader::dispatch_run_event(ctx, state, std::move(event)); }
  bool interrupted() const { return interrupt && interrupt->load(); }

  void on_chunk(RoundState& round, DecodedChunk& d) {
    StreamChunk& c = d.chunk;
    if (c.content && !c.content->empty()) {
      round.text += *c.content;
      round.output = true;
      dispatch(timeline::Delta{*c.content});
    }
    if (c.reasoning && !c.reasoning->empty()) {
      round.output = true;
      dispatch(timeline::Thinking{*c.reasoning});
    }
    if (!round.effort && d.raw.is_object()) {
      if (const Json* e = effort_in(d.raw);
          e && e->is_string() && !text::trim(e->get_ref<const std::string&>()).empty()) {
        round.effort = std::string(text::trim(e->get_ref<const std::string&>()));
        dispatch(timeline::Effort{*round.effort});
      }
    }
    if (c.usage) {
      if (c.usage->is_object()) (*c.usage)["context_window"] = context_tokens;
      round.usage = std::move(*c.usage);
    }
    for (const auto& delta : c.tool_calls) accumulate(round.accs, delta);
  }

  runtime::Task<Attempt> send(const http::Client& client, const http::Request& request, RoundState& round) {
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<Transfer>(ex);
    auto job = [t, client, request]() mutable {
      run_transfer(std::move(t), std::move(client), std::move(request));
    };
    runtime::post_blocking(std::move(job));

    Attempt a;
    SseDecoder decoder;
    std::string raw;
    bool stop = false;
    for (;;) {
      std::deque<std::string> got;
      bool done = false;
      {
        std::lock_guard lk(t->mu);
        got.swap(t->pieces);
        done = t->finished;
      }
      for (const auto& piece : got) {
        if (stop) break;
        if (interrupted()) {
          a.interrupted = stop = true;
          break;
        }
        if (raw.size() < kErrorBodyCap) raw.append(piece, 0, kErrorBodyCap - raw.size());
        for (auto& item : decoder.feed(piece)) {
          if (auto* err = std::get_if<InStreamError>(&item)) {
            a.kind = Attempt::Kind::stream_error;
            a.error = err->message;
            stop = true;
            break;
          }
          on_chunk(round, std::get<DecodedChunk>(item));
        }
      }
      if (!stop && interrupted()) a.interrupted = stop = true;
      if (stop) t->cancel = true;
      if (done) break;
      t->timer.expires_after(150ms);
      boost::system::error_code ec;
      co_await t->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (a.interrupted || a.kind == Attempt::Kind::stream_error) co_return a;
    Result<http::Response>& outcome = *t->outcome;
    if (!outcome) {
      a.kind = t->any_body ? Attempt::Kind::read_failed : Attempt::Kind::connect_failed;
      a.error = outcome.error();
    } else if (outcome->status < 200 || outcome->status > 299) {
      a.kind = Attempt::Kind::status;
      a.status = outcome->status;
      a.body = text::from_utf8_lossy(raw);
    }
    co_return a;
  }

  // Asks the user about one tool call; true when allowed.
  runtime::Task<bool> approve(const std::string& name, const Json& arguments,
                              std::vector<std::string>& approval_ids, std::chrono::milliseconds limit) {
    const std::string id = ids::uuid_v4();
    const std::string preview = clip_text(json::dump(arguments), 400);
    Json option_allow = Json::object();
    option_allow["label"] = "允许执行";
    option_allow["description"] = "本次执行该工具调用";
    Json option_deny = Json::object();
    option_deny["label"] = "拒绝执行";
    option_deny["description"] = "不执行，告知模型改用其他方式";
    Json question = Json::object();
    question["question"] = fmt::format("模型请求执行高危工具 `{}`：\n{}", name, preview);
    question["header"] = "工具执行确认";
    question["options"] = Json::array({std::move(option_allow), std::move(option_deny)});
    Json input = Json::object();
    input["apiEngine"] = Json::object({{"tool", name}});
    input["questions"] = Json::array({std::move(question)});
    // Parked before it is shown, so that an answer that comes at once finds its waiter.
    ReplyReceiver receiver = register_pending_approval(id);
    approval_ids.push_back(id);
    dispatch(timeline::Question{id, std::nullopt, std::move(input)});

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<Json> reply;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || interrupted()) break;
      auto step = std::min<std::chrono::milliseconds>(
          250ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
      ReplyOutcome outcome = co_await await_reply(receiver, step);
      if (outcome.status == ReplyOutcome::Status::closed) break;
      if (outcome.status == ReplyOutcome::Status::received) {
        if (outcome.reply) reply = std::move(*outcome.reply);
        break;
      }
    }
    if (!reply) {
      // Nobody answered (or the turn moves on): the question must not stay on screen.
      if (auto slot = resolve_pending_approval(id)) slot->settle(std::nullopt);
      dispatch(timeline::QuestionSettled{id});
      co_return false;
    }
    if (!reply->is_object()) co_return false;
    for (const auto& [k, v] : reply->items())
      if (v.is_string()) co_return v.get_ref<const std::string&>() == "允许执行";
    co_return false;
  }
};

Json refusal_result(std::string_view text) { return Json{{"ok", false}, {"error", text}}; }

// Closes whatever approvals the turn still has parked, on every way out.
struct ApprovalGuard {
  std::vector<std::string> ids;
  ~ApprovalGuard() { api_tools::drop_pending_approvals(ids); }
};

std::vector<Json> load_history_job(std::string session_id) { return load_api_history(session_id); }

// Image paths come from the caller, web access included: only what the attachment guard allows
// (the run's workspace, the registered workspaces, the granted roots, the pasted images) is read
// and sent.
Result<std::string> guarded_image_job(std::shared_ptr<db::Db> db, std::string workspace, std::string image) {
  stdfs::path p(image);
  if (p.is_relative() && !workspace.empty()) p = stdfs::path(workspace) / p;
  std::vector<stdfs::path> roots;
  if (!workspace.empty()) roots.emplace_back(workspace);
  if (db) {
    auto more = files::allowed_roots(*db);
    roots.insert(roots.end(), more.begin(), more.end());
  } else {
    roots.push_back(images::pasted_images_dir());
  }
  auto real = files::guard_within(p.string(), roots);
  if (!real) return fail(fmt::format("读取图片 {} 失败: {}", image, real.error()));
  return image_part(*real);
}

// The turn's messages into the history file and the session row (files and SQLite: blocking).
void store_turn(std::shared_ptr<db::Db> db, std::string session_id, std::string workspace,
                std::vector<Json> messages) {
  append_api_history(session_id, messages);
  if (db) record_session(*db, session_id, workspace, messages);
}

runtime::Task<void> push_detached(MemoryServices memory, std::shared_ptr<db::Db> db, GatewayAccess access) {
  (void)co_await gateway_memory_call(std::move(memory), std::move(db), std::move(access));
}

// ---- the steps of a turn ----

// Where the turn's requests go and the key they carry.
struct GatewayTarget {
  std::string key;
  std::string chat_url;
};

// The account's selected key and the gateway's address, or the text that tells the user which of
// the two is missing and how to get it.
Result<GatewayTarget> resolve_gateway_key(const GatewayAccess& access) {
  if (!access.api_key) {
    if (!access.signed_in) return fail("尚未登录Orvane账号：请先在登录页登录后使用");
    if (access.key_error && !text::trim(*access.key_error).empty())
      return fail(fmt::format(
          "Orvane账号已登录，但 API 密钥不可用：{}。请点账号卡「刷新」重试创建，或到Orvane开发平台「API "
          "密钥」页（{}）删除不用的旧"
          "密钥后重试",
          text::trim(*access.key_error), access.keys_page));
    return fail(fmt::format(
        "Orvane账号已登录，但没有可用密钥：请到账号面板「＋ 添加」粘贴已有密钥（{} 开头），或点刷新自动创建",
        account::kGatewayKeyPrefix));
  }
  // The gateway's address is a setting; without it there is nowhere to send the key.
  if (!access.base_url) return fail("Orvane聚合网关地址未配置：请在设置中填写 gatewayBaseUrl");
  return GatewayTarget{*access.api_key, *access.base_url + "/chat/completions"};
}

// The gateway has no default model: the request names one of its built-in models.
Result<std::string> chosen_model(const TurnRequest& req) {
  std::string model(req.model ? text::trim(*req.model) : std::string_view());
  if (model.empty()) return fail("请选择模型（Orvane聚合网关内置模型，登录后自动同步到模型选择器）");
  return model;
}

// The context length chosen in the settings, in tokens; it sets the history's budget.
std::uint64_t configured_context_tokens() {
  auto s = settings::load_settings();
  return settings::context_length_tokens(s ? std::string_view(s->contextLength) : "");
}

// The user's message as content parts: the prompt's text, then each image, read through the
// attachment guard. An image that cannot be read fails the turn before anything is sent.
runtime::Task<Result<Json>> user_message_parts(const RunContext& ctx, const TurnRequest& req) {
  Json parts = Json::array();
  parts.push_back(Json::object({{"type", "text"}, {"text", req.prompt}}));
  for (const auto& image : req.image_paths) {
    QCO_ASSIGN_OR_RETURN(const std::string url,
                         co_await runtime::on_blocking(guarded_image_job, ctx.db, req.workspace_path, image));
    parts.push_back(Json::object({{"type", "image_url"}, {"image_url", Json::object({{"url", url}})}}));
  }
  co_return parts;
}

// Brings the profile entries kept by the gateway into the local store, at most once a minute per
// process, so that a profile saved on another machine reaches this turn's memory message.
runtime::Task<void> pull_memory_when_due(const api_tools::MemoryServices& memory, const RunContext& ctx,
                                         const GatewayAccess& access) {
  if (!ctx.db || !memory.add_profile_entry) co_return;
  const std::int64_t last = last_memory_pull().load();
  const std::int64_t now = memory_pull_clock(memory);
  if (last != 0 && now - last < 60'000) co_return;
  std::vector<std::string> texts =
      co_await runtime::on_blocking(pull_memory_job, *access.base_url + "/memory", *access.api_key, now);
  if (!texts.empty()) api_tools::import_memory_items(memory, *ctx.db, texts);
}

// The local tools and the bridge's MCP tools the model may call; what the bridge noted while it
// connected (servers left out, names changed) is shown as warnings.
std::vector<Json> gather_tools(Turn& turn, mcp_bridge::McpBridge& bridge) {
  std::vector<Json> tools = api_tools::tool_definitions();
  if (!bridge.tools.empty())
    for (auto& f : mcp_bridge::tools_as_functions(bridge)) tools.push_back(std::move(f));
  for (auto& note : std::exchange(bridge.notes, {})) turn.dispatch(timeline::Warn{std::move(note)});
  return tools;
}

// One round's request body: the whole conversation, and the tools as long as the round limit
// allows the model another tool call.
Json round_body(const std::string& model, const std::vector<Json>& history, std::uint64_t round,
                const std::vector<Json>& tools, const std::optional<std::string>& effort) {
  Json body = Json::object();
  body["model"] = model;
  Json messages = Json::array();
  for (const auto& m : history) messages.push_back(m);
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = Json::object({{"include_usage", true}});
  if (round <= kToolRounds) {
    Json list = Json::array();
    for (const auto& t : tools) list.push_back(t);
    body["tools"] = std::move(list);
    body["tool_choice"] = "auto";
  }
  if (effort) body["reasoning_effort"] = *effort;
  return body;
}

http::Request chat_request(const GatewayTarget& target, const Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = target.chat_url;
  request.headers = {{"Authorization", "Bearer " + target.key},
                     {"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"}};
  request.body = json::dump(body);
  return request;
}

// How a round's request ended once its retries were spent.
struct RoundResult {
  enum class Kind { interrupted, context_overflow, streamed };
  Kind kind = Kind::streamed;
  RoundState round;
  std::vector<FinishedToolCall> calls;
};

// Sends one round's request. Transient failures (no connection, 429 and 5xx, a transient in-stream
// error or a broken stream before any output, an empty answer) are sent again after a growing delay,
// up to kMaxAttempts; a rejected "reasoning_effort" is dropped once and the attempts start over; a
// context overflow goes back to the caller, which sends a shorter history. Anything else is the
// turn's error text.
runtime::Task<Result<RoundResult>> send_with_retries(Turn& turn, const http::Client& client,
                                                     const GatewayTarget& target, Json& body, bool& effort_on,
                                                     int overflow, const Clock& clock) {
  int attempt = 1;
  for (;;) {
    http::Request request = chat_request(target, body);
    RoundResult result;
    RoundState& rs = result.round;
    Attempt a = co_await turn.send(client, request, rs);
    if (a.interrupted) {
      result.kind = RoundResult::Kind::interrupted;
      co_return result;
    }
    bool rate_limited = false;
    switch (a.kind) {
      case Attempt::Kind::connect_failed:
        if (attempt < kMaxAttempts) break;
        co_return fail(fmt::format("无法连接Orvane聚合网关: {}", a.error));
      case Attempt::Kind::status:
        if (is_context_overflow(a.body) && overflow < 2) {
          result.kind = RoundResult::Kind::context_overflow;
          co_return result;
        }
        if (withdraw_rejected_effort(body, effort_on, a.body)) {
          attempt = 1;
          continue;
        }
        if ((a.status == 429 || (a.status >= 500 && a.status <= 599)) && attempt < kMaxAttempts) {
          rate_limited = a.status == 429;
          break;
        }
        co_return fail(fmt::format("聚合网关返回 {}: {}{}", a.status, clip_text(a.body, 400),
                                   is_context_overflow(a.body) ? kContextWindowHint : std::string_view()));
      case Attempt::Kind::stream_error:
        if (!rs.output && attempt < kMaxAttempts && is_transient_failure(a.error)) break;
        if (!rs.output && withdraw_rejected_effort(body, effort_on, a.error)) {
          attempt = 1;
          continue;
        }
        co_return fail(fmt::format("聚合网关: {}{}{}", a.error,
                                   is_transient_failure(a.error)
                                       ? std::string_view("（上游瞬时故障：本轮回复可能不完整，可直接重发）")
                                       : "",
                                   is_context_overflow(a.error) ? kContextWindowHint : std::string_view()));
      case Attempt::Kind::read_failed:
        if (!rs.output && attempt < kMaxAttempts) break;
        co_return fail(fmt::format("读取网关响应流失败: {}", a.error));
      case Attempt::Kind::streamed:
        result.calls = finish_tool_calls(rs.accs);
        if (rs.output || !result.calls.empty() || !text::trim(rs.text).empty()) co_return result;
        if (attempt < kMaxAttempts) break;
        co_return fail(fmt::format(
            "聚合网关连续 {} "
            "次返回空响应（无内容、无工具调用）。多为渠道瞬时故障，请稍后重发；若持续出现请联系平台",
            kMaxAttempts));
    }
    // A retry: 600 ms (3 s after a 429), doubled for each further attempt.
    ++attempt;
    const std::chrono::milliseconds delay((rate_limited ? 3000 : 600) << (attempt - 2));
    turn.dispatch(timeline::Retry{fmt::format("聚合网关瞬时故障，{}ms 后自动重试（第 {}/{} 次）",
                                              delay.count(), attempt - 1, kMaxAttempts - 1),
                                  static_cast<std::uint64_t>(attempt - 1), kMaxAttempts - 1});
    co_await runtime::sleep_for(clock, delay);
    if (turn.interrupted()) {
      RoundResult stopped;
      stopped.kind = RoundResult::Kind::interrupted;
      co_return stopped;
    }
  }
}

// The assistant message that carries the round's tool calls (the arguments as JSON text), with the
// round's text when there is any.
Json tool_calls_message(const std::string& text, const std::vector<FinishedToolCall>& calls) {
  Json assistant = Json::object();
  assistant["role"] = "assistant";
  if (!text::trim(text).empty()) assistant["content"] = text;
  Json call_list = Json::array();
  for (const auto& c : calls) {
    Json fn = Json::object();
    fn["name"] = c.name;
    std::string args_text = "{}";
    try {
      args_text = json::dump(c.arguments);
    } catch (...) {
    }
    fn["arguments"] = std::move(args_text);
    call_list.push_back(Json::object({{"id", c.id}, {"type", "function"}, {"function", std::move(fn)}}));
  }
  assistant["tool_calls"] = std::move(call_list);
  return assistant;
}

// What the tool calls of a turn reach.
struct ToolScope {
  Turn& turn;
  mcp_bridge::McpBridge& bridge;
  const TurnOptions& options;
  const GatewayAccess& access;
  const std::string& workspace;
  std::vector<std::string>& approval_ids;
  bool bypass = false;
};

// Runs one tool call (after the user's approval where the tool needs one, unless the run bypasses
// approvals) and gives the tool message that answers it. A refused or failed call answers the model
// with an error result, so that it can go another way.
runtime::Task<Json> run_tool_call(ToolScope& scope, const FinishedToolCall& c) {
  Turn& turn = scope.turn;
  const RunContext& ctx = turn.ctx;
  const api_tools::MemoryServices& memory = scope.options.memory;
  turn.dispatch(tool::tool_event_from_input(c.name, c.arguments, c.id));
  Json result;
  bool allowed = true;
  if (!scope.bypass && api_tools::requires_approval(c.name, c.arguments))
    allowed = co_await turn.approve(c.name, c.arguments, scope.approval_ids, scope.options.approval_timeout);
  if (!allowed) {
    result = refusal_result(kRefusal);
  } else {
    Result<Json> r = fail("");
    if (mcp_bridge::is_bridged_tool_name(c.name))
      r = co_await mcp_bridge::call_tool_task(scope.bridge, c.name, c.arguments);
    else
      r = co_await api_tools::run_tool(c.name, c.arguments, scope.workspace, ctx.db, memory,
                                       scope.options.install_skill);
    result = r ? std::move(*r) : refusal_result(r.error());
  }
  turn.dispatch(tool::todo_tool_event_from_input(c.name, result, c.id));
  // A profile entry saved locally goes to the gateway too.
  if (c.name == "save_memory" && ctx.db && result.is_object() && result.value("ok", false))
    runtime::spawn(push_detached(memory, ctx.db, scope.access));
  std::string content = "{}";
  try {
    content = json::dump(result);
  } catch (...) {
  }
  co_return Json::object({{"role", "tool"}, {"tool_call_id", c.id}, {"content", std::move(content)}});
}

// The text of the turn's last assistant message (empty when that message has none).
std::string last_assistant_reply(const std::vector<Json>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->value("role", "") != "assistant") continue;
    if (auto content = it->find("content"); content != it->end() && content->is_string())
      return content->get<std::string>();
    break;
  }
  return {};
}

}  // namespace

runtime::Task<Result<void>> run_gateway_turn(const RunContext& ctx, reader::StreamState& state,
                                             TurnRequest req, std::shared_ptr<std::atomic<bool>> interrupt,
                                             mcp_bridge::McpBridge& bridge, TurnOptions options) {
  ApprovalGuard approvals;
  Turn turn{ctx, state, interrupt};

  const GatewayAccess access = options.access ? options.access() : gateway_access();
  QCO_ASSIGN_OR_RETURN(const GatewayTarget target, resolve_gateway_key(access));
  QCO_ASSIGN_OR_RETURN(const std::string model, chosen_model(req));

  // A new conversation gets its id now, so that the front end can follow it from the first event.
  const std::string session_id = req.session_id ? *req.session_id : ids::uuid_v4();
  turn.dispatch(timeline::SessionId{session_id});

  turn.context_tokens = configured_context_tokens();
  const std::uint64_t budget = budget_for_tokens(turn.context_tokens);

  // The stored history, cut to leave room for the prompt, and the current message.
  std::vector<Json> history = co_await runtime::on_blocking(load_history_job, session_id);
  trim_history(history, req.prompt.size(), budget);
  QCO_ASSIGN_OR_RETURN(Json parts, co_await user_message_parts(ctx, req));

  const api_tools::MemoryServices& memory = options.memory;
  co_await pull_memory_when_due(memory, ctx, access);

  // The memory message first, then the user's message (with its images) to the gateway; the turn's
  // own record keeps the prompt's text.
  if (auto m = memory_context_message(memory, ctx.db.get(), req.prompt))
    history.insert(history.begin(), std::move(*m));
  history.push_back(Json::object({{"role", "user"}, {"content", std::move(parts)}}));
  std::vector<Json> turn_messages;
  turn_messages.push_back(Json::object({{"role", "user"}, {"content", req.prompt}}));

  const std::vector<Json> tools = gather_tools(turn, bridge);

  // The permission mode, the HTTP client and the reasoning effort the requests carry.
  ToolScope scope{turn,
                  bridge,
                  options,
                  access,
                  req.workspace_path,
                  approvals.ids,
                  text::trim(req.permission.value_or("auto")) == "bypass"};
  http::Client client(http::ClientOptions{.timeout = options.request_timeout});
  const std::optional<std::string> effort = req.effort ? effort_value(*req.effort) : std::nullopt;
  bool effort_on = effort.has_value();

  // Rounds: each sends the conversation; the model's tool calls and their results join it and the
  // next round sends it again, until the model answers without a call. A context overflow halves
  // the history's budget (twice at most).
  std::optional<Json> turn_usage;
  std::uint64_t round = 0;
  int overflow = 0;
  for (;;) {
    ++round;
    if (turn.interrupted()) break;
    trim_history(history, 0, budget >> overflow);
    Json body = round_body(model, history, round, tools, effort);
    QCO_ASSIGN_OR_RETURN(RoundResult sent, co_await send_with_retries(turn, client, target, body, effort_on,
                                                                      overflow, *options.clock));
    if (sent.kind == RoundResult::Kind::context_overflow) {
      ++overflow;
      continue;
    }
    if (sent.round.usage) turn_usage = std::move(sent.round.usage);
    if (sent.kind == RoundResult::Kind::interrupted) break;
    if (sent.calls.empty()) {
      if (!text::trim(sent.round.text).empty())
        turn_messages.push_back(Json::object({{"role", "assistant"}, {"content", sent.round.text}}));
      break;
    }
    Json assistant = tool_calls_message(sent.round.text, sent.calls);
    history.push_back(assistant);
    turn_messages.push_back(std::move(assistant));
    for (const auto& c : sent.calls) {
      Json tool_msg = co_await run_tool_call(scope, c);
      history.push_back(tool_msg);
      turn_messages.push_back(std::move(tool_msg));
    }
  }

  // Finish: no approval stays open, the session and its usage are announced, the turn is stored.
  api_tools::drop_pending_approvals(std::exchange(approvals.ids, {}));
  turn.dispatch(timeline::SessionId{session_id});
  if (turn_usage) turn.dispatch(timeline::Usage{*turn_usage});
  // The extraction of lasting facts from this turn; it checks its own settings.
  const std::string last_reply = last_assistant_reply(turn_messages);
  if (memory.extract_turn && !text::trim(last_reply).empty())
    memory.extract_turn(req.prompt, last_reply, session_id);
  co_await runtime::on_blocking(store_turn, ctx.db, session_id, req.workspace_path, std::move(turn_messages));
  timeline::Done done{session_id, std::move(turn_usage)};
  turn.dispatch(std::move(done));
  co_return Result<void>{};
}

}  // namespace quilm::engine::openai_api

// The DSH turn: host calls in order, the session stream, cancellation and the end of the run.
#include "engine/adapters/dsh/session.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/adapters/dsh/images.h"
#include "engine/adapters/dsh/session_util.h"
#include "engine/json_util.h"
#include "engine/launch/session_driver.h"
#include "engine/registry.h"
#include "engine/stream/dispatcher.h"
#include "settings/settings.h"

namespace quilm::dsh_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace tl = engine::timeline;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---- the session stream ----

// One message of the stream as the turn sees it.
struct Message {
  enum class Kind { text, other, error, closed };
  Kind kind = Kind::closed;
  std::string data;  // text: the message; error: the transport's text
};

// The websocket and what its reader has received. The reader runs on the turn's own executor (the
// stream is not thread-safe) and posts a wake-up to the turn's waiting timer for every message.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : ws(ex), wake(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  std::deque<Message> inbox;
  bool reader_done = false;

  void deliver(Message m) {
    inbox.push_back(std::move(m));
    wake.cancel();
  }
  // The next message, or none once `deadline` has passed.
  runtime::Task<std::optional<Message>> next(Clock::time_point deadline) {
    for (;;) {
      if (!inbox.empty()) {
        Message m = std::move(inbox.front());
        inbox.pop_front();
        co_return m;
      }
      if (reader_done) co_return Message{Message::Kind::closed, {}};
      if (Clock::now() >= deadline) co_return std::nullopt;
      wake.expires_at(deadline);
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

runtime::Task<void> read_stream(std::shared_ptr<Connection> c) {
  for (;;) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      c->deliver({Message::Kind::closed, {}});
      break;
    }
    if (ec) {
      c->deliver({Message::Kind::error, ec.message()});
      break;
    }
    c->deliver({c->ws.got_text() ? Message::Kind::text : Message::Kind::other,
                beast::buffers_to_string(buf.data())});
  }
  c->reader_done = true;
  c->wake.cancel();
}

// Closes the socket when the turn leaves early (an abort), so that the reader ends too.
struct CloseOnExit {
  std::shared_ptr<Connection> c;
  ~CloseOnExit() {
    if (!c) return;
    asio::post(c->ws.get_executor(), [c = c] {
      boost::system::error_code ec;
      beast::get_lowest_layer(c->ws).socket().close(ec);
    });
  }
};

struct Address {
  std::string host, port;
};

// host and port of a "ws://host:port/path" address.
std::optional<Address> split_address(std::string_view address) {
  if (!address.starts_with("ws://")) return std::nullopt;
  std::string_view rest = address.substr(5);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  std::string_view host = rest, port = "80";
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || port.empty() ||
      !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  return Address{std::string(host), std::string(port)};
}

bool header_safe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; });
}

runtime::Task<Result<void>> send_frame(Connection& c, const Json& value) {
  const std::string text = json::dump(value);
  boost::system::error_code ec;
  c.ws.text(true);
  co_await c.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("dsh 会话流发送失败：{}", ec.message()));
  co_return Result<void>{};
}

runtime::Task<void> close_stream(Connection& c) {
  boost::system::error_code ec;
  co_await c.ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
}

// The item of a text message: {"type":"item","streamId":...,"value":...}, or none.
std::optional<Json> stream_item(const Message& m) {
  if (m.kind != Message::Kind::text) return std::nullopt;
  auto v = json::parse(m.data);
  if (!v || !v->is_object() || !is_text(at(*v, "type"), "item")) return std::nullopt;
  return std::move(*v);
}

std::string trimmed(const std::optional<std::string>& t) {
  return t ? std::string(text::trim(*t)) : std::string();
}

// "provider/model" split at the first "/", when both parts are non-empty.
std::optional<std::pair<std::string, std::string>> model_parts(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const size_t slash = model->find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string provider = model->substr(0, slash), rest = model->substr(slash + 1);
  if (provider.empty() || rest.empty()) return std::nullopt;
  return std::pair(std::move(provider), std::move(rest));
}

}  // namespace

std::string client_time_zone() {
  std::string tz = env::get("TZ").value_or("");
  std::string_view v = tz;
  while (v.starts_with('"')) v.remove_prefix(1);
  while (v.ends_with('"')) v.remove_suffix(1);
  v = text::trim(v);
  if (!v.empty() && v.find('/') != std::string_view::npos) return std::string(v);
  return "UTC";
}

bool has_plan_command(const Json& reply) {
  if (!reply.is_array()) return false;
  return std::any_of(reply.begin(), reply.end(),
                     [](const Json& c) { return is_text(at(c, "name"), "plan"); });
}

std::optional<std::string> command_result_text(const Json& reply) {
  if (!at(reply, "commandId").is_string())
    return "host 未确认 /plan 命令（应答为 undefined）：plan-mode 插件可能未组合，无法进入计划审批模式";
  if (is_text(ptr(reply, "/result/kind"), "error")) {
    const Json& t = ptr(reply, "/result/text");
    return fmt::format("/plan 命令执行失败：{}", t.is_string() ? t.get<std::string>() : std::string());
  }
  return std::nullopt;
}

std::string stream_address(std::string_view origin) {
  std::string_view rest = origin;
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  return fmt::format("ws://{}/api/remote.mux", rest);
}

namespace {

// ---- the steps of a turn ----

// The host's RPC at the turn's origin.
struct HostCalls {
  std::string origin;
  runtime::Task<Result<Json>> operator()(std::string method, Json payload) const {
    return dsh_host::host_rpc(origin, std::move(method), std::move(payload));
  }
};

// The host's workspace for the run's folder (created, or the one the host already has).
runtime::Task<Result<Json>> create_workspace(const HostCalls& rpc, const engine::RunSpec& spec) {
  Json ws_payload{{"request", {{"path", spec.cwd.string()}}}};
  QCO_ASSIGN_OR_RETURN(const Json workspace, co_await rpc("workspace/create", std::move(ws_payload)));
  const Json& workspace_id = ptr(workspace, "/workspace/workspaceId");
  if (!workspace_id.is_string()) co_return fail("workspace/create 未返回 workspaceId");
  co_return workspace_id;
}

// The host's session in that workspace, resumed when the run names one.
runtime::Task<Result<std::string>> create_session(const HostCalls& rpc, const Json& workspace_id,
                                                  const engine::RunSpec& spec) {
  Json session_req{{"workspaceId", workspace_id}};
  if (spec.session_id) session_req["sessionId"] = *spec.session_id;
  Json session_payload{{"request", std::move(session_req)}};
  QCO_ASSIGN_OR_RETURN(const Json session, co_await rpc("session/create", std::move(session_payload)));
  const Json& sid = at(session, "sessionId");
  if (!sid.is_string()) co_return fail("session/create 未返回 sessionId");
  co_return sid.get<std::string>();
}

// A plan run needs the host's plan command; it never falls back to plain execution.
runtime::Task<Result<void>> require_plan_command(const HostCalls& rpc, const std::string& session_id) {
  Json list_payload{{"agentId", session_id}};
  auto commands = co_await rpc("commands/list", std::move(list_payload));
  if (!commands)
    co_return fail(fmt::format("无法确认 host 的 plan 命令（commands/list 失败）：{}", commands.error()));
  if (!has_plan_command(*commands))
    co_return fail(
        "当前 dsh host 未组合 plan-mode 插件（commands/list 无 plan "
        "命令），无法进入计划审批模式；不会降级为 auto 执行");
  co_return Result<void>{};
}

using ModelParts = std::pair<std::string, std::string>;

// Selects the run's model (and effort) on the session; failing is only a warning, the session keeps
// the model it has.
runtime::Task<void> select_model(const engine::RunContext& ctx, engine::reader::StreamState& st,
                                 const HostCalls& rpc, const std::string& session_id, const ModelParts& parts,
                                 const std::string& effort) {
  Json req{{"sessionId", session_id}, {"provider", parts.first}, {"model", parts.second}};
  if (!effort.empty()) {
    req["effort"] = effort;
    req["reasoningEffort"] = effort;
  }
  Json payload{{"request", std::move(req)}};
  if (!(co_await rpc("session/selectModel", std::move(payload))))
    emit(ctx, st, tl::Warn{fmt::format("模型切换未生效，继续使用会话当前模型：{}", parts.second)});
}

// The model route the images go to: the run's model, else the host's default.
runtime::Task<Result<ModelParts>> image_route(const HostCalls& rpc, const std::optional<ModelParts>& parts) {
  if (parts) co_return *parts;
  std::string provider, model;
  auto catalog = co_await rpc("session/modelCatalog", Json::object());
  if (catalog) {
    const Json& p = ptr(*catalog, "/default/provider");
    const Json& m = ptr(*catalog, "/default/model");
    if (p.is_string()) provider = text::trim(p.get_ref<const std::string&>());
    if (m.is_string()) model = text::trim(m.get_ref<const std::string&>());
  }
  if (provider.empty() || model.empty())
    co_return fail("DSH 需要先选定模型才能发送图片：host 未报告当前 provider/model");
  co_return ModelParts(std::move(provider), std::move(model));
}

// Declares image input on the route's model in the host's settings when the route lacks it, so that
// the host passes the images on instead of dropping them. A revision conflict (another writer in
// between) is read again and tried once more.
runtime::Task<Result<void>> declare_route_image_input(const HostCalls& rpc, const ModelParts& route) {
  const auto& [provider, model] = route;
  for (int conflicts = 0;;) {
    auto describe = co_await rpc("settings/describe", Json::object());
    if (!describe)
      co_return fail(
          fmt::format("无法读取 DSH 设置为 {}/{} 声明图片输入：{}", provider, model, describe.error()));
    auto providers = co_await rpc("llm/listConfigurableProviders", Json::object());
    const Json provider_list = providers ? std::move(*providers) : Json(nullptr);
    auto plan_ops = dsh_images::declare_image_input(*describe, provider_list, provider, model);
    if (!plan_ops) co_return fail(std::move(plan_ops).error());
    if (!plan_ops->declare) co_return Result<void>{};
    Json mutate{{"ns", "llm-pi-ai"}, {"ops", Json(plan_ops->ops)}, {"expectedRevision", plan_ops->revision}};
    auto changed = co_await dsh_host::host_rpc_once(std::move(mutate), rpc.origin, "settings/mutate");
    if (changed) co_return Result<void>{};
    if (changed.error().code == "settings/conflict" && conflicts++ == 0) continue;
    co_return fail(fmt::format("无法为 {}/{} 在 DSH llm-pi-ai 路由上声明图片输入：{}", provider, model,
                               changed.error().message));
  }
}

// Connects the websocket of the host's session stream (with the origin's cookie, when it is safe as
// a header); the error text names the origin.
runtime::Task<Result<void>> connect_stream(Connection& conn, const Address& where, const std::string& origin,
                                           const std::optional<std::string>& cookie) {
  const auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints =
      co_await resolver.async_resolve(where.host, where.port, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    beast::get_lowest_layer(conn.ws).expires_after(5s);
    co_await beast::get_lowest_layer(conn.ws).async_connect(endpoints,
                                                            asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    if (cookie && header_safe(*cookie))
      conn.ws.set_option(websocket::stream_base::decorator(
          [c = *cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, c); }));
    const std::string host_header = where.host + ":" + where.port;
    co_await conn.ws.async_handshake(host_header, "/api/remote.mux",
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return fail(fmt::format("dsh 会话流连接失败（{}）：{}", origin, ec.message()));
  beast::get_lowest_layer(conn.ws).expires_never();
  conn.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  co_return Result<void>{};
}

// Opens the "follow" stream of the session and the "events" stream; false when a frame could not be
// sent (the turn goes on without the handshake).
runtime::Task<bool> open_streams(Connection& conn, const std::string& session_id) {
  Json follow_open{{"type", "open"},
                   {"streamId", "follow"},
                   {"endpoint", "session/follow"},
                   {"payload",
                    {{"args",
                      {{"request",
                        {{"address", {{"kind", "session"}, {"sessionId", session_id}}},
                         {"maxMessages", 0},
                         {"assistantStream", true}}}}}}}};
  Json events_open{{"type", "open"},
                   {"streamId", "events"},
                   {"endpoint", "$events"},
                   {"payload", {{"args", Json::object()}}}};
  for (const Json* frame : {&follow_open, &events_open}) {
    if (auto sent = co_await send_frame(conn, *frame); !sent) {
      log::info("dsh", "mux stream open failed: {}", sent.error());
      co_return false;
    }
  }
  co_return true;
}

// What the ready handshake told: whether the session is in plan mode already, and the events
// stream's client id (the address of answers to the host's questions).
struct Ready {
  bool plan_active = false;
  std::optional<std::string> client_id;
};

// Waits up to 5 seconds for the follow snapshot and the events client id.
runtime::Task<Ready> await_ready(Connection& conn) {
  Ready ready;
  bool snapshot = false;
  const auto deadline = Clock::now() + 5s;
  while (!(snapshot && ready.client_id)) {
    auto m = co_await conn.next(deadline);
    if (!m || m->kind == Message::Kind::error || m->kind == Message::Kind::closed ||
        m->kind == Message::Kind::other)
      break;
    auto item = stream_item(*m);
    if (!item) continue;
    const Json& stream = at(*item, "streamId");
    if (is_text(stream, "follow") && is_text(ptr(*item, "/value/type"), "snapshot")) {
      snapshot = true;
      const Json& active = ptr(*item, "/value/projections/values/plan/active");
      ready.plan_active = active.is_boolean() && active.get<bool>();
    } else if (is_text(stream, "events") && is_text(ptr(*item, "/value/type"), "ready")) {
      if (const Json& id = ptr(*item, "/value/clientId"); id.is_string())
        ready.client_id = id.get<std::string>();
    }
  }
  co_return ready;
}

// Runs "/plan" on the session and, unless the snapshot showed plan mode already, waits up to 10
// seconds for the host's "plan/mode" event, so that nothing is sent before the host plans.
runtime::Task<Result<void>> enter_plan_mode(const HostCalls& rpc, Connection& conn,
                                            const std::string& session_id, bool plan_active) {
  Json exec{{"agentId", session_id}, {"line", "/plan"}, {"submittedAttachments", Json::array()}};
  auto executed = co_await rpc("commands/execute", std::move(exec));
  if (!executed)
    co_return fail(fmt::format("进入 plan 模式失败（commands/execute /plan）：{}", executed.error()));
  if (auto refused = command_result_text(*executed)) co_return fail(std::move(*refused));
  if (plan_active) co_return Result<void>{};
  const auto deadline = Clock::now() + 10s;
  bool confirmed = false;
  while (!confirmed) {
    auto m = co_await conn.next(deadline);
    if (!m || m->kind == Message::Kind::error || m->kind == Message::Kind::closed) break;
    auto item = stream_item(*m);
    confirmed = item && is_text(at(*item, "streamId"), "follow") &&
                is_text(ptr(*item, "/value/event/type"), "plan/mode") &&
                ptr(*item, "/value/event/data/active") == Json(true);
  }
  if (!confirmed)
    co_return fail("等待 plan/mode active 确认超时：host 未确认进入 plan 模式，已中止发送（不降级 auto）");
  co_return Result<void>{};
}

// Submits the prompt (with its images) to the session's queue.
runtime::Task<std::expected<Json, dsh_host::HostRpcError>> submit_prompt(
    const std::string& origin, const engine::RunSpec& spec, const std::string& session_id,
    const std::string& effort, const std::vector<dsh_images::PromptImage>& images) {
  Json prompt_req{{"requestId", "larkmere-" + ids::uuid_v4()},
                  {"sessionId", session_id},
                  {"mode", "queue"},
                  {"content", dsh_images::prompt_content(spec.prompt, images)},
                  {"clientTimeZone", client_time_zone()}};
  if (!effort.empty()) {
    prompt_req["effort"] = effort;
    prompt_req["reasoningEffort"] = effort;
  }
  Json prompt_payload{{"request", std::move(prompt_req)}};
  co_return co_await dsh_host::host_rpc_once(std::move(prompt_payload), origin, "session/prompt");
}

// Follows the session until the turn ends: follow items become timeline events, events frames are
// the host's questions and approvals. The interrupt flag is read every 150 ms; once it is set the
// session is cancelled on the host. A broken stream fails the turn unless it was stopping anyway.
runtime::Task<Result<void>> follow_until_turn_ends(const engine::RunContext& ctx,
                                                   engine::reader::StreamState& st, DshTurnState& turn,
                                                   Connection& conn, const HostCalls& rpc,
                                                   const std::string& session_id,
                                                   const std::shared_ptr<std::atomic<bool>>& interrupted) {
  auto next_tick = Clock::now();
  for (;;) {
    if (Clock::now() >= next_tick) {
      next_tick = Clock::now() + 150ms;
      if (interrupted && interrupted->load()) {
        Json cancel{{"request", {{"sessionId", session_id}}}};
        (void)co_await rpc("session/cancel", std::move(cancel));
        co_return Result<void>{};
      }
    }
    auto m = co_await conn.next(next_tick);
    if (!m) continue;
    const bool stopping = (interrupted && interrupted->load()) || turn.turn_ended;
    if (m->kind == Message::Kind::error) {
      if (stopping) co_return Result<void>{};
      co_return fail(fmt::format("dsh 会话流中断：{}", m->data));
    }
    if (m->kind == Message::Kind::closed) {
      if (stopping) co_return Result<void>{};
      co_return fail("dsh 会话流已关闭");
    }
    auto item = stream_item(*m);
    if (!item) continue;
    const Json& stream = at(*item, "streamId");
    const Json& value = at(*item, "value");
    if (is_text(stream, "follow"))
      map_event(ctx, st, turn, value);
    else if (is_text(stream, "events"))
      co_await handle_events_frame(ctx, st, turn, value, rpc.origin);
    else
      continue;
    if (turn.turn_ended) co_return Result<void>{};
  }
}

}  // namespace

runtime::Task<Result<void>> run_dsh_turn(const engine::RunContext& ctx, engine::reader::StreamState& st,
                                         DshTurnState& turn, const engine::RunSpec& spec,
                                         std::shared_ptr<std::atomic<bool>> interrupted,
                                         dsh_host::DshHostState& host) {
  // The settings name the host; it is started when it does not run, and the stream connection
  // carries the origin's cookie.
  auto loaded = co_await runtime::on_blocking(settings::load_settings);
  settings::AppSettings settings = loaded ? std::move(*loaded) : settings::AppSettings{};
  const HostCalls rpc{dsh_host::host_origin(settings)};
  const std::string& origin = rpc.origin;
  if (auto ready = co_await dsh_host::spawn_host(host, settings); !ready)
    co_return fail(std::move(ready).error());
  const std::optional<std::string> cookie =
      co_await runtime::on_blocking([&origin] { return dsh_host::credentials_for_origin(origin); });

  QCO_ASSIGN_OR_RETURN(const Json workspace_id, co_await create_workspace(rpc, spec));
  QCO_ASSIGN_OR_RETURN(const std::string session_id, co_await create_session(rpc, workspace_id, spec));
  emit(ctx, st, tl::SessionId{session_id});

  const bool plan = spec.permission && *spec.permission == "plan";
  if (plan) QCO_RETURN_IF_ERROR(co_await require_plan_command(rpc, session_id));

  const std::string effort = trimmed(spec.effort);
  const std::optional<ModelParts> parts = model_parts(spec.model);
  if (parts) co_await select_model(ctx, st, rpc, session_id, *parts, effort);

  auto images = co_await runtime::on_blocking(
      [&spec] { return dsh_images::load_images(spec.image_paths, spec.cwd.string()); });
  if (!images) co_return fail(std::move(images).error());
  if (!images->empty()) {
    QCO_ASSIGN_OR_RETURN(const ModelParts route, co_await image_route(rpc, parts));
    QCO_RETURN_IF_ERROR(co_await declare_route_image_input(rpc, route));
  }

  const std::string address = stream_address(origin);
  const auto where = split_address(address);
  if (!where) co_return fail(fmt::format("dsh 会话流地址无效：{}", address));
  const auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(ex);
  CloseOnExit closer{conn};
  QCO_RETURN_IF_ERROR(co_await connect_stream(*conn, *where, origin, cookie));
  asio::co_spawn(ex, read_stream(conn), asio::detached);

  Ready ready;
  if (co_await open_streams(*conn, session_id)) ready = co_await await_ready(*conn);
  turn.events_client_id = ready.client_id;
  if (!ready.client_id) emit(ctx, st, tl::Warn{"提问通道未就绪，本轮中的提问请求将被跳过"});

  if (plan) QCO_RETURN_IF_ERROR(co_await enter_plan_mode(rpc, *conn, session_id, ready.plan_active));

  if (auto sent = co_await submit_prompt(origin, spec, session_id, effort, *images); !sent) {
    co_await close_stream(*conn);
    co_return fail(fmt::format("任务下发失败：{}", dsh_images::attach_error_text(sent.error())));
  }

  QCO_RETURN_IF_ERROR(co_await follow_until_turn_ends(ctx, st, turn, *conn, rpc, session_id, interrupted));
  co_await close_stream(*conn);
  co_return Result<void>{};
}

namespace {

runtime::Task<void> run_dsh_task(engine::launch::SessionRun run,
                                 std::shared_ptr<dsh_host::DshHostState> host) {
  const engine::RunContext& ctx = run.ctx;
  engine::reader::StreamState st(run.spec.session_id);
  DshTurnState turn;
  turn.workspace = run.spec.cwd.string();
  Result<void> outcome = co_await run_dsh_turn(ctx, st, turn, run.spec, run.cancelled, *host);

  // Requests still parked for the run are settled, and its plan reviews expire.
  std::vector<std::string> keys{ctx.run_id};
  for (const auto& k : {st.session_id, run.spec.session_id})
    if (k && std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
  for (const std::string& key : keys) {
    if (ctx.registry)
      for (auto& [request_id, ignored] : ctx.registry->take_pending_requests(key))
        emit(ctx, st, tl::QuestionSettled{request_id});
    engine::expire_run_plan_reviews(ctx, st, key);
  }
  if (!outcome) emit(ctx, st, tl::Error{outcome.error()});
  if (!st.closed && !st.errored) {
    std::optional<Json> usage;
    if (!(run.cancelled && run.cancelled->load())) {
      if (turn.last_usage)
        usage = turn.last_usage;
      else if (turn.context_window_known)
        usage = Json{{"contextWindow", turn.context_window}};
    }
    if (usage) usage = context_window(std::move(*usage), turn.context_window_known, turn.context_window);
    emit(ctx, st, tl::Done{st.session_id, std::move(usage)});
  }
  if (ctx.registry)
    for (const std::string& key : keys) ctx.registry->remove_run_if_generation(key, run.generation);
  st.flush(ctx);
  if (ctx.sink) ctx.sink->flush();
}

}  // namespace

void add_dsh_session_driver(engine::launch::SessionDrivers& drivers,
                            std::shared_ptr<dsh_host::DshHostState> host) {
  drivers.add("dsh", [host](engine::launch::SessionRun run) -> runtime::Task<void> {
    return run_dsh_task(std::move(run), host);
  });
}

}  // namespace quilm::dsh_session

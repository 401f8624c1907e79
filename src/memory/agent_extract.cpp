/*
 * Turns a finished conversation turn into changes of the agent memory, and stored memories into
 * prompt text. extract_turn queues run_extraction, which recalls related entries, shows them to
 * the model with their ids, and passes the answer through parse_actions to apply_action. The ids
 * tie the two ends together: UPDATE and EXPIRE can only reach an entry that is still active.
 * recall_block is the reading side and sends no request; both sides go through agent_store's
 * recall, so both raise access counts.
 */
#include "memory/agent_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "core/http.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "engine/masking.h"
#include "memory/agent_store.h"
#include "settings/db.h"
#include "settings/settings.h"

namespace quilm::memory::agent_extract {
namespace {

namespace as = agent_store;

// gmtime_r fills a local struct, so calls on several threads do not share a buffer. Years count
// from 1900 and months from 0: 86400 becomes 1970-01-02.
std::string utc_date(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A missing or non-string value becomes empty text, which the callers treat like any other
// unusable value.
std::string text_of(const Json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return "";
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// Integers are clamped to 1..10, so 0 gives 1 and 15 gives 10. A missing value, a string or a
// fraction such as 7.5 gives the middle value 5.
std::int64_t importance_of(const Json& a) {
  auto it = a.find("importance");
  if (it == a.end() || !(it->is_number_integer() || it->is_number_unsigned())) return 5;
  // Unsigned numbers are clamped before the cast: one above the signed range would otherwise turn
  // negative and end up as 1 instead of 10.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, 10));
  return std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, 10);
}

// One action; a store error ends the loop of the caller.
Result<void> apply_action(db::Db& db, const Json& a, const std::string& session_id) {
  // Unusable actions return success on purpose: the model's answer may mix good and bad ones, and
  // an error here would stop the actions that follow.
  if (!a.is_object()) return {};
  std::string op = text_of(a, "op");
  if (op == "ADD" || op == "UPDATE") {
    std::string content = text_of(a, "content");
    if (text::count_code_points(content) < 4) return {};
    std::string keywords = text_of(a, "keywords");
    std::int64_t importance = importance_of(a);
    if (op == "ADD") {
      std::string kind = text_of(a, "kind");
      // Anything but the two special kinds, including a missing one, is stored as semantic.
      if (kind != "episodic" && kind != "procedural") kind = "semantic";
      (void)QTRY(as::add(db, "global", kind, content, keywords, importance, "model", session_id));
      return {};
    }
    auto id = a.find("id");
    if (id == a.end() || !id->is_string()) return {};
    // The model may name an id that does not exist or has already been replaced. Only an active
    // entry may be superseded, or one old fact could gain several successors.
    auto existing = as::get(db, id->get<std::string>());
    if (!existing || !*existing || (*existing)->status != "active") return {};
    (void)QTRY(as::insert_superseding(db, id->get<std::string>(), content, keywords, importance, "model"));
    return {};
  }
  if (op == "EXPIRE") {
    auto id = a.find("id");
    if (id == a.end() || !id->is_string()) return {};
    // The same check as for UPDATE: without it, a superseded entry would be relabelled as expired.
    auto existing = as::get(db, id->get<std::string>());
    if (!existing || !*existing || (*existing)->status != "active") return {};
    return as::set_status(db, id->get<std::string>(), "expired");
  }
  return {};
}

}  // namespace

// A missing address or key is left empty here, without an error; run_extraction turns it into a
// failure before it sends anything.
Gateway gateway_from_settings() {
  Gateway g;
  auto s = settings::load_settings();
  if (s) {
    if (auto it = s->extra.find("gatewayBaseUrl"); it != s->extra.end() && it->is_string()) {
      std::string url(text::trim(it->get_ref<const std::string&>()));
      while (url.ends_with('/')) url.pop_back();
      // Trailing slashes are gone by now because "/chat/completions" is appended later. A value
      // made of slashes alone ends up empty and counts as not set.
      if (!url.empty()) g.base_url = std::move(url);
    }
  }
  g.api_key = account::selected_api_key();
  return g;
}

std::string today() { return utc_date(as::now_secs()); }

// The braces of the JSON sample are doubled because fmt reads single ones as fields. Braces inside
// the arguments are harmless, as fmt does not scan inserted text again. The arguments must keep
// the order of the placeholders.
std::string build_prompt(std::string_view date, std::string_view user, std::string_view reply,
                         std::string_view existing) {
  return fmt::format(
      "你是记忆提取引擎。从【本轮对话】提炼跨对话长期有价值的信息，对照【现有记忆】输出 JSON 动作。\n"
      "今天的日期：{}\n"
      "\n"
      "【本轮对话】\n"
      "用户：{}\n"
      "助手：{}\n"
      "\n"
      "【现有记忆】\n"
      "{}\n"
      "\n"
      "输出严格 JSON（不要任何解释文字）：\n"
      "{{\"actions\":[{{\"op\":\"ADD\",\"kind\":\"semantic\",\"content\":\"陈述句，≤120字\",\"keywords\":"
      "\"逗号分隔,最多6个\","
      "\"importance\":1-10}}]}}\n"
      "规则：\n"
      "1. "
      "只记录长期有价值信息：用户偏好/身份/业务事实/"
      "客户信息（semantic）、重要事件及其时间结果（episodic）、任务流程与成败经验（procedural）\n"
      "2. 聊天噪音、临时内容、本轮就能完成的任务细节 —— 一律不记\n"
      "3. 与现有记忆矛盾或明显过时 → op=UPDATE 并填 \"id\":\"<现有id>\"，content 给全量新表述\n"
      "4. 现有记忆已失效（如旧项目结束）→ op=EXPIRE 并填 \"id\" 与 \"reason\"\n"
      "5. 无可记录 → {{\"actions\":[]}}；最多 4 条",
      date, user, reply, existing);
}

Json request_body(std::string_view model, std::string prompt) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(prompt)}}});
  body["temperature"] = 0.0;
  body["max_tokens"] = 800;
  // The answer is parsed as one JSON document, which a streamed response would not be.
  body["stream"] = false;
  return body;
}

// Takes the JSON object out of a model answer that may be wrapped in a code fence or surrounded by
// prose. A missing "actions" array yields an empty list, not an error; only a missing, cut-off or
// invalid object fails.
Result<std::vector<Json>> parse_actions(std::string_view reply) {
  std::string_view t = text::trim(reply);
  std::string rest;
  bool fenced = false;
  // The longer marker is tested first, since a "```json" answer also starts with the plain fence.
  if (t.starts_with("```json")) {
    rest = std::string(t.substr(7));
    fenced = true;
  } else if (t.starts_with("```")) {
    rest = std::string(t.substr(3));
    fenced = true;
  }
  std::string body;
  if (fenced) {
    std::string_view r = text::trim(rest);
    while (r.ends_with("```")) r = text::trim_end(r.substr(0, r.size() - 3));
    body = std::string(text::trim(r));
  } else {
    body = std::string(t);
  }
  // Everything from the first '{' to the last '}' is parsed, so words before and after are
  // ignored. In "} {" the last closing brace precedes the opening one, which counts as incomplete.
  size_t open = body.find('{');
  if (open == std::string::npos) return fail("无 JSON");
  size_t close = body.rfind('}');
  if (close == std::string::npos || close < open) return fail("JSON 不完整");
  auto parsed = json::parse(std::string_view(body).substr(open, close - open + 1));
  if (!parsed) return fail("JSON 解析失败: " + parsed.error());
  std::vector<Json> out;
  auto it = parsed->find("actions");
  if (parsed->is_object() && it != parsed->end() && it->is_array()) {
    for (auto& a : *it) out.push_back(a);
  }
  return out;
}

Result<void> run_extraction(const std::string& user_in, const std::string& reply_in,
                            const std::string& session_id, const Gateway& gateway) {
  std::string user(text::trim(user_in)), reply(text::trim(reply_in));
  // Both sides must be short to skip the turn: a 25-character message with a one-word reply still
  // goes on.
  if (text::count_code_points(reply) < 60 && text::count_code_points(user) < 20)
    return fail("turn too short");
  // Settings that cannot be read stop here: the user may have switched extraction off.
  auto s = settings::load_settings();
  if (!s) return fail(s.error());
  if (!s->agentMemoryEnabled || !s->agentMemoryAutoExtract) return fail("switched off");
  auto db = QTRY(db::open_app_db());
  QTRY_VOID(as::ensure_schema(*db));
  // The search uses the whole turn; the 2400-character cuts further down apply to the prompt only.
  auto hits = QTRY(as::recall(*db, user + "\n" + reply, {"global"}, 5, 900));
  std::string existing;
  for (const auto& h : hits) {
    if (!existing.empty()) existing += "\n";
    // The id goes in front of each text because the model has to quote it back to update or expire
    // that entry.
    existing += "- [" + h.entry.id + "] " + h.entry.content;
  }
  if (existing.empty()) existing = "（无）";
  std::string prompt = build_prompt(today(), text::first_code_points(user, 2400),
                                    text::first_code_points(reply, 2400), existing);
  std::string model(kDefaultModel);
  if (auto it = s->defaultModels.find("api"); it != s->defaultModels.end()) model = it->second;
  if (!gateway.api_key) return fail("未登录Orvane账号");
  if (!gateway.base_url) return fail("no gateway address");

  // No redirect is followed: the key header would go to the other host.
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(60), .follow_redirects = false});
  http::Request req;
  req.method = "POST";
  req.url = *gateway.base_url + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + *gateway.api_key}, {"Content-Type", "application/json"}};
  req.body = json::dump(request_body(model, std::move(prompt)));
  auto resp = client.send(req);
  if (!resp) return fail("抽取请求失败: " + engine::reader::mask_secrets(resp.error()));
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("抽取请求 HTTP {}", resp->status));
  auto doc = json::parse(resp->body);
  if (!doc) return fail(doc.error());
  const Json* content = nullptr;
  if (doc->is_object()) {
    auto p = Json::json_pointer("/choices/0/message/content");
    // The path is checked first because operator[] on a non-const document would create the
    // missing parts instead of reporting them.
    if (doc->contains(p) && (*doc)[p].is_string()) content = &(*doc)[p];
  }
  if (!content) return fail("抽取响应缺少内容");
  auto actions = QTRY(parse_actions(content->get_ref<const std::string&>()));
  // Actions are written one by one, with no transaction around them: after a store error the rest
  // is skipped and the earlier ones stay.
  for (const auto& a : actions) QTRY_VOID(apply_action(*db, a, session_id));
  log::line("agent-memory", "记忆萃取完成");
  return {};
}

void extract_turn(std::string user, std::string reply, std::string session_id) {
  // The strings move into the task because it outlives this call. The gateway is read inside the
  // task, so it reflects the settings and key at the time it runs.
  runtime::post_blocking([user = std::move(user), reply = std::move(reply), session = std::move(session_id)] {
    (void)run_extraction(user, reply, session, gateway_from_settings());
  });
}

Result<std::optional<std::string>> recall_block(db::Db& db, std::string_view query) {
  auto s = settings::load_settings();
  if (!s || !s->agentMemoryEnabled || !s->agentMemoryRecall) return std::optional<std::string>();
  QTRY_VOID(as::ensure_schema(db));
  auto hits = as::recall(db, query, {"global"}, 8, 1200);
  // A failed search is treated like an empty one, so the turn goes on without a memory block.
  if (!hits || hits->empty()) return std::optional<std::string>();
  std::string block = "【相关记忆】（按相关度检索，可能需要辩证参考）";
  // Entries appear best match first, each with its kind and the UTC day it was created.
  for (const auto& h : *hits)
    block += fmt::format("\n- （{} · {}）：{}", as::kind_label(h.entry.kind), utc_date(h.entry.createdAt),
                         h.entry.content);
  return std::optional<std::string>(std::move(block));
}

}  // namespace quilm::memory::agent_extract

/*
 * Sends a conversation and a bot's current memory to a model over HTTP and turns the JSON reply
 * into memory writes. review_conversation drives the work: it claims the bot, resolves a provider
 * into a channel, builds the prompt and request, tries the candidate URLs until one yields text,
 * then parses the operations and hands them to pending::submit_write, which applies or queues
 * them. A mutex-guarded set of bot ids, shared by the whole process, keeps two reviews of one bot
 * from running together. Problems come back as a status and message in ReviewOutcome.
 */
#include "memory/review.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "agents/provider_files.h"
#include "bots/store.h"
#include "core/text.h"
#include "core/time.h"
#include "engine/launch.h"
#include "engine/masking.h"
#include "settings/db.h"

namespace quilm::memory::review {
namespace {

// Counted in code points, not bytes, so Chinese and English text get the same allowance.
constexpr std::size_t kTranscriptChars = 12000;
// Limits the operations accepted from one reply; those beyond it are counted as ignored.
constexpr std::size_t kMaxOps = 8;
constexpr std::size_t kErrorBodyChars = 300;

// An id is in bots for as long as a Claim holds it; mu guards both insertion and removal.
struct ClaimSet {
  std::mutex mu;
  std::set<std::string, std::less<>> bots;
};
// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// build it once.
ClaimSet& claims() {
  static ClaimSet s;
  return s;
}

// The value for the first key that has one: the launch environment first, then the entry's
// top-level string field of that name; trimmed, blank ones skipped.
std::optional<std::string> first_value(const provider_files::LaunchEnv& env, const Json& entry,
                                       std::initializer_list<std::string_view> keys) {
  // The order of keys outranks the source: an ANTHROPIC_BASE_URL in the entry wins over an
  // OPENAI_BASE_URL in the environment, because both sources are tried for one key before the
  // next.
  for (std::string_view key : keys) {
    if (auto it = env.find(std::string(key)); it != env.end()) {
      std::string_view t = text::trim(it->second);
      if (!t.empty()) return std::string(t);
    }
    if (entry.is_object()) {
      if (auto it = entry.find(key); it != entry.end() && it->is_string()) {
        std::string_view t = text::trim(it->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
      }
    }
  }
  return std::nullopt;
}

// A blank value counts as absent, which lets resolve_channel fall through to its next source.
std::optional<std::string> env_value(const provider_files::LaunchEnv& env, std::string_view key) {
  if (auto it = env.find(std::string(key)); it != env.end()) {
    std::string_view t = text::trim(it->second);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> entry_string(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// "v1" and "v12" pass; "v", "V1" and "v1beta" do not. The size test comes first so that seg[0] is
// never read on an empty segment.
bool is_version_segment(std::string_view seg) {
  if (seg.size() < 2 || seg[0] != 'v') return false;
  return std::all_of(seg.begin() + 1, seg.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A string field, trimmed; none when blank or not a string.
std::optional<std::string> op_field(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return std::nullopt;
  std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Gives "" where op_field gives none. The caller compares the result with fixed words, so a
// missing or non-string field simply matches none of them.
std::string op_text(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return "";
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// Stamps the present time and leaves the counts at their defaults; review_conversation fills them
// in after applying.
ReviewOutcome outcome(std::string status, std::optional<std::string> message = std::nullopt) {
  ReviewOutcome o;
  o.status = std::move(status);
  o.message = std::move(message);
  o.at = util::now_ms();
  return o;
}

// What leaves the review may quote a provider's reply or a URL: known key shapes are masked, and
// so is the channel's own key wherever it was echoed.
std::string scrub(std::string text, std::string_view key) {
  // A very short key is not replaced, since a one-letter key would star out ordinary words. The
  // exact key goes before the pattern masking, which could alter part of it and leave the rest
  // unmatched.
  if (key.size() >= 4) {
    // The search resumes after the three stars just written: for "key=abcd1234" the match is at 4
    // and the next search starts at 7, so the replacement is never scanned again.
    for (std::size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 3))
      text.replace(p, key.size(), "***");
  }
  return engine::reader::mask_secrets(text);
}

}  // namespace

Json to_json(const ReviewOutcome& o) {
  Json j = Json::object();
  j["status"] = o.status;
  j["applied"] = o.applied;
  j["staged"] = o.staged;
  j["failed"] = o.failed;
  if (o.message) j["message"] = *o.message;
  j["at"] = o.at;
  return j;
}

// A Claim that no longer holds its bot must not erase the id, or it would release a claim still
// held elsewhere.
Claim::~Claim() {
  if (!held_) return;
  auto& s = claims();
  std::lock_guard lk(s.mu);
  s.bots.erase(bot_id_);
}

std::optional<Claim> claim_bot(std::string_view bot_id) {
  auto& s = claims();
  std::lock_guard lk(s.mu);
  // emplace reports false when the id is already in the set, meaning another review of this bot is
  // running.
  if (!s.bots.emplace(bot_id).second) return std::nullopt;
  // Building in place leaves no temporary Claim to be destroyed while mu is locked; the destructor
  // takes the same non-recursive mutex.
  return std::optional<Claim>(std::in_place, std::string(bot_id));
}

// Works out the request format, base URL, key and model. Whichever is missing ends in a failure,
// which review_conversation reports as skipped with channel_incomplete.
Result<ReviewChannel> resolve_channel(std::string_view engine, const Json& provider,
                                      const std::optional<std::string>& model) {
  const provider_files::LaunchEnv env = provider_files::provider_launch_env(engine, provider);
  ReviewChannel ch;
  if (engine == "claude") {
    ch.kind = "anthropic";
  } else if (engine == "codex") {
    std::string toml = entry_string(provider, "configToml").value_or("");
    // Dropping the spaces lets one search match both wire_api = "responses" and
    // wire_api="responses".
    std::erase(toml, ' ');
    ch.kind = toml.find("wire_api=\"responses\"") != std::string::npos ? "openai-responses" : "openai";
  } else {
    ch.kind = "openai";
  }
  auto base =
      first_value(env, provider,
                  {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "KIMI_BASE_URL", "XAI_API_BASE_URL", "baseUrl"});
  if (!base) return fail("channel has no base URL");
  auto key = first_value(env, provider,
                         {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "KIMI_API_KEY",
                          "XAI_API_KEY", "apiKey"});
  if (!key) return fail("channel has no API key");
  std::optional<std::string> requested;
  // A blank model or the word "default" counts as no request, so the channel's configured model is
  // used.
  if (model) {
    std::string_view t = text::trim(*model);
    if (!t.empty() && t != "default") requested = std::string(t);
  }
  std::optional<std::string> chosen;
  if (engine == "claude") {
    chosen = engine::launch::resolve_claude_channel_model(requested, std::optional<Json>(provider), env);
    // A blank result must be cleared, or the fallbacks below would not run.
    if (chosen && text::trim(*chosen).empty()) chosen.reset();
    if (!chosen) chosen = env_value(env, "ANTHROPIC_DEFAULT_SONNET_MODEL");
    if (!chosen) chosen = env_value(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL");
    if (!chosen) chosen = entry_string(provider, "model");
  } else {
    // Here the requested model wins outright, then the entry's own model, then the environment.
    chosen = requested;
    if (!chosen) chosen = entry_string(provider, "model");
    if (!chosen) chosen = env_value(env, "ANTHROPIC_MODEL");
    if (!chosen) chosen = env_value(env, "KIMI_MODEL_NAME");
  }
  // Cuts the four-character suffix, so "model-x[1m]" is sent as "model-x". A name made up of the
  // suffix alone becomes empty and fails the next test.
  if (chosen && chosen->ends_with("[1m]")) chosen->resize(chosen->size() - 4);
  if (!chosen || chosen->empty()) return fail("channel has no model");
  ch.baseUrl = std::move(*base);
  ch.apiKey = std::move(*key);
  ch.model = std::move(*chosen);
  return ch;
}

// Lists the URLs in the order to try. For a chat completions channel, "host/api/" gives
// "host/api/chat/completions" and then "host/api/v1/chat/completions", while "host/v1" gives just
// "host/v1/chat/completions".
std::vector<std::string> candidate_endpoints(const ReviewChannel& channel) {
  std::string base(text::trim(channel.baseUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string path = channel.kind == "anthropic"          ? "/messages"
                           : channel.kind == "openai-responses" ? "/responses"
                                                                : "/chat/completions";
  std::vector<std::string> out;
  auto add = [&](std::string url) {
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  };
  const auto slash = base.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(base) : std::string_view(base).substr(slash + 1);
  // A base that already ends in a version must not get a second /v1.
  if (is_version_segment(last)) {
    add(base + path);
  } else if (channel.kind == "anthropic") {
    // The order matters because the caller stops at the first URL that yields text: this kind
    // tries /v1 first, the others try the bare base first.
    add(base + "/v1" + path);
    add(base + path);
  } else {
    add(base + path);
    add(base + "/v1" + path);
  }
  return out;
}

// Keeps the end of the conversation. With 12500 code points, 500 are stepped over and i is then
// the byte offset of the remaining 12000. Stepping by code point avoids cutting a UTF-8 sequence
// in half. The marker line is added on top of the limit.
std::string clip_transcript(std::string_view transcript) {
  const std::size_t n = text::count_code_points(transcript);
  if (n <= kTranscriptChars) return std::string(transcript);
  std::size_t i = 0;
  for (std::size_t skip = n - kTranscriptChars; skip > 0; --skip) text::next_code_point(transcript, i);
  return "……（更早的对话已省略）\n" + std::string(transcript.substr(i));
}

std::string build_prompt(std::string_view notes, std::uint64_t notes_used, std::uint64_t notes_limit,
                         std::string_view profile, std::uint64_t profile_used, std::uint64_t profile_limit,
                         std::string_view transcript) {
  // Trimming serves only the emptiness test; text that is not blank is shown unchanged.
  auto shown = [](std::string_view t) { return text::trim(t).empty() ? std::string_view("（空）") : t; };
  // Doubled braces print as single ones, while braces inside the notes or transcript are inserted
  // as they are. The field names and words in the JSON sample must stay in step with what
  // parse_ops accepts.
  return fmt::format(
      "你是记忆整理员。阅读下面的对话片段，判断有没有值得长期保存的信息。\n"
      "\n"
      "当前 Bot 笔记（MEMORY，{}/{} 字）：\n"
      "{}\n"
      "\n"
      "当前用户画像（USER，{}/{} 字）：\n"
      "{}\n"
      "\n"
      "对话片段：\n"
      "{}\n"
      "\n"
      "判断标准：\n"
      "- 只保存以后的对话里还会用到的信息：用户偏好、纠正、踩坑经验、环境事实、重要结果\n"
      "- 宁缺毋滥：没有值得保存的内容就返回空数组\n"
      "- 优先用 replace 合并已有条目，不要新增相似条目\n"
      "- 用户的偏好和习惯写 target=user；项目与环境事实、纠正、踩坑写 target=memory\n"
      "- 严禁保存密钥、密码、token 或敏感个人信息\n"
      "- 不保存琐碎信息、公共知识、大段代码或日志、只跟本次会话有关的临时信息\n"
      "\n"
      "只输出一个 JSON 对象，不要解释，不要 Markdown 代码块：\n"
      "{{\"memory_ops\":[{{\"action\":\"add|replace|remove\",\"target\":\"memory|user\",\"content\":"
      "\"完整的新条目（replace 时是整条新内容）\",\"old_text\":\"replace/remove 时用来唯一定位旧条目的子串\","
      "\"reason\":\"一句话原因\"}}]}}",
      notes_used, notes_limit, shown(notes), profile_used, profile_limit, shown(profile), transcript);
}

Json build_request_body(const ReviewChannel& channel, std::string_view prompt) {
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::string(prompt);
  Json b = Json::object();
  b["model"] = channel.model;
  // This format takes the prompt as plain input and names its token limit differently, so it
  // returns before the messages form is built.
  if (channel.kind == "openai-responses") {
    b["max_output_tokens"] = 2048;
    b["input"] = std::string(prompt);
    return b;
  }
  b["max_tokens"] = 2048;
  b["temperature"] = 0;
  // The reply is parsed as one JSON document, which a streamed reply would not be.
  if (channel.kind == "openai") b["stream"] = false;
  b["messages"] = Json::array({message});
  return b;
}

// For the anthropic kind the key travels in both headers, so an endpoint that reads either one
// finds it.
http::Headers request_headers(const ReviewChannel& channel) {
  http::Headers h;
  if (channel.kind == "anthropic") {
    h.emplace_back("x-api-key", channel.apiKey);
    h.emplace_back("anthropic-version", "2023-06-01");
  }
  h.emplace_back("authorization", "Bearer " + channel.apiKey);
  return h;
}

// Status 500 with a blank body gives "HTTP 500"; otherwise the start of the body follows a colon.
// The text may echo the key, so the caller scrubs it before returning it.
std::string http_error_text(int status, std::string_view body) {
  std::string cut(text::first_code_points(text::trim(body), kErrorBodyChars));
  std::string out = "HTTP " + std::to_string(status);
  if (!cut.empty()) out += ": " + cut;
  return out;
}

std::optional<std::string> extract_reply_text(const ReviewChannel& channel, const Json& reply) {
  std::string out;
  // Joins the text parts in order with no separator. With typed set, a part whose type is not
  // "text" is skipped, even if it has a text field.
  auto texts_of = [&out](const Json& arr, bool typed) {
    for (const auto& e : arr) {
      if (!e.is_object()) continue;
      if (typed) {
        auto t = e.find("type");
        if (t == e.end() || *t != "text") continue;
      }
      if (auto t = e.find("text"); t != e.end() && t->is_string()) out += t->get_ref<const std::string&>();
    }
  };
  if (!reply.is_object()) return std::nullopt;
  if (channel.kind == "anthropic") {
    auto c = reply.find("content");
    if (c == reply.end() || !c->is_array()) return std::nullopt;
    texts_of(*c, true);
  } else if (channel.kind == "openai-responses") {
    auto o = reply.find("output");
    if (o == reply.end() || !o->is_array()) return std::nullopt;
    for (const auto& item : *o) {
      if (!item.is_object()) continue;
      if (auto c = item.find("content"); c != item.end() && c->is_array()) texts_of(*c, false);
    }
  } else {
    static const Json::json_pointer kContent("/choices/0/message/content");
    // contains is false when a step of the path is missing, so at cannot throw for an empty
    // choices array.
    if (!reply.contains(kContent)) return std::nullopt;
    const Json& c = reply.at(kContent);
    if (c.is_string()) {
      out = c.get<std::string>();
    } else if (c.is_array()) {
      texts_of(c, false);
    } else {
      return std::nullopt;
    }
  }
  // Blank text counts as no answer, which makes the caller try its next URL.
  if (text::trim(out).empty()) return std::nullopt;
  return out;
}

// Takes everything from the first opening brace to the last closing one, so a code fence or a
// sentence around the object does no harm. The second value of the pair counts the operations that
// were dropped.
Result<std::pair<std::vector<ReviewOp>, std::size_t>> parse_ops(std::string_view reply) {
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return fail("reply contained no JSON object");
  auto doc = json::parse(reply.substr(open, close - open + 1));
  if (!doc) return fail("invalid JSON: " + doc.error());
  std::pair<std::vector<ReviewOp>, std::size_t> out{{}, 0};
  if (!doc->is_object()) return out;
  auto ops = doc->find("memory_ops");
  // A missing or null list means nothing to save, like an empty array; a value of another type is
  // an error.
  if (ops == doc->end() || ops->is_null()) return out;
  if (!ops->is_array()) return fail("memory_ops is not an array");
  for (const auto& e : *ops) {
    if (!e.is_object()) {
      ++out.second;
      continue;
    }
    const std::string action = op_text(e, "action");
    const std::string target = op_text(e, "target");
    auto content = op_field(e, "content");
    auto old_text = op_field(e, "old_text");
    ReviewOp op;
    bool valid = target == "memory" || target == "user";
    // An unknown target falls to Memory here, but valid is already false, so such an operation is
    // never kept.
    op.target = target == "user" ? MemoryTarget::User : MemoryTarget::Memory;
    if (action == "add") {
      op.op.kind = MemoryOp::Kind::add;
      valid = valid && content;
      op.op.content = content;
    } else if (action == "replace") {
      op.op.kind = MemoryOp::Kind::replace;
      valid = valid && content && old_text;
      op.op.content = content;
      op.op.old_text = old_text;
    } else if (action == "remove") {
      op.op.kind = MemoryOp::Kind::remove;
      valid = valid && old_text;
      op.op.old_text = old_text;
    } else {
      valid = false;
    }
    // Only accepted operations count towards the limit: of ten valid ones, eight are kept and two
    // are added to the dropped count.
    if (!valid || out.first.size() >= kMaxOps) {
      ++out.second;
      continue;
    }
    out.first.push_back(std::move(op));
  }
  return out;
}

Applied apply_ops(db::Db& db, std::string_view bot_id, const std::vector<ReviewOp>& ops) {
  // Read once: a bot whose settings cannot be read right now gets its writes queued (see
  // bots::bot_requires_write_approval), so a damaged bot.json never lets review writes through.
  const bool approval = bots::bot_requires_write_approval(bot_id);
  Applied a;
  const store::BotId bot{std::string(bot_id)};
  // Operations are submitted one by one in reply order. A failure neither stops the later ones nor
  // undoes the earlier ones, and only the first error message is kept.
  for (const auto& op : ops) {
    auto r = pending::submit_write(db, op.target, bot, approval, op.op, "review");
    if (!r) {
      ++a.failed;
      if (!a.first_error) a.first_error = r.error().message;
    } else if (r->kind == WriteOutcome::Kind::staged) {
      ++a.staged;
    } else {
      ++a.applied;
    }
  }
  return a;
}

ReviewOutcome review_conversation(db::Db& db, const ReviewEnv& env, std::string_view bot_id,
                                  std::string_view engine, const std::optional<std::string>& provider_id,
                                  const std::optional<std::string>& model, std::string_view transcript) {
  if (!bots::bot_review_enabled(bot_id)) return outcome("skipped", "disabled");
  // The claim lives until this function returns, so each return path below releases the bot
  // through the destructor.
  auto claim = claim_bot(bot_id);
  if (!claim) return outcome("skipped", "busy");

  std::optional<std::string_view> requested;
  if (provider_id && !text::trim(*provider_id).empty()) requested = text::trim(*provider_id);
  auto provider = config::resolve_provider(env.sync, engine, requested);
  // An error from the lookup is a failure, while an empty result means no provider was found and
  // the review is skipped. No key is known yet, so only the general masking can be used.
  if (!provider) return outcome("failed", engine::reader::mask_secrets(provider.error()));
  if (!*provider) return outcome("skipped", "no_channel");
  auto channel = resolve_channel(engine, **provider, model);
  if (!channel) return outcome("skipped", "channel_incomplete: " + channel.error());

  const store::BotId bot{std::string(bot_id)};
  auto notes = store::ledger(db, MemoryTarget::Memory, bot);
  if (!notes) return outcome("failed", notes.error().message);
  auto profile = store::ledger(db, MemoryTarget::User, bot);
  if (!profile) return outcome("failed", profile.error().message);
  const std::string prompt = build_prompt(store::joined_text(notes->entries), notes->used, notes->limit,
                                          store::joined_text(profile->entries), profile->used, profile->limit,
                                          clip_transcript(transcript));

  // The client follows no redirect whatever the caller set: the key headers must not go to
  // another host.
  http::ClientOptions opts = env.http;
  opts.follow_redirects = false;
  const http::Client client(opts);
  const std::string body = json::dump(build_request_body(*channel, prompt));
  const http::Headers headers = request_headers(*channel);

  // A transport error, a status outside 200 to 299, a body that is not JSON and a reply without
  // text all lead to the next URL. If the first answers 404 and the second succeeds, the 404 is
  // forgotten; if none succeeds, the last error is reported.
  std::optional<std::string> reply;
  std::optional<std::string> last_error;
  for (const std::string& url : candidate_endpoints(*channel)) {
    auto resp = client.post(url, body, "application/json", headers);
    if (!resp) {
      last_error = url + ": " + resp.error();
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      last_error = url + ": " + http_error_text(resp->status, resp->body);
      continue;
    }
    auto doc = json::parse(resp->body);
    if (!doc) {
      last_error = url + ": reply was not JSON";
      continue;
    }
    auto t = extract_reply_text(*channel, *doc);
    if (!t) {
      last_error = url + ": reply carried no text";
      continue;
    }
    reply = std::move(*t);
    break;
  }
  if (!reply)
    return outcome("failed",
                   last_error ? scrub(*last_error, channel->apiKey) : "no candidate endpoint succeeded");

  // The request can take a while, so the setting is read again; a review switched off meanwhile
  // writes nothing.
  if (!bots::bot_review_enabled(bot_id)) return outcome("skipped", "disabled");
  auto parsed = parse_ops(*reply);
  if (!parsed) return outcome("failed", scrub("review reply: " + parsed.error(), channel->apiKey));
  auto& [ops, ignored] = *parsed;
  // Having nothing to save is a normal result, not a failure; dropped operations are mentioned in
  // the message.
  if (ops.empty()) {
    return outcome("empty", ignored > 0
                                ? std::optional<std::string>(std::to_string(ignored) + " invalid ops ignored")
                                : std::nullopt);
  }
  Applied a = apply_ops(db, bot_id, ops);
  // One applied write is enough for "applied", and one queued write for "staged" when none was
  // applied. With one applied and two failed, the status is "applied" and the message still
  // carries the first error.
  ReviewOutcome o = outcome(a.applied > 0 ? "applied" : a.staged > 0 ? "staged" : "failed", a.first_error);
  o.applied = a.applied;
  o.staged = a.staged;
  // Dropped operations count as failed too: one refused write and two dropped ones give 3.
  o.failed = a.failed + ignored;
  return o;
}

// Takes the provider settings from the store once and leaves the HTTP options at their defaults.
// The strings are owned by this call, so the views passed on stay valid until it returns.
ReviewOutcome memory_review(db::Db& db, config::ConfigStore& store, std::string botId, std::string engine,
                            std::optional<std::string> providerId, std::optional<std::string> model,
                            std::string transcript) {
  ReviewEnv env;
  env.sync = store.sync();
  return review_conversation(db, env, botId, engine, providerId, model, transcript);
}

}  // namespace quilm::memory::review

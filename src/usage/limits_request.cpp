/*
 * Turns a stored login into a usage request, sends it, and turns the response body into a common
 * list of limit windows. The two request builders return either a SendPlan or a NoRequest whose
 * status tells why nothing can be sent. HttpTransport::get reduces the exchange to a status, a
 * Retry-After and a body, or to a NetworkFailure. parse_usage then hands the body to the
 * provider's parser, which skips unusable windows instead of failing. Apart from the transport
 * nothing here keeps state, and the current time is passed in.
 */
#include "usage/limits_request.h"

#include <cmath>
#include <limits>

#include "core/record.h"
#include "core/text.h"
#include "usage/consent.h"

namespace quilm::usage_limits {

QUILM_JSON_DEFINE(LimitWindow,                           //
                  {"id", &R::id},                        //
                  {"kind", &R::kind},                    //
                  {"label", &R::label},                  //
                  {"usedPercent", &R::usedPercent},      //
                  {"windowSeconds", &R::windowSeconds},  //
                  {"resetsAt", &R::resetsAt});
QUILM_JSON_DEFINE(ExtraUsage,                //
                  {"usedUsd", &R::usedUsd},  //
                  {"limitUsd", &R::limitUsd});

namespace transport {

http::ClientOptions client_options() {
  http::ClientOptions o;
  o.user_agent = "QUILM/1.3.23";
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(10);
  // A 3xx comes back as a plain status, so the bearer token is not sent on to the host a redirect
  // names.
  o.follow_redirects = false;
  o.max_body_bytes = 0;  // the transport's own cap turns an oversized body into an empty one
  o.verify_tls = true;
  return o;
}

HttpTransport::HttpTransport(std::string ca_file)
    : client_([&] {
        auto o = client_options();
        o.ca_file = std::move(ca_file);
        return o;
      }()) {}

// Accepts whole seconds only: " 120 " gives 120, while a date, a sign or a fraction gives nothing.
// Zero also gives nothing, which leaves the wait to the steps in backoff.
std::optional<uint64_t> retry_after_secs(std::optional<std::string> header) {
  if (!header) return std::nullopt;
  auto t = text::trim_ascii(*header);
  // The largest uint64_t has 20 digits, so anything longer cannot fit.
  if (t.empty() || t.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying whether v * 10 plus the digit still fits, since unsigned overflow
    // would wrap silently.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0) return std::nullopt;
  return v;
}

TransportResult HttpTransport::get(const UsageRequest& request) {
  http::Request req;
  req.url = request.url;
  req.headers = request.headers;
  int status = 0;
  // on_body relies on this having run first. With status still 0 it refuses every chunk.
  req.on_status = [&](int s) { status = s; };
  std::string body;
  bool too_large = false;
  auto on_body = [&](std::string_view chunk) {
    if (status < 200 || status > 299) return false;  // only a 2xx body is read
    // Checked before appending, so the buffer never grows past the cap.
    if (body.size() + chunk.size() > kMaxUsageBodyBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto r = client_.send(req, on_body);
  if (!r) return NetworkFailure{};
  TransportResponse out;
  out.status = r->status;
  out.retryAfterSecs = retry_after_secs(r->header("Retry-After"));
  // An oversized body is dropped whole rather than passed on cut short. parse_usage then fails on
  // the empty text.
  if (out.status >= 200 && out.status <= 299 && !too_large) out.body = std::move(body);
  return out;
}

}  // namespace transport

namespace {

// Empty pieces are never returned, so "max__20x" gives "max" and "20x", and callers may read the
// first character of a piece unchecked.
std::vector<std::string> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (seps.find(c) != std::string_view::npos) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // The string may just have been moved from, so clear() brings it back to a known empty
      // state.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Takes a JSON number or a string that is a number as a whole: "42.5" gives 42.5, but "42%" gives
// nothing.
std::optional<double> finite_number(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) {
    double d = v->get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v->is_string()) {
    auto t = text::trim_ascii(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    std::string s(t);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end pointer shows trailing text.
    // It also reads "inf" and "nan", which the finite test turns away.
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Returns a pointer into `obj`, valid only while that value lives unchanged. Anything but an
// object gives null, so callers can look up a key without testing the type first.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> trimmed_string(const Json* v) {
  if (!v) return std::nullopt;
  return credentials::non_empty_text(*v);
}

std::optional<int64_t> ts_of(const Json* v) { return v ? timestamp_ms(*v) : std::nullopt; }

// Guards the upper end only; the one caller passes a `b` of zero or more.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

Result<ParsedUsage> parse_codex(const Json& body, int64_t now) {
  ParsedUsage p;
  if (auto pt = trimmed_string(member(body, "plan_type"))) p.plan = plan_label(*pt);
  const Json* rl = member(body, "rate_limit");
  if (rl && rl->is_object()) {
    for (const char* name : {"primary_window", "secondary_window"}) {
      const Json* w = member(*rl, name);
      if (!w || !w->is_object()) continue;
      auto used = finite_number(member(*w, "used_percent"));
      if (!used) continue;
      LimitWindow lw;
      lw.usedPercent = *used;
      if (const Json* s = member(*w, "limit_window_seconds"); s && s->is_number()) {
        // 9.2233720368547758e18 is 2^63, one more than int64_t can hold. Casting such a double is
        // undefined, so it is replaced by the maximum.
        double d = s->get<double>();
        if (std::isfinite(d) && d > 0)
          lw.windowSeconds =
              d >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
      }
      std::string member_name(name);
      // The length decides what a window is, not its name: a primary_window of 604800 s becomes
      // "weekly". Without a length the name is all there is, and "primary_window" gives
      // "other:primary".
      if (!lw.windowSeconds) {
        lw.id = "other:" + member_name.substr(0, member_name.size() - std::string_view("_window").size());
        lw.kind = "other";
      } else if (*lw.windowSeconds == 18000) {
        lw.id = lw.kind = "session";
      } else if (*lw.windowSeconds == 604800) {
        lw.id = lw.kind = "weekly";
      } else {
        lw.id = "other:" + std::to_string(*lw.windowSeconds);
        lw.kind = "other";
      }
      lw.resetsAt = ts_of(member(*w, "reset_at"));
      // An absolute reset time wins, and the relative one counts from `now`: 90 s gives now +
      // 90000 ms. Capping at 31536000 s (365 days) before the cast keeps the product within
      // int64_t.
      if (!lw.resetsAt) {
        if (const Json* a = member(*w, "reset_after_seconds"); a && a->is_number()) {
          double d = a->get<double>();
          if (std::isfinite(d) && d >= 0)
            lw.resetsAt = saturating_add(now, static_cast<int64_t>(std::min(d, 31536000.0) * 1000));
        }
      }
      // Two windows of the same length get the same id. The first one, from primary_window, is
      // kept.
      bool dup = false;
      for (const auto& x : p.windows) dup = dup || x.id == lw.id;
      if (!dup) p.windows.push_back(std::move(lw));
    }
  }
  // A stable sort keeps windows of equal rank in the order they were read.
  std::stable_sort(p.windows.begin(), p.windows.end(), [](const LimitWindow& a, const LimitWindow& b) {
    return window_rank(a) < window_rank(b);
  });
  return p;
}

struct ClaudeRow {
  const char* key;
  const char* id;
  const char* kind;
  int64_t seconds;
  const char* label;
};
// The order of the rows is the order of the output, as parse_claude does not sort. A row with a
// label covers a single model, and that label also keeps the model from being listed twice.
constexpr ClaudeRow kClaudeWindows[] = {
    {"five_hour", "five_hour", "session", 18000, nullptr},
    {"seven_day", "seven_day", "weekly", 604800, nullptr},
    {"seven_day_opus", "seven_day_opus", "weekly", 604800, "Opus"},
    {"seven_day_sonnet", "seven_day_sonnet", "weekly", 604800, "Sonnet"},
};

Result<ParsedUsage> parse_claude(const Json& body) {
  ParsedUsage p;
  std::vector<std::string> fixed_keys;
  for (const auto& row : kClaudeWindows) {
    const Json* m = member(body, row.key);
    if (!m) continue;
    auto used = finite_number(member(*m, "utilization"));
    if (!used) continue;
    LimitWindow w{row.id, row.kind,    row.label ? std::optional<std::string>(row.label) : std::nullopt,
                  *used,  row.seconds, ts_of(member(*m, "resets_at"))};
    // Recorded only when the fixed window was really found. With "opus" noted here, a scoped entry
    // named "Claude Opus 4" has the same model_key and is skipped below.
    if (w.label) fixed_keys.push_back(claude::model_key(*w.label));
    p.windows.push_back(std::move(w));
  }
  const Json* limits = member(body, "limits");
  std::vector<std::string> scoped_ids;
  if (limits && limits->is_array()) {
    for (const Json& e : *limits) {
      const Json* kind = member(e, "kind");
      if (!kind || !kind->is_string() || kind->get<std::string>() != "weekly_scoped") continue;
      const Json* scope = member(e, "scope");
      const Json* model = scope ? member(*scope, "model") : nullptr;
      std::optional<std::string> id = model ? trimmed_string(member(*model, "id")) : std::nullopt;
      std::optional<std::string> display =
          model ? trimmed_string(member(*model, "display_name")) : std::nullopt;
      std::optional<std::string> label = display ? display : id;
      if (!label) continue;
      if (std::find(fixed_keys.begin(), fixed_keys.end(), claude::model_key(*label)) != fixed_keys.end())
        continue;
      std::optional<double> percent;
      // "utilization" is consulted only when "percent" is absent. A "percent" that is present but
      // null or unusable drops the entry.
      if (const Json* pc = member(e, "percent"))
        percent = finite_number(pc);
      else
        percent = finite_number(member(e, "utilization"));
      if (!percent) continue;
      std::string slug;
      // The id makes the slug where there is one, although the display name is preferred as label.
      // Without an id, the label "Foo Bar" gives "scoped:foo-bar".
      if (id) {
        slug = *id;
      } else {
        auto words = split_any(text::to_lower(*label), " \t\n\r\f\v");
        for (size_t i = 0; i < words.size(); ++i) slug += (i ? "-" : "") + words[i];
      }
      std::string wid = "scoped:" + slug;
      // The first entry with an id wins. The "scoped:" prefix keeps these ids apart from those of
      // the fixed table.
      if (std::find(scoped_ids.begin(), scoped_ids.end(), wid) != scoped_ids.end()) continue;
      scoped_ids.push_back(wid);
      p.windows.push_back(LimitWindow{wid, "weekly", label, *percent, 604800, ts_of(member(e, "resets_at"))});
    }
  }
  const Json* extra = member(body, "extra_usage");
  if (extra && extra->is_object()) {
    const Json* enabled = member(*extra, "is_enabled");
    const Json* currency = member(*extra, "currency");
    // A currency that is absent, null or blank counts as US dollars; any other one leaves `extra`
    // unset.
    bool usd =
        !currency || currency->is_null() ||
        (currency->is_string() && (text::trim(currency->get<std::string>()).empty() ||
                                   text::ascii_lower(text::trim(currency->get<std::string>())) == "usd"));
    // Plain numbers, not optionals: g++ 12 at -O2 takes the optional's value as maybe unset here.
    const Json* limit = member(*extra, "monthly_limit");
    const double lim = limit && limit->is_number() ? finite_number(limit).value_or(0) : 0;
    if (enabled && enabled->is_boolean() && enabled->get<bool>() && usd && lim > 0) {
      ExtraUsage x;
      // Amounts arrive in hundredths, so a monthly_limit of 5000 becomes 50. A missing or negative
      // used_credits becomes 0, while a missing or zero limit never gets this far.
      x.limitUsd = lim / 100;
      const Json* used = member(*extra, "used_credits");
      const double u = used && used->is_number() ? finite_number(used).value_or(-1) : -1;
      x.usedUsd = u >= 0 ? u / 100 : 0;
      p.extra = x;
    }
  }
  return p;
}

}  // namespace

// Makes a display name word by word: "team_PLUS" gives "Team Plus". Text with no words, or just
// "none" or "unknown", gives no plan.
std::optional<std::string> plan_label(std::string_view text) {
  auto pieces = split_any(text, "-_ \t\n\r\f\v");
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += ' ';
    std::string lower = text::to_lower(piece);
    // Upper-case the first character, keep the rest lower-case.
    size_t first_len = 1;
    unsigned char c0 = static_cast<unsigned char>(lower[0]);
    if (c0 >= 0xF0)
      first_len = 4;
    else if (c0 >= 0xE0)
      first_len = 3;
    else if (c0 >= 0xC0)
      first_len = 2;
    // A sequence cut off at the end of the piece would otherwise put the second substr past the
    // end, which throws.
    first_len = std::min(first_len, lower.size());
    out += text::to_upper(lower.substr(0, first_len)) + lower.substr(first_len);
  }
  if (out.empty()) return std::nullopt;
  auto l = text::to_lower(out);
  if (l == "none" || l == "unknown") return std::nullopt;
  return out;
}

int window_rank(const LimitWindow& w) {
  if (w.kind == "session") return 0;
  if (w.kind == "weekly") return 1;
  return 2;
}

namespace claude {

std::optional<std::string> plan(const ClaudeCredentials& c) {
  std::optional<std::string> sub =
      c.subscriptionType ? std::optional(text::to_lower(*c.subscriptionType)) : std::nullopt;
  std::string tier = c.rateLimitTier ? text::to_lower(*c.rateLimitTier) : std::string();
  auto pieces = split_any(tier, "_-");
  std::optional<std::string> mult;
  for (const auto& p : pieces) {
    // Looks for digits followed by an "x", such as "20x". The size test keeps a lone "x" out.
    if (p.size() >= 2 && p.back() == 'x' &&
        std::all_of(p.begin(), p.end() - 1, [](char ch) { return ch >= '0' && ch <= '9'; })) {
      mult = p;
      break;
    }
  }
  // The tier can make the plan "Max" only when no subscription is given. A "pro" subscription
  // stays "Pro" whatever the tier says, and "max" with a tier of "max_20x" gives "Max 20x".
  bool max =
      (sub && *sub == "max") || (!sub && std::find(pieces.begin(), pieces.end(), "max") != pieces.end());
  if (max) return mult ? "Max " + *mult : std::string("Max");
  if (sub) return plan_label(*sub);
  return std::nullopt;
}

RequestPlan usage_request(const CredentialRead<ClaudeCredentials>& login, int64_t now, const Endpoints& ep) {
  using K = CredentialRead<ClaudeCredentials>::Kind;
  if (login.kind == K::missing) return NoRequest{"signedOut", std::nullopt, std::nullopt};
  if (login.kind == K::unreadable) return NoRequest{"error", std::nullopt, "credentials unreadable"};
  auto p = plan(login.value);
  const auto& c = login.value;
  // A token with a minute or less left counts as expired, so one about to run out is not sent. A
  // missing token is reported the same way, still with the plan.
  if (!c.accessToken || (c.expiresAt && now + 60000 >= *c.expiresAt))
    return NoRequest{"expired", p, std::nullopt};
  UsageRequest r;
  r.url = ep.claude_base + "/api/oauth/usage";
  r.headers = {{"Authorization", "Bearer " + *c.accessToken},
               {"anthropic-beta", "oauth-2025-04-20"},
               {"Accept", "application/json"}};
  return SendPlan{std::move(r), p};
}

// Reduces a label to its first word after an optional "claude ", so "Claude Sonnet 4" and "Sonnet"
// both give "sonnet". A blank label gives an empty key.
std::string model_key(std::string_view label) {
  std::string l = text::to_lower(label);
  if (l.starts_with("claude ")) l = l.substr(7);
  auto words = split_any(l, " \t\n\r\f\v");
  return words.empty() ? std::string() : words.front();
}

}  // namespace claude

RequestPlan codex_usage_request(const CredentialRead<CodexCredentials>& login, int64_t now,
                                const Endpoints& ep) {
  using K = CredentialRead<CodexCredentials>::Kind;
  if (login.kind == K::missing) return NoRequest{"signedOut", std::nullopt, std::nullopt};
  if (login.kind == K::unreadable) return NoRequest{"error", std::nullopt, "credentials unreadable"};
  const auto& c = login.value;
  std::optional<std::string> p = c.planType ? plan_label(*c.planType) : std::nullopt;
  // Unlike the Claude side, a missing token here means signed out, and the expiry is compared
  // without a margin.
  if (!c.accessToken) return NoRequest{"signedOut", std::nullopt, std::nullopt};
  if (c.exp && now >= *c.exp) return NoRequest{"expired", p, std::nullopt};
  UsageRequest r;
  r.url = ep.chatgpt_base + "/backend-api/wham/usage";
  r.headers = {{"Authorization", "Bearer " + *c.accessToken}, {"Accept", "application/json"}};
  if (c.accountId) r.headers.emplace_back("ChatGPT-Account-Id", *c.accountId);
  return SendPlan{std::move(r), p};
}

// Every provider name but "codex" goes to the Claude parser. A JSON object with no known fields
// still succeeds, with an empty window list. `now` is needed only for Codex's relative reset
// times.
Result<ParsedUsage> parse_usage(std::string_view provider, std::string_view body, int64_t now) {
  auto j = json::parse(body);
  if (!j || !j->is_object()) return fail("unexpected response");
  if (provider == "codex") return parse_codex(*j, now);
  return parse_claude(*j);
}

}  // namespace quilm::usage_limits

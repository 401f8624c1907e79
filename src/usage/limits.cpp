/*
 * Produces each provider's current limits from memory, the JSON cache or one new request.
 * fetch_limits runs fetch_provider for the chosen providers, side by side when there are two.
 * fetch_provider holds the provider's slot mutex from the cache checks until the new result is
 * stored, so one provider never has two requests in flight within a state. Good data goes through
 * persist_good to disk and stays in the slot, from where later failures can show it again under
 * another status. Lock order is the slot mutex first, then the disk mutex.
 */
#include "usage/limits.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>

#include "core/fs.h"
#include "core/log.h"
#include "core/record.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "settings/paths.h"
#include "usage/consent.h"

namespace quilm::usage_limits {

QUILM_JSON_DEFINE(ProviderLimits,                //
                  {"id", &R::id},                //
                  {"status", &R::status},        //
                  {"plan", &R::plan},            //
                  {"windows", &R::windows},      //
                  {"extra", &R::extra},          //
                  {"fetchedAt", &R::fetchedAt},  //
                  {"retryAt", &R::retryAt},      //
                  {"error", &R::error},          //
                  {"host", &R::host});
QUILM_JSON_DEFINE(LimitsResponse, {"providers", &R::providers});
// This is the written side of the cache format. clean_entry looks the same names up by hand, so a
// renamed field has to change in both places.
QUILM_JSON_DEFINE(GoodData,                  //
                  {"plan", &R::plan},        //
                  {"windows", &R::windows},  //
                  {"extra", &R::extra},      //
                  {"fetchedAt", &R::fetchedAt});

namespace {

// Ages below which a stored answer is given again. A 30 s old answer serves an ordinary call, but
// makes a refresh send a new request.
constexpr int64_t kMaxAgeMs = 60000;
constexpr int64_t kRefreshMaxAgeMs = 20000;

std::string host_of(Provider p) { return p == Provider::claude ? kClaudeApiHost : kChatGptHost; }

std::string clip_text(const std::string& s, size_t n = 64) {
  // Characters, not bytes: cut after the n-th code point.
  size_t count = 0, i = 0;
  // The lead byte gives the length of the sequence, and a stray continuation byte counts as one
  // character. A sequence cut off at the end can push i past the size, hence the min below.
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i += len;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

// Cleans an entry read from the cache file, which anyone may have edited.
std::optional<GoodData> clean_entry(const Json& v) {
  // A wrong shape in a required field drops the whole entry, while a bad optional field is just
  // left unset.
  if (!v.is_object()) return std::nullopt;
  auto windows = v.find("windows");
  auto fetched = v.find("fetchedAt");
  if (windows == v.end() || !windows->is_array() || fetched == v.end() || !fetched->is_number_integer())
    return std::nullopt;
  GoodData g;
  g.fetchedAt = fetched->get<int64_t>();
  if (auto p = v.find("plan"); p != v.end() && p->is_string()) g.plan = clip_text(p->get<std::string>());
  for (const Json& w : *windows) {
    if (!w.is_object()) return std::nullopt;
    auto id = w.find("id"), kind = w.find("kind"), used = w.find("usedPercent");
    if (id == w.end() || !id->is_string() || kind == w.end() || !kind->is_string() || used == w.end())
      return std::nullopt;
    LimitWindow lw;
    lw.id = clip_text(id->get<std::string>());
    lw.kind = clip_text(kind->get<std::string>());
    if (auto l = w.find("label"); l != w.end() && l->is_string()) lw.label = clip_text(l->get<std::string>());
    double u = used->is_number() ? used->get<double>() : 0;
    // This comes before the clamp because std::clamp hands a NaN through unchanged. A stored 150
    // becomes 100, and a value that is not a number becomes 0.
    if (!std::isfinite(u)) u = 0;
    lw.usedPercent = std::clamp(u, 0.0, 100.0);
    if (auto s = w.find("windowSeconds"); s != w.end() && s->is_number_integer())
      lw.windowSeconds = s->get<int64_t>();
    if (auto r = w.find("resetsAt"); r != w.end() && r->is_number_integer()) lw.resetsAt = r->get<int64_t>();
    g.windows.push_back(std::move(lw));
  }
  if (auto e = v.find("extra"); e != v.end() && e->is_object()) {
    auto u = e->find("usedUsd"), l = e->find("limitUsd");
    if (u != e->end() && l != e->end() && u->is_number() && l->is_number() &&
        std::isfinite(u->get<double>()) && std::isfinite(l->get<double>()))
      g.extra = ExtraUsage{u->get<double>(), l->get<double>()};
  }
  return g;
}

}  // namespace

// The id is also the key in the cache file and the name by which parse_usage picks its parser, so
// changing it orphans stored entries.
std::string_view provider_id(Provider p) { return p == Provider::claude ? "claude" : "codex"; }

// No list means both providers, while an empty list stays empty. One unknown name fails the whole
// call.
Result<std::vector<Provider>> parse_providers(const std::optional<std::vector<std::string>>& providers) {
  if (!providers) return std::vector<Provider>{Provider::claude, Provider::codex};
  std::vector<Provider> out;
  for (const auto& t : *providers) {
    Provider p;
    if (t == "claude")
      p = Provider::claude;
    else if (t == "codex")
      p = Provider::codex;
    else
      return fail("unknown limits provider: " + clip_text(t, 32));
    // Dropping repeats keeps the result at two entries or fewer, which is all that fetch_limits
    // handles.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// The caller holds disk_mu_. The flag is set before the read, so a missing or malformed file is
// not tried again and disk_ simply stays empty.
void LimitsState::read_once_locked() {
  if (disk_read_) return;
  disk_read_ = true;
  auto text = fs::read_file(cache_path_, 8u << 20);
  if (!text) return;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return;
  auto version = j->find("version");
  auto providers = j->find("providers");
  if (version == j->end() || !version->is_number_integer() || providers == j->end() ||
      !providers->is_object())
    return;
  // A file of another version counts as empty, and the next persist_good replaces it.
  if (version->get<int64_t>() != 1) return;
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    if (it.key() != "claude" && it.key() != "codex") continue;
    if (auto g = clean_entry(it.value())) disk_[it.key()] = std::move(*g);
  }
}

// Without a stored entry slot.good stays as it was. The caller holds the slot's mutex, since
// slot.good is written here.
void LimitsState::load_cached(ProviderSlot& slot, Provider p) {
  std::lock_guard lk(disk_mu_);
  read_once_locked();
  if (auto it = disk_.find(std::string(provider_id(p))); it != disk_.end()) slot.good = it->second;
}

void LimitsState::persist_good(Provider p, const GoodData& data) {
  std::lock_guard lk(disk_mu_);
  read_once_locked();  // so the other provider's entry survives the rewrite
  // The map is updated before the write, so after a failed write the next call for either provider
  // writes this entry again. Failures are logged and not returned, because the caller can still
  // answer from memory.
  disk_[std::string(provider_id(p))] = data;
  Json providers = Json::object();
  for (const auto& [k, v] : disk_) providers[k] = Json(v);
  Json file = Json::object();
  file["version"] = 1;
  file["providers"] = std::move(providers);
  std::error_code ec;
  quilm::fs::create_dirs(cache_path_.parent_path(), ec);
  if (ec) {
    log::line("usage-limits", "failed to persist cache: " + fs::errno_text(ec.value()));
    return;
  }
  if (auto w = fs::write_file_atomic(cache_path_, json::dump_pretty(file)); !w)
    log::line("usage-limits", "failed to persist cache: " + w.error());
}

LimitsState& shared_state() {
  static LimitsState state(paths::app_home() / "usage-limits-cache.json");
  return state;
}

// Counts the failure and sets the slot's next permitted request time. On the second failure in a
// row with a Retry-After of 300, base is 120000 and ra is 300000, so the wait is 300 s.
int64_t backoff(ProviderSlot& slot, int64_t now, std::optional<uint64_t> retry_after_secs) {
  // Stopping at the maximum keeps the counter from wrapping to 0, which would start the waits
  // again at 60 s.
  if (slot.failures < std::numeric_limits<uint32_t>::max()) ++slot.failures;
  int64_t base = slot.failures == 1   ? 60000
                 : slot.failures == 2 ? 120000
                 : slot.failures == 3 ? 300000
                                      : 600000;
  int64_t ra = 0;
  // The cap is tested on the seconds, before the multiplication, so a huge header value cannot
  // overflow.
  if (retry_after_secs)
    ra = *retry_after_secs >= 3600 ? 3600000 : static_cast<int64_t>(*retry_after_secs) * 1000;
  int64_t retry_at = now + std::max(base, ra);
  slot.retryAt = retry_at;
  return retry_at;
}

ProviderLimits provider_limits(Provider p, std::string status, const std::optional<GoodData>& data,
                               std::optional<std::string> plan, std::optional<int64_t> retry_at,
                               std::optional<std::string> error) {
  ProviderLimits r;
  r.id = std::string(provider_id(p));
  r.host = host_of(p);
  r.status = std::move(status);
  // The plan stored with the data wins over the one passed in. Without data the windows stay empty
  // and fetchedAt stays unset.
  r.plan = data && data->plan ? data->plan : std::move(plan);
  if (data) {
    r.windows = data->windows;
    r.extra = data->extra;
    r.fetchedAt = data->fetchedAt;
  }
  r.retryAt = retry_at;
  r.error = std::move(error);
  return r;
}

namespace {

// `answer` and `t` are filled only when `plan` holds a SendPlan; `t` is the wall time just after
// the answer came.
struct Attempt {
  RequestPlan plan;
  std::optional<TransportResult> answer;
  int64_t t = 0;
};

// The blocking part of one attempt: the login read, the request plan and the request.
Attempt attempt(const FetchDeps* deps, Provider p) {
  // The login is read anew for each attempt, so a changed login counts from the next request on.
  // `deps` is a plain pointer and has to outlive the call.
  Attempt a;
  if (p == Provider::claude) {
    auto login = deps->reader.read_claude();
    a.plan = claude::usage_request(login, deps->clock.wall_ms(), deps->endpoints);
  } else {
    auto login = deps->reader.read_codex();
    a.plan = codex_usage_request(login, deps->clock.wall_ms(), deps->endpoints);
  }
  if (auto* send = std::get_if<SendPlan>(&a.plan)) {
    a.answer = deps->transport.get(send->request);
    a.t = deps->clock.wall_ms();
  }
  return a;
}

}  // namespace

runtime::Task<ProviderLimits> fetch_provider(LimitsState& state, const FetchDeps& deps, Provider p,
                                             bool refresh) {
  ProviderSlot& slot = state.slot(p);
  // Read before waiting for the mutex. If another caller stores a result during the wait, the
  // number differs afterwards and that result is reused, even for a refresh and whatever its
  // status.
  const uint64_t generation = slot.generation.load();
  auto guard = co_await slot.mutex.lock();
  if (!slot.goodLoaded) {
    if (!slot.good) state.load_cached(slot, p);
    slot.goodLoaded = true;
  }
  const int64_t now = deps.clock.wall_ms();
  const int64_t max_age = refresh ? kRefreshMaxAgeMs : kMaxAgeMs;
  if (slot.generation.load() != generation && slot.last) co_return *slot.last;
  // This check stands before the age checks and ignores `refresh`, so a refresh cannot cut a
  // back-off short.
  if (slot.retryAt && now < *slot.retryAt)
    co_return provider_limits(p, "rateLimited", slot.good, slot.last ? slot.last->plan : std::nullopt,
                              slot.retryAt, std::nullopt);
  // `last` may also be an error, which is then repeated until it is too old. A negative age, after
  // the clock was set back, counts as stale. The age of the disk data matters only while this
  // process has no result of its own.
  if (slot.last) {
    if (now - slot.lastAt >= 0 && now - slot.lastAt < max_age) co_return *slot.last;
  } else if (slot.good && now - slot.good->fetchedAt >= 0 && now - slot.good->fetchedAt < max_age) {
    co_return provider_limits(p, "ok", slot.good, std::nullopt, std::nullopt, std::nullopt);
  }

  const FetchDeps* d = &deps;
  // The guard stays alive across this suspension, so other callers for the provider wait here
  // instead of sending their own request.
  Attempt a = co_await runtime::on_blocking(attempt, d, p);
  ProviderLimits result;
  // No request was needed, so the back-off ends. Unreadable credentials keep the last good windows
  // in view, while signed-out and expired logins show none.
  if (auto* none = std::get_if<NoRequest>(&a.plan)) {
    slot.failures = 0;
    slot.retryAt.reset();
    if (none->status == "error")
      result = provider_limits(p, "error", slot.good, none->plan, std::nullopt, none->error);
    else
      result = provider_limits(p, none->status, std::nullopt, none->plan, std::nullopt, std::nullopt);
  } else {
    const auto& login_plan = std::get<SendPlan>(a.plan).plan;
    // Being offline lifts the wait but leaves `failures` alone: a 429, a network failure and
    // another 429 give 60 s and then 120 s.
    if (std::holds_alternative<NetworkFailure>(*a.answer)) {
      slot.retryAt.reset();
      result = provider_limits(p, "offline", slot.good, login_plan, std::nullopt, std::nullopt);
    } else {
      const auto& resp = std::get<TransportResponse>(*a.answer);
      if (resp.status == 429 || resp.status == 503) {
        // The wait counts from the arrival of the answer, not from `now`, which was taken before
        // the request.
        int64_t retry_at = backoff(slot, a.t, resp.retryAfterSecs);
        result = provider_limits(p, "rateLimited", slot.good, login_plan, retry_at, std::nullopt);
      } else {
        // Any other status, even a 500, ends the run of consecutive failures.
        slot.failures = 0;
        slot.retryAt.reset();
        if (resp.status == 401) {
          result = provider_limits(p, "expired", std::nullopt, login_plan, std::nullopt, std::nullopt);
        } else if (resp.status < 200 || resp.status > 299) {
          result = provider_limits(p, "error", slot.good, login_plan, std::nullopt,
                                   fmt::format("HTTP {}", resp.status));
        } else if (auto parsed = parse_usage(provider_id(p), resp.body, a.t); !parsed) {
          result = provider_limits(p, "error", slot.good, login_plan, std::nullopt,
                                   std::string("unexpected response"));
        } else {
          // The plan named in the response wins over the one from the login file.
          GoodData fresh{parsed->plan ? parsed->plan : login_plan, std::move(parsed->windows), parsed->extra,
                         a.t};
          state.persist_good(p, fresh);
          slot.good = fresh;
          result = provider_limits(p, "ok", slot.good, std::nullopt, std::nullopt, std::nullopt);
        }
      }
    }
  }
  // The result is stored before the generation moves on, both under the mutex, so a waiter that
  // sees a new number also finds the matching result.
  slot.last = result;
  slot.lastAt = deps.clock.wall_ms();
  slot.generation.fetch_add(1);
  co_return result;
}

runtime::Task<LimitsResponse> fetch_limits(LimitsState& state, const FetchDeps& deps,
                                           std::vector<Provider> providers, bool refresh) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Results keep the order of `providers`. A list of any length other than one or two gives an
  // empty response.
  LimitsResponse out;
  if (providers.size() == 1) {
    out.providers.push_back(co_await fetch_provider(state, deps, providers[0], refresh));
  } else if (providers.size() == 2) {
    auto [a, b] = co_await (fetch_provider(state, deps, providers[0], refresh) &&
                            fetch_provider(state, deps, providers[1], refresh));
    out.providers.push_back(std::move(a));
    out.providers.push_back(std::move(b));
  }
  co_return out;
}

runtime::Task<LimitsResponse> fetch_limits(std::vector<Provider> providers, bool refresh) {
  // These are static because fetch_provider keeps references to them across suspensions. `deps`
  // comes last since it refers to the other two.
  static transport::HttpTransport http;
  static FileCredentialReader reader;
  static const FetchDeps deps{http, reader, Clock::system(), Endpoints{}};
  co_return co_await fetch_limits(shared_state(), deps, std::move(providers), refresh);
}

}  // namespace quilm::usage_limits

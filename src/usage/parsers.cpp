#include "usage/parsers.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "usage/time.h"

namespace quilm::usage_stats {

namespace dom = simdjson::dom;

std::string_view engine_id(SourceKind k) {
  switch (k) {
    case SourceKind::claude:
      return "claude";
    case SourceKind::codex:
      return "codex";
    case SourceKind::pi:
      return "pi";
    case SourceKind::omp:
      return "omp";
  }
  return "";
}

int64_t float_to_count(double v) {
  if (!(v > 0) || !std::isfinite(v) || v > 1e10) return 0;
  return static_cast<int64_t>(std::floor(v));
}

// glibc's memmem spent about 1.5 instructions a byte of the transcripts. This compares two inner
// bytes of the needle (its quotes at either end are in every JSON line) at 16 positions at once and
// checks the whole needle only where both match.
bool contains_text(std::string_view hay, std::string_view needle) {
  const size_t n = hay.size(), m = needle.size();
  if (m > n) return false;
  size_t i = 0;
#if defined(__SSE2__)
  if (m >= 3) {
    const size_t a = 1, b = m - 2;
    const __m128i va = _mm_set1_epi8(needle[a]), vb = _mm_set1_epi8(needle[b]);
    // Both 16-byte loads stay inside `hay`: i + b + 16 <= n.
    for (; i + b + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + a));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + b));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
      while (mask) {
        const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
        if (at + m <= n && memcmp(hay.data() + at, needle.data(), m) == 0) return true;
        mask &= mask - 1;
      }
    }
  }
#endif
  return memmem(hay.data() + i, n - i, needle.data(), m) != nullptr;
}

namespace {

bool contains(std::string_view hay, std::string_view needle) { return contains_text(hay, needle); }

std::string_view trim_ws(std::string_view s) {
  auto ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<dom::element> field(dom::element obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  dom::element v;
  if (obj.get_object().at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

std::optional<double> number_of(dom::element v) {
  switch (v.type()) {
    case dom::element_type::INT64:
      return static_cast<double>(v.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      return static_cast<double>(v.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return v.get_double().value_unsafe();
    default:
      return std::nullopt;
  }
}

// de_count: any value; an absent key or a non-number reads 0.
int64_t de_count(dom::element obj, std::string_view key) {
  auto v = field(obj, key);
  if (!v) return 0;
  auto n = number_of(*v);
  return n ? float_to_count(*n) : 0;
}

// A string member trimmed of white space, none when absent, not a string or empty after trimming.
// The view points into the parsed document.
std::optional<std::string_view> de_opt_trimmed_view(dom::element obj, std::string_view key) {
  auto v = field(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trim_ws(v->get_string().value_unsafe());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> de_opt_trimmed_string(dom::element obj, std::string_view key) {
  auto t = de_opt_trimmed_view(obj, key);
  if (!t) return std::nullopt;
  return std::string(*t);
}

std::optional<std::string> plain_string(dom::element obj, std::string_view key) {
  auto v = field(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().value_unsafe());
}

std::string model_or_unknown(const std::optional<std::string>& m) { return m ? *m : std::string("unknown"); }

std::optional<int64_t> text_time(dom::element obj, std::string_view key) {
  auto v = field(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return time::parse_rfc3339_ms(v->get_string().value_unsafe());
}

// ---- Claude ----------------------------------------------------------------------------------

class ClaudeParser final : public LineParser {
 public:
  void feed(std::string_view line, std::vector<UsageEvent>& out) override {
    if (!contains(line, "\"usage\"")) return;
    dom::element root;
    if (parser_.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS || !root.is_object()) return;
    // Views into the parsed line: only what the event keeps is copied.
    auto type = de_opt_trimmed_view(root, "type");
    if (type && *type != "assistant") return;
    auto msg = field(root, "message");
    if (!msg || !msg->is_object()) return;
    auto usage = field(*msg, "usage");
    if (!usage || !usage->is_object()) return;
    auto model = de_opt_trimmed_view(*msg, "model");
    if (model && *model == "<synthetic>") return;
    TokenUsage u;
    u.input = de_count(*usage, "input_tokens");
    u.output = de_count(*usage, "output_tokens");
    u.cache_read = de_count(*usage, "cache_read_input_tokens");
    u.cache_write = de_count(*usage, "cache_creation_input_tokens");
    if (u.all_zero()) return;
    auto ts_text = de_opt_trimmed_view(root, "timestamp");
    if (!ts_text) return;
    auto ts = time::parse_rfc3339_ms(*ts_text);
    if (!ts) return;
    UsageEvent e;
    if (auto id = de_opt_trimmed_view(*msg, "id")) {
      const std::string_view request = de_opt_trimmed_view(root, "requestId").value_or("");
      e.key.reserve(8 + id->size() + request.size());
      e.key.append("claude:").append(*id).append(":").append(request);
    } else if (auto uuid = de_opt_trimmed_view(root, "uuid")) {
      e.key.append("claude:uuid:").append(*uuid);
    } else {
      return;
    }
    e.ts_ms = *ts;
    e.engine = "claude";
    e.model = model ? std::string(*model) : std::string("unknown");
    e.project = de_opt_trimmed_string(root, "cwd");
    e.session_id = de_opt_trimmed_string(root, "sessionId");
    e.usage = u;
    out.push_back(std::move(e));
  }
  std::optional<std::string> state_text() const override { return std::nullopt; }

 private:
  dom::parser parser_;
};

// ---- Codex -----------------------------------------------------------------------------------

using Raw = std::array<int64_t, 4>;  // input, cached input, output, reasoning output

Raw raw_usage(dom::element u) {
  return {de_count(u, "input_tokens"), de_count(u, "cached_input_tokens"), de_count(u, "output_tokens"),
          de_count(u, "reasoning_output_tokens")};
}

TokenUsage usage_from_raw(const Raw& r) {
  TokenUsage u;
  u.input = r[1] > r[0] ? 0 : r[0] - r[1];
  u.output = r[2];
  u.cache_read = r[1];
  u.cache_write = 0;
  u.reasoning = std::min(r[3], r[2]);
  return u;
}

class CodexParser final : public LineParser {
 public:
  CodexParser(CodexState s, std::optional<std::string> fallback, Lineage lineage)
      : s_(std::move(s)), fallback_(std::move(fallback)), lineage_(std::move(lineage)) {}

  void feed(std::string_view line, std::vector<UsageEvent>& out) override {
    static constexpr std::string_view kFilters[] = {"\"token_count\"",    "\"token_usage_record\"",
                                                    "\"turn_context\"",   "\"session_meta\"",
                                                    "\"model_rerouted\"", "\"model/rerouted\""};
    bool pass = false;
    for (auto f : kFilters)
      if (contains(line, f)) {
        pass = true;
        break;
      }
    if (!pass) return;
    dom::element root;
    if (parser_.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS || !root.is_object()) return;
    auto type = plain_string(root, "type");
    if (!type) return;
    auto ts = text_time(root, "timestamp");
    auto payload = field(root, "payload");
    if (!payload) return;
    if (*type == "session_meta") {
      session_meta(*payload);
    } else if (*type == "turn_context") {
      if (auto m = de_opt_trimmed_string(*payload, "model")) s_.model = m;
      if (auto c = de_opt_trimmed_string(*payload, "cwd")) s_.cwd = c;
    } else if (*type == "token_usage_record") {
      auto resp = de_opt_trimmed_string(*payload, "response_id");
      if (!resp) return;
      auto u = field(*payload, "usage");
      if (!u || !u->is_object()) return;
      s_.pending_record = true;
      auto usage = usage_from_raw(raw_usage(*u));
      if (usage.all_zero() || !ts) return;
      out.push_back(make_event("codex:resp:" + *resp, *ts, usage));
    } else if (*type == "event_msg") {
      auto kind = plain_string(*payload, "type");
      if (kind && (*kind == "model_rerouted" || *kind == "model/rerouted")) {
        auto v = field(*payload, "to_model");
        if (!v) v = field(*payload, "toModel");
        if (v && v->is_string()) {
          auto t = trim_ws(v->get_string().value_unsafe());
          if (!t.empty()) s_.model = std::string(t);
        }
        return;
      }
      if (kind && *kind == "token_count") {
        token_count(*payload, ts, out);
        return;
      }
      auto msg = field(*payload, "msg");
      if (msg && msg->is_object()) {
        auto mk = plain_string(*msg, "type");
        if (mk && *mk == "token_count") token_count(*msg, ts, out);
      }
    }
  }

  std::optional<std::string> state_text() const override { return codex_state_to_text(s_); }
  std::vector<std::pair<std::string, std::string>> new_lineage() const override { return pairs_; }
  const Lineage* lineage() const override { return &lineage_; }

 private:
  std::string lineage_root(const std::string& x) const { return lineage_.find(x).value_or(x); }

  void session_meta(dom::element p) {
    if (s_.session_id) return;
    auto id = de_opt_trimmed_string(p, "id");
    if (!id) return;
    auto forked = de_opt_trimmed_string(p, "forked_from_id");
    std::string root = forked ? lineage_root(*forked) : lineage_root(*id);
    if (lineage_.find(*id) != root) {
      lineage_.set(*id, root);
      pairs_.emplace_back(*id, root);
    }
    s_.session_id = id;
    s_.root_id = root;
    if (auto c = de_opt_trimmed_string(p, "cwd")) s_.cwd = c;
    if (!s_.model)
      if (auto m = de_opt_trimmed_string(p, "model")) s_.model = m;
  }

  void token_count(dom::element c, std::optional<int64_t> ts, std::vector<UsageEvent>& out) {
    auto info = field(c, "info");
    if (!info || !info->is_object()) return;
    auto total = field(*info, "total_token_usage");
    if (total && !total->is_object()) total.reset();
    auto last = field(*info, "last_token_usage");
    if (last && !last->is_object()) last.reset();
    TokenUsage usage;
    std::string key;
    const std::string session = s_.root_id      ? *s_.root_id
                                : s_.session_id ? *s_.session_id
                                                : fallback_.value_or("");
    if (total) {
      std::string sig = fmt::format(
          "{}:{}:{}:{}:{}:{}", de_count(*total, "input_tokens"), de_count(*total, "cached_input_tokens"),
          de_count(*total, "cache_write_input_tokens"), de_count(*total, "output_tokens"),
          de_count(*total, "reasoning_output_tokens"), de_count(*total, "total_tokens"));
      bool pending = std::exchange(s_.pending_record, false);
      for (const auto& r : s_.recent_totals)
        if (r == sig) return;
      s_.recent_totals.push_back(sig);
      if (s_.recent_totals.size() > 32) s_.recent_totals.erase(s_.recent_totals.begin());
      auto previous = s_.last_total;
      Raw now = raw_usage(*total);
      s_.last_total = now;
      if (pending) return;
      if (last) {
        usage = usage_from_raw(raw_usage(*last));
      } else if (!previous) {
        usage = usage_from_raw(now);
      } else {
        Raw d;
        for (size_t i = 0; i < 4; ++i) d[i] = std::max<int64_t>(now[i] - (*previous)[i], 0);
        usage = usage_from_raw(d);
      }
      if (!ts || usage.all_zero()) return;
      key = "codex:tc:" + session + ":" + sig;
    } else {
      bool pending = std::exchange(s_.pending_record, false);
      if (!last || pending) return;
      usage = usage_from_raw(raw_usage(*last));
      if (!ts || usage.all_zero()) return;
      key = "codex:ts:" + session + ":" + std::to_string(*ts);
    }
    out.push_back(make_event(std::move(key), *ts, usage));
  }

  UsageEvent make_event(std::string key, int64_t ts, const TokenUsage& u) const {
    UsageEvent e;
    e.key = std::move(key);
    e.ts_ms = ts;
    e.engine = "codex";
    e.model = model_or_unknown(s_.model);
    e.project = s_.cwd;
    e.session_id = s_.session_id ? s_.session_id : fallback_;
    e.usage = u;
    return e;
  }

  CodexState s_;
  std::optional<std::string> fallback_;
  Lineage lineage_;
  std::vector<std::pair<std::string, std::string>> pairs_;
  dom::parser parser_;
};

// ---- Pi and oh-my-pi -------------------------------------------------------------------------

class PiParser final : public LineParser {
 public:
  PiParser(std::string engine, PiState s) : engine_(std::move(engine)), s_(std::move(s)) {}

  void feed(std::string_view line, std::vector<UsageEvent>& out) override {
    if (!contains(line, "\"usage\"") && !(!s_.header_seen && contains(line, "\"session\""))) return;
    dom::element root;
    if (parser_.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS || !root.is_object()) return;
    // The line record is typed: a text field of another kind makes the line unreadable.
    for (auto k : {"type", "id", "cwd"}) {
      auto v = field(root, k);
      if (v && !v->is_string() && !v->is_null()) return;
    }
    auto type = plain_string(root, "type");
    if (!type) return;
    if (*type == "session") {
      if (s_.header_seen) return;
      s_.header_seen = true;
      s_.session_id = plain_string(root, "id");
      s_.cwd = plain_string(root, "cwd");
      return;
    }
    if (*type != "message") return;
    auto msg = field(root, "message");
    if (!msg || !msg->is_object()) return;
    auto role = plain_string(*msg, "role");
    if (!role || *role != "assistant") return;
    auto usage = field(*msg, "usage");
    if (!usage || !usage->is_object()) return;
    TokenUsage u;
    u.input = de_count(*usage, "input");
    u.output = de_count(*usage, "output");
    u.cache_read = de_count(*usage, "cacheRead");
    u.cache_write = de_count(*usage, "cacheWrite");
    int64_t reasoning = 0;
    if (auto r = field(*usage, "reasoningTokens"); r && number_of(*r)) {
      reasoning = float_to_count(*number_of(*r));
    } else if (auto r2 = field(*usage, "reasoning"); r2 && number_of(*r2)) {
      reasoning = float_to_count(*number_of(*r2));
    }
    u.reasoning = std::min(u.output, reasoning);
    if (u.all_zero()) return;
    std::optional<int64_t> ts;
    if (auto t = field(*msg, "timestamp")) {
      if (auto n = number_of(*t)) {
        double v = *n;
        if (v > 0 && std::isfinite(v)) {
          if (v < 1e12) v *= 1000;
          v = std::floor(v);
          ts = v >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
        }
      } else if (t->is_string()) {
        ts = time::parse_rfc3339_ms(t->get_string().value_unsafe());
      }
    }
    if (!ts) ts = text_time(root, "timestamp");
    if (!ts) return;
    auto rid = plain_string(*msg, "responseId");
    if (!rid) rid = plain_string(root, "id");
    if (!rid) return;
    UsageEvent e;
    e.key = engine_ + ":" + std::to_string(*ts) + ":" + *rid;
    e.ts_ms = *ts;
    e.engine = engine_;
    e.model = model_or_unknown(de_opt_trimmed_string(*msg, "model"));
    e.project = s_.cwd;
    e.session_id = s_.session_id;
    e.usage = u;
    out.push_back(std::move(e));
  }

  std::optional<std::string> state_text() const override { return pi_state_to_text(s_); }

 private:
  std::string engine_;
  PiState s_;
  dom::parser parser_;
};

using nlohmann::ordered_json;

ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

bool read_opt(const ordered_json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string codex_state_to_text(const CodexState& s) {
  ordered_json j = ordered_json::object();
  j["session_id"] = opt_json(s.session_id);
  j["root_id"] = opt_json(s.root_id);
  j["cwd"] = opt_json(s.cwd);
  j["model"] = opt_json(s.model);
  j["pending_record"] = s.pending_record;
  j["recent_totals"] = s.recent_totals;
  j["last_total"] = s.last_total ? ordered_json(*s.last_total) : ordered_json(nullptr);
  return j.dump();
}

CodexState codex_state_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  const ordered_json& j = *parsed;
  CodexState s;
  if (!read_opt(j, "session_id", s.session_id) || !read_opt(j, "root_id", s.root_id) ||
      !read_opt(j, "cwd", s.cwd) || !read_opt(j, "model", s.model))
    return {};
  if (auto it = j.find("pending_record"); it != j.end()) {
    if (!it->is_boolean()) return {};
    s.pending_record = it->get<bool>();
  }
  if (auto it = j.find("recent_totals"); it != j.end()) {
    if (!it->is_array() || it->size() > 32) return {};
    for (const auto& e : *it) {
      if (!e.is_string()) return {};
      s.recent_totals.push_back(e.get<std::string>());
    }
  }
  if (auto it = j.find("last_total"); it != j.end() && !it->is_null()) {
    if (!it->is_array() || it->size() != 4) return {};
    std::array<int64_t, 4> a{};
    for (size_t i = 0; i < 4; ++i) {
      if (!(*it)[i].is_number_integer()) return {};
      a[i] = (*it)[i].get<int64_t>();
    }
    s.last_total = a;
  }
  return s;
}

std::string pi_state_to_text(const PiState& s) {
  ordered_json j = ordered_json::object();
  j["session_id"] = opt_json(s.session_id);
  j["cwd"] = opt_json(s.cwd);
  j["header_seen"] = s.header_seen;
  return j.dump();
}

PiState pi_state_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  const ordered_json& j = *parsed;
  PiState s;
  if (!read_opt(j, "session_id", s.session_id) || !read_opt(j, "cwd", s.cwd)) return {};
  if (auto it = j.find("header_seen"); it != j.end()) {
    if (!it->is_boolean()) return {};
    s.header_seen = it->get<bool>();
  }
  return s;
}

std::optional<std::string> codex_fallback_id(std::string_view name) {
  if (name.size() >= 6 && name.substr(name.size() - 6) == ".jsonl") name.remove_suffix(6);
  if (name.size() < 36) return std::nullopt;
  auto id = name.substr(name.size() - 36);
  for (size_t i = 0; i < 36; ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return std::string(id);
}

Lineage Lineage::ahead_of(const LineageMap& frozen) {
  Lineage l;
  l.frozen_ = &frozen;
  return l;
}

std::optional<std::string> Lineage::find(const std::string& session_id) const {
  if (map_) {
    auto it = map_->find(session_id);
    return it == map_->end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  if (auto it = own_.find(session_id); it != own_.end()) return it->second;
  std::optional<std::string> v;
  if (auto it = frozen_->find(session_id); it != frozen_->end()) v = it->second;
  reads_.emplace_back(session_id, v);
  return v;
}

void Lineage::set(const std::string& session_id, const std::string& root_id) {
  if (map_)
    (*map_)[session_id] = root_id;
  else
    own_[session_id] = root_id;
}

bool Lineage::still_holds(const LineageMap& map) const {
  return std::all_of(reads_.begin(), reads_.end(), [&](const auto& r) {
    auto it = map.find(r.first);
    return it == map.end() ? !r.second : r.second && *r.second == it->second;
  });
}

void Lineage::apply_to(LineageMap& map) const {
  for (const auto& [id, root] : own_) map[id] = root;
}

std::unique_ptr<LineParser> make_parser(SourceKind kind, const std::optional<std::string>& state,
                                        std::string_view file_name, Lineage lineage) {
  switch (kind) {
    case SourceKind::claude:
      return std::make_unique<ClaudeParser>();
    case SourceKind::codex:
      return std::make_unique<CodexParser>(state ? codex_state_from_text(*state) : CodexState{},
                                           codex_fallback_id(file_name), std::move(lineage));
    case SourceKind::pi:
    case SourceKind::omp:
      return std::make_unique<PiParser>(std::string(engine_id(kind)),
                                        state ? pi_state_from_text(*state) : PiState{});
  }
  return nullptr;
}

bool is_complete_json(std::string_view text) {
  thread_local dom::parser parser;
  dom::element e;
  return parser.parse(text.data(), text.size()).get(e) == simdjson::SUCCESS;
}

}  // namespace quilm::usage_stats

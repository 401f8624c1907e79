// The pi, omp, opencode and agy catalogues: what their command lines print, with the pi family's
// own models file added and built-in lists where the program cannot be asked.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agents/models/models.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/pi_family.h"

namespace quilm::models {

namespace {

// Splits at runs of white space.
std::vector<std::string_view> columns_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    std::size_t j = i;
    while (j < line.size() &&
           !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\v' || line[j] == '\f'))
      ++j;
    // White space at the end of the line leaves nothing to take, so it adds no empty column. The
    // views point into line and last only as long as its text.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls f with each line without its newline. A last line without a newline is still passed on,
// and a newline at the very end adds no empty line. A carriage return stays on the line, so
// callers trim.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// ESC "[" … up to and including the next ASCII letter goes; any other ESC goes alone.
std::string strip_table_escapes(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z')))
        ++j;
      // The loop's own increment then steps past the letter. ESC [1m before "pi" leaves "pi", and
      // a sequence that never reaches a letter swallows the rest of the line.
      i = j;  // the letter (or the end) is dropped with the rest
    }
  }
  return out;
}

// ESC "[" … up to and including the next character from '@' to '~' goes; other ESCs stay.
std::string strip_csi(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() &&
             !(static_cast<unsigned char>(text[j]) >= 64 && static_cast<unsigned char>(text[j]) <= 126))
        ++j;
      // This points at the closing character, which the loop's increment then skips.
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Tells a provider column from the first word of a message: "my-host_2" passes, while "Warning:"
// fails on its colon. Letters outside ASCII are accepted, and an empty word is not.
bool is_provider_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // next_code_point moves i forward, so the loop has no increment of its own.
    const char32_t cp = text::next_code_point(s, i);
    if (cp == '-' || cp == '_' || text::is_alphanumeric(cp)) continue;
    return false;
  }
  return !s.empty();
}

}  // namespace

// ---- pi, omp ----

namespace pi {

std::vector<EngineModel> configured_models_of(std::string_view engine, std::string_view text) {
  std::vector<EngineModel> out;
  // A blank file means no models, so it never reaches the parser.
  if (text::trim(text).empty()) return out;
  auto doc = engine::pi_family_auth::parse_models_config(engine, text);
  if (!doc || !doc->is_object()) return out;
  auto providers = doc->find("providers");
  if (providers == doc->end() || !providers->is_object()) return out;
  // Expects providers keyed by name, each with a models array. A provider "p" holding a model with
  // id "m" gives "p/m". A provider or model of another shape is skipped by itself, so one bad
  // entry doesn't cost the others.
  for (auto p = providers->begin(); p != providers->end(); ++p) {
    if (!p.value().is_object()) continue;
    auto models = p.value().find("models");
    if (models == p.value().end() || !models->is_array()) continue;
    for (const Json& e : *models) {
      if (!e.is_object()) continue;
      const std::string* id = json_string_member(e, "id");
      if (!id || text::trim(*id).empty()) continue;
      // Repeated ids are not filtered here; merge_configured does that when it adds these models
      // to a list.
      EngineModel m{.id = p.key() + "/" + std::string(text::trim(*id)), .provider = p.key()};
      if (const std::string* name = json_string_member(e, "name"); name && !text::trim(*name).empty())
        m.name = std::string(text::trim(*name));
      m.context_window = json_count_member(e, "contextWindow");
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<EngineModel> configured_models(std::string_view engine) {
  auto read = engine::pi_family_auth::models_config_read(engine);
  // The read answers an object whose text member holds the raw file. Any failure along the way
  // counts as no configured models.
  if (!read || !read->is_object()) return {};
  const std::string* text = json_string_member(*read, "text");
  if (!text) return {};
  return configured_models_of(engine, *text);
}

Result<std::vector<EngineModel>> parse_models_json(std::string_view text) {
  Result<Json> list = models_array(text, "models");
  // Only a missing list is an error. Entries that can't be used are passed over below, so the
  // result may be an empty list, which pi_catalog treats like a failure.
  if (!list) return fail(std::move(list).error());
  std::vector<EngineModel> out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    std::string provider;
    if (const std::string* p = json_string_member(e, "provider")) provider = *p;
    std::string id;
    // A selector is taken as the complete id. Without one, provider "p" and id "m" make "p/m", or
    // plain "m" when there is no provider. An entry with neither is skipped.
    if (const std::string* sel = json_string_member(e, "selector"); sel && !sel->empty()) {
      id = *sel;
    } else if (const std::string* bare = json_string_member(e, "id")) {
      id = provider.empty() ? *bare : provider + "/" + *bare;
    } else {
      continue;
    }
    // The first entry with an id wins, and later repeats are dropped.
    if (has_model(out, id)) continue;
    EngineModel m{.id = std::move(id), .provider = provider};
    if (const std::string* name = json_string_member(e, "name")) m.name = *name;
    m.context_window = json_count_member(e, "contextWindow");
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::uint64_t> parse_context_column(std::string_view column) {
  std::string_view t = text::trim(column);
  // Suffixes are decimal: "200K" gives 200000, "1.5M" gives 1500000 and "8192" stays 8192. A
  // column that is no number, such as "-", gives no value.
  double factor = 1;
  if (t.ends_with('K') || t.ends_with('k')) {
    factor = 1000;
    t.remove_suffix(1);
  } else if (t.ends_with('M') || t.ends_with('m')) {
    factor = 1000000;
    t.remove_suffix(1);
  }
  if (t.empty()) return std::nullopt;
  double v = 0;
  // The fixed format takes no exponent, so "1e5" stops at the e and is refused below, as is other
  // text left after the number.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  const double product = v * factor;
  // from_chars also reads "inf" and "nan", and accepts a minus sign; none of these can be a token
  // count.
  if (!std::isfinite(product) || product < 0) return std::nullopt;
  // As a double this constant is 2 to the power 64. Converting a value that large to the integer
  // type is undefined, so it is capped first. Below that, the conversion cuts off any fraction.
  if (product >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

std::vector<EngineModel> parse_list_models_table(std::string_view text) {
  std::vector<EngineModel> out;
  each_line(text, [&](std::string_view raw) {
    // The line and its columns are views into this local string, so whatever goes into the model
    // must be copied out before the callback returns.
    const std::string clean = strip_table_escapes(raw);
    const std::string_view line = text::trim(clean);
    if (line.empty()) return;
    const auto cols = columns_of(line);
    if (cols.size() < 2) return;
    // The heading has to be named explicitly, because "provider" would pass the word check below
    // and become a model.
    if (cols[0] == "provider" && cols[1] == "model") return;
    // Drops messages printed around the table. A row "foo bar 200K" passes and gives the id
    // "foo/bar" with a window of 200000.
    if (!is_provider_word(cols[0])) return;
    std::string id = std::string(cols[0]) + "/" + std::string(cols[1]);
    if (has_model(out, id)) return;
    EngineModel m{.id = std::move(id), .provider = std::string(cols[0])};
    // The third column is optional; a missing or unreadable one leaves the window empty and keeps
    // the model.
    if (cols.size() >= 3) m.context_window = parse_context_column(cols[2]);
    out.push_back(std::move(m));
  });
  return out;
}

std::vector<EngineModel> merge_configured(std::vector<EngineModel> listed,
                                          const std::vector<EngineModel>& configured) {
  // Listed models keep their place and their details even when the configuration has the same id.
  // The others follow in configuration order, and since the check runs against the growing list,
  // repeats among them are dropped too.
  for (const auto& m : configured)
    if (!has_model(listed, m.id)) listed.push_back(m);
  return listed;
}

}  // namespace pi

runtime::Task<EngineCatalog> pi_catalog(std::string engine) {
  // The lambda has its own copy of the name, as it is handed over to run elsewhere and engine is
  // still needed for the commands below.
  auto read = [engine] { return pi::configured_models(engine); };
  std::vector<EngineModel> configured = co_await runtime::on_blocking(std::move(read));
  EngineCatalog c{.authoritative = true};
  std::vector<std::string> json_out_args = {"models", "--json"};
  Result<std::string> json_out = co_await run_engine_cli(engine, std::move(json_out_args));
  if (json_out) {
    // A run that succeeds but lists nothing is not accepted as the answer; it falls through to the
    // table, just like a failed run or unreadable JSON.
    if (auto listed = pi::parse_models_json(*json_out); listed && !listed->empty()) {
      c.models = pi::merge_configured(std::move(*listed), configured);
      co_return c;
    }
  }
  // Tried in order until one gives at least one row. The second does without --no-extensions, for
  // when the first fails or prints no rows.
  const std::vector<std::vector<std::string>> trials = {{"--list-models", "--no-extensions"},
                                                        {"--list-models"}};
  for (const auto& args : trials) {
    Result<CliOutput> out = co_await run_engine_cli_streams(engine, args);
    if (!out) continue;
    // pi 0.73 prints the table on standard error and nothing on standard output.
    std::vector<EngineModel> listed = pi::parse_list_models_table(out->out);
    // Standard error is read only when standard output held no rows, so messages there can't mix
    // with a good table.
    if (listed.empty()) listed = pi::parse_list_models_table(out->err);
    if (listed.empty()) continue;
    c.models = pi::merge_configured(std::move(listed), configured);
    co_return c;
  }
  // When no command gave a model, the configured ones are the whole catalogue, which may be empty.
  c.models = std::move(configured);
  co_return c;
}

// ---- opencode ----

namespace opencode {

std::vector<EngineModel> fixed_models() {
  static const std::pair<const char*, const char*> rows[] = {
      {"opencode/big-pickle", "Big Pickle"},
      {"opencode/deepseek-v4-flash-free", "DeepSeek V4 Flash Free"},
      {"opencode/laguna-s-2.1-free", "Laguna S 2.1 Free"},
      {"opencode/ling-3.0-flash-free", "Ling 3.0 Flash Free"},
      {"opencode/mimo-v2.5-free", "MiMo V2.5 Free"},
      {"opencode/nemotron-3-ultra-free", "Nemotron 3 Ultra Free"},
      {"opencode/north-mini-code-free", "North Mini Code Free"},
      {"anthropic/claude-fable-5", "Claude Fable 5"},
      {"anthropic/claude-haiku-4-5", "Claude Haiku 4.5"},
      {"anthropic/claude-opus-4-5", "Claude Opus 4.5"},
      {"anthropic/claude-opus-4-6", "Claude Opus 4.6"},
      {"anthropic/claude-opus-4-7", "Claude Opus 4.7"},
      {"anthropic/claude-opus-4-8", "Claude Opus 4.8"},
      {"anthropic/claude-opus-5", "Claude Opus 5"},
      {"anthropic/claude-sonnet-4-5", "Claude Sonnet 4.5"},
      {"anthropic/claude-sonnet-4-6", "Claude Sonnet 4.6"},
      {"anthropic/claude-sonnet-5", "Claude Sonnet 5"},
  };
  std::vector<EngineModel> out;
  for (const auto& [id, name] : rows) {
    const std::string_view v(id);
    const auto slash = v.find('/');
    out.push_back(EngineModel{
        .id = id,
        .name = std::string(name),
        .provider = slash == std::string_view::npos ? "opencode" : std::string(v.substr(0, slash))});
  }
  return out;
}

std::vector<EngineModel> parse_models(std::string_view text) {
  const std::string clean = strip_csi(text);
  std::vector<EngineModel> out;
  each_line(clean, [&](std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) return;
    std::string_view token;
    // The first column with a slash is the model, so a bullet or marker in front of it does no
    // harm. Lines without such a column are skipped.
    for (auto col : columns_of(line)) {
      if (col.find('/') != std::string_view::npos) {
        token = col;
        break;
      }
    }
    if (token.empty()) return;
    // The split is at the first slash, so in "a/b/c" the provider is "a" and the model part is
    // "b/c".
    const auto slash = token.find('/');
    const std::string provider(token.substr(0, slash));
    const std::string_view model_part = token.substr(slash + 1);
    std::string label = provider == "openai" ? "OpenAI" : provider == "opencode" ? "OpenCode" : provider;
    std::string words;
    std::size_t start = 0;
    // Builds the label piece by piece between hyphens, capitalizing each first letter:
    // "openai/gpt-5.3-codex" becomes "OpenAI/Gpt-5.3-Codex". The loop runs at least once, and a
    // name without hyphens is a single piece.
    while (true) {
      const auto dash = model_part.find('-', start);
      std::string piece(
          model_part.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(),
                                                        [](char c) { return c >= '0' && c <= '9'; });
      if (!digits && !piece.empty() && piece[0] >= 'a' && piece[0] <= 'z')
        piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      // start is zero only for the first piece, so each later one gets its hyphen back, even when
      // two hyphens in a row make an empty piece.
      if (start > 0) words += '-';
      words += piece;
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    out.push_back(EngineModel{.id = std::string(token), .name = label + "/" + words, .provider = provider});
  });
  // The list's size stands for "not found". The second search runs only if the first left it so,
  // which makes the exact id win over an earlier openai model.
  std::size_t front = out.size();
  for (std::size_t i = 0; i < out.size() && front == out.size(); ++i)
    if (out[i].id == "openai/gpt-5.3-codex") front = i;
  for (std::size_t i = 0; i < out.size() && front == out.size(); ++i)
    if (out[i].id.starts_with("openai/")) front = i;
  // Nothing moves when there is no such model, when it already leads or when the list is empty.
  // Otherwise a list of a/x, openai/y and the exact id becomes the exact id, a/x and openai/y.
  if (front < out.size() && front > 0) {
    // The entry is taken out before the erase, which shifts the later ones down over its slot.
    EngineModel m = std::move(out[front]);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(front));
    out.insert(out.begin(), std::move(m));
  }
  return out;
}

}  // namespace opencode

namespace {

// What `<engine> models` lists, read by `parse`; the fixed list when it lists nothing.
runtime::Task<EngineCatalog> listed_models_catalog(std::string engine,
                                                   std::vector<EngineModel> (*parse)(std::string_view),
                                                   std::vector<EngineModel> (*fixed)()) {
  std::vector<std::string> out_args = {"models"};
  Result<std::string> out = co_await run_engine_cli(std::move(engine), std::move(out_args));
  EngineCatalog c{.authoritative = true};
  if (out) c.models = parse(*out);
  // A failed run and output without a recognizable model both end up here, so the picker is not
  // left empty.
  if (c.models.empty()) c.models = fixed();
  co_return c;
}

}  // namespace

runtime::Task<EngineCatalog> opencode_catalog() {
  // No coroutine itself: it hands on the task of listed_models_catalog, which takes the engine
  // name by value and so doesn't depend on this call's lifetime.
  return listed_models_catalog("opencode", &opencode::parse_models, &opencode::fixed_models);
}

// ---- agy ----

namespace agy {

std::string provider_for(std::string_view id) {
  // Only the start of the id counts, in either case: "GPT-x" gives "openai" and "claude-x" gives
  // "anthropic". Whatever matches no prefix, an empty id included, falls to "google".
  const std::string lower = text::to_lower(id);
  if (lower.starts_with("claude")) return "anthropic";
  if (lower.starts_with("gpt") || lower.starts_with("o1") || lower.starts_with("o3")) return "openai";
  return "google";
}

std::vector<EngineModel> fixed_models() {
  static const std::pair<const char*, const char*> rows[] = {
      {"gemini-3.8-flash-high", "Gemini 3.8 Flash (High)"},
      {"gemini-3.8-flash-medium", "Gemini 3.8 Flash (Medium)"},
      {"gemini-3.8-flash-low", "Gemini 3.8 Flash (Low)"},
      {"gemini-3.1-pro-high", "Gemini 3.1 Pro (High)"},
      {"gemini-3.1-pro-low", "Gemini 3.1 Pro (Low)"},
      {"claude-sonnet-4-6", "Claude Sonnet 4.6 (Thinking)"},
      {"claude-opus-4-6-thinking", "Claude Opus 4.6 (Thinking)"},
      {"gpt-oss-120b-medium", "GPT-OSS 120B (Medium)"},
  };
  // Providers come from provider_for, as in parse_models, so a model is grouped the same way
  // whether it was listed or built in.
  std::vector<EngineModel> out;
  for (const auto& [id, name] : rows)
    out.push_back(EngineModel{.id = id, .name = std::string(name), .provider = provider_for(id)});
  return out;
}

std::vector<EngineModel> parse_models(std::string_view text) {
  std::vector<EngineModel> out;
  each_line(text, [&](std::string_view raw) {
    // Trimming comes first, so an id followed only by a tab loses that tab and is skipped as a
    // line without a name column.
    const std::string_view line = text::trim(raw);
    const auto tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) return;
    const std::string_view id = text::trim(line.substr(0, tab));
    // A space inside the id marks a sentence that happens to contain a tab. Of repeated ids, the
    // first stays.
    if (id.empty() || id.find(' ') != std::string_view::npos || has_model(out, id)) return;
    EngineModel m{.id = std::string(id), .provider = provider_for(id)};
    const std::string_view name = text::trim(line.substr(tab + 1));
    // A name that only repeats the id is left unset. "m-1", a tab and "M 1" give the id m-1 with
    // the name M 1.
    if (!name.empty() && name != id) m.name = std::string(name);
    out.push_back(std::move(m));
  });
  return out;
}

}  // namespace agy

runtime::Task<EngineCatalog> agy_catalog() {
  return listed_models_catalog("agy", &agy::parse_models, &agy::fixed_models);
}

}  // namespace quilm::models

#include "core/json_fast.h"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace quilm::json {

namespace {

namespace dom = simdjson::dom;

// False when the value must be left to the general reader. `zero`: an integer 0 was met.
bool build(dom::element e, Json& out, int depth, bool& zero) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      if (depth >= kMaxDepth) return false;
      out = Json(Json::value_t::object);
      auto& m = out.get_ref<Json::object_t&>();
      dom::object obj = e.get_object().value_unsafe();
      m.reserve(obj.size());
      // A key met again keeps its first place and takes the later value, as the general reader does.
      // (The keys are views into the parser's tape, which lives until its next parse.)
      std::unordered_map<std::string_view, std::size_t> index;
      const bool hashed = obj.size() > 12;
      for (dom::key_value_pair kv : obj) {
        Json v;
        if (!build(kv.value, v, depth + 1, zero)) return false;
        std::size_t at = m.size();
        if (hashed) {
          auto [it, fresh] = index.try_emplace(kv.key, at);
          if (!fresh) at = it->second;
        } else {
          for (std::size_t i = 0; i < m.size(); ++i)
            if ((m.begin() + static_cast<std::ptrdiff_t>(i))->first == kv.key) {
              at = i;
              break;
            }
        }
        if (at == m.size())
          m.emplace_back(std::string(kv.key), std::move(v));
        else
          (m.begin() + static_cast<std::ptrdiff_t>(at))->second = std::move(v);
      }
      return true;
    }
    case dom::element_type::ARRAY: {
      if (depth >= kMaxDepth) return false;
      out = Json(Json::value_t::array);
      auto& a = out.get_ref<Json::array_t&>();
      dom::array arr = e.get_array().value_unsafe();
      a.reserve(arr.size());
      for (dom::element x : arr) {
        a.emplace_back();
        if (!build(x, a.back(), depth + 1, zero)) return false;
      }
      return true;
    }
    case dom::element_type::STRING:
      out = std::string(e.get_string().value_unsafe());
      return true;
    case dom::element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      zero = zero || i == 0;
      if (i >= 0)
        out = static_cast<std::uint64_t>(i);
      else
        out = i;
      return true;
    }
    case dom::element_type::UINT64:
      out = e.get_uint64().value_unsafe();
      return true;
    case dom::element_type::DOUBLE:
      out = e.get_double().value_unsafe();
      return true;
    case dom::element_type::BOOL:
      out = e.get_bool().value_unsafe();
      return true;
    case dom::element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

}  // namespace

bool may_hold_negative_zero(std::string_view t) {
  for (std::size_t i = t.find("-0"); i != std::string_view::npos; i = t.find("-0", i + 1)) {
    const char after = i + 2 < t.size() ? t[i + 2] : ' ';
    if ((after >= '0' && after <= '9') || after == '.' || after == 'e' || after == 'E') continue;
    std::size_t b = i;
    while (b > 0 && (t[b - 1] == ' ' || t[b - 1] == '\t' || t[b - 1] == '\n' || t[b - 1] == '\r')) --b;
    if (b == 0 || t[b - 1] == ':' || t[b - 1] == ',' || t[b - 1] == '[') return true;
  }
  return false;
}

namespace {

dom::element element_of(const unsigned char* raw) {
  dom::element e;
  std::memcpy(static_cast<void*>(&e), raw, sizeof e);
  return e;
}

// The value built from a parsed root, or the general reader's answer where building must not
// decide (what `parse_fast` promises).
std::optional<Json> build_or_parse(dom::element root, std::string_view text) {
  Json out;
  bool zero = false;
  if (build(root, out, 0, zero) && !(zero && may_hold_negative_zero(text))) return out;
  auto v = parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The parser of views. It refuses nesting before the general reader's limit: it counts only
// containers that hold something, so a limit of kMaxDepth lets through at most kMaxDepth - 1 of
// them with an empty one inside, which the general reader takes as well. (A text it refuses goes
// the general road.)
struct ViewParser {
  dom::parser parser;
  bool ready = false;  // allocated with the depth limit; otherwise every text goes the general road
};

ViewParser make_view_parser() {
  ViewParser v;
  v.ready = v.parser.allocate(64 * 1024, static_cast<std::size_t>(kMaxDepth)) == simdjson::SUCCESS;
  return v;
}

}  // namespace

static_assert(kFastPadding >= simdjson::SIMDJSON_PADDING);
static_assert(sizeof(dom::element) <= sizeof(FastValue) && std::is_trivially_copyable_v<dom::element>);

bool FastValue::is_object() const { return element_of(element_).type() == dom::element_type::OBJECT; }

bool FastValue::is_string() const { return element_of(element_).type() == dom::element_type::STRING; }

std::optional<FastValue> FastValue::member(std::string_view key) const {
  const dom::element e = element_of(element_);
  if (e.type() != dom::element_type::OBJECT) return std::nullopt;
  std::optional<FastValue> found;
  const dom::object obj = e.get_object().value_unsafe();
  for (dom::key_value_pair kv : obj) {
    if (kv.key != key) continue;
    found.emplace();
    std::memcpy(found->element_, static_cast<const void*>(&kv.value), sizeof kv.value);
  }
  return found;
}

void FastValue::members(std::span<const std::string_view> keys,
                        std::span<std::optional<FastValue>> out) const {
  for (auto& o : out) o.reset();
  const dom::element e = element_of(element_);
  if (e.type() != dom::element_type::OBJECT) return;
  const dom::object obj = e.get_object().value_unsafe();
  for (dom::key_value_pair kv : obj)
    for (std::size_t i = 0; i < keys.size() && i < out.size(); ++i)
      if (kv.key == keys[i]) {
        out[i].emplace();
        std::memcpy(out[i]->element_, static_cast<const void*>(&kv.value), sizeof kv.value);
      }
}

std::optional<std::string_view> FastValue::text_of(const std::optional<FastValue>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->text();
}

std::optional<std::string_view> FastValue::text_at(std::string_view key) const {
  auto v = member(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

std::string_view FastValue::text() const {
  const dom::element e = element_of(element_);
  if (e.type() != dom::element_type::STRING) return {};
  const std::string_view text = e.get_string().value_unsafe();
  return text;
}

bool parse_root(std::string_view text, bool padded, dom::element& root) {
  thread_local ViewParser view = make_view_parser();
  // The room a very long line made is given back at the next ordinary one, so that a thread that
  // once read a huge line does not keep its size for good.
  constexpr std::size_t kKeptCapacity = 1024 * 1024;
  if (view.parser.capacity() > kKeptCapacity && text.size() <= kKeptCapacity) view = make_view_parser();
  if (!view.ready) return false;
  return view.parser.parse(text.data(), text.size(), !padded).get(root) == simdjson::SUCCESS;
}

std::optional<FastValue> parse_view(std::string_view text, bool padded) {
  dom::element root;
  if (!parse_root(text, padded, root)) return std::nullopt;
  FastValue v;
  std::memcpy(v.element_, static_cast<const void*>(&root), sizeof root);
  return v;
}

std::optional<Json> value_of(const FastValue& root, std::string_view text) {
  return build_or_parse(element_of(root.element_), text);
}

std::optional<Json> parse_fast(std::string_view text) {
  thread_local dom::parser parser;
  dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS)
    return build_or_parse(root, text);
  auto v = parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace quilm::json

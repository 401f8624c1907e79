#include "history/extract/line_json.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/json_fast.h"

namespace quilm::history::extract {

namespace {

namespace dom = simdjson::dom;

// Writes the value as `json::dump_to` writes what the general reader makes of it; false (with `out`
// partly written) for what must be left to them: nesting past their depth, a repeated key, a
// number the general reader could read otherwise (an integer 0 that may have been "-0").
bool write_dom(dom::element e, std::string& out, int depth, bool& zero, std::string_view key,
               std::string_view value) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      if (depth >= json::kMaxDepth) return false;
      dom::object obj = e.get_object().value_unsafe();
      // Repeated keys are rare; finding one hands the line to the general reader.
      const std::size_t n = obj.size();
      if (n > 1) {
        if (n <= 12) {
          std::string_view keys[12];
          std::size_t k = 0;
          for (dom::key_value_pair kv : obj) {
            for (std::size_t i = 0; i < k; ++i)
              if (keys[i] == kv.key) return false;
            keys[k++] = kv.key;
          }
        } else {
          std::unordered_map<std::string_view, bool> seen;
          seen.reserve(n);
          for (dom::key_value_pair kv : obj)
            if (!seen.try_emplace(kv.key, true).second) return false;
        }
      }
      out.push_back('{');
      bool first = true;
      for (dom::key_value_pair kv : obj) {
        if (!first) out.push_back(',');
        first = false;
        json::append_quoted_valid_utf8(out, kv.key);
        out.push_back(':');
        if (depth == 0 && kv.key == key)
          json::append_quoted(out, value);
        else if (!write_dom(kv.value, out, depth + 1, zero, key, value))
          return false;
      }
      out.push_back('}');
      return true;
    }
    case dom::element_type::ARRAY: {
      if (depth >= json::kMaxDepth) return false;
      out.push_back('[');
      bool first = true;
      dom::array arr = e.get_array().value_unsafe();
      for (dom::element x : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_dom(x, out, depth + 1, zero, key, value)) return false;
      }
      out.push_back(']');
      return true;
    }
    case dom::element_type::STRING:
      json::append_quoted_valid_utf8(out, e.get_string().value_unsafe());
      return true;
    case dom::element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      zero = zero || i == 0;
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return true;
    }
    case dom::element_type::UINT64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, e.get_uint64().value_unsafe());
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return true;
    }
    case dom::element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      if (std::isfinite(d))
        json::append_double(out, d);
      else
        out.append("null");
      return true;
    }
    case dom::element_type::BOOL:
      out.append(e.get_bool().value_unsafe() ? "true" : "false");
      return true;
    case dom::element_type::NULL_VALUE:
      out.append("null");
      return true;
  }
  return false;
}

}  // namespace

LineRewrite rewrite_member(std::string_view text, std::string_view key, std::string_view value,
                           std::string& out) {
  // Far below the general reader's nesting limit, so simdjson refuses every text nested deeper
  // than the general reader accepts, also where the rewrite would not walk.
  thread_local dom::parser parser;
  thread_local bool sized = parser.allocate(1 << 16, 100) == simdjson::SUCCESS;
  dom::element root;
  if (sized && parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
    if (!root.is_object()) return LineRewrite::not_an_object;
    bool has = false;
    dom::object top = root.get_object().value_unsafe();
    for (dom::key_value_pair kv : top)
      if (kv.key == key) {
        has = true;
        break;
      }
    if (!has) return LineRewrite::without_key;
    const std::size_t mark = out.size();
    bool zero = false;
    if (write_dom(root, out, 0, zero, key, value) && !(zero && json::may_hold_negative_zero(text)))
      return LineRewrite::rewritten;
    out.resize(mark);
  }
  auto v = json::parse(text);
  if (!v) return LineRewrite::not_json;
  if (!v->is_object()) return LineRewrite::not_an_object;
  auto it = v->find(key);
  if (it == v->end()) return LineRewrite::without_key;
  *it = std::string(value);
  json::dump_to(out, *v);
  return LineRewrite::rewritten;
}

std::optional<Json> parse_line(std::string_view text) { return json::parse_fast(text); }

}  // namespace quilm::history::extract

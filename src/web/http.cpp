/*
 * Works on text already received: a header lookup, an answer with no body, and a form decoder
 * whose ordered pairs single_param then searches.
 */
#include "web/http.h"

#include "core/ids.h"
#include "core/text.h"

namespace quilm::web {
namespace {

std::string decode_component(std::string_view s) { return text::from_utf8_lossy(ids::form_decode(s)); }

}  // namespace

// Equal length plus a prefix match makes a whole-name match. The view points into `headers`, which
// must outlive it.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && text::starts_with_ci_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

Response empty_response(int status) {
  Response r;
  r.status = status;
  return r;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its value. Only
    // the first "=" divides: "a=b=c" gives "b=c", and a bare "a" gives an empty value.
    const size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(decode_component(name), decode_component(value));
  }
  return out;
}

std::optional<std::string> single_param(const std::vector<std::pair<std::string, std::string>>& params,
                                        std::string_view name, bool& repeated) {
  std::optional<std::string> found;
  for (const auto& [k, v] : params) {
    if (k != name) continue;
    // `repeated` is never cleared here, so one flag can serve several calls. The last value is
    // returned.
    if (found) repeated = true;
    found = v;
  }
  return found;
}

}  // namespace quilm::web

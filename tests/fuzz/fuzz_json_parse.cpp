// Differential fuzzing of the strict parser against nlohmann's: the same texts are accepted, they
// give the same values, and what the writers make of a value reads back to that value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json.h"

namespace {

using quilm::Json;

[[noreturn]] void die(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\n", what, in.size(), static_cast<int>(in.size()),
               in.data());
  std::abort();
}

// Equal values; numbers compare by value when either is a float ("-0" is a float here and the
// integer 0 there).
bool same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a.is_number_unsigned() == b.is_number_unsigned() && a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!same(a[k], b[k])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ours = quilm::json::parse(in);
  Json theirs = Json::parse(in.begin(), in.end(), nullptr, false);
  bool they_ok = !theirs.is_discarded();
  // nlohmann has no depth limit, skips a byte-order mark and takes a NUL byte for the end of the
  // text; we do none of these.
  bool deep = !ours && quilm::json::parse_detailed(in).error().too_deep;
  bool bom = in.starts_with("\xEF\xBB\xBF");
  bool nul = !ours && in.find('\0') != std::string_view::npos;
  if (!deep && !bom && !nul && ours.has_value() != they_ok)
    die(ours ? "we accept, nlohmann refuses" : "we refuse, nlohmann accepts", in);
  if (!ours) {
    if (ours.error().find(" at line ") == std::string::npos) die("parse error without a place", in);
    return 0;
  }
  if (they_ok && !same(*ours, theirs)) die("values differ", in);
  auto compact = quilm::json::parse(quilm::json::dump(*ours));
  if (!compact || !same(*compact, *ours)) die("compact text does not read back", in);
  auto pretty = quilm::json::parse(quilm::json::dump_pretty(*ours));
  if (!pretty || !same(*pretty, *ours)) die("pretty text does not read back", in);
  return 0;
}

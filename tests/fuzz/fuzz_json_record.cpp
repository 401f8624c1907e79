// Fuzzing of the record readers: reading from text and from the parsed value agree, and what the
// writers make of a record reads back to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "relay/agent_frame.h"

namespace fz {

enum class Mode { Fast, Slow, Off };
QUILM_JSON_ENUM(Mode);
QUILM_JSON_ENUM_DEFINE(Mode, "fast", "slow", "off");

struct Inner {
  std::int32_t a = 0;
  // Bound with skip_none below, while the optional port in Rec is bound without it, so both ways
  // of declaring an optional field are run.
  std::optional<std::string> b;
};
QUILM_JSON_RECORD(Inner);
QUILM_JSON_DEFINE(Inner) = {
    {"a", &R::a},
    {"b", &R::b, skip_none},
};

// Only name and port are bound without defaulted, so input can be refused over these two as well
// as over a badly typed value.
struct Rec {
  std::string name;
  std::optional<std::uint16_t> port;
  std::vector<Inner> items;
  std::map<std::string, double> weights;
  quilm::Json any;
  Mode mode = Mode::Fast;
  bool flag = true;
  std::uint64_t id = 0;
  std::int64_t delta = 0;
};
QUILM_JSON_RECORD(Rec);
QUILM_JSON_DEFINE(Rec) = {
    {"name", &R::name},
    {"port", &R::port},
    {"items", &R::items, defaulted},
    {"weights", &R::weights, defaulted},
    {"any", &R::any, defaulted},
    {"mode", &R::mode, defaulted},
    {"flag", &R::flag, defaulted},
    {"id", &R::id, defaulted | usize},
    {"delta", &R::delta, defaulted},
};

struct Keep {
  std::string theme;
  std::vector<std::string> list;
  quilm::Json rest;
};
QUILM_JSON_RECORD(Keep);
QUILM_JSON_DEFINE(Keep) = {
    {"theme", &R::theme, defaulted},
    {"list", &R::list, defaulted},
    {"", &R::rest, extras},
};

}  // namespace fz

namespace {

// The precision bounds the print because the input has no terminating NUL; %.*s also stops at an
// embedded NUL, so the byte count may exceed what is shown. The abort is what makes the fuzzer
// record a failure.
[[noreturn]] void die(const char* what, std::string_view in, const std::string& detail = {}) {
  std::fprintf(stderr, "%s %s\ninput (%zu bytes): %.*s\n", what, detail.c_str(), in.size(),
               static_cast<int>(in.size()), in.data());
  std::abort();
}

// Records are compared through their compact text, so T needs no operator==. The agreement is
// one-way: if the text reads, the value must read too, but a value that reads where the text was
// refused is let through.
template <class T>
void check(std::string_view in, const quilm::Result<quilm::Json>& value) {
  namespace json = quilm::json;
  auto t = json::read_text<T>(in);
  if (value) {
    auto v = json::read_value<T>(*value);  // must not crash, whatever the value
    if (t && !v) die("text reads, value does not:", in, v.error());
    // Dereferencing v relies on the line above, which has already aborted if t holds a record and
    // v does not.
    if (t && json::write_compact(*v) != json::write_compact(*t)) die("text and value read differently", in);
  }
  if (!t) {
    if (t.error().empty()) die("empty error", in);
    return;
  }
  // From here w is the reference: each other writer or reader must lead back to exactly these
  // bytes, so field order and number format must be stable.
  std::string w = json::write_compact(*t);
  auto back = json::read_text<T>(w);
  if (!back) die("written text does not read back:", in, back.error());
  if (json::write_compact(*back) != w) die("written text reads back differently", in, w);
  if (json::dump(json::to_value(*t)) != w) die("value and compact writers differ", in, w);
  // Pretty text differs from w in layout, so it is read and written compactly before comparing.
  auto pretty = json::read_text<T>(json::write_pretty(*t));
  if (!pretty || json::write_compact(*pretty) != w) die("pretty text does not read back", in, w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = quilm::json::parse(in);
  check<fz::Rec>(in, value);
  check<fz::Keep>(in, value);
  // Taking the type from the member keeps this check in step with the field's declaration.
  check<decltype(quilm::relay::AgentFrame::frame)>(in, value);
  // Unlike the two local records, this reads a top-level array, with enum elements.
  check<std::vector<fz::Mode>>(in, value);
  return 0;
}

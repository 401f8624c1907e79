/*
 * Turns the JSON arguments of a tool call into typed parameter structs, and describes the same
 * structs as JSON Schema. A read goes from read_params through read_record and read_fields to
 * read_value, which yields FieldValues in table order; the matching build specialisation then
 * picks them out by index. A batch of steps branches off in read_value: read_actions reads each
 * step against the table of its tag. Schemas are generated from the same tables through
 * kind_schema. Table order, build indexes and struct member order therefore have to change
 * together.
 */
#include "computer_use/params.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "core/json.h"

namespace quilm::computer_use {
namespace {

// A kind settles which JSON types are accepted, the wording of errors, the schema and what absence
// means. i32 and i32_default0 read alike, but only the second may be left out; u64 and index take
// the same range and differ just in error word (u64, usize) and schema format (uint64, uint).
enum class Kind { f64, opt_f64, i32, i32_default0, opt_u32, u64, index, string, opt_bool, actions };

struct FieldSpec {
  std::string_view name;
  Kind kind;
  std::string_view description;  // empty for the fields of a sequence step
};

// Kinds for which an explicit null counts as absent. i32_default0 is not among them: its member
// may be missing, but a null there is an invalid type.
bool optional_kind(Kind k) { return k == Kind::opt_f64 || k == Kind::opt_u32 || k == Kind::opt_bool; }
bool required_kind(Kind k) { return !optional_kind(k) && k != Kind::i32_default0; }

std::string_view expectation(Kind k) {
  switch (k) {
    case Kind::f64:
    case Kind::opt_f64:
      return "f64";
    case Kind::i32:
    case Kind::i32_default0:
      return "i32";
    case Kind::opt_u32:
      return "u32";
    case Kind::u64:
      return "u64";
    case Kind::index:
      return "usize";
    case Kind::string:
      return "a string";
    case Kind::opt_bool:
      return "a boolean";
    case Kind::actions:
      return "a sequence";
  }
  return "";
}

using json::err::invalid_type;
using json::err::missing_field;

// One field's value after reading; which member is meaningful depends on the kind.
struct FieldValue {
  // False both for a member that never came and for a null in an optional kind, so build cannot
  // tell the two apart.
  bool present = false;
  double f64 = 0;
  // read_integer fills i64 and u64 together; the i32 kinds are later taken from i64, the unsigned
  // kinds from u64.
  int64_t i64 = 0;
  uint64_t u64 = 0;
  bool boolean = false;
  std::string string;
  std::vector<SequenceAction> actions;
};

// Declared early because the readers are mutually recursive: read_value, read_actions,
// read_action, read_fields, then read_value again. The recursion ends there, since no step table
// has a field of kind actions; steps cannot nest.
Result<std::vector<SequenceAction>> read_actions(const Json& v);

// An integer of [lo, hi]; fractions and other types are "invalid type", integers out of range
// "invalid value".
Result<void> read_integer(const Json& v, Kind k, int64_t lo, uint64_t hi, FieldValue& out) {
  // nlohmann's is_number_integer is also true for unsigned values, so this test has to come first;
  // otherwise 18446744073709551615 would be fetched as int64_t and become -1. No lower bound is
  // needed here, as the callers pass a lo of zero or less.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > hi) return fail(json::err::invalid_value(v, expectation(k)));
    out.u64 = u;
    // Wraps above the int64_t maximum, which only u64 and index let through, and those are taken
    // from the u64 member.
    out.i64 = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The sign is tested before the cast, because a negative value would wrap to a huge unsigned
    // one. With lo = 0, -1 is refused by the first comparison.
    if (i < lo || (i >= 0 && static_cast<uint64_t>(i) > hi))
      return fail(json::err::invalid_value(v, expectation(k)));
    out.i64 = i;
    out.u64 = static_cast<uint64_t>(i);
    return {};
  }
  // Floating-point numbers end up here too, so 3.0 is refused where an integer is expected.
  return fail(invalid_type(v, expectation(k)));
}

Result<FieldValue> read_value(const Json& v, Kind k) {
  FieldValue out;
  out.present = true;
  // Has to run before the switch, whose type checks would refuse the null. The cleared flag later
  // becomes an empty optional.
  if (optional_kind(k) && v.is_null()) {
    out.present = false;
    return out;
  }
  switch (k) {
    case Kind::f64:
    case Kind::opt_f64:
      // Any JSON number will do: the integer 5 is read as 5.0.
      if (!v.is_number()) return fail(invalid_type(v, expectation(k)));
      out.f64 = v.get<double>();
      break;
    case Kind::i32:
    case Kind::i32_default0:
      QTRY_VOID(
          read_integer(v, k, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), out));
      break;
    case Kind::opt_u32:
      QTRY_VOID(read_integer(v, k, 0, std::numeric_limits<uint32_t>::max(), out));
      break;
    case Kind::u64:
    case Kind::index:
      QTRY_VOID(read_integer(v, k, 0, std::numeric_limits<uint64_t>::max(), out));
      break;
    case Kind::string:
      if (!v.is_string()) return fail(invalid_type(v, expectation(k)));
      out.string = v.get<std::string>();
      break;
    case Kind::opt_bool:
      if (!v.is_boolean()) return fail(invalid_type(v, expectation(k)));
      out.boolean = v.get<bool>();
      break;
    case Kind::actions:
      out.actions = QTRY(read_actions(v));
      break;
  }
  return out;
}

// Visits the members in order, reads the ones named like a field and skips the rest; then
// checks that every required field came.
Result<std::vector<FieldValue>> read_fields(const Json& obj, std::span<const FieldSpec> fields) {
  std::vector<FieldValue> values(fields.size());
  // Values are checked before absences: for a point, {"x":"a"} fails on the type of x and the
  // missing y goes unreported.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != it.key()) continue;
      values[i] = QTRY(read_value(it.value(), fields[i].kind));
      break;
    }
  }
  // Reports the first absence in table order, so {} for a point names x. A null in a required
  // field has already failed in read_value.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (values[i].present) continue;
    if (required_kind(fields[i].kind)) return fail(missing_field(fields[i].name));
  }
  return values;
}

// Takes a record in object form only; an array is refused here, whereas read_action also accepts
// steps by position.
Result<std::vector<FieldValue>> read_record(const Json& arguments, std::span<const FieldSpec> fields,
                                            std::string_view record) {
  // Static, so that obj can refer to it without copying the arguments. Null then fails only where
  // a field is required: ScreenshotParams reads fine, PointParams lacks x.
  static const Json empty = Json::object();
  const Json& obj = arguments.is_null() ? empty : arguments;
  if (!obj.is_object()) return fail(invalid_type(obj, fmt::format("struct {}", record)));
  return read_fields(obj, fields);
}

// ---- sequence steps ----

constexpr FieldSpec kXY[] = {{"x", Kind::f64, ""}, {"y", Kind::f64, ""}};
constexpr FieldSpec kDragFields[] = {
    {"from_x", Kind::f64, ""}, {"from_y", Kind::f64, ""}, {"to_x", Kind::f64, ""}, {"to_y", Kind::f64, ""}};
// Both deltas are required in a step, whereas ScrollParams lets them default to 0.
constexpr FieldSpec kScrollFields[] = {{"delta_x", Kind::i32, ""}, {"delta_y", Kind::i32, ""}};
constexpr FieldSpec kTypeFields[] = {{"text", Kind::string, ""}};
constexpr FieldSpec kKeyFields[] = {{"key", Kind::string, ""}};
// Reading accepts the whole uint64_t range; the 10000 ms limit appears here only in description
// text.
constexpr FieldSpec kWaitFields[] = {{"ms", Kind::u64, ""}};

struct VariantSpec {
  std::string_view tag;
  std::string_view variant;  // the name in the array-form expectation
  SequenceAction::Type type;
  std::span<const FieldSpec> fields;
  std::string_view description;
};

// A new step needs an entry here, a case in build_action and one in run_step. The order of entries
// shows outside: it is the order of the tags in the unknown-variant message and of the
// alternatives in oneOf.
constexpr VariantSpec kVariants[] = {
    {"left_click", "LeftClick", SequenceAction::Type::left_click, kXY, "Left-click at (x, y)."},
    {"right_click", "RightClick", SequenceAction::Type::right_click, kXY, "Right-click at (x, y)."},
    {"double_click", "DoubleClick", SequenceAction::Type::double_click, kXY, "Double-click at (x, y)."},
    {"mouse_move", "MouseMove", SequenceAction::Type::mouse_move, kXY, "Move the cursor to (x, y)."},
    {"drag", "Drag", SequenceAction::Type::drag, kDragFields, "Drag from one point to another."},
    {"scroll", "Scroll", SequenceAction::Type::scroll, kScrollFields,
     "Scroll at the current position; positive delta_y scrolls down."},
    {"type", "Type", SequenceAction::Type::type, kTypeFields, "Type text at the current focus."},
    {"key", "Key", SequenceAction::Type::key, kKeyFields, "Press a key or chord, e.g. \"enter\", \"cmd+v\"."},
    {"wait", "Wait", SequenceAction::Type::wait, kWaitFields, "Wait for the UI to settle (max 10000 ms)."},
};

constexpr std::string_view kSequenceActionDescription =
    "One step of a `sequence` call. Coordinates are screenshot pixels,\nsame as the single-action tools.";

// Matches the tag exactly, including case. The result points into kVariants, so it stays valid for
// the whole process, and on success it is never null; read_action dereferences it unchecked.
Result<const VariantSpec*> read_tag(const Json& tag) {
  if (!tag.is_string()) return fail(invalid_type(tag, "variant identifier"));
  const std::string& s = tag.get_ref<const std::string&>();
  for (const VariantSpec& v : kVariants) {
    if (v.tag == s) return &v;
  }
  std::string expected;
  for (const VariantSpec& v : kVariants)
    expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", v.tag);
  return fail(fmt::format("unknown variant `{}`, expected one of {}", s, expected));
}

// Needs one value per row of spec.fields, in row order; both branches of read_action establish
// that before calling. Members belonging to other step types keep their defaults.
SequenceAction build_action(const VariantSpec& spec, const std::vector<FieldValue>& v) {
  SequenceAction a;
  a.type = spec.type;
  switch (spec.type) {
    case SequenceAction::Type::left_click:
    case SequenceAction::Type::right_click:
    case SequenceAction::Type::double_click:
    case SequenceAction::Type::mouse_move:
      a.x = v[0].f64;
      a.y = v[1].f64;
      break;
    case SequenceAction::Type::drag:
      a.from_x = v[0].f64;
      a.from_y = v[1].f64;
      a.to_x = v[2].f64;
      a.to_y = v[3].f64;
      break;
    case SequenceAction::Type::scroll:
      a.delta_x = static_cast<int32_t>(v[0].i64);
      a.delta_y = static_cast<int32_t>(v[1].i64);
      break;
    case SequenceAction::Type::type:
      a.text = v[0].string;
      break;
    case SequenceAction::Type::key:
      a.key = v[0].string;
      break;
    case SequenceAction::Type::wait:
      a.ms = v[0].u64;
      break;
  }
  return a;
}

std::string elements(size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

// Reads a step in either of two shapes, {"type":"wait","ms":500} or ["wait",500]. The tag is read
// first because it decides which field table applies to the rest.
Result<SequenceAction> read_action(const Json& v) {
  if (v.is_object()) {
    auto tag = v.find("type");
    if (tag == v.end()) return fail(missing_field("type"));
    const VariantSpec* spec = QTRY(read_tag(*tag));
    auto values = QTRY(read_fields(v, spec->fields));
    return build_action(*spec, values);
  }
  if (v.is_array()) {
    // The array form: the tag, then the step's fields by position.
    if (v.empty()) return fail(missing_field("type"));
    const VariantSpec* spec = QTRY(read_tag(v[0]));
    // Element 0 is the tag, so field i sits at i + 1. The array is known to be non-empty here, so
    // the subtraction cannot wrap.
    size_t given = v.size() - 1;
    std::vector<FieldValue> values;
    for (size_t i = 0; i < spec->fields.size(); ++i) {
      // Tested per position, so a wrong type earlier in the array is reported before the
      // shortfall. ["drag",1,2,3] has given = 3 for 4 fields: three values are read, then i = 3
      // fails, expecting "struct variant SequenceAction::Drag with 4 elements".
      if (i >= given)
        return fail(
            json::err::invalid_length(given, fmt::format("struct variant SequenceAction::{} with {}",
                                                         spec->variant, elements(spec->fields.size()))));
      values.push_back(QTRY(read_value(v[i + 1], spec->fields[i].kind)));
    }
    // Surplus elements are an error, although surplus members of the object form are skipped:
    // ["wait",100,5] has given = 2 for one field.
    if (given > spec->fields.size())
      return fail(json::err::invalid_length(given, elements(spec->fields.size()) + " in sequence"));
    return build_action(*spec, values);
  }
  return fail(invalid_type(v, "internally tagged enum SequenceAction"));
}

// Stops at the first bad step and returns its error without the step's position. An empty array
// reads successfully; sequence_tool is what refuses it.
Result<std::vector<SequenceAction>> read_actions(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<SequenceAction> out;
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(QTRY(read_action(e)));
  return out;
}

// ---- schemas ----

Json kind_schema(Kind k) {
  switch (k) {
    case Kind::f64:
      return {{"type", "number"}, {"format", "double"}};
    case Kind::opt_f64:
      // nlohmann makes a braced list an object when every element is a pair led by a string, and
      // an array otherwise. The inner {"number", "null"} therefore stays a list of two type names.
      return {{"type", {"number", "null"}}, {"format", "double"}};
    case Kind::i32:
    case Kind::i32_default0:
      return {{"type", "integer"}, {"format", "int32"}};
    case Kind::opt_u32:
      return {{"type", {"integer", "null"}}, {"format", "uint32"}, {"minimum", 0}};
    case Kind::u64:
      return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}};
    case Kind::index:
      return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
    case Kind::string:
      return {{"type", "string"}};
    case Kind::opt_bool:
      return {{"type", {"boolean", "null"}}};
    case Kind::actions:
      // Refers to the $defs entry that record_schema adds; the name has to be the same in both
      // places.
      return {{"type", "array"}, {"items", {{"$ref", "#/$defs/SequenceAction"}}}};
  }
  return Json::object();
}

// Describes the object form only; the array form that read_action also accepts is not advertised.
Json sequence_action_schema() {
  Json one_of = Json::array();
  for (const VariantSpec& v : kVariants) {
    Json props = Json::object();
    Json required = Json::array({"type"});
    for (const FieldSpec& f : v.fields) {
      props[std::string(f.name)] = kind_schema(f.kind);
      // Every field is listed as required, which holds because no step table uses an optional or
      // defaulted kind. Adding such a field would call for the required_kind test that
      // record_schema makes.
      required.push_back(f.name);
    }
    props["type"] = {{"type", "string"}, {"const", v.tag}};
    one_of.push_back(
        {{"type", "object"}, {"properties", props}, {"required", required}, {"description", v.description}});
  }
  return {{"description", kSequenceActionDescription}, {"oneOf", one_of}};
}

Json record_schema(std::string_view title, std::span<const FieldSpec> fields) {
  Json props = Json::object();
  Json required = Json::array();
  bool needs_defs = false;
  for (const FieldSpec& f : fields) {
    Json p = kind_schema(f.kind);
    p["description"] = f.description;
    // Mirrors the 0 that i32() gives for an absent value; the two must agree.
    if (f.kind == Kind::i32_default0) p["default"] = 0;
    props[std::string(f.name)] = std::move(p);
    if (required_kind(f.kind)) required.push_back(f.name);
    needs_defs = needs_defs || f.kind == Kind::actions;
  }
  Json s = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
            {"title", title},
            {"type", "object"},
            {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  if (needs_defs) s["$defs"] = {{"SequenceAction", sequence_action_schema()}};
  return s;
}

// ---- the records ----

constexpr std::string_view kDisplayIdDoc = "Display id from `list_displays`; omit for the primary display.";
constexpr std::string_view kFollowupDisplayDoc =
    "Display id used for the follow-up screenshot; omit for primary.";
constexpr std::string_view kStateDoc = "state_id from get_app_state (e.g. \"s3\"); a stale id is refused.";
constexpr std::string_view kRefDoc = "Element ref from the tree — the number in brackets, e.g. [4].";

template <class R>
struct Record;

template <>
struct Record<ScreenshotParams> {
  static constexpr std::string_view name = "ScreenshotParams";
  static constexpr FieldSpec fields[] = {{"display_id", Kind::opt_u32, kDisplayIdDoc}};
};

template <>
struct Record<PointParams> {
  static constexpr std::string_view name = "PointParams";
  static constexpr FieldSpec fields[] = {
      {"x", Kind::f64, "Horizontal position in screenshot pixels (0 = left edge)."},
      {"y", Kind::f64, "Vertical position in screenshot pixels (0 = top edge)."},
      {"display_id", Kind::opt_u32, kDisplayIdDoc}};
};

// x and y are optional independently, so a call with x alone reads successfully; the rule to omit
// both is only stated in the descriptions, not tested while reading.
template <>
struct Record<OptionalPointParams> {
  static constexpr std::string_view name = "OptionalPointParams";
  static constexpr FieldSpec fields[] = {
      {"x", Kind::opt_f64, "Click target in screenshot pixels; omit both to click in place."},
      {"y", Kind::opt_f64, "Click target in screenshot pixels; omit both to click in place."},
      {"display_id", Kind::opt_u32, kDisplayIdDoc}};
};

template <>
struct Record<DragParams> {
  static constexpr std::string_view name = "DragParams";
  static constexpr FieldSpec fields[] = {{"from_x", Kind::f64, "Drag start, screenshot pixels."},
                                         {"from_y", Kind::f64, "Drag start, screenshot pixels."},
                                         {"to_x", Kind::f64, "Drag end, screenshot pixels."},
                                         {"to_y", Kind::f64, "Drag end, screenshot pixels."},
                                         {"display_id", Kind::opt_u32, kDisplayIdDoc}};
};

// The ±20 limit is description text; the reader takes any int32_t for the deltas.
template <>
struct Record<ScrollParams> {
  static constexpr std::string_view name = "ScrollParams";
  static constexpr FieldSpec fields[] = {
      {"x", Kind::opt_f64,
       "Where to hover while scrolling, screenshot pixels; omit both for\nthe current cursor position."},
      {"y", Kind::opt_f64, "Where to hover while scrolling, screenshot pixels."},
      {"delta_x", Kind::i32_default0, "Horizontal wheel notches; positive scrolls content right (max ±20)."},
      {"delta_y", Kind::i32_default0, "Vertical wheel notches; positive scrolls content down (max ±20)."},
      {"display_id", Kind::opt_u32, kDisplayIdDoc}};
};

template <>
struct Record<TypeParams> {
  static constexpr std::string_view name = "TypeParams";
  static constexpr FieldSpec fields[] = {
      {"text", Kind::string, "Text to type at the current focus, Unicode included (max 4096 chars)."},
      {"display_id", Kind::opt_u32, kFollowupDisplayDoc}};
};

template <>
struct Record<KeyParams> {
  static constexpr std::string_view name = "KeyParams";
  static constexpr FieldSpec fields[] = {
      {"key", Kind::string,
       "Key or chord: \"enter\", \"tab\", \"esc\", \"f5\", or modifiers joined\nwith '+', e.g. \"cmd+c\", "
       "\"ctrl+shift+t\"."},
      {"display_id", Kind::opt_u32, kFollowupDisplayDoc}};
};

template <>
struct Record<WaitParams> {
  static constexpr std::string_view name = "WaitParams";
  static constexpr FieldSpec fields[] = {{"ms", Kind::u64, "Milliseconds to wait (max 10000)."}};
};

template <>
struct Record<ElementRefParams> {
  static constexpr std::string_view name = "ElementRefParams";
  static constexpr FieldSpec fields[] = {{"state", Kind::string, kStateDoc}, {"ref", Kind::index, kRefDoc}};
};

template <>
struct Record<SetValueParams> {
  static constexpr std::string_view name = "SetValueParams";
  static constexpr FieldSpec fields[] = {{"state", Kind::string, kStateDoc},
                                         {"ref", Kind::index, kRefDoc},
                                         {"value", Kind::string, "The value to write into the field."}};
};

// The 32 in the description is a literal, while sequence_tool checks kMaxSequenceActions, so a new
// limit has to be written in both places.
template <>
struct Record<SequenceParams> {
  static constexpr std::string_view name = "SequenceParams";
  static constexpr FieldSpec fields[] = {
      {"actions", Kind::actions,
       "Actions to execute in order (max 32). Stops at the first\nfailure and reports which step failed."},
      {"screenshot_after", Kind::opt_bool,
       "Attach a screenshot after the last action (default true). Set\nfalse when the model already knows "
       "the "
       "expected end state and\nwants to skip the extra image."},
      {"display_id", Kind::opt_u32, kDisplayIdDoc}};
};

std::optional<double> opt_f64(const FieldValue& v) { return v.present ? std::optional(v.f64) : std::nullopt; }
// Keeps display id 0 distinct from no id at all. The cast loses nothing, as read_integer has
// already held the value to the uint32_t range.
std::optional<uint32_t> opt_u32(const FieldValue& v) {
  return v.present ? std::optional(static_cast<uint32_t>(v.u64)) : std::nullopt;
}
int32_t i32(const FieldValue& v) { return v.present ? static_cast<int32_t>(v.i64) : 0; }

// Each specialisation lists values in the struct's member order, using indexes into that record's
// fields table. Swapping two rows of the same kind, such as x and y, still compiles and silently
// exchanges them. Strings and actions are moved out, so v must not be read for them afterwards.
template <class R>
R build(std::vector<FieldValue>& v);

template <>
ScreenshotParams build(std::vector<FieldValue>& v) {
  return {opt_u32(v[0])};
}
template <>
PointParams build(std::vector<FieldValue>& v) {
  return {v[0].f64, v[1].f64, opt_u32(v[2])};
}
template <>
OptionalPointParams build(std::vector<FieldValue>& v) {
  return {opt_f64(v[0]), opt_f64(v[1]), opt_u32(v[2])};
}
template <>
DragParams build(std::vector<FieldValue>& v) {
  return {v[0].f64, v[1].f64, v[2].f64, v[3].f64, opt_u32(v[4])};
}
template <>
ScrollParams build(std::vector<FieldValue>& v) {
  return {opt_f64(v[0]), opt_f64(v[1]), i32(v[2]), i32(v[3]), opt_u32(v[4])};
}
template <>
TypeParams build(std::vector<FieldValue>& v) {
  return {std::move(v[0].string), opt_u32(v[1])};
}
template <>
KeyParams build(std::vector<FieldValue>& v) {
  return {std::move(v[0].string), opt_u32(v[1])};
}
template <>
WaitParams build(std::vector<FieldValue>& v) {
  return {v[0].u64};
}
template <>
ElementRefParams build(std::vector<FieldValue>& v) {
  return {std::move(v[0].string), v[1].u64};
}
template <>
SetValueParams build(std::vector<FieldValue>& v) {
  return {std::move(v[0].string), v[1].u64, std::move(v[2].string)};
}
template <>
SequenceParams build(std::vector<FieldValue>& v) {
  return {std::move(v[0].actions), v[1].present ? std::optional(v[1].boolean) : std::nullopt, opt_u32(v[2])};
}

}  // namespace

template <class R>
Result<R> read_params(const Json& arguments) {
  auto values = QTRY(read_record(arguments, Record<R>::fields, Record<R>::name));
  return build<R>(values);
}

template <class R>
const Json& params_schema() {
  // A static in a function template exists once per R and is initialised thread-safely on the
  // first call, so callers may keep the reference.
  static const Json schema = record_schema(Record<R>::name, Record<R>::fields);
  return schema;
}

// The template bodies are visible only in this source file, so each record used elsewhere needs a
// line here; without one, callers compile against params.h but fail to link.
#define QUILM_PARAMS_RECORD(R)                    \
  template Result<R> read_params<R>(const Json&); \
  template const Json& params_schema<R>();
QUILM_PARAMS_RECORD(ScreenshotParams)
QUILM_PARAMS_RECORD(PointParams)
QUILM_PARAMS_RECORD(OptionalPointParams)
QUILM_PARAMS_RECORD(DragParams)
QUILM_PARAMS_RECORD(ScrollParams)
QUILM_PARAMS_RECORD(TypeParams)
QUILM_PARAMS_RECORD(KeyParams)
QUILM_PARAMS_RECORD(WaitParams)
QUILM_PARAMS_RECORD(ElementRefParams)
QUILM_PARAMS_RECORD(SetValueParams)
QUILM_PARAMS_RECORD(SequenceParams)
#undef QUILM_PARAMS_RECORD

}  // namespace quilm::computer_use

// The record toolkit: strict readers and the writers of records, driven by one field table each.
//
// A record is a plain struct. Its header declares the hooks with QUILM_JSON_RECORD(T) (core/json.h);
// its .cpp gives the field table, in declaration order, in T's namespace:
//
//     QUILM_JSON_DEFINE(GitDiffArgs) = {
//         {"workspacePath", &R::workspace_path},
//         {"path", &R::path},
//         {"staged", &R::staged, defaulted},
//     };
//
// (The same table may also be given inside the macro, QUILM_JSON_DEFINE(T, {...}, {...}); the form
// above is the one clang-format keeps one field per line.)
//
// `R` names the record inside the table and the flags below are in scope unqualified. The record's
// type text is "struct " + the name given (#T, or the name of QUILM_JSON_DEFINE_AS). The kind of
// each field follows from the member's type:
//
//     std::string                 text ("a string")
//     bool                        boolean ("a boolean")
//     uint8..64_t, int8..64_t     integers in range ("u16", "u32", "u64", "i32", "i64"; flag usize
//                                 gives "usize"); 1.0 and "7" are refused
//     double, float               any number ("f64", "f32")
//     std::vector<T>              list ("a sequence")
//     std::map<std::string, T>    map ("a map"); a key given twice keeps the last value
//     std::optional<T>            absent or null: no value; else read as T
//     Json                        any value ("any valid JSON value")
//     a record (QUILM_JSON_RECORD) nested record: object by keys or array by position
//     an enum (QUILM_JSON_ENUM)    plain name: a string, or an object with that one key (value null)
//     std::variant<records...>    tagged enumeration; each alternative is declared with
//                                 QUILM_JSON_DEFINE_VARIANT (tag key and value); written tag first
//
// Presence: a field is required unless it is a std::optional (absent or null: no value) or flagged
// `defaulted` (absent: the member keeps the value the struct's initialiser gives it, so
// `bool enabled = true;` defaults to true). Other types plug in by specialising json::Codec<M>.
// Nested structs used as alternatives of a std::variant must not have member initialisers (the
// variant could not be default-constructed inside the enclosing struct); value-initialise them.
//
// Reading: json::read_text<T>(text) (duplicate keys refused, errors carry " at line L column C"),
// json::read_value<T>(value) (no position, a value has no duplicate keys). Unknown keys are skipped,
// or kept in a Json member flagged `extras` and written back after the declared fields.
// Writing: json::write_compact(r), json::write_pretty(r), json::to_value(r); fields in declaration
// order, optional fields without value written as null unless flagged skip_none.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace quilm::json {

namespace flags {
inline constexpr unsigned defaulted = 1u << 0;     // absent key: the member keeps its initial value
inline constexpr unsigned skip_none = 1u << 1;     // optional without value: key left out on write
inline constexpr unsigned skip_empty = 1u << 2;    // no value, empty text, list, map or null: left out
inline constexpr unsigned skip_default = 1u << 3;  // equal to a value-initialised member: left out
inline constexpr unsigned usize = 1u << 4;         // an unsigned count: type text "usize"
inline constexpr unsigned null_default = 1u << 5;  // null is read like an absent key
inline constexpr unsigned no_write = 1u << 6;      // read, never written
inline constexpr unsigned no_read = 1u << 7;       // written, never read (its key is skipped)
inline constexpr unsigned extras = 1u << 8;        // a Json member that keeps the unknown keys
}  // namespace flags

inline constexpr std::size_t kNoPos = ~std::size_t{0};

// A reading error: its text and, for text input, the byte index its " at line L column C" comes from.
struct Err {
  std::string msg;
  std::size_t at = kNoPos;
  bool too_deep = false;  // the text nests deeper than kMaxDepth
};

// The state of one strict reading from text (the parser's cursor, its depth budget and the error).
class TextIn {
 public:
  explicit TextIn(std::string_view text) noexcept : s_(text.data()), n_(text.size()) {}
  // After the value: only whitespace may follow, else "trailing characters".
  bool finish();
  // The error text with its " at line L column C" suffix when it has a place in the text.
  std::string error_text() const;

  // Shared with the readers in core/json_*.cpp.
  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 128;
  Err err_;
  std::string scratch_;
};

// Output of the writers: a string being appended to, compact or pretty.
class Out {
 public:
  Out(std::string& s, bool pretty) noexcept : s_(s), pretty_(pretty) {}
  void open(char c) {
    s_.push_back(c);
    ++depth_;
  }
  void close(char c, bool had_items) {
    --depth_;
    if (pretty_ && had_items) newline();
    s_.push_back(c);
  }
  // Before each element of an array (or member of an object): the comma and, pretty, the indent.
  void item(bool& first) {
    if (!first) s_.push_back(',');
    first = false;
    if (pretty_) newline();
  }
  void key(bool& first, std::string_view k) {
    item(first);
    append_quoted(s_, k);
    if (pretty_)
      s_.append(": ", 2);
    else
      s_.push_back(':');
  }
  void null() { s_.append("null", 4); }
  void boolean(bool b) { b ? s_.append("true", 4) : s_.append("false", 5); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);  // the shortest text that reads back to the same float ("0.1", not 0.100000001...)
  void str(std::string_view t) { append_quoted(s_, t); }
  void value(const Json& v);
  bool pretty() const { return pretty_; }

 private:
  void newline();
  std::string& s_;
  bool pretty_;
  int depth_ = 0;
};

template <class M>
struct Codec;  // how a member type is read and written; specialise for types of your own

// The type-erased operations of one field's member type.
struct FieldOps {
  bool (*read_text)(TextIn&, void*, unsigned);
  bool (*read_value)(const Json&, void*, unsigned, Err&);
  void (*write)(Out&, const void*, unsigned);
  void (*to_value)(Json&, const void*, unsigned);
  void (*reset)(void*);
  bool (*empty)(const void*);
  bool (*is_default)(const void*);
  bool optional;  // std::optional: an absent key or null leaves no value
};

struct FieldDesc {
  std::string key;
  unsigned flags = 0;
  std::size_t offset = 0;
  const FieldOps* ops = nullptr;
};

struct RecordDesc {
  std::string name;        // "GitDiffArgs", "AgentFrame::Open"
  std::string type_text;   // "struct GitDiffArgs", "struct variant AgentFrame::Open"
  std::string count_text;  // "struct GitDiffArgs with 3 elements"
  std::vector<FieldDesc> fields;
  int extras = -1;          // index in `fields` of the member that keeps unknown keys
  std::vector<int> by_key;  // indices of the readable fields, sorted by key
  // Alternatives of a tagged enumeration only.
  std::string tag_key;    // "t"
  std::string tag_value;  // "open"
  std::string enum_text;  // "internally tagged enum AgentFrame"
};

struct EnumDesc {
  EnumDesc(std::initializer_list<std::string_view> n) : names(n.begin(), n.end()) {}
  std::vector<std::string> names;  // by enumerator value 0, 1, 2, ...
};

template <class T>
concept JsonRecord = requires(const T* p) {
  { quilm_json_desc(p) } -> std::same_as<const RecordDesc&>;
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(const T* p) {
  { quilm_json_enum(p) } -> std::same_as<const EnumDesc&>;
};

template <JsonRecord T>
const RecordDesc& desc_of() {
  return quilm_json_desc(static_cast<const T*>(nullptr));
}

// ---- the non-template readers and writers behind the codecs (core/json_*.cpp) ----
namespace detail {

struct TaggedDesc {
  std::vector<const RecordDesc*> alts;
  std::string enum_text;  // "internally tagged enum AgentFrame"
  std::string tag_key;
  void* (*emplace)(void* var, std::size_t alt);  // makes alternative `alt` current, returns it
  std::size_t (*index)(const void* var);
  const void* (*get)(const void* var);  // the current alternative
};
TaggedDesc make_tagged(std::vector<const RecordDesc*> alts, void* (*emplace)(void*, std::size_t),
                       std::size_t (*index)(const void*), const void* (*get)(const void*));

struct IntType {
  std::string_view name;  // "u16", "i64", "usize", ...
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
};

// Text (each mirrors one reading step; false when in.err_ has been set).
bool tx_string(TextIn& in, std::string& out);
bool tx_bool(TextIn& in, bool& out);
bool tx_int(TextIn& in, const IntType& t, std::uint64_t& bits);  // bits: the value, two's complement
bool tx_float(TextIn& in, double& out, std::string_view type);
bool tx_value(TextIn& in, Json& out);
int tx_option(TextIn& in);  // -1 error, 0 null (consumed), 1 a value follows
bool tx_seq_begin(TextIn& in, std::string_view expected);
int tx_seq_next(TextIn& in, bool& first);  // -1 error, 0 end, 1 an element follows
bool tx_seq_end(TextIn& in, bool ok);
bool tx_map_begin(TextIn& in, std::string_view expected);
int tx_map_key(TextIn& in, bool& first, std::string& key);  // -1 error, 0 end, 1 key read
bool tx_colon(TextIn& in);
bool tx_map_end(TextIn& in, bool ok);
bool tx_record(TextIn& in, const RecordDesc& d, void* obj);
bool tx_enum(TextIn& in, const EnumDesc& d, int& index);
bool tx_tagged(TextIn& in, const TaggedDesc& d, void* var);

// Values.
bool vl_string(const Json& j, std::string& out, Err& e);
bool vl_bool(const Json& j, bool& out, Err& e);
bool vl_int(const Json& j, const IntType& t, std::uint64_t& bits, Err& e);
bool vl_float(const Json& j, double& out, std::string_view type, Err& e);
bool vl_seq(const Json& j, Err& e);  // j is an array, else the invalid-type error
bool vl_map(const Json& j, Err& e);  // j is an object, else the invalid-type error
bool vl_record(const Json& j, const RecordDesc& d, void* obj, Err& e);
bool vl_enum(const Json& j, const EnumDesc& d, int& index, Err& e);
bool vl_tagged(const Json& j, const TaggedDesc& d, void* var, Err& e);

// Writing.
void wr_record(Out& o, const RecordDesc& d, const void* obj);
void tv_record(Json& j, const RecordDesc& d, const void* obj);
void wr_enum(Out& o, const EnumDesc& d, int index);
void tv_enum(Json& j, const EnumDesc& d, int index);
void wr_tagged(Out& o, const TaggedDesc& d, const void* var);
void tv_tagged(Json& j, const TaggedDesc& d, const void* var);
void obj_push(Json& obj, std::string key, Json value);  // appends a member known to be new

RecordDesc make_record(std::string name, std::string prefix, std::vector<FieldDesc> fields);
void set_variant(RecordDesc& d, std::string tag_key, std::string tag_value);

template <class C>
const C& probe() {
  static const C p{};
  return p;
}

template <class M>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class I>
constexpr IntType int_type(unsigned f) {
  constexpr bool s = std::is_signed_v<I>;
  std::string_view name;
  if (!s && (f & flags::usize))
    name = "usize";
  else if constexpr (sizeof(I) == 1)
    name = s ? "i8" : "u8";
  else if constexpr (sizeof(I) == 2)
    name = s ? "i16" : "u16";
  else if constexpr (sizeof(I) == 4)
    name = s ? "i32" : "u32";
  else
    name = s ? "i64" : "u64";
  return {name, s, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
          static_cast<std::uint64_t>(std::numeric_limits<I>::max())};
}

template <class M>
struct OpsFor {
  static bool rt(TextIn& in, void* m, unsigned f) { return Codec<M>::read_text(in, *static_cast<M*>(m), f); }
  static bool rv(const Json& j, void* m, unsigned f, Err& e) {
    return Codec<M>::read_value(j, *static_cast<M*>(m), f, e);
  }
  static void wr(Out& o, const void* m, unsigned f) { Codec<M>::write(o, *static_cast<const M*>(m), f); }
  static void tv(Json& j, const void* m, unsigned f) { Codec<M>::to_value(j, *static_cast<const M*>(m), f); }
  static void reset(void* m) { *static_cast<M*>(m) = M{}; }
  static bool empty(const void* m) {
    const M& v = *static_cast<const M*>(m);
    if constexpr (is_optional_v<M>)
      return !v.has_value();
    else if constexpr (requires { v.empty(); })
      return v.empty();
    else
      return false;
  }
  // Scalars and text compare with their value-initialised form; containers count as default when
  // empty (their element types need not be comparable).
  static bool is_default(const void* m) {
    if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M> || std::is_same_v<M, std::string>)
      return *static_cast<const M*>(m) == M{};
    else
      return empty(m);
  }
  static constexpr FieldOps ops{&rt, &rv, &wr, &tv, &reset, &empty, &is_default, is_optional_v<M>};
};

}  // namespace detail

// One line of a field table: key, member and flags.
template <class C>
struct FieldSpec {
  template <class M>
  FieldSpec(std::string_view k, M C::*member, unsigned f = 0)
      : key(k),
        flags(f),
        offset(static_cast<std::size_t>(reinterpret_cast<const char*>(&(detail::probe<C>().*member)) -
                                        reinterpret_cast<const char*>(&detail::probe<C>()))),
        ops(&detail::OpsFor<M>::ops) {}
  std::string_view key;
  unsigned flags;
  std::size_t offset;
  const FieldOps* ops;
};

// The flags by their bare names, for the scope of a field table.
struct FlagNames {
  static constexpr unsigned defaulted = flags::defaulted;
  static constexpr unsigned skip_none = flags::skip_none;
  static constexpr unsigned skip_empty = flags::skip_empty;
  static constexpr unsigned skip_default = flags::skip_default;
  static constexpr unsigned usize = flags::usize;
  static constexpr unsigned null_default = flags::null_default;
  static constexpr unsigned no_write = flags::no_write;
  static constexpr unsigned no_read = flags::no_read;
  static constexpr unsigned extras = flags::extras;
};

// A field table given after the macro (`QUILM_JSON_DEFINE(T) = {...};`).
template <class C>
struct FieldTable {
  FieldTable(std::initializer_list<FieldSpec<C>> s) : specs(s), ready(true) {}
  std::vector<FieldSpec<C>> specs;
  bool ready;  // false only while the table's static initialisation has not run yet
};

namespace detail {
// A descriptor wanted while its table is not initialised yet (a record read or written from a
// static initialiser of another file): refused loudly rather than read as a record without fields.
[[noreturn]] void table_not_ready(const std::string& name);
// One line of a table, checked: only a Json member can keep the unknown keys.
FieldDesc field_desc(std::string_view key, unsigned flags, std::size_t offset, const FieldOps* ops);
}  // namespace detail

template <class C>
RecordDesc make_record(std::string name, std::initializer_list<FieldSpec<C>> specs,
                       std::string prefix = "struct ", std::string tag_key = {}, std::string tag_value = {}) {
  std::vector<FieldDesc> fields;
  fields.reserve(specs.size());
  for (const auto& s : specs) fields.push_back(detail::field_desc(s.key, s.flags, s.offset, s.ops));
  RecordDesc d = detail::make_record(std::move(name), std::move(prefix), std::move(fields));
  if (!tag_key.empty()) detail::set_variant(d, std::move(tag_key), std::move(tag_value));
  return d;
}

template <class C>
RecordDesc make_record(std::string name, const FieldTable<C>& table, std::string prefix = "struct ",
                       std::string tag_key = {}, std::string tag_value = {}) {
  if (!table.ready) detail::table_not_ready(name);
  std::vector<FieldDesc> fields;
  fields.reserve(table.specs.size());
  for (const auto& s : table.specs) fields.push_back(detail::field_desc(s.key, s.flags, s.offset, s.ops));
  RecordDesc d = detail::make_record(std::move(name), std::move(prefix), std::move(fields));
  if (!tag_key.empty()) detail::set_variant(d, std::move(tag_key), std::move(tag_value));
  return d;
}

// ---- codecs of the built-in kinds ----

template <>
struct Codec<std::string> {
  static bool read_text(TextIn& in, std::string& v, unsigned) { return detail::tx_string(in, v); }
  static bool read_value(const Json& j, std::string& v, unsigned, Err& e) {
    return detail::vl_string(j, v, e);
  }
  static void write(Out& o, const std::string& v, unsigned) { o.str(v); }
  static void to_value(Json& j, const std::string& v, unsigned) { j = v; }
};

template <>
struct Codec<bool> {
  static bool read_text(TextIn& in, bool& v, unsigned) { return detail::tx_bool(in, v); }
  static bool read_value(const Json& j, bool& v, unsigned, Err& e) { return detail::vl_bool(j, v, e); }
  static void write(Out& o, bool v, unsigned) { o.boolean(v); }
  static void to_value(Json& j, bool v, unsigned) { j = v; }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
         !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> && !std::is_same_v<I, char32_t> &&
         !std::is_same_v<I, wchar_t>) struct Codec<I> {
  static bool read_text(TextIn& in, I& v, unsigned f) {
    std::uint64_t bits = 0;
    if (!detail::tx_int(in, detail::int_type<I>(f), bits)) return false;
    v = static_cast<I>(bits);
    return true;
  }
  static bool read_value(const Json& j, I& v, unsigned f, Err& e) {
    std::uint64_t bits = 0;
    if (!detail::vl_int(j, detail::int_type<I>(f), bits, e)) return false;
    v = static_cast<I>(bits);
    return true;
  }
  static void write(Out& o, I v, unsigned) {
    if constexpr (std::is_signed_v<I>)
      o.i64(v);
    else
      o.u64(v);
  }
  static void to_value(Json& j, I v, unsigned) {
    if constexpr (std::is_signed_v<I>)
      j = static_cast<std::int64_t>(v);
    else
      j = static_cast<std::uint64_t>(v);
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
  static bool read_text(TextIn& in, F& v, unsigned) {
    double d = 0;
    if (!detail::tx_float(in, d, name)) return false;
    v = narrow(d);
    return true;
  }
  static bool read_value(const Json& j, F& v, unsigned, Err& e) {
    double d = 0;
    if (!detail::vl_float(j, d, name, e)) return false;
    v = narrow(d);
    return true;
  }
  static void write(Out& o, F v, unsigned) {
    if constexpr (sizeof(F) == 4)
      o.f32(v);
    else
      o.f64(static_cast<double>(v));
  }
  static void to_value(Json& j, F v, unsigned) { j = static_cast<double>(v); }
  // To the nearest float; beyond its range (past the point halfway to the next power) infinite.
  static F narrow(double d) {
    if constexpr (sizeof(F) == 4) {
      constexpr double half_past_max = 0x1.ffffffp127;
      if (d >= half_past_max) return std::numeric_limits<F>::infinity();
      if (d <= -half_past_max) return -std::numeric_limits<F>::infinity();
      if (d > std::numeric_limits<F>::max()) return std::numeric_limits<F>::max();
      if (d < -std::numeric_limits<F>::max()) return -std::numeric_limits<F>::max();
    }
    return static_cast<F>(d);
  }
};

template <>
struct Codec<Json> {
  static bool read_text(TextIn& in, Json& v, unsigned) { return detail::tx_value(in, v); }
  static bool read_value(const Json& j, Json& v, unsigned, Err&) {
    v = j;
    return true;
  }
  static void write(Out& o, const Json& v, unsigned) { o.value(v); }
  static void to_value(Json& j, const Json& v, unsigned) { j = v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read_text(TextIn& in, std::optional<T>& v, unsigned f) {
    int r = detail::tx_option(in);
    if (r < 0) return false;
    if (r == 0) {
      v.reset();
      return true;
    }
    return Codec<T>::read_text(in, v.emplace(), f);
  }
  static bool read_value(const Json& j, std::optional<T>& v, unsigned f, Err& e) {
    if (j.is_null()) {
      v.reset();
      return true;
    }
    return Codec<T>::read_value(j, v.emplace(), f, e);
  }
  static void write(Out& o, const std::optional<T>& v, unsigned f) {
    if (v)
      Codec<T>::write(o, *v, f);
    else
      o.null();
  }
  static void to_value(Json& j, const std::optional<T>& v, unsigned f) {
    if (v)
      Codec<T>::to_value(j, *v, f);
    else
      j = nullptr;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read_text(TextIn& in, std::vector<T>& v, unsigned f) {
    v.clear();
    if (!detail::tx_seq_begin(in, "a sequence")) return false;
    bool first = true;
    for (;;) {
      int r = detail::tx_seq_next(in, first);
      if (r < 0) return detail::tx_seq_end(in, false);
      if (r == 0) break;
      if (!Codec<T>::read_text(in, v.emplace_back(), f)) return detail::tx_seq_end(in, false);
    }
    return detail::tx_seq_end(in, true);
  }
  static bool read_value(const Json& j, std::vector<T>& v, unsigned f, Err& e) {
    v.clear();
    if (!detail::vl_seq(j, e)) return false;
    v.reserve(j.size());
    for (const Json& x : j)
      if (!Codec<T>::read_value(x, v.emplace_back(), f, e)) return false;
    return true;
  }
  static void write(Out& o, const std::vector<T>& v, unsigned f) {
    o.open('[');
    bool first = true;
    for (const T& x : v) {
      o.item(first);
      Codec<T>::write(o, x, f);
    }
    o.close(']', !first);
  }
  static void to_value(Json& j, const std::vector<T>& v, unsigned f) {
    j = Json::array();
    auto& a = j.get_ref<Json::array_t&>();
    a.reserve(v.size());
    for (const T& x : v) Codec<T>::to_value(a.emplace_back(), x, f);
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read_text(TextIn& in, std::map<std::string, T>& v, unsigned f) {
    v.clear();
    if (!detail::tx_map_begin(in, "a map")) return false;
    bool first = true;
    std::string key;
    for (;;) {
      int r = detail::tx_map_key(in, first, key);
      if (r < 0) return detail::tx_map_end(in, false);
      if (r == 0) break;
      if (!detail::tx_colon(in)) return detail::tx_map_end(in, false);
      T x{};
      if (!Codec<T>::read_text(in, x, f)) return detail::tx_map_end(in, false);
      v.insert_or_assign(std::move(key), std::move(x));
    }
    return detail::tx_map_end(in, true);
  }
  static bool read_value(const Json& j, std::map<std::string, T>& v, unsigned f, Err& e) {
    v.clear();
    if (!detail::vl_map(j, e)) return false;
    for (const auto& [k, x] : j.items())
      if (!Codec<T>::read_value(x, v[k], f, e)) return false;
    return true;
  }
  static void write(Out& o, const std::map<std::string, T>& v, unsigned f) {
    o.open('{');
    bool first = true;
    for (const auto& [k, x] : v) {
      o.key(first, k);
      Codec<T>::write(o, x, f);
    }
    o.close('}', !first);
  }
  static void to_value(Json& j, const std::map<std::string, T>& v, unsigned f) {
    j = Json::object();
    for (const auto& [k, x] : v) {
      Json e;
      Codec<T>::to_value(e, x, f);
      detail::obj_push(j, k, std::move(e));
    }
  }
};

template <JsonRecord T>
struct Codec<T> {
  static bool read_text(TextIn& in, T& v, unsigned) {
    v = T{};
    return detail::tx_record(in, desc_of<T>(), &v);
  }
  static bool read_value(const Json& j, T& v, unsigned, Err& e) {
    v = T{};
    return detail::vl_record(j, desc_of<T>(), &v, e);
  }
  static void write(Out& o, const T& v, unsigned) { detail::wr_record(o, desc_of<T>(), &v); }
  static void to_value(Json& j, const T& v, unsigned) { detail::tv_record(j, desc_of<T>(), &v); }
};

template <JsonEnum E>
struct Codec<E> {
  static const EnumDesc& desc() { return quilm_json_enum(static_cast<const E*>(nullptr)); }
  static bool read_text(TextIn& in, E& v, unsigned) {
    int i = 0;
    if (!detail::tx_enum(in, desc(), i)) return false;
    v = static_cast<E>(i);
    return true;
  }
  static bool read_value(const Json& j, E& v, unsigned, Err& e) {
    int i = 0;
    if (!detail::vl_enum(j, desc(), i, e)) return false;
    v = static_cast<E>(i);
    return true;
  }
  static void write(Out& o, E v, unsigned) { detail::wr_enum(o, desc(), static_cast<int>(v)); }
  static void to_value(Json& j, E v, unsigned) { detail::tv_enum(j, desc(), static_cast<int>(v)); }
};

template <JsonRecord... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static const detail::TaggedDesc& desc() {
    static const detail::TaggedDesc d = detail::make_tagged({&desc_of<Ts>()...}, &emplace, &index, &get);
    return d;
  }
  static bool read_text(TextIn& in, V& v, unsigned) { return detail::tx_tagged(in, desc(), &v); }
  static bool read_value(const Json& j, V& v, unsigned, Err& e) {
    return detail::vl_tagged(j, desc(), &v, e);
  }
  static void write(Out& o, const V& v, unsigned) { detail::wr_tagged(o, desc(), &v); }
  static void to_value(Json& j, const V& v, unsigned) { detail::tv_tagged(j, desc(), &v); }

 private:
  template <std::size_t... Is>
  static void* emplace_at(V& v, std::size_t i, std::index_sequence<Is...>) {
    void* r = nullptr;
    ((i == Is ? (r = &v.template emplace<Is>(), 0) : 0), ...);
    return r;
  }
  static void* emplace(void* p, std::size_t i) {
    return emplace_at(*static_cast<V*>(p), i, std::index_sequence_for<Ts...>{});
  }
  static std::size_t index(const void* p) { return static_cast<const V*>(p)->index(); }
  static const void* get(const void* p) {
    return std::visit([](const auto& a) -> const void* { return &a; }, *static_cast<const V*>(p));
  }
};

// A codec for a type of your own that converts from and to a Json value:
//     Result<Hex> hex_from(const Json&);  Json hex_to(const Hex&);
//     template <> struct quilm::json::Codec<Hex> : quilm::json::ViaJson<Hex, hex_from, hex_to> {};
// From text, an error of `From` takes the place where the value ended.
template <class M, Result<M> (*From)(const Json&), Json (*To)(const M&)>
struct ViaJson {
  static bool read_text(TextIn& in, M& v, unsigned) {
    Json j;
    if (!detail::tx_value(in, j)) return false;
    auto r = From(j);
    if (!r) {
      in.err_ = {std::move(r.error()), in.i_};
      return false;
    }
    v = std::move(*r);
    return true;
  }
  static bool read_value(const Json& j, M& v, unsigned, Err& e) {
    auto r = From(j);
    if (!r) {
      e.msg = std::move(r.error());
      return false;
    }
    v = std::move(*r);
    return true;
  }
  static void write(Out& o, const M& v, unsigned) { o.value(To(v)); }
  static void to_value(Json& j, const M& v, unsigned) { j = To(v); }
};

// ---- entry points ----

// Reads a whole JSON text as T: duplicate keys are refused, only whitespace may follow, and every
// error that has a place in the text ends in " at line L column C".
template <class T>
Result<T> read_text(std::string_view text) {
  TextIn in(text);
  T v{};
  if (Codec<T>::read_text(in, v, 0) && in.finish()) return v;
  return fail(in.error_text());
}

// Reads T from a value (no positions; a value holds each key once).
template <class T>
Result<T> read_value(const Json& value) {
  T v{};
  Err e;
  if (Codec<T>::read_value(value, v, 0, e)) return v;
  return fail(std::move(e.msg));
}

template <class T>
void write_to(std::string& out, const T& v, bool pretty = false) {
  Out o(out, pretty);
  Codec<T>::write(o, v, 0);
}

template <class T>
std::string write_compact(const T& v) {
  std::string s;
  write_to(s, v, false);
  return s;
}

template <class T>
std::string write_pretty(const T& v) {
  std::string s;
  write_to(s, v, true);
  return s;
}

template <class T>
Json to_value(const T& v) {
  Json j;
  Codec<T>::to_value(j, v, 0);
  return j;
}

}  // namespace quilm::json

#define QUILM_JSON_CAT2_(a, b) a##b
#define QUILM_JSON_CAT_(a, b) QUILM_JSON_CAT2_(a, b)
#define QUILM_JSON_HAS_ARGS_(...) __VA_OPT__(1)

// The field table of record T (in T's namespace, in one .cpp): `QUILM_JSON_DEFINE(T) = {...};` or
// `QUILM_JSON_DEFINE(T, {...}, ...);`. `R` is T inside the table.
#define QUILM_JSON_DEFINE(T, ...) QUILM_JSON_DEFINE_AS(T, #T __VA_OPT__(, ) __VA_ARGS__)

// The same with the record's name given ("struct " + NAME in errors).
#define QUILM_JSON_DEFINE_AS(T, NAME, ...)                             \
  QUILM_JSON_CAT_(QUILM_JSON_FORM_, QUILM_JSON_HAS_ARGS_(__VA_ARGS__)) \
  (T, NAME, "struct ", "", "" __VA_OPT__(, ) __VA_ARGS__)

// An alternative of a tagged enumeration: written as {TAG_KEY: TAG_VALUE, fields...}; its type text
// is "struct variant " + #T (e.g. "struct variant AgentFrame::Open"), the enumeration's name being
// #T up to the last "::".
#define QUILM_JSON_DEFINE_VARIANT(T, TAG_KEY, TAG_VALUE, ...) \
  QUILM_JSON_DEFINE_VARIANT_AS(T, #T, TAG_KEY, TAG_VALUE __VA_OPT__(, ) __VA_ARGS__)

#define QUILM_JSON_DEFINE_VARIANT_AS(T, NAME, TAG_KEY, TAG_VALUE, ...) \
  QUILM_JSON_CAT_(QUILM_JSON_FORM_, QUILM_JSON_HAS_ARGS_(__VA_ARGS__)) \
  (T, NAME, "struct variant ", TAG_KEY, TAG_VALUE __VA_OPT__(, ) __VA_ARGS__)

// The table given inside the macro: kept in the descriptor function.
#define QUILM_JSON_FORM_1(T, NAME, PREFIX, TAG_KEY, TAG_VALUE, ...)                     \
  const ::quilm::json::RecordDesc& quilm_json_desc(const T*) {                          \
    using R [[maybe_unused]] = T;                                                       \
    using namespace ::quilm::json::flags;                                               \
    static const ::quilm::json::RecordDesc quilm_json_d =                               \
        ::quilm::json::make_record<T>(NAME, {__VA_ARGS__}, PREFIX, TAG_KEY, TAG_VALUE); \
    return quilm_json_d;                                                                \
  }                                                                                     \
  void to_json(::quilm::Json& quilm_json_out, const T& quilm_json_in) {                 \
    quilm_json_out = ::quilm::json::to_value(quilm_json_in);                            \
  }

// The table given after the macro: the initialiser of a static member of a file-local struct, whose
// scope supplies `R` and the flags.
#define QUILM_JSON_FORM_(T, NAME, PREFIX, TAG_KEY, TAG_VALUE) \
  QUILM_JSON_TABLE_(T, NAME, PREFIX, TAG_KEY, TAG_VALUE, QUILM_JSON_CAT_(quilm_json_table_, __COUNTER__))

#define QUILM_JSON_TABLE_(T, NAME, PREFIX, TAG_KEY, TAG_VALUE, ID)                  \
  namespace {                                                                       \
  struct ID : ::quilm::json::FlagNames {                                            \
    using R [[maybe_unused]] = T;                                                   \
    static const ::quilm::json::FieldTable<T> table;                                \
  };                                                                                \
  }                                                                                 \
  const ::quilm::json::RecordDesc& quilm_json_desc(const T*) {                      \
    static const ::quilm::json::RecordDesc quilm_json_d =                           \
        ::quilm::json::make_record<T>(NAME, ID::table, PREFIX, TAG_KEY, TAG_VALUE); \
    return quilm_json_d;                                                            \
  }                                                                                 \
  void to_json(::quilm::Json& quilm_json_out, const T& quilm_json_in) {             \
    quilm_json_out = ::quilm::json::to_value(quilm_json_in);                        \
  }                                                                                 \
  const ::quilm::json::FieldTable<T> ID::table

// The names of a plain enumeration, by enumerator value 0, 1, 2, ... (in the enum's namespace).
#define QUILM_JSON_ENUM_DEFINE(E, ...)                                  \
  const ::quilm::json::EnumDesc& quilm_json_enum(const E*) {            \
    static const ::quilm::json::EnumDesc quilm_json_d{__VA_ARGS__};     \
    return quilm_json_d;                                                \
  }                                                                     \
  void to_json(::quilm::Json& quilm_json_out, const E& quilm_json_in) { \
    quilm_json_out = ::quilm::json::to_value(quilm_json_in);            \
  }

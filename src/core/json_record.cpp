// Reading and writing records, plain enumerations and tagged enumerations from their field tables,
// and the reading-error texts.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/json.h"
#include "core/json_internal.h"
#include "core/record.h"

namespace quilm::json {

// ---- error texts ----

namespace {

// The choices of an unknown-variant or unknown-field error.
template <class Names>
std::string choices_text(const Names& names) {
  std::string s;
  // One name gives `a`, two give `a` or `b`, and more give one of `a`, `b`, `c`, in the order of
  // the table or list.
  std::size_t n = std::size(names);
  if (n == 1) return "`" + std::string(*std::begin(names)) + "`";
  if (n == 2) {
    auto it = std::begin(names);
    s = "`" + std::string(*it) + "` or `";
    ++it;
    return s + std::string(*it) + "`";
  }
  s = "one of ";
  bool first = true;
  for (const auto& name : names) {
    if (!first) s += ", ";
    first = false;
    s += "`";
    s += name;
    s += "`";
  }
  return s;
}

// Names is a template parameter because the callers pass initializer lists as well as vectors of
// names.
template <class Names>
std::string unknown_variant_text(std::string_view met, const Names& names) {
  std::string s = "unknown variant `" + std::string(met) + "`";
  if (std::size(names) == 0) return s + ", there are no variants";
  return s + ", expected " + choices_text(names);
}

// Decodes one UTF-8 character of a valid string.
char32_t decode_one(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the length, and its remaining bits start the code point; each following
  // byte adds six. For C3 A9: 0x03 << 6 is 0xC0, OR 0x29 gives U+00E9.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : len == 2 ? (c & 0x1F) : c;
  for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  // len is at least 1, so the caller's loop moves on with each call.
  i += static_cast<std::size_t>(len);
  return cp;
}

// Whether a character is shown as \u{..} in a debug literal: separators other than the ASCII
// blank, control, format, surrogate, private-use and unassigned characters, and combining marks.
bool needs_unicode_escape(char32_t cp) {
  // The blank must be passed first, since its own category is a space separator and would be
  // escaped below. The ASCII tests also spare most texts the Unicode lookups.
  if (cp == ' ') return false;
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x7F) return false;
  auto cat = u_charType(static_cast<UChar32>(cp));
  switch (cat) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      break;
  }
  // The category alone does not settle combining marks, so the grapheme-extend property is asked
  // as well.
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace

namespace detail {

// Builds the quoted form of a string for an error text. Characters with a short escape are handled
// in the switch, where continue goes to the next character of the while loop; the rest are copied
// or written as a number.
std::string unexpected_str(std::string_view s) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t cp = decode_one(s, i);
    switch (cp) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(cp)) {
      char buf[16];
      int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out.append(buf, static_cast<std::size_t>(n));
    } else {
      // Copies the original bytes from at up to the advanced i, so that nothing has to be encoded
      // again.
      out.append(s.substr(at, i - at));
    }
  }
  out += "\"";
  return out;
}

}  // namespace detail

namespace err {

// Names a value in the same words as unexpected_num and peek_invalid_type use for text, so both
// ways of reading give alike messages.
std::string unexpected(const Json& met) {
  switch (met.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return met.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(met.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(met.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return detail::unexpected_float(met.get<double>());
    case Json::value_t::string:
      return detail::unexpected_str(met.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

std::string invalid_type_text(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_type(const Json& met, std::string_view expected) {
  return invalid_type_text(unexpected(met), expected);
}
std::string invalid_value_text(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_value(const Json& met, std::string_view expected) {
  return invalid_value_text(unexpected(met), expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string unknown_variant(std::string_view met, std::initializer_list<std::string_view> choices) {
  return unknown_variant_text(met, choices);
}
std::string unknown_field(std::string_view met, std::initializer_list<std::string_view> choices) {
  std::string s = "unknown field `" + std::string(met) + "`";
  if (choices.size() == 0) return s + ", there are no fields";
  return s + ", expected " + choices_text(choices);
}
std::string one_of(std::initializer_list<std::string_view> choices) { return choices_text(choices); }

}  // namespace err

namespace detail {
namespace {

// Where a field stands while an object is read.
enum : std::uint8_t { kAbsent = 0, kSeen = 1, kNull = 2 };

// Per-field state without a heap allocation for the usual record sizes.
class FieldStates {
 public:
  // Up to 64 fields live in small_ and only their n bytes are cleared; from 65 on big_ is
  // allocated, already filled with kAbsent, and p_ is turned to it.
  explicit FieldStates(std::size_t n) : big_(n > sizeof small_ ? n : 0, kAbsent) {
    if (!big_.empty()) p_ = big_.data();
    std::memset(p_, kAbsent, n <= sizeof small_ ? n : 0);
  }
  std::uint8_t& operator[](std::size_t k) { return p_[k]; }

 private:
  std::uint8_t small_[64];
  std::vector<std::uint8_t> big_;
  // May point into this very object, so a copied FieldStates would still refer to the states of
  // its source.
  std::uint8_t* p_ = small_;
};

// Returns an index into d.fields, or -1. by_key leaves out the extras and no_read members, so
// their keys count as unknown when read.
int find_field(const RecordDesc& d, std::string_view key) {
  if (d.by_key.size() <= 8) {
    for (int k : d.by_key)
      if (d.fields[static_cast<std::size_t>(k)].key == key) return k;
    return -1;
  }
  // The binary search relies on by_key being sorted by key, which make_record does. Up to eight
  // keys are simply compared in turn.
  auto it = std::lower_bound(d.by_key.begin(), d.by_key.end(), key, [&](int k, std::string_view s) {
    return d.fields[static_cast<std::size_t>(k)].key < s;
  });
  if (it != d.by_key.end() && d.fields[static_cast<std::size_t>(*it)].key == key) return *it;
  return -1;
}

// The offset counts bytes from the start of the record, so obj must point to the record type that
// the table d describes.
inline char* member(void* obj, const FieldDesc& f) { return static_cast<char*>(obj) + f.offset; }
inline const char* member(const void* obj, const FieldDesc& f) {
  return static_cast<const char*>(obj) + f.offset;
}
inline bool readable(const FieldDesc& f) { return !(f.flags & (flags::extras | flags::no_read)); }

Json* extras_of(const RecordDesc& d, void* obj) {
  // Null means the record does not keep unknown keys. Otherwise the member is reset to an empty
  // object, so nothing from before this reading stays in it.
  if (d.extras < 0) return nullptr;
  auto* j = reinterpret_cast<Json*>(member(obj, d.fields[static_cast<std::size_t>(d.extras)]));
  *j = Json::object();
  return j;
}

// After the last member: absent optional fields hold no value, absent defaulted ones keep their
// initial value, and the first absent required field fails the reading.
bool finish_members(const RecordDesc& d, void* obj, FieldStates& st, std::string& msg) {
  for (std::size_t k = 0; k < d.fields.size(); ++k) {
    const FieldDesc& f = d.fields[k];
    // A field marked kNull is not passed over here: a null given to a null_default field counts as
    // absent, and then the other flags decide, up to a missing-field error.
    if (!readable(f) || st[k] == kSeen || (f.flags & flags::defaulted)) continue;
    if (f.ops->optional) {
      f.ops->reset(member(obj, f));
      continue;
    }
    msg = err::missing_field(f.key);
    return false;
  }
  return true;
}

// The array form ran out at field k (position pos among the readable fields).
bool elements_ran_out(const RecordDesc& d, std::size_t k, std::size_t pos, std::string& msg) {
  // Only defaulted fields may be left out of the array form; an optional field without that flag
  // still fails here. With fields a, b (defaulted) and c, an array of one element arrives with pos
  // 1, passes b and reports length 2 at c.
  for (; k < d.fields.size(); ++k) {
    const FieldDesc& f = d.fields[k];
    if (!readable(f)) continue;
    if (!(f.flags & flags::defaulted)) {
      msg = err::invalid_length(pos, d.count_text);
      return false;
    }
    ++pos;
  }
  return true;
}

// ---- records from text ----

bool record_members_text(TextIn& in, const RecordDesc& d, void* obj) {
  // Members are read straight into obj as their keys turn up, in whatever order. A failure part
  // way leaves obj with the members read so far.
  FieldStates st(d.fields.size());
  Json* extras = extras_of(d, obj);
  bool ok = tx_members(in, [&](std::string& key) {
    int k = find_field(d, key);
    if (k < 0) {
      if (!tx_colon(in)) return false;
      // Without a place to keep it, an unknown member is checked and skipped without building a
      // value.
      if (!extras) return skip_value(in);
      Json v;
      if (!tx_value(in, v)) return false;
      (*extras)[key] = std::move(v);
      return true;
    }
    auto uk = static_cast<std::size_t>(k);
    // The test comes before the colon is read, and the error has no place yet; tx_map_end gives it
    // one. A field given as null also counts as met, so a second value for it is refused.
    if (st[uk] != kAbsent) return err_later(in, err::duplicate_field(key));
    st[uk] = kSeen;
    if (!tx_colon(in)) return false;
    const FieldDesc& f = d.fields[uk];
    // No other JSON value begins with n, so this one byte settles that null must follow.
    if ((f.flags & flags::null_default) && ws(in) == 'n') {
      eat(in);
      st[uk] = kNull;
      return ident(in, "ull");
    }
    // The blanks before the value may already be skipped at this point, and the field's own reader
    // starts from there.
    return f.ops->read_text(in, member(obj, f), f.flags);
  });
  if (!ok) return false;
  std::string msg;
  if (!finish_members(d, obj, st, msg)) return err_later(in, std::move(msg));
  return true;
}

// Elements are matched to the readable fields in table order; pos counts those already read. Both
// the ']' and any surplus element are left for end_seq, which closes the array or refuses them.
bool record_elements_text(TextIn& in, const RecordDesc& d, void* obj) {
  bool first = true;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < d.fields.size(); ++k) {
    const FieldDesc& f = d.fields[k];
    if (!readable(f)) continue;
    int r = tx_seq_next(in, first);
    if (r < 0) return false;
    if (r == 0) {
      std::string msg;
      if (!elements_ran_out(d, k, pos, msg)) return err_later(in, std::move(msg));
      return true;
    }
    ++pos;
    if ((f.flags & flags::null_default) && ws(in) == 'n') {
      eat(in);
      if (!ident(in, "ull")) return false;
      // The member is left untouched, but the element still used up the field's position.
      continue;
    }
    if (!f.ops->read_text(in, member(obj, f), f.flags)) return false;
  }
  return true;
}

// ---- records from values ----

inline std::string_view key_of(const std::pair<const std::string, Json>& p) { return p.first; }
inline const Json& val_of(const std::pair<const std::string, Json>& p) { return p.second; }
inline std::string_view key_of(const std::pair<std::string, Json>& p) { return p.first; }
inline const Json& val_of(const std::pair<std::string, Json>& p) { return p.second; }
inline std::string_view key_of(const std::pair<std::string_view, const Json*>& p) { return p.first; }
inline const Json& val_of(const std::pair<std::string_view, const Json*>& p) { return *p.second; }

// The object form from members already parsed. `unique`: the members come from a value, so no key
// repeats; buffered members may repeat one, which is refused.
template <class Members>
bool members_value(const Members& members, bool unique, const RecordDesc& d, void* obj, std::string& msg) {
  // Mirrors record_members_text for members already in memory. The key_of and val_of overloads let
  // it walk an object, a buffer of owned pairs or a buffer of pointers with the same code.
  FieldStates st(d.fields.size());
  Json* extras = extras_of(d, obj);
  for (const auto& m : members) {
    std::string_view key = key_of(m);
    const Json& v = val_of(m);
    int k = find_field(d, key);
    if (k < 0) {
      if (!extras) continue;
      // With no repeated keys a plain append avoids searching the extras for each member. Buffered
      // members need the lookup: an unknown key met twice keeps one entry with the later value.
      if (unique)
        obj_push(*extras, std::string(key), v);
      else
        (*extras)[std::string(key)] = v;
      continue;
    }
    auto uk = static_cast<std::size_t>(k);
    if (st[uk] != kAbsent) {
      msg = err::duplicate_field(key);
      return false;
    }
    st[uk] = kSeen;
    const FieldDesc& f = d.fields[uk];
    if ((f.flags & flags::null_default) && v.is_null()) {
      st[uk] = kNull;
      continue;
    }
    Err e;
    if (!f.ops->read_value(v, member(obj, f), f.flags, e)) {
      // Only the message is passed on. A value in memory has no text position, so the text reader
      // that called must supply one.
      msg = std::move(e.msg);
      return false;
    }
  }
  return finish_members(d, obj, st, msg);
}

// What elements beyond the last field are refused with.
enum class Extra { FewerInArray, InSequence };

bool elements_value(std::span<const Json> elems, Extra extra, const RecordDesc& d, void* obj,
                    std::string& msg) {
  std::size_t used = 0;
  for (std::size_t k = 0; k < d.fields.size(); ++k) {
    const FieldDesc& f = d.fields[k];
    if (!readable(f)) continue;
    // Tested before an element is taken. When the list ends early, the remaining fields must all
    // be defaulted.
    if (used == elems.size()) return elements_ran_out(d, k, used, msg);
    const Json& v = elems[used++];
    if ((f.flags & flags::null_default) && v.is_null()) continue;
    Err e;
    if (!f.ops->read_value(v, member(obj, f), f.flags, e)) {
      msg = std::move(e.msg);
      return false;
    }
  }
  // With three elements for two fields the text is invalid length 3, expected fewer elements in
  // array for a plain record, or expected 2 elements in sequence for a variant, whose tag is not
  // counted.
  if (used < elems.size()) {
    if (extra == Extra::FewerInArray) {
      msg = err::invalid_length(elems.size(), "fewer elements in array");
    } else {
      msg = err::invalid_length(elems.size(), used == 1 ? std::string("1 element in sequence")
                                                        : std::to_string(used) + " elements in sequence");
    }
    return false;
  }
  return true;
}

// ---- tagged enumerations ----

int find_tag(const TaggedDesc& d, std::string_view v) {
  // The index found is used both for d.alts and for d.emplace, so the alternatives of the variant
  // must stand in the same order as the table.
  for (std::size_t k = 0; k < d.alts.size(); ++k)
    if (d.alts[k]->tag_value == v) return static_cast<int>(k);
  return -1;
}

// The names are views into the records of the table and are valid only as long as those are.
std::vector<std::string_view> tag_names(const TaggedDesc& d) {
  std::vector<std::string_view> names;
  for (const RecordDesc* a : d.alts) names.push_back(a->tag_value);
  return names;
}

// The name of a variant, which must be a string.
bool variant_name_text(TextIn& in, std::string& s) {
  // Shared by the tag of a tagged object and by plain enumerations, which then look the name up in
  // their own tables.
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  if (c != '"') return peek_invalid_type(in, "variant identifier");
  eat(in);
  return parse_str(in, s);
}

// The tag's value, read as the name of a variant.
bool tag_text(TextIn& in, const TaggedDesc& d, int& tag) {
  std::string s;
  if (!variant_name_text(in, s)) return false;
  tag = find_tag(d, s);
  if (tag >= 0) return true;
  // The name has been read in full, so this error is placed at its closing quote.
  in.err_ = {unknown_variant_text(s, tag_names(d)), in.i_};
  return false;
}

bool tag_value(const Json& v, const TaggedDesc& d, int& tag, std::string& msg) {
  if (!v.is_string()) {
    msg = err::invalid_type(v, "variant identifier");
    return false;
  }
  const auto& s = v.get_ref<const std::string&>();
  tag = find_tag(d, s);
  if (tag >= 0) return true;
  msg = unknown_variant_text(s, tag_names(d));
  return false;
}

// The members of a tagged object: the tag apart, every other member buffered as parsed.
bool tagged_members_text(TextIn& in, const TaggedDesc& d, int& tag,
                         std::vector<std::pair<std::string, Json>>& buf) {
  // The tag may stand anywhere, and until it is known there is no table to read the other members
  // with. That is why they are kept as values and read afterwards by members_value.
  bool ok = tx_members(in, [&](std::string& key) {
    if (key == d.tag_key) {
      // tag starts at -1, and tag_text sets it to 0 or more on success, so it also records whether
      // the tag was met.
      if (tag >= 0) return err_later(in, err::duplicate_field(d.tag_key));
      return tx_colon(in) && tag_text(in, d, tag);
    }
    Json v;
    if (!tx_colon(in) || !tx_value(in, v)) return false;
    buf.emplace_back(std::move(key), std::move(v));
    return true;
  });
  if (!ok) return false;
  if (tag < 0) return err_later(in, err::missing_field(d.tag_key));
  return true;
}

// In the array form the tag must be the first element, and the rest are the variant's fields in
// order. An empty array is therefore a missing tag, not a wrong length.
bool tagged_elements_text(TextIn& in, const TaggedDesc& d, int& tag, std::vector<Json>& rest) {
  bool first = true;
  int r = tx_seq_next(in, first);
  if (r < 0) return false;
  if (r == 0) return err_later(in, err::missing_field(d.tag_key));
  if (!tag_text(in, d, tag)) return false;
  for (;;) {
    r = tx_seq_next(in, first);
    if (r < 0) return false;
    if (r == 0) return true;
    rest.emplace_back();
    if (!tx_value(in, rest.back())) return false;
  }
}

}  // namespace

// ---- descriptors ----

FieldDesc field_desc(std::string_view key, unsigned fl, std::size_t offset, const FieldOps* ops) {
  // The readers and writers reach this member through a cast to Json, so a member of any other
  // type must be stopped when the table is built.
  if ((fl & flags::extras) && ops != &OpsFor<Json>::ops) {
    std::fprintf(stderr, "[json] the member that keeps unknown keys must be a Json value\n");
    std::abort();
  }
  return {std::string(key), fl, offset, ops};
}

void table_not_ready(const std::string& name) {
  std::fprintf(stderr, "[json] the field table of %s was used before its initialisation\n", name.c_str());
  std::abort();
}

// Builds the lookup data once per record type: the texts for errors, the position of the extras
// member and the sorted key index. fields keeps its given order, since writing and the array form
// follow it.
RecordDesc make_record(std::string name, std::string prefix, std::vector<FieldDesc> fields) {
  RecordDesc d;
  // Must come before name is moved away in the next line.
  d.type_text = prefix + name;
  d.name = std::move(name);
  d.fields = std::move(fields);
  std::size_t n = 0;
  for (std::size_t k = 0; k < d.fields.size(); ++k) {
    const FieldDesc& f = d.fields[k];
    if (f.flags & flags::extras) {
      d.extras = static_cast<int>(k);
      continue;
    }
    if (f.flags & flags::no_read) continue;
    // Counts only fields that can be read, because the array form has one element for each of
    // these.
    ++n;
    d.by_key.push_back(static_cast<int>(k));
  }
  std::sort(d.by_key.begin(), d.by_key.end(), [&](int a, int b) {
    return d.fields[static_cast<std::size_t>(a)].key < d.fields[static_cast<std::size_t>(b)].key;
  });
  d.count_text = d.type_text + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return d;
}

// Turns a finished record into a variant of a tagged enumeration. The enumeration's name is what
// stands before the last ::, so Shape::Circle gives internally tagged enum Shape; a name without
// :: is used whole.
void set_variant(RecordDesc& d, std::string tag_key, std::string tag_value) {
  d.tag_key = std::move(tag_key);
  d.tag_value = std::move(tag_value);
  std::size_t cut = d.name.rfind("::");
  d.enum_text = "internally tagged enum " + d.name.substr(0, cut == std::string::npos ? d.name.size() : cut);
}

TaggedDesc make_tagged(std::vector<const RecordDesc*> alts, void* (*emplace)(void*, std::size_t),
                       std::size_t (*index)(const void*), const void* (*get)(const void*)) {
  TaggedDesc d;
  if (!alts.empty()) {
    // The common texts come from the first variant, so set_variant must have run on it before.
    // They are copied before alts is moved.
    d.enum_text = alts.front()->enum_text;
    d.tag_key = alts.front()->tag_key;
  }
  d.alts = std::move(alts);
  d.emplace = emplace;
  d.index = index;
  d.get = get;
  return d;
}

// ---- readers ----

bool tx_record(TextIn& in, const RecordDesc& d, void* obj) {
  // Chooses the object or array form by the first byte. The inner call runs first as the argument
  // of the closing step, so that step also runs after a failure and can place its error.
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  if (c == '{') {
    if (--in.depth_ == 0) return err_peek(in, Code::RecursionLimit);
    eat(in);
    return tx_map_end(in, record_members_text(in, d, obj));
  }
  // A record that keeps unknown keys has no array form.
  if (c == '[' && d.extras < 0) {
    if (--in.depth_ == 0) return err_peek(in, Code::RecursionLimit);
    eat(in);
    return tx_seq_end(in, record_elements_text(in, d, obj));
  }
  return peek_invalid_type(in, d.type_text);
}

// The counterpart of tx_record for a value in memory: the same forms are accepted, and a record
// that keeps unknown keys takes only an object here too.
bool vl_record(const Json& j, const RecordDesc& d, void* obj, Err& e) {
  if (j.is_object()) return members_value(j.get_ref<const Json::object_t&>(), true, d, obj, e.msg);
  if (j.is_array() && d.extras < 0) {
    const auto& a = j.get_ref<const Json::array_t&>();
    return elements_value(std::span<const Json>(a.data(), a.size()), Extra::FewerInArray, d, obj, e.msg);
  }
  e.msg = err::invalid_type(j, d.type_text);
  return false;
}

// Accepts the bare name or an object with the name as its only key and null as its value. index is
// the position in d.names and is set as soon as the name is known, even if the object form then
// fails.
bool tx_enum(TextIn& in, const EnumDesc& d, int& index) {
  auto name = [&] {
    std::string s;
    if (!variant_name_text(in, s)) return false;
    auto it = std::find(d.names.begin(), d.names.end(), s);
    if (it != d.names.end()) {
      index = static_cast<int>(it - d.names.begin());
      return true;
    }
    in.err_ = {unknown_variant_text(s, d.names), in.i_};
    return false;
  };
  int c = ws(in);
  if (c == '"') return name();
  if (c != '{') return err_peek(in, c < 0 ? Code::EofValue : Code::ExpectedValue);
  // {"name": null}
  if (--in.depth_ == 0) return err_peek(in, Code::RecursionLimit);
  eat(in);
  if (!name() || !tx_colon(in)) return false;
  c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  // A variant of a plain enumeration carries no data, so null is the one value accepted behind its
  // name.
  if (c != 'n') return peek_invalid_type(in, "unit");
  eat(in);
  if (!ident(in, "ull")) return false;
  ++in.depth_;
  c = ws(in);
  if (c == '}') {
    eat(in);
    return true;
  }
  return err_at(in, c < 0 ? Code::EofObject : Code::ExpectedValue);
}

bool vl_enum(const Json& j, const EnumDesc& d, int& index, Err& e) {
  const Json* unit = nullptr;
  const std::string* name = nullptr;
  if (j.is_object()) {
    // Also makes the front() calls below valid, since an empty object ends here.
    if (j.size() != 1) {
      e.msg = err::invalid_value_text("map", "map with a single key");
      return false;
    }
    const auto& m = j.get_ref<const Json::object_t&>();
    name = &m.front().first;
    unit = &m.front().second;
  } else if (j.is_string()) {
    name = &j.get_ref<const std::string&>();
  } else {
    e.msg = err::invalid_type(j, "string or map");
    return false;
  }
  auto it = std::find(d.names.begin(), d.names.end(), *name);
  // The name is checked before the unit value, so an unknown name is reported even when the value
  // beside it is wrong too.
  if (it == d.names.end()) {
    e.msg = unknown_variant_text(*name, d.names);
    return false;
  }
  if (unit && !unit->is_null()) {
    e.msg = err::invalid_type(*unit, "unit");
    return false;
  }
  index = static_cast<int>(it - d.names.begin());
  return true;
}

// Works in two passes: the text is read through and buffered until the tag is known and the
// bracket closed, then the chosen variant is created and filled from the buffer.
bool tx_tagged(TextIn& in, const TaggedDesc& d, void* var) {
  int c = ws(in);
  if (c < 0) return err_peek(in, Code::EofValue);
  if (c != '{' && c != '[') return peek_invalid_type(in, d.enum_text);
  if (--in.depth_ == 0) return err_peek(in, Code::RecursionLimit);
  eat(in);
  int tag = -1;
  std::string msg;
  // The variant is read from what was buffered, after the text is through: its errors have no
  // place of their own (an enclosing record's reading step gives them one).
  if (c == '{') {
    std::vector<std::pair<std::string, Json>> buf;
    if (!tx_map_end(in, tagged_members_text(in, d, tag, buf))) return false;
    // tag is a valid index here, because a missing or unknown tag has already made the step above
    // fail.
    const RecordDesc& alt = *d.alts[static_cast<std::size_t>(tag)];
    // emplace runs before any member is read, so a failure in the variant's fields still leaves
    // var holding the new alternative.
    if (!members_value(buf, false, alt, d.emplace(var, static_cast<std::size_t>(tag)), msg))
      return err_later(in, std::move(msg));
    return true;
  }
  std::vector<Json> rest;
  if (!tx_seq_end(in, tagged_elements_text(in, d, tag, rest))) return false;
  const RecordDesc& alt = *d.alts[static_cast<std::size_t>(tag)];
  if (!elements_value(rest, Extra::InSequence, alt, d.emplace(var, static_cast<std::size_t>(tag)), msg))
    return err_later(in, std::move(msg));
  return true;
}

bool vl_tagged(const Json& j, const TaggedDesc& d, void* var, Err& e) {
  int tag = -1;
  if (j.is_object()) {
    // Holds views and pointers into j instead of copies, which is enough because j outlives this
    // call.
    std::vector<std::pair<std::string_view, const Json*>> buf;
    for (const auto& [k, v] : j.get_ref<const Json::object_t&>()) {
      if (k == d.tag_key) {
        if (!tag_value(v, d, tag, e.msg)) return false;
      } else {
        buf.emplace_back(k, &v);
      }
    }
    if (tag < 0) {
      e.msg = err::missing_field(d.tag_key);
      return false;
    }
    return members_value(buf, true, *d.alts[static_cast<std::size_t>(tag)],
                         d.emplace(var, static_cast<std::size_t>(tag)), e.msg);
  }
  if (j.is_array()) {
    const auto& a = j.get_ref<const Json::array_t&>();
    // Guards the front() call and the size() - 1 below, which would wrap around for an empty
    // array.
    if (a.empty()) {
      e.msg = err::missing_field(d.tag_key);
      return false;
    }
    if (!tag_value(a.front(), d, tag, e.msg)) return false;
    return elements_value(std::span<const Json>(a.data() + 1, a.size() - 1), Extra::InSequence,
                          *d.alts[static_cast<std::size_t>(tag)],
                          d.emplace(var, static_cast<std::size_t>(tag)), e.msg);
  }
  e.msg = err::invalid_type(j, d.enum_text);
  return false;
}

// ---- the simple value readers ----

bool vl_string(const Json& j, std::string& out, Err& e) {
  if (j.is_string()) {
    out = j.get_ref<const std::string&>();
    return true;
  }
  e.msg = err::invalid_type(j, "a string");
  return false;
}

bool vl_bool(const Json& j, bool& out, Err& e) {
  if (j.is_boolean()) {
    out = j.get<bool>();
    return true;
  }
  e.msg = err::invalid_type(j, "a boolean");
  return false;
}

bool vl_int(const Json& j, const IntType& t, std::uint64_t& bits, Err& e) {
  Num n;
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and
  // reading those as signed would turn numbers above the i64 range negative.
  if (j.is_number_unsigned()) {
    n.kind = Num::U64;
    n.u = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    n.kind = Num::I64;
    n.i = j.get<std::int64_t>();
  } else if (j.is_number_float()) {
    n.kind = Num::F64;
    n.d = j.get<double>();
  } else {
    e.msg = err::invalid_type(j, t.name);
    return false;
  }
  return int_from_num(n, t, bits, e.msg);
}

// Integers are accepted where a float is wanted and converted, as in tx_float; beyond 2^53 they
// may be rounded to the nearest double.
bool vl_float(const Json& j, double& out, std::string_view type, Err& e) {
  if (j.is_number_unsigned())
    out = static_cast<double>(j.get<std::uint64_t>());
  else if (j.is_number_integer())
    out = static_cast<double>(j.get<std::int64_t>());
  else if (j.is_number_float())
    out = j.get<double>();
  else {
    e.msg = err::invalid_type(j, type);
    return false;
  }
  return true;
}

bool vl_seq(const Json& j, Err& e) {
  if (j.is_array()) return true;
  e.msg = err::invalid_type(j, "a sequence");
  return false;
}

bool vl_map(const Json& j, Err& e) {
  if (j.is_object()) return true;
  e.msg = err::invalid_type(j, "a map");
  return false;
}

// ---- writers ----

namespace {
// Shared by wr_record and tv_record, so text and value output leave out the same fields. skip_none
// acts only on fields whose ops say optional, skip_empty on any field that reports itself empty.
bool skipped(const FieldDesc& f, const void* obj) {
  if (f.flags & flags::no_write) return true;
  const char* m = member(obj, f);
  if ((f.flags & flags::skip_none) && f.ops->optional && f.ops->empty(m)) return true;
  if ((f.flags & flags::skip_empty) && f.ops->empty(m)) return true;
  if ((f.flags & flags::skip_default) && f.ops->is_default(m)) return true;
  return false;
}

// Kept unknown keys are written back, except any that a declared field (or the tag) writes.
bool declared(const RecordDesc& d, std::string_view key) {
  // Goes by the table alone: a kept key that matches a declared field is left out even if that
  // field was itself skipped. The output therefore never takes such a key from the extras.
  if (!d.tag_key.empty() && key == d.tag_key) return true;
  return std::any_of(d.fields.begin(), d.fields.end(),
                     [&](const FieldDesc& f) { return !(f.flags & flags::extras) && f.key == key; });
}
}  // namespace

// Appends without looking for an equal key, so the caller must make sure that the key is new. obj
// must already be an object.
void obj_push(Json& obj, std::string key, Json value) {
  obj.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// Writes the tag first, then the fields in table order, with kept unknown keys at the place of the
// extras member. first is shared by all the key calls and at the end tells close whether anything
// was written.
void wr_record(Out& o, const RecordDesc& d, const void* obj) {
  o.open('{');
  bool first = true;
  if (!d.tag_key.empty()) {
    o.key(first, d.tag_key);
    o.str(d.tag_value);
  }
  for (const FieldDesc& f : d.fields) {
    if (f.flags & flags::extras) {
      const auto* x = reinterpret_cast<const Json*>(member(obj, f));
      // An extras member that holds something other than an object, such as null, adds nothing.
      if (!x->is_object()) continue;
      for (const auto& [k, v] : x->get_ref<const Json::object_t&>()) {
        if (declared(d, k)) continue;
        o.key(first, k);
        o.value(v);
      }
      continue;
    }
    if (skipped(f, obj)) continue;
    o.key(first, f.key);
    f.ops->write(o, member(obj, f), f.flags);
  }
  o.close('}', !first);
}

// Must follow the same order and the same skipping as wr_record, so that a record gives the same
// members as a value and as text.
void tv_record(Json& j, const RecordDesc& d, const void* obj) {
  j = Json::object();
  if (!d.tag_key.empty()) obj_push(j, d.tag_key, d.tag_value);
  for (const FieldDesc& f : d.fields) {
    if (f.flags & flags::extras) {
      const auto* x = reinterpret_cast<const Json*>(member(obj, f));
      if (!x->is_object()) continue;
      for (const auto& [k, v] : x->get_ref<const Json::object_t&>())
        if (!declared(d, k)) obj_push(j, k, v);
      continue;
    }
    if (skipped(f, obj)) continue;
    Json v;
    f.ops->to_value(v, member(obj, f), f.flags);
    obj_push(j, f.key, std::move(v));
  }
}

// An index outside the table is written as null instead of reading past the names; tv_enum does
// the same.
void wr_enum(Out& o, const EnumDesc& d, int index) {
  if (index >= 0 && static_cast<std::size_t>(index) < d.names.size())
    o.str(d.names[static_cast<std::size_t>(index)]);
  else
    o.null();
}

void tv_enum(Json& j, const EnumDesc& d, int index) {
  if (index >= 0 && static_cast<std::size_t>(index) < d.names.size())
    j = d.names[static_cast<std::size_t>(index)];
  else
    j = nullptr;
}

// index gives the position of the held alternative, which picks its table, and get gives the
// object to write. The tag comes from that table's tag_key and tag_value, set by set_variant.
void wr_tagged(Out& o, const TaggedDesc& d, const void* var) {
  wr_record(o, *d.alts[d.index(var)], d.get(var));
}

void tv_tagged(Json& j, const TaggedDesc& d, const void* var) {
  tv_record(j, *d.alts[d.index(var)], d.get(var));
}

}  // namespace detail
}  // namespace quilm::json

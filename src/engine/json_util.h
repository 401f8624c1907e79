// Small lookups into JSON values that the engine's readers share (internal to the engine).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace quilm::engine::json_util {

// The member `key` of an object, or null when the value is not an object or has no such member.
inline const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The same member as a value: a null value when there is none.
inline const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null_value;
  const Json* v = member(obj, key);
  return v ? *v : null_value;
}

// The value at a JSON pointer ("/a/b"), or a null value when there is none or the pointer is not
// valid.
inline const Json& pointer_or_null(const Json& obj, const char* pointer) {
  static const Json null_value;
  try {
    const Json::json_pointer p(pointer);
    return obj.contains(p) ? obj.at(p) : null_value;
  } catch (const std::exception&) {
    return null_value;
  }
}

// The member `key` when it is a string.
inline const std::string* text_at(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The string member `b` of the object member `a`.
inline const std::string* text_at(const Json& obj, const char* a, const char* b) {
  const Json* inner = member(obj, a);
  return inner ? text_at(*inner, b) : nullptr;
}

// The text members `key` of the objects in the array member `list` of `doc`, in order (other
// entries are skipped); none when `doc` is not an object or its `list` not an array.
inline std::optional<std::vector<std::string>> texts_in_list(const Json& doc, const char* list,
                                                             const char* key) {
  const Json* items = member(doc, list);
  if (!items || !items->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& item : *items)
    if (const std::string* t = text_at(item, key)) texts.push_back(*t);
  return texts;
}

}  // namespace quilm::engine::json_util

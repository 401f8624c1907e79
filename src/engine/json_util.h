// Small lookups into JSON values that the engine's readers share (internal to the engine).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"

namespace quilm::engine::json_util {

// The member `key` of an object, or null when the value is not an object or has no such member.
inline const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member `key` when it is a string.
inline const std::string* text_at(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace quilm::engine::json_util

#include "core/orderings.h"

#include <nlohmann/json.hpp>

namespace quilm::orderings {
namespace {

double number_or_zero(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Integers compare exactly, whatever their sign representation.
__int128 integer_or_zero(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<__int128>(it->get<uint64_t>());
  if (it->is_number_integer()) return static_cast<__int128>(it->get<int64_t>());
  return 0;
}

std::string_view text_or_empty(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

std::string name_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return {};
}

bool skills_by_installs(const Json& a, const Json& b) {
  return number_or_zero(a, "installs") > number_or_zero(b, "installs");
}

bool skills_by_name(const Json& a, const Json& b) {
  auto name = [](const Json& o) -> std::string {
    if (!o.is_object()) return {};
    auto it = o.find("name");
    return it == o.end() ? std::string() : name_text(*it);
  };
  return name(a) < name(b);
}

bool skills_by_invocations(const Json& a, const Json& b) {
  return integer_or_zero(a, "invocations") > integer_or_zero(b, "invocations");
}

bool skill_folders_by_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() < b.native();
}

bool by_text_id(const Json& a, const Json& b) { return text_or_empty(a, "id") < text_or_empty(b, "id"); }

bool rollout_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  const bool ha = a.has_filename(), hb = b.has_filename();
  if (ha != hb) return !ha;
  if (ha) {
    const auto na = a.filename(), nb = b.filename();
    if (na.native() != nb.native()) return na.native() < nb.native();
  }
  return a.native() < b.native();
}

bool by_two_keys(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  if (a1 != b1) return a1 < b1;
  return a2 < b2;
}

bool by_rank_then_text(int rank_a, std::string_view a, int rank_b, std::string_view b) {
  if (rank_a != rank_b) return rank_a < rank_b;
  return a < b;
}

bool bots(const BotKey& a, const BotKey& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.name < b.name;
}

bool directory_entries(const DirEntryKey& a, const DirEntryKey& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return a.name < b.name;
}

}  // namespace quilm::orderings

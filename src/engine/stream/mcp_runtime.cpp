/*
 * Resolves a run or session id to a runtime key, and that key to the latest report stored under
 * it. Marking by id goes through both tables and takes their locks one after the other, never
 * together. Lookups return copies, so callers hold no reference into a table.
 */
#include "engine/stream/mcp_runtime.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace quilm::engine::mcp_runtime {

namespace {

struct Sessions {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> keys;
};
struct Entries {
  std::mutex mu;
  std::map<std::string, RuntimeEntry, std::less<>> entries;
};

Sessions& sessions() {
  static Sessions s;
  return s;
}
Entries& entries() {
  static Entries e;
  return e;
}

}  // namespace

void register_session(const std::string& id, const std::string& key) {
  if (id.empty() || key.empty()) return;
  Sessions& s = sessions();
  std::lock_guard lk(s.mu);
  s.keys[id] = key;
}

std::optional<std::string> key_for(std::string_view id) {
  Sessions& s = sessions();
  std::lock_guard lk(s.mu);
  auto it = s.keys.find(id);
  if (it == s.keys.end()) return std::nullopt;
  return it->second;
}

// An id whose key has no stored entry yet leaves no trace for a later store_entry.
void mark_session_seen(std::string_view id) {
  auto key = key_for(id);
  if (!key) return;
  Entries& e = entries();
  std::lock_guard lk(e.mu);
  if (auto it = e.entries.find(*key); it != e.entries.end()) it->second.seen = true;
}

void store_entry(const std::string& key, RuntimeEntry entry) {
  Entries& e = entries();
  std::lock_guard lk(e.mu);
  auto it = e.entries.find(key);
  // Equal times replace: with 100 stored, 99 is dropped and 100 is taken, along with the new
  // entry's own seen flag.
  if (it != e.entries.end() && it->second.updated_at > entry.updated_at) return;
  e.entries[key] = std::move(entry);
}

std::optional<RuntimeEntry> entry(std::string_view key) {
  Entries& e = entries();
  std::lock_guard lk(e.mu);
  auto it = e.entries.find(key);
  if (it == e.entries.end()) return std::nullopt;
  return it->second;
}

void reset_for_tests() {
  {
    std::lock_guard lk(sessions().mu);
    sessions().keys.clear();
  }
  std::lock_guard lk(entries().mu);
  entries().entries.clear();
}

std::vector<ServerReport> servers_from_report(const std::vector<Json>& servers,
                                              const std::vector<std::string>& tools) {
  std::vector<ServerReport> out;
  for (const Json& s : servers) {
    ServerReport r;
    if (s.is_string()) {
      r.name = s.get<std::string>();
    } else if (s.is_object() && s.contains("name") && s["name"].is_string()) {
      r.name = s["name"].get<std::string>();
    } else {
      continue;
    }
    r.reported = s;
    const std::string prefix = text::ascii_lower("mcp__" + r.name + "__");
    // One tool can match two servers: with "a" and "a__b", "mcp__a__b__X" gives "b__X" to the
    // first and "X" to the second, its case kept.
    for (const std::string& t : tools)
      if (t.size() >= prefix.size() && text::ascii_lower(t.substr(0, prefix.size())) == prefix)
        r.tools.push_back(t.substr(prefix.size()));
    r.computer_use = r.name == "quilm-computer";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quilm::engine::mcp_runtime

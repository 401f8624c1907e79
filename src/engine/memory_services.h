// The user profile of the memory store, as the api engine's memory tools use it. The memory store
// lives in a part of the application above the engine; until the application hands these in, the
// memory tools answer "the memory store is not available in this build".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/fwd.h"

namespace quilm::engine {

struct ProfileEntry {
  std::string id;
  std::string content;
  std::int64_t created_at = 0;  // ms since the Unix epoch
};
struct ProfileError {
  std::string code;
  std::string message;
};
struct AddedEntry {
  ProfileEntry entry;
  bool created = false;
};
struct MemoryServices {
  // The user profile (scope "user", no bot), oldest first.
  std::function<std::expected<std::vector<ProfileEntry>, ProfileError>(db::Db&)> list_profile;
  // Adds a text to the profile with a source ("agent"); an identical entry is returned uncreated.
  std::function<std::expected<AddedEntry, ProfileError>(db::Db&, const std::string& content,
                                                        const std::string& source)>
      add_profile_entry;
  // The recalled agent memories for a new user message, as one block: none when recall is off or
  // finds nothing; an error when the store cannot be used (the turn then gets no memory message).
  std::function<std::expected<std::optional<std::string>, std::string>(db::Db&, const std::string& query)>
      recall_block;
  // Starts the extraction of lasting facts from a finished turn (user message, assistant reply,
  // session id) and returns at once.
  std::function<void(std::string, std::string, std::string)> extract_turn;
  // The clock (ms since the Unix epoch) that spaces the gateway's memory pulls; empty: the system
  // clock. Tests step it instead of waiting a minute.
  std::function<std::int64_t()> now_ms;
};

}  // namespace quilm::engine

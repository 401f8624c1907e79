// Antigravity keeps each conversation as SQLite rows of steps whose content is protobuf-encoded
// without a schema we have; the prompts the user typed live apart in one history file. This reads a
// conversation into the shared message list from the readable texts of its steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/records.h"

namespace quilm::history::agy {

struct StepField {
  std::string text;
  std::uint64_t field = 0;
  int depth = 0;
};

std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view bytes, std::size_t pos);
std::vector<StepField> step_fields(std::string_view payload);
std::optional<std::string> pick_best_text(const std::vector<std::string>& texts);
std::optional<std::string> conversation_id_of(const std::filesystem::path& path);
// Font tags removed, "<@name>" mentions written "@name".
std::string clean_assistant_text(std::string_view text);

// The conversation's messages; the prompts come from `history_file` (the agy home's history.jsonl).
std::vector<Message> read_conversation(const std::filesystem::path& db, const std::set<std::string>& accepted,
                                       const std::filesystem::path& history_file);

}  // namespace quilm::history::agy

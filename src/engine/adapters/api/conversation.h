// The conversation of the engine "api". No agent program keeps it, so we do: one history file per
// session under the application home (a compact JSON array of chat messages, oldest first), the
// two trimming rules (each request against the context budget, and what is stored), the image parts
// of a request, the effort mapping and the session row in the history index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/fwd.h"

namespace quilm::engine::openai_api {

// The text every trim notice starts with.
inline constexpr std::string_view kTrimNoticePrefix = "（系统提示：为控制上下文长度";

std::filesystem::path api_history_dir();
// The history file of a session; none when the id holds anything but ASCII letters, digits, "-"
// and "_" (the id names a file, so it must never climb or hide).
std::optional<std::filesystem::path> api_history_path(std::string_view session_id);
// The stored messages; empty when the id does not qualify or the file is missing or malformed.
std::vector<Json> load_api_history(std::string_view session_id);
// Appends one turn's messages and keeps the stored list within the budget (the first prompt and
// the 20 newest messages always stay). Failures are ignored: a turn that cannot be stored still
// succeeds.
void append_api_history(std::string_view session_id, const std::vector<Json>& messages);

// The context budget in bytes: the `contextLength` setting's tokens times 3.
std::uint64_t context_budget();
std::uint64_t budget_for_tokens(std::uint64_t tokens);
// Bytes of the message's compact JSON text (0 when it cannot be written).
std::uint64_t message_size(const Json& message);
std::uint64_t messages_size(const std::vector<Json>& messages);

// Drops the oldest messages (keeping a leading system message, the first prompt and at least 40
// others) until `extra` plus the list fits `budget`, and says how many went in a trim notice.
void trim_history(std::vector<Json>& messages, std::uint64_t extra, std::uint64_t budget);
bool is_trim_notice(const Json& message);
// The trimming's own storage rule, given the budget (tests pass a small one).
void trim_stored(std::vector<Json>& messages, std::uint64_t budget);

// Cuts the engine core's internal tail blocks off a prompt.
std::string strip_internal_tail_blocks(std::string_view text);

// The file, at most `max_bytes` of it (a folder or unreadable file gives the system's error text,
// a FIFO, socket or device "not a regular file").
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::size_t max_bytes = std::size_t(-1));

// The image as a data URL, or "读取图片 … 失败: …" / "图片超过 8MB，聚合网关可能拒绝".
Result<std::string> image_part(const std::filesystem::path& path);

// "reasoning_effort" of an effort choice: low, medium, or high for high/xhigh/max/ultra.
std::optional<std::string> effort_value(std::string_view effort);

// The text itself, or its longest prefix of at most `max_bytes` ending on a character boundary
// followed by "…".
std::string clip_text(std::string_view text, std::size_t max_bytes);

// The title of a turn's session row: the first non-blank line of its first prompt (tail blocks
// cut), at most 60 characters plus "…"; "api 会话" without a text prompt.
std::string session_title(const std::vector<Json>& turn_messages);
// Inserts or updates the session's row of the history index. Failures are ignored.
void record_session(db::Db& db, std::string_view session_id, std::string_view workspace,
                    const std::vector<Json>& turn_messages);

}  // namespace quilm::engine::openai_api

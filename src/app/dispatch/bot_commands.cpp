#include "app/dispatch/bot_commands.h"

#include <fmt/format.h>

#include "bots/store.h"
#include "core/kept_buffer.h"
#include "core/log.h"
#include "core/record.h"
#include "memory/pending.h"
#include "platform/host/ipc_types.h"

namespace quilm::app::dispatch::bot_commands {

namespace {
// The text of the last list, kept for the next: a thousand bots with long souls are megabytes,
// and fresh memory faults in every page again.
util::KeptBuffer<std::string>& list_texts() {
  static auto* const kept = new util::KeptBuffer<std::string>(size_t(64) << 20);
  return *kept;
}
}  // namespace

Result<JsonText> bot_list() {
  const std::vector<bots::Bot> all = QTRY(bots::list_bots());
  std::string text = list_texts().take();
  json::write_to(text, all);
  // Into the buffer the socket gave back after its last long answer.
  std::vector<std::uint8_t> out = host::take_text_buffer();
  out.assign(text.begin(), text.end());
  list_texts().give_back(std::move(text));
  return JsonText{std::move(out)};
}

Result<bool> bot_delete(db::Db& db, std::string id) {
  bool existed = QTRY(bots::trash_bot(id));
  if (!existed) return false;
  if (auto r = memory::clear_bot_memory(db, id); !r)
    log::line("memory", fmt::format("forget_bot({}) failed: {}", id, r.error().message));
  return true;
}

}  // namespace quilm::app::dispatch::bot_commands

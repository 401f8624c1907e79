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
  std::string text = list_texts().take();
  if (auto written = bots::write_all_bots(bots::bots_dir(), text); !written) {
    list_texts().give_back(std::move(text));
    return fail(std::move(written).error());
  }
  // Into the buffer the socket gave back after its last long answer, with room to spare: a list
  // that grew by one bot would otherwise need a new buffer, all of it fresh memory.
  std::vector<std::uint8_t> out = host::take_text_buffer();
  if (out.capacity() < text.size()) out.reserve(text.size() + text.size() / 8);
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

#include "app/dispatch/args.h"

#include <fmt/format.h>

namespace quilm::app::dispatch {

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, detail);
}

std::string missing_key_detail(std::string_view cmd, std::string_view key) {
  return fmt::format("command {} missing required key {}", cmd, key);
}

std::string bytes_payload_detail(std::string_view cmd, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd,
                     key);
}

std::string state_not_managed(std::string_view key, std::string_view cmd) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      key, cmd);
}

std::string command_not_found(std::string_view cmd) { return fmt::format("Command {} not found", cmd); }

std::string not_available(std::string_view cmd) {
  return fmt::format("{} is not available in this build", cmd);
}

const Json* Payload::find(std::string_view key) const {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace quilm::app::dispatch

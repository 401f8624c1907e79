// A blocking client of the IPC socket, for the `quilm-ipc` tool, the single-instance hand-over and
// tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quilm::host {

struct IpcAnswer {
  bool ok = false;
  nlohmann::ordered_json payload;
  // The error as text: the text itself, or a record's compact JSON.
  std::string error;
  // The error as the server sent it: a text, or a record such as {"code","message"}.
  nlohmann::ordered_json error_value;
};

class IpcClient {
 public:
  static Result<IpcClient> connect(const std::filesystem::path& socket_path);

  // The server's process id, from SO_PEERCRED.
  pid_t peer_pid() const { return peer_pid_; }

  Result<void> send(const nlohmann::ordered_json& message);
  // The next message; nullopt when the server closed the connection. A timeout is an error
  // ("timed out").
  Result<std::optional<nlohmann::ordered_json>> read_message(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Sends {"id": n, <key>: name, "args": args} (key "cmd" or "host") and reads until the answer
  // with that id; events read meanwhile go to `on_event` (name, payload). nullopt: the server
  // closed the connection without answering.
  Result<std::optional<IpcAnswer>> call(
      std::string_view key, std::string_view name, const nlohmann::ordered_json& args,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
      const std::function<void(const std::string&, const nlohmann::ordered_json&)>& on_event = {});

 private:
  UniqueFd fd_;
  pid_t peer_pid_ = 0;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line end
  std::unique_ptr<char[]> chunk_;
  uint64_t next_id_ = 1;
};

}  // namespace quilm::host

// A client of the application's IPC socket for the plugin tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/host/ipc_client.h"

namespace quilm::plugins::testing {

// This bounds one wait, not a whole run: until_terminal passes it anew to each read, so a run that
// keeps sending messages can take longer than a minute.
inline constexpr auto kIpcPatience = std::chrono::seconds(60);

// One client of the IPC socket, keeping every event it reads.
class Client {
 public:
  // A failed connection throws, so a Client that exists has client_ set.
  explicit Client(const std::filesystem::path& socket) {
    auto c = host::IpcClient::connect(socket);
    if (!c) throw std::runtime_error(c.error());
    client_ = std::make_unique<host::IpcClient>(std::move(*c));
  }
  Result<Json> call(std::string_view cmd, const Json& args) {
    // Events that arrive while the reply is awaited go into events_, where until_terminal and the
    // two getters find them later.
    auto a = client_->call(
        "cmd", cmd, args, kIpcPatience,
        [this](const std::string& name, const Json& payload) { events_.emplace_back(name, payload); });
    // The "transport: " prefix sets a broken or closed connection apart from an error the command
    // itself answered with.
    if (!a) return fail("transport: " + a.error());
    if (!*a) return fail("transport: the connection closed");
    if (!(*a)->ok) return fail((*a)->error);
    return (*a)->payload;
  }
  // The run's plugin-agent envelopes, read until its "done" or "error" (false on a timeout).
  bool until_terminal(std::string_view run_id) {
    for (;;) {
      // The stored events are searched before each read, because the terminal event may already
      // have come in during call(), and reading first could then wait for nothing.
      for (const Json& e : envelopes("plugin-agent://event", run_id))
        if (e["kind"] == "done" || e["kind"] == "error") return true;
      auto m = client_->read_message(kIpcPatience);
      if (!m || !*m) return false;
      if ((*m)->contains("event")) events_.emplace_back((**m)["event"].get<std::string>(), (**m)["payload"]);
    }
  }
  // A payload is walked as a list of envelopes, so one event can add several entries.
  std::vector<Json> envelopes(std::string_view event, std::string_view run_id) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : events_)
      if (name == event)
        for (const Json& e : payload)
          if (e["runId"] == run_id) out.push_back(e);
    return out;
  }
  std::vector<Json> payloads(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

 private:
  std::unique_ptr<host::IpcClient> client_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace quilm::plugins::testing

// The front end as the tests play it: one connection to the application's IPC socket that makes
// calls and keeps every event it reads meanwhile, in the order read.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/host/ipc_client.h"

namespace quilm::testing {

// The event name of the chat runs' envelopes.
inline constexpr std::string_view kEngineEvents = "engine://event";

class FrontEnd {
 public:
  // `patience` bounds every wait, so that a fault fails the test instead of hanging it.
  explicit FrontEnd(host::IpcClient client, std::chrono::milliseconds patience = std::chrono::seconds(60))
      : client_(std::move(client)), patience_(patience) {}
  // Connects to the socket; a connection that fails throws, failing the test where it starts.
  explicit FrontEnd(const std::filesystem::path& socket,
                    std::chrono::milliseconds patience = std::chrono::seconds(60))
      : client_(connect(socket)), patience_(patience) {}

  // The call's payload, or its error text ("transport: …" when the connection failed).
  Result<Json> call(std::string_view cmd, const Json& args) {
    auto a = client_.call("cmd", cmd, args, patience_, [this](const std::string& name, const Json& payload) {
      events_.emplace_back(name, payload);
    });
    if (!a) return fail("transport: " + a.error());
    if (!*a) return fail("transport: the connection closed");
    if (!(*a)->ok) return fail((*a)->error);
    return (*a)->payload;
  }

  // Reads events until `found` holds for one of the run's envelopes of `event`; that envelope, or
  // none on a timeout or a close.
  std::optional<Json> until(std::string_view run_id, const std::function<bool(const Json&)>& found,
                            std::string_view event = kEngineEvents) {
    for (;;) {
      for (const Json& e : envelopes(event, run_id))
        if (found(e)) return e;
      if (!read_event()) return std::nullopt;
    }
  }
  // Reads events until one of the run's envelopes has one of the kinds; false on a timeout or a close.
  bool until_kind(std::string_view run_id, std::initializer_list<std::string_view> kinds,
                  std::string_view event = kEngineEvents) {
    return until(
               run_id,
               [&](const Json& e) {
                 for (std::string_view k : kinds)
                   if (e["kind"] == k) return true;
                 return false;
               },
               event)
        .has_value();
  }
  // The run's "done" or "error" envelope, once read; none on a timeout or a close.
  std::optional<Json> terminal(std::string_view run_id, std::string_view event = kEngineEvents) {
    return until(
        run_id, [](const Json& e) { return e["kind"] == "done" || e["kind"] == "error"; }, event);
  }
  bool until_terminal(std::string_view run_id, std::string_view event = kEngineEvents) {
    return terminal(run_id, event).has_value();
  }
  // The run's next question whose request id is not in `seen`; none when the run ends first.
  std::optional<Json> question(std::string_view run_id, const std::set<std::string>& seen) {
    auto e = until(run_id, [&](const Json& e) {
      return (e["kind"] == "question" && !seen.contains(e["data"]["requestId"].get<std::string>())) ||
             e["kind"] == "done" || e["kind"] == "error";
    });
    if (e && (*e)["kind"] != "question") return std::nullopt;
    return e;
  }

  // The next event of any name, read from the socket: (name, payload); none on a timeout or a close.
  std::optional<std::pair<std::string, Json>> next_event() {
    if (!read_event()) return std::nullopt;
    return events_.back();
  }

  // The envelopes of `event` that belong to the run, in push order (a payload is one batch of them).
  std::vector<Json> envelopes(std::string_view event, std::string_view run_id) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : events_)
      if (name == event && payload.is_array())
        for (const Json& e : payload)
          if (e["runId"] == run_id) out.push_back(e);
    return out;
  }
  std::vector<Json> of_run(std::string_view run_id) const { return envelopes(kEngineEvents, run_id); }
  // The data of the run's chat envelopes of one kind.
  std::vector<Json> of_kind(std::string_view run_id, std::string_view kind) const {
    std::vector<Json> out;
    for (const Json& e : of_run(run_id))
      if (e["kind"] == kind) out.push_back(e["data"]);
    return out;
  }
  // The run's chat envelopes read so far as one JSON text, for a failure's message.
  std::string seen_of(std::string_view run_id) const {
    Json out = Json::array();
    for (const Json& e : of_run(run_id)) out.push_back(e);
    return json::dump(out);
  }
  // Every payload of `event`, in the order read.
  std::vector<Json> payloads(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

 private:
  static host::IpcClient connect(const std::filesystem::path& socket) {
    auto c = host::IpcClient::connect(socket);
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  // Reads messages until an event arrives and keeps it; false on a timeout or a close.
  bool read_event() {
    for (;;) {
      auto m = client_.read_message(patience_);
      if (!m || !*m) return false;
      if ((*m)->contains("event")) {
        events_.emplace_back((**m)["event"].get<std::string>(), (**m)["payload"]);
        return true;
      }
    }
  }

  host::IpcClient client_;
  std::chrono::milliseconds patience_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace quilm::testing

// A run sink that keeps every envelope it is given, for tests that look at what a run reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "engine/run_events.h"

namespace quilm::testing {

class CollectingSink final : public engine::RunSink {
 public:
  explicit CollectingSink(std::string name = std::string(engine::kEngineEvent)) : name_(std::move(name)) {}
  std::string_view event_name() const override { return name_; }
  void push(Json envelope) override {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(envelope));
    }
    cv_.notify_all();
  }
  void flush() override {
    std::lock_guard lk(mu_);
    ++flushes_;
  }
  // Every envelope, in push order.
  std::vector<Json> items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  // The envelopes of one run, in push order.
  std::vector<Json> of_run(std::string_view run_id) const {
    std::vector<Json> out;
    for (const Json& e : items())
      if (e.at("runId").get<std::string>() == run_id) out.push_back(e);
    return out;
  }
  // The kind of every envelope, in push order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Json& e : items()) out.push_back(e.value("kind", ""));
    return out;
  }
  // Waits (bounded) until the first envelope `pred` accepts has arrived; that envelope.
  template <class Pred>
  std::optional<Json> wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lk(mu_);
    std::optional<Json> found;
    cv_.wait_for(lk, limit, [&] {
      for (const Json& e : items_)
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits (bounded) until a "done" or "error" of the run has arrived.
  bool wait_terminal(std::string_view run_id, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return wait_for(
               [&](const Json& e) {
                 return e.at("runId").get<std::string>() == run_id &&
                        (e.at("kind").get<std::string>() == "done" ||
                         e.at("kind").get<std::string>() == "error");
               },
               limit)
        .has_value();
  }
  int flushes() const {
    std::lock_guard lk(mu_);
    return flushes_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> items_;
  int flushes_ = 0;
};

}  // namespace quilm::testing

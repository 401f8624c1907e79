// Runs the fake agent as a command-line run read by the real stream reader.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "engine/registry.h"
#include "engine/run_events.h"
#include "engine/support.h"

namespace quilm::engine::testing {

struct AgentRun {
  std::string engine = "codex";
  std::string run_id = "run-1";
  std::filesystem::path script;
  std::vector<std::string> extra_args;  // of the fake agent
  std::vector<std::filesystem::path> staging_paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool cancel_before_read = false;        // the run counts as interrupted by the user
  const Clock* clock = &Clock::system();  // the reader's
  // Runs on a thread of its own while the reader reads, with the agent's standard input.
  std::function<void(InputChannel& agent_input)> meanwhile;
  // false: the adapter is asked only for its events from a line's value, never to read a line in
  // place (the road every line took before that existed).
  bool read_in_place = true;
  // When not empty, the program run instead of the fake agent (its output comes in large writes,
  // e.g. through cat); `script` is not handed to it.
  std::vector<std::string> argv;
};

struct AgentResult {
  std::vector<Json> events;  // the run's envelopes in push order
  int flushes = 0;
  pid_t pid = 0;
  std::shared_ptr<RunRegistry> registry;
};

// Spawns the agent (stdout and stderr piped), files its run in a fresh registry and awaits
// read_output to its end.
AgentResult run_agent(const AgentRun& run);

// The envelopes without what changes from run to run ("ts", "genMs"), as one JSON array.
Json stable_view(const std::vector<Json>& events);

// The "kind"s in order.
std::vector<std::string> kinds(const std::vector<Json>& events);

}  // namespace quilm::engine::testing

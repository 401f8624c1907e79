// Records the pi family's own data holds, as far as we read them: a session file's message with
// its usage (the usage scanner) and the RPC event envelope with its streaming delta (the RPC
// driver). Read with the record toolkit: members in any order, unknown members skipped, a member
// given twice makes the record unreadable, and the array form (members by position, in the order
// declared here) is accepted.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/record_values.h"

namespace quilm::engine::pi_family {

// "usage" of a session message. Counts of the wrong kind are 0; the reasoning counts are absent
// unless a number is given.
struct Usage {
  json::Count input;
  json::Count output;
  json::Count cache_read;
  json::Count cache_write;
  json::OptionalCount reasoning_tokens;
  json::OptionalCount reasoning;
};
QUILM_JSON_RECORD(Usage);

// One message of a pi session file. "usage" that is neither an object nor an array makes the
// message unreadable; the texts are trimmed and blank ones absent.
struct Message {
  json::TrimmedText role;
  json::TrimmedText model;
  std::optional<Usage> usage;
  std::optional<Json> timestamp;
  json::TrimmedText response_id;
};
QUILM_JSON_RECORD(Message);

// The streaming part of an RPC event.
struct Delta {
  std::string type;
  std::optional<std::string> delta;
};
QUILM_JSON_RECORD(Delta);

// One RPC event line, as far as the driver dispatches on it.
struct Envelope {
  std::string type;
  std::optional<Delta> assistant_message_event;
};
QUILM_JSON_RECORD(Envelope);

}  // namespace quilm::engine::pi_family

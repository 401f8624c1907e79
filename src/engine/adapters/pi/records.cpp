/*
 * Binds the JSON member names of usage, message, delta and envelope records to their C++ fields,
 * which gives the record toolkit its tables for reading them.
 */
#include "engine/adapters/pi/records.h"

#include "core/record.h"

namespace quilm::engine::pi_family {

// Rows follow the struct's field order, since the array form is read by position: one starting 10,
// 5 gives input 10 and output 5.
QUILM_JSON_DEFINE(Usage) = {
    {"input", &R::input, defaulted},
    {"output", &R::output, defaulted},
    {"cacheRead", &R::cache_read, defaulted},
    {"cacheWrite", &R::cache_write, defaulted},
    {"reasoningTokens", &R::reasoning_tokens, defaulted},
    {"reasoning", &R::reasoning, defaulted},
};

QUILM_JSON_DEFINE(Message) = {
    {"role", &R::role, defaulted},
    {"model", &R::model, defaulted},
    {"usage", &R::usage},
    {"timestamp", &R::timestamp},
    {"responseId", &R::response_id, defaulted},
};

QUILM_JSON_DEFINE(Delta) = {
    {"type", &R::type},
    {"delta", &R::delta},
};

QUILM_JSON_DEFINE(Envelope) = {
    {"type", &R::type},
    {"assistantMessageEvent", &R::assistant_message_event},
};

}  // namespace quilm::engine::pi_family

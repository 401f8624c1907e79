// What the rest of the application reads of the "api" engine's own chat history: the stored
// messages of a session, where they live, and the cut of the engine's internal tail blocks.
#pragma once

#include "engine/adapters/api/conversation.h"

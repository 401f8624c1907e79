// The short-lived agent sessions that ask an agent which models it offers (Qoder and MiniMax),
// for the model pickers. Include only in .cpp files that use the runtime's coroutines.
#pragma once

#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/adapters/acp/qoder.h"

// The model pickers' catalogues (`list_engine_models`) and the Claude program's model table, which
// the engine's launch uses through its services. Include only in .cpp files that use the
// runtime's coroutines.
#pragma once

#include "agents/models/models.h"

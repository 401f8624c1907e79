// The engine's session drivers and answer builders, which the application adds to the engine services, and
// the run launch that uses them.
#pragma once

#include "engine/adapters/acp/drivers.h"
#include "engine/adapters/api/driver.h"
#include "engine/adapters/codex_app/register.h"
#include "engine/adapters/dsh/session.h"
#include "engine/adapters/opencode/opencode.h"
#include "engine/launch/run_launch.h"
#include "engine/launch/session_driver.h"

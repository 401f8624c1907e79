// Plan decisions: the plan store's decisions and the Codex plan-decision turn.
#pragma once

#include "engine/adapters/codex_app/plan_turn.h"
#include "engine/plans/decisions.h"

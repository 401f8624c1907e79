// The Hermes engine's pieces the application calls itself: the start-up sweep of prompt files
// that a killed process left.
#pragma once

#include "engine/adapters/hermes/hermes.h"

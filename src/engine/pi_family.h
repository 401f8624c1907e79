// The pi family's configuration files as the front end reads and writes them.
#pragma once

#include "engine/adapters/pi/pi_family_env.h"

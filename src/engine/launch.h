// Launch preparation and the staging files a run leaves behind.
#pragma once

#include "engine/launch/prepare.h"
#include "engine/stream/staging.h"

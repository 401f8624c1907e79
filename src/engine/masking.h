// The masking of secrets (keys, bearer tokens) in texts built from outside output, for every area
// that shows such texts.
#pragma once

#include "engine/stream/tail.h"

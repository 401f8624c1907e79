// The DSH host the application starts, watches and stops, and its RPC.
#pragma once

#include "engine/adapters/dsh/host.h"
#include "engine/adapters/dsh/host_rpc.h"

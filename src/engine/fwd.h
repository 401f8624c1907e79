// The classes of the engine core area that other headers only name (by pointer, reference or smart
// pointer): include this instead of writing the declarations by hand.
#pragma once

namespace quilm::engine {
struct EngineServices;
class RunRegistry;
struct SharedChild;
class EngineAdapter;
struct EngineCommand;
}  // namespace quilm::engine

namespace quilm::engine::launch {
struct SessionDrivers;
struct SessionRun;
}  // namespace quilm::engine::launch

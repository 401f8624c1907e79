// The classes of the engine adapters area that other headers only name (by pointer, reference or smart
// pointer): include this instead of writing the declarations by hand.
#pragma once

namespace quilm::dsh_host {
class DshHostState;
struct HostRpcError;
}  // namespace quilm::dsh_host

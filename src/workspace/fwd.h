// The classes of the workspace area that other headers only name (by pointer, reference or smart
// pointer): include this instead of writing the declarations by hand.
#pragma once

namespace quilm::terminal {
struct Terminals;
}  // namespace quilm::terminal

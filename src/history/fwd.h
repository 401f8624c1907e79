// The classes of the history area that other headers only name (by pointer, reference or smart
// pointer): include this instead of writing the declarations by hand.
#pragma once

namespace quilm::history {
struct HistoryServices;
}  // namespace quilm::history

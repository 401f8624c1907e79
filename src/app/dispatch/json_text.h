// A command's payload that its body wrote as JSON text itself.
#pragma once

#include <cstdint>
#include <vector>

namespace quilm::app::dispatch {

// Compact JSON text, byte for byte what the answer line would hold for the value it stands for: a
// list of thousands of records written straight from its rows costs a fraction of building,
// writing and freeing their value tree. The bytes are kept in the container the answer's payload
// holds, so they move into it.
struct JsonText {
  std::vector<std::uint8_t> bytes;
};

}  // namespace quilm::app::dispatch

// A command's payload that its body wrote as JSON text itself.
#pragma once

#include <string>

namespace quilm::app::dispatch {

// Compact JSON text, byte for byte what the answer line would hold for the value it stands for: a
// list of thousands of records written straight from its rows costs a fraction of building,
// writing and freeing their value tree.
struct JsonText {
  std::string text;
};

}  // namespace quilm::app::dispatch

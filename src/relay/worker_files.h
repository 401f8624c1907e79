// The relay worker's three fixed texts, compiled in from relay-worker/ at build time: the script
// (one ES module), the wrangler.toml template (its last line `RELAY_KEY = ""` takes the key) and
// the deploy pack's README.
#pragma once

#include <string_view>

namespace quilm::relay {

std::string_view worker_script();
std::string_view wrangler_template();
std::string_view pack_readme();

}  // namespace quilm::relay

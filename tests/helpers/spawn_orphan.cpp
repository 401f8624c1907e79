// Test helper: starts `sleep 1000` through the process layer, prints its pid and exits without
// killing it. The sleeper must then die of its parent-death signal, since nothing else ends it.
#include <cstdio>

#include "platform/process.h"

int main() {
  quilm::platform::SpawnOptions opts;
  opts.argv = {"sleep", "1000"};
  auto child = quilm::platform::spawn(opts);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  child->detach();
  return 0;
}

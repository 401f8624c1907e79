#include "platform/allocator.h"

#include <malloc.h>

namespace quilm::platform {

void tune_allocator() {
  // Blocks below 32 MiB come from the heaps, and up to 64 MiB of free space at a heap's top stays
  // there. Fixed values also end the allocator's own adjustment, which only ever applied to the
  // first thread's heap.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace quilm::platform

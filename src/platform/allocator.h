// Process-wide settings of the C library's allocator.
#pragma once

namespace quilm::platform {

// Keeps freed memory for the next use instead of handing it straight back to the system. Answers of
// megabytes (a list of a thousand bots with long souls, a session's pages) are built on the
// runtime's threads; by default each of them got fresh pages from the system and gave them back
// when freed, and faulting those pages in again cost several times more than writing the answer.
// Call once at start, before the threads exist.
void tune_allocator();

}  // namespace quilm::platform

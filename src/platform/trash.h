// The desktop's trash (GIO, freedesktop.org trash layout).
#pragma once

#include <filesystem>

#include "core/result.h"

namespace quilm::platform {

// Moves `path` to the trash of its volume. Never deletes instead: where GIO cannot trash (no trash
// folder on that file system, no permission) the error is GIO's message and the entry stays.
Result<void> trash(const std::filesystem::path& path);

}  // namespace quilm::platform

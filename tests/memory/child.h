// A program under test as a child process with pipes on its standard streams, ended by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child.h"

namespace quilm::memory::testing {

// The built quilm-next, and the folder of the pinned peers.
std::string program_path();
std::string peers_dir();
// PATH, the sanitizer options and HOME, plus `extra`.
std::map<std::string, std::string> base_env(const std::filesystem::path& home,
                                            const std::map<std::string, std::string>& extra = {});

using Child = quilm::testing::PipedChild;

}  // namespace quilm::memory::testing

// One running application per application home: the first start holds a lock file there for its
// whole life; a later start hands its command line to the first over the IPC socket and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace quilm::host {

// An exclusive flock on <app home>/instance.lock, released when the process ends (or this object
// goes). The descriptor is close-on-exec, so child programs never inherit the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return bool(fd_); }

 private:
  UniqueFd fd_;
};

std::filesystem::path instance_lock_path(const std::filesystem::path& app_home);

// The lock when nobody holds it; an empty lock when another process does.
Result<InstanceLock> try_lock_instance(const std::filesystem::path& app_home);

struct HandedOver {};

// Takes the lock, or, when another instance holds it, asks that instance over `socket_path` to
// come to the front (host request "single-instance" with our arguments and working directory).
// While the other instance is still starting (its socket not yet there) or ending (the lock about
// to go), both are tried again until `patience` runs out.
Result<std::variant<InstanceLock, HandedOver>> lock_or_hand_over(const std::filesystem::path& app_home,
                                                                 const std::filesystem::path& socket_path,
                                                                 const std::vector<std::string>& argv,
                                                                 const std::string& cwd,
                                                                 std::chrono::milliseconds patience);

}  // namespace quilm::host

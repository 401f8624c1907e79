#include "platform/host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/fs.h"
#include "platform/host/ipc_client.h"

namespace quilm::host {

std::filesystem::path instance_lock_path(const std::filesystem::path& app_home) {
  return app_home / "instance.lock";
}

Result<InstanceLock> try_lock_instance(const std::filesystem::path& app_home) {
  auto path = instance_lock_path(app_home);
  auto fd = QTRY(fs::open_nofollow(path, O_RDWR | O_CREAT, 0600));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return InstanceLock();
    return fail(fmt::format("lock {}: {}", path.string(), fs::errno_text(errno)));
  }
  return InstanceLock(std::move(fd));
}

Result<std::variant<InstanceLock, HandedOver>> lock_or_hand_over(const std::filesystem::path& app_home,
                                                                 const std::filesystem::path& socket_path,
                                                                 const std::vector<std::string>& argv,
                                                                 const std::string& cwd,
                                                                 std::chrono::milliseconds patience) {
  using Json = nlohmann::ordered_json;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string last_error = "the running instance did not answer";
  for (;;) {
    auto lock = QTRY(try_lock_instance(app_home));
    if (lock.held()) return lock;
    if (auto client = IpcClient::connect(socket_path)) {
      auto answer = client->call("host", "single-instance", Json{{"argv", argv}, {"cwd", cwd}},
                                 std::chrono::milliseconds(5000));
      if (answer && *answer && (*answer)->ok) return HandedOver{};
      if (!answer)
        last_error = answer.error();
      else if (*answer)
        last_error = (*answer)->error;
    } else {
      last_error = client.error();
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("another instance holds {} but cannot be reached: {}",
                              instance_lock_path(app_home).string(), last_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace quilm::host

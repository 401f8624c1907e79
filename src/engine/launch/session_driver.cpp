#include "engine/launch/session_driver.h"

#include <map>
#include <mutex>

namespace quilm::engine::launch {

namespace {
struct DriverTable {
  std::mutex mu;
  std::map<std::string, SessionDriver, std::less<>> drivers;
};
DriverTable& table() {
  static DriverTable t;
  return t;
}
}  // namespace

void set_session_driver(std::string engine, SessionDriver driver) {
  std::lock_guard lk(table().mu);
  if (driver)
    table().drivers[std::move(engine)] = std::move(driver);
  else
    table().drivers.erase(engine);
}

std::optional<SessionDriver> session_driver(std::string_view engine) {
  std::lock_guard lk(table().mu);
  auto it = table().drivers.find(engine);
  if (it == table().drivers.end()) return std::nullopt;
  return it->second;
}

}  // namespace quilm::engine::launch

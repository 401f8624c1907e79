// An Xvfb server on a display number it picks itself (-displayfd), ended by its pid when the object
// goes; it never outlives a crashed test (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quilm::testing {

class Xvfb {
 public:
  explicit Xvfb(uint32_t width, uint32_t height, std::vector<std::string> extra_args = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Ends the server now (its clients see the connection drop).
  void stop();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quilm::testing

// A program under test as a child process with pipes on its three standard streams and an explicit
// environment; ended by its pid when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quilm::testing {

class PipedChild {
 public:
  PipedChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  void write(std::string_view bytes);
  void send(std::string_view line) { write(std::string(line) + "\n"); }
  // The next line of standard output, or nothing at its end (or after `limit`, a safety net).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void close_stdin();
  // Closes standard input if still open, reads standard output to its end and waits for the exit
  // code (-1 when killed by a signal).
  int finish();
  std::vector<std::string> stdout_lines() const { return lines_; }
  std::string stderr_text() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_fd_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;  // every stdout line read so far
  std::string err_;
  std::thread err_reader_;
  bool out_eof_ = false;
};

}  // namespace quilm::testing

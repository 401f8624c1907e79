/*
 * Exercises write_all and read_some on real pipes. Closing the write end is what makes read_some
 * answer 0 once the pipe is empty, and drain loops until then. Failures come back in two ways:
 * write_all returns the errno, while read_some returns -1 and leaves it in errno.
 */
#include "core/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/unique_fd.h"

namespace quilm::fd_io {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Everything the reader got until the end of the pipe.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read_some(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(FdIo, WriteAllHandsOverMoreThanThePipeHoldsAtOnce) {
  Pipe p;
  std::string payload;
  for (int i = 0; payload.size() < (1u << 20); ++i) payload += std::to_string(i) + ',';
  std::string got;
  // The payload reaches 1 MiB, more than a pipe holds by default, so write_all would block for
  // good without a thread reading.
  std::thread reader([&] { got = drain(p.read_end.get()); });
  EXPECT_EQ(write_all(p.write_end.get(), payload), 0);
  // Closed before the join: drain ends only at the end of the pipe, so joining first would wait
  // forever.
  p.write_end.reset();
  reader.join();
  EXPECT_EQ(got, payload);
}

TEST(FdIo, FailuresAnswerTheErrno) {
  Pipe p;
  // The read end of a pipe cannot be written to.
  EXPECT_EQ(write_all(p.read_end.get(), "x"), EBADF);
  EXPECT_EQ(write_all(p.read_end.get(), ""), 0);  // nothing to write: no call made
  char c;
  errno = 0;
  EXPECT_EQ(read_some(-1, &c, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FdIo, ReadSomeEndsWithZero) {
  Pipe p;
  ASSERT_EQ(write_all(p.write_end.get(), "abc"), 0);
  p.write_end.reset();
  char buf[8];
  EXPECT_EQ(read_some(p.read_end.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(read_some(p.read_end.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace quilm::fd_io
